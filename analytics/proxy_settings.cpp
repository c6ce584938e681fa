// The proxy choice of every analytics request, from the current user's proxy settings through
// WinHTTP: a configuration script wins, then automatic detection, then the static list.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "analytics/http_request.h"
#include "foundation/utf16_string.h"

namespace qdp::analytics::http {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_discoveriesLock;
std::condition_variable g_discoveriesChanged;
// The sessions of the discoveries in flight, each with the moment its time began to count.
std::map<HINTERNET, Clock::time_point> g_discoveries;
bool g_draining = false;
bool g_drainGaveUp = false;  // a discovery of this drain ran out of time: the rest go without
std::thread g_drainWatch;

// Ends a discovery in flight: its WinHTTP call returns at once. Called with the lock held.
void CloseDiscovery(HINTERNET session) {
    if (g_discoveries.erase(session) != 0) WinHttpCloseHandle(session);
}

// While the drain lasts, ends every discovery whose kDrainDiscoveryMs have passed; it wakes at
// the next such moment or when a discovery comes or goes.
void WatchTheDrain() {
    std::unique_lock<std::mutex> held(g_discoveriesLock);
    while (g_draining) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto it = g_discoveries.begin(); it != g_discoveries.end();) {
            const Clock::time_point due = it->second + std::chrono::milliseconds(kDrainDiscoveryMs);
            if (due <= now) {
                g_drainGaveUp = true;
                WinHttpCloseHandle(it->first);
                it = g_discoveries.erase(it);
            } else {
                next = std::min(next, due);
                ++it;
            }
        }
        if (next == Clock::time_point::max()) {
            g_discoveriesChanged.wait(held);
        } else {
            g_discoveriesChanged.wait_until(held, next);
        }
    }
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
    {
        std::lock_guard<std::mutex> held(g_discoveriesLock);
        if (g_draining && g_drainGaveUp) {
            WinHttpCloseHandle(session);
            return false;
        }
        g_discoveries[session] = Clock::now();
        g_discoveriesChanged.notify_all();
    }
    WINHTTP_PROXY_INFO info = {};
    const BOOL found = WinHttpGetProxyForUrl(session, wideUrl, &options, &info);
    {
        // The drain may have closed the session already.
        std::lock_guard<std::mutex> held(g_discoveriesLock);
        CloseDiscovery(session);
        g_discoveriesChanged.notify_all();
    }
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
    std::unique_lock<std::mutex> held(g_discoveriesLock);
    if (draining == g_draining) return;
    g_draining = draining;
    g_discoveriesChanged.notify_all();
    if (!draining) {
        held.unlock();
        if (g_drainWatch.joinable()) g_drainWatch.join();
        return;
    }
    g_drainGaveUp = false;
    // The discoveries in flight get their time from the drain's start.
    const Clock::time_point now = Clock::now();
    for (auto& [session, since] : g_discoveries) since = now;
    try {
        g_drainWatch = std::thread(WatchTheDrain);
    } catch (const std::system_error&) {
        // No watch to be had: the drain goes without discovery.
        g_drainGaveUp = true;
        while (!g_discoveries.empty()) CloseDiscovery(g_discoveries.begin()->first);
    }
}

}  // namespace qdp::analytics::http
