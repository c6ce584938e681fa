/*
 * Tests the handle table, the errno translation and fault injection. The armed faults are state
 * shared by the whole process, so each fault test leaves its entries used up or cleared for the
 * next one; the kill is armed only inside the death test's child process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/win32_errors.h"

namespace {

struct Dummy : platform::KernelObject {
    const char* TypeName() const override { return "Dummy"; }
};
struct Other : platform::KernelObject {
    const char* TypeName() const override { return "Other"; }
};

TEST(HandleTable, StaleAndForeignHandlesFailWithInvalidHandle) {
    HANDLE h = platform::InsertHandle(std::make_shared<Dummy>());
    EXPECT_NE(platform::LookupHandleAs<Dummy>(h), nullptr);
    // Zeroed first, so the 6 checked below must come from this lookup and not from an earlier
    // failure.
    SetLastError(0);
    // The handle is live but its object has another type, which is reported just like an unknown
    // handle.
    EXPECT_EQ(platform::LookupHandleAs<Other>(h), nullptr);
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_TRUE(platform::RemoveHandle(h));
    SetLastError(0);
    EXPECT_FALSE(platform::RemoveHandle(h));
    EXPECT_EQ(GetLastError(), 6u);
    HANDLE next = platform::InsertHandle(std::make_shared<Dummy>());
    EXPECT_NE(next, h) << "handle values are not reused";
    platform::RemoveHandle(next);
}

TEST(ErrnoMap, CommonValues) {
    const struct { int err; DWORD win; } cases[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EBADF, 6}, {EBUSY, 32}, {EEXIST, 80},
        {EINVAL, 87}, {ENOSPC, 112}, {ENAMETOOLONG, 206}, {EISDIR, 267}, {ENOTEMPTY, 145},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::Win32ErrorFromErrno(c.err), c.win) << c.err;
}

TEST(Faults, FireCountedThenStop) {
    platform::faults::Arm("SomeCall", 2, 8);
    SetLastError(0);
    EXPECT_TRUE(PLATFORM_FAULT("SomeCall"));
    EXPECT_EQ(GetLastError(), 8u);
    EXPECT_TRUE(PLATFORM_FAULT("SomeCall"));
    // The count of 2 is used up and the entry is gone, so the third call passes.
    EXPECT_FALSE(PLATFORM_FAULT("SomeCall"));
    EXPECT_FALSE(PLATFORM_FAULT("OtherCall"));
    platform::faults::Arm("Always", 0, 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(PLATFORM_FAULT("Always"));
    platform::faults::Clear();
    EXPECT_FALSE(PLATFORM_FAULT("Always"));
}

TEST(Faults, AnActionRunsAtTheNthCallAndTheCallGoesOn) {
    int ran = 0;
    // The inner call gets false because the action's entry is erased before the action runs. It
    // also shows that the faults' lock is free by then, as the mutex is not recursive and the call
    // would otherwise hang.
    platform::faults::ArmAction("SomeCall", 3, [&] {
        ++ran;
        EXPECT_FALSE(PLATFORM_FAULT("SomeCall")) << "the action may call the layer";
    });
    // These two calls only count down, 3 to 2 to 1. The third reaches 0 and runs the action, yet
    // still returns false because an action does not fail the call.
    EXPECT_FALSE(PLATFORM_FAULT("SomeCall"));
    EXPECT_FALSE(PLATFORM_FAULT("SomeCall"));
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(PLATFORM_FAULT("SomeCall"));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(PLATFORM_FAULT("SomeCall"));
    EXPECT_EQ(ran, 1);
}

TEST(Faults, RecordingListsThisThreadsCallsInOrder) {
    platform::faults::StartRecording();
    PLATFORM_FAULT("FirstCall");
    // Joined before the next call, so its absence from the list is due to recording being per
    // thread and not to timing.
    std::thread([] { PLATFORM_FAULT("OtherThreadsCall"); }).join();
    PLATFORM_FAULT("SecondCall");
    PLATFORM_FAULT("FirstCall");
    EXPECT_EQ(platform::faults::StopRecording(), (std::vector<std::string>{"FirstCall", "SecondCall", "FirstCall"}));
    PLATFORM_FAULT("AfterwardsCall");
    // Stopping without a running recording gives an empty list.
    EXPECT_TRUE(platform::faults::StopRecording().empty());
}

TEST(FaultsDeathTest, AKillEndsTheProcessAtTheNthCall) {
    // This style starts the test binary afresh for the child instead of going on from a plain
    // fork, so the child does not depend on locks or threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against the child's stderr, which is unbuffered, so the first message
    // survives the SIGKILL. If the second call did not kill, exit(0) would end the child normally
    // and fail the signal check.
    EXPECT_EXIT(
        {
            platform::faults::ArmKill("SomeCall", 2);
            PLATFORM_FAULT("SomeCall");
            std::fputs("first call passed\n", stderr);
            PLATFORM_FAULT("SomeCall");
            std::fputs("second call passed\n", stderr);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "first call passed");
}

}  // namespace
