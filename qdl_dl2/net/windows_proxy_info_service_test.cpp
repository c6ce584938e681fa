// The system proxy look-up: the proxy and bypass lists as the user's settings write them, the
// proxy's addresses, and the failed detection that is remembered.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/windows_proxy_info_service.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdl {
namespace {

std::string Text(const NetAddress& address) {
    char buffer[kNetAddressTextSize];
    return FormatNetAddress(address, buffer, sizeof buffer);
}

TEST(WindowsProxyLists, SelectProxyPicksTheTokenForTheScheme) {
    struct Case {
        const char* url;
        const char* list;
        const char* proxy;  // null: none selected
    } cases[] = {
        {"http://h/x", "a:8080", "a:8080"},
        {"https://h/x", "a:8080", "a:8080"},
        {"https://h/x", "http=a:8080;https=b:8443", "b:8443"},
        {"h/x", "http=a:8080;https=b:8443", "a:8080"},
        {"http://h/x", "socks=c:1080", nullptr},
        {"http://h/x", "http=http://a:8080", "a:8080"},
        {"http://h/x", "https://a:8443 b:80", "b:80"},
        {"http://h/x", " \t\r\n; ", nullptr},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        std::string proxy;
        const bool selected = detail::SelectProxy(URL(c.url), list.data(), &proxy);
        EXPECT_EQ(selected, c.proxy != nullptr) << c.url << " " << c.list;
        if (c.proxy && selected) {
            EXPECT_EQ(proxy, c.proxy) << c.url << " " << c.list;
        }
    }
}

TEST(WindowsProxyLists, BypassTokensAndWildcards) {
    struct Case {
        const char* host;
        const char* list;
        bool bypassed;
    } cases[] = {
        {"intranet", "<local>", true},
        {"127.0.0.1", "<LOCAL>", true},
        {"10.0.0.1", "<local>", false},
        {"a.b", "*.b", true},
        {"a.b.c", "*.b", false},
        {"a.b", "x.y;*.B", true},
        {"A.B", "*.b", true},
        {"aaab", "*aab", true},
        {"aab", "*ab", true},
        {"cdn.example", "cdn.*", true},
        {"cdn.example", "*", true},
        {"cdn.example", "", false},
        {"cdn.example", "cdn.exampl", false},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        const std::string url = std::string("http://") + c.host + "/x";
        EXPECT_EQ(detail::IsProxyBypassed(URL(url.c_str()), list.data()), c.bypassed) << c.host << " " << c.list;
    }
    EXPECT_TRUE(detail::MatchesWildcard("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(detail::MatchesWildcard("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(detail::MatchesWildcard("**", ""));
    EXPECT_FALSE(detail::MatchesWildcard("", "a"));
}

// The user's settings in the world's registry.
void WriteSettings(const std::vector<std::pair<const char16_t*, std::u16string>>& strings,
                   const std::vector<std::pair<const char16_t*, DWORD>>& numbers) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                             0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    for (const auto& [name, value] : strings) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    }
    for (const auto& [name, value] : numbers) {
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    RegCloseKey(key);
}

struct Lookup {
    FetchError error;
    std::vector<std::string> proxies;
};

Lookup Look(const char* url) {
    std::shared_ptr<SyncProxyInfoService> service;
    EXPECT_EQ(FETCH_OK, CreateWindowsSyncProxyInfoService(&service));
    ProxyInfo info;
    Lookup result{service->GetProxyInfo(URL(url), &info), {}};
    EXPECT_EQ(info.url, URL(url));
    for (const NetAddress& address : info.proxies) result.proxies.push_back(Text(address));
    return result;
}

TEST(WindowsSyncProxyInfoService, StaticListsGiveTheProxysAddresses) {
    thalgrim::testing::ScopedWorld world;
    WriteSettings({{u"ProxyServer", u"http=127.0.0.1:3128;https=localhost:8443;ftp=bad[host"},
                   {u"ProxyOverride", u"<local>;*.direct.test"}},
                  {{u"ProxyEnable", 1}});
    struct Case {
        const char* url;
        FetchError error;
        std::vector<std::string> proxies;
    } cases[] = {
        {"http://cdn.example/f.bin", FETCH_OK, {"127.0.0.1:3128"}},
        {"https://cdn.example/f.bin", FETCH_OK, {"127.0.0.1:8443"}},
        {"http://intranet/f.bin", FETCH_OK, {}},
        {"http://cdn.direct.test/f.bin", FETCH_OK, {}},
        {"ftp://cdn.example/f.bin", FETCH_ERR_NAME, {}},
    };
    test_support::DiagRecorder recorder;
    for (const Case& c : cases) {
        const Lookup got = Look(c.url);
        EXPECT_EQ(got.error, c.error) << c.url;
        EXPECT_EQ(got.proxies, c.proxies) << c.url;
    }
    EXPECT_EQ(1u, recorder.Count("invalid url for proxy 'bad[host'"));
}

TEST(WindowsSyncProxyInfoService, AProxyWithoutPortUsesTheHttpServiceAndUnknownNamesFail) {
    thalgrim::testing::ScopedWorld world;
    WriteSettings({{u"ProxyServer", u"http=localhost;https=nosuch.invalid:8443"}}, {{u"ProxyEnable", 1}});
    test_support::DiagRecorder recorder;
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:80"}), Look("http://cdn.example/f.bin").proxies);
    const Lookup unknown = Look("https://cdn.example/f.bin");
    EXPECT_EQ(FETCH_ERR_NAME, unknown.error);
    EXPECT_TRUE(unknown.proxies.empty());
    // The reason is the system's text for the resolver's error.
    EXPECT_EQ(1u, recorder.Count("error resolving proxy URL 'nosuch.invalid:8443': "));
    for (const auto& record : recorder.records) {
        if (record.text.find("error resolving proxy URL") == std::string::npos) continue;
        EXPECT_GT(record.text.size(), std::string("error resolving proxy URL 'nosuch.invalid:8443': ").size()) << record.text;
    }
}

// A script that throws or answers with a proxy that cannot be resolved gives no proxy and leaves
// a warning that says why.
TEST(WindowsSyncProxyInfoService, AScriptThatFailsLeavesAWarningWithItsReason) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::HttpPeer peer;
    peer.Serve("/throws.pac", thalgrim::testing::HttpPeer::Bytes("function FindProxyForURL(url, host) { throw 'no'; }"));
    const std::string scriptUrl = peer.Url("/throws.pac");
    WriteSettings({{u"AutoConfigURL", std::u16string(scriptUrl.begin(), scriptUrl.end())}}, {});
    test_support::DiagRecorder recorder;
    const Lookup thrown = Look("http://cdn.example/f.bin");
    EXPECT_EQ(FETCH_OK, thrown.error);
    EXPECT_TRUE(thrown.proxies.empty());
    EXPECT_EQ(1u, recorder.Count("proxy configuration script '" + scriptUrl +
                                 "' failed for 'http://cdn.example/f.bin': error 12166, the script does not run"));
}

// Cancelling the service ends a look-up that evaluates a script that never ends, at once; later
// look-ups of the service find no proxy without asking WinHTTP.
TEST(WindowsSyncProxyInfoService, CancellingEndsALookupInAScriptThatNeverEnds) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::HttpPeer peer;
    HANDLE served = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    peer.SetHandler([served](const thalgrim::testing::HttpReceived&, thalgrim::testing::HttpReply& reply) {
        reply = thalgrim::testing::HttpPeer::Bytes("function FindProxyForURL(url, host) { while (true) {} }");
        SetEvent(served);
        return true;
    });
    const std::string scriptUrl = peer.Url("/loops.pac");
    WriteSettings({{u"AutoConfigURL", std::u16string(scriptUrl.begin(), scriptUrl.end())}}, {});
    std::shared_ptr<SyncProxyInfoService> service;
    ASSERT_EQ(FETCH_OK, CreateWindowsSyncProxyInfoService(&service));
    auto lookup = std::async(std::launch::async, [&service] {
        ProxyInfo info;
        return service->GetProxyInfo(URL("http://cdn.example/f.bin"), &info);
    });
    ASSERT_EQ(WaitForSingleObject(served, 20000), WAIT_OBJECT_0);
    const auto cancelled = std::chrono::steady_clock::now();
    service->Cancel();
    ASSERT_EQ(std::future_status::ready, lookup.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(FETCH_CANCELED, lookup.get());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    ProxyInfo later;
    EXPECT_EQ(FETCH_CANCELED, service->GetProxyInfo(URL("http://cdn.example/f.bin"), &later));
    EXPECT_TRUE(later.proxies.empty());
    peer.Stop();
    CloseHandle(served);
}

// A failed detection is remembered for the rest of the process, so this test, which needs a
// detection to run, stands before the one that makes detection fail (one process runs them in
// file order).
TEST(WindowsSyncProxyInfoService, ScriptsChooseTheProxyAndAFailedScriptLeavesDetectionToBeTried) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::HttpPeer peer;
    peer.Serve("/proxy.pac", thalgrim::testing::HttpPeer::Bytes(
                                 "function FindProxyForURL(url, host) {\n"
                                 "  if (shExpMatch(host, '*.direct.test')) return 'DIRECT';\n"
                                 "  return 'PROXY localhost:3128; DIRECT';\n"
                                 "}\n"));
    const std::string scriptUrl = peer.Url("/proxy.pac");
    const std::u16string script(scriptUrl.begin(), scriptUrl.end());
    WriteSettings({{u"AutoConfigURL", script}}, {});
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:3128"}), Look("https://cdn.example/f.bin").proxies);
    const Lookup direct = Look("http://cdn.direct.test/f.bin");
    EXPECT_EQ(FETCH_OK, direct.error);
    EXPECT_TRUE(direct.proxies.empty());

