// Everything the agent client learns reaches the program as an event. Messages and operations
// raise them on AgentEvents; the router (the agent manager's side of it) filters each event and
// passes it on to every registered AgentListener, or to the install context lent for the game.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/operation_kinds.h"
#include "agent/wire_records.h"

namespace Agent {

struct AgentErrorData {
    std::string target = "__system__";
    int32_t code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool gameLoaded = true;
};

// Listener pointers in registration order; not owned and not locked: listeners are added before
// the client runs and removed after it stopped.
template <class Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;
    virtual void NotifyListeners(std::function<void(Listener*)> call) {
        for (Listener* listener : listeners_) call(listener);
    }
    virtual void OnListenerAdded(Listener*) {}

    void AddListener(Listener* listener) {
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }
    // Every entry of that pointer goes (AddListener takes duplicates); an unknown one changes
    // nothing.
    void RemoveListener(Listener* listener) {
        std::erase(listeners_, listener);
    }

private:
    std::vector<Listener*> listeners_;
};

class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnAllGamesResolved() {}
    virtual void OnValue(const std::string& /*uid*/, int32_t /*value*/) {}
    virtual void OnError(const AgentErrorData&) {}
    virtual void OnErrorResolved(const std::string& /*uid*/, int32_t /*code*/) {}
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    virtual void OnProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>&) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType, OperationStatus) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameUpdated(const std::string& /*uid*/, const Scoped<GameData>&) {}
    virtual void OnAgentEvent(const std::string& /*uid*/) {}
    virtual void OnUpdateAvailable(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnInstallStarted(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnFlagEvent(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnInstallFailed(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnInstallWaiting(const std::string& /*uid*/) {}
    virtual void OnInstallResumed(const std::string& /*uid*/) {}
    virtual void OnBackfillStarted(const std::string& /*uid*/) {}
    virtual void OnBackfillFinished(const std::string& /*uid*/) {}
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    virtual void OnFlagEventDefault(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnBackfillProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>&) {}
};

class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    virtual void OnError(const AgentErrorData&) = 0;
    virtual void OnValue(const std::string& uid, int32_t value) = 0;
    virtual void OnErrorResolved(const std::string& uid, int32_t code) = 0;
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) = 0;
    virtual void OnGameUpdated(const std::string& uid, const Scoped<GameData>& game) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnUpdateAvailable(const std::string& uid, const std::string& version) = 0;
    virtual void OnInstallFormAccepted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    virtual void OnInstallStarted(const std::string& uid, bool isInstall) = 0;
    virtual void OnInstallFinished(const std::string& uid, const std::string& version, bool isInstall) = 0;
    virtual void OnInstallFailed(const std::string& uid, bool isInstall) = 0;
    virtual void OnInstallWaiting(const std::string& uid) = 0;
    virtual void OnInstallResumed(const std::string& uid) = 0;
    virtual void OnBackfillStarted(const std::string& uid) = 0;
    virtual void OnBackfillFinished(const std::string& uid) = 0;
    virtual void OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstructionsNeeded(const std::string& uid) = 0;
    virtual void OnGameRemoved(const std::string& uid) = 0;
    virtual void OnGameList(const std::vector<std::string>& uids) = 0;
    virtual void OnGameResolved(const std::string& uid) = 0;
};

enum InstallType : int32_t;

// What a caller lends the agent manager for the length of one install (InstallGame until
// RemoveInstallContext): the install parameters, and the events only it receives.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetUid() = 0;
    virtual const std::string& GetPatchUrl() = 0;
    virtual const std::string& GetProduct() = 0;
    virtual const std::string& GetLocale() = 0;
    virtual const std::string& GetRegion() = 0;
    virtual InstallType GetInstallType() = 0;
    // Before any of the values above is read.
    virtual void OnInstallRequested() = 0;
    // The agent asks for the install form to be filled in (at once or after asking the user).
    virtual void OnInstallForm(const Scoped<InstallForm>& form) = 0;
    // The install starts without a patch URL.
    virtual void OnInstructionsNeeded() = 0;
    // The agent accepted the install request; the context hears it before the listeners.
    virtual void OnInstallFormAccepted() = 0;
};

// The agent manager's routing of events to listeners and install contexts. The games-list
// bookkeeping (OnGameList, OnGameResolved) is the manager's: the router passes the list on and
// keeps nothing.
class AgentEventRouter : public ListenerRegistry<AgentListener>, public AgentEvents {
public:
    // Lends `context` for its uid unless one is lent already or `refuse` (called under the
    // table's lock) says no; true when it was lent. A context is called after the table's lock
    // is released.
    bool AddInstallContext(const std::string& uid, InstallContext* context, const std::function<bool()>& refuse);
    // Takes back the entry of that uid when it holds exactly `context`.
    void RemoveInstallContext(const std::string& uid, InstallContext* context);

    void OnError(const AgentErrorData& error) override;
    void OnValue(const std::string& uid, int32_t value) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) override;
    void OnGameUpdated(const std::string& uid, const Scoped<GameData>& game) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnUpdateAvailable(const std::string& uid, const std::string& version) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnInstallStarted(const std::string& uid, bool isInstall) override;
    void OnInstallFinished(const std::string& uid, const std::string& version, bool isInstall) override;
    void OnInstallFailed(const std::string& uid, bool isInstall) override;
    void OnInstallWaiting(const std::string& uid) override;
    void OnInstallResumed(const std::string& uid) override;
    void OnBackfillStarted(const std::string& uid) override;
    void OnBackfillFinished(const std::string& uid) override;
    void OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstructionsNeeded(const std::string& uid) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameResolved(const std::string& uid) override;

private:
    InstallContext* FindInstallContext(const std::string& uid);

    std::mutex installContextsLock_;
    std::map<std::string, InstallContext*> installContexts_;
};

}  // namespace Agent
