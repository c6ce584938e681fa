// The standard output of a shell command, for tests that drive a tool or a checker as its user
// would.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace thalgrim::testing {

// Runs `command` through the shell and returns everything it wrote to standard output (empty
// when it cannot be started). `exitCode`, when given, receives its exit status, or -1 when it did
// not exit normally.
inline std::string CommandOutput(const std::string& command, int* exitCode = nullptr) {
    std::string out;
    if (exitCode) *exitCode = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (exitCode && status != -1 && WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
    return out;
}

}  // namespace thalgrim::testing
