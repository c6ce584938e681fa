/*
 * Checks that a world nested in the executable's own takes over and then gives everything back,
 * using settings that differ between the two to tell which is in force.
 */
#include "testing/world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/world.h"
#include "platform/shell32/shell32.h"
#include "testing/world_environment.h"

THALGRIM_TEST_WORLD("user_name = runner\n");

namespace {

namespace fs = std::filesystem;

TEST(ScopedWorld, GivesATestAFreshWorldAndRemovesIt) {
    const std::string outer = platform::world::Prefix();
    EXPECT_EQ(outer, thalgrim_test_world->World()->Prefix());
    // Declared outside the block so the path outlives the world and its removal can be checked.
    std::string inner;
    {
        thalgrim::testing::ScopedWorld world("admin = 1\n");
        inner = world.Prefix();
        EXPECT_NE(inner, outer);
        EXPECT_EQ(platform::world::Prefix(), inner);
        EXPECT_STREQ(std::getenv("PLATFORM_PREFIX"), inner.c_str());
        EXPECT_TRUE(IsUserAnAdmin());
        EXPECT_EQ(world.NativePath(u"C:\\ProgramData"), inner + "/drives/c/ProgramData");
        EXPECT_TRUE(fs::is_directory(inner + "/drives/c"));
    }
    EXPECT_FALSE(fs::exists(inner));
    EXPECT_EQ(platform::world::Prefix(), outer);
    EXPECT_STREQ(std::getenv("PLATFORM_PREFIX"), outer.c_str());
    EXPECT_FALSE(IsUserAnAdmin());
    // Only the outer configuration sets this name, so finding it shows that configuration is in
    // force again.
    EXPECT_EQ(platform::world::Value("user_name"), "runner");
}

}  // namespace
