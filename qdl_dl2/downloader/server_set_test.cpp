// Download server sets: servers turned into hosts (by proxy look-up or name resolution),
// updates of known servers, host limits, refreshes, the set-wide meter and limit, and the
// performance record each host leaves.
#include "qdl_dl2/downloader/server_set.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/downloader/server_set_test_support.h"

namespace qdl {
namespace {

using test_support::Address;
using test_support::DiagRecorder;
using test_support::SetWorld;

// Apart from the host-limit test, which drives a DlServerInfo directly, the tests build a
// SetWorld, whose resolver and proxy tables decide which hosts an added server gets. A table entry
// has to be in place before the dispatcher is drained, because that is when the initialisation
// asks for it. Adding by URL string drains at once, while adding by ServerParams leaves the work
// queued, which lets a test look at the state in between. Times are made-up nanosecond values
// passed in by hand, so no test waits for a clock. A DiagRecorder has to exist before the action
// whose records it counts.
constexpr uint64_t kMs = 1000000;

// Servers are matched by URL: the second add finds the existing entry, rewrites its settings and
// completes without going through the dispatcher.
TEST(ServerSet, AddingTheSameUrlAgainRewritesItsSettingsAndStartsNoResolution) {
    SetWorld world;
    world.resolver->names["multi.test"] = {Address(2), Address(3)};
    auto set = world.MakeSet();
    auto first = world.Add(*set, "http://multi.test:8080");
    ASSERT_TRUE(first->done);
    EXPECT_EQ(DOWNLOAD_OK, first->error);
    EXPECT_EQ(2u, first->hostCount);
    ASSERT_EQ(1u, world.resolver->requests.size());

    ServerParams again;
    again.url = URL("http://multi.test:8080");
    again.priority = 7;
    again.fallback = true;
    again.maxhosts = 1;
    // This overload does not drain, so done being set here can only come from a completion run
    // inside AddServer.
    auto second = world.Add(*set, again);
    EXPECT_TRUE(second->done) << "done runs before AddServer returns";
    EXPECT_EQ(DOWNLOAD_OK, second->immediate);
    // The count covers the hosts known, not those usable, so the new limit of 1 does not lower it.
    EXPECT_EQ(2u, second->hostCount);
    // Draining first would bring out a resolution that had merely been queued, so the unchanged
    // request count means something.
    world.Drain();
    EXPECT_EQ(1u, world.resolver->requests.size()) << "no second resolution";

    auto servers = set->Servers();
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ(7, servers[0]->priority.load());
    EXPECT_TRUE(servers[0]->fallback.load());
    EXPECT_EQ(1u, servers[0]->maxhosts.load());
    // The only server has just become a fallback, and fallback servers are not counted as primary.
    EXPECT_EQ(0u, set->CountPrimaryServers());
}

// Exercises the atomics: one thread rewrites a known server while this one, acting as the network
// thread, selects from it. A thread sanitizer makes the test most useful.
TEST(ServerSet, SettingsRewrittenFromAnotherThreadWhileSelectionReadsThem) {
    SetWorld world;
    world.resolver->names["multi.test"] = {Address(2), Address(3)};
    auto set = world.MakeSet();
    world.Add(*set, "http://multi.test");
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            ServerParams params;
            params.url = URL("http://multi.test");
            // Priority cycles through 0, 1 and 2 and the limit alternates between 1 and 2. The
            // limit never reaches 0, which would allow no host at all.
            params.priority = i % 3;
            params.maxhosts = 1 + i % 2;
            set->AddServer(params);
        }
    });
    DownloadRequest request;
    request.path = URL::FromPath("f");
    request.size = 100;
    uint32_t selected = 0;
    for (int i = 0; i < 2000; ++i) {
        detail::DlHostInfo* out[3];
        uint32_t count = 0, total = 0;
        // The server stays a primary one with hosts throughout, so every round must return
        // DOWNLOAD_OK whichever settings it happens to read. The array of 3 matches both maxWanted
        // and the most hosts a selection returns.
        EXPECT_EQ(DOWNLOAD_OK, set->SelectHosts(request, 1000 * kMs, out, &count, &total, 3, false, nullptr, 0));
        selected += count;
    }
    // The thread must be joined on every path, since destroying a joinable std::thread terminates
    // the process. The loop above therefore uses EXPECT, which carries on, and not ASSERT, which
    // would return early.
    writer.join();
    EXPECT_GT(selected, 0u);
    EXPECT_EQ(1u, set->Servers().size());
}

