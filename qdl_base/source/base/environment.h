// Settings of the network and content libraries that come from the process environment (the
// statistics files' paths).
#pragma once

#include <string>

namespace qdl {

// The variable's value; empty when it is unset, empty, or longer than 1023 characters.
std::string EnvironmentValue(const char* name);

}  // namespace qdl
