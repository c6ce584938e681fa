/*
 * Drives the geo-IP lookup over real HTTP against a peer on this machine, whose journal shows how
 * many requests were sent and what they looked like. The stored answer and the service host are
 * shared by the whole process, so the fixture resets both around each of its tests, and a test
 * that needs another request forgets the answer itself. The header parser is also called directly
 * with hand-made blocks, without a peer.
 */
#include "bootstrapper/geo_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/http_peer.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

class GeoIp : public ::testing::Test {
protected:
    void SetUp() override {
        // A region stored by an earlier test would be returned without a request, and the peer's
        // journal would stay empty.
        ResetGeoIpForTesting();
        SetGeoIpHost("127.0.0.1:" + std::to_string(peer.Port()));
    }
    void TearDown() override {
        ResetGeoIpForTesting();
        SetGeoIpHost(THALGRIM_GEOIP_HOST_DEFAULT);
    }
    void Answer(int status, const Headers& headers) {
        HttpReply reply;
        reply.status = status;
        reply.headers = headers;
        peer.Serve("/geoip", reply);
    }
    // Declared before the peer, so the world is set up first and torn down last.
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
};

TEST_F(GeoIp, HeadersOfA204Answer) {
    const struct {
        Headers headers;
        const char* region;
        const char* country;
    } cases[] = {
        {{{"X-Geoip-Region", "eu"}, {"X-Geoip-Country", "de"}}, "EU", "DE"},
        {{{"X-Geoip-Region", " SEA\t"}}, "SG", ""},
        {{{"X-Geoip-Country", "cn"}, {"X-Geoip-Region", "KR"}}, "CN", "CN"},
        {{{"X-Geoip-Region", "KR"}, {"X-Geoip-Country", "cn"}}, "CN", "CN"},
        {{{"x-geoip-region", "eu"}}, "", ""},                            // names are exact
        {{{"X-Geoip-Region", "evil.example/x"}, {"X-Geoip-Country", "DE"}}, "", "DE"},  // refused
        {{{"X-Geoip-Country", "D E"}, {"X-Geoip-Region", "USA1"}}, "", ""},
    };
    // The two "cn" rows differ only in header order. With the country first, the region becomes CN
    // and the later KR is ignored because the region is no longer empty; with KR first, the
    // country still overwrites it with CN.
    for (const auto& c : cases) {
        // Without this the second row would get EU and DE from the first, and its journal would
        // hold no request.
        ResetGeoIpForTesting();
        peer.ClearJournal();
        Answer(204, c.headers);
        const auto [region, country] = LookupGeoIp();
        EXPECT_EQ(region, c.region) << c.headers.front().second;
        EXPECT_EQ(country, c.country) << c.headers.front().second;
        // An assertion rather than an expectation, because the next lines index the first journal
        // entry.
        ASSERT_EQ(peer.Journal().size(), 1u);
        EXPECT_EQ(peer.Journal()[0].method, "GET");
        EXPECT_EQ(peer.Journal()[0].target, "/geoip");
        EXPECT_EQ(peer.Journal()[0].Header("User-Agent"), "Bootstrapper/1.15.0.2916");
    }
}

TEST_F(GeoIp, OneRequestPerProcessOnceItSucceeds) {
    Answer(204, {{"X-Geoip-Region", "eu"}, {"X-Geoip-Country", "de"}});
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("EU"), std::string("DE")));
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("EU"), std::string("DE")));
    EXPECT_EQ(peer.Journal().size(), 1u);
}

TEST_F(GeoIp, AnythingButA204GivesTheDefaultAndStoresNothing) {
    // The headers are the same valid ones as elsewhere, so the status alone causes the refusal.
    Answer(200, {{"X-Geoip-Region", "eu"}, {"X-Geoip-Country", "de"}});
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("US"), std::string()));
    Answer(204, {{"X-Geoip-Region", "kr"}});
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("KR"), std::string()));
    EXPECT_EQ(peer.Journal().size(), 2u);  // the failed answer was not kept

    // KR is stored by now and would hide that the peer is gone. The failed lookup below stores
    // nothing, so the one after it needs no reset.
    ResetGeoIpForTesting();
    peer.Stop();  // nobody answers
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("US"), std::string()));
    SetGeoIpHost("geoip.nowhere.invalid");  // not in the world's host table: no request at all
    EXPECT_EQ(LookupGeoIp(), std::make_pair(std::string("US"), std::string()));
}

// The launch's lookup: answered, it is the plain lookup; with a service that never answers, the
// quit ends the wait at once (the default, nothing stored) instead of the 10 s limit.
TEST_F(GeoIp, AQuitEndsTheWaitForAServiceThatNeverAnswers) {
    // Both events are manual-reset and start unsignalled, so the first lookup below runs as if
    // nobody wanted to quit.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Answer(204, {{"X-Geoip-Region", "eu"}, {"X-Geoip-Country", "de"}});
    EXPECT_EQ(LookupGeoIpUnless(quit), std::make_pair(std::string("EU"), std::string("DE")));

    ResetGeoIpForTesting();
    peer.SetHandler([arrived](const thalgrim::testing::HttpReceived&, HttpReply& reply) {
        reply.stallBeforeHeadersMs = 60000;  // ends when the peer stops
        SetEvent(arrived);
        return true;
    });
    // Signals the quit only once the request has reached the peer, so the lookup is given up while
    // waiting for an answer and not before it started. If no request arrives within 20 s, the quit
    // is never signalled.
    std::thread user([&] {
        if (WaitForSingleObject(arrived, 20000) == WAIT_OBJECT_0) SetEvent(quit);
    });
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ(LookupGeoIpUnless(quit), std::make_pair(std::string("US"), std::string()));
    EXPECT_LT(GetTickCount64() - started, 5000u) << "at the quit, not at the 10 s limit";
    // The thread uses both events by reference, so it must end before they are closed.
    user.join();
    peer.Stop();  // the abandoned request ends, and with it its hold on the stored answer
    EXPECT_EQ(GetGeoIpHost(), "127.0.0.1:" + std::to_string(peer.Port()));
    CloseHandle(arrived);
    CloseHandle(quit);
}

TEST(GeoIpHeaders, BlocksLinesAndNulBytes) {
    GeoIpResult result;
    // Covers a status line without a colon, a value with and without a blank after the colon, a
    // line ended by a bare line feed, and a line with no colon at all.
    std::string block = "HTTP/1.1 204 No Content\r\nX-Geoip-Region: sea\r\nX-Geoip-Country:sg\nNoColon\r\n\r\n";
    EXPECT_EQ(ParseGeoIpHeaders(block.data(), 1, block.size(), &result), block.size());
    EXPECT_EQ(result.region, "SG");
    EXPECT_EQ(result.country, "SG");

    GeoIpResult untouched;
    // The length is given because construction from the literal alone would stop at the NUL: 18
    // characters of header, the NUL, then CR and LF make 21.
    std::string nul("X-Geoip-Region: eu\0\r\n", 21);
    EXPECT_EQ(ParseGeoIpHeaders(nul.data(), 1, nul.size(), &untouched), 0u);
    // The header line stands before the NUL, yet nothing of it is taken: the block is refused as a
    // whole.
    EXPECT_EQ(untouched.region, "");
}

}  // namespace
}  // namespace Bootstrapper
