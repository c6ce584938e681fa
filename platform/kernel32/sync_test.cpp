/*
 * Checks the Win32-style synchronisation calls with GoogleTest, pairing return values with
 * GetLastError, which several tests clear first so that a stale code cannot pass. Zero-timeout
 * waits serve as probes of an object's state, but a successful probe also consumes an auto-reset
 * signal, a semaphore count or a mutex entry, so the order of the checks is part of each test.
 * Contention comes from std::thread lambdas that capture locals by reference and are joined before
 * the final counts are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel32/kernel32.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates, so 99.9 ms reads as 99 and fails a check for at least 100. The steady clock
// keeps wall-clock changes out of the measurement.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handle and its object have separate lifetimes: closing one handle invalidates that value only,
// and the event stays usable through its duplicate.
TEST(Handles, ClosedUnknownAndDuplicated) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(copy, event);
    EXPECT_TRUE(CloseHandle(event));
    SetLastError(0);
    // No handle is created since the close above, so the old value cannot have been given out
    // again; 6 is ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), 6u);
    // The object lives on behind the copy.
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(copy));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // pseudo handles: no effect

    // The current thread's pseudo handle becomes a real handle to this thread.
    HANDLE self = nullptr;
    // The pseudo handle means whichever thread uses it, so it must be duplicated to get a handle
    // that names this thread.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT) << "a running thread is not signalled";
    EXPECT_TRUE(CloseHandle(self));
}

// One SetEvent on an event two threads wait on: an auto-reset event lets exactly one through, a
// manual-reset event both, and stays signalled.
TEST(Events, OneSetEventReleasesOneOrAllWaiters) {
    // Two threads wait in each case: one SetEvent must release 1 of them with auto reset and 2
    // with manual reset.
    const struct { BOOL manual; int released; } cases[] = {{FALSE, 1}, {TRUE, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        HANDLE event = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&] {
                if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
            });
        }
        Sleep(50);  // most likely both block first; one that comes late finds the event set as well
        ASSERT_TRUE(SetEvent(event));
        // The deadline bounds only the polling loop, so a missing wake shows up in the checks
        // below instead of spinning here forever.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (released.load() < c.released && Clock::now() < deadline) std::this_thread::yield();
        // An auto-reset signal is gone once one waiter took it: the other stays blocked.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // The count is read again after the probe: with auto reset a wrongly released second
        // waiter would make it 2.
        EXPECT_EQ(released.load(), c.released);
        if (!c.manual) {
            SetEvent(event);  // the second waiter
        } else {
            // The reset comes only after the loop has waited for both threads; one arriving later
            // would find the event unset and block the join.
            ResetEvent(event);
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        }
        // The joins come before CloseHandle because the threads still use the handle and the
        // captured counter.
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(released.load(), 2);
        CloseHandle(event);
    }
}

// Names belong to objects, not handles: the wide and ANSI forms find the same event, other kinds
// of object cannot take its name, and the name goes when the last handle closes.
TEST(Events, InitialStateAndNames) {
    HANDLE initiallySet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT) << "auto reset consumed the signal";
    CloseHandle(initiallySet);

    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Local\\Thalgrim.Test");
    // A new name must leave the error at 0, since a valid handle alone does not tell a caller
    // whether the event was created or opened.
    EXPECT_EQ(GetLastError(), 0u);
    // Asks for auto reset under the existing name; the request is ignored and the manual-reset
    // event comes back.
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, "Local\\Thalgrim.Test");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_NE(second, nullptr);
    SetEvent(second);
    // The signal was set through the other handle, which shows that both refer to one object. With
    // auto reset the second wait would time out.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "the first creator's manual reset holds";
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\Thalgrim.Test"), nullptr);
    EXPECT_EQ(GetLastError(), 6u);
    // Both handles must be closed before the lookup below can fail with 2, ERROR_FILE_NOT_FOUND.
    CloseHandle(first);
    CloseHandle(second);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\Thalgrim.Test"), nullptr) << "the name died with its object";
    EXPECT_EQ(GetLastError(), 2u);
}

// Timed waits never end early.
TEST(Waits, TimeoutsNeverReturnEarly) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Captureless lambdas convert to plain function pointers, so one table drives all three calls;
    // the Sleep entry ignores the handle and returns 0 to fit the signature. The event is never
    // set, so the waits can end only by timeout.
    const struct { const char* what; DWORD (*wait)(HANDLE); DWORD expected; } cases[] = {
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 100); }, WAIT_TIMEOUT},
        {"WaitForMultipleObjects", [](HANDLE h) { return WaitForMultipleObjects(1, &h, FALSE, 100); }, WAIT_TIMEOUT},
        {"Sleep", [](HANDLE) { Sleep(100); return DWORD{0}; }, 0},
    };
    for (const auto& c : cases) {
        // The clock starts before the call, and only the lower bound is checked because a busy
        // machine may wake the thread late.
        const auto start = Clock::now();
        EXPECT_EQ(c.wait(event), c.expected) << c.what;
        EXPECT_GE(MillisecondsSince(start), 100) << c.what;
    }
    EXPECT_EQ(WAIT_TIMEOUT, 0x102u);
    CloseHandle(event);
}

// Events 0 and 2 are auto-reset and event 1 is manual-reset, so the probes afterwards can tell
// which signals a wait-all consumed.
TEST(Waits, WaitAllReturnsOnlyWhenEverySignalIsThereAndTakesThemTogether) {
    HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // Partly signalled: a wait-all times out and takes nothing.
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 50), WAIT_TIMEOUT);
    // This probe also takes the signal of event 0, so the setter thread below starts with all
    // three events unset.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "the auto-reset signal was left alone";

    std::atomic<int> set{0};
    std::thread setter([&] {
        for (HANDLE event : events) {
            Sleep(30);
            // Counted before the signal: in the other order the main thread could wake on the
            // third event and still read 2.
            ++set;
            SetEvent(event);
        }
    });
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(set.load(), 3);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT) << "auto-reset events were taken";
    EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0) << "manual reset stays set";

    // Wait-any: the lowest signalled index.
    SetEvent(events[2]);
    // Events 1 and 2 are both set, and index 1 wins. The signal of event 2 must survive this call,
    // because the next wait-any expects to find it.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    for (HANDLE event : events) CloseHandle(event);
}

// Rejected arguments must give WAIT_FAILED even though the open event is signalled and a wait on
// it would succeed at once.
TEST(Waits, BadArgumentsFail) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    std::vector<HANDLE> many(65, event);
    HANDLE twice[2] = {event, event};
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE withClosed[2] = {event, closed};
    // 87 is ERROR_INVALID_PARAMETER and 6 is ERROR_INVALID_HANDLE. In the last row the signalled
    // event comes first, so a wait-any may not return success before it has checked the closed
    // handle behind it.
    const struct { DWORD count; const HANDLE* handles; BOOL all; DWORD error; } cases[] = {
        {0, many.data(), FALSE, 87}, {65, many.data(), FALSE, 87}, {1, nullptr, FALSE, 87},
        {2, twice, TRUE, 87},        {2, withClosed, FALSE, 6},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // 64 is the largest count accepted, and repeating one object is allowed in a wait-any.
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(MutexesAndSemaphores, OwnershipAndCounts) {
    // Initial ownership counts as one entry and the wait below adds a second, so exactly two
    // releases free the mutex and the third fails.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner re-enters";
    // Ownership belongs to a thread, so the refusals have to be observed from another one.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
    CloseHandle(mutex);

    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    LONG previous = -1;
    // 1 + 2 would pass the maximum of 2, so nothing is added. The next release makes 1 + 1 = 2 and
    // reports the previous count 1; two waits then drain it and the third times out.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(GetLastError(), 298u);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(semaphore);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
}

TEST(CriticalSection, ReentryNeedsAsManyLeavesAndBlocksOthers) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // Tries from a fresh thread, because the owner's own attempt would succeed as a re-entry. It
    // leaves again on success, so the probe does not keep the section held.
    auto otherThreadEnters = [&] {
        BOOL entered = FALSE;
        std::thread([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered) LeaveCriticalSection(&section);
        }).join();
        return entered != FALSE;
    };
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the owner may always re-enter";
    // Three entries need three leaves: the other thread is still refused after 0, 1 and 2 leaves
    // and gets in only after the third.
    for (int leaves = 1; leaves <= 3; ++leaves) {
        EXPECT_FALSE(otherThreadEnters()) << "after " << leaves - 1 << " leaves";
        LeaveCriticalSection(&section);
    }
    EXPECT_TRUE(otherThreadEnters());
    DeleteCriticalSection(&section);
}

// The counter is a plain long, so increments lost to a broken lock would leave it below 4 * 20000
// = 80000.
TEST(CriticalSection, ExcludesUnderContention) {
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 100));
    long counter = 0;  // guarded by the section only
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&section);
                // The nested entry checks recursion under contention: the first leave must not let
                // another thread in.
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&section);
}

// Increment and decrement return the new value, while exchange, compare-exchange and exchange-add
// return the old one.
TEST(Interlocked, ReturnsWin32Values) {
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    // The arguments are target, new value, comparand: 9 is not 8, so nothing is stored.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9) << "mismatch returns the initial value";
    EXPECT_EQ(value, 9) << "and leaves the target unchanged";
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 1);
    EXPECT_EQ(InterlockedDecrement(&value), 10);
    // An unsigned target wraps from 0 to 0xFFFFFFFF.
    DWORD counter = 1;
    EXPECT_EQ(InterlockedDecrement(&counter), 0u);
    EXPECT_EQ(InterlockedDecrement(&counter), 0xFFFFFFFFu);
    // One more than the largest signed 32-bit value shows that the full 64 bits are used.
    LONG64 wide = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement64(&wide), 0x80000000LL);
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 1, 0x80000000LL), 0x80000000LL);
    void* pointer = nullptr;
    int target;
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &target, nullptr), nullptr);
    EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &target);
}

}  // namespace

namespace {

TEST(WaitOnAddress, ReturnsWhenTheValueDiffersTimesOutOrIsWoken) {
    std::atomic<uint32_t> word{5};
    uint32_t other = 4, same = 5;
    // 5 differs from 4, so the call must not sleep; with INFINITE and no waker a missed comparison
    // would hang the test.
    EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof other, INFINITE)) << "a different value returns at once";
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof same, 20));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));

    std::thread waker([&] {
        // The store precedes the wake. A waiter that arrives after both sees 6 instead of 5 and
        // does not sleep, so the wake cannot be lost.
        word.store(6);
        WakeByAddressSingle(&word);
    });
    while (word.load() == 5) WaitOnAddress(&word, &same, sizeof same, INFINITE);
    waker.join();
    EXPECT_EQ(word.load(), 6u);

    uint64_t wide = 0, wideSame = 0;
    // The two values are equal, so only the size check can explain the failure.
    EXPECT_FALSE(WaitOnAddress(&wide, &wideSame, sizeof wide, 0)) << "only 4-byte values";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
