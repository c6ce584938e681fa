/*
 * Checks the two closure queues from single-threaded use up to four producers feeding one
 * consumer. The plain queue's tests cover order, refusal when empty, and the hand-over by Swap.
 * The blocking queue's tests turn on its event, which is set only when a push makes the queue
 * non-empty and may outlive the element it announced, so a consumer must be ready for TryPop to
 * return false and call again. The threaded tests read what a consumer wrote only after joining
 * it.
 */
#include "foundation/queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Velmora::Util::BlockingQueue;
using Velmora::Util::ThreadSafeQueue;
using Clock = std::chrono::steady_clock;

TEST(ThreadSafeQueue, EmptyQueueRefusesPopsAndLeavesTheOutputAlone) {
    ThreadSafeQueue<int> queue;
    int out = 17;
    EXPECT_FALSE(queue.Pop());
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, 17);
    EXPECT_TRUE(queue.Empty());
}

TEST(ThreadSafeQueue, FirstInFirstOutAndSwapHandsOverEverythingInOrder) {
    ThreadSafeQueue<int> queue;
    for (int i = 1; i <= 5; ++i) queue.Push(i);
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    int out = 0;
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
    std::deque<int> mine;
    queue.Swap(mine);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(mine, (std::deque<int>{3, 4, 5}));
}

// Each queue holds three closures with a copy of witness apiece, so with the local pointer the
// count is 1 + 3 + 3 = 7. It falls back to 1 when the queues destroy their elements, while ran
// stays 0 because destruction calls nothing.
TEST(ThreadSafeQueue, DestroyingAQueueOfClosuresRunsNoneAndReleasesTheirCaptures) {
    auto witness = std::make_shared<int>(0);
    int ran = 0;
    {
        BlockingQueue<std::function<void()>> blocking;
        ThreadSafeQueue<std::function<void()>> plain;
        for (int i = 0; i < 3; ++i) {
            blocking.Push([&ran, witness] { ++ran; });
            plain.Push([&ran, witness] { ++ran; });
        }
        EXPECT_EQ(witness.use_count(), 7);
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(witness.use_count(), 1);
}

TEST(BlockingQueue, StaleSignalMakesTheNextTryPopReturnFalseAtOnce) {
    BlockingQueue<int> queue;
    queue.Push(1);  // signals, nobody waits
    int out = 0;
    EXPECT_TRUE(queue.TryPop(out));  // found without waiting: the signal stays
    const auto start = Clock::now();
    // The count is 0, so this call does wait, but the event is still set from the push and the
    // wait ends at once, resetting it. A further call without a push would block for good.
    EXPECT_FALSE(queue.TryPop(out));  // consumes the stale signal
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(out, 1);
}

TEST(BlockingQueue, ConsumerWakesPromptlyAfterAPush) {
    BlockingQueue<Clock::time_point> queue;
    std::vector<Clock::duration> latencies;
    for (int trial = 0; trial < 5; ++trial) {
        std::atomic<bool> waiting{false};
        Clock::duration latency{};
        std::thread consumer([&] {
            Clock::time_point pushed;
            waiting.store(true);
            // A signal left over from an earlier trial can end the wait with nothing to take, so
            // false means try again.
            while (!queue.TryPop(pushed)) {
            }
            latency = Clock::now() - pushed;
        });
        while (!waiting.load()) std::this_thread::yield();
        Sleep(20);  // let it block
        queue.Push(Clock::now());
        consumer.join();
        latencies.push_back(latency);
    }
    std::sort(latencies.begin(), latencies.end());
    // The wake-up is meant to take well under 10 ms; the bound leaves a loaded machine (and a
    // sanitizer build) ten times that, and still fails a consumer that only polls now and then.
    EXPECT_LT(latencies[2], std::chrono::milliseconds(100)) << "median of five wake-ups";
}

// The first push signals. The second signals only if the consumer has already emptied the queue;
// otherwise the consumer sees a non-zero count and takes the element without touching the event.
TEST(BlockingQueue, TwoPushesDuringAWaitGiveBothElementsWithoutASecondWait) {
    BlockingQueue<int> queue;
    std::vector<int> got;
    std::atomic<bool> waiting{false};
    std::thread consumer([&] {
        int value = 0;
        waiting.store(true);
        while (!queue.TryPop(value)) {
        }
        got.push_back(value);
        while (!queue.TryPop(value)) {
        }
        got.push_back(value);
    });
    while (!waiting.load()) std::this_thread::yield();
    Sleep(20);
    queue.Push(1);
    queue.Push(2);
    consumer.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BlockingQueue, ManyProducersOneConsumerKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    BlockingQueue<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            // The value carries its origin: producer 2 pushing i = 321 sends 2 * 2000 + 321 =
            // 4321, which the consumer splits back with / and %.
            for (int i = 0; i < kEach; ++i) queue.Push(p * kEach + i);
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    // Counts elements, not calls, and stops at exactly 8000: one more TryPop on the drained queue
    // could wait forever.
    while (received < kProducers * kEach) {
        int value = 0;
        if (!queue.TryPop(value)) continue;
        const int producer = value / kEach;
        EXPECT_EQ(value % kEach, next[producer]);
        // Resumes from the value just seen, so one gap is reported once and not again for each
        // later element.
        next[producer] = value % kEach + 1;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
