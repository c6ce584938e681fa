/*
 * Checks ReadFileVersion against files in a simulated C: drive: a file stamped with a known
 * version, a copy of the running program, and paths or API calls that fail. The output structures
 * are preset to recognisable values, so a part that was never written can be told from one that
 * was read.
 */
#include "bootstrapper/file_version.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "foundation/process_info.h"
#include "platform/core/faults.h"
#include "platform/version/version_block.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

TEST(FileVersion, StampedStandInReadsBack) {
    thalgrim::testing::ScopedWorld world;
    const std::string native = world.NativePath(u"C:\\Agent\\Agent.exe");
    fs::create_directories(fs::path(native).parent_path());
    fs::copy_file(THALGRIM_VERSION_STAND_IN, native);
    const uint16_t v[4] = {1, 15, 0, 2917};
    std::string error;
    ASSERT_TRUE(platform::version::StampFile(native, v, v, error)) << error;

    // The stamped build part is 0, so a preset of -1 proves that the zero came from the file.
    FileVersion version{-1, -1, -1, -1};
    ASSERT_TRUE(ReadFileVersion("C:\\Agent\\Agent.exe", &version));
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 15);
    EXPECT_EQ(version.build, 0);
    EXPECT_EQ(version.revision, 2917);
    EXPECT_EQ(version.ToString(), "1.15.0.2917");
    EXPECT_TRUE(ReadFileVersion(std::string("c:/agent/agent.exe"), &version));  // names found without case
}

TEST(FileVersion, TheRunningProgramReadsAsACopyOfItsFile) {
    thalgrim::testing::ScopedWorld world;
    char self[1024] = {};
    ASSERT_TRUE(Velmora::Process::GetExecutablePath(self, sizeof self));
    fs::copy_file("/proc/self/exe", world.NativePath(u"C:\\Copy.exe"));
    // The presets differ, so equal texts cannot come from two structures left untouched.
    FileVersion running{-1, -1, -1, -1}, copy{-2, -2, -2, -2};
    ASSERT_TRUE(ReadFileVersion(self, &running)) << self;
    ASSERT_TRUE(ReadFileVersion("C:\\Copy.exe", &copy));
    EXPECT_EQ(running.ToString(), copy.ToString());
}

// The last two rows use a file that would read well and fail one API call each, the size query and
// then the data read, to reach both early returns.
TEST(FileVersion, FailuresKeepThePresetParts) {
    thalgrim::testing::ScopedWorld world;
    std::ofstream(world.NativePath(u"C:\\plain.exe")) << "no version here";
    fs::create_directories(world.NativePath(u"C:\\Folder.exe"));
    fs::copy_file(THALGRIM_VERSION_STAND_IN, world.NativePath(u"C:\\Agent.exe"));
    const struct {
        const char* path;
        const char* fault;
    } cases[] = {
        {"", nullptr}, {"C:\\missing.exe", nullptr}, {"C:\\plain.exe", nullptr}, {"C:\\Folder.exe", nullptr},
        {"C:\\Agent.exe", "GetFileVersionInfoSizeW"}, {"C:\\Agent.exe", "GetFileVersionInfoW"},
    };
    for (const auto& c : cases) {
        if (c.fault) platform::faults::Arm(c.fault, 1, ERROR_ACCESS_DENIED);
        FileVersion version{-1, 0, -1, 0};
        EXPECT_FALSE(ReadFileVersion(c.path, &version)) << c.path;
        EXPECT_EQ(version.ToString(), "-1.0.-1.0") << c.path;
        // Disarmed after every row so that a fault cannot carry over into the next one.
        platform::faults::Clear();
    }
    // The path is readable here, so the refusal comes from the null version alone.
    EXPECT_FALSE(ReadFileVersion("C:\\Agent.exe", nullptr));
    EXPECT_FALSE(ReadFileVersion(static_cast<const char*>(nullptr), nullptr));
}

}  // namespace
}  // namespace Bootstrapper
