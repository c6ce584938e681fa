/*
 * Runs one exchange with the update agent as a state machine and supplies the messages that go
 * through it. RequestCycle::DispatchMessage calls Step until the message is done; Step keeps the
 * position in the message's `state` and calls the message's hooks to build the request, take the
 * reply and report events. SimpleMessage sends one fixed request and ends in a callback, while
 * OperationMessage picks request and reply handler by its operation's current phase. Request,
 * reply and parsed reply are members of the cycle that the next message reuses, so a message must
 * take what it needs from them during its own dispatch.
 */
#include "agent/agent_messages.h"

#include <windows.h>

#include "agent/agent_launch_exception.h"
#include "agent/agent_server.h"
#include "agent/operation.h"
#include "agent/update_agent.h"
#include "foundation/utf.h"
#include "json/member_readers.h"
#include "log/log.h"

namespace Agent {

namespace {

// Re-creates after a 404 to the create request itself within one run; the next run may try again.
constexpr int32_t kMaxRecreatesPerRun = 2;

// An empty converted path counts as absent, without asking the system. A directory at `path` also
// counts as existing, since only the presence of attributes is tested.
bool PathExists(const std::string& path) {
    const std::u16string wide = Velmora::String::Utf8ToUtf16String(path.c_str());
    return !wide.empty() && GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str())) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::string TrimWhiteSpace(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Blank or empty text has to leave here, because substr with npos as its start would throw.
    // For "  disk full \n" the first kept index is 2 and the last is 10, so 10 - 2 + 1 = 9
    // characters remain.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

AgentErrorData LaunchFailureError(const std::string& path) {
    AgentErrorData error;
    error.target = "agent";
    error.code = PathExists(path) ? kErrorCodeNotStarted : kErrorCodeNoExecutable;
    error.details["filename"] = path;
    return error;
}

bool IsAgentError(const ParsedData& data, int32_t& code) {
    int value = 0;
    if (!json::TryGetInt(data.object, "error", value)) return false;
    // `code` is written only on success, so a caller's value survives a false return. A body with
    // "error" 2099 is no agent error and goes on to OnReply like any other reply, while 2100 is
    // one.
    if (!((value >= kAgentErrorFirst && value <= kAgentErrorLast) || value == 1 || value == 2)) return false;
    code = value;
    return true;
}

// Leaves `target` at its default; a caller that reports for one operation sets it afterwards.
AgentErrorData ReadAgentError(const ParsedData& data, int32_t code) {
    AgentErrorData error;
    error.code = code;
    GetStringMap(data.object, "error_details", error.details);
    return error;
}

// ---- BaseMessage ----

void BaseMessage::BuildRequest(Transport::Request& request) {
    // The request holds plain pointers, so the text behind GetPath has to stay valid until the
    // exchange is over.
    request.method = "GET";
    request.path = GetPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

void BaseMessage::OnReply(int32_t, const ParsedData&) { state = MSG_DONE; }

void BaseMessage::OnAgentError(AgentEvents* events, const ParsedData& data) {
    int value = 0;
    // Without an integer "error" there is no code to report, and no event is raised.
    if (!json::TryGetInt(data.object, "error", value)) return;
    events->OnError(ReadAgentError(data, value));
}

// ---- SimpleMessage ----

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> done)
    : path_(std::move(path)), method_(std::move(method)), body_(std::move(body)), done_(std::move(done)) {}

// Path and body point into this message's own strings, which is sound because the dispatch holds a
// reference to the message until it returns. An empty body is sent as a null pointer with length
// 0.
void SimpleMessage::BuildRequest(Transport::Request& request) {
    request.method = method_.c_str();
    request.path = path_.c_str();
    request.body = body_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(body_.data());
    request.bodyLength = static_cast<uint32_t>(body_.size());
}

void SimpleMessage::OnReply(int32_t, const ParsedData&) {
    // Reached by a 2xx reply that parses and carries no agent error; the body itself is ignored.
    // Other endings keep the initial 2400 or the agent's own code.
    result_ = 0;
    state = MSG_DONE;
}

void SimpleMessage::OnAgentError(AgentEvents* events, const ParsedData& data) {
    int value = 0;
    // Stored before the event is raised; the callback receives it later, when Step reaches
    // MSG_DONE and calls OnDone.
    if (json::TryGetInt(data.object, "error", value)) result_ = value;
    BaseMessage::OnAgentError(events, data);
}

// ---- OperationMessage ----

OperationMessage::OperationMessage(const Scoped<Operation>& operation) : operation_(operation) {}

OperationMessage::~OperationMessage() = default;

const char* OperationMessage::GetPath() { return operation_->RequestPath(); }

// The phase is read at each build, so a repeat after OnNotFound sends the create request if the
// reset moved the operation to that phase.
void OperationMessage::BuildRequest(Transport::Request& request) {
    switch (operation_->GetPhase()) {
        case PHASE_CREATE: operation_->BuildCreateRequest(request); break;
        case PHASE_ATTACH: operation_->BuildAttachRequest(request); break;
        case PHASE_FORM: operation_->BuildFormRequest(request); break;
        case PHASE_POLL: operation_->BuildPollRequest(request); break;
        case PHASE_CANCEL: operation_->BuildCancelRequest(request); break;
        default: break;
    }
}

void OperationMessage::OnReply(int32_t status, const ParsedData& data) {
    // Cleared before the handler runs, so that the test at the end sees only what this reply
    // changed.
    operation_->changes = 0;
    // Has to come before the handler, which may move the operation to another phase.
    if (operation_->GetPhase() == PHASE_POLL) operation_->recreates = 0;  // the job is where it was said
    switch (operation_->GetPhase()) {
        case PHASE_CREATE: operation_->OnCreateReply(status, data); break;
        case PHASE_ATTACH: operation_->OnAttachReply(status, data); break;
        case PHASE_FORM: operation_->OnFormReply(status, data); break;
        case PHASE_POLL: operation_->OnPollReply(status, data); break;
        case PHASE_CANCEL: operation_->OnCancelReply(status, data); break;
        default: break;
    }
    // Either way the run ends after this reply; the operation's next phase waits for another
    // dispatch.
    state = operation_->changes != 0 ? MSG_REPORT : MSG_DONE;
}

void OperationMessage::OnAgentError(AgentEvents* events, const ParsedData& data) {
    int code = 0;
    json::TryGetInt(data.object, "error", code);
    // The operation gets the first chance. When it returns true, no event is raised here and the
    // job is not marked cancelled.
    if (operation_->HandleAgentError(events, data, code)) return;
    AgentErrorData error = ReadAgentError(data, code);
    error.target = operation_->uid;
    if (code == 2600) {
        std::string message;
        json::TryGetString(data.object, "error_message", message);
        error.details["error_message"] = TrimWhiteSpace(message);
    }
    events->OnError(error);
    operation_->MarkCancelled();
}

void OperationMessage::Start() {
    notFoundRepeats_ = 0;
    // The operation chooses the first state, so one with nothing to send can finish without a
    // request or a connection.
    state = operation_->GetCompletionStatus();
}

void OperationMessage::ReportEvents(AgentEvents* events) { operation_->ReportEvents(events); }

void OperationMessage::OnNotFound() {
    // A create request the agent itself answers with 404 is not repeated without end.
    if (operation_->GetPhase() == PHASE_CREATE && ++notFoundRepeats_ > kMaxRecreatesPerRun) {
        state = MSG_ERROR;
        return;
    }
    // The job's address vanished: it is created anew a few times, across runs, then it fails.
    if (operation_->GetPhase() != PHASE_CREATE && ++operation_->recreates > kMaxJobRecreates) {
        operation_->uriRefused = true;
        state = MSG_DONE;
        return;
    }
    state = operation_->Reset();
    if (state == MSG_START) {
        // The run goes on with the create request; Start would clear the count.
        state = operation_->GetCompletionStatus();
    }
}

// Step asks this after a 404 and after a normal reply. The flag is cleared first so that one
// refusal is reported once, and the count restarts for the operation's next job.
bool OperationMessage::ReportRefusal(AgentEvents* events) {
    if (!operation_->uriRefused) return false;
    operation_->uriRefused = false;
    operation_->recreates = 0;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR)
        << "Agent job address refused: operation=" << qdra::log::EscapeOutsideText(operation_->uid);
    // The agent's error, as if it had answered with it: the operation fails the way it does then.
    const ParsedData none;
    if (operation_->HandleAgentError(events, none, kErrorCodeRefused)) return true;
    AgentErrorData error;
    error.target = operation_->uid;
    error.code = kErrorCodeRefused;
    events->OnError(error);
    operation_->MarkCancelled();
    return true;
}

bool OperationMessage::ShouldRetry() { return operation_->ShouldRetry(); }

// The result tells DispatchMessage whether the operation has events to report after a failed
// launch.
bool OperationMessage::Abort() {
    state = MSG_DONE;
    return operation_->Abort();
}

// ---- RequestCycle ----

RequestCycle::RequestCycle(AgentEvents* events, const Scoped<AgentServer>& server, const std::atomic<bool>& stopping)
    : events_(events), server_(server), stopping_(stopping) {}

void RequestCycle::DispatchMessage(const Scoped<BaseMessage>& message) {
    // Keeps the message alive even if an event handler or callback drops the caller's reference
    // during the run.
    const Scoped<BaseMessage> hold = message;
    resends_ = 0;
    bool failedOnce = false;
    for (;;) {
        try {
            // The flag is read before each step. Leaving this way skips OnDone, so a
            // SimpleMessage's callback is not called.
            while (!stopping_.load()) {
                if (Step(*hold)) return;
            }
            return;
        } catch (const AgentLaunchException& launch) {
            events_->OnError(LaunchFailureError(launch.Path()));
            // The launch error goes out before the message's own events. No further step runs, so
            // OnDone is skipped here too.
            if (hold->Abort()) hold->ReportEvents(events_);
            return;
        } catch (const std::exception& failure) {
            // Whatever a step raised ends this message, never the client's thread.
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR)
                << "Agent message failed: " << qdra::log::EscapeOutsideText(failure.what());
            // The first exception sends the message through MSG_ERROR so that it still reaches
            // OnDone; a second one ends the dispatch, or a message that raises again on its way
            // out would loop.
            if (failedOnce) return;
            failedOnce = true;
            hold->state = MSG_ERROR;
        }
    }
}