// A port in the URL wins over the scheme. Without one, https gives 443 and the other schemes tried
// here give 80, ftp included. The last case has no scheme, yet its host and port are still told
// apart.
TEST(ServerSet, ThePortAsksTheResolverFor443Or80WhenTheUrlHasNone) {
    const struct {
        const char* url;
        const char* service;
    } cases[] = {
        {"https://a.test", "443"},
        {"http://a.test", "80"},
        {"ftp://a.test", "80"},
        {"https://a.test:8443", "8443"},
        {"a.test:81", "81"},
    };
    for (const auto& c : cases) {
        // A fresh world for each case keeps requests[0] the request of that case.
        SetWorld world;
        world.resolver->names["a.test"] = {Address(1)};
        auto set = world.MakeSet();
        auto result = world.Add(*set, c.url);
        ASSERT_EQ(1u, world.resolver->requests.size()) << c.url;
        EXPECT_EQ(c.service, world.resolver->requests[0].service) << c.url;
        EXPECT_EQ("a.test", world.resolver->requests[0].host) << c.url;
        EXPECT_EQ(1u, result->hostCount) << c.url;
    }
}

TEST(ServerSet, TheHostLimitLeavesTheNewestAddressesUsable) {
    const struct {
        uint32_t maxhosts;
        std::vector<bool> usable;  // hosts in the order they were added
    } cases[] = {
        {0, {false, false, false}},
        {1, {false, false, true}},
        {2, {false, true, true}},
        {ServerParams::kNoHostLimit, {true, true, true}},
    };
    for (const auto& c : cases) {
        ServerParams params;
        params.url = URL("http://multi.test");
        params.maxhosts = c.maxhosts;
        // UpdateHosts needs neither the owning set nor a fetcher, so both stay empty.
        detail::DlServerInfo server(params, {}, nullptr);
        // The result counts hosts appended, not hosts usable, so it is 2 even when the limit is 0.
        EXPECT_EQ(2u, server.UpdateHosts({Address(2), Address(3)}, false));
        // A later resolution drops 127.0.0.2 and brings 127.0.0.4: known hosts stay, in place.
        EXPECT_EQ(1u, server.UpdateHosts({Address(3), Address(4)}, false));
        ASSERT_EQ(3u, server.hosts.size());
        EXPECT_EQ(3u, server.hostCount.load());
        std::vector<bool> usable;
        for (const auto& host : server.hosts) usable.push_back(host.usable);
        EXPECT_EQ(c.usable, usable) << c.maxhosts;
        EXPECT_TRUE(server.hosts[0].address == Address(2));
        EXPECT_NE(server.hosts[0].id, server.hosts[1].id);
    }
}

TEST(ServerSet, ProxyAddressesBecomeTheHostsOfHttpAndHttpsServers) {
    SetWorld world;
    // The resolver could answer for both names too, so finding no request for them shows that it
    // was not asked, not that it failed.
    world.resolver->names["a.test"] = {Address(1)};
    world.resolver->names["s.test"] = {Address(5)};
    world.proxy->proxies["a.test"] = {Address(9, 3128)};
    world.proxy->proxies["s.test"] = {Address(9, 3128)};
    // MakeSet leaves the proxy service out by default, so a test that wants proxies has to connect
    // it here.
    auto set = world.MakeSet([&](StandardDownloadServerSetParams& p) { p.proxyInfoService = world.proxy; });
    DiagRecorder log;
    auto plain = world.Add(*set, "http://a.test");
    EXPECT_EQ(1, world.proxy->lookups);
    EXPECT_EQ(0u, world.resolver->RequestsFor("a.test")) << "a proxy answer skips name resolution";
    EXPECT_EQ(1u, plain->hostCount);
    // The host takes the proxy's own port, 3128, and not the 80 that the URL's scheme would give.
    EXPECT_EQ(1u, log.Count("adding proxy network address 127.0.0.9:3128 for server http://a.test"));

    // TLS servers are asked for too: the fetcher reaches them through a tunnel.
    auto secure = world.Add(*set, "https://s.test");
    EXPECT_EQ(2, world.proxy->lookups);
    EXPECT_EQ(0u, world.resolver->RequestsFor("s.test"));
    EXPECT_EQ(1u, log.Count("adding proxy network address 127.0.0.9:3128 for server https://s.test"));

    auto servers = set->Servers();
    ASSERT_EQ(2u, servers.size());
    EXPECT_TRUE(servers[0]->viaProxy.load());
    EXPECT_TRUE(servers[1]->viaProxy.load());
    EXPECT_TRUE(set->AllServersInitialized());

    // No proxy for the URL: resolved as usual.
    world.resolver->names["b.test"] = {Address(6)};
    auto direct = world.Add(*set, "http://b.test");
    // The service is asked for this server as well; its empty list is what sends the
    // initialisation on to the resolver.
    EXPECT_EQ(3, world.proxy->lookups);
    EXPECT_EQ(1u, world.resolver->RequestsFor("b.test"));
    EXPECT_EQ(1u, direct->hostCount);
}

