/*
 * Tests of actions, their block free list, the result wrappers and the duration text. An action is
 * a counted handle to a block holding a callable: copies share the block, the callable runs at
 * most once, and its captures die with the last handle. Blocks may come from an ActionFreeList,
 * which they keep alive in turn. The result tests follow the order an operation must keep: create
 * the action, write the fields in its block, then invoke.
 */
#include "qdl_dl2/async/action.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/async/format_duration.h"

namespace {

using namespace qdl;

using Recorder = test_support::DiagRecorder;

// The copy shares the block, hence the count of 2, so invoking through either handle uses up the
// single run. The second Invoke is reported through the recorder and leaves runs at 1.
TEST(Action, RunsOnceAndASecondInvokeIsReported) {
    Recorder recorder;
    int runs = 0;
    Action action = MakeAction([&runs] { ++runs; });
    Action copy = action;
    EXPECT_EQ(action.Get()->RefCount(), 2u);
    action.Invoke();
    copy.Invoke();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(recorder.Count("assertion failed: !m_called"), 1u);
    Action().Invoke();  // the empty action does nothing
}

// The weak pointer shows when the outer block's captures die: at the end of the inner scope,
// though outer never ran.
TEST(Action, DroppingAnUninvokedActionDestroysItsCaptures) {
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    int nestedRuns = 0;
    {
        Action nested = MakeAction([&nestedRuns] { ++nestedRuns; });
        Action outer = MakeAction([capture = std::move(capture), nested = std::move(nested)]() mutable { nested.Invoke(); });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(nestedRuns, 0) << "a nested action is released without running";
}

// The first request fixes the cached size at 40 bytes. Blocks a and b fill the two places, while c
// and the 48-byte block come from the heap and do not count in InUse, which therefore still reads
// 2 once both are freed.
TEST(ActionFreeList, CachesNBlocksOfTheFirstSize) {
    vmr::intrusive_ptr<ActionFreeList<2>> list(new ActionFreeList<2>());
    void* a = list->Allocate(40);
    void* b = list->Allocate(40);
    void* c = list->Allocate(40);
    EXPECT_TRUE(list->IsCached(a));
    EXPECT_TRUE(list->IsCached(b));
    EXPECT_FALSE(list->IsCached(c)) << "the third request comes from the heap";
    void* other = list->Allocate(48);
    EXPECT_FALSE(list->IsCached(other)) << "another size always comes from the heap";
    list->Deallocate(other);
    list->Deallocate(c);  // freed
    EXPECT_EQ(list->InUse(), 2u);
    list->Deallocate(a);  // not the last in use: swapped with it, stays cached
    EXPECT_EQ(list->InUse(), 1u);
    EXPECT_TRUE(list->IsCached(a));
    EXPECT_EQ(list->Allocate(40), a) << "the returned block serves the next request";
    list->Deallocate(a);
    list->Deallocate(b);
    EXPECT_EQ(list->InUse(), 0u);
}

// Two holders are counted at first, the test's pointer and the action's block. Using raw after the
// owner lets go is valid just because the block still holds its reference.
TEST(ActionFreeList, LivesUntilItsOwnerAndEveryBlockAreGone) {
    int runs = 0;
    vmr::intrusive_ptr<ActionFreeList<4>> list(new ActionFreeList<4>());
    ActionFreeList<4>* raw = list.Get();
    Action action = MakeAction(raw, [&runs] { ++runs; });
    EXPECT_EQ(raw->RefCount(), 2u) << "the block holds the list";
    EXPECT_EQ(raw->InUse(), 1u);
    list = nullptr;  // the owner lets go; the block keeps the list alive
    EXPECT_EQ(raw->RefCount(), 1u);
    action.Invoke();
    EXPECT_EQ(runs, 1);
    action.Reset();  // the last reference to the list goes with the block (ASan checks the rest)
}

// Blocks are taken on one thread and returned on another, as actions posted to the network
// thread are; the list and the counts stay consistent.
TEST(ActionFreeList, ThreadsTakeAndReturnBlocks) {
    vmr::intrusive_ptr<ActionFreeList<4>> list(new ActionFreeList<4>());
    std::atomic<int> runs{0};
    // Each of the 4 threads has one action alive at a time, so the demand can reach the list's 4
    // places at once. The total is 4 * 300 = 1200 runs.
    constexpr int kThreads = 4, kActions = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kActions; ++i) {
                // Relaxed counting is enough, since the joins order every increment before the
                // final load.
                Action action = MakeAction(list.Get(), [&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
                Action shared = action;
                std::thread([moved = std::move(shared)]() mutable { moved.Invoke(); }).join();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(runs.load(), kThreads * kActions);
    EXPECT_EQ(list->InUse(), 0u);
    EXPECT_EQ(list->RefCount(), 1u);
}

TEST(Action, ResultFieldsAreWrittenInPlaceThenPassedOn) {
    NetError seen = NET_OK;
    // Starts at 7 so that the 0 expected below can only have come from the callable.
    size_t seenCount = 7;
    detail::RecvFn<std::function<void(NetError, size_t)>>* results = nullptr;
    Action action = detail::MakeResultAction<detail::RecvFn>(
        std::function<void(NetError, size_t)>([&](NetError e, size_t n) {
            seen = e;
            seenCount = n;
        }),
        &results);
    ASSERT_NE(results, nullptr);
    // The fields lie inside the action's block, so they must be written before Invoke and while
    // the action is held. RecvFn turns the count of 5 into 0 because the error is not NET_OK.
    results->error = NET_ERR_CONNECTION_RESET;
    results->count = 5;
    action.Invoke();
    EXPECT_EQ(seen, NET_ERR_CONNECTION_RESET);
    EXPECT_EQ(seenCount, 0u) << "no count with an error";

    FetchError fetched = FETCH_OK;
    vmr::intrusive_ptr<ActionFreeList<2>> list(new ActionFreeList<2>());
    detail::FetchFn<std::function<void(FetchError)>>* fetch = nullptr;
    Action done = detail::MakeResultAction<detail::FetchFn>(list.Get(), std::function<void(FetchError)>([&](FetchError e) { fetched = e; }), &fetch);
    fetch->error = FETCH_ERR_SERVER;
    done.Invoke();
    EXPECT_EQ(fetched, FETCH_ERR_SERVER);
}

// Smaller units are cut off, not rounded: 90061 seconds are 1 day, 1 hour, 1 minute and 1 second,
// and the last second is left out. UINT64_MAX checks that the largest day count still fits.
TEST(FormatDuration, ByTheLargestUnit) {
    const struct {
        uint64_t ns;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999ns"},
        {1500, "1.500us"},
        {2000000, "2.000ms"},
        {1500000000, "1.500s"},
        {61000000000ull, "1m1.000s"},
        {3723000000000ull, "1h2m3s"},
        {90061000000000ull, "1d1h1m"},
        {UINT64_MAX, "213503d23h34m"},
    };
    char buffer[kDurationTextSize];
    for (const auto& c : cases) EXPECT_STREQ(FormatDuration(c.ns, buffer), c.text) << c.ns;

    char text[64];
    // The two streamed durations fill the two %s in order; the text is checked after Finish.
    Diag::Formatter f(nullptr, "blocked for %s, %s", text, sizeof text, 0, nullptr);
    f << std::chrono::nanoseconds(1500) << std::chrono::nanoseconds(-999);
    f.Finish();
    EXPECT_STREQ(text, "blocked for 1.500us, -999ns");
}

}  // namespace