void RequestCycle::Resend(BaseMessage& message) {
    // An agent that answers every request with 401, or a transport that always fails while the
    // handshake works, would hold this dispatch (and every other message) for ever.
    if (++resends_ > kMaxResends) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING) << "Agent request given up after " << kMaxResends << " resends";
        message.state = MSG_ERROR;
        return;
    }
    // The connection is marked as lost before Connect so that a new handshake is made. Going back
    // to MSG_SEND rebuilds and prepares the request again after it.
    server_->connected.store(false);
    server_->Connect();
    message.state = MSG_SEND;
}

bool RequestCycle::Step(BaseMessage& message) {
    switch (message.state) {
        case MSG_START:
            message.Start();
            return false;
        case MSG_SEND:
            // The record still holds the previous request, so it is emptied before the message
            // fills it and the server completes it.
            request_.Reset();
            message.BuildRequest(request_);
            server_->PrepareRequest(request_);
            message.state = MSG_RECEIVE;
            return false;
        case MSG_RECEIVE: {
            response_.Clear();
            if (Transport::Send(request_, response_) != 1) {
                // A shutdown abandoned the exchange: the transport did not fail, and nothing is
                // switched, re-connected or reported.
                if (stopping_.load() || (request_.cancel != nullptr && request_.cancel->load())) {
                    message.state = MSG_DONE;
                    return true;
                }
                // Both calls come before Resend, which connects at once and has to find the other
                // transport and no remembered address.
                server_->FlipTransport();
                server_->ForgetLastGoodAddress();
                Resend(message);
                return false;
            }
            const int32_t status = response_.status;
            if (status >= 200 && status <= 299) {
                message.state = MSG_PARSE;
            } else if (status == kStatusUnauthorized) {
                Resend(message);
            } else if (status == kStatusNotFound) {
                message.OnNotFound();
                if (message.ReportRefusal(events_)) message.state = MSG_DONE;
            } else if (status == kStatusBadRequest || status == kStatusNotAllowed) {
                // This repeat makes no new handshake and does not count against kMaxResends, so
                // ShouldRetry must itself turn false at some point.
                if (message.ShouldRetry()) {
                    message.state = MSG_SEND;
                } else {
                    AgentErrorData error;
                    error.target = "agent";
                    error.code = kErrorCodeRefused;
                    events_->OnError(error);
                    message.state = MSG_DONE;
                }
            } else {
                message.state = MSG_ERROR;
            }
            return false;
        }
        case MSG_PARSE:
            if (parsed_.Parse(response_)) {
                message.state = MSG_PROCESS;
            } else {
                QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING)
                    << "Agent reply could not be read: path=" << qdra::log::EscapeOutsideText(request_.path ? request_.path : "")
                    << " status=" << response_.status;
                // An override has to change `state`; left at MSG_PARSE, the same body would be
                // parsed again without end.
                message.OnUnreadable(events_);
            }
            return false;
        case MSG_PROCESS: {
            int32_t code = 0;
            if (IsAgentError(parsed_, code)) {
                message.OnAgentError(events_, parsed_);
                // Set after the handler, so it overrides any state the handler chose, and
                // MSG_REPORT is skipped for agent errors.
                message.state = MSG_DONE;
            } else {
                message.OnReply(response_.status, parsed_);
                if (message.ReportRefusal(events_)) message.state = MSG_DONE;
            }
            return false;
        }
        case MSG_REPORT:
            if (message.GetEventKind() == EVENTS_GAME_LIST) {
                events_->OnGameList(message.Uids());
            } else if (message.GetEventKind() == EVENTS_OWN) {
                message.ReportEvents(events_);
            }
            message.state = MSG_DONE;
            return false;
        case MSG_DONE:
            // Failed messages come through here as well, because MSG_ERROR leads to MSG_DONE. The
            // state stays MSG_DONE afterwards, so a message must be Reset before it is dispatched
            // again.
            if (message.IsDone()) message.OnDone();
            return true;
        case MSG_ERROR:
        default:
            message.state = MSG_DONE;
            return false;
    }
}

}  // namespace Agent