// Proxied servers are refreshed when includeProxied is set, and direct ones unless both flags are.
// onlyProxied alone therefore acts like no flag at all, as the last case shows.
TEST(ServerSet, RefreshServersChoosesServersByTheirProxyFlag) {
    const struct {
        bool includeProxied, onlyProxied;
        size_t proxied, direct;  // resolutions started for each server
    } cases[] = {
        {false, false, 0, 1},
        {true, false, 1, 1},
        {true, true, 1, 0},
        {false, true, 0, 1},
    };
    for (const auto& c : cases) {
        SetWorld world;
        world.resolver->names["p.test"] = {Address(1)};
        world.resolver->names["d.test"] = {Address(2)};
        world.proxy->proxies["p.test"] = {Address(9, 3128)};
        auto set = world.MakeSet([&](StandardDownloadServerSetParams& p) { p.proxyInfoService = world.proxy; });
        world.Add(*set, "http://p.test");
        // A refresh goes by the flag stored on the server, so emptying the table does not turn
        // p.test into a direct server.
        world.proxy->proxies.clear();
        world.Add(*set, "http://d.test");
        ASSERT_EQ(0u, world.resolver->RequestsFor("p.test"));
        ASSERT_EQ(1u, world.resolver->RequestsFor("d.test"));
        set->RefreshServers(c.includeProxied, c.onlyProxied);
        world.Drain();
        EXPECT_EQ(c.proxied, world.resolver->RequestsFor("p.test")) << c.includeProxied << c.onlyProxied;
        // The extra one is the resolution made when d.test was added.
        EXPECT_EQ(c.direct + 1, world.resolver->RequestsFor("d.test")) << c.includeProxied << c.onlyProxied;
        EXPECT_EQ(2, world.proxy->lookups) << "a refresh never asks the proxy service";
    }
    // A refreshed proxied server gains its direct address beside the proxy's.
    SetWorld world;
    world.resolver->names["p.test"] = {Address(1)};
    world.proxy->proxies["p.test"] = {Address(9, 3128)};
    auto set = world.MakeSet([&](StandardDownloadServerSetParams& p) { p.proxyInfoService = world.proxy; });
    world.Add(*set, "http://p.test");
    set->RefreshServers(true, true);
    world.Drain();
    EXPECT_EQ(2u, set->Servers()[0]->hostCount.load());
}