    // A script that cannot be downloaded gives no proxy, and is no failed detection: detection
    // asked for afterwards still runs and finds the world's script.
    WriteSettings({{u"AutoConfigURL", u"http://127.0.0.1:1/absent.pac"}}, {});
    EXPECT_TRUE(Look("http://cdn.example/f.bin").proxies.empty());
    platform::world::Set("net.dhcp_wpad_url", peer.Url("/proxy.pac"));
    WriteSettings({{u"AutoConfigURL", u""}}, {{u"AutoDetect", 1}});
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:3128"}), Look("http://cdn.example/f.bin").proxies);
}

TEST(WindowsSyncProxyInfoService, AFailedDetectionIsNotTriedAgain) {
    thalgrim::testing::ScopedWorld world;
    WriteSettings({}, {{u"AutoDetect", 1}});
    EXPECT_EQ(FETCH_OK, Look("http://cdn.example/f.bin").error);

    // The armed failure would be taken by the next WinHTTP look-up; the remembered failure means
    // the second look-up makes none, so it is still armed for this direct call.
    platform::faults::Arm("WinHttpGetProxyForUrl", 1, ERROR_WINHTTP_LOGIN_FAILURE);
    const Lookup again = Look("http://cdn.example/f.bin");
    EXPECT_EQ(FETCH_OK, again.error);
    EXPECT_TRUE(again.proxies.empty());
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    WINHTTP_AUTOPROXY_OPTIONS options{WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DHCP, nullptr, nullptr, 0, FALSE};
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://cdn.example/f.bin", &options, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WINHTTP_LOGIN_FAILURE), GetLastError());
    WinHttpCloseHandle(session);

    // Static settings still count after it.
    WriteSettings({{u"ProxyServer", u"127.0.0.1:3128"}}, {{u"ProxyEnable", 1}});
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:3128"}), Look("http://cdn.example/f.bin").proxies);
}

