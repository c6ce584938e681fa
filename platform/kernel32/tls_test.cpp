/*
 * Exercises thread-local slots: values stay private to their thread, a freed slot comes back
 * empty, running out is reported, and exit callbacks run when a thread or the process ends.
 * DestroyValue is registered during static initialisation; it deletes the int a finishing thread
 * left in g_slot and counts it in g_destroyed, which the first test reads after each thread is
 * done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/kernel32/kernel32.h"

namespace {

// A value with a destructor, run by the thread-exit notification as the foundation's TLS
// callback does for threads it did not start.
DWORD g_slot = TLS_OUT_OF_INDEXES;
std::atomic<int> g_destroyed{0};

void DestroyValue(DWORD reason) {
    // Threads may end before the first test has allocated g_slot; they have nothing to delete.
    if (reason != DLL_THREAD_DETACH || g_slot == TLS_OUT_OF_INDEXES) return;
    if (auto* value = static_cast<int*>(TlsGetValue(g_slot))) {
        delete value;
        // With the slot cleared, a second notification on the same thread would find null and
        // neither delete nor count again.
        TlsSetValue(g_slot, nullptr);
        ++g_destroyed;
    }
}

// The comma expression turns the registration into an initialiser, so it happens before main runs
// the tests.
const bool g_registered = (platform::RegisterThreadExitCallback(DestroyValue), true);

TEST(Tls, ExitNotificationRunsTheDestructorOnceForAForeignThread) {
    ASSERT_TRUE(g_registered);
    if (g_slot == TLS_OUT_OF_INDEXES) g_slot = TlsAlloc();
    ASSERT_NE(g_slot, TLS_OUT_OF_INDEXES);
    g_destroyed = 0;
    std::thread([] { ASSERT_TRUE(TlsSetValue(g_slot, new int(1))); }).join();
    EXPECT_EQ(g_destroyed.load(), 1);
    std::thread([] { TlsGetValue(g_slot); }).join();  // a thread that set nothing
    EXPECT_EQ(g_destroyed.load(), 1);

    // Threads of CreateThread: done before the handle is signalled.
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return TlsSetValue(g_slot, new int(2)) ? 0 : 1; },
                                 nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_destroyed.load(), 2);
    CloseHandle(thread);
}

TEST(TlsDeathTest, ProcessDetachAtExit) {
    // This style starts the test binary afresh for the child instead of continuing from a fork,
    // which matters once other threads have existed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::RegisterThreadExitCallback([](DWORD reason) {
                // EXPECT_EXIT matches its pattern against the child's stderr, so the message has
                // to go there.
                if (reason == DLL_PROCESS_DETACH) std::fputs("process detach\n", stderr);
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "process detach");
}

TEST(Tls, ValuesArePerThreadAndForgottenWhenFreed) {
    const DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 0, theirs = 0;
    // A non-zero error is planted first, so the zero read below must come from TlsGetValue.
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), 0u) << "success clears the error, so null can be told from failure";
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    std::thread([&] {
        EXPECT_EQ(TlsGetValue(slot), nullptr);
        TlsSetValue(slot, &theirs);
        EXPECT_EQ(TlsGetValue(slot), &theirs);
    }).join();
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_TRUE(TlsFree(slot));
    EXPECT_FALSE(TlsFree(slot));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_FALSE(TlsSetValue(slot, &mine));
    const DWORD again = TlsAlloc();
    ASSERT_EQ(again, slot) << "the lowest free slot comes back";
    EXPECT_EQ(TlsGetValue(again), nullptr) << "a new slot holds no old value";
    TlsFree(again);
    // Null alone would look like an empty slot; only the error code marks this index as refused.
    EXPECT_EQ(TlsGetValue(5000), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
}

TEST(Tls, ExhaustionReportsOutOfIndexes) {
    std::vector<DWORD> slots;
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) slots.push_back(slot);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_GE(slots.size(), 1000u);
    ASSERT_TRUE(TlsSetValue(slots.back(), &slots));  // the highest slot works
    EXPECT_EQ(TlsGetValue(slots.back()), &slots);
    // Gives every slot back, or later TlsAlloc calls in this process would fail.
    for (DWORD slot : slots) TlsFree(slot);
}

}  // namespace
