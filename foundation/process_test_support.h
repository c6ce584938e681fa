// Shared by the process tests: the helper programs' Windows paths and a launch result preset to
// values no launch leaves behind, so a test sees which fields the call filled in.
#pragma once

#include <string>

#include "foundation/process.h"
#include "platform/core/unicode.h"
#include "testing/helper_programs.h"

namespace Velmora::Process::test_support {

inline std::string Helper(const char* name) {
    return platform::WideToUtf8(thalgrim::testing::HelperWindowsPath(name));
}

inline void Preset(LaunchResult& result, bool monitor) {
    result.status = -1;
    result.error = -1;
    result.processId = 0xFFFFFFFFu;
    result.exitCode = 0xFFFFFFFFu;
    result.systemError = 0;
    result.monitor = monitor;
}

}  // namespace Velmora::Process::test_support
