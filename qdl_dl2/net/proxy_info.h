// Which proxy, if any, reaches a URL: the synchronous look-up of the system's settings and the
// asynchronous service the download server sets ask, which runs each look-up on a thread of its
// own and completes on the network thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/fetcher/fetch_codes.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_dl2/net/net_address.h"

namespace qdl {

class Network;

// The answer for one URL. An empty proxy list means a direct connection.
struct ProxyInfo {
    URL url;
    std::list<NetAddress> proxies;
};

// A look-up request: the URL, and an option word handed on unchanged (unused by the look-ups).
struct ProxyInfoRequest {
    URL url;
    uint32_t options = 0;
};

// Blocks until it has the answer for the URL. No proxy is FETCH_OK with `proxies` left as given.
class SyncProxyInfoService : public std::enable_shared_from_this<SyncProxyInfoService> {
public:
    virtual ~SyncProxyInfoService() = default;
    virtual FetchError GetProxyInfo(const URL& url, ProxyInfo* out) = 0;
    // Ends the look-ups in flight at once (they report FETCH_CANCELED or no proxy) and makes
    // later ones find no proxy. A look-up that cannot be ended is waited for: the default.
    virtual void Cancel() {}
};

class ProxyInfoService : public std::enable_shared_from_this<ProxyInfoService> {
public:
    virtual ~ProxyInfoService() = default;
    // Looks the request's URL up; *out and *result are written, then the completion is posted to
    // the network thread's dispatcher (FETCH_CANCELED after shutdown). Both must live until it
    // runs: callers keep them in the completion's block (detail::GetProxyInfoFn).
    virtual void GetProxyInfo(const ProxyInfoRequest& request, ProxyInfo* out, FetchError* result,
                              Action&& completion) = 0;
    // Later requests are cancelled; running look-ups go on and post their answers.
    virtual void Shutdown() = 0;
    // Shutdown, then cancels the running look-ups (SyncProxyInfoService::Cancel) and waits until
    // none is left; a look-up the synchronous service cannot end is waited for without a limit.
    virtual void ShutdownAndWait() = 0;
};

struct StandardProxyInfoServiceParams {
    // Whose dispatcher completes the requests (required).
    Network* network = nullptr;
    // The look-up to run; empty: the system's (CreateWindowsSyncProxyInfoService).
    std::shared_ptr<SyncProxyInfoService> syncService;
};

// FETCH_ERR_INVALID_ARGUMENT without a network or a dispatcher, the system look-up's error, or
// FETCH_ERR_FAILURE when it yields none; *out is then empty. The service's destructor waits for
// its running look-ups.
FetchError CreateStandardProxyInfoService(std::shared_ptr<ProxyInfoService>* out,
                                          const StandardProxyInfoServiceParams& params);

// The look-up of the current user's proxy settings (WinHTTP). Always FETCH_OK.
FetchError CreateWindowsSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* out);

}  // namespace qdl
