// The one object through which the program drives the local update agent. Its worker, the
// "Policy Handler Thread", does all traffic with the agent: it runs the closures the public
// operations post, then the policies that are due (the games list, each game's data, each job),
// and sleeps on the policy handler's event until the next is due. Results come back as events to
// the registered listeners, and to the install context a caller lent for one install.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/agent_messages.h"
#include "agent/agent_server.h"
#include "agent/game_resource.h"
#include "agent/install_operation.h"
#include "agent/other_operations.h"
#include "agent/policy_handler.h"
#include "foundation/queues.h"
#include "foundation/thread.h"

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    // Gives up connecting to the agent, now and later, without waiting for anything: a connection
    // attempt in progress ends at its next look. Safe from any thread (the user's quit).
    virtual void CancelConnecting() {}
    virtual void RefreshGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void UpdateGame(const std::string& uid, bool exclusive) = 0;
    virtual void PauseUpdate(const std::string& uid) = 0;
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void StartBackfill(const std::string& uid, bool backgroundDownload) = 0;
    virtual void PauseBackfill(const std::string& uid) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void RefreshGameVersion(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void ChangeBranch(const std::string& uid, const std::string& branch) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void CancelGameOperations(const std::string& uid) = 0;
    virtual void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) = 0;
    virtual void SetInstallSettings(const std::string& uid, const ParsedData& settings) = 0;
    virtual void OptInBeta(bool feedback) = 0;
    virtual void SetInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                                 const std::string& regionHint, const std::string& installDir, const std::string& uid) = 0;
    virtual void SetInstallDirInstructions(const std::string& uid, const std::string& text) = 0;
    virtual bool InstallGame(InstallContext* context) = 0;
    virtual void RemoveInstallContext(InstallContext* context) = 0;
    virtual void StartInstall(const std::string& uid, const std::string& patchUrl, const std::string& product, const std::string& locale,
                              const std::string& region, InstallType type) = 0;
    virtual Scoped<GameResource> FindGame(const std::string& uid) = 0;
    virtual Scoped<GameResource> GetGame(const std::string& uid) = 0;
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    virtual std::string GetAgentUserId() = 0;
    virtual void SetPassive(bool passive) = 0;
    virtual void SendRequest(const std::string& path, const std::string& body, const std::function<void(int)>& done) = 0;
    virtual void RecordInitialGames(const std::vector<std::string>& uids) = 0;
    virtual void CheckAllGamesResolved() = 0;
    virtual void MarkGameResolved(const std::string& uid) = 0;
};

// The instructions text of a registration, written by the JSON writer: the patch URL, then the
// product, locale hint, region hint and install folder when not empty (the folder with '/' for
// '\' and one trailing separator removed). Empty when the patch URL is empty.
std::string BuildInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                              const std::string& regionHint, const std::string& installDir);

class AgentManagerImpl;

// The games list: one game resource per product the agent knows ("client" aside).
class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(AgentManager* manager) : manager_(manager) {}
    const char* GetPath() override { return "/game"; }
    void OnReply(int32_t status, const ParsedData& data) override;
    int32_t GetEventKind() override { return EVENTS_GAME_LIST; }
    void ReportEvents(AgentEvents*) override {}
    std::vector<std::string> Uids() override { return uids_; }

