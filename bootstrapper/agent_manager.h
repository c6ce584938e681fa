// The setup's side of the update agent: starting the agent client, and the two status records
// through which agent callbacks reach the worker.
//
// INTERIM until the agent manager lands with the agent client: this build has no agent client,
// so Start fails the way the client fails when no agent can be found or launched
// (Agent::AgentLaunchException). Nothing here pretends to talk to an agent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Bootstrapper {

class Locator;

class AgentManager {
public:
    // What an agent callback reports; reset before each wait.
    struct StatusRecord {
        int32_t errorCode = 0;
        std::map<std::string, std::string> errorDetails;
        int32_t status = 0;
        bool finished = false;
        bool done = false;
        void Reset();
    };

    explicit AgentManager(std::shared_ptr<Locator> locator);
    ~AgentManager();
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // Connects to the agent (finding and launching it); throws Agent::AgentLaunchException when
    // that fails, which in this build it always does.
    void Start(int32_t transport, const std::string& sessionHash);
    const std::string& GetAgentUserId() const { return agentUserId; }

    StatusRecord agent;
    StatusRecord client;
    std::string agentSession;
    std::string agentUserId;

private:
    std::shared_ptr<Locator> locator_;
    std::mutex startLock_;
};

}  // namespace Bootstrapper
