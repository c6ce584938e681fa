// The proxy choice of every analytics request, from the current user's proxy settings through
// WinHTTP: a configuration script wins, then automatic detection, then the static list.
#include <windows.h>
#include <winhttp.h>

#include "analytics/http_request.h"
#include "foundation/utf16_string.h"

namespace qdp::analytics::http {

namespace {

void FreeText(LPWSTR text) {
    if (text) GlobalFree(text);
}

// Asks WinHTTP for the proxy of `url` by script or by detection; false when it cannot say.
bool Discover(const std::string& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
              std::vector<std::string>& proxies) {
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (config.lpszAutoConfigUrl && *config.lpszAutoConfigUrl) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    const Velmora::String::Utf16String wideUrl(url.c_str());
    HINTERNET session = WinHttpOpen(u"VelmoraProxyInfo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return false;
    WINHTTP_PROXY_INFO info = {};
    const BOOL found = WinHttpGetProxyForUrl(session, wideUrl, &options, &info);
    WinHttpCloseHandle(session);
    if (found && info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
        proxies = ParseProxyList(info.lpszProxy);
    }
    FreeText(info.lpszProxy);
    FreeText(info.lpszProxyBypass);
    return found != FALSE;
}

}  // namespace

bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty()) return false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return false;
    bool found = true;
    if ((config.lpszAutoConfigUrl && *config.lpszAutoConfigUrl) || config.fAutoDetect) {
        // A failed discovery leaves the request without a proxy; the static list is not used then.
        found = Discover(url, config, proxies);
    } else if (config.lpszProxy) {
        proxies = ParseProxyList(config.lpszProxy);
    }
    FreeText(config.lpszAutoConfigUrl);
    FreeText(config.lpszProxy);
    FreeText(config.lpszProxyBypass);
    return found;
}

}  // namespace qdp::analytics::http
