// The system's proxy look-up over WinHTTP. Script evaluation and automatic detection run under
// one process-wide lock with one WinHTTP session for the process; a failed detection is
// remembered, so later look-ups do not wait for it again.
#include "qdl_dl2/net/windows_proxy_info_service.h"

#include <windows.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/log.h"
#include "qdl_base/source/base/exit_registry.h"
#include "qdl_base/source/base/static_mutex.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/proxy_info.h"

namespace qdl {

namespace {

constexpr size_t kTextSize = 1024;  // UTF-8 texts from WinHTTP, with the terminator
constexpr size_t kUrlSize = 512;    // the looked-up URL's text, with the terminator

StaticMutex g_lookupLock;
HINTERNET g_session = nullptr;
bool g_autoDetectionFailed = false;

void CloseSession(void*) {
    StaticMutex::Guard held(g_lookupLock);
    if (g_session) WinHttpCloseHandle(g_session);
    g_session = nullptr;
}

struct ProxyLookupContext {
    URL url;
    std::string proxy;
    WINHTTP_AUTOPROXY_OPTIONS options{};
};

// Up to kTextSize - 1 bytes of UTF-8; a failed conversion gives the empty text.
void ToUtf8(LPCWSTR text, char (&out)[kTextSize]) {
    out[0] = '\0';
    if (!text) return;
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(kTextSize), nullptr, nullptr);
    if (written <= 0) out[0] = '\0';
    out[kTextSize - 1] = '\0';
}

bool IsSeparator(char c) { return c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ';'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Calls f(token) for each token of the list, terminated in place; stops when f returns true.
template <class F>
bool ForEachToken(char* list, F&& f) {
    char* p = list;
    while (*p) {
        while (*p && IsSeparator(*p)) ++p;
        if (!*p) break;
        char* token = p;
        while (*p && !IsSeparator(*p)) ++p;
        const bool more = *p != '\0';
        *p = '\0';
        if (f(token)) return true;
        if (more) ++p;
    }
    return false;
}

// The static proxy and bypass lists of WinHTTP's answer or of the user's settings.
bool UseStaticLists(ProxyLookupContext& context, LPCWSTR proxyList, LPCWSTR bypassList) {
    char bypass[kTextSize];
    char proxy[kTextSize];
    ToUtf8(bypassList, bypass);
    ToUtf8(proxyList, proxy);
    if (detail::IsProxyBypassed(context.url, bypass)) return true;
    return detail::SelectProxy(context.url, proxy, &context.proxy);
}

bool QueryWinHttpProxy(ProxyLookupContext& context) {
    WINHTTP_PROXY_INFO info{};
    BOOL ok = FALSE;
    {
        StaticMutex::Guard held(g_lookupLock);
        const bool detect = (context.options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0;
        if (detect && g_autoDetectionFailed) return false;
        if (!g_session) {
            g_session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
            if (!g_session) return false;
            ExitRegistry::Register(CloseSession, nullptr);
        }
        context.options.lpvReserved = nullptr;
        context.options.dwReserved = 0;
        context.options.fAutoLogonIfChallenged = FALSE;
        char text[kUrlSize];
        context.url.Format(text, sizeof text, URL::URL_ALL);
        text[kUrlSize - 1] = '\0';
        WCHAR wide[kUrlSize];
        if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, static_cast<int>(kUrlSize)) <= 0) wide[0] = 0;
        wide[kUrlSize - 1] = 0;
        ok = WinHttpGetProxyForUrl(g_session, wide, &context.options, &info);
        if (!ok) {
            const DWORD error = GetLastError();
            if (error == ERROR_WINHTTP_AUTODETECTION_FAILED) {
                g_autoDetectionFailed = true;
            } else if (error == ERROR_WINHTTP_LOGIN_FAILURE) {
                // The script's server asked for credentials: once more, with the user's own logon.
                context.options.fAutoLogonIfChallenged = TRUE;
                ok = WinHttpGetProxyForUrl(g_session, wide, &context.options, &info);
            }
        }
    }
    if (!ok) return false;
    bool found = false;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
        found = true;
    } else if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        found = UseStaticLists(context, info.lpszProxy, info.lpszProxyBypass);
    }
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
    return found;
}

