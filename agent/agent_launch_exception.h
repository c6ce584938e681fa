// The agent client's failure to find, start or reach the update agent. It stays inside the
// client: the agent manager turns it into an OnError with target "agent".
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Agent {

class AgentLaunchException : public std::exception {
public:
    // `path`: the agent executable that was found, or the last path the lookup tried when none
    // was. `lastError`: the connection state's reason (803, 2111 or 2115; 0 when not known).
    explicit AgentLaunchException(std::string path, int32_t lastError = 0)
        : path_(std::move(path)), lastError_(lastError) {}

    // The path: handlers report it as the error's "filename" detail.
    const char* what() const noexcept override { return path_.c_str(); }
    const std::string& Path() const { return path_; }
    int32_t LastError() const { return lastError_; }

private:
    std::string path_;
    int32_t lastError_;
};

}  // namespace Agent
