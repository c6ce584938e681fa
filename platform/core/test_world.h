// For the layer's own tests: a fresh world in a scratch folder for the life of the object.
// (Tests above the layer use thalgrim::testing::ScopedWorld from testing/world.h.)
#pragma once

#include <fstream>
#include <string>

#include "platform/core/path_map.h"
#include "platform/core/world.h"
#include "platform/kernel32/environment.h"

namespace platform::test {

class ScratchWorld {
public:
    explicit ScratchWorld(const std::string& conf = std::string())
        : previous_(world::Prefix()), prefix_(world::MakeScratchPrefix()) {
        if (!conf.empty()) std::ofstream(prefix_ + "/platform.conf") << conf;
        world::ResetForTesting(prefix_);
        ResetCurrentDirectory();
        ResetWorldVariablesForTesting();
    }
    ~ScratchWorld() {
        world::ResetForTesting(previous_);
        ResetCurrentDirectory();
        ResetWorldVariablesForTesting();
        world::RemoveTree(prefix_);
    }
    ScratchWorld(const ScratchWorld&) = delete;
    ScratchWorld& operator=(const ScratchWorld&) = delete;

    const std::string& prefix() const { return prefix_; }
    std::string drive_c() const { return prefix_ + "/drives/c"; }

private:
    std::string previous_;
    std::string prefix_;
};

}  // namespace platform::test
