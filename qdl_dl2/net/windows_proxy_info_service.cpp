// The system's proxy look-up over WinHTTP. Each service has one WinHTTP session, which its
// look-ups share and run on at once (WinHTTP keeps the script for the process, and each
// evaluation runs apart); cancelling the service closes the session, which ends its look-ups in
// flight. A failed detection is remembered for the process, so later look-ups do not wait for it
// again.
#include "qdl_dl2/net/windows_proxy_info_service.h"

#include <windows.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/proxy_info.h"

namespace qdl {

namespace {

constexpr size_t kTextSize = 1024;  // UTF-8 texts from WinHTTP, with the terminator
constexpr size_t kUrlSize = 512;    // the looked-up URL's text, with the terminator

std::atomic<bool> g_autoDetectionFailed{false};

// One service's WinHTTP session. The lock guards only the handle and the flag: no look-up holds
// it while WinHTTP works.
class LookupSession {
public:
    ~LookupSession() { Cancel(); }

    // The session, opened on first use; null once cancelled or when WinHTTP refuses one.
    HINTERNET Get() {
        std::lock_guard<std::mutex> held(m_lock);
        if (m_cancelled) return nullptr;
        if (!m_session) {
            m_session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        }
        return m_session;
    }

    // Closes the session: look-ups on it end at once, later ones find no session.
    void Cancel() {
        HINTERNET session = nullptr;
        {
            std::lock_guard<std::mutex> held(m_lock);
            m_cancelled = true;
            session = m_session;
            m_session = nullptr;
        }
        if (session) WinHttpCloseHandle(session);
    }

    bool Cancelled() {
        std::lock_guard<std::mutex> held(m_lock);
        return m_cancelled;
    }

private:
    std::mutex m_lock;
    HINTERNET m_session = nullptr;
    bool m_cancelled = false;
};

struct ProxyLookupContext {
    LookupSession* session = nullptr;
    URL url;
    std::string proxy;
    WINHTTP_AUTOPROXY_OPTIONS options{};
};

// Why WinHTTP could not say, for the warning of a failed script.
const char* ScriptFailureReason(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
            return "the script does not run (it does not compile, throws, answers nothing usable, or exceeds its time or memory)";
        case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
            return "the script could not be downloaded";
        case ERROR_WINHTTP_LOGIN_FAILURE:
            return "the script's server asks for credentials";
        case ERROR_WINHTTP_INVALID_URL:
            return "the URL is not valid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "the URL's scheme is not http or https";
        default:
            return "WinHTTP failed";
    }
}

// Up to kTextSize - 1 bytes of UTF-8; a failed conversion gives the empty text.
void ToUtf8(LPCWSTR text, char (&out)[kTextSize]) {
    out[0] = '\0';
    if (!text) return;
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(kTextSize), nullptr, nullptr);
    if (written <= 0) out[0] = '\0';
    out[kTextSize - 1] = '\0';
}

std::string ToUtf8String(LPCWSTR text) {
    char out[kTextSize];
    ToUtf8(text, out);
    return out;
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
    const bool detect = (context.options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0;
    if (detect && g_autoDetectionFailed.load()) return false;
    HINTERNET session = context.session->Get();
    if (!session) return false;
    context.options.lpvReserved = nullptr;
    context.options.dwReserved = 0;
    context.options.fAutoLogonIfChallenged = FALSE;
    char text[kUrlSize];
    context.url.Format(text, sizeof text, URL::URL_ALL);
    text[kUrlSize - 1] = '\0';
    WCHAR wide[kUrlSize];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, static_cast<int>(kUrlSize)) <= 0) wide[0] = 0;
    wide[kUrlSize - 1] = 0;
    ok = WinHttpGetProxyForUrl(session, wide, &context.options, &info);
    if (!ok) {
        DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_AUTODETECTION_FAILED) {
            g_autoDetectionFailed.store(true);
        } else if (error == ERROR_WINHTTP_LOGIN_FAILURE) {
            // The script's server asked for credentials: once more, with the user's own logon.
            context.options.fAutoLogonIfChallenged = TRUE;
            ok = WinHttpGetProxyForUrl(session, wide, &context.options, &info);
            if (!ok) error = GetLastError();
        }
        // A script that fails says so: the look-up goes on without it, as if there were none.
        if (!ok && error != ERROR_WINHTTP_AUTODETECTION_FAILED && error != ERROR_WINHTTP_OPERATION_CANCELLED &&
            error != ERROR_INVALID_HANDLE) {
            const std::string script =
                qdra::log::EscapeOutsideText(context.options.lpszAutoConfigUrl ? ToUtf8String(context.options.lpszAutoConfigUrl)
                                                                                : std::string("(detected)"));
            const std::string logged = qdra::log::EscapeOutsideText(text);
            QDL_NET_LOG(Diag::LEVEL_WARNING, "Downloader", "proxy configuration script '%s' failed for '%s': error %u, %s")
                << script.c_str() << logged.c_str() << static_cast<unsigned>(error) << ScriptFailureReason(error);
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

bool FindProxyForUrl(LookupSession& session, const URL& url, std::string* text) {
    ProxyLookupContext context;
    context.session = &session;
    if (!LookupProxy(context, url) || context.proxy.empty()) return false;
    *text = context.proxy;
    return true;
}

class WindowsSyncProxyInfoService final : public SyncProxyInfoService {
public:
    FetchError GetProxyInfo(const URL& url, ProxyInfo* out) override {
        out->url = url;
        std::string text;
        if (!FindProxyForUrl(m_session, url, &text)) return m_session.Cancelled() ? FETCH_CANCELED : FETCH_OK;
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

    void Cancel() override { m_session.Cancel(); }

private:
    LookupSession m_session;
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
