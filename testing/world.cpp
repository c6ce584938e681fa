/*
 * Switches the whole process to a scratch world and back. The constructor saves the old prefix and
 * environment variable before pointing the platform layer and the variable at a new folder; the
 * destructor puts both back. As this state is process-wide, worlds must nest: the one made last
 * has to go first.
 */
#include "testing/world.h"

#include <fstream>
#include <stdexcept>

#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/kernel32/environment.h"

namespace thalgrim::testing {
namespace {
constexpr char16_t kPrefixVariable[] = u"PLATFORM_PREFIX";
}

ScopedWorld::ScopedWorld(const std::string& platformConf) {
    previousPrefix_ = platform::world::Prefix();
    prefix_ = platform::world::MakeScratchPrefix();
    if (prefix_.empty()) throw std::runtime_error("cannot make a scratch folder for the test world");
    if (!platformConf.empty()) {
        std::ofstream conf(prefix_ + "/platform.conf");
        conf << platformConf;
        if (!conf) throw std::runtime_error("cannot write " + prefix_ + "/platform.conf");
    }
    WCHAR buffer[4096];
    const DWORD n = GetEnvironmentVariableW(kPrefixVariable, buffer, 4096);
    // Zero means no value, and 4096 or more one that did not fit the buffer; both count as absent.
    hadVariable_ = n > 0 && n < 4096;
    if (hadVariable_) previousVariable_.assign(buffer, n);
    SetEnvironmentVariableW(kPrefixVariable, platform::Utf8ToWide(prefix_).c_str());
    platform::world::ResetForTesting(prefix_);
    platform::ResetCurrentDirectory();
    platform::ResetWorldVariablesForTesting();
    platform::faults::Clear();
}

ScopedWorld::~ScopedWorld() {
    platform::faults::Clear();
    if (hadVariable_) {
        SetEnvironmentVariableW(kPrefixVariable, previousVariable_.c_str());
    } else {
        // A null value deletes the variable instead of leaving it empty.
        SetEnvironmentVariableW(kPrefixVariable, nullptr);
    }
    platform::world::ResetForTesting(previousPrefix_);
    platform::ResetCurrentDirectory();
    platform::ResetWorldVariablesForTesting();
    // Comes last, when the platform layer has already been pointed back at the previous prefix.
    platform::world::RemoveTree(prefix_);
}

std::string ScopedWorld::NativePath(const std::u16string& windowsPath) const {
    std::string native;
    if (!platform::WindowsToNative(windowsPath, native)) return std::string();
    return native;
}

}  // namespace thalgrim::testing
