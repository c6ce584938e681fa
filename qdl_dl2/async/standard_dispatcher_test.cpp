// The general-purpose dispatcher: order, blocking, shutdown and slow-action reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/async/standard_dispatcher.h"

namespace qdl {
namespace {

using test_support::DiagRecorder;

// Counts its destructions: an action's captures die with its block, run or not.
struct Probe {
    // Shared, so the counter can be read after the probe and its action are gone.
    std::shared_ptr<std::atomic<int>> destroyed;
    explicit Probe(std::shared_ptr<std::atomic<int>> counter) : destroyed(std::move(counter)) {}
    // Empties the source, so a probe moved into a block counts one destruction, not one for each
    // moved-from shell.
    Probe(Probe&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    Probe(const Probe&) = delete;
    ~Probe() {
        if (destroyed) ++*destroyed;
    }
};

// Poll and RunOne take from the same queue, so mixing them keeps the order 0, 1, 2; with nothing
// left, Poll returns false at once where RunOne would wait.
TEST(StandardDispatcher, RunsInPostingOrderAndBlocksUntilAPost) {
    StandardDispatcher dispatcher;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatcher.Post(MakeAction([&order, i] { order.push_back(i); })));
    EXPECT_TRUE(dispatcher.Poll());
    EXPECT_TRUE(dispatcher.RunOne());
    EXPECT_TRUE(dispatcher.RunOne());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_FALSE(dispatcher.Poll());

    std::promise<void> posted;
    std::thread poster([&] {
        // Gives RunOne time to start waiting before the post arrives; the test also passes if the
        // post comes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dispatcher.Post(MakeAction([&] { posted.set_value(); }));
    });
    EXPECT_TRUE(dispatcher.RunOne());  // waits for the other thread's post and runs it
    // A wait of zero seconds shows that the action had already run when RunOne returned.
    EXPECT_EQ(std::future_status::ready, posted.get_future().wait_for(std::chrono::seconds(0)));
    poster.join();
}

// Both probes are destroyed by the time Shutdown returns, while ran stays 0. The refused action is
// invoked afterwards to show that Post left its callable in place.
TEST(StandardDispatcher, ShutdownDropsQueuedActionsUnrunAndRefusesPosts) {
    StandardDispatcher dispatcher;
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    int ran = 0;
    for (int i = 0; i < 2; ++i) {
        dispatcher.Post(MakeAction([&ran, probe = Probe(destroyed)] { ++ran; }));
    }
    dispatcher.Shutdown();
    EXPECT_EQ(2, destroyed->load());
    EXPECT_EQ(0, ran);
    EXPECT_FALSE(dispatcher.RunOne());
    EXPECT_FALSE(dispatcher.Poll());

    Action refused = MakeAction([&ran] { ++ran; });
    EXPECT_FALSE(dispatcher.Post(std::move(refused)));
    ASSERT_TRUE(refused);  // still the caller's
    refused.Invoke();
    EXPECT_EQ(1, ran);
}

TEST(StandardDispatcher, AnActionMayPostToItsOwnDispatcherAndToOneShutDown) {
    StandardDispatcher dispatcher;
    int ran = 0;
    // The inner post happens while the outer action runs, which works because the dispatcher has
    // released its lock by then. The first RunOne only queues the increment; the second performs
    // it.
    dispatcher.Post(MakeAction([&] { dispatcher.Post(MakeAction([&] { ++ran; })); }));
    EXPECT_TRUE(dispatcher.RunOne());
    EXPECT_TRUE(dispatcher.RunOne());
    EXPECT_EQ(1, ran);
    // A dropped action whose destructor posts to the dispatcher being shut down.
    struct PostsOnDrop {
        StandardDispatcher* target;
        bool* refused;
        PostsOnDrop(StandardDispatcher* t, bool* r) : target(t), refused(r) {}
        // Clears the source's target so that only the instance in the action's block posts when
        // destroyed.
        PostsOnDrop(PostsOnDrop&& other) noexcept : target(other.target), refused(other.refused) { other.target = nullptr; }
        ~PostsOnDrop() {
            if (target) *refused = !target->Post(MakeAction([] {}));
        }
    };
    bool refused = false;
    dispatcher.Post(MakeAction([drop = PostsOnDrop(&dispatcher, &refused)] {}));
    // The action is dropped after m_shutdown is set and the lock released, so the destructor's
    // Post returns false instead of blocking, and refused becomes true.
    dispatcher.Shutdown();
    EXPECT_TRUE(refused);
}

// The empty action stays under the limit of 250 ms and the 300 ms sleep goes over it, so exactly
// one record appears, after the second RunOne.
TEST(StandardDispatcher, OnlyActionsOverAQuarterSecondAreReported) {
    DiagRecorder recorder;
    StandardDispatcher dispatcher;
    dispatcher.Post(MakeAction([] {}));
    dispatcher.Post(MakeAction([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }));
    EXPECT_TRUE(dispatcher.RunOne());
    EXPECT_EQ(0u, recorder.Count("dispatched action took"));
    EXPECT_TRUE(dispatcher.RunOne());
    ASSERT_EQ(1u, recorder.Count("dispatched action took "));
    EXPECT_EQ("Async", recorder.records.back().channel);
    EXPECT_EQ(3, recorder.records.back().level);
    EXPECT_EQ(250'000'000, StandardDispatcher::kSlowActionNanoseconds);
}

// The posted action may run or be dropped, depending on which thread is faster; the test holds
// either way.
TEST(StandardDispatcher, ShutdownAndWaitReturnsOnceTheRunningThreadHasStopped) {
    StandardDispatcher dispatcher;
    std::atomic<bool> loopEnded{false};
    std::thread runner([&] {
        while (dispatcher.RunOne()) {
        }
        loopEnded = true;
    });
    dispatcher.Post(MakeAction([] {}));
    dispatcher.ShutdownAndWait();
    // ShutdownAndWait can return before the runner has left its loop, so loopEnded is certain only
    // after the join.
    runner.join();
    EXPECT_TRUE(loopEnded);
    EXPECT_FALSE(dispatcher.RunOne());
}

}  // namespace
}  // namespace qdl
