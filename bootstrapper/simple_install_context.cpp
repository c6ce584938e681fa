/*
 * Keeps one install request that several threads amend and that the worker's wait loop sends to
 * the agent. A form from the agent is merged into the request first: if the setup could answer
 * something, the request goes out again, otherwise the form is passed to the install screen
 * through the GUI's queue. The user's choices come back through the setters, which mark a change
 * and wake the loop. WaitForConfiguration turns those marks into paced sends until the agent
 * accepts, the user quits or an error shows. The request is touched only under `requestLock_`,
 * while the atomic flags tell the woken loop why it was woken.
 */
#include "bootstrapper/simple_install_context.h"

#include <algorithm>

#include "bootstrapper/bounded_path.h"
#include "bootstrapper/worker_controller.h"
#include "foundation/relative_name.h"
#include "foundation/string.h"
#include "foundation/time.h"
#include "log/log.h"

namespace Bootstrapper {

namespace {
const qdra::log::LogSource g_agentLog("BSAgentManager");
// The UI state of the install's progress page.
constexpr int32_t kUiStateRunningInstallProgress = 5;

// Ignores case, so a folder or language that differs only in case counts as the same and causes no
// new send.
bool SameText(const std::string& a, const std::string& b) { return Velmora::String::EqualI(a.c_str(), b.c_str()); }
}  // namespace

// The event resets itself and starts unset: one wait consumes it, and several signals before that
// wait merge into one. The reasons therefore live in `changed_` and `finished_`, not in the event.
SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* agentClient, WorkerController* controller, const std::string& productUid,
                                           const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                                           const std::string& region, const std::string& tomePath)
    : clock([] { return Velmora::Time::GetNanoseconds(); }),
      controller_(controller),
      productUid_(productUid),
      patchUrl_(patchUrl),
      productCode_(productCode),
      locale_(locale),
      region_(region),
      agentClient_(agentClient),
      event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // A given path makes this a disk install (kind 1, see GetInstallType); without one the kind is
    // 0 and the form's torrent fills in the rest.
    if (!tomePath.empty()) {
        request_.tomeKind = 1;
        request_.tome = tomePath;
    } else {
        request_.tomeKind = 0;
    }
    request_.shortcut = "all";
}

SimpleInstallContext::~SimpleInstallContext() {
    if (event_) CloseHandle(event_);
}

Agent::InstallType SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> guard(requestLock_);
    return request_.tomeKind == 1 ? Agent::INSTALLTYPE_DISK : Agent::INSTALLTYPE_TORRENT;
}

Agent::LocalRequestInfo SimpleInstallContext::RequestCopy() const {
    std::lock_guard<std::mutex> guard(requestLock_);
    return request_;
}

// Runs under the lock from start to end, so a send never copies a half-merged request. It only
// reports that a send is needed; the sending itself stays on the worker thread.
bool SimpleInstallContext::MergeForm(const Agent::InstallForm& form) {
    std::lock_guard<std::mutex> guard(requestLock_);
    bool resend = false;
    if (form.language.languages.empty() && !form.language.defaults.empty()) {
        // Languages already chosen win over the form's defaults. The request is sent again either
        // way, because the form shows that the agent has none yet.
        if (request_.languages.empty()) {
            request_.languages = form.language.defaults;
            request_.primaryLanguage = form.language.defaults.front();
        }
        resend = true;
    }
    // Cleared for each form, so a refusal lasts only as long as the form that earned it.
    refusedLocation_ = 0;
    if (form.gameDir.gameDir.empty()) {
        if (request_.gameDir.empty()) {
            // The agent's folder and name become a path only when each is what it says: a
            // refused one leaves the choice to the user, with the install screen's notice.
            if (!IsSafeFolderPath(form.gameDir.defaultDir)) {
                refusedLocation_ = kInvalidInstallFolder;
            } else if (!Velmora::RelativeName::IsSafe(form.gameDir.dirname, Velmora::RelativeName::Separators::kEither)) {
                refusedLocation_ = kInvalidFolderName;
            } else {
                // The agent's default folder normally ends with a separator; one is added only when
                // it does not, so that the folder name never runs into the parent's.
                std::string folder = form.gameDir.defaultDir;
                // For example "C:\Games" and "Thalgrim" give "C:\Games\Thalgrim", and "C:\Games\"
                // gives the same.
                if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
                request_.gameDir = folder + form.gameDir.dirname;
                resend = true;
            }
        } else {
            resend = true;
        }
    } else if (!IsSafeFolderPath(form.gameDir.gameDir)) {
        // Asks for no send of its own: unless another step does, the form goes on to the install
        // screen with this error.
        refusedLocation_ = kInvalidInstallFolder;
    }
    if (!form.eula.accepted) {
        request_.eulaAccepted = true;
        resend = true;
    }
    if (!form.tome.tomeTorrent.empty()) {
        request_.tomeKind = 0;
        request_.tome = form.tome.tomeTorrent;
    }
    // With a configuration given beforehand, the request is repeated until the form's `finalized`
    // agrees with it. A folder error ends that: the request is no longer final and later forms are
    // treated as in an ordinary run.
    if (configGiven_.load()) {
        if (!form.gameDir.gameDir.empty() && form.gameDir.error != 0) {
            // The given folder was refused: the user chooses on the install screen.
            request_.finalized = false;
            configGiven_.store(false);
        } else if (form.finalized != request_.finalized) {
            resend = true;
        }
    }
    return resend;
}

