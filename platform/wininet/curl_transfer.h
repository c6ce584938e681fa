// The one set-up of the libcurl transfers that code of the tree drives itself: the WinINet
// engine, the proxy configuration script's download, analytics requests and the agent client's
// HTTP transport. The world has no DNS, so a transfer's hosts resolve through the world's hosts
// table; outside 127.0.0.0/8 nothing is reached unless the world allows DNS (`net.dns = 1`).
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::net {

struct TransferSettings {
    // The schemes the transfer, and each redirect it follows, may use.
    const char* protocols = "http,https";
    enum class Proxy {
        kNone,         // always direct, whatever the environment says
        kGiven,        // through `proxy` ("host:port" or a URL)
        kEnvironment,  // as the environment's proxy variables say
    };
    Proxy proxyMode = Proxy::kNone;
    std::string proxy;
    // With a proxy: loopback addresses and the names of the world's hosts table go direct.
    bool localNamesDirect = false;
    // Whether redirects are followed, and how many at most before the transfer fails.
    bool followRedirects = false;
    long maxRedirects = 0;
    // 0: libcurl's own connect time-out; no limit on the whole transfer.
    long connectTimeoutMs = 0;
    long totalTimeoutMs = 0;
    // Every name of the hosts table is mapped for any port, so that a redirect to another of them
    // stays in the world; otherwise only the URL's host (and a given proxy's) is pinned.
    bool mapEveryName = false;
    // Every connection, also after a redirect and where the world allows other addresses, goes to
    // a loopback address: the transfer carries a secret meant for a local peer.
    bool loopbackOnly = false;
};

// Starts libcurl once per process (for its functions that need no transfer, such as escaping).
void StartCurl();

// One easy handle with the lists it needs; the destructor frees them all.
class Transfer {
public:
    // Starts libcurl once per process and makes the handle (null when libcurl cannot).
    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets `url` and applies `settings`: no signals, the peer's certificate and name always
    // checked (against the world's CA bundle when it names one), the protocols, proxy, redirects
    // and time-outs, and the hosts table's addresses. CURLE_OK when the transfer may run;
    // CURLE_FAILED_INIT without a handle; CURLE_COULDNT_RESOLVE_HOST or _PROXY when the URL's or
    // the given proxy's host is not in the table and is no address the world lets be reached: the
    // transfer must then not be performed (except by a caller that reports that failure itself
    // when the transfer runs, as the WinINet engine does).
    CURLcode Prepare(const std::string& url, const TransferSettings& settings);
    // Sends the transfer through `proxy` (empty: direct, the environment's proxy unused), its
    // name pinned like the URL's; CURLE_COULDNT_RESOLVE_PROXY when it cannot be reached. For a
    // proxy chosen after Prepare.
    CURLcode UseProxy(const std::string& proxy, bool localNamesDirect = false);
    // A header line ("Name: value", or "Name:" to drop one libcurl adds) sent with the transfer.
    void AddHeader(const std::string& line);
    // Hands the header lines to libcurl; Perform does it too.
    void ApplyHeaders();
    CURLcode Perform();
    // The last response's status, 0 when none came.
    long ResponseCode() const;
    CURL* Handle() const { return m_curl; }

private:
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_resolve = nullptr;
    curl_slist* m_connectTo = nullptr;
    bool m_mapsEveryName = false;
};

}  // namespace platform::net
