// The agent client's failure to find, launch or reach the update agent.
//
// INTERIM until the agent client lands: only the exception is here, raised by the interim agent
// manager of the setup, which never finds an agent.
#pragma once

#include <stdexcept>
#include <string>

namespace Agent {

class AgentLaunchException : public std::runtime_error {
public:
    explicit AgentLaunchException(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace Agent
