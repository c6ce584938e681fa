// The WinHTTP proxy-discovery subset: sessions, the user's settings from the registry or the
// environment, and look-ups that report failed detection.
#include <gtest/gtest.h>

#include <winhttp.h>
#include <windows.h>

#include <string>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/core/unicode.h"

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

TEST(WinHttp, ProxyLookupsFailAsDetectionFailedAfterCheckingArguments) {
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    WINHTTP_AUTOPROXY_OPTIONS detect{WINHTTP_AUTOPROXY_AUTO_DETECT,
                                     WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr, nullptr, 0,
                                     FALSE};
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
        {session, u"HTTPS://cdn.example/a", &script, ERROR_WINHTTP_AUTODETECTION_FAILED},
        {session, u"ftp://cdn.example/a", &detect, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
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