// A failed server still runs its done action and counts as initialised; otherwise one bad name
// would keep AllServersInitialized false for good.
TEST(ServerSet, FailedInitialisationsCompleteTheServerWithTheirError) {
    SetWorld world;
    DiagRecorder log;
    auto set = world.MakeSet();
    auto unknown = world.Add(*set, "http://nowhere.test");
    EXPECT_TRUE(unknown->done);
    EXPECT_EQ(DOWNLOAD_ERR_NAME_RESOLUTION_FAILED, unknown->error);
    EXPECT_EQ(0u, unknown->hostCount);
    EXPECT_EQ(1u, log.Count("name resolution failed for server URL prefix 'http://nowhere.test': NET_ERR_NOT_FOUND"));

    ServerParams noHost;
    // Only the scheme is given, so the URL has no host to look up.
    noHost.url = URL("http", nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    auto hostless = world.Add(*set, noHost);
    world.Drain();
    EXPECT_TRUE(hostless->done);
    EXPECT_EQ(DOWNLOAD_ERR_INVALID_ARGUMENT, hostless->error);
    EXPECT_EQ(1u, log.Count("missing host name in server URL prefix"));
    EXPECT_TRUE(set->AllServersInitialized());

    auto noResolver = world.MakeSet([](StandardDownloadServerSetParams& p) { p.resolver.reset(); });
    auto orphan = world.Add(*noResolver, "http://a.test");
    EXPECT_EQ(DOWNLOAD_ERR_INVALID_ARGUMENT, orphan->error);
    EXPECT_EQ(1u, log.Count("missing network address resolver"));

    // Not completed until the network thread ran the initialisation.
    world.resolver->names["late.test"] = {Address(4)};
    ServerParams late;
    late.url = URL("http://late.test");
    // The overload taking ServerParams is used because it does not drain, leaving the
    // initialisation pending for the next two checks.
    auto pending = world.Add(*set, late);
    EXPECT_FALSE(pending->done);
    EXPECT_FALSE(set->AllServersInitialized());
    world.Drain();
    EXPECT_TRUE(pending->done);
    EXPECT_TRUE(set->AllServersInitialized());
}

TEST(ServerSet, TheSetMeterTakesTransfersOnlyAfterMoreThanHalfASecond) {
    SetWorld world;
    auto set = world.MakeSet();
    // One second is already more than the flush interval past a zero last-flush time. The first
    // transfer must therefore start the interval and not flush.
    const uint64_t t0 = 1000 * kMs;
    set->RecordTransfer(1000, t0);
    set->RecordTransfer(1000, t0 + 500 * kMs);
    EXPECT_EQ(0u, set->Meter().bytes) << "exactly 500 ms accumulate";
    set->RecordTransfer(1000, t0 + 501 * kMs);
    EXPECT_EQ(3000u, set->Meter().bytes);
    // The elapsed time runs from the first transfer to the flush, 501 ms, and covers all three
    // transfers.
    EXPECT_EQ(static_cast<int64_t>(501 * kMs), set->Meter().elapsed);
    // This is 299 ms after the flush, and no bytes are added, so the total stays as it was.
    set->RecordTransfer(0, t0 + 800 * kMs);
    EXPECT_EQ(3000u, set->Meter().bytes);
}

TEST(ServerSet, ThroughputLimitAndAnEmptySet) {
    SetWorld world;
    auto set = world.MakeSet();
    double limit = -1.0;
    EXPECT_FALSE(set->ThroughputLimit(&limit));
    // A negative limit is accepted but clamped to 0. The limit is then on, with the value zero.
    EXPECT_TRUE(set->SetThroughputLimit(-5.0));
    EXPECT_TRUE(set->ThroughputLimit(&limit));
    EXPECT_EQ(0.0, limit);
    set->SetThroughputLimit(2500.0);
    EXPECT_EQ(2500.0, set->GetThroughputLimit());
    set->ClearThroughputLimit();
    // The value pointer may be null when only the on or off state matters.
    EXPECT_FALSE(set->ThroughputLimit(nullptr));
    // With no limit the getter gives 0.0, the same as for a limit of zero; only ThroughputLimit
    // tells the two apart.
    EXPECT_EQ(0.0, set->GetThroughputLimit());

    EXPECT_TRUE(set->AllServersInitialized());
    EXPECT_EQ(0u, set->CountPrimaryServers());
    EXPECT_STREQ("cdns", set->GetName());
}

TEST(ServerSet, DestroyingTheSetReportsEveryHostsPerformance) {
    SetWorld world;
    world.resolver->names["multi.test"] = {Address(2), Address(3)};
    world.resolver->names["one.test"] = {Address(4)};
    // Declared outside the block below so that it is still recording when the set is destroyed.
    DiagRecorder log;
    {
        auto set = world.MakeSet();
        world.Add(*set, "http://multi.test");
        world.Add(*set, "http://one.test:8080");
        // These references also keep the servers alive. They are released before the set, being
        // declared after it, so the hosts go when the set does.
        auto servers = set->Servers();
        // 4000 bytes over 2 seconds give the average of 2000 bytes per second expected in the
        // record.
        servers[0]->hosts[0].meter.Update(4000, 2000 * kMs, 5000 * kMs);
        EXPECT_EQ(0u, log.Count("|summary=performance"));
    }
    ASSERT_EQ(3u, log.Count("|summary=performance"));
    EXPECT_EQ(1u, log.Count("|summary=performance|hostname=multi.test|hostip=127.0.0.2:80|avgthroughput=2000|totalbytes=4000"));
    EXPECT_EQ(1u, log.Count("|summary=performance|hostname=multi.test|hostip=127.0.0.3:80|avgthroughput=0|totalbytes=0"));
    EXPECT_EQ(1u, log.Count("|summary=performance|hostname=one.test|hostip=127.0.0.4:8080|"));
    // If the second record were missing, its index would stay 0 and the comparison below would
    // fail.
    size_t first = 0, second = 0;
    for (size_t i = 0; i < log.records.size(); ++i) {
        if (log.records[i].text.find("hostip=127.0.0.2:80|") != std::string::npos) first = i;
        if (log.records[i].text.find("hostip=127.0.0.3:80|") != std::string::npos) second = i;
    }
    EXPECT_LT(first, second) << "hosts go in the order they were added";
}

}  // namespace
}  // namespace qdl
