// The install or update of one game by the agent, and the agent's own self-update: the client
// hands the agent the install instructions, relays the install form to the caller's install
// context and the answer back, then follows the job's progress record until it ends, turning each
// change into events (progress, started, waiting and resumed, impediments, finished, failed).
#pragma once

#include <cstdint>
#include <string>

#include "agent/operation.h"

namespace Agent {

// The kind of install dataset the agent is asked for.
enum InstallType : int32_t { INSTALLTYPE_TORRENT = 0, INSTALLTYPE_DISK = 1 };

// Progress states of an install or update job.
constexpr int32_t kProgressNoJob = 1000;
constexpr int32_t kProgressRunning = 1001;
constexpr int32_t kProgressWaiting = 1002;
constexpr int32_t kProgressNeedsGameData = 1003;
constexpr int32_t kProgressComplete = 1004;
constexpr int32_t kProgressActive = 1005;
constexpr int32_t kProgressIncomplete = 1200;

constexpr uint32_t kInstallPollIntervalMs = 500;
constexpr uint32_t kAgentUpdateTimeoutMs = 300000;
constexpr const char* kAgentUpdateUid = "velmora_update_agent";

class InstallOperation : public Operation {
public:
    enum Change : uint32_t { GAME = 1, PROGRESS = 2, PLAYABLE = 4, ACCEPTED = 8, HANDLED = 16 };

    InstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create);

    AgentOpType GetType() override { return OPTYPE_INSTALL; }
    const char* GetName() override { return "Update"; }
    const char* GetResource() override;
    bool HandleAgentError(AgentEvents* events, const ParsedData& data, int32_t code) override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnAttachReply(int32_t status, const ParsedData& data) override;
    void OnFormReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    void OnCancelReply(int32_t status, const ParsedData& data) override;
    void BuildCreateRequest(Transport::Request& request) override;
    void BuildFormRequest(Transport::Request& request) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents* events) override;
    void MarkCancelled() override;

    // The instructions of a fresh install; the policy runs soon.
    void SetInstructions(const std::string& patchUrl, const std::string& product);
    // A new install or update of the game, or the continuation of one being stopped.
    void Restart();

    // Worker thread only. The form and progress records handed to listeners are never changed
    // afterwards: a reply is read into a new record that replaces the held one.
    const Scoped<GameData> game;
    Scoped<InstallForm> form;
    Scoped<InstallProgressInfo> progress;
    std::string patchUrl;
    std::string product;
    bool waitingReported = false;
    OperationStatus reportedActivity = ACTIVITY_STOPPED;
    int32_t pendingPhase = 0;
    bool isInstall = true;
    InstallType installType = INSTALLTYPE_TORRENT;
    bool startedReported = false;
    std::string locale;
    std::string region;

protected:
    bool GameLoaded() const { return game->GetServerData()->loaded; }
    void ReadForm(const ParsedData& data);
    // True when the install request may go out now. Sent again within a poll interval of the
    // last one, it waits for the rest of that interval instead (the policy then runs by itself).
    bool FormRequestDue();

private:
    bool formSent_ = false;
    bool formDeferred_ = false;
    uint64_t lastFormRequestUs_ = 0;  // on the policy handler's clock
};

// The agent's own update: the same job followed at "/agent", which the client never creates.
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    const char* GetResource() override { return "/agent"; }
    uint32_t GetTimeout() override { return kAgentUpdateTimeoutMs; }
};

}  // namespace Agent
