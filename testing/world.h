// A simulated Windows world of a test's own: a fresh prefix folder (drives, known folders,
// registry hives, pipes all live in it), optionally with platform.conf text, removed again at the
// end. Child processes started meanwhile inherit it through PLATFORM_PREFIX.
#pragma once

#include <string>

namespace thalgrim::testing {

class ScopedWorld {
public:
    // Makes the prefix, writes `platformConf` (`key = value` lines) into it when not empty, points
    // the platform layer and PLATFORM_PREFIX at it, resets the current directory and the
    // Windows-world environment variables to the world's defaults and disarms every fault. Throws std::runtime_error when the folder cannot be made.
    explicit ScopedWorld(const std::string& platformConf = std::string());
    // Restores the previous world and PLATFORM_PREFIX, disarms faults, removes the folder.
    ~ScopedWorld();

    ScopedWorld(const ScopedWorld&) = delete;
    ScopedWorld& operator=(const ScopedWorld&) = delete;

    // The prefix folder (native path).
    const std::string& Prefix() const { return prefix_; }
    // Native path of a Windows drive path in this world ("C:\ProgramData" -> <prefix>/drives/c/...);
    // empty when the path cannot be mapped.
    std::string NativePath(const std::u16string& windowsPath) const;

private:
    std::string prefix_;
    std::string previousPrefix_;
    std::u16string previousVariable_;
    bool hadVariable_ = false;
};

}  // namespace thalgrim::testing
