// Runs a whole test executable in a world of its own, so no test reads or writes the user's real
// prefix. In any one test file of the executable:
//
//     THALGRIM_TEST_WORLD("admin = 0\n");   // platform.conf text, or ""
//
// Tests that need a different world of their own still make a thalgrim::testing::ScopedWorld.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/world.h"

namespace thalgrim::testing {

class WorldEnvironment : public ::testing::Environment {
public:
    explicit WorldEnvironment(std::string platformConf = std::string()) : conf_(std::move(platformConf)) {}
    void SetUp() override { world_ = std::make_unique<ScopedWorld>(conf_); }
    void TearDown() override { world_.reset(); }
    const ScopedWorld* World() const { return world_.get(); }

private:
    std::string conf_;
    std::unique_ptr<ScopedWorld> world_;
};

// Registers a WorldEnvironment; gtest owns it. Returns it for tests that want its prefix.
inline WorldEnvironment* RunInOwnWorld(const std::string& platformConf = std::string()) {
    auto* env = new WorldEnvironment(platformConf);
    ::testing::AddGlobalTestEnvironment(env);
    return env;
}

}  // namespace thalgrim::testing

#define THALGRIM_TEST_WORLD(conf) \
    static ::thalgrim::testing::WorldEnvironment* const thalgrim_test_world = ::thalgrim::testing::RunInOwnWorld(conf)
