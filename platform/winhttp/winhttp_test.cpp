// The WinHTTP proxy-discovery subset: sessions, the user's settings from the registry or the
// environment, and look-ups by configuration scripts, named or found by automatic detection.
#include <gtest/gtest.h>

#include <winhttp.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>
#include <string>

#include "platform/core/faults.h"
#include "platform/testing_http/loopback_http_server.h"
#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/winhttp/proxy_script.h"

namespace {

const char16_t kInternetSettings[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string Take(LPWSTR text) {
    std::string utf8 = text ? platform::WideToUtf8(text) : std::string("(null)");
    GlobalFree(text);
    return utf8;
}

// Sets the proxy variables for one test and restores them after.
class ProxyVariables {
public:
    ProxyVariables(const char* http, const char* https, const char* noProxy) {
        for (int i = 0; i < 3; ++i) {
            char buffer[1024];
            const DWORD length = GetEnvironmentVariableA(kNames[i], buffer, sizeof(buffer));
            saved_[i] = length != 0 && length < sizeof(buffer) ? std::string(buffer, length) : std::string();
            had_[i] = length != 0;
        }
        SetEnvironmentVariableA("http_proxy", http);
        SetEnvironmentVariableA("https_proxy", https);
        SetEnvironmentVariableA("no_proxy", noProxy);
    }
    ~ProxyVariables() {
        for (int i = 0; i < 3; ++i) SetEnvironmentVariableA(kNames[i], had_[i] ? saved_[i].c_str() : nullptr);
    }

private:
    static constexpr const char* kNames[3] = {"http_proxy", "https_proxy", "no_proxy"};
    std::string saved_[3];
    bool had_[3] = {};
};

TEST(WinHttp, SessionsCloseOnceAndUnknownHandlesAreRefused) {
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpCloseHandle(session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    platform::faults::Arm("WinHttpOpen", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(WinHttp, ProxyLookupsCheckArgumentsAndFailWithoutAScript) {
    platform::test::ScratchWorld world;
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    WINHTTP_AUTOPROXY_OPTIONS detect{WINHTTP_AUTOPROXY_AUTO_DETECT,
                                     WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr, nullptr, 0,
                                     FALSE};
    // A world without DHCP answer or DNS suffixes detects nothing; an unknown name's script
    // cannot be downloaded.
    WINHTTP_AUTOPROXY_OPTIONS script{WINHTTP_AUTOPROXY_CONFIG_URL, 0, u"http://wpad.example/proxy.pac", nullptr, 0, FALSE};
    WINHTTP_AUTOPROXY_OPTIONS scriptWithoutUrl{WINHTTP_AUTOPROXY_CONFIG_URL, 0, nullptr, nullptr, 0, FALSE};
    WINHTTP_AUTOPROXY_OPTIONS neither{0, 0, nullptr, nullptr, 0, FALSE};
    WINHTTP_PROXY_INFO info{};
    struct Case {
        HINTERNET handle;
        const char16_t* url;
        WINHTTP_AUTOPROXY_OPTIONS* options;
        DWORD error;
    } cases[] = {
        {session, u"http://cdn.example/a", &detect, ERROR_WINHTTP_AUTODETECTION_FAILED},
        {session, u"HTTPS://cdn.example/a", &script, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {session, u"ftp://cdn.example/a", &detect, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {session, u"http://cdn.example/a\n'); x('", &script, ERROR_WINHTTP_INVALID_URL},
        {session, u"http://cdn.example/a", &scriptWithoutUrl, ERROR_INVALID_PARAMETER},
        {session, u"http://cdn.example/a", &neither, ERROR_INVALID_PARAMETER},
        {session, nullptr, &detect, ERROR_INVALID_PARAMETER},
        {reinterpret_cast<HINTERNET>(&info), u"http://cdn.example/a", &detect, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(WinHttpGetProxyForUrl(c.handle, c.url, c.options, &info));
        EXPECT_EQ(GetLastError(), c.error) << (c.url ? platform::WideToUtf8(c.url) : "(null)");
    }
    platform::faults::Arm("WinHttpGetProxyForUrl", 1, ERROR_WINHTTP_LOGIN_FAILURE);
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://cdn.example/a", &script, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_LOGIN_FAILURE));
    EXPECT_TRUE(WinHttpCloseHandle(session));
}

// Asks for the proxy of `url` by the options; the answer as "access type|proxy list", or
// "error N".
std::string Lookup(const std::u16string& url, WINHTTP_AUTOPROXY_OPTIONS options) {
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    if (!session) return "no session";
    WINHTTP_PROXY_INFO info{};
    std::string answer;
    if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
        answer = std::to_string(info.dwAccessType) + "|" + Take(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    } else {
        answer = "error " + std::to_string(GetLastError());
    }
    WinHttpCloseHandle(session);
    return answer;
}

WINHTTP_AUTOPROXY_OPTIONS ScriptAt(const std::u16string& url, BOOL autoLogon = FALSE) {
    return {WINHTTP_AUTOPROXY_CONFIG_URL, 0, url.c_str(), nullptr, 0, autoLogon};
}

std::u16string Wide(const std::string& text) { return platform::Utf8ToWide(text); }

platform::testing_http::Reply Script(const std::string& text, int status = 200) {
    platform::testing_http::Reply reply;
    reply.status = status;
    reply.body = text;
    return reply;
}

// The script of the look-up tests: the world's names decide through the script's own helpers.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (dnsDomainIs(host, '.direct.test') || isPlainHostName(host)) return 'DIRECT';\n"
    "  if (isInNet(host, '127.0.0.0', '255.0.0.0')) return 'PROXY table-proxy:3128; DIRECT';\n"
    "  if (shExpMatch(url, 'https:*')) return 'PROXY tls-proxy:8080; SOCKS s:1080; DIRECT';\n"
    "  return 'PROXY a:3128; PROXY b:8080; DIRECT';\n"
    "}\n";

TEST(WinHttp, ConfigurationScriptsAnswerForEachUrlFromHttpAndFileUrls) {
    platform::test::ScratchWorld world;
    std::ofstream(world.prefix() + "/hosts") << "127.0.0.5 cdn.table.test\n";
    platform::testing_http::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/proxy.pac", Script(kScript));
    std::ofstream(world.drive_c() + "/proxy.pac") << kScript;
    const std::string http = "http://127.0.0.1:" + std::to_string(server.Port()) + "/proxy.pac";
    struct Case {
        std::string url;
        const char* answer;
    } cases[] = {
        {"http://cdn.example/a", "3|a:3128;b:8080"},
        {"https://cdn.example/a", "3|tls-proxy:8080;socks=s:1080"},
        {"http://cdn.direct.test/a", "1|(null)"},
        {"http://intranet/a", "1|(null)"},
        // The table's name resolves inside the script; names outside it do not.
        {"http://cdn.table.test/a", "3|table-proxy:3128"},
    };
    for (const std::string& scriptUrl : {http, std::string("file:///C:/proxy.pac"), std::string("file://C:/proxy.pac"),
                                         std::string("file:///C|/proxy.pac"), std::string("FILE:///c:/pro%78y.pac")}) {
        for (const Case& c : cases) {
            EXPECT_EQ(Lookup(Wide(c.url), ScriptAt(Wide(scriptUrl))), c.answer) << scriptUrl << " " << c.url;
        }
    }
}

// Analytics and the downloader's look-up threads ask at the same time: each gets its own answer.
TEST(WinHttp, ConcurrentLookupsEachGetTheirOwnAnswer) {
    platform::test::ScratchWorld world;
    std::ofstream(world.drive_c() + "/proxy.pac")
        << "function FindProxyForURL(url, host) { return 'PROXY ' + host + '-proxy:3128'; }\n";
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < answers.size(); ++t) {
        threads.emplace_back([t, &answers] {
            for (int i = 0; i < 5; ++i) {
                const std::string host = "h" + std::to_string(t);
                const std::string got = Lookup(Wide("http://" + host + "/a"), ScriptAt(u"file:///C:/proxy.pac"));
                if (got != "3|" + host + "-proxy:3128") answers[t] = got;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, "");
}

TEST(WinHttp, ScriptsThatCannotBeHadOrRunGiveTheirOwnErrors) {
    platform::test::ScratchWorld world;
    platform::testing_http::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/syntax.pac", Script("function FindProxyForURL(url, host) { return 'DIRECT'; "));
    server.Serve("/throws.pac", Script("function FindProxyForURL(url, host) { throw 'no'; }"));
    server.Serve("/missing-function.pac", Script("var x = 1;"));
    server.Serve("/nonsense.pac", Script("function FindProxyForURL(url, host) { return 'GOPHER g:70; PROXY a b'; }"));
    server.Serve("/locked.pac", Script("", 401));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::string download = "error " + std::to_string(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    const std::string bad = "error " + std::to_string(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    struct Case {
        std::string scriptUrl;
        BOOL autoLogon;
        std::string answer;
    } cases[] = {
        {base + "/absent.pac", FALSE, download},
        {"http://127.0.0.1:1/proxy.pac", FALSE, download},
        {"file:///C:/absent.pac", FALSE, download},
        {"ftp://127.0.0.1/proxy.pac", FALSE, download},
        {base + "/locked.pac", FALSE, "error " + std::to_string(ERROR_WINHTTP_LOGIN_FAILURE)},
        {base + "/locked.pac", TRUE, download},
        {base + "/syntax.pac", FALSE, bad},
        {base + "/throws.pac", FALSE, bad},
        {base + "/missing-function.pac", FALSE, bad},
        {base + "/nonsense.pac", FALSE, bad},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Lookup(u"http://cdn.example/a", ScriptAt(Wide(c.scriptUrl), c.autoLogon)), c.answer) << c.scriptUrl;
    }
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A script that never ends or grows without end is stopped at its limit and fails as a script
// that does not run; two such evaluations run side by side, not one after the other.
TEST(WinHttp, ScriptsThatLoopOrGrowEndAtTheirLimitsSideBySide) {
    using namespace platform::winhttp;
    platform::test::ScratchWorld world;
    const std::string loops = "function FindProxyForURL(url, host) { while (true) {} }";
    [[maybe_unused]] const std::string grows =
        "function FindProxyForURL(url, host) { var all = []; var s = 'x';"
        " while (true) { s = s + s.substring(0, 65536) + 'y'; all.push(s + 'z'); } }";
    Cancellation open;
    const auto start = std::chrono::steady_clock::now();
    auto run = [&open](const std::string& script) {
        std::string answer, reason;
        const DWORD result = RunScript(script, "http://cdn.example/a", open, answer, reason);
        return std::to_string(result) + " " + reason;
    };
    auto first = std::async(std::launch::async, run, loops);
    auto second = std::async(std::launch::async, run, loops);
    const std::string a = first.get(), b = second.get();
    const long long took = MillisecondsSince(start);
    for (const std::string& outcome : {a, b}) {
        EXPECT_EQ(outcome.rfind(std::to_string(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) + " the script ran longer than", 0), 0u)
            << outcome;
    }
    EXPECT_GE(took, static_cast<long long>(kScriptTimeLimitMs) * 9 / 10);
    EXPECT_LT(took, static_cast<long long>(kScriptTimeLimitMs) * 17 / 10);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The memory limit, not the time limit, ends it. (A sanitizer's allocator may take its memory
    // from what it reserved before the limit: the case would then grow until the time limit.)
    const auto growing = std::chrono::steady_clock::now();
    const std::string grown = run(grows);
    EXPECT_EQ(grown.rfind(std::to_string(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) + " ", 0), 0u) << grown;
    EXPECT_EQ(grown.find("ran longer"), std::string::npos) << grown;
    EXPECT_LT(MillisecondsSince(growing), static_cast<long long>(kScriptTimeLimitMs)) << grown;
#endif
    // A script that throws says why.
    const std::string thrown = run("function FindProxyForURL(url, host) { throw 'no proxy today'; }");
    EXPECT_NE(thrown.find("no proxy today"), std::string::npos) << thrown;
}

// Closing the session ends a look-up at once, whether it evaluates a script that never ends or
// waits for a script server that never answers.
TEST(WinHttp, ClosingTheSessionEndsItsLookupAtOnce) {
    platform::test::ScratchWorld world;
    platform::testing_http::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/loops.pac", Script("function FindProxyForURL(url, host) { while (true) {} }"));
    platform::testing_http::Reply silent;
    silent.stallBeforeHeadersMs = 60000;  // ends when the server stops
    server.Serve("/silent.pac", silent);
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    server.SetHandler([arrived](const platform::testing_http::Received&, platform::testing_http::Reply&) {
        SetEvent(arrived);
        return false;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    for (const char* path : {"/loops.pac", "/silent.pac"}) {
        SCOPED_TRACE(path);
        HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
        ASSERT_NE(session, nullptr);
        const std::u16string scriptUrl = Wide(base + path);
        auto lookup = std::async(std::launch::async, [session, &scriptUrl] {
            WINHTTP_AUTOPROXY_OPTIONS options = ScriptAt(scriptUrl);
            WINHTTP_PROXY_INFO info{};
            return WinHttpGetProxyForUrl(session, u"http://cdn.example/a", &options, &info) ? DWORD(0) : GetLastError();
        });
        // The script's request has arrived: the look-up is past its start.
        ASSERT_EQ(WaitForSingleObject(arrived, 20000), WAIT_OBJECT_0);
        ResetEvent(arrived);
        const auto closed = std::chrono::steady_clock::now();
        ASSERT_TRUE(WinHttpCloseHandle(session));
        EXPECT_EQ(lookup.get(), static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
        EXPECT_LT(MillisecondsSince(closed), 1000);
    }
    server.Stop();
    CloseHandle(arrived);
}

// A script is downloaded once for every look-up of the run, and so is a script that could not be
// had: a server that never answers costs one receive time-out, not one per URL.
TEST(WinHttp, AScriptIsDownloadedOnceWhateverCameOfIt) {
    platform::test::ScratchWorld world;
    platform::testing_http::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/proxy.pac", Script("function FindProxyForURL(url, host) { return 'PROXY ' + host + '-proxy:1'; }"));
    platform::testing_http::Reply silent;
    silent.stallBeforeHeadersMs = 60000;
    server.Serve("/silent.pac", silent);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::string download = "error " + std::to_string(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    struct Case {
        const char* path;
        std::string answer;  // for the host h<i>
    } cases[] = {{"/proxy.pac", "3|h"}, {"/absent.pac", download}, {"/silent.pac", download}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            const std::string host = "h" + std::to_string(i);
            const std::string expected = c.answer == "3|h" ? "3|" + host + "-proxy:1" : c.answer;
            EXPECT_EQ(Lookup(Wide("http://" + host + "/a"), ScriptAt(Wide(base + c.path))), expected);
        }
        size_t requests = 0;
        for (const auto& received : server.Journal()) requests += received.target == c.path ? 1 : 0;
        EXPECT_EQ(requests, 1u);
        EXPECT_LT(MillisecondsSince(start), platform::winhttp::kScriptTransferTimeoutMs + 5000);
    }
}

TEST(WinHttp, ScriptAnswersBecomeProxyListsAsWindowsGivesThem) {
    using platform::winhttp::ScriptAnswer;
    struct Case {
        const char* answer;
        ScriptAnswer kind;
        const char* list;
    } cases[] = {
        {"PROXY a:3128; PROXY b:8080; DIRECT", ScriptAnswer::Named, "a:3128;b:8080"},
        {"DIRECT", ScriptAnswer::Direct, ""},
        {" direct ;PROXY a:1", ScriptAnswer::Direct, ""},
        {"proxy a:1;;  HTTP   b:2 ;HTTPS c:3; SOCKS5 s:4; SOCKS t:5", ScriptAnswer::Named,
         "a:1;b:2;https://c:3;socks=s:4;socks=t:5"},
        {"PROXY [::1]:3128", ScriptAnswer::Named, "[::1]:3128"},
        // Entries that would smuggle another entry or a name into the list are skipped.
        {"PROXY a:1;b=c:2; PROXY x=y:1; PROXY a b; GOPHER g:70; DIRECT", ScriptAnswer::Named, "a:1"},
        {"PROXY x=y:1; DIRECT", ScriptAnswer::Direct, ""},
        {"", ScriptAnswer::Unusable, ""},
        {"PROXY", ScriptAnswer::Unusable, ""},
        {"DIRECT a:1", ScriptAnswer::Unusable, ""},
    };
    for (const Case& c : cases) {
        std::string list = "stale";
        EXPECT_EQ(platform::winhttp::ProxyListFromScriptAnswer(c.answer, list), c.kind) << c.answer;
        EXPECT_EQ(list, c.list) << c.answer;
    }
}

// A plain peer on port 80 of some loopback address, where detection looks for the script;
// false when no such port can be had here.
bool StartOnPort80(platform::testing_http::LoopbackHttpServer& server, std::string& address) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
        address = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
                  std::to_string(2 + random() % 250);
        if (server.StartAt(address, 80)) return true;
    }
    return false;
}

TEST(WinHttp, DetectionFindsTheScriptByDhcpThenByWpadUnderTheDnsSuffixes) {
    platform::testing_http::LoopbackHttpServer wpad, dhcp;
    std::string address;
    if (!StartOnPort80(wpad, address)) GTEST_SKIP() << "no loopback port 80 to listen on";
    ASSERT_TRUE(dhcp.Start());
    wpad.Serve("/wpad.dat", Script("function FindProxyForURL(u, h) { return 'PROXY found-by-dns:3128'; }"));
    dhcp.Serve("/dhcp.pac", Script("function FindProxyForURL(u, h) { return 'PROXY found-by-dhcp:3128'; }"));
    const std::string dhcpUrl = "http://127.0.0.1:" + std::to_string(dhcp.Port()) + "/dhcp.pac";
    const WINHTTP_AUTOPROXY_OPTIONS both{WINHTTP_AUTOPROXY_AUTO_DETECT,
                                         WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr,
                                         nullptr, 0, FALSE};
    const WINHTTP_AUTOPROXY_OPTIONS dnsOnly{WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr,
                                            nullptr, 0, FALSE};
    const std::string failed = "error " + std::to_string(ERROR_WINHTTP_AUTODETECTION_FAILED);
    struct Case {
        std::string conf;
        const WINHTTP_AUTOPROXY_OPTIONS* options;
        std::string answer;
    } cases[] = {
        // The first suffix has no wpad name in the table; the second has.
        {"net.dns_suffixes = nowhere.test corp.test\n", &both, "3|found-by-dns:3128"},
        {"net.dhcp_wpad_url = " + dhcpUrl + "\nnet.dns_suffixes = corp.test\n", &both, "3|found-by-dhcp:3128"},
        {"net.dhcp_wpad_url = " + dhcpUrl + "\nnet.dns_suffixes = corp.test\n", &dnsOnly, "3|found-by-dns:3128"},
        // A DHCP answer whose script cannot be had leaves it to the DNS names.
        {"net.dhcp_wpad_url = http://127.0.0.1:1/x.pac\nnet.dns_suffixes = corp.test\n", &both, "3|found-by-dns:3128"},
        {"net.dns_suffixes = nowhere.test\n", &both, failed},
        {"", &both, failed},
    };
    for (const Case& c : cases) {
        platform::test::ScratchWorld world(c.conf);
        std::ofstream(world.prefix() + "/hosts") << address << " wpad.corp.test\n";
        EXPECT_EQ(Lookup(u"http://cdn.example/a", *c.options), c.answer) << c.conf;
    }
    // Detection that finds nothing still leaves the script URL to try.
    platform::test::ScratchWorld world;
    WINHTTP_AUTOPROXY_OPTIONS fallback = both;
    fallback.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    const std::u16string scriptUrl = Wide(dhcpUrl);
    fallback.lpszAutoConfigUrl = scriptUrl.c_str();
    EXPECT_EQ(Lookup(u"http://cdn.example/a", fallback), "3|found-by-dhcp:3128");
}

TEST(WinHttp, UserSettingsComeFromTheRegistryKeyWhenItExists) {
    platform::test::ScratchWorld world;
    ProxyVariables variables("http://env-proxy:3128", nullptr, nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto setString = [key](const char16_t* name, const char16_t* value) {
        const DWORD bytes = static_cast<DWORD>((platform::WideLength(value) + 1) * sizeof(WCHAR));
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes), ERROR_SUCCESS);
    };
    auto setDword = [key](const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
                  ERROR_SUCCESS);
    };
    setString(u"ProxyServer", u"http=a:8080;https=b:8443");
    setString(u"ProxyOverride", u"<local>;*.corp");
    setString(u"AutoConfigURL", u"http://wpad/proxy.pac");
    setDword(u"AutoDetect", 1);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    // The static lists count only while the proxy is enabled.
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
    EXPECT_TRUE(config.fAutoDetect);
    EXPECT_EQ(Take(config.lpszAutoConfigUrl), "http://wpad/proxy.pac");
    EXPECT_EQ(Take(config.lpszProxy), "(null)");
    EXPECT_EQ(Take(config.lpszProxyBypass), "(null)");

    setDword(u"ProxyEnable", 1);
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
    GlobalFree(config.lpszAutoConfigUrl);
    EXPECT_EQ(Take(config.lpszProxy), "http=a:8080;https=b:8443");
    EXPECT_EQ(Take(config.lpszProxyBypass), "<local>;*.corp");
    RegCloseKey(key);

    EXPECT_FALSE(WinHttpGetIEProxyConfigForCurrentUser(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The LAN settings record of the "Connections" subkey: flags, then the three texts.
std::string ConnectionRecord(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& url) {
    std::string record;
    auto dword = [&record](DWORD value) {
        for (int i = 0; i < 4; ++i) record += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    dword(0x46);
    dword(7);
    dword(flags);
    for (const std::string* text : {&proxy, &bypass, &url}) {
        dword(static_cast<DWORD>(text->size()));
        record += *text;
    }
    dword(0);  // what follows the texts (the script's last detection) is not read
    return record;
}

TEST(WinHttp, TheSettingsDialogsConnectionRecordDecidesOverTheValues) {
    platform::test::ScratchWorld world;
    HKEY settings = nullptr, connections = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &settings,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(settings, u"Connections", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &connections, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    RegSetValueExW(settings, u"AutoDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    const std::u16string valueUrl = u"http://value/proxy.pac";
    RegSetValueExW(settings, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(valueUrl.c_str()),
                   static_cast<DWORD>((valueUrl.size() + 1) * sizeof(WCHAR)));
    struct Case {
        std::string record;
        BOOL autoDetect;
        const char *scriptUrl, *proxy, *bypass;
    } cases[] = {
        {ConnectionRecord(0x0D, "a:1", "<local>", "http://wpad/x.pac"), TRUE, "http://wpad/x.pac", "(null)", "(null)"},
        {ConnectionRecord(0x05, "", "", ""), FALSE, "http://value/proxy.pac", "(null)", "(null)"},
        {ConnectionRecord(0x03, "http=a:1;https=b:2", "*.corp", "http://unused/x.pac"), FALSE, "(null)",
         "http=a:1;https=b:2", "*.corp"},
        // A damaged record (a text longer than what is left) leaves the values to decide.
        {ConnectionRecord(0x03, "a:1", "", "").substr(0, 14), TRUE, "http://value/proxy.pac", "(null)", "(null)"},
        {"\x46\0\0", TRUE, "http://value/proxy.pac", "(null)", "(null)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(RegSetValueExW(connections, u"DefaultConnectionSettings", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(c.record.data()), static_cast<DWORD>(c.record.size())),
                  ERROR_SUCCESS);
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
        EXPECT_EQ(config.fAutoDetect, c.autoDetect) << c.scriptUrl;
        EXPECT_EQ(Take(config.lpszAutoConfigUrl), c.scriptUrl);
        EXPECT_EQ(Take(config.lpszProxy), c.proxy);
        EXPECT_EQ(Take(config.lpszProxyBypass), c.bypass);
    }
    RegCloseKey(connections);
    RegCloseKey(settings);
}

TEST(WinHttp, WithoutTheRegistryKeyTheEnvironmentGivesTheLists) {
    platform::test::ScratchWorld world;
    {
        ProxyVariables variables("http://user:secret@127.0.0.1:3128/", "proxy.example:8443", "localhost,.corp");
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
        EXPECT_FALSE(config.fAutoDetect);
        EXPECT_EQ(Take(config.lpszAutoConfigUrl), "(null)");
        EXPECT_EQ(Take(config.lpszProxy), "http=127.0.0.1:3128;https=proxy.example:8443");
        EXPECT_EQ(Take(config.lpszProxyBypass), "localhost;*.localhost;*.corp");
    }
    {
        ProxyVariables variables(nullptr, nullptr, "localhost");
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
        EXPECT_EQ(Take(config.lpszProxy), "(null)");
        EXPECT_EQ(Take(config.lpszProxyBypass), "(null)");
    }
}

TEST(WinHttp, ProxyVariablesMapToStaticLists) {
    struct Case {
        const char* http;
        const char* https;
        const char* noProxy;
        const char* proxyList;
        const char* bypassList;
    } cases[] = {
        {"http://p:3128", nullptr, nullptr, "http=p:3128", ""},
        {"p:3128", "p:3129", "*", "http=p:3128;https=p:3129", "*"},
        {"HTTP://u:pw@p:80/path?q", nullptr, " a.b , .c ", "http=p:80", "a.b;*.a.b;*.c"},
        {nullptr, "http://[::1]:8443", nullptr, "https=[::1]:8443", ""},
        // Proxies of other schemes cannot be named in a static list; without a list there is
        // nothing to bypass.
        {"socks5://s:1080", "https://t:443", "a.b", "", ""},
        {"", nullptr, nullptr, "", ""},
        {"p:1;x=y", nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        std::string proxyList, bypassList;
        platform::winhttp::ProxyListsFromEnvironment(c.http, c.https, c.noProxy, proxyList, bypassList);
        EXPECT_EQ(proxyList, c.proxyList) << (c.http ? c.http : "-") << " " << (c.https ? c.https : "-");
        EXPECT_EQ(bypassList, c.bypassList) << (c.noProxy ? c.noProxy : "-");
    }
}

TEST(WinHttp, CharLowerALowersAnsiTextInPlaceAndSingleCharacters) {
    char text[] = "*.Example.COM";
    EXPECT_EQ(CharLowerA(text), text);
    EXPECT_STREQ(text, "*.example.com");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerA(reinterpret_cast<LPSTR>(static_cast<uintptr_t>('Q')))),
              static_cast<uintptr_t>('q'));
    char latin[] = "\xC4Z";  // Windows-1252 A with diaeresis
    CharLowerA(latin);
    EXPECT_STREQ(latin, "\xE4z");
}

}  // namespace
