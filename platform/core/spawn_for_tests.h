// Tests only: runs a program built by the project with an exact argument vector and collects
// what it writes to standard output, until the process-launch calls of kernel32 exist.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// Starts argv[0] (a host path) with argv as its arguments, waits for it and returns its exit
// code; *output receives its standard output. -1 when it cannot be started or did not exit.
int RunAndCapture(const std::vector<std::string>& argv, std::string* output);

}  // namespace platform::testing
