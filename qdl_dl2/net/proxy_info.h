// Which proxy the system would use to reach a URL, asked without blocking the network thread:
// the look-up runs elsewhere and its completion is posted back to the network thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/fetcher/fetch_codes.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_dl2/net/net_address.h"

namespace qdl {

// The answer for one URL.
struct ProxyInfo {
    URL url;
    // The proxy's addresses in the order they resolved; empty: a direct connection.
    std::list<NetAddress> proxies;
};

// One look-up: the URL and an option word handed to the system's look-up unchanged.
struct ProxyInfoRequest {
    URL url;
    uint32_t options = 0;
};

class ProxyInfoService : public std::enable_shared_from_this<ProxyInfoService> {
public:
    virtual ~ProxyInfoService() = default;
    // On the network thread. *out and *result are written before completion runs on the network
    // thread; both must live until then (a GetProxyInfoFn action keeps them in its block).
    // FETCH_CANCELED after shutdown.
    virtual void GetProxyInfo(const ProxyInfoRequest& request, ProxyInfo* out, FetchError* result, Action&& completion) = 0;
    // Later requests are cancelled; running look-ups go on.
    virtual void Shutdown() = 0;
    // Shutdown, then waits until no look-up runs.
    virtual void ShutdownAndWait() = 0;
};

}  // namespace qdl
