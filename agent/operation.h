// An operation is the client's view of one long-running job the update agent performs for one
// product: an install or update, a version check, a launch, an uninstall, a background download,
// a registration, a shortcut, or a job the agent lists and the client only notes. Its phase picks
// the request of its next run; one operation message under one policy runs it on the client's
// worker thread, and the operation steers its own policy's interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/agent_events.h"
#include "agent/agent_messages.h"
#include "agent/operation_kinds.h"
#include "agent/policy_handler.h"
#include "agent/transport.h"
#include "agent/wire_records.h"
#include "foundation/ref_counted.h"

namespace Agent {

class Operation : public Velmora::Lock::RefCounted {
public:
    Operation(std::string uid, bool create, bool keepOnCancelAll);
    ~Operation() override;

    virtual AgentOpType GetType() { return OPTYPE_NONE; }
    virtual const char* GetName() = 0;
    virtual const char* GetResource() = 0;
    // The agent answered 404: start again with the create request, in the same run.
    virtual int32_t Reset();
    // True when the kind handled the agent's error code itself.
    virtual bool HandleAgentError(AgentEvents* events, const ParsedData& data, int32_t code);
    virtual void OnCreateReply(int32_t status, const ParsedData& data);
    virtual void OnAttachReply(int32_t status, const ParsedData& data);
    virtual void OnFormReply(int32_t status, const ParsedData& data);
    virtual void OnPollReply(int32_t status, const ParsedData& data);
    virtual void OnCancelReply(int32_t status, const ParsedData& data);
    // The agent cannot be launched during a run.
    virtual bool Abort();
    virtual void BuildCreateRequest(Transport::Request& request);
    virtual void BuildAttachRequest(Transport::Request& request) { BuildPollRequest(request); }
    virtual void BuildFormRequest(Transport::Request&) {}
    virtual void BuildPollRequest(Transport::Request& request);
    virtual void BuildCancelRequest(Transport::Request& request);
    virtual int32_t GetCompletionStatus();
    virtual void ReportEvents(AgentEvents* events) = 0;
    virtual bool Pause();
    virtual bool Fail();
    virtual bool ShouldRetry();
    virtual void MarkCancelled() { SetPhase(PHASE_IDLE); }
    virtual uint32_t GetTimeout() { return kNoTimedRunMs; }

    // The request's path: the resource while creating, the job's uri otherwise.
    const char* RequestPath();
    // "<uid> <name>", built once.
    const PolicyKey& GetPolicyKey();
    // Read from any thread (the setup's worker looks at a job's phase).
    OperationPhase GetPhase() const { return static_cast<OperationPhase>(phase.load(std::memory_order_relaxed)); }
    void SetPhase(OperationPhase value) { phase.store(value, std::memory_order_relaxed); }
    void SetPolicyInterval(uint32_t ms);
    void TriggerPolicy();
    // Runs the game data policy of `game` soon (the agent changed something of the game).
    void TriggerGameData(const Scoped<GameData>& game);
    // The reply's "response_uri", when it is a string, becomes the job's uri; one that is no path
    // on the agent (relative, an address, blank) is refused instead and `uriRefused` set.
    void TakeResponseUri(const ParsedData& data);
    // The create reply of a job the client goes on to follow at its uri: the reply's
    // "response_uri" as TakeResponseUri takes it, and when it gives none the uri held must be a
    // path on the agent, else the job is refused (`uriRefused`) before anything is sent to it.
    void TakeJobUri(const ParsedData& data);

    std::string uri;
    // Set when the agent handed over a job address the client cannot use, or the job's address
    // kept vanishing (re-creates after a failed poll beyond kMaxJobRecreates): the request cycle
    // turns it into the agent's error.
    bool uriRefused = false;
    // Re-creates of the job after its poll got 404, counted across runs until a poll is answered.
    int32_t recreates = 0;
    std::atomic<int32_t> phase;
    const std::string uid;
    std::string body;
    uint32_t changes = 0;
    const bool keepOnCancelAll;
    bool paused = false;
    int32_t retryCount = 0;
    int32_t retryLimit = 1;
    Scoped<PolicyHandler> policyHandler;

private:
    bool hasPolicyKey_ = false;
    PolicyKey policyKey_;
};

// The body {"uid":<uid>} of a create request, the uid escaped.
// True when `path` names a resource on the agent: it starts with one '/' and holds no '@', '\\',
// blank or line break (so it cannot become another host, scheme or request line), and no segment
// of its path is "." or ".." (which the HTTP transport would fold into another resource).
bool IsAgentPath(const std::string& path);

// Job re-creates after its address vanished (a 404 to its poll) before the job fails.
constexpr int32_t kMaxJobRecreates = 2;

std::string UidBody(const std::string& uid);

// The request body `object` as JSON text, replacing what `body` held.
void WriteBody(const json::Object& object, std::string& body);

// `prefix` followed by the uid as one path segment: bytes outside [A-Za-z0-9_.~-] are
// percent-encoded, and "." and ".." are encoded whole, so that no uid names another resource.
std::string ResourcePath(const char* prefix, const std::string& uid);

// Merges a reply into a copy of the game's record and publishes the copy when a field changed;
// true then.
bool MergeGameRecord(const Scoped<GameData>& game, const json::Object& reply);

// A job the agent lists that the client only notes, and the stand-in of a kind whose own class is
// not there: it starts idle and sends nothing. It answers the kind it was made for, so that a game
// holds one per kind however often the agent lists the job.
class IgnoredOperation : public Operation {
public:
    IgnoredOperation(const std::string& uid, AgentOpType kind);
    AgentOpType GetType() override { return kind_; }
    const char* GetName() override { return "Ignored"; }
    const char* GetResource() override { return ""; }
    void ReportEvents(AgentEvents*) override {}

private:
    AgentOpType kind_;
};

// A kind known by its name, resource and timeout, with the base behaviours only (create with
// {"uid":...}, follow with GET, stop with DELETE; replies change nothing): what the game
// resource makes for a kind whose own class is not there yet.
class BasicOperation : public Operation {
public:
    BasicOperation(const std::string& uid, bool create, AgentOpType kind, const char* name, const char* resource,
                   uint32_t timeoutMs, bool keepOnCancelAll);
    AgentOpType GetType() override { return kind_; }
    const char* GetName() override { return name_; }
    const char* GetResource() override { return resource_; }
    uint32_t GetTimeout() override { return timeoutMs_; }
    void ReportEvents(AgentEvents*) override {}

private:
    AgentOpType kind_;
    const char* name_;
    const char* resource_;
    uint32_t timeoutMs_;
};

}  // namespace Agent
