#include "analytics/http_request.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdp::analytics::http {
namespace {

using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;

HttpReply Redirect(const std::string& to) {
    HttpReply reply;
    reply.status = 302;
    reply.headers = {{"Location", to}};
    return reply;
}

TEST(HttpRequest, MethodHeadersBodyAndUserAgent) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
    peer.Serve("/get", HttpPeer::Bytes("hello"));
    peer.Serve("/post", HttpPeer::Bytes("", 204));
    Result result;
    EXPECT_EQ(PerformRequest(result, peer.Url("/get"), {}, "GET", {}, "", 0, nullptr, 0), 0);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "hello");
    const std::string body = "{\"event\":1}";
    EXPECT_EQ(PerformRequest(result, peer.Url("/post"), {}, "POST", {{"Content-Type", "application/json"}}, "Agent/2", 0,
                             body.data(), body.size()),
              0);
    EXPECT_EQ(result.status, 204);
    const auto journal = peer.Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].Header("User-Agent"), DefaultUserAgent());
    EXPECT_EQ(DefaultUserAgent(), "Bootstrapper/1.15.0.2916");
    EXPECT_EQ(journal[1].method, "POST");
    EXPECT_EQ(journal[1].body, body);
    EXPECT_EQ(journal[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(journal[1].Header("User-Agent"), "Agent/2");
}

TEST(HttpRequest, RedirectsOnlyUpToTheLimit) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
    peer.Serve("/a", Redirect("/b"));
    peer.Serve("/b", Redirect("/c"));
    peer.Serve("/c", HttpPeer::Bytes("end"));
    const struct {
        long maxRedirects;
        int code;
        long status;
    } cases[] = {{0, 0, 302}, {1, 47 /* too many redirects */, 302}, {2, 0, 200}, {5, 0, 200}};
    for (const auto& c : cases) {
        Result result;
        EXPECT_EQ(PerformRequest(result, peer.Url("/a"), {}, "GET", {}, "", c.maxRedirects, nullptr, 0), c.code) << c.maxRedirects;
        EXPECT_EQ(result.status, c.status) << c.maxRedirects;
    }
}

TEST(HttpRequest, NamesResolveThroughTheWorldsHostTable) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
    peer.Serve("/x", HttpPeer::Bytes("named"));
    thalgrim::testing::AddHostName("collector.thalgrim.invalid");
    Result result;
    EXPECT_EQ(PerformRequest(result, peer.Url("/x", "collector.thalgrim.invalid"), {}, "GET", {}, "", 0, nullptr, 0), 0);
    EXPECT_EQ(result.body, "named");
    EXPECT_NE(PerformRequest(result, peer.Url("/x", "unknown.thalgrim.invalid"), {}, "GET", {}, "", 0, nullptr, 0), 0);
    EXPECT_NE(PerformRequest(result, "http://192.0.2.1/x", {}, "GET", {}, "", 0, nullptr, 0), 0);  // not loopback
    EXPECT_EQ(peer.Journal().size(), 1u);

    // A hook that throws fails the request before it is sent.
    const SetupHook throwing = [](TransferHandle) { throw std::runtime_error("no"); };
    EXPECT_NE(PerformRequest(result, peer.Url("/x"), throwing, "GET", {}, "", 0, nullptr, 0), 0);
    EXPECT_EQ(peer.Journal().size(), 1u);
}

}  // namespace
}  // namespace qdp::analytics::http
