// The proxy choice of every analytics request, from the current user's proxy settings through
// WinHTTP: a configuration script wins, then automatic detection, then the static list.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "analytics/http_request.h"
#include "foundation/utf16_string.h"

namespace qdp::analytics::http {

namespace {

std::mutex g_discoveriesLock;
std::condition_variable g_discoveryEnded;
std::set<HINTERNET> g_discoveries;  // the sessions of the discoveries in flight
bool g_draining = false;
bool g_drainGaveUp = false;  // a discovery of this drain ran out of time: the rest go without

// Ends a discovery in flight: its WinHTTP call returns at once. Called with the lock held.
void CloseDiscovery(HINTERNET session) {
    if (g_discoveries.erase(session) != 0) WinHttpCloseHandle(session);
}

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
    bool draining = false;
    {
        std::lock_guard<std::mutex> held(g_discoveriesLock);
        if (g_draining && g_drainGaveUp) {
            WinHttpCloseHandle(session);
            return false;
        }
        draining = g_draining;
        g_discoveries.insert(session);
    }
    // While the shutdown drains, a discovery that takes longer than kDrainDiscoveryMs is ended.
    bool ended = false;
    std::thread watch;
    if (draining) {
        watch = std::thread([session, &ended] {
            std::unique_lock<std::mutex> held(g_discoveriesLock);
            if (!g_discoveryEnded.wait_for(held, std::chrono::milliseconds(kDrainDiscoveryMs), [&ended] { return ended; })) {
                g_drainGaveUp = true;
                CloseDiscovery(session);
            }
        });
    }
    WINHTTP_PROXY_INFO info = {};
    const BOOL found = WinHttpGetProxyForUrl(session, wideUrl, &options, &info);
    {
        // A drain may have closed the session already.
        std::lock_guard<std::mutex> held(g_discoveriesLock);
        CloseDiscovery(session);
        ended = true;
        g_discoveryEnded.notify_all();
    }
    if (watch.joinable()) watch.join();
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

void SetProxyDiscoveryDraining(bool draining) {
    std::lock_guard<std::mutex> held(g_discoveriesLock);
    g_draining = draining;
    g_drainGaveUp = false;
    if (!draining) return;
    while (!g_discoveries.empty()) CloseDiscovery(*g_discoveries.begin());
}

}  // namespace qdp::analytics::http
