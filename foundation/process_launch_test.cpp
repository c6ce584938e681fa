/*
 * Checks the quoting rules as plain text, then runs real helper programs through LaunchProcess
 * inside a simulated world and compares what the child recorded with what was asked for. The
 * argv-echo helper leaves a record of its arguments, process ID, folder and elevation, so an empty
 * record list shows that nothing started. Where a test waits for exit, the record is there when
 * LaunchProcess returns. StopMonitor then ends the use of the result by the monitor thread.
 */
#include "foundation/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/time.h"
#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "foundation/process_test_support.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

using thalgrim::testing::ReadEchoRecords;
using thalgrim::testing::ScopedWorld;
using namespace Velmora::Process;

using Velmora::Process::test_support::Helper;
using Velmora::Process::test_support::Preset;

TEST(FormCommandLine, QuotesSoTheReceiverSplitsOutEachPiece) {
    const struct {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"--a=1", "x y"}, "--a=1 \"x y\""},
        {{"one\ntwo"}, "one two"},
        {{"--first", "\n--agent"}, "--first  --agent"},
        {{"a\n\n\nb\n"}, "a b"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\My Games\\", "next"}, "\"C:\\My Games\\\\\" next"},
        {{"a\\\"b c"}, "\"a\\\\\\\"b c\""},
        {{"C:\\plain\\"}, "C:\\plain\\"},
        {{"", "x"}, "x"},
        {{"tab\there"}, "\"tab\there\""},
    };
    for (const auto& c : cases) {
        // The old text has to disappear, since FormCommandLine replaces the line and does not
        // append to it.
        std::string line = "unchanged";
        FormCommandLine(c.arguments, line);
        EXPECT_EQ(line, c.expected);
    }
}

TEST(LaunchProcess, ChildSeesExactlyTheArgumentsAndItsExitCodeComesBack) {
    ScopedWorld world("argv_echo.exit_code = 7\n");
    LaunchOptions options;
    // The third argument is a backslash followed by nq, not a line break, so it must arrive as one
    // piece.
    options.arguments = {"--a=1", "x y", "\\nq", "C:\\My Games\\"};
    // With the wait, the monitor has stored the exit code, called onExit and set status 0 before
    // LaunchProcess returns, so the checks below need no polling.
    options.waitForExit = true;
    bool exited = false;
    options.onExit = [](void* context) { *static_cast<bool*>(context) = true; };
    options.onExitContext = &exited;
    LaunchResult result;
    Preset(result, true);
    ASSERT_TRUE(LaunchProcess(Helper("argv-echo").c_str(), &options, &result));
    EXPECT_EQ(result.status.load(), 0);
    EXPECT_EQ(result.error.load(), 0);
    EXPECT_EQ(result.exitCode.load(), 7u);
    EXPECT_TRUE(exited);
    result.StopMonitor();
    const auto records = ReadEchoRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments, options.arguments);
    EXPECT_EQ(records[0].pid, result.processId.load());
}

TEST(LaunchProcess, PathsThatNameNoFileStartNothing) {
    ScopedWorld world;
    // The cast gives the list a single element type; with a bare nullptr among the strings it
    // could not be deduced.
    for (const char* path : {"C:\\", "C:\\Windows", "C:\\missing.exe", static_cast<const char*>(nullptr)}) {
        LaunchResult result;
        Preset(result, true);
        EXPECT_FALSE(LaunchProcess(path, nullptr, &result)) << (path ? path : "null");
        EXPECT_EQ(result.error.load(), PATH_DOES_NOT_EXIST);
        EXPECT_EQ(result.status.load(), 2);
        // No process means no monitor thread, so this result needs no StopMonitor.
        EXPECT_EQ(result.monitorThread, nullptr);
    }
    EXPECT_TRUE(ReadEchoRecords().empty());
    EXPECT_STREQ(LaunchErrorName(PATH_DOES_NOT_EXIST), "PATH_DOES_NOT_EXIST");
}

