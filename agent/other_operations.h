// The agent's jobs besides install and update: the version check, the background download, the
// registration of an install, the game session, the uninstall, the removal of the agent's install
// resource and the shortcut. Each runs under its own policy on the client's worker thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/operation.h"

namespace Agent {

constexpr uint32_t kVersionPollIntervalMs = 200;
constexpr uint32_t kBackfillPollIntervalMs = 500;
constexpr uint32_t kRegisterPollIntervalMs = 500;
constexpr uint32_t kSessionPollIntervalMs = 5000;
constexpr uint32_t kUninstallPollIntervalMs = 1000;

constexpr int32_t kVersionCheckSilentError = 2426;
constexpr int32_t kUninstallNotFoundError = 2421;
// Register and backfill both use 1009 for done but differ in the other code, so read a status only
// with the constants of the operation that received it.
constexpr int32_t kRegisterRunning = 1008;
constexpr int32_t kRegisterDone = 1009;
constexpr int32_t kBackfillDone = 1009;
constexpr int32_t kBackfillAgain = 1100;
// PolicyKey ignores case, so this finds the same policy as "Games List Policy". Triggering a key
// that is not found does nothing.
constexpr const char* kGamesListPolicyKey = "games list policy";

class VersionOperation : public Operation {
public:
    // Distinct bits, so both changes fit in one mask: GAME | NOT_PLAYABLE is 5. The numbers belong
    // to this class alone: 1 is SESSIONS in ExecuteOperation and CREATED in UninstallOperation, so
    // a mask must not be read with another operation's enum.
    enum Change : uint32_t { GAME = 1, NOT_PLAYABLE = 4 };
    VersionOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
    AgentOpType GetType() override { return OPTYPE_VERSION; }
    const char* GetName() override { return "Version"; }
    const char* GetResource() override { return "/version"; }
    bool HandleAgentError(AgentEvents* events, const ParsedData& data, int32_t code) override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents* events) override;
    uint32_t GetTimeout() override { return 3600000; }

    void Refresh();

    // The const fixes the handle, not the game: the operation keeps this one game for life, while
    // the game's own fields can still change. The reference also keeps the game alive and belongs
    // to the ring of game, handler, policy and message that PolicyHandler::Clear breaks.
    const Scoped<GameData> game;
};

class BackfillOperation : public Operation {
public:
    enum Change : uint32_t { GAME = 1, PROGRESS = 2, HANDLED = 16 };
    BackfillOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
    AgentOpType GetType() override { return OPTYPE_BACKFILL; }
    const char* GetName() override { return "backfill"; }
    const char* GetResource() override { return "/backfill"; }
    bool HandleAgentError(AgentEvents* events, const ParsedData& data, int32_t code) override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    void BuildCreateRequest(Transport::Request& request) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents* events) override;
    void MarkCancelled() override;

    void Start(bool background);

    const Scoped<GameData> game;
    // Not const, unlike game, so the progress object can be swapped; code that must keep the old
    // one needs its own Scoped reference.
    Scoped<InstallProgressInfo> progress;
    bool backgroundDownload = true;
    OperationStatus reportedActivity = ACTIVITY_STOPPED;
};

enum InstructionsDataType : int32_t { INSTRUCTIONS_URL = 0, INSTRUCTIONS_DOCUMENT = 1 };

class RegisterOperation : public Operation {
public:
    enum Change : uint32_t { RESULT = 2, RUNNING = 16 };
    RegisterOperation(const std::string& uid, const Scoped<GameData>& game);
    AgentOpType GetType() override { return OPTYPE_REGISTER; }
    const char* GetName() override { return "Register"; }
    const char* GetResource() override { return "/register"; }
    bool HandleAgentError(AgentEvents* events, const ParsedData& data, int32_t code) override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    void BuildCreateRequest(Transport::Request& request) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents* events) override;

    void SetRequest(InstructionsDataType kind, const std::string& text);

    std::string instructionsUrl;
    std::string instructionsDocument;
    std::string resultUri;
    bool includeUid = false;
    const Scoped<GameData> game;
    // Starts at 0, which is neither kRegisterRunning (1008) nor kRegisterDone (1009), so a
    // registration without an answer yet cannot pass for a running or finished one.
    int32_t agentStatus = 0;

private:
    void TakeResult(const ParsedData& data);
};

class ExecuteOperation : public Operation {
public:
    enum Change : uint32_t { SESSIONS = 1, HANDLED = 16 };
    ExecuteOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return OPTYPE_GAMESESSION; }
    const char* GetName() override { return "Execute"; }
    const char* GetResource() override { return "/gamesession"; }
    // PolicyHandler::FinishRun resets a policy's message while holding the handler's lock, a
    // std::mutex that is not recursive. Work reached that way must not call the handler's locking
    // methods, or the thread waits for itself.
    int32_t Reset() override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnAttachReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    void BuildCreateRequest(Transport::Request& request) override;
    void ReportEvents(AgentEvents* events) override;

    void QueueLaunch(const std::vector<std::string>& arguments);
    void Kick();

    std::vector<Scoped<GameSession>> sessions;
    // A deque lets launches leave at the front in the order they were queued while new ones join
    // at the back. Entries are references, so one session can stand both here and in sessions
    // without being copied.
    std::deque<Scoped<GameSession>> launches;

private:
    void ReadSessions(const ParsedData& data);
};

class UninstallOperation : public Operation {
public:
    enum Change : uint32_t { CREATED = 1, POLLED = 2 };
    UninstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
    AgentOpType GetType() override { return OPTYPE_UNINSTALL; }
    const char* GetName() override { return "Uninstall"; }
    const char* GetResource() override { return "/game"; }
    int32_t Reset() override;
    void OnCreateReply(int32_t status, const ParsedData& data) override;
    void OnPollReply(int32_t status, const ParsedData& data) override;
    void BuildCreateRequest(Transport::Request& request) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents* events) override;

    void Start();

    // The operation's own string, fixed at construction, so later changes to the game's data do
    // not alter the path held here.
    const std::string targetPath;
    const Scoped<GameData> game;

private:
    // The game handle is const, so this cannot let go of it; the GameData object lives at least as
    // long as the operation.
    void ForgetGame();
};

// Reset answers MSG_DONE whatever the agent replied, and ReportEvents is empty, so the outcome of
// the removal does not reach AgentEvents through this class.
class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return OPTYPE_DELINSTALLRES; }
    const char* GetName() override { return "delinstallres"; }
    const char* GetResource() override { return "/install"; }
    int32_t Reset() override { return MSG_DONE; }
    void BuildCreateRequest(Transport::Request& request) override;
    void ReportEvents(AgentEvents*) override {}

    const std::string targetPath;
};

// Reply handling is inherited; this class adds the request, the title and the completion status,
// and raises no events of its own.
class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return OPTYPE_CREATESHORTCUT; }
    const char* GetName() override { return "CreateShortcut"; }
    const char* GetResource() override { return "/createshortcut"; }
    void BuildCreateRequest(Transport::Request& request) override;
    int32_t GetCompletionStatus() override;
    void ReportEvents(AgentEvents*) override {}

    void SetTitle(const std::string& text);

    std::string title;
};

}  // namespace Agent
