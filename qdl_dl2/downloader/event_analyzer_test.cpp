/*
 * Drives the analyzer with a hand-set clock and checks which counter each pairing raises, what is
 * reported and when the countermeasure is called. Events from Success share one path and range by
 * default, so a test varies just the address, digest or fallback flag it is about. Order matters
 * throughout, since each new event is compared with the oldest unpaired match.
 */
#include "qdl_dl2/downloader/event_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

using namespace qdl;

constexpr uint64_t kS = 1000000000;

// Global because the analyzer takes a plain function pointer, which cannot carry state.
uint64_t g_now = 0;
uint64_t TestClock() { return g_now; }

using Recorder = test_support::DiagRecorder;

struct Countermeasure : IStandardCountermeasure {
    void EnableNoCacheTier(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

FetchEvent Success(const char* address, const char* md5, bool fallback = false, const char* path = "/data/ab") {
    FetchEvent event;
    event.path = path;
    event.offset = 100;
    event.size = 50;
    event.fallback = fallback;
    event.fields[FetchEvent::FIELD_ADDRESS] = address;
    event.fields[FetchEvent::FIELD_MD5] = md5;
    event.fields[FetchEvent::FIELD_RESULT] = "DOWNLOAD_OK";
    return event;
}

class EventAnalyzerTest : public ::testing::Test {
protected:
    // Resets what an earlier test advanced. At 1000 s the pairing window starts at 700 s, so its
    // clamp to zero does not come into play.
    void SetUp() override { g_now = 1000 * kS; }
    Countermeasure countermeasure;
    // Declared after countermeasure, whose address it takes.
    StandardEventAnalyzer analyzer{StandardEventAnalyzer::kAnalyzeFlag, &countermeasure, &TestClock};
};

TEST_F(EventAnalyzerTest, KeepsTheNewest128) {
    // Distinct paths keep the events from pairing; the 129th pushes out the first.
    for (int i = 0; i < 129; ++i) analyzer.AddEvent(Success("10.0.0.1:80", "aa", false, ("/p" + std::to_string(i)).c_str()), false);
    EXPECT_EQ(analyzer.HistorySize(), 128u);
}

TEST_F(EventAnalyzerTest, SameContentFromAnotherAddressIsFlaggedThenFailed) {
    Recorder recorder;
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), false);
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), false);  // same address: nothing, the walk goes on
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 0u);
    // The walk starts at the oldest event, so this pairs with the first one and consumes it.
    analyzer.AddEvent(Success("10.0.0.2:80", "aa"), false);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);
    analyzer.AddEvent(Success("10.0.0.3:80", "aa"), false);  // pairs with the second, still unpaired
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 2u);
    analyzer.AddEvent(Success("10.0.0.4:80", "aa"), false);  // pairs with the third event
    analyzer.AddEvent(Success("10.0.0.5:80", "aa"), false);  // pairs with the fourth
    // Six events give four detections, as the first two add none.
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 4u);

    std::vector<std::string> analytic, logged;
    for (const auto& r : recorder.records) (r.channel == "analytic" ? analytic : logged).push_back(r.text);
    ASSERT_EQ(analytic.size(), 4u);
    // The text before the pattern holds the source position, so it is cut off before comparing.
    EXPECT_EQ(analytic[0].substr(analytic[0].find("|pattern")),
              "|pattern=transparentProxy|path=/data/ab|offset=100|size=50|status=FLAGGED|host_one=10.0.0.2:80|host_two=10.0.0.1:80|fallback=false");
    EXPECT_EQ(analytic[0].rfind("level=WARNING|subsystem=qdl_downloader|source=", 0), 0u) << analytic[0];
    // The path was already reported once, which turns FLAGGED into FAILED.
    EXPECT_NE(analytic[1].find("status=FAILED"), std::string::npos);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_NE(logged[0].find("transparent proxy /data/ab: FLAGGED 10.0.0.2:80 10.0.0.1:80 false"), std::string::npos) << logged[0];
    // Without a primary server the countermeasure is not called, however many detections there
    // are.
    EXPECT_TRUE(countermeasure.paths.empty());
}

