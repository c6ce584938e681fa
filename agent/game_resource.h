// One game resource per product the client deals with: the game's data as the agent last
// described it, and the operations the client tracks for it. Unless the client runs passive, a
// game message under a policy asks the agent for the game every minute, brings its data up to
// date, adopts the jobs the agent lists for it and reports what changed; a version check runs too.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_messages.h"
#include "agent/operation.h"
#include "agent/policy_handler.h"
#include "agent/wire_records.h"
#include "foundation/ref_counted.h"

namespace Agent {

constexpr uint32_t kVersionCheckIntervalMs = 3600000;
constexpr const char* kTemporaryUid = "_TEMPORARY_";

// The operation of one kind for a game; the kinds whose own classes are not there yet get a
// stand-in that does no harm on the agent (operation_factory.cpp).
Scoped<Operation> CreateKindOperation(AgentOpType kind, const std::string& uid, const Scoped<GameData>& game, bool create);

// One entry of the agent's job list of a game: the job's kind name and its uri.
using OperationEntry = std::pair<std::string, std::string>;

class GameResource : public Velmora::Lock::RefCounted {
public:
    // A new game resource; unless passive it starts watching the game (version check, game
    // message).
    static Scoped<GameResource> Create(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool passive);
    ~GameResource() override;

    // Any thread.
    Scoped<Operation> FindOperation(AgentOpType kind);
    Scoped<Operation> GetOrCreateOperation(AgentOpType kind, bool create);
    Scoped<Operation> CreateOperation(AgentOpType kind, bool create);
    bool ApplyGameReply(const Scoped<GameData>& temporary, const std::vector<OperationEntry>& entries);
    void FailForegroundOperations();
    void StopConflictingOperations(AgentOpType kind);
    // The install context's changes to the game's install request (worker thread); true when the
    // install operation was triggered to send it.
    bool ApplyInstallRequestChanges(const ParsedData& changes);
    const PolicyKey& GetGameDataKey();

    const std::string uid;
    // The game's own resource; the games list may name another (worker thread only).
    std::string gamePath;
    const Scoped<GameData> game;
    const bool passive;
    // Written and read on the worker thread only.
    bool firstReplyPending = true;

private:
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool passive);
    Scoped<Operation> FindLocked(AgentOpType kind);
    std::vector<Scoped<Operation>> Operations();

    Scoped<PolicyHandler> policyHandler_;
    std::mutex lock_;  // the operations list
    std::vector<Scoped<Operation>> operations_;
};

class GameMessage : public BaseMessage {
public:
    enum Change : uint32_t { CHANGED = 1, PLAYABLE = 2, REMOVED = 8, RESOLVED = 16 };

    explicit GameMessage(const Scoped<GameResource>& resource);

    const char* GetPath() override { return resource_->gamePath.c_str(); }
    void OnReply(int32_t status, const ParsedData& data) override;
    int32_t GetEventKind() override { return EVENTS_OWN; }
    void ReportEvents(AgentEvents* events) override;
    void OnNotFound() override;
    void OnUnreadable(AgentEvents* events) override;
    bool ShouldRetry() override { return ++retryCount_ < 2; }

    uint32_t Changes() const { return changes_; }

private:
    Scoped<GameResource> resource_;
    int32_t retryCount_ = 0;
    uint32_t changes_ = 0;
};

}  // namespace Agent
