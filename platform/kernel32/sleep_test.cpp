#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/kernel32/sync.h"

namespace {

double SecondsOf(DWORD milliseconds) {
    const auto start = std::chrono::steady_clock::now();
    Sleep(milliseconds);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The world shortens the waits the program asks for, and a test sees each of them at the
// fault point: a 20 s wait takes a blink, and is still a wait of its own.
TEST(SleepInTheWorld, TheWorldShortensWaitsAndEachIsAFaultPoint) {
    platform::test::ScratchWorld world("kernel32.sleep_percent = 0\n");
    platform::faults::StartRecording();
    EXPECT_LT(SecondsOf(20000), 5.0);
    EXPECT_LT(SecondsOf(20000), 5.0);
    Sleep(0);  // a yield, not a wait
    const std::vector<std::string> calls = platform::faults::StopRecording();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep"), 2);

    // A share of the time: 1% of 2 s is 20 ms, far less than the 2 s.
    platform::world::Set("kernel32.sleep_percent", "1");
    const double share = SecondsOf(2000);
    EXPECT_GE(share, 0.019);
    EXPECT_LT(share, 1.0);

    // Unscaled, an armed fault ends a long wait at once; the next one waits again.
    platform::world::Set("kernel32.sleep_percent", "");
    bool acted = false;
    platform::faults::Arm("Sleep", 1, 0);
    EXPECT_LT(SecondsOf(20000), 5.0);
    platform::faults::ArmAction("Sleep", 1, [&] { acted = true; });
    EXPECT_GE(SecondsOf(50), 0.049);
    EXPECT_TRUE(acted);
    platform::faults::Clear();
}

}  // namespace
