/*
 * Exercises the requests against local HTTP servers that record what reaches them. Most tests set
 * up a server's replies, send through PerformRequest or AnalyticsRequest, and then compare the
 * returned code and status with the server's journal, which shows whether anything was sent and in
 * what form. Tests that depend on host names, proxy settings or certificates open a ScopedWorld
 * first and write their settings into it. The last tests check the proxy list parser and the
 * percent-encoding without any network.
 */
#include "analytics/http_request.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testing/collector.h"
#include "testing/http_peer.h"
#include "platform/core/world.h"
#include "testing/world.h"
#include "testing/world_environment.h"

THALGRIM_TEST_WORLD("");

namespace {
// The proxy variables would stand for the user's proxy settings: no test may inherit them.
class ClearedProxyVariables : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }
};
// Registered during static initialisation, so it is in place before the tests run. googletest owns
// and deletes the object; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_clearedProxyVariables =
    ::testing::AddGlobalTestEnvironment(new ClearedProxyVariables);
}  // namespace

namespace qdp::analytics::http {
namespace {

using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;

HttpReply Redirect(const std::string& to, int status = 302) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Location", to}};
    return reply;
}

// The lambda may refer to the local variable because Execute calls it before returning. A result
// of -1 would mean that no callback came, which differs from the 0 of a failed request.
long ExecuteAndTakeStatus(Request& request) {
    long status = -1;
    request.Execute([&status](const std::shared_ptr<const Response>& response) { status = response->GetStatus(); });
    return status;
}

TEST(HttpRequest, MethodHeadersBodyAndUserAgent) {
    HttpPeer peer;
    peer.Serve("/get", HttpPeer::Bytes("hello"));
    peer.Serve("/post", HttpPeer::Bytes("", 204));
    // The empty braces are a hook that is not set and an empty header map; the empty agent selects
    // the default one, checked in journal[0].
    RequestResult result = PerformRequest(peer.Url("/get"), {}, "GET", {}, "", 0, nullptr, 0);
    EXPECT_EQ(result.curlCode, 0);
    EXPECT_EQ(result.status, 200);
    const std::string body = "{\"event\":1}";
    result = PerformRequest(peer.Url("/post"), {}, "POST", {{"Content-Type", "application/json"}, {"X-Twice", "1"}, {"X-Twice", "2"}},
                            "Agent/2", 0, body.data(), body.size());
    EXPECT_EQ(result.curlCode, 0);
    EXPECT_EQ(result.status, 204);
    // A "User-Agent" header wins over the agent argument.
    result = PerformRequest(peer.Url("/post"), {}, "POST", {{"User-Agent", "Bootstrapper1.15.0.2916"}}, "Agent/2", 0,
                            nullptr, 0);
    // The requests ran one after another, so the journal's indexes follow the order of the three
    // calls.
    const auto journal = peer.Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].Header("User-Agent"), "Bootstrapper/1.15.0.2916");
    EXPECT_EQ(journal[1].method, "POST");
    EXPECT_EQ(journal[1].body, body);
    EXPECT_EQ(journal[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(journal[1].Header("User-Agent"), "Agent/2");
    std::vector<std::string> twice;
    for (const auto& [name, value] : journal[1].headers) {
        if (name == "X-Twice") twice.push_back(value);
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
    int agents = 0;
    // Each comparison adds 0 or 1. Exactly one header must remain, so the agent argument is
    // replaced and not sent beside the header's value.
    for (const auto& [name, value] : journal[2].headers) agents += name == "User-Agent";
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(journal[2].Header("User-Agent"), "Bootstrapper1.15.0.2916");
}

TEST(HttpRequest, RedirectsOnlyUpToTheLimit) {
    HttpPeer peer;
    peer.Serve("/a", Redirect("/b"));
    peer.Serve("/b", Redirect("/c"));
    peer.Serve("/c", HttpPeer::Bytes("end"));
    // The chain from /a to /c takes two redirects. With a limit of 1 the client follows to /b,
    // receives another 302 and stops with code 47, and the status is that last reply's. With 0 the
    // first 302 is itself the result and no error.
    const struct {
        long maxRedirects;
        int code;
        long status;
    } cases[] = {{0, 0, 302}, {1, 47 /* too many redirects */, 302}, {2, 0, 200}, {5, 0, 200}};
    for (const auto& c : cases) {
        const RequestResult result = PerformRequest(peer.Url("/a"), {}, "GET", {}, "", c.maxRedirects, nullptr, 0);
        EXPECT_EQ(result.curlCode, c.code) << c.maxRedirects;
        EXPECT_EQ(result.status, c.status) << c.maxRedirects;
    }
}

TEST(HttpRequest, NamesResolveThroughTheWorldsHostTable) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
    peer.Serve("/x", HttpPeer::Bytes("named"));
    thalgrim::testing::AddHostName("collector.thalgrim.invalid");
    EXPECT_EQ(PerformRequest(peer.Url("/x", "collector.thalgrim.invalid"), {}, "GET", {}, "", 0, nullptr, 0).status, 200);
    // These failures are checked just for a code other than 0, which leaves open at which stage
    // each request is turned down.
    EXPECT_NE(PerformRequest(peer.Url("/x", "unknown.thalgrim.invalid"), {}, "GET", {}, "", 0, nullptr, 0).curlCode, 0);
    EXPECT_NE(PerformRequest("http://192.0.2.1/x", {}, "GET", {}, "", 0, nullptr, 0).curlCode, 0);  // not loopback
    // Replacing the first four characters turns "http" into "ftp", a scheme that is not accepted
    // even though the address is the peer's own.
    EXPECT_NE(PerformRequest(peer.Url("/x").replace(0, 4, "ftp"), {}, "GET", {}, "", 0, nullptr, 0).curlCode, 0);
    // One entry, from the first call: none of the refused requests reached the peer.
    EXPECT_EQ(peer.Journal().size(), 1u);

    // A hook that throws fails the request before it is sent.
    const SetupHook throwing = [](TransferHandle) { throw std::runtime_error("no"); };
    EXPECT_NE(PerformRequest(peer.Url("/x"), throwing, "GET", {}, "", 0, nullptr, 0).curlCode, 0);
    EXPECT_EQ(peer.Journal().size(), 1u);
}

// The user's proxy settings in the world's registry.
void WriteInternetSettings(DWORD enable, const std::u16string& server, const std::u16string& autoConfigUrl, DWORD autoDetect) {
    HKEY key = nullptr;
    // A fatal assertion needs a function returning void, and it ends this helper, not the test
    // that called it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    // Registry string sizes are in bytes and include the terminator, hence one more unit and two
    // bytes for each: "h:3" takes 8.
    RegSetValueExW(key, u"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   DWORD((server.size() + 1) * 2));
    // Without a script the value is left out altogether instead of being written as an empty
    // string.
    if (!autoConfigUrl.empty()) {
        RegSetValueExW(key, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(autoConfigUrl.c_str()),
                       DWORD((autoConfigUrl.size() + 1) * 2));
    }
    RegSetValueExW(key, u"AutoDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&autoDetect), sizeof autoDetect);
    RegCloseKey(key);
}

// Widens each byte to one UTF-16 unit, which is right for ASCII alone; the host names and URLs
// passed here are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The static list's http entry is the proxy; a configuration script that cannot be downloaded or
// automatic detection that finds no script leaves the request direct (the static list is not used).
TEST(HttpRequest, ProxyFromTheUsersSettings) {
    enum Route { kHttpProxy, kDirect };
    const struct {
        const char* name;
        DWORD enable;
        const char* autoConfigUrl;
        DWORD autoDetect;
        bool environmentOnly;  // no registry key: the proxy variables stand for the settings
        Route route;
    } cases[] = {
        {"static list", 1, "", 0, false, kHttpProxy},
        {"static list switched off", 0, "", 0, false, kDirect},
        {"configuration script", 1, "http://127.0.0.1:9/proxy.pac", 0, false, kDirect},
        {"automatic detection", 1, "", 1, false, kDirect},
        {"proxy variables", 0, "", 0, true, kHttpProxy},
    };
    {
        // A proxy named outside the hosts table is not looked up elsewhere: the request fails.
        thalgrim::testing::ScopedWorld world;
        thalgrim::testing::Collector collector;
        WriteInternetSettings(1, u"proxy.thalgrim.invalid:3128", u"", 0);
        // Code 5 is the unresolvable proxy. PerformRequest sets it without starting the transfer,
        // so the collector stays empty and the request does not fall back to a direct connection.
        EXPECT_EQ(PerformRequest(collector.Url("/collect"), {}, "POST", {}, "", 0, "x", 1).curlCode, 5);
        EXPECT_TRUE(collector.Records().empty());
    }
    for (const auto& c : cases) {
        // A new world and new collectors for each case keep settings and records from carrying
        // over to the next.
        thalgrim::testing::ScopedWorld world;
        thalgrim::testing::Collector collector;
        thalgrim::testing::Collector httpProxy;
        thalgrim::testing::Collector httpsProxy;
        const std::string p = httpProxy.Host();
        const std::string q = httpsProxy.Host();
        // Here the registry key is never written, so the variables are the sole source of a proxy.
        // They belong to the process, not to the world, and are therefore cleared again right
        // after the request.
        if (c.environmentOnly) {
            ::setenv("http_proxy", ("http://" + p).c_str(), 1);
            ::setenv("https_proxy", ("http://" + q).c_str(), 1);
        } else {
            // Both entries are always written, even where the list is switched off or a script is
            // named, so a direct result shows that the list was passed over and not that it was
            // missing.
            WriteInternetSettings(c.enable, Wide("http=" + p + ";https=" + q), Wide(c.autoConfigUrl), c.autoDetect);
        }
        AnalyticsRequest request(collector.Url("/collect"), HTTP_POST);
        request.SetBody("v=1", 3, "");
        const long status = ExecuteAndTakeStatus(request);
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        // The collector and the proxy are servers of the same kind and both answer 204, so the
        // status cannot tell the routes apart; the records below do.
        EXPECT_EQ(status, 204) << c.name;
        // The request's URL is plain http, so the https entry must not be used in any case.
        EXPECT_TRUE(httpsProxy.Records().empty()) << c.name;
        if (c.route == kHttpProxy) {
            const auto journal = httpProxy.Records();
            ASSERT_EQ(journal.size(), 1u) << c.name;
            // A client that talks to a proxy puts the whole URL in the request line, so the
            // recorded target equals the collector's URL and not just "/collect".
            EXPECT_EQ(journal[0].target, collector.Url("/collect")) << c.name;  // absolute form
            EXPECT_EQ(journal[0].body, "v=1") << c.name;
            EXPECT_TRUE(collector.Records().empty()) << c.name;
        } else {
            EXPECT_TRUE(httpProxy.Records().empty()) << c.name;
            EXPECT_EQ(collector.Records().size(), 1u) << c.name;
        }
    }
}

TEST(HttpRequest, HttpsVerifiesThePeerAgainstTheWorldsCAs) {
    HttpPeer peer(true);
    peer.Serve("/data", HttpPeer::Bytes("", 204));
    HttpPeer other(true);  // another throwaway CA
    // Both cases contact the same peer and differ in the trusted bundle alone. With the other CA
    // the handshake fails before any HTTP is exchanged, which gives status 0.
    const struct {
        const char* name;
        std::string bundle;
        long status;
    } cases[] = {{"the peer's CA", peer.CaPem(), 204}, {"another CA", other.CaPem(), 0}};
    for (const auto& c : cases) {
        thalgrim::testing::ScopedWorld world;
        platform::world::Set("net.ca_bundle", c.bundle);
        EXPECT_EQ(PerformRequest(peer.Url("/data"), {}, "POST", {}, "", 0, "x", 1).status, c.status) << c.name;
    }
    // The journal covers both rounds: one entry means that the rejected connection delivered no
    // request.
    EXPECT_EQ(peer.Journal().size(), 1u);
}

TEST(HttpRequest, AStalledEndpointEndsAtTheTimeLimit) {
    HttpPeer peer;
    HttpReply stalled;
    // The stall is far longer than the 300 ms total limit, and the 10 second bound below lies
    // between the two: a request that waited for the reply would exceed it, while a slow machine
    // has ample room.
    stalled.stallBeforeHeadersMs = 20000;
    peer.Serve("/stall", stalled);
    SetRequestTimeouts(1000, 300);
    const auto start = std::chrono::steady_clock::now();
    const RequestResult result = PerformRequest(peer.Url("/stall"), {}, "POST", {}, "", 0, "x", 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The limits are shared by the whole process, so they go back to the defaults before the
    // checks and later tests are not cut short.
    SetRequestTimeouts(0, 0);
    EXPECT_EQ(result.curlCode, 28);  // timed out
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(AnalyticsRequest, BodiesHeadersAndMethods) {
    HttpPeer peer;
    peer.Serve("/collect", HttpPeer::Bytes("XYZ"));

    // A 0-byte body sets no post fields; the method is still POST. The type defaults to
    // text/plain, and a second SetBody adds a second Content-Type.
    AnalyticsRequest empty(peer.Url("/collect"), HTTP_POST);
    // Set before SetBody so that the order of the two content types can be checked: entries with
    // equal names stay in the order they were added.
    empty.SetHeader("Content-Type", "application/x-own");
    empty.SetBody("", 0, "");
    EXPECT_EQ(ExecuteAndTakeStatus(empty), 200);

    AnalyticsRequest twice(peer.Url("/collect"), HTTP_POST);
    twice.SetBody("first", 5, "");
    twice.SetBody("second", 6, "application/octet-stream");
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call alone; the reply has a body, so a client that
    // printed it would be caught.
    EXPECT_EQ(ExecuteAndTakeStatus(twice), 200);
    // The reply body reaches no output of the process.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // A method that is neither GET nor POST is refused before anything is sent.
    AnalyticsRequest unknown(peer.Url("/collect"), 7);
    EXPECT_EQ(unknown.Method(), "Unknown HTTP Request");
    EXPECT_EQ(ExecuteAndTakeStatus(unknown), 0);

    AnalyticsRequest get(peer.Url("/collect"), HTTP_GET);
    // Execute tests the callback before calling it, so an empty one is allowed and the request is
    // still sent, as the third journal entry shows.
    get.Execute(nullptr);  // no callback: nothing to call

    const auto journal = peer.Journal();
    // Four requests were executed but three arrived: the one with method number 7 left no trace,
    // so the GET follows directly after the two POSTs.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].body, "");
    std::vector<std::string> types;
    for (const auto& [name, value] : journal[0].headers) {
        if (name == "Content-Type") types.push_back(value);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"application/x-own", "text/plain"}));
    types.clear();
    for (const auto& [name, value] : journal[1].headers) {
        if (name == "Content-Type") types.push_back(value);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "application/octet-stream"}));
    // The second SetBody replaced the first body, although both content types were kept.
    EXPECT_EQ(journal[1].body, "second");
    EXPECT_EQ(journal[2].method, "GET");
}

TEST(AnalyticsRequest, RedirectsAreNotFollowedAndNoAnswerIsStatusZero) {
    HttpPeer second;
    // Answers whatever path is asked for, so a redirect that was followed would certainly appear
    // in this journal.
    second.SetDefault(HttpPeer::Bytes("moved here"));
    HttpPeer peer;
    peer.Serve("/submit", Redirect(second.Url("/elsewhere")));
    AnalyticsRequest redirected(peer.Url("/submit"), HTTP_POST);
    redirected.SetBody("x", 1, "");
    // A new request does not follow redirects, so the result is the same before and after
    // DisableRedirects. The second call also shows that one request object can be sent twice.
    EXPECT_EQ(ExecuteAndTakeStatus(redirected), 302);
    redirected.DisableRedirects();
    EXPECT_EQ(ExecuteAndTakeStatus(redirected), 302);
    EXPECT_TRUE(second.Journal().empty());

    // Nothing listens on this port, so the connection fails. The callback is still called, with 0,
    // or the helper would return -1.
    AnalyticsRequest closed("http://127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort()) + "/collect", HTTP_POST);
    EXPECT_EQ(ExecuteAndTakeStatus(closed), 0);
}

TEST(HttpProxyList, ParsesTheUsersList) {
    // Empty entries disappear, and an entry with another scheme such as "ftp=f:21" is dropped.
    // "http=" is not an empty entry: it yields one empty proxy.
    const struct {
        const char16_t* list;
        std::vector<std::string> proxies;
    } cases[] = {
        {nullptr, {}},
        {u"", {}},
        {u"http=a:1;https=b:2", {"a:1"}},
        {u"h:3", {"h:3"}},
        {u"HTTP=a:1;;c:4", {"a:1", "c:4"}},
        {u";;ftp=f:21;;Http=p:8080;", {"p:8080"}},
        {u"http=", {""}},
        {u"caf\u00e9:1", {"caf\xc3\xa9:1"}},
    };
    for (const auto& c : cases) {
        // The narrowing of the list serves the failure message alone and plays no part in the
        // comparison.
        EXPECT_EQ(ParseProxyList(c.list), c.proxies) << (c.list ? std::string(c.list, c.list + std::char_traits<char16_t>::length(c.list)) : "null");
    }
    // A list longer than 259 bytes is cut there.
    std::u16string longList = u"a:1;";
    // The text has 4 + 300 = 304 bytes. Cutting at 259 leaves "a:1;" and 255 letters, so the
    // second entry is shortened rather than discarded.
    longList += std::u16string(300, u'b');
    const auto cut = ParseProxyList(longList.c_str());
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].size(), 259u - 4u);
}

TEST(HttpEscape, KeepsUnreservedCharactersOnly) {
    EXPECT_EQ(Escape("/APP/bootstrapper"), "%2FAPP%2Fbootstrapper");
    EXPECT_EQ(Escape("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(Escape("a b&c=d"), "a%20b%26c%3Dd");
    // The explicit length of 2 keeps the leading zero byte, which would otherwise end the text.
    // Bytes are escaped one by one, so 0xff needs no valid UTF-8 around it.
    EXPECT_EQ(Escape(std::string("\0\xff", 2)), "%00%FF");
    EXPECT_EQ(Escape(""), "");
}

}  // namespace
}  // namespace qdp::analytics::http