TEST(WindowsSyncProxyInfoService, TheEnvironmentsProxyServesWhenNoSettingsAreStored) {
    thalgrim::testing::ScopedWorld world;
    struct ProxyVariables {
        ProxyVariables() {
            SetEnvironmentVariableA("http_proxy", "http://user:secret@127.0.0.1:3128");
            SetEnvironmentVariableA("https_proxy", nullptr);
            SetEnvironmentVariableA("no_proxy", "localhost");
        }
        ~ProxyVariables() { Clear(); }
        static void Clear() {
            SetEnvironmentVariableA("http_proxy", nullptr);
            SetEnvironmentVariableA("no_proxy", nullptr);
        }
    } variables;
    const Lookup viaProxy = Look("http://cdn.example/f.bin");
    const Lookup direct = Look("http://localhost/f.bin");
    const Lookup https = Look("https://cdn.example/f.bin");
    ProxyVariables::Clear();
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:3128"}), viaProxy.proxies);
    EXPECT_TRUE(direct.proxies.empty());
    EXPECT_TRUE(https.proxies.empty());
    EXPECT_EQ(FETCH_OK, Look("http://cdn.example/f.bin").error);
    EXPECT_TRUE(Look("http://cdn.example/f.bin").proxies.empty());
}

}  // namespace
}  // namespace qdl
