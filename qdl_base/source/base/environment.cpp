/*
 * Reads an ANSI environment variable through a fixed stack buffer, treating one that does not fit
 * as unset.
 */
#include "qdl_base/source/base/environment.h"

#include <windows.h>

namespace qdl {

std::string EnvironmentValue(const char* name) {
    char buffer[1024];
    const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

}  // namespace qdl
