#include "agent/policy_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_messages.h"

namespace {

using namespace Agent;

class NoteMessage : public BaseMessage {
public:
    void ReportEvents(AgentEvents*) override {}
};

struct FakeClock {
    uint64_t now = 1000000000;  // well past every interval
    MicrosecondClock Clock() {
        return [this] { return now; };
    }
};

struct Handler {
    FakeClock clock;
    Scoped<PolicyHandler> handler{new PolicyHandler(clock.Clock())};
    Scoped<Policy> Add(const char* key, uint32_t ms) {
        handler->AddPolicy(PolicyKey(key), Scoped<BaseMessage>(new NoteMessage), ms);
        return handler->Find(PolicyKey(key));
    }
    std::vector<Scoped<Policy>> Due() {
        std::vector<Scoped<Policy>> due;
        handler->CollectDue(due);
        return due;
    }
    void RunAll() {
        for (const Scoped<Policy>& policy : Due()) handler->FinishRun(policy);
    }
};

TEST(AgentPolicyHandler, IntervalsAndWaits) {
    Handler h;
    EXPECT_TRUE(h.Due().empty());
    EXPECT_EQ(h.handler->Wait(), kNoTimedRunMs);  // nothing to do: sleep until signalled

    Scoped<Policy> games = h.Add("Games List Policy", kGamesListIntervalMs);
    EXPECT_EQ(h.handler->Find(PolicyKey("games list policy")).Get(), games.Get());  // one key in any case
    h.handler->SetInterval(PolicyKey("games list policy"), 50);
    EXPECT_EQ(games->interval, 100000u);
    h.handler->SetInterval(PolicyKey("games list policy"), 4294967295u);
    EXPECT_EQ(games->interval, 4294967295000ull);
    h.handler->SetInterval(PolicyKey("no such policy"), 10);  // nothing happens
    h.handler->Trigger(PolicyKey("no such policy"));
}

TEST(AgentPolicyHandler, WhenPoliciesAreDue) {
    Handler h;
    Scoped<Policy> data = h.Add("game data tgm", kGameDataIntervalMs);
    // A new policy runs at the first pass whatever its interval.
    ASSERT_EQ(h.Due().size(), 1u);
    EXPECT_TRUE(h.Due().empty());  // fired, not yet run
    h.handler->FinishRun(data);
    EXPECT_TRUE(h.Due().empty());
    EXPECT_EQ(h.handler->Wait(), kGameDataIntervalMs);

    // A trigger right after a run: due at the next pass.
    h.handler->Trigger(PolicyKey("game data tgm"));
    EXPECT_EQ(h.Due().size(), 1u);
    h.handler->FinishRun(data);

    // Time passes: due once the interval is over, and the wait counts down.
    h.clock.now += 20000000;
    EXPECT_TRUE(h.Due().empty());
    EXPECT_EQ(h.handler->Wait(), 40000u);
    h.clock.now += 40000001;
    EXPECT_EQ(h.Due().size(), 1u);
    h.handler->FinishRun(data);

    // Shortening below the time already waited: runs at the next pass.
    h.clock.now += 5000000;
    h.handler->SetInterval(PolicyKey("game data tgm"), 1000);
    EXPECT_EQ(h.Due().size(), 1u);
}

// The soonest due runs first; equal due times keep key order.
TEST(AgentPolicyHandler, DuePoliciesRunSoonestFirst) {
    Handler h;
    Scoped<Policy> a = h.Add("a", 1000);
    Scoped<Policy> b = h.Add("b", 1000);
    h.handler->FinishRun(b);
    h.clock.now += 500000;
    h.handler->FinishRun(a);  // a ran later than b
    h.clock.now += 2000000;
    auto due = h.Due();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].Get(), b.Get());
    EXPECT_EQ(due[1].Get(), a.Get());
}

// Shortly after boot the clock is below the intervals: a triggered policy still sorts before a
// new one, as it does later (a game's version check runs before the game's first load).
TEST(AgentPolicyHandler, ATriggerSortsFirstWhileTheClockIsBelowTheInterval) {
    for (uint64_t now : {uint64_t{5000000}, uint64_t{1000000000000}}) {
        Handler h;
        h.clock.now = now;
        Scoped<Policy> check = h.Add("a check", 600000);
        h.handler->SetInterval(PolicyKey("a check"), 600000);
        h.handler->Trigger(PolicyKey("a check"));
        Scoped<Policy> data = h.Add("b data", kGameDataIntervalMs);
        auto due = h.Due();
        ASSERT_EQ(due.size(), 2u) << now;
        EXPECT_EQ(due[0].Get(), check.Get()) << now;
        EXPECT_EQ(due[1].Get(), data.Get()) << now;
    }
}

TEST(AgentPolicyHandler, SignalsStayUntilTheWorkerWaits) {
    Handler h;
    h.Add("a", 1000);  // a new policy signals
    EXPECT_EQ(WaitForSingleObject(h.handler->Event(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h.handler->Event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto-reset
    h.Due();
    h.handler->SetInterval(PolicyKey("a"), 100000);  // longer than the wait: no signal
    EXPECT_EQ(WaitForSingleObject(h.handler->Event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Policies are set, triggered and collected from several threads at once.
TEST(AgentPolicyHandler, ThreadsShareTheHandler) {
    Scoped<PolicyHandler> handler(new PolicyHandler());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([handler, t] {
            for (int i = 0; i < 200; ++i) {
                const PolicyKey key("key " + std::to_string((t * 7 + i) % 16));
                if (i % 3 == 0) handler->AddPolicy(key, Scoped<BaseMessage>(new NoteMessage), 100 + i);
                handler->Trigger(key);
                handler->SetInterval(key, 50 + i);
                std::vector<Scoped<Policy>> due;
                handler->CollectDue(due);
                for (const Scoped<Policy>& policy : due) handler->FinishRun(policy);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    handler->Clear();
    EXPECT_FALSE(handler->Find(PolicyKey("key 1")));
}

}  // namespace
