/*
 * Holds the connection to one local agent and fills outgoing requests with what its handshake
 * gave. Connect lets the status check do the handshake or launch, then copies the results into
 * members guarded by the lock. PrepareRequest always goes through Connect first, so a cleared
 * connected flag leads to a new handshake on the next request. Stop cancels the status check
 * before it takes the lock, then sends one last request by the same path.
 */
#include "agent/agent_server.h"

#include <windows.h>

#include "agent/agent_launch_exception.h"
#include "agent/update_agent.h"
#include "foundation/string.h"
#include "log/log.h"

namespace Agent {

namespace {

constexpr size_t kLookupSize = 260;

}  // namespace

ServerKind ServerKindFromName(const std::string& name) {
    if (Velmora::String::EqualI(name.c_str(), "beta")) return SERVERKIND_BETA;
    if (Velmora::String::EqualI(name.c_str(), "ptr")) return SERVERKIND_PTR;
    if (Velmora::String::EqualI(name.c_str(), "default")) return SERVERKIND_DEFAULT;
    return SERVERKIND_RETAIL;
}

AgentServer::AgentServer(const std::string& setupPath, const std::string& locale, const std::string& serverName,
                         Transport::Mode transportMode, const std::string& session, const AgentSettings& settings)
    : transport(transportMode),
      checker_(setupPath, locale, session.c_str(), ServerKindFromName(serverName), settings),
      settings_(settings) {}

AgentServer::~AgentServer() = default;

void AgentServer::Connect() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Tested under the lock: a caller that waited for another thread's Connect finds the flag set
    // and does not handshake again.
    if (connected.load()) return;
    AsyncStatusCheck::Impl& state = checker_.State();
    if (state.Connect()) {
        // The mask loses nothing, since a handshake succeeds only with a port from 1 to 65535.
        port_ = static_cast<uint16_t>(state.port & 0xFFFF);
        authorization_ = state.authorization;
        agentPid.store(state.agentPid);
        userId_ = state.userId;
        session_ = state.session;
        state.FindAgentExecutable(agentPath_, kLookupSize);
        connected.store(true);
        if (authorization_.empty()) authorization_ = settings_.placeholderAuthorization;
        return;
    }
    // Port 0 is the mark of having no agent, and Stop relies on it to send nothing.
    port_ = 0;
    authorization_ = settings_.placeholderAuthorization;
    // This way out does not throw, so a caller may come back from Connect without a connection and
    // with port 0.
    if (state.cancelled.load()) {
        // The setup is closing: the agent did not fail, nobody waits for it any more.
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "Agent connection given up: the setup is closing";
        return;
    }
    // The lookup leaves the last path it tried in the string even when no file is there, so the
    // log and the exception can still name it.
    std::string path;
    state.FindAgentExecutable(path, kLookupSize);
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent launch exception, path='" << qdra::log::EscapeOutsideText(path)
                                                << "' error=" << state.lastError;
    throw AgentLaunchException(path, state.lastError);
}

void AgentServer::Stop() {
    // Must come before the lock: a Connect on another thread holds it through its retries, and the
    // cancel is what makes them end early.
    checker_.State().Cancel();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (port_ == 0) return;
    try {
        Transport::Request request;
        PrepareRequest(request);
        if (port_ == 0) return;  // the connection was given up: no agent to tell
        // PrepareRequest tied the request to the cancel flag, which is already set here; left in
        // place, it would mark the stop request itself as given up.
        request.cancel = nullptr;  // the stop request itself is sent, within its short bound
        request.cancelEvent = nullptr;
        request.timeoutMs = settings_.timings.stopRequestMs;
        request.once = true;
        // Once, over the transport in use: a stop never tries the other one.
        if (request.mode == Transport::TRANSPORT_CURL_THEN_NAMEDPIPE) request.mode = Transport::TRANSPORT_CURL;
        if (request.mode == Transport::TRANSPORT_NAMEDPIPE_THEN_CURL) request.mode = Transport::TRANSPORT_NAMEDPIPE;
        request.method = "DELETE";
        request.path = kResourceAgent;
        Transport::Response response;
        Transport::Send(request, response);
    } catch (...) {
        // Stopping never fails: an agent that cannot be reached any more needs no stop.
    }
}

void AgentServer::PrepareRequest(Transport::Request& request) {
    Connect();
    // Connect has released its own hold by now. When called from Stop the thread still owns the
    // lock, which is why it has to be recursive.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    request.host = kAgentHost;
    request.port = port_;
    request.headers[kAuthorizationHeader] = authorization_;
    request.headers[kPidHeader] = std::to_string(GetCurrentProcessId());
    MakePipeName(request.pipeName, agentPath_, port_, true);
    MakePipeName(request.fallbackPipeName, agentPath_, port_, false);
    const int32_t mode = transport.load();
    // The mode is a public atomic integer, so a value outside the enumeration falls back to CURL.
    // The test needs the enumerators to stay contiguous between these two.
    request.mode = mode >= Transport::TRANSPORT_CURL && mode <= Transport::TRANSPORT_NAMEDPIPE_THEN_CURL
                       ? static_cast<Transport::Mode>(mode)
                       : Transport::TRANSPORT_CURL;
    request.timeoutMs = settings_.timings.requestTimeoutMs;
    // The request borrows the flag, the event and, below, the state pointer, so this server must
    // outlive it.
    request.cancel = &checker_.State().cancelled;
    request.cancelEvent = checker_.State().cancelEvent;
    // Without the test for a positive pid, the initial -1 would become process id 4294967295.
    if (settings_.verifyAgentPeer && agentPid.load() > 0) request.expectedServerPid = static_cast<uint32_t>(agentPid.load());
    AsyncStatusCheck::Impl* state = &checker_.State();
    request.currentPort = [state] { return state->GetAgentPort(); };
}

void AgentServer::ForgetLastGoodAddress() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // With 0 here the next handshake skips the remembered URL and reads the port file. The
    // connected flag is untouched, so Connect handshakes again only once that is cleared too.
    checker_.State().lastGoodPort = 0;
}

void AgentServer::FlipTransport() {
    // Every mode but the plain pipe goes to the pipe, the combined ones included:
    // CURL_THEN_NAMEDPIPE becomes NAMEDPIPE, and the next call gives CURL.
    if (transport.load() == Transport::TRANSPORT_NAMEDPIPE) {
        transport.store(Transport::TRANSPORT_CURL);
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING) << "Transport changed to CURL";
    } else {
        transport.store(Transport::TRANSPORT_NAMEDPIPE);
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING) << "Transport changed to NAMEDPIPE";
    }
}

std::string AgentServer::GetVersion() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return checker_.State().version;
}

// Empty until a Connect succeeds; the session passed to the constructor goes only to the status
// check.
std::string AgentServer::GetSession() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return session_;
}

std::string AgentServer::GetUserId() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return userId_;
}

uint16_t AgentServer::Port() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return port_;
}

std::string AgentServer::AgentPath() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return agentPath_;
}

std::string AgentServer::Authorization() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return authorization_;
}

}  // namespace Agent