TEST(LaunchProcess, ElevationFollowsTheSimulatedWorld) {
    // Each row gives the world's settings, the requested elevation, the expected outcome and the
    // child's rights. The first two rows differ only in the answer to the prompt: declining gives
    // ACCESS_DENIED with system error 1223, accepting gives an elevated child.
    const struct {
        const char* conf;
        int32_t elevation;
        bool started;
        int32_t error;
        uint32_t systemError;
        bool childElevated;
    } cases[] = {
        {"admin = 0\nelevation_prompt = decline\n", ELEVATION_ELEVATED, false, ACCESS_DENIED, 1223, false},
        {"admin = 0\nelevation_prompt = accept\n", ELEVATION_ELEVATED, true, 0, 0, true},
        {"admin = 1\nelevation_prompt = decline\n", ELEVATION_ELEVATED, true, 0, 0, true},  // "open", no prompt
        {"admin = 0\n", ELEVATION_DESKTOP_USER, true, 0, 0, false},                       // ordinary start
        {"admin = 1\nos_version = 5.1\n", ELEVATION_DESKTOP_USER, true, 0, 0, true},     // too old: ordinary
        // With the desktop shell's token: with user account control the desktop user's token is
        // the administrator's limited one; without it the desktop user is the administrator.
        {"admin = 1\n", ELEVATION_DESKTOP_USER, true, 0, 0, false},
        {"admin = 1\nuac = 0\n", ELEVATION_DESKTOP_USER, true, 0, 0, true},
    };
    for (const auto& c : cases) {
        // Each row gets its own world, so the settings and records of the row before do not count.
        ScopedWorld world(c.conf);
        LaunchOptions options;
        options.elevation = c.elevation;
        options.waitForExit = true;
        LaunchResult result;
        Preset(result, true);
        EXPECT_EQ(LaunchProcess(Helper("argv-echo").c_str(), &options, &result), c.started) << c.conf;
        result.StopMonitor();
        const auto records = ReadEchoRecords();
        if (!c.started) {
            EXPECT_EQ(result.error.load(), c.error) << c.conf;
            EXPECT_EQ(result.systemError.load(), c.systemError) << c.conf;
            EXPECT_EQ(result.status.load(), 2);
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.conf;
        EXPECT_EQ(records[0].elevated, c.childElevated) << c.conf;
    }
    // No desktop shell window to take the token from: the desktop-user start cannot begin.
    ScopedWorld world("admin = 1\n");
    // With the fault armed there is no shell window, so LaunchAsDesktopUser stops before it has a
    // token to start with.
    platform::faults::Arm("GetShellWindow", 0, ERROR_INVALID_WINDOW_HANDLE);
    LaunchOptions options;
    options.elevation = ELEVATION_DESKTOP_USER;
    LaunchResult result;
    Preset(result, true);
    EXPECT_FALSE(LaunchProcess(Helper("argv-echo").c_str(), &options, &result));
    platform::faults::Clear("GetShellWindow");
    result.StopMonitor();
    EXPECT_EQ(result.error.load(), TOKEN_UNAVAILABLE);
    EXPECT_TRUE(ReadEchoRecords().empty());
}

TEST(LaunchProcess, WorkingDirectoryAndNoResult) {
    ScopedWorld world;
    // The folder has to exist in the world before a child can start in it.
    std::filesystem::create_directories(world.NativePath(u"C:\\Work"));
    LaunchOptions options;
    options.workingDirectory = "C:\\Work";
    LaunchResult result;
    Preset(result, true);
    options.waitForExit = true;
    ASSERT_TRUE(LaunchProcess(Helper("argv-echo").c_str(), &options, &result));
    result.StopMonitor();
    // Without a result there is no monitor, no wait and no process ID, so the loop below watches
    // for the second record instead.
    EXPECT_TRUE(LaunchProcess(Helper("argv-echo").c_str(), nullptr, nullptr));
    const uint64_t deadline = Velmora::Time::GetMilliseconds() + 30000;  // a loaded machine may take seconds to start a child
    while (ReadEchoRecords().size() < 2 && Velmora::Time::GetMilliseconds() < deadline) Sleep(10);
    const auto records = ReadEchoRecords();
    ASSERT_EQ(records.size(), 2u);
    // The first launch waited for its child to exit before the second began, so its record comes
    // first.
    EXPECT_EQ(records[0].directory, world.NativePath(u"C:\\Work"));
}

}  // namespace