TEST_F(EventAnalyzerTest, FailuresAreStoredOnlyAndAnalysisCanBeOff) {
    FetchEvent failed;
    failed.path = "/data/ab";
    failed.offset = 100;
    failed.size = 50;
    failed.fields[FetchEvent::FIELD_RESULT] = "DOWNLOAD_ERR_NOT_AVAILABLE";
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), false);
    // Without address and digest it neither starts a comparison nor serves as the earlier half of
    // a pair.
    analyzer.AddEvent(failed, false);
    analyzer.AddEvent(Success("10.0.0.2:80", "aa"), false);  // the failure is skipped, the first pairs
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);

    StandardEventAnalyzer off(0, &countermeasure, &TestClock);
    off.AddEvent(Success("10.0.0.1:80", "aa"), false);
    off.AddEvent(Success("10.0.0.2:80", "aa"), false);
    EXPECT_EQ(off.GetCounters().tier1Failed, 0u);
    EXPECT_EQ(off.HistorySize(), 2u);
}

TEST_F(EventAnalyzerTest, PrimaryServersCompareTheFirstMatchOnly) {
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), true);
    // The digest differs, yet this counts: with a primary server a repeated range is enough.
    analyzer.AddEvent(Success("10.0.0.2:80", "bb"), true);  // from a primary server: no-cache tier
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);
    EXPECT_EQ(countermeasure.paths, std::vector<std::string>{"/data/ab"});

    // From a fallback server: the first (still unpaired) event is compared and consumed.
    analyzer.AddEvent(Success("10.0.0.9:80", "aa", true), true);
    // The primary repeat left the first event unconsumed, so this fallback copy finds it, with the
    // equal digest "aa".
    EXPECT_EQ(analyzer.GetCounters().tier2Failed, 1u);
    analyzer.AddEvent(Success("10.0.0.9:80", "cc", true), true);  // pairs with the second: other MD5
    EXPECT_EQ(analyzer.GetCounters().success, 1u);

    const struct {
        const char* address;
        const char* md5;
        uint64_t StandardEventAnalyzer::Counters::*counter;
    } fallbackPairs[] = {
        {"10.0.0.7:80", "dd", &StandardEventAnalyzer::Counters::sameMD5other},
        {"10.0.0.8:80", "dd", &StandardEventAnalyzer::Counters::sameMD5same},
        {"10.0.0.8:80", "ee", &StandardEventAnalyzer::Counters::diffMD5same},
        {"10.0.0.6:80", "ff", &StandardEventAnalyzer::Counters::diffMD5other},
    };
    StandardEventAnalyzer both(StandardEventAnalyzer::kAnalyzeFlag, nullptr, &TestClock);
    for (const auto& pair : fallbackPairs) {
        both.AddEvent(Success("10.0.0.8:80", "dd", true), true);
        both.AddEvent(Success(pair.address, pair.md5, true), true);
        EXPECT_EQ(both.GetCounters().*pair.counter, 1u) << pair.address << " " << pair.md5;
    }
}

TEST_F(EventAnalyzerTest, PairsWithin300Seconds) {
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), false);
    g_now += 300 * kS;  // exactly 300 s: still compared
    // The window now starts at 1300 s - 300 s = 1000 s, which is the first event's own stamp and
    // not older than it.
    analyzer.AddEvent(Success("10.0.0.2:80", "aa"), false);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);

    StandardEventAnalyzer later(StandardEventAnalyzer::kAnalyzeFlag, nullptr, &TestClock);
    later.AddEvent(Success("10.0.0.1:80", "aa"), false);
    // The first event here is stamped 1300 s and the window starts one nanosecond after that, so
    // it is skipped.
    g_now += 300 * kS + 1;
    later.AddEvent(Success("10.0.0.2:80", "aa"), false);
    EXPECT_EQ(later.GetCounters().tier1Failed, 0u);
}

TEST_F(EventAnalyzerTest, OtherRangesAndPathsNeverPair) {
    FetchEvent otherRange = Success("10.0.0.2:80", "aa");
    // Only the offset and address differ from the event before; size, path and digest match, so
    // the offset alone prevents the pair.
    otherRange.offset = 0;
    analyzer.AddEvent(Success("10.0.0.1:80", "aa"), false);
    analyzer.AddEvent(otherRange, false);
    analyzer.AddEvent(Success("10.0.0.2:80", "aa", false, "/data/cd"), false);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 0u);
}

}  // namespace
