// Host selection over a set built on the test's thread: levels, busy, penalised, measured and
// unmeasured hosts, exploration, range entries and the bad-server flag, broken-data reports and
// the spreading of picks over servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/downloader/server_set_test_support.h"

namespace qdl {
namespace {

using detail::DlHostInfo;
using detail::DlRangeEntry;
using test_support::Address;
using test_support::DiagRecorder;
using test_support::SetWorld;

// Checks host selection by setting meters, penalties, fetch counts and range entries directly on
// the hosts and then looking at what SelectHosts returns. SelectionWorld supplies the names and
// addresses, Hosts gives pointers into the set so a test can prepare a host and compare it with a
// pick, and Select wraps the call and collects its outputs. Time is a fixed number passed in, so
// expiry and penalties are moved by changing that number and not by waiting. Where the order of
// picks is random, the tests compare sets or repeat the selection.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;
// Far enough from zero that a time more than a day (86,400 s) earlier is still positive.
const uint64_t kNow = 100000 * kS;

// The default size of 1000 is below the size at which exploration starts, so tests using it get no
// random re-measuring.
DownloadRequest Request(const char* path, uint64_t offset = 0, uint64_t size = 1000, uint32_t flags = 0) {
    DownloadRequest request;
    request.path = URL::FromPath(path);
    request.offset = offset;
    request.size = size;
    request.flags = flags;
    return request;
}

// A meter that has measured the rate over 3 s, last updated at `at`.
void Measure(DlHostInfo& host, double rate, uint64_t at = kNow) {
    host.meter.bytes = static_cast<uint64_t>(rate * 3);
    // Must reach kMeasuredTime, otherwise selection would treat the host as unmeasured and ignore
    // the rate.
    host.meter.elapsed = static_cast<int64_t>(3 * kS);
    host.meter.rate = rate;
    host.meter.lastUpdate = at;
}

// Touches only the penalty and leaves the meter alone, so measured and penalised can be combined
// freely.
void Penalise(DlHostInfo& host, const PenaltyParams& params, uint64_t now = kNow) {
    ApplyPenalty(host.penalty, params, static_cast<int64_t>(now), 1.0);
}

struct Picked {
    DownloadError error = DOWNLOAD_OK;
    std::vector<DlHostInfo*> hosts;
    uint32_t total = 0;
};

// The array takes four hosts, so wanted must not exceed 4 unless the limit inside SelectHosts is
// lower.
Picked Select(StandardDownloadServerSet& set, const DownloadRequest& request, uint32_t wanted = 4, bool fallback = false,
              std::vector<DlHostInfo*> exclude = {}, uint64_t now = kNow) {
    DlHostInfo* out[4] = {};
    // Starts at a non-zero value, so an empty pick can only come from SelectHosts having written
    // 0.
    uint32_t count = 99;
    Picked picked;
    picked.error = set.SelectHosts(request, now, out, &count, &picked.total, wanted, fallback, exclude.data(),
                                   static_cast<uint32_t>(exclude.size()));
    picked.hosts.assign(out, out + count);
    return picked;
}

// Hosts of the set's servers in order, all of them.
std::vector<DlHostInfo*> Hosts(StandardDownloadServerSet& set) {
    std::vector<DlHostInfo*> hosts;
    for (const auto& server : set.Servers()) {
        for (DlHostInfo& host : server->hosts) hosts.push_back(&host);
    }
    return hosts;
}

struct SelectionWorld : SetWorld {
    SelectionWorld() {
        resolver->names["a.test"] = {Address(1)};
        resolver->names["b.test"] = {Address(2)};
        resolver->names["c.test"] = {Address(3)};
        resolver->names["d.test"] = {Address(4)};
        // Two addresses under one name give one server with two hosts, which the tests on busy
        // hosts, penalties and spreading need.
        resolver->names["two.test"] = {Address(5), Address(6)};
        resolver->names["pair.test"] = {Address(7), Address(8)};
    }
};

// Four ways to get no host. Only an empty result with nothing pending and nothing excluded is an
// error; the other cases may still change, so they return OK.
TEST(HostSelection, AnEmptySetHasNothingUnlessAnInitialisationIsPendingOrHostsAreExcluded) {
    SelectionWorld world;
    auto set = world.MakeSet();
    Picked none = Select(*set, Request("f"));
    EXPECT_EQ(DOWNLOAD_ERR_NOT_AVAILABLE, none.error);
    EXPECT_TRUE(none.hosts.empty());
    EXPECT_EQ(0u, none.total);

    ServerParams params;
    params.url = URL("http://a.test");
    world.Add(*set, params);  // not drained: the initialisation is pending
    Picked waiting = Select(*set, Request("f"));
    EXPECT_EQ(DOWNLOAD_OK, waiting.error);
    EXPECT_TRUE(waiting.hosts.empty());
    world.Drain();

    DlHostInfo* only = Hosts(*set)[0];
    // The only host is skipped before it is counted, so nothing is found, but the non-empty
    // exclude list keeps the result from being an error.
    Picked excluded = Select(*set, Request("f"), 4, false, {only});
    EXPECT_EQ(DOWNLOAD_OK, excluded.error);
    EXPECT_TRUE(excluded.hosts.empty());

    // The set has a server, but not of the requested kind, so the snapshot is empty just as for an
    // empty set.
    Picked wrongKind = Select(*set, Request("f"), 4, true);
    EXPECT_EQ(DOWNLOAD_ERR_NOT_AVAILABLE, wrongKind.error) << "no fallback server";
}

// Busy hosts count towards the total, which is why it is 2 here although no host is returned, and
// why selection does not look at lower levels.
TEST(HostSelection, EveryHostBusyGivesNoHostButOk) {
    SelectionWorld world;
    auto set = world.MakeSet();
    world.Add(*set, "http://two.test");
    for (DlHostInfo* host : Hosts(*set)) host->activeFetches = 4;
    Picked busy = Select(*set, Request("f"));
    EXPECT_EQ(DOWNLOAD_OK, busy.error);
    EXPECT_TRUE(busy.hosts.empty());
    EXPECT_EQ(2u, busy.total);
    // One host is now an unmeasured candidate and the other still busy, so exactly one is
    // returned.
    Hosts(*set)[1]->activeFetches = 3;
    EXPECT_EQ(1u, Select(*set, Request("f")).hosts.size()) << "3 active fetches is not busy";
}

TEST(HostSelection, PenalisedHostsComeBackInTheSecondPassScoredBelowTheirRate) {
    // One measured host, penalised, two hosts wanted: nothing at any level, so the second pass
    // returns it alone.
    {
        SelectionWorld world;
        auto set = world.MakeSet();
        world.Add(*set, "http://a.test");
        DlHostInfo* host = Hosts(*set)[0];
        Measure(*host, 1000.0);
        // The first pass finds 0 hosts and no lower level exists. The second pass scores this
        // host, which makes the total 1.
        Penalise(*host, world.penalty);
        Picked picked = Select(*set, Request("f"));
        EXPECT_EQ(DOWNLOAD_OK, picked.error);
        ASSERT_EQ(1u, picked.hosts.size());
        EXPECT_EQ(host, picked.hosts[0]);
        EXPECT_EQ(1u, picked.total);
    }
    // Two measured hosts, one penalised: total 1 and 1 penalised, so the second pass runs and
    // gives its best host only, the healthy one.
    {
        SelectionWorld world;
        auto set = world.MakeSet();
        world.Add(*set, "http://two.test");
        std::vector<DlHostInfo*> hosts = Hosts(*set);
        Measure(*hosts[0], 1000.0);
        Measure(*hosts[1], 1000.0);
        // Both have rate 1000, but the penalised one scores at most 500 in the second pass, so the
        // healthy one wins there.
        Penalise(*hosts[0], world.penalty);
        Picked picked = Select(*set, Request("f"));
        ASSERT_EQ(1u, picked.hosts.size());
        EXPECT_EQ(hosts[1], picked.hosts[0]);
        EXPECT_EQ(2u, picked.total);
    }
    // With min hosts 1 the healthy host suffices and the penalised one stays out.
    {
        SelectionWorld world;
        auto set = world.MakeSet([](StandardDownloadServerSetParams& p) { p.minHosts = 1; });
        world.Add(*set, "http://two.test");
        std::vector<DlHostInfo*> hosts = Hosts(*set);
        // The rate is chosen so that the outcome depends on the second pass not running: even
        // penalised, this host would score at least 1250 there and beat the healthy one's 1000.
        Measure(*hosts[0], 5000.0);
        Measure(*hosts[1], 1000.0);
        Penalise(*hosts[0], world.penalty);
        Picked picked = Select(*set, Request("f"));
        ASSERT_EQ(1u, picked.hosts.size());
        EXPECT_EQ(hosts[1], picked.hosts[0]);
        EXPECT_EQ(1u, picked.total);
    }
}

// Calls Score directly on a host built without a set. The bounds follow from the formula: a
// quarter of the rate is fixed and another quarter shrinks with time left and count, so a
// penalised rate of 1000 gives between 250 and 500.
TEST(HostSelection, APenalisedScoreFallsWithTheRemainingPenaltyAndItsCount) {
    const PenaltyParams params;
    ServerParams serverParams;
    serverParams.url = URL("http://a.test");
    detail::DlServerInfo server(serverParams, {}, nullptr);
    DlHostInfo host(&server, Address(1));
    Measure(host, 1000.0);
    EXPECT_EQ(1000.0, host.Score(kNow, params, false));

    Penalise(host, params);  // count 1, 5 s to run
    // -1 is the mark for "penalised, leave out" when penalties are not ignored.
    EXPECT_EQ(-1.0, host.Score(kNow, params, false));
    double previous = host.Score(kNow, params, true);
    EXPECT_LE(previous, 500.0);
    EXPECT_GT(previous, 250.0);
    // Less penalty left: a higher score, never above half the rate while penalised.
    const double later = host.Score(kNow + 4 * kS, params, true);
    EXPECT_GT(later, previous);
    EXPECT_LE(later, 500.0);
    // More penalties and more time left: lower.
    for (int i = 0; i < 4; ++i) Penalise(host, params);
    const double heavy = host.Score(kNow, params, true);
    EXPECT_LT(heavy, previous);
    EXPECT_GT(heavy, 250.0);
    EXPECT_EQ(1000.0, host.Score(kNow + 1000 * kS, params, true)) << "after the penalty a host scores its rate";
}

// The number of unmeasured hosts against measured ones decides: more unmeasured means only those
// are returned, otherwise the measured best leads and one unmeasured host follows.
TEST(HostSelection, UnmeasuredHostsAreTriedBesideOrInsteadOfTheMeasuredBest) {
    // Three unmeasured hosts and one measured: the unmeasured ones, without the measured best.
    {
        SelectionWorld world;
        auto set = world.MakeSet();
        for (const char* url : {"http://a.test", "http://b.test", "http://c.test", "http://d.test"}) world.Add(*set, url);
        std::vector<DlHostInfo*> hosts = Hosts(*set);
        // Leaves three candidates against one scored host, so the measured one counts in the total
        // of 4 but is not picked.
        Measure(*hosts[3], 1000.0);
        Picked picked = Select(*set, Request("f"));
        EXPECT_EQ(4u, picked.total);
        // A set, because the candidates come back in random order.
        const std::set<DlHostInfo*> got(picked.hosts.begin(), picked.hosts.end());
        EXPECT_EQ((std::set<DlHostInfo*>{hosts[0], hosts[1], hosts[2]}), got);
        EXPECT_EQ(2u, Select(*set, Request("f"), 2).hosts.size()) << "never more than wanted";
    }
    // One unmeasured and two measured: the best measured host first, then the unmeasured one.
    {
        SelectionWorld world;
        auto set = world.MakeSet();
        for (const char* url : {"http://a.test", "http://b.test", "http://c.test"}) world.Add(*set, url);
        std::vector<DlHostInfo*> hosts = Hosts(*set);
        Measure(*hosts[0], 1000.0);
        Measure(*hosts[1], 3000.0);
        Picked picked = Select(*set, Request("f"));
        ASSERT_EQ(2u, picked.hosts.size());
        // One candidate against two scored hosts: here the order is fixed, with the faster
        // measured host in front.
        EXPECT_EQ(hosts[1], picked.hosts[0]);
        EXPECT_EQ(hosts[2], picked.hosts[1]);
        // With room for one host the second place is dropped.
        ASSERT_EQ(1u, Select(*set, Request("f"), 1).hosts.size());
    }
}

// Covers level order and the split between primary and fallback servers. In these Add calls the
// number is the priority and true marks a fallback server.
TEST(HostSelection, HigherPriorityServersComeFirstAndLowerOnesServeWhenTheyHaveNothing) {
    SelectionWorld world;
    auto set = world.MakeSet();
    world.Add(*set, "http://a.test", 0);
    world.Add(*set, "http://b.test", 5);
    world.Add(*set, "http://c.test", 5, true);
    std::vector<DlHostInfo*> hosts = Hosts(*set);
    Picked top = Select(*set, Request("f"));
    ASSERT_EQ(1u, top.hosts.size());
    EXPECT_EQ(hosts[1], top.hosts[0]);
    // With b.test excluded, level 5 yields nothing; the fallback server at that level was never in
    // the snapshot. The selection repeats with a limit of 4 and arrives at level 0.
    Picked lower = Select(*set, Request("f"), 4, false, {hosts[1]});
    ASSERT_EQ(1u, lower.hosts.size());
    EXPECT_EQ(hosts[0], lower.hosts[0]);
    Picked fallback = Select(*set, Request("f"), 4, true);
    ASSERT_EQ(1u, fallback.hosts.size());
    EXPECT_EQ(hosts[2], fallback.hosts[0]);
}

// Exploration needs a request above the size limit, an old record and a one in ten chance. The
// size limit itself, 16384, does not qualify, while 16385 does.
TEST(HostSelection, OnlyLargeRequestsReMeasureAHostWhoseRecordIsOld) {
    SelectionWorld world;
    auto set = world.MakeSet();
    world.Add(*set, "http://a.test");
    world.Add(*set, "http://b.test");
    std::vector<DlHostInfo*> hosts = Hosts(*set);
    // One second more than a day, which has to exceed the age at which a record may be measured
    // again.
    const uint64_t old = kNow - 86'401 * kS;
    Measure(*hosts[0], 5000.0, old);
    Measure(*hosts[1], 1000.0, old);
    // Many repeats, since a single selection that does not explore would prove nothing about a
    // random choice.
    for (int i = 0; i < 300; ++i) {
        Picked picked = Select(*set, Request("f", 0, 16384));
        ASSERT_EQ(1u, picked.hosts.size());
        ASSERT_EQ(hosts[0], picked.hosts[0]);
    }
    // The slower host's record is untouched, so none of the small requests reset it.
    EXPECT_EQ(1000.0, hosts[1]->meter.rate);
    // One in ten larger requests re-measures: in 300 tries it happens (miss chance about 2e-14).
    bool explored = false;
    // Stops at the first exploration, because from then on the slower host counts as unmeasured
    // and would be a candidate in each selection.
    for (int i = 0; i < 300 && !explored; ++i) {
        Picked picked = Select(*set, Request("f", 0, 16385));
        explored = picked.hosts.size() == 2;
        if (explored) {
            // The best host stays in front; the host to be measured again is only added beside it.
            EXPECT_EQ(hosts[0], picked.hosts[0]);
            EXPECT_EQ(hosts[1], picked.hosts[1]);
        }
    }
    EXPECT_TRUE(explored);
    EXPECT_EQ(0u, hosts[1]->meter.bytes) << "its record was discarded";
    EXPECT_EQ(kNow, hosts[1]->meter.lastUpdate);
}

// Entries are built from full URLs and matched against requests, covering range borders,
// open-ended sizes and differing paths and queries.
TEST(HostSelection, RangeEntriesMatchOverlappingHalfOpenRangesOfTheSameResource) {
    // The first five rows probe the borders of bytes 100 to 199. In the last row the entry's end
    // wraps round to 89, so the entry runs to the end of the resource, and a request for bytes 0
    // to 4 still lies before it.
    const struct {
        const char* entryPath;
        uint64_t entryOffset, entrySize;
        const char* requestPath;
        uint64_t requestOffset, requestSize;
        bool matches;
    } cases[] = {
        {"f", 100, 100, "f", 200, 10, false},
        {"f", 100, 100, "f", 150, 10, true},
        {"f", 100, 100, "f", 90, 10, false},
        {"f", 100, 100, "f", 90, 11, true},
        {"f", 100, 100, "f", 0, kDownloadSizeAll, true},
        {"f", 100, kDownloadSizeAll, "f", 5000, 10, true},
        {"f", 0, kDownloadSizeAll, "f", 123, 4, true},
        {"f", 0, kDownloadSizeAll, "g", 123, 4, false},
        {"f?v=1", 0, kDownloadSizeAll, "f?v=1", 0, 4, true},
        {"f?v=1", 0, kDownloadSizeAll, "f?v=2", 0, 4, false},
        {"f?v=1", 0, kDownloadSizeAll, "f", 0, 4, false},
        {"f", 0, kDownloadSizeAll, "f?v=1", 0, 4, false},
        {"f", UINT64_MAX - 10, 100, "f", 0, 5, false},
    };
    for (const auto& c : cases) {
        DownloadRequest entryRequest;
        entryRequest.path = URL((std::string("http://h/") + c.entryPath).c_str());
        entryRequest.offset = c.entryOffset;
        entryRequest.size = c.entrySize;
        const DlRangeEntry entry = DlRangeEntry::FromRequest(entryRequest, kNow);
        EXPECT_EQ(nullptr, entry.url.GetHost()) << "only the path and query are kept";
        DownloadRequest request;
        request.path = URL((std::string("http://h/") + c.requestPath).c_str());
        request.offset = c.requestOffset;
        request.size = c.requestSize;
        EXPECT_EQ(c.matches, entry.Matches(request))
            << c.entryPath << " " << c.entryOffset << "+" << c.entrySize << " vs " << c.requestPath << " "
            << c.requestOffset << "+" << c.requestSize;
    }
    // An entry made from a URL alone covers the whole resource, so any offset and size match.
    const DlRangeEntry whole = DlRangeEntry::FromUrl(URL("http://h/f?v=1"), kNow);
    EXPECT_EQ(0u, whole.offset);
    EXPECT_EQ(kDownloadSizeAll, whole.size);
    DownloadRequest sameQuery;
    // A different host name on purpose: matching looks at path and query only.
    sameQuery.path = URL("http://other/f?v=1");
    sameQuery.offset = 77;
    sameQuery.size = 3;
    EXPECT_TRUE(whole.Matches(sameQuery));
}

// Follows range entries through their life in three sets: unavailable ranges for any request,
// retry ranges in a set with only fallback servers, and retry ranges in a set with a primary
// server.
TEST(HostSelection, AListedRangeSkipsTheHostAndFlagsItsServerUntilTheEntryExpires) {
    SelectionWorld world;
    DiagRecorder log;
    auto set = world.MakeSet();
    world.Add(*set, "http://a.test");
    world.Add(*set, "http://b.test");
    std::vector<DlHostInfo*> hosts = Hosts(*set);
    hosts[0]->unavailable.push_back(DlRangeEntry::FromUrl(URL::FromPath("f"), kNow + kS));
    // Selects twice so that the log count below shows the warning appears once, when the flag is
    // first set, and not again.
    for (int i = 0; i < 2; ++i) {
        Picked picked = Select(*set, Request("f"));
        ASSERT_EQ(1u, picked.hosts.size());
        EXPECT_EQ(hosts[1], picked.hosts[0]);
    }
    EXPECT_TRUE(hosts[0]->server->bad);
    EXPECT_EQ(1u, log.Count("Selected as a bad server 'http://a.test' by '127.0.0.1:80' (0, 1000)"));
    EXPECT_EQ(2u, Select(*set, Request("g")).hosts.size()) << "other resources are not affected";

    // An entry expiring exactly now is gone before the host is examined.
    EXPECT_EQ(2u, Select(*set, Request("f"), 4, false, {}, kNow + kS).hosts.size());
    EXPECT_TRUE(hosts[0]->unavailable.empty());

    // Retry ranges count only for retry requests in a set without primary servers, and their
    // expiry clears the server's flag.
    SelectionWorld fallbackWorld;
    auto fallbackSet = fallbackWorld.MakeSet();
    fallbackWorld.Add(*fallbackSet, "http://a.test", 0, true);
    fallbackWorld.Add(*fallbackSet, "http://b.test", 0, true);
    std::vector<DlHostInfo*> fallbackHosts = Hosts(*fallbackSet);
    fallbackHosts[0]->retryRanges.push_back(DlRangeEntry::FromRequest(Request("f", 0, 1000), kNow + kS));
    // Without the retry flag the stored retry range is ignored, so both hosts are returned.
    EXPECT_EQ(2u, Select(*fallbackSet, Request("f"), 4, true).hosts.size());
    Picked retry = Select(*fallbackSet, Request("f", 0, 1000, DOWNLOAD_FLAG_RETRY), 4, true);
    ASSERT_EQ(1u, retry.hosts.size());
    EXPECT_EQ(fallbackHosts[1], retry.hosts[0]);
    EXPECT_TRUE(fallbackHosts[0]->server->bad);
    // The request is for another path; examining the hosts is enough to drop the expired entry and
    // clear the flag.
    Select(*fallbackSet, Request("g"), 4, true, {}, kNow + kS);
    EXPECT_FALSE(fallbackHosts[0]->server->bad);

    // With a primary server the retry goes back to the host that served it: a set of one
    // primary host (the setup's usual content server) must still have a host for the next retry.
    SelectionWorld primaryWorld;
    auto primarySet = primaryWorld.MakeSet();
    primaryWorld.Add(*primarySet, "http://a.test");
    DlHostInfo* only = Hosts(*primarySet)[0];
    only->retryRanges.push_back(DlRangeEntry::FromRequest(Request("f", 0, 1000), kNow + kS));
    Picked again = Select(*primarySet, Request("f", 0, 1000, DOWNLOAD_FLAG_RETRY));
    ASSERT_EQ(1u, again.hosts.size());
    EXPECT_EQ(only, again.hosts[0]);
    // The range was not counted against the host, so its server is not flagged either.
    EXPECT_FALSE(only->server->bad);
}

// Both hosts hold the same matching range, so the kind of server is the only difference that
// decides what is reported.
TEST(HostSelection, BrokenDataIsReportedForRetryRequestsOnFallbackServersOnly) {
    SelectionWorld world;
    DiagRecorder log;
    auto set = world.MakeSet();
    world.Add(*set, "http://a.test", 0, true);
    world.Add(*set, "http://b.test", 0, false);
    std::vector<DlHostInfo*> hosts = Hosts(*set);
    for (DlHostInfo* host : hosts) host->retryRanges.push_back(DlRangeEntry::FromRequest(Request("f", 0, 1000), kNow + kS));

    Select(*set, Request("f", 0, 1000));
    EXPECT_EQ(0u, log.Count("broken"));
    // This asks for primary servers, yet the fallback server is reported: the report goes over all
    // servers of the set before the wanted kind is picked out.
    Select(*set, Request("f", 0, 1000, DOWNLOAD_FLAG_RETRY));
    EXPECT_EQ(1u, log.Count("|error=broken|host=a.test|addr=127.0.0.1:80|path=f|offset=0|size=1000"));
    EXPECT_EQ(1u, log.Count("broken data a.test(127.0.0.1:80): f 0 1000"));
    EXPECT_EQ(0u, log.Count("host=b.test"));
    EXPECT_EQ(0u, log.Count("broken data b.test"));
}

// Four unmeasured hosts on two servers get the sort keys 0, 1, 4 and 5, so the first two picks
// come from different servers whichever server is ranked first.
TEST(HostSelection, PicksAreSpreadOverServersBeforeAnyServerGivesASecondHost) {
    SelectionWorld world;
    auto set = world.MakeSet();
    world.Add(*set, "http://two.test");
    world.Add(*set, "http://pair.test");
    std::set<DlHostInfo*> firsts;
    // Repeated because server ranks and host order are drawn anew in each selection, and the rule
    // must hold for each draw.
    for (int i = 0; i < 50; ++i) {
        Picked picked = Select(*set, Request("f"));
        // Four hosts are wanted and four are candidates, so the 3 comes from the upper limit
        // inside SelectHosts.
        ASSERT_EQ(3u, picked.hosts.size());
        EXPECT_NE(picked.hosts[0]->server, picked.hosts[1]->server) << "each server's first candidate comes first";
        EXPECT_EQ(3u, std::set<DlHostInfo*>(picked.hosts.begin(), picked.hosts.end()).size());
        firsts.insert(picked.hosts[0]);
    }
    EXPECT_GE(firsts.size(), 1u);
}

}  // namespace
}  // namespace qdl