void SimpleInstallContext::OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    if (MergeForm(*form)) {
        // The flag goes first, then the signal. The loop looks at `changed_` only after a wake, so
        // in the other order it could use up the event, find nothing and leave the change lying
        // until a later signal or refresh.
        changed_.store(true);
        Signal();
        return;
    }
    int32_t refused = 0;
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        refused = refusedLocation_;
    }
    InstallScreenInfo info;
    // A folder or name of the agent's that was refused is not shown: the user chooses.
    if (refused != kInvalidInstallFolder) {
        info.location = form->gameDir.gameDir;
        info.displayLocation = form->gameDir.gameDir;
    }
    if (refused != kInvalidFolderName) info.folderName = form->gameDir.dirname;
    // Clamped before the cast: -1 would otherwise become 18446744073709551615 bytes.
    info.requiredSpace = form->gameDir.requiredSpace < 0 ? 0 : static_cast<uint64_t>(form->gameDir.requiredSpace);
    // The setup's own refusal takes precedence over the error the form carries.
    info.locationError = refused != 0 ? refused : form->gameDir.error;
    WorkerController* gui = controller_;
    // `info` is copied into the closure, which may run after this method has returned and the form
    // is gone.
    if (gui) gui->closureQueue.Push([gui, info] { gui->ShowInstallScreen(info); });
}

void SimpleInstallContext::OnInstallFormAccepted() {
    WorkerController* gui = controller_;
    if (gui) gui->closureQueue.Push([gui] { gui->requestedUiState.store(kUiStateRunningInstallProgress); });
    // Set before the signal, as the loop tests it only on a signalled pass.
    finished_.store(true);
    Signal();
}

void SimpleInstallContext::SetInstallLocation(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        if (SameText(folder, request_.gameDir)) return;
        request_.gameDir = folder;
    }
    changed_.store(true);
    Signal();
}

void SimpleInstallContext::SetCreateShortcuts(bool create) {
    const std::string text = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        if (SameText(text, request_.shortcut)) return;
        request_.shortcut = text;
    }
    changed_.store(true);
    Signal();
}

// Marks no change and wakes nobody; the language travels with the next send. The first language
// added also becomes the primary one if none is set.
void SimpleInstallContext::AddLanguage(const std::string& locale) {
    std::lock_guard<std::mutex> guard(requestLock_);
    const bool known = std::any_of(request_.languages.begin(), request_.languages.end(),
                                   [&locale](const std::string& language) { return SameText(language, locale); });
    if (!known) request_.languages.push_back(locale);
    if (request_.primaryLanguage.empty()) request_.primaryLanguage = locale;
}

void SimpleInstallContext::Finish() {
    {
        // `finalized` is stored before the change is marked, so the copy made for that send
        // already carries it.
        std::lock_guard<std::mutex> guard(requestLock_);
        request_.finalized = true;
    }
    changed_.store(true);
    Signal();
}

// The copy is made under the lock but handed over outside it, so the agent client's call never
// holds up a thread that wants to change the request.
void SimpleInstallContext::SendRequest() {
    Agent::Scoped<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        copy = Agent::Scoped<Agent::LocalRequestInfo>(new Agent::LocalRequestInfo(request_));
    }
    if (agentClient_) agentClient_->SetLocalRequestInfo(productUid_, copy);
}

void SimpleInstallContext::WaitForConfiguration(const std::function<int32_t()>& errorCode) {
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_DEBUG) << "Waiting for user to finish installation configuration."; }
    // Zero means that the refresh period has not begun; a second call of this method carries on
    // with the running period.
    if (lastRefresh_ == 0) lastRefresh_ = clock();
    bool pending = false;  // a change waits for the gap since the last send
    // Refreshes pass through here too, so they also count towards the gap and take a waiting
    // change with them.
    auto send = [this, &pending](uint64_t now) {
        pending = false;
        lastSend_ = now;
        sentOnce_ = true;
        SendRequest();
    };
    for (;;) {
        if (controller_ && controller_->quitRequested.load()) return;
        // The 100 ms limit lets the loop notice a quit, the refresh time and an agent error
        // without any signal.
        if (WaitForSingleObject(event_, 100) == WAIT_OBJECT_0) {
            if (finished_.load()) return;
            // Reading and clearing in one step loses nothing: a change made just afterwards sets
            // the flag again and brings its own signal.
            if (changed_.exchange(false)) pending = true;
        }
        const uint64_t now = clock();
        // The first send goes out at once. Later a change stays pending across passes until the
        // gap since the last send is over, so several changes within one gap share a send.
        if (pending && (!sentOnce_ || now - lastSend_ >= kInstallResendGapNs)) {
            send(now);
            continue;
        }
        // Sends even when nothing changed. With the period begun at 1 s, a pass at exactly 6 s
        // does not refresh yet, one at 6.1 s does. Sends for a change do not move `lastRefresh_`.
        if (now - lastRefresh_ > kInstallRequestRefreshNs) {
            lastRefresh_ = now;
            if (!configGiven_.load()) {
                std::lock_guard<std::mutex> guard(requestLock_);
                request_.finalized = false;
            }
            send(now);
        } else if (errorCode && errorCode() != 0) {
            // Seen on every pass that sends nothing: a wait of re-sends never hides the error.
            return;
        }
    }
}

}  // namespace Bootstrapper