bool LookupProxy(ProxyLookupContext& context, const URL& url) {
    context.proxy.clear();
    context.url = url;
    if (url.Format(nullptr, 0, URL::URL_ALL) == 0) return false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return false;
    bool result = false;
    bool decided = false;
    if (settings.lpszAutoConfigUrl) {
        context.options = {WINHTTP_AUTOPROXY_CONFIG_URL, 0, settings.lpszAutoConfigUrl, nullptr, 0, FALSE};
        decided = result = QueryWinHttpProxy(context);
    }
    if (!decided && settings.fAutoDetect) {
        context.options = {WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A,
                           nullptr, nullptr, 0, FALSE};
        decided = result = QueryWinHttpProxy(context);
    }
    if (!decided && settings.lpszProxy) result = UseStaticLists(context, settings.lpszProxy, settings.lpszProxyBypass);
    GlobalFree(settings.lpszAutoConfigUrl);
    GlobalFree(settings.lpszProxy);
    GlobalFree(settings.lpszProxyBypass);
    return result;
}

bool FindProxyForUrl(const URL& url, std::string* text) {
    ProxyLookupContext context;
    if (!LookupProxy(context, url) || context.proxy.empty()) return false;
    *text = context.proxy;
    return true;
}

class WindowsSyncProxyInfoService final : public SyncProxyInfoService {
public:
    FetchError GetProxyInfo(const URL& url, ProxyInfo* out) override {
        out->url = url;
        std::string text;
        if (!FindProxyForUrl(url, &text)) return FETCH_OK;
        const std::string logged = qdra::log::EscapeOutsideText(text);
        const URL proxy(text.c_str());
        if (!proxy.IsValid() || !proxy.GetHost() || !*proxy.GetHost()) {
            QDL_NET_LOG(Diag::LEVEL_WARNING, "Downloader", "invalid url for proxy '%s'") << logged.c_str();
            return FETCH_ERR_NAME;
        }
        const std::string service = proxy.GetPort() != 0 ? std::to_string(proxy.GetPort()) : std::string("http");
        PADDRINFOA results = nullptr;
        const int code = getaddrinfo(proxy.GetHost(), service.c_str(), nullptr, &results);
        if (code != 0) {
            char message[kTextSize] = {};
            if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                               nullptr, static_cast<DWORD>(code), 0x0400, message, sizeof message, nullptr) == 0) {
                message[0] = '\0';
            }
            QDL_NET_LOG(Diag::LEVEL_ERROR, "Downloader", "error resolving proxy URL '%s': %s") << logged.c_str() << message;
            return FETCH_ERR_NAME;
        }
        for (PADDRINFOA entry = results; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            if (entry->ai_socktype != 0 && entry->ai_socktype != SOCK_STREAM) continue;
            if (entry->ai_protocol != 0 && entry->ai_protocol != IPPROTO_TCP) continue;
            NetAddress address;
            if (!entry->ai_addr || !FromSockAddrChecked(entry->ai_addr, entry->ai_addrlen, &address)) {
                QDL_NET_LOG(Diag::LEVEL_WARNING, "Downloader", "error converting network address for proxy URL '%s'")
                    << logged.c_str();
                continue;
            }
            out->proxies.push_back(address);
        }
        freeaddrinfo(results);
        return FETCH_OK;
    }
};

}  // namespace

namespace detail {

bool MatchesWildcard(const char* pattern, const char* host) {
    // Greedy with backtracking to the last star: on a mismatch the star takes one more host
    // character and matching resumes after it.
    const char* starPattern = nullptr;
    const char* starHost = nullptr;
    while (*host) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            starPattern = pattern;
            starHost = host;
        } else if (*pattern && AsciiLower(*pattern) == AsciiLower(*host)) {
            ++pattern;
            ++host;
        } else if (starPattern) {
            pattern = starPattern;
            host = ++starHost;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool IsProxyBypassed(const URL& url, char* list) {
    if (!list || !*list) return false;
    const char* host = url.GetHost() ? url.GetHost() : "";
    return ForEachToken(list, [host](char* token) {
        CharLowerA(token);
        if (std::strcmp(token, "<local>") == 0) return std::strchr(host, '.') == nullptr || std::strcmp(host, "127.0.0.1") == 0;
        return MatchesWildcard(token, host);
    });
}

bool SelectProxy(const URL& url, char* list, std::string* proxyText) {
    if (!list) return false;
    const char* scheme = url.GetScheme() ? url.GetScheme() : "http";
    return ForEachToken(list, [scheme, proxyText](char* token) {
        const char* value = token;
        if (char* equals = std::strchr(token, '=')) {
            *equals = '\0';
            if (std::strcmp(token, scheme) != 0) return false;
            value = equals + 1;
        }
        if (const char* separator = std::strstr(value, "://")) {
            if (separator - value != 4 || std::strncmp(value, "http", 4) != 0) return false;
            value = separator + 3;
        }
        *proxyText = value;
        return true;
    });
}

}  // namespace detail

FetchError CreateWindowsSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* out) {
    *out = std::make_shared<WindowsSyncProxyInfoService>();
    return FETCH_OK;
}

}  // namespace qdl
