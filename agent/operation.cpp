/*
 * Supplies the shared behaviour of the agent's jobs: the create, poll and cancel requests, the
 * default reactions to replies and failures, and helpers that check paths, write bodies and
 * publish merged game records. The phase decides which request fits, and GetCompletionStatus
 * whether a run sends one at all. Where a job is ended here, MarkCancelled goes with a policy
 * interval of GetTimeout, so that the policy does not keep the polling pace.
 */
#include "agent/operation.h"

#include <algorithm>
#include <string_view>

#include "agent/update_agent.h"
#include "json/member_readers.h"
#include "json/writer.h"

namespace Agent {

bool IsAgentPath(const std::string& path) {
    // The set is built with its length, 7, so that the closing NUL is refused too; a plain literal
    // would end before it. The size test refuses a lone "/", and the second character refuses
    // "//host", which would name a host.
    if (path.size() <= 1 || path[0] != '/' || path[1] == '/' || path.find_first_of(std::string("@\\ \t\r\n\0", 7)) != std::string::npos)
        return false;
    // The segments up to the query or fragment: "." and ".." there are resolved away by the
    // transport before the request is sent.
    const size_t end = std::min(path.find_first_of("?#"), path.size());
    for (size_t at = 1; at <= end;) {
        size_t next = path.find('/', at);
        // A slash in the query starts no segment: in "/a?b/c" the end is 2, and the slash found at
        // 4 is cut back to it.
        if (next == std::string::npos || next > end) next = end;
        const std::string_view segment(path.data() + at, next - at);
        if (segment == "." || segment == "..") return false;
        at = next + 1;
    }
    return true;
}

AgentOpType OperationTypeFromName(const std::string& name) {
    if (name == "install" || name == "update") return OPTYPE_INSTALL;
    if (name == "version") return OPTYPE_VERSION;
    if (name == "gamesession") return OPTYPE_GAMESESSION;
    if (name == "repair") return OPTYPE_REPAIR;
    if (name == "uninstall") return OPTYPE_UNINSTALL;
    if (name == "delinstallres") return OPTYPE_DELINSTALLRES;
    if (name == "backfill") return OPTYPE_BACKFILL;
    if (name == "move") return OPTYPE_MOVE;
    if (name == "modify") return OPTYPE_MODIFY;
    if (name == "createshortcut") return OPTYPE_CREATESHORTCUT;
    return OPTYPE_NONE;
}

std::string UidBody(const std::string& uid) {
    std::string body = "{\"uid\":";
    json::Writer::AppendQuoted(uid, body);
    return body + "}";
}

void WriteBody(const json::Object& object, std::string& body) {
    body.clear();  // the writer appends
    json::Writer::Write(object, body);
}

std::string ResourcePath(const char* prefix, const std::string& uid) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = prefix;
    const bool dots = uid == "." || uid == "..";
    for (const char c : uid) {
        // Unsigned, since a negative char would give a wrong index into kHex. '/' is 0x2F and
        // becomes "%2F"; the uid ".." becomes "%2E%2E".
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' ||
                           byte == '-' || byte == '~' || (byte == '.' && !dots);
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

bool MergeGameRecord(const Scoped<GameData>& game, const json::Object& reply) {
    // Readers on other threads hold the published record: the merge goes into a copy.
    Scoped<ServerData> copy = CopyServerData(*game->GetServerData());
    // When no field differs the copy is dropped and the published record stays the same object.
    if (!UpdateServerData(reply, *copy)) return false;
    game->ReplaceServerData(copy);
    return true;
}

Operation::Operation(std::string operationUid, bool create, bool keep)
    : phase(create ? PHASE_CREATE : PHASE_ATTACH), uid(std::move(operationUid)), keepOnCancelAll(keep) {}

Operation::~Operation() = default;

int32_t Operation::Reset() {
    SetPhase(PHASE_CREATE);
    return MSG_START;
}

bool Operation::HandleAgentError(AgentEvents*, const ParsedData&, int32_t) { return false; }
void Operation::OnCreateReply(int32_t, const ParsedData&) {}
void Operation::OnAttachReply(int32_t, const ParsedData&) {}
void Operation::OnFormReply(int32_t, const ParsedData&) {}
void Operation::OnPollReply(int32_t, const ParsedData&) {}

void Operation::OnCancelReply(int32_t, const ParsedData&) {
    SetPolicyInterval(GetTimeout());
    MarkCancelled();
    // Assigned, not added: change bits still pending from before the cancel are dropped.
    changes = 16;
}

bool Operation::Abort() {
    SetPolicyInterval(GetTimeout());
    MarkCancelled();
    return true;
}

const char* Operation::RequestPath() { return GetPhase() == PHASE_CREATE ? GetResource() : uri.c_str(); }

void Operation::BuildCreateRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = RequestPath();
    // Kept in the member because the request takes only a pointer to the bytes.
    body = UidBody(uid);
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void Operation::BuildPollRequest(Transport::Request& request) {
    request.method = "GET";
    request.path = RequestPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

void Operation::BuildCancelRequest(Transport::Request& request) {
    request.method = "DELETE";
    request.path = RequestPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

int32_t Operation::GetCompletionStatus() { return GetPhase() == PHASE_IDLE ? MSG_DONE : MSG_SEND; }

// The flag is set even when Fail finds the job idle; it lets a kind report a pause instead of a
// stop.
bool Operation::Pause() {
    paused = true;
    return Fail();
}

// Sends nothing itself: the cancel phase picks the request of the next run. False means that there
// was no job to stop.
bool Operation::Fail() {
    if (GetPhase() == PHASE_IDLE) return false;
    SetPhase(PHASE_CANCEL);
    return true;
}

// With the limit of 1, counts 0 and 1 pass; the third call sees 2 and ends the job.
bool Operation::ShouldRetry() {
    // The first two rejections in the operation's life are sent again.
    if (retryCount++ <= retryLimit) return true;
    SetPolicyInterval(GetTimeout());
    MarkCancelled();
    return false;
}

// Built at first use because GetName is pure virtual here, so the base constructor could not call
// it.
const PolicyKey& Operation::GetPolicyKey() {
    if (!hasPolicyKey_) {
        policyKey_ = PolicyKey(uid + " " + GetName());
        hasPolicyKey_ = true;
    }
    return policyKey_;
}

// An operation without a handler, such as one made directly in a test, simply has no policy to
// steer.
void Operation::SetPolicyInterval(uint32_t ms) {
    if (policyHandler) policyHandler->SetInterval(GetPolicyKey(), ms);
}

void Operation::TriggerPolicy() {
    if (policyHandler) policyHandler->Trigger(GetPolicyKey());
}

void Operation::TriggerGameData(const Scoped<GameData>& game) {
    if (policyHandler && game) policyHandler->Trigger(game->key);
}

// A reply without a text address leaves the held uri as it was, and so does a refused address.
void Operation::TakeResponseUri(const ParsedData& data) {
    std::string value;
    if (!json::TryGetString(data.object, kReplyResponseUri, value)) return;
    if (IsAgentPath(value))
        uri = value;
    else
        uriRefused = true;
}

void Operation::TakeJobUri(const ParsedData& data) {
    TakeResponseUri(data);
    // No address given (missing, null, not a text) and none held from before: the job cannot be
    // followed, and its requests would go to the agent's root.
    if (!IsAgentPath(uri)) uriRefused = true;
}

// Idle from the start, so the base's GetCompletionStatus answers done.
IgnoredOperation::IgnoredOperation(const std::string& operationUid, AgentOpType kind)
    : Operation(operationUid, true, true), kind_(kind) {
    SetPhase(PHASE_IDLE);
}

// Name and resource are kept as pointers, so they must outlive the operation, as literals do.
BasicOperation::BasicOperation(const std::string& operationUid, bool create, AgentOpType kind, const char* name, const char* resource,
                               uint32_t timeoutMs, bool keep)
    : Operation(operationUid, create, keep), kind_(kind), name_(name), resource_(resource), timeoutMs_(timeoutMs) {}

}  // namespace Agent
