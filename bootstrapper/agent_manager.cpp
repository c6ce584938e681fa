#include "bootstrapper/agent_manager.h"

#include "agent/agent_launch_exception.h"
#include "bootstrapper/locator.h"
#include "log/log.h"

namespace Bootstrapper {

namespace {
const qdra::log::LogSource g_agentLog("BSAgentManager");
}

void AgentManager::StatusRecord::Reset() { *this = StatusRecord(); }

AgentManager::AgentManager(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

AgentManager::~AgentManager() = default;

void AgentManager::Start(int32_t, const std::string&) {
    std::lock_guard<std::mutex> guard(startLock_);
    const std::string path = locator_ ? locator_->agentExecutablePath : std::string();
    // No agent client in this build: the agent can be neither reached nor launched.
    { qdra::log::LogLine(g_agentLog, qdra::log::LEVEL_ERROR) << "Agent launch exception, path='" << path << "' error=" << 1; }
    throw Agent::AgentLaunchException("Agent could not be launched: no agent client in this build");
}

}  // namespace Bootstrapper
