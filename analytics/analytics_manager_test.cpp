/*
 * Exercises the analytics pipeline from the registry switch to requests arriving at a local
 * collector. Tests that send events build a ScopedWorld, point the endpoints at a collector and
 * only then make an AnalyticsManager, because a manager uses the endpoints set before it is made.
 * The manager lives in an inner block: leaving the block drains the processor, so what the
 * collector received is examined after sending has ended. The remaining tests cover the sink
 * registry, the processor on its own, and the rules for a missing or second manager.
 */
#include "analytics/analytics_manager.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics_test_support.h"
#include "analytics/logger.h"
#include "foundation/thread.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdp::analytics {
namespace {

using Bootstrapper::test_support::LogCapture;
using thalgrim::testing::Collector;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using namespace test_support;

void SendPageview(const std::string& page) {
    Logger().AddSinkType("GA").SetType("pageview").SetStringField({"pageview", page}).SetHeader(SessionHeader());
}

void SendError(const std::string& message) {
    Logger().AddSinkType("BI").SetType("BootstrapperError").SetStringField({"error_message", message}).SetHeader(SessionHeader());
}

// Each row writes one registry value and states whether analytics is then enabled. The text rows
// pin down the C integer rules: "0x10" counts as 16, whereas a purely decimal reading would stop
// at the x and yield 0, and "010" is octal 8. Text without a digit counts as 0 and disables, but
// text that cannot be read at all enables, just like an absent value.
TEST(AnalyticsSwitch, RegistryValueTable) {
    const std::u16string tooLong(200, u'1');  // 402 bytes: more than the switch's buffer
    const unsigned char binary[] = {1, 0, 0, 0};
    const struct {
        const char* name;
        std::function<bool()> write;
        bool enabled;
    } cases[] = {
        {"absent", [] { return true; }, true},
        {"DWORD 0", [] { return WriteAnalyticsSwitchNumber(0); }, false},
        {"DWORD 5", [] { return WriteAnalyticsSwitchNumber(5); }, true},
        {"SZ 0", [] { return WriteAnalyticsSwitchText(u"0"); }, false},
        {"SZ 0x10", [] { return WriteAnalyticsSwitchText(u"0x10"); }, true},
        {"SZ blanks then 1", [] { return WriteAnalyticsSwitchText(u"  1"); }, true},
        {"SZ octal 010", [] { return WriteAnalyticsSwitchText(u"010"); }, true},
        {"SZ 0x0", [] { return WriteAnalyticsSwitchText(u"0x0"); }, false},
        {"SZ without a digit", [] { return WriteAnalyticsSwitchText(u"yes"); }, false},
        {"SZ empty", [] { return WriteAnalyticsSwitchText(u""); }, false},
        {"SZ too long to read", [&] { return WriteAnalyticsSwitchText(tooLong); }, true},
        {"BINARY", [&] { return WriteAnalyticsSwitch(REG_BINARY, binary, sizeof binary); }, false},
    };
    // A world per row keeps the value written by one row out of the next.
    for (const auto& c : cases) {
        thalgrim::testing::ScopedWorld world;
        ASSERT_TRUE(c.write()) << c.name;
        EXPECT_EQ(IsAnalyticsEnabled(), c.enabled) << c.name;
    }
}

// Follows the switch through to the wire: the same two events, one for each sink type, give two
// requests when enabled and none when disabled.
TEST(AnalyticsSwitch, DisabledSendsNothingAndHexTextSends) {
    const struct {
        const char* name;
        std::function<bool()> write;
        size_t requests;
    } cases[] = {
        {"DWORD 0", [] { return WriteAnalyticsSwitchNumber(0); }, 0},
        {"SZ 0x10", [] { return WriteAnalyticsSwitchText(u"0x10"); }, 2},
    };
    for (const auto& c : cases) {
        thalgrim::testing::ScopedWorld world;
        ASSERT_TRUE(c.write()) << c.name;
        HttpPeer collector;
        collector.SetDefault(HttpPeer::Bytes("", 204));
        ScopedEndpoints endpoints(collector);
        {
            // The switch and the endpoints must be in place before this line, and the journal is
            // read only after the block has destroyed the manager.
            AnalyticsManager manager;
            SendPageview("/install/");
            SendError("boom");
        }
        EXPECT_EQ(collector.Journal().size(), c.requests) << c.name;
    }
}

// Both factories return a fixed object, so comparing pointers shows which factory ran. The lookup
// of "ga" shows that names are case-sensitive.
TEST(SinkRegistry, KeepsTheFirstFactory) {
    SinkRegistry registry;
    auto first = std::make_shared<Sink>();
    auto second = std::make_shared<Sink>();
    EXPECT_TRUE(registry.Register("GA", [first] { return first; }));
    EXPECT_FALSE(registry.Register("GA", [second] { return second; }));
    EXPECT_EQ(registry.Create("GA"), first);
    EXPECT_EQ(registry.Create("ga"), nullptr);
    EXPECT_EQ(registry.Create("BI"), nullptr);
}

TEST(AnalyticsEventProcessor, RunsEveryClosureInOrderBeforeItEnds) {
    std::vector<int> ran;
    std::mutex lock;
    // Manual-reset and initially unsignalled, so it stays set once the closure has signalled it.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        AnalyticsEventProcessor processor;
        // A closure posted to an empty queue wakes the thread at once; it runs on "Analytics".
        std::string threadName;
        // The name is stored before SetEvent, so the test may read it without a lock once the wait
        // has succeeded.
        processor.Post([first, &threadName] {
            threadName = Velmora::Thread::GetCurrentThreadRecord()->name;
            SetEvent(first);
        });
        ASSERT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(threadName, "Analytics");
        for (int i = 0; i < 10; ++i) {
            // The counter is captured by value because the loop moves on before the closure runs.
            // The vector and the mutex are captured by reference, which works because they are
            // declared outside the block and outlive the processor.
            processor.Post([i, &ran, &lock] {
                std::lock_guard<std::mutex> guard(lock);
                ran.push_back(i);
            });
        }
    }
    CloseHandle(first);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Ten events while each reply takes 200 ms: all arrive, in posting order, before the manager's
// destruction returns.
TEST(AnalyticsManager, DestructionWaitsForEveryPostedRequest) {
    thalgrim::testing::ScopedWorld world;
    Collector collector;
    // Ten replies of 200 ms take about 2 s one after another, far below the default drain limit of
    // 20 s, so none may be dropped.
    collector.SetDelayMs(200);
    ScopedEndpoints endpoints(collector);
    {
        AnalyticsManager manager;
        for (int i = 0; i < 10; ++i) SendPageview("/page" + std::to_string(i) + "/");
    }
    const auto journal = collector.Records();
    ASSERT_EQ(journal.size(), 10u);
    for (size_t i = 0; i < journal.size(); ++i) {
        // The page path is percent-encoded in the body: "/page3/" appears as "&dp=%2Fpage3%2F".
        // Matching it by index checks the order as well as the arrival.
        EXPECT_NE(journal[i].body.find("&dp=%2Fpage" + std::to_string(i) + "%2F"), std::string::npos) << i;
    }
}

// A collector that never answers in time cannot hold the end of the process beyond the drain
// limit and the request under way.
TEST(AnalyticsManager, DrainAtShutdownIsBounded) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer collector;
    HttpReply stuck = HttpPeer::Bytes("", 204);
    // Far longer than the request limits set below, so a request ends by its timeout and not by a
    // reply.
    stuck.stallBeforeHeadersMs = 20000;
    collector.SetDefault(stuck);
    ScopedEndpoints endpoints(collector);
    LogCapture log;
    http::SetRequestTimeouts(2000, 400);
    // With 300 ms of draining and about 400 ms for each stalled request, the limit passes while
    // most of the 20 events are still queued.
    AnalyticsEventProcessor::SetShutdownDrainMs(300);
    const auto start = std::chrono::steady_clock::now();
    {
        AnalyticsManager manager;
        for (int i = 0; i < 20; ++i) SendError("stuck " + std::to_string(i));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Both settings are process-wide and would otherwise carry over into later tests; 0 brings
    // back the default drain limit.
    AnalyticsEventProcessor::SetShutdownDrainMs(0);
    http::SetRequestTimeouts(0, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(8));  // 20 requests of 400 ms would be 8 s
    EXPECT_LT(collector.Journal().size(), 20u);
    // The match stops at "count=" because the number dropped depends on timing.
    EXPECT_NE(log.Text().find("W [Analytics] Analytics shutdown took too long; queued requests dropped. count="),
              std::string::npos);
}

TEST(AnalyticsManager, AnEventAfterDestructionOnlyWarns) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer collector;
    ScopedEndpoints endpoints(collector);
    { AnalyticsManager manager; }
    EXPECT_EQ(CurrentAnalytics(), nullptr);
    // Capturing starts after the manager is gone, so the exact comparison below sees just what the
    // late event logs.
    LogCapture log;
    SendPageview("/late/");
    EXPECT_EQ(log.Text(), "W [Analytics] No sinks available for dispatch\n");
    EXPECT_TRUE(collector.Journal().empty());
}

// Writes every log line to standard error, where a death test looks for it.
class StderrSink : public qdra::log::Sink {
public:
    void WriteLine(const qdra::log::Entry& entry) override {
        std::fprintf(stderr, "[%s] %s\n", entry.source.c_str(), entry.message.c_str());
    }
};

TEST(AnalyticsManagerDeathTest, ASecondManagerIsFatal) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which suits a statement that starts the "Analytics" thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    thalgrim::testing::ScopedWorld world;
    // The sink is added inside the statement so that it exists in the child process, whose
    // standard error is matched against the pattern. The first manager must still be alive when
    // the second is constructed, since that overlap is what is fatal.
    EXPECT_DEATH(
        {
            qdra::log::SinkList::Get()->Add(new StderrSink);
            AnalyticsManager first;
            AnalyticsManager second;
        },
        "\\[Analytics\\] An Analytics instance already exists");
}

}  // namespace
}  // namespace qdp::analytics
