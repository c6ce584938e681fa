// Every exchange with the update agent is a message: one object that knows which request to send,
// what to do with the reply and which events to report. The request cycle runs one message to its
// end on the client's worker thread: it builds the request, has the agent server connect and
// prepare it, sends it, classifies the status, parses the body and hands it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/transport.h"
#include "agent/wire_records.h"
#include "foundation/ref_counted.h"

namespace Agent {

class AgentServer;
class Operation;

enum MessageState : int32_t {
    MSG_START = 0,
    MSG_SEND = 1,
    MSG_RECEIVE = 2,
    MSG_PARSE = 3,
    MSG_PROCESS = 4,
    MSG_REPORT = 5,
    MSG_DONE = 6,
    MSG_ERROR = 7,
};

// What a message reports after its reply: nothing, the games list, or its own events.
enum EventKind : int32_t { EVENTS_NONE = 0, EVENTS_GAME_LIST = 1, EVENTS_OWN = 2 };

class BaseMessage : public Velmora::Lock::RefCounted {
public:
    ~BaseMessage() override = default;
    virtual const char* GetPath() { return "/"; }
    virtual void BuildRequest(Transport::Request& request);
    virtual void OnReply(int32_t status, const ParsedData& data);
    virtual void OnAgentError(AgentEvents* events, const ParsedData& data);
    virtual int32_t GetEventKind() { return EVENTS_NONE; }
    virtual void Reset() { state = MSG_START; }
    virtual void Start() { state = MSG_SEND; }
    virtual void ReportEvents(AgentEvents* events) = 0;
    virtual void OnNotFound() { state = MSG_ERROR; }
    // A 2xx reply whose body the client cannot read (no JSON object, or text its reader refuses).
    virtual void OnUnreadable(AgentEvents*) { state = MSG_ERROR; }
    // After a reply: true when the reply left the message unusable by the agent's doing (an
    // operation's refused job address), the agent's error then reported to `events`.
    virtual bool ReportRefusal(AgentEvents*) { return false; }
    virtual void Fail() { state = MSG_ERROR; }
    virtual bool ShouldRetry() { return false; }
    virtual const char* GetName() { return name.c_str(); }
    virtual bool Abort() {
        state = MSG_ERROR;
        return false;
    }
    virtual bool IsDone() { return state == MSG_DONE; }
    virtual void OnDone() {}
    // The uids a games-list message reports (EVENTS_GAME_LIST).
    virtual std::vector<std::string> Uids() { return {}; }

    // Written and read on the worker thread only.
    int32_t state = MSG_START;
    std::string name;
};

// The agent error of a reply: an integer "error" from 2100 to 3003, or 1 or 2.
bool IsAgentError(const ParsedData& data, int32_t& code);
// The agent that cannot be launched, as an error event: target "agent", code 2 when the
// executable at `path` exists (it could not be started or checked), 1 when it does not, and the
// path as detail "filename".
AgentErrorData LaunchFailureError(const std::string& path);
// The text without white space at either end (the agent pads its messages).
std::string TrimWhiteSpace(const std::string& text);
// The error record of a reply's "error" and "error_details".
AgentErrorData ReadAgentError(const ParsedData& data, int32_t code);

// One request with a result callback: 0, the agent's error, or 2400.
class SimpleMessage : public BaseMessage {
public:
    SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> done);

    const char* GetPath() override { return path_.c_str(); }
    void BuildRequest(Transport::Request& request) override;
    void OnReply(int32_t status, const ParsedData& data) override;
    void OnAgentError(AgentEvents* events, const ParsedData& data) override;
    int32_t GetEventKind() override { return EVENTS_OWN; }
    void Reset() override { state = MSG_DONE; }
    void ReportEvents(AgentEvents*) override {}
    void OnNotFound() override { state = MSG_DONE; }
    bool Abort() override {
        state = MSG_DONE;
        return false;
    }
    void OnDone() override {
        if (done_) done_(result_);
    }
    int32_t Result() const { return result_; }

private:
    std::string path_;
    std::string method_;
    std::string body_;
    int32_t result_ = kSimpleRequestFailed;
    std::function<void(int)> done_;

public:
    static constexpr int32_t kSimpleRequestFailed = 2400;
};

// Carries one operation through its phases.
class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(const Scoped<Operation>& operation);
    ~OperationMessage() override;

    const char* GetPath() override;
    void BuildRequest(Transport::Request& request) override;
    void OnReply(int32_t status, const ParsedData& data) override;
    void OnAgentError(AgentEvents* events, const ParsedData& data) override;
    int32_t GetEventKind() override { return EVENTS_OWN; }
    void Start() override;
    void ReportEvents(AgentEvents* events) override;
    void OnNotFound() override;
    bool ReportRefusal(AgentEvents* events) override;
    bool ShouldRetry() override;
    bool Abort() override;

    const Scoped<Operation>& GetOperation() const { return operation_; }

private:
    Scoped<Operation> operation_;
    // Re-creates after a 404 within one run (the next run may send the request again).
    int32_t notFoundRepeats_ = 0;
};

// The request cycle of one client: its own request, reply and parsed-reply records, the server
// it talks through, the events sink and the stopping flag of its owner. Used by one thread.
class RequestCycle {
public:
    // 401 answers and transport failures resent within one dispatch before it gives up.
    static constexpr int32_t kMaxResends = 3;

    RequestCycle(AgentEvents* events, const Scoped<AgentServer>& server, const std::atomic<bool>& stopping);

    // Runs the message to its end, or until the owner is stopping.
    void DispatchMessage(const Scoped<BaseMessage>& message);
    // One step; true when the message has finished.
    bool Step(BaseMessage& message);

    // The reply last received (agentcli, tests).
    const Transport::Response& LastResponse() const { return response_; }

private:
    void Resend(BaseMessage& message);

    AgentEvents* events_;
    Scoped<AgentServer> server_;
    const std::atomic<bool>& stopping_;
    Transport::Request request_;
    Transport::Response response_;
    ParsedData parsed_;
    int32_t resends_ = 0;
};

}  // namespace Agent
