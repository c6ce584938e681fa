/*
 * Checks the primitives with real threads and real Win32 objects. The call-once test holds sixteen
 * threads behind a start flag so that they compete for the same flag, and the critical-section
 * test joins its helper threads at once so that their answer is settled before the main thread
 * goes on. The event test uses zero time-outs and so does not block.
 */
#include "foundation/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace Velmora::Thread;

TEST(Atomics, ReturnNewValuesAndCompareExchangeKeepsTargetOnMismatch) {
    uint32_t counter = 1;
    EXPECT_EQ(AtomicDecrement(&counter), 0u) << "the caller that sees 0 owns the destruction";
    EXPECT_EQ(AtomicIncrement(&counter), 1u);
    EXPECT_EQ(AtomicIncrement(&counter), 2u);

    uint32_t target = 7;
    EXPECT_FALSE(CompareExchange(&target, 9, 8));
    EXPECT_EQ(target, 7u);
    EXPECT_TRUE(CompareExchange(&target, 9, 7));
    EXPECT_EQ(target, 9u);
}

TEST(CallOnce, SixteenThreadsRunTheFunctionOnceAndNoneReturnsBeforeItIsDone) {
    static OnceFlag flag;
    static std::atomic<int> runs{0};
    static std::atomic<bool> finished{false};
    // Counts threads that came back from CallOnce while finished was still false; the sleep inside
    // the function gives such a return time to show.
    std::atomic<int> returnedEarly{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            CallOnce(
                &flag,
                [](void*) {
                    runs.fetch_add(1);
                    Sleep(20);  // the losers must still be waiting when this ends
                    finished.store(true);
                },
                nullptr);
            if (!finished.load()) returnedEarly.fetch_add(1);
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_EQ(flag.done, 1);
}

TEST(Events, AutoResetSignalIsConsumedByOneZeroTimeoutWait) {
    EventHolder holder{};
    ASSERT_NE(CreateEvent(&holder), nullptr);
    EXPECT_EQ(WaitEvent(&holder, 0), nullptr) << "starts not signalled";
    ASSERT_TRUE(SetEvent(holder.handle));
    EXPECT_EQ(WaitEvent(&holder, 0), &holder);
    EXPECT_EQ(WaitEvent(&holder, 0), nullptr);
    CloseHandle(holder.handle);
    EXPECT_EQ(WaitEvent(&holder, 0), nullptr) << "a closed handle is a failure, not a signal";
}

TEST(TryEnterCriticalSection, EntersWhenFreeAndReturnsNullWhileAnotherThreadHoldsIt) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // Qualified because the global Win32 function has the same name and takes the same argument.
    ASSERT_EQ(Velmora::Thread::TryEnterCriticalSection(&section), &section);
    // Starts non-null, so the null expected below can only come from the call.
    CRITICAL_SECTION* fromOther = &section;
    // A second thread is needed because a critical section is recursive: its owner would be let in
    // again.
    std::thread([&] { fromOther = Velmora::Thread::TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(fromOther, nullptr);
    LeaveCriticalSection(&section);
    std::thread([&] {
        fromOther = Velmora::Thread::TryEnterCriticalSection(&section);
        if (fromOther) LeaveCriticalSection(&section);
    }).join();
    EXPECT_EQ(fromOther, &section);
    DeleteCriticalSection(&section);
}

}  // namespace
