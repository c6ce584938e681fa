#include "foundation/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/time.h"
#include "platform/core/unicode.h"
#include "foundation/process_test_support.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

using thalgrim::testing::ScopedWorld;
using namespace Velmora::Process;

using Velmora::Process::test_support::Helper;
using Velmora::Process::test_support::Preset;

// 'Z' while the process is a zombie; 0 once it is gone.
char ProcessState(uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool StillRuns(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

void Kill(uint32_t pid) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
}

TEST(ProcessMonitor, StopMonitorLeavesTheProgramRunning) {
    ScopedWorld world;
    LaunchOptions options;
    options.arguments = {"10000"};
    LaunchResult result;
    Preset(result, true);
    ASSERT_TRUE(LaunchProcess(Helper("sleeper").c_str(), &options, &result));
    ASSERT_NE(result.monitorThread, nullptr);
    EXPECT_STREQ(result.monitorThread->name,
                 ("Process Monitor Thread (PID: " + std::to_string(result.processId.load()) + ")").c_str());
    Sleep(50);
    const uint64_t before = Velmora::Time::GetMilliseconds();
    result.StopMonitor();
    // Within the monitor's next look (every 100 ms), not at the program's end 10 s away: the
    // bound leaves a wide margin for a loaded machine.
    EXPECT_LT(Velmora::Time::GetMilliseconds() - before, 2000u);
    EXPECT_EQ(result.monitorThread, nullptr);
    EXPECT_EQ(result.error.load(), CANCELED);
    EXPECT_EQ(result.status.load(), 1);
    EXPECT_TRUE(StillRuns(result.processId.load()));
    Kill(result.processId.load());
}

TEST(ProcessMonitor, TimeoutEndsTheWatchNotTheProgram) {
    ScopedWorld world;
    LaunchOptions options;
    options.arguments = {"10000"};
    options.timeout = 200ull * 1000 * 1000;  // nanoseconds
    options.waitForExit = true;
    LaunchResult result;
    Preset(result, true);
    const uint64_t before = Velmora::Time::GetMilliseconds();
    ASSERT_TRUE(LaunchProcess(Helper("sleeper").c_str(), &options, &result));
    const uint64_t waited = Velmora::Time::GetMilliseconds() - before;
    EXPECT_GE(waited, 200u);
    EXPECT_LT(waited, 5000u) << "the watch ended long before the program's 10 s";
    EXPECT_EQ(result.error.load(), TIMED_OUT);
    EXPECT_EQ(result.status.load(), 1);
    EXPECT_TRUE(StillRuns(result.processId.load()));
    result.StopMonitor();
    Kill(result.processId.load());
}

TEST(ProcessMonitor, NoDefunctChildAfterManyLaunches) {
    ScopedWorld world;
    std::vector<uint32_t> pids;
    std::vector<std::unique_ptr<LaunchResult>> results;
    for (int i = 0; i < 100; ++i) {
        results.push_back(std::make_unique<LaunchResult>());
        Preset(*results.back(), i % 2 == 0);  // half with a monitor, half without
        ASSERT_TRUE(LaunchProcess(Helper("argv-echo").c_str(), nullptr, results.back().get()));
        pids.push_back(results.back()->processId.load());
    }
    const uint64_t deadline = Velmora::Time::GetMilliseconds() + 10000;
    size_t defunct = 0;
    for (uint32_t pid : pids) {
        while (ProcessState(pid) != 0 && Velmora::Time::GetMilliseconds() < deadline) Sleep(10);
        if (ProcessState(pid) == 'Z') ++defunct;
    }
    EXPECT_EQ(defunct, 0u);
    for (auto& result : results) result->StopMonitor();
}

// Every process of that name, this one included.
uint32_t CountByName(const std::u16string& name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    uint32_t count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (name == entry.szExeFile) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

TEST(ProcessList, CountsOtherCopiesNeverItself) {
    ScopedWorld world;
    // A copy of the sleeper under a name longer than the kernel's 15-byte process names, which
    // no other test runs.
    const char* name = "Thalgrim-Setup-Count.exe";
    std::filesystem::copy_file(thalgrim::testing::HelperPath("sleeper"), world.NativePath(u"C:\\Thalgrim-Setup-Count.exe"));
    uint32_t counter = 5;
    ASSERT_TRUE(CountOtherProcesses(name, counter));
    EXPECT_EQ(counter, 5u);
    std::vector<uint32_t> pids;
    for (int i = 0; i < 2; ++i) {
        LaunchOptions options;
        options.arguments = {"10000"};
        LaunchResult result;
        Preset(result, false);
        ASSERT_TRUE(LaunchProcess("C:\\Thalgrim-Setup-Count.exe", &options, &result));
        pids.push_back(result.processId.load());
    }
    counter = 0;
    ASSERT_TRUE(CountOtherProcesses("thalgrim-setup-COUNT.EXE", counter));
    EXPECT_EQ(counter, 2u);
    EXPECT_TRUE(IsProcessRunning("C:/Somewhere/Thalgrim-Setup-Count.exe"));
    // Other copies of this test program start and end beside it: retry until a count falls
    // between two walks that agree. Counting itself, it would always equal the walk.
    bool excluded = false;
    for (int attempt = 0; attempt < 50 && !excluded; ++attempt) {
        const uint32_t all = CountByName(u"foundation_tests");
        uint32_t others = 0;
        ASSERT_TRUE(CountOtherProcesses("foundation_tests", others));
        excluded = CountByName(u"foundation_tests") == all && others + 1 == all;
    }
    EXPECT_TRUE(excluded) << "the calling process is never counted";
    uint32_t self = 0;
    EXPECT_FALSE(CountOtherProcesses(nullptr, self));
    EXPECT_FALSE(IsProcessRunning("sleeper")) << "only exe and com names are searched";
    EXPECT_FALSE(IsAgentProcessRunning());
    for (uint32_t pid : pids) Kill(pid);
}


// A copy started a moment ago is a running copy: the launch returns only once the process list
// shows the child under its own name in this world. Many rounds, because a launch that returns
// before the list can see the child fails only now and then (on a loaded machine more often);
// THALGRIM_LAUNCH_ROUNDS asks for more.
TEST(ProcessList, ACopyJustStartedIsCountedAtOnce) {
    ScopedWorld world;
    const char* name = "Thalgrim-Setup-Fresh.exe";
    std::filesystem::copy_file(thalgrim::testing::HelperPath("sleeper"), world.NativePath(u"C:\\Thalgrim-Setup-Fresh.exe"));
    const char* asked = std::getenv("THALGRIM_LAUNCH_ROUNDS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 30;  // a sanitized launch costs ten times as much
#else
    constexpr int kRounds = 200;
#endif
    const int rounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : kRounds;
    int counted = 0, running = 0;
    for (int round = 0; round < rounds; ++round) {
        LaunchOptions options;
        options.arguments = {"10000"};
        LaunchResult result;
        Preset(result, false);
        ASSERT_TRUE(LaunchProcess("C:\\Thalgrim-Setup-Fresh.exe", &options, &result));
        uint32_t others = 0;
        ASSERT_TRUE(CountOtherProcesses(name, others));
        counted += others == 1;
        running += IsProcessRunning(name);
        Kill(result.processId.load());  // waits until it is gone, so the next round starts alone
    }
    EXPECT_EQ(counted, rounds);
    EXPECT_EQ(running, rounds);
}

}  // namespace
