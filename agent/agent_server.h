// One local update agent as the client sees it: what the last handshake taught (port,
// authorization text, process id, user id, session, the agent's path) and the connection made
// on demand, launching the agent when none answers. Every request asks the server to be
// connected first and to prepare it (transport, headers, pipe names).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_timings.h"
#include "agent/async_status_check.h"
#include "agent/transport.h"
#include "foundation/ref_counted.h"

namespace Agent {

// The server kind of a server name, compared without case: "beta", "ptr", "default", anything
// else retail.
ServerKind ServerKindFromName(const std::string& name);

class AgentServer : public Velmora::Lock::RefCounted {
public:
    AgentServer(const std::string& setupPath, const std::string& locale, const std::string& serverName,
                Transport::Mode transport, const std::string& session, const AgentSettings& settings = AgentSettings());
    ~AgentServer() override;
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Returns once connected; throws AgentLaunchException when no connection can be made.
    void Connect();
    // Stops connecting for good, then sends "DELETE" "/agent" when a port is known. Never throws.
    void Stop();

    // Connects, then fills host, port, headers, pipe names and mode. May throw AgentLaunchException.
    void PrepareRequest(Transport::Request& request);
    // Toggles between the two plain transports, with a warning line.
    void FlipTransport();
    // After a request failed on a connection whose handshake had worked: the next handshake
    // follows the port file at once instead of the last good URL, so an agent that moved to
    // another port is found again even while the old address still answers handshakes.
    void ForgetLastGoodAddress();

    std::string GetVersion();
    std::string GetSession();
    std::string GetUserId();

    // Read and cleared by the agent manager and the message cycle: a cleared flag makes the next
    // Connect handshake again.
    std::atomic<int32_t> agentPid{-1};
    std::atomic<bool> connected{false};
    std::atomic<int32_t> transport;

    // Inspection (agentcli, tests).
    uint16_t Port();
    std::string AgentPath();
    std::string Authorization();
    AsyncStatusCheck::Impl& State() { return checker_.State(); }

private:
    AsyncStatusCheck checker_;
    const AgentSettings settings_;
    std::string authorization_;
    std::string agentPath_;
    std::string session_;
    uint16_t port_ = 0;
    std::string userId_;
    // Connect and Stop; Stop connects again through PrepareRequest while it holds the lock.
    std::recursive_mutex lock_;
};

}  // namespace Agent
