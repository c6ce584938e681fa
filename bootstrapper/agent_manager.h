// The setup's side of the update agent. It owns the agent client, listens to it, and turns the
// callbacks that arrive on the client's threads into two status records (the agent's own and the
// platform application's), each with an auto-reset event. The worker's blocking operations send a
// request through the client and then wait on a record in 100 ms slices, watching the quit flag.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/agent_timings.h"

namespace Bootstrapper {

class Locator;
class SimpleInstallContext;
class WorkerController;

// How long a launch through the agent may wait for the game session before it counts as failed.
constexpr uint32_t kAgentLaunchTimeoutMs = 300000;
// The slice of every wait on a status record.
constexpr uint32_t kStatusWaitSliceMs = 100;

class AgentManager : public Agent::AgentListener {
public:
    // What agent callbacks report for one target. Callbacks write the fields under `lock` and
    // signal `event` after unlocking; the worker copies the fields under the same lock.
    struct StatusRecord {
        StatusRecord();
        ~StatusRecord();
        StatusRecord(const StatusRecord&) = delete;
        StatusRecord& operator=(const StatusRecord&) = delete;

        struct Fields {
            int32_t errorCode = 0;
            std::map<std::string, std::string> errorDetails;
            int32_t value = 0;
            bool finished = false;
            bool done = false;
        };
        // Clears the fields; a signal already pending stays.
        void Reset();
        Fields Copy() const;
        void Signal();
        // True when the event was signalled within timeoutMs.
        bool Wait(uint32_t timeoutMs);

        mutable std::mutex lock;
        Fields fields;
        HANDLE event = nullptr;
        // The place of the last signal in the process-wide order of signals (0 never), so that
        // the order in which two records were signalled can be told.
        std::atomic<uint64_t> lastSignal{0};
    };

    explicit AgentManager(std::shared_ptr<Locator> locator);
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // Creates the agent client on first use, initializes it and reads the agent's session and
    // user id (which connects, launching the agent when none answers).
    void Start(int32_t transport, const std::string& sessionHash);
    // The user's quit: the client gives up connecting (now, or as soon as Start makes it). Any
    // thread; waits for nothing.
    void CancelConnecting();
    // Tests and tools: use `client` as the agent client instead of the one Start would make.
    void AdoptAgentClient(std::unique_ptr<Agent::AgentManager> client);
    std::string GetAgentUserId() const;

    void RaiseIfError(StatusRecord& record);
    void CheckImpediment(StatusRecord& record);
    void TrackProgress(WorkerController* controller, int32_t zone, StatusRecord& record, double& progress);

    // ---- agent update, client update and registration ----
    void UpdateAgent(WorkerController* controller);
    bool IsClientInstalled(WorkerController* controller);
    bool IsClientUpdateActive();
    bool IsGameSessionActive();
    std::string GetClientBranch();
    void UpdateClient(WorkerController* controller);
    void SendInstallDirInstructions(WorkerController* controller, const std::string& folder);
    void SendPatchInstructions(WorkerController* controller, const std::string& productCode);

    // ---- install of the platform application ----
    void InstallClient(WorkerController* controller, const std::string& patchUrl, const std::string& productCode,
                       const std::string& locale, const std::string& region, bool createShortcuts,
                       const std::string& installFolder, const std::string& tomePath);
    // GUI thread: the install screen's choices; nothing without an install context.
    void FinishInstallConfiguration();
    void SetInstallLocation(const std::string& folder);
    void SetCreateShortcuts(bool create);
    bool HasInstallContext() const;

    // ---- launch of the platform application ----
    void LaunchClient(WorkerController* controller);
    void LaunchClientForInstall(WorkerController* controller);
    bool LaunchDirect(const std::vector<std::string>& arguments);
    void LaunchViaAgent(WorkerController* controller, const std::vector<std::string>& arguments);
    std::string GetClientExecutablePath();
    std::vector<std::string> GetClientLaunchArguments();

    // ---- listener slots (agent-client threads) ----
    void OnValue(const std::string& uid, int32_t value) override;
    void OnError(const Agent::AgentErrorData& error) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
    void OnGameUpdated(const std::string& uid, const Agent::Scoped<Agent::GameData>& game) override;
    void OnAgentEvent(const std::string& uid) override;
    void OnFlagEvent(const std::string& uid, bool isInstall) override;
    void OnFlagEventDefault(const std::string& uid, const std::string& version) override;

    const std::string productUid = "quendra";
    std::string agentSession;
    std::string agentUserId;
    std::atomic<double> agentProgress{0.0};
    std::atomic<double> productProgress{0.0};
    StatusRecord product;
    StatusRecord agent;
    int32_t installSource = 0;  // 0 none, 1 from media, 2 by download
    std::unique_ptr<Agent::AgentManager> agentClient;
    // The agent client's timings for the server Start makes.
    Agent::AgentSettings agentSettings;
    // How long LaunchViaAgent waits; tests shorten it.
    uint32_t launchTimeoutMs = kAgentLaunchTimeoutMs;

private:
    // Stops the client (if any) and takes this manager off its listeners.
    void StopClient();
    bool IsAgentUid(const std::string& uid) const;
    bool IsProductUid(const std::string& uid) const;
    Agent::Scoped<Agent::ServerData> ClientRecord();
    // Progress fields are written by callbacks and read by the worker.
    void TrackProgress(WorkerController* controller, int32_t zone, StatusRecord& record, std::atomic<double>& progress);

    std::shared_ptr<Locator> locator_;
    std::mutex startLock_;
    // The client CancelConnecting reaches without the start's lock, and whether it was called.
    std::atomic<Agent::AgentManager*> cancelTarget_{nullptr};
    std::atomic<bool> connectingCancelled_{false};
    // Signalled by CancelConnecting: the waits of the launch (the geo-IP lookup) end on it.
    HANDLE quitEvent_ = nullptr;
    mutable std::mutex installContextLock_;
    std::unique_ptr<SimpleInstallContext> installContext_;
    // Worker thread only: the impediment being waited out and when it was first seen.
    int32_t impediment_ = 0;
    uint64_t impedimentSince_ = 0;
};

}  // namespace Bootstrapper