private:
    AgentManager* manager_;
    std::vector<std::string> uids_;
};

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    explicit AgentManagerImpl(const Scoped<AgentServer>& server);
    ~AgentManagerImpl() override;
    AgentManagerImpl(const AgentManagerImpl&) = delete;
    AgentManagerImpl& operator=(const AgentManagerImpl&) = delete;

    // ---- AgentManager ----
    void Initialize() override;
    void Shutdown() override;
    void CancelConnecting() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void UpdateGame(const std::string& uid, bool exclusive) override;
    void PauseUpdate(const std::string& uid) override;
    void CancelUpdate(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void LaunchGame(const std::string& uid) override;
    void StartBackfill(const std::string& uid, bool backgroundDownload) override;
    void PauseBackfill(const std::string& uid) override;
    void CancelBackfill(const std::string& uid) override;
    void RefreshGameVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void ChangeBranch(const std::string& uid, const std::string& branch) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void CancelGameOperations(const std::string& uid) override;
    void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) override;
    void SetInstallSettings(const std::string& uid, const ParsedData& settings) override;
    void OptInBeta(bool feedback) override;
    void SetInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                         const std::string& regionHint, const std::string& installDir, const std::string& uid) override;
    void SetInstallDirInstructions(const std::string& uid, const std::string& text) override;
    bool InstallGame(InstallContext* context) override;
    void RemoveInstallContext(InstallContext* context) override;
    void StartInstall(const std::string& uid, const std::string& patchUrl, const std::string& product, const std::string& locale,
                      const std::string& region, InstallType type) override;
    Scoped<GameResource> FindGame(const std::string& uid) override;
    Scoped<GameResource> GetGame(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    void SetPassive(bool passive) override;
    void SendRequest(const std::string& path, const std::string& body, const std::function<void(int)>& done) override;
    void RecordInitialGames(const std::vector<std::string>& uids) override;
    void CheckAllGamesResolved() override;
    void MarkGameResolved(const std::string& uid) override;

    // ---- AgentEvents: the routing table of the router below, to this manager's listeners ----
    void OnError(const AgentErrorData& error) override { router_.OnError(error); }
    void OnValue(const std::string& uid, int32_t value) override { router_.OnValue(uid, value); }
    void OnErrorResolved(const std::string& uid, int32_t code) override { router_.OnErrorResolved(uid, code); }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) override {
        router_.OnProgress(uid, progress, backfill);
    }
    void OnGameUpdated(const std::string& uid, const Scoped<GameData>& game) override { router_.OnGameUpdated(uid, game); }
    void OnPlayableChanged(const std::string& uid) override { router_.OnPlayableChanged(uid); }
    void OnUpdateAvailable(const std::string& uid, const std::string& version) override { router_.OnUpdateAvailable(uid, version); }
    void OnInstallFormAccepted(const std::string& uid) override { router_.OnInstallFormAccepted(uid); }
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override {
        router_.OnOperationStatus(uid, type, status);
    }
    void OnInstallStarted(const std::string& uid, bool isInstall) override { router_.OnInstallStarted(uid, isInstall); }
    void OnInstallFinished(const std::string& uid, const std::string& version, bool isInstall) override {
        router_.OnInstallFinished(uid, version, isInstall);
    }
    void OnInstallFailed(const std::string& uid, bool isInstall) override { router_.OnInstallFailed(uid, isInstall); }
    void OnInstallWaiting(const std::string& uid) override { router_.OnInstallWaiting(uid); }
    void OnInstallResumed(const std::string& uid) override { router_.OnInstallResumed(uid); }
    void OnBackfillStarted(const std::string& uid) override { router_.OnBackfillStarted(uid); }
    void OnBackfillFinished(const std::string& uid) override { router_.OnBackfillFinished(uid); }
    void OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) override { router_.OnInstallForm(uid, form); }
    void OnInstructionsNeeded(const std::string& uid) override { router_.OnInstructionsNeeded(uid); }
    void OnGameRemoved(const std::string& uid) override { router_.OnGameRemoved(uid); }
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameResolved(const std::string& uid) override;

    // ---- Inspection (tests, agentcli) ----
    // How often the worker woke from its wait.
    uint64_t WorkerWakeups() const { return wakeups_.load(); }
    const Scoped<PolicyHandler>& Policies() const { return policyHandler_; }
    // The operation of a kind for a uid, created when missing (GetOperation).
    Scoped<Operation> GetOperation(const std::string& uid, AgentOpType kind);

private:
    // The routing rules of AgentEventRouter, with this manager's listener list.
    class Router : public AgentEventRouter {
    public:
        explicit Router(AgentManagerImpl& owner) : owner_(owner) {}
        void NotifyListeners(std::function<void(AgentListener*)> call) override { owner_.NotifyListeners(std::move(call)); }

    private:
        AgentManagerImpl& owner_;
    };

    static uint32_t RunThread(void* self);
    void Run();
    bool OnWorker() const;
    // Runs `work` at once on the worker thread, else queues it and wakes the worker.
    void Post(std::function<void()> work);
    void Queue(std::function<void()> work);
    void StopOtherBackfills(AgentOpType kind);
    // Pause or Fail of the uid's operation of that kind, then its run.
    void StopOperation(const std::string& uid, AgentOpType kind, bool pause);
    // Clears the connection and connects again; a launch failure becomes an error event.
    Scoped<AgentServer> ConnectAnew();
    void ApplyRegisterRequest(const std::string& uid, bool includeUid, const std::string& text);
    std::vector<Scoped<GameResource>> Games();

    Router router_;
    std::atomic<bool> stopping_{false};
    std::recursive_mutex gamesLock_;
    std::map<PolicyKey, Scoped<GameResource>> games_;
    Scoped<AgentServer> server_;
    Scoped<PolicyHandler> policyHandler_;
    std::atomic<Velmora::Thread::ThreadRecord*> workerThread_{nullptr};
    std::mutex lifecycleLock_;
    // Worker thread only.
    Scoped<Operation> agentUpdate_;
    Velmora::Util::ThreadSafeQueue<std::function<void()>> workQueue_;
    std::deque<std::function<void()>> batch_;
    bool gameListSeen_ = false;
    bool allGamesResolved_ = false;
    std::map<std::string, bool> initialGames_;
    std::atomic<bool> passive_{false};
    std::atomic<bool> betaOptedIn_{false};
    std::atomic<uint64_t> wakeups_{0};
    std::unique_ptr<RequestCycle> cycle_;
};

}  // namespace Agent
