/*
 * Passes agent events on to the registered listeners through NotifyListeners, or to the install
 * context lent for the event's uid. Several handlers first drop events of the platform's own uids,
 * and a finished install is reported differently depending on its uid. The context table is the
 * state kept here, and one mutex guards each access to it. That lock covers just the lookup, so a
 * context may take itself out of the table from inside its own callback.
 */
#include "agent/agent_events.h"

#include "agent/update_agent.h"

namespace Agent {

// A uid that is already taken is turned down before refuse is asked, and an empty refuse counts as
// consent. Check and insert share one lock, so two callers with the same uid cannot both succeed.
// refuse must not call back into this table, because std::mutex is not recursive.
bool AgentEventRouter::AddInstallContext(const std::string& uid, InstallContext* context, const std::function<bool()>& refuse) {
    std::lock_guard<std::mutex> guard(installContextsLock_);
    if (installContexts_.count(uid) != 0) return false;
    if (refuse && refuse()) return false;
    installContexts_[uid] = context;
    return true;
}

void AgentEventRouter::RemoveInstallContext(const std::string& uid, InstallContext* context) {
    std::lock_guard<std::mutex> guard(installContextsLock_);
    const auto it = installContexts_.find(uid);
    // The pointer is compared as well as the uid: a caller whose AddInstallContext was turned down
    // cannot remove the context that holds the uid.
    if (it != installContexts_.end() && it->second == context) installContexts_.erase(it);
}

InstallContext* AgentEventRouter::FindInstallContext(const std::string& uid) {
    std::lock_guard<std::mutex> guard(installContextsLock_);
    const auto it = installContexts_.find(uid);
    return it == installContexts_.end() ? nullptr : it->second;
}

void AgentEventRouter::OnError(const AgentErrorData& error) {
    // The capture is a copy, as in the handlers below, so an override of the virtual
    // NotifyListeners may run the call after this handler has returned.
    NotifyListeners([error](AgentListener* l) { l->OnError(error); });
}
void AgentEventRouter::OnValue(const std::string& uid, int32_t value) {
    NotifyListeners([uid, value](AgentListener* l) { l->OnValue(uid, value); });
}
void AgentEventRouter::OnErrorResolved(const std::string& uid, int32_t code) {
    NotifyListeners([uid, code](AgentListener* l) { l->OnErrorResolved(uid, code); });
}
void AgentEventRouter::OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) {
    // No uid is filtered here: progress of the platform's own uids reaches the listeners too.
    if (backfill) {
        NotifyListeners([uid, progress](AgentListener* l) { l->OnBackfillProgress(uid, progress); });
    } else {
        NotifyListeners([uid, progress](AgentListener* l) { l->OnProgress(uid, progress); });
    }
}
void AgentEventRouter::OnGameUpdated(const std::string& uid, const Scoped<GameData>& game) {
    NotifyListeners([uid, game](AgentListener* l) { l->OnGameUpdated(uid, game); });
}
void AgentEventRouter::OnPlayableChanged(const std::string& uid) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnPlayableChanged(uid); });
}
void AgentEventRouter::OnUpdateAvailable(const std::string& uid, const std::string& version) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid, version](AgentListener* l) { l->OnUpdateAvailable(uid, version); });
}
void AgentEventRouter::OnInstallFormAccepted(const std::string& uid) {
    // A missing context is no error; the listeners are told either way.
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallFormAccepted();
    NotifyListeners([uid](AgentListener* l) { l->OnInstallFormAccepted(uid); });
}
void AgentEventRouter::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    NotifyListeners([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}
void AgentEventRouter::OnInstallStarted(const std::string& uid, bool isInstall) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid, isInstall](AgentListener* l) { l->OnInstallStarted(uid, isInstall); });
}
void AgentEventRouter::OnInstallFinished(const std::string& uid, const std::string& version, bool isInstall) {
    // Three outcomes: kPlatformUid raises OnFlagEventDefault with the version, kClientUid raises
    // nothing, and a game raises OnFlagEvent with isInstall but without the version.
    if (uid == kPlatformUid) {
        NotifyListeners([version](AgentListener* l) { l->OnFlagEventDefault(kPlatformUid, version); });
    } else if (uid != kClientUid) {
        NotifyListeners([uid, isInstall](AgentListener* l) { l->OnFlagEvent(uid, isInstall); });
    }
}
void AgentEventRouter::OnInstallFailed(const std::string& uid, bool isInstall) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid, isInstall](AgentListener* l) { l->OnInstallFailed(uid, isInstall); });
}
void AgentEventRouter::OnInstallWaiting(const std::string& uid) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnInstallWaiting(uid); });
}
void AgentEventRouter::OnInstallResumed(const std::string& uid) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnInstallResumed(uid); });
}
void AgentEventRouter::OnBackfillStarted(const std::string& uid) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnBackfillStarted(uid); });
}
void AgentEventRouter::OnBackfillFinished(const std::string& uid) {
    if (IsPlatformUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnBackfillFinished(uid); });
}
void AgentEventRouter::OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) {
    // Without a lent context the form is dropped, and no listener hears of it.
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallForm(form);
}
void AgentEventRouter::OnInstructionsNeeded(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstructionsNeeded();
}
void AgentEventRouter::OnGameRemoved(const std::string& uid) {
    // Listeners receive a removal as OnAgentEvent, which carries just the uid.
    NotifyListeners([uid](AgentListener* l) { l->OnAgentEvent(uid); });
}
void AgentEventRouter::OnGameList(const std::vector<std::string>& uids) {
    NotifyListeners([uids](AgentListener* l) { l->OnGameList(uids); });
}
// AgentListener has no call for a single resolved game. AgentManagerImpl::OnGameResolved marks the
// uid instead, and OnAllGamesResolved follows when no game is left open.
void AgentEventRouter::OnGameResolved(const std::string&) {}

}  // namespace Agent
