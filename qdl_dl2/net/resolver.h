// Name look-ups off the network thread: the system's look-up blocks, so each request runs on the
// resolver's own worker thread (a dispatcher of its own) and its completion is posted back to the
// network thread's dispatcher.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_dl2/net/net_error.h"

namespace qdl {

class StandardDispatcher;

struct ResolveRequest {
    // NET_ADDR_NONE or NET_ADDR_INET4: IPv4 addresses; NET_ADDR_INET6: IPv6 addresses.
    NetAddressFamily family = NET_ADDR_NONE;
    std::string host;
    // A port number or a service name; the port of every result.
    std::string service;
};

struct ResolvedAddress {
    NetAddress address;
    // Empty unless the system reports one.
    std::string canonicalName;
};

// In the order the system returns them; duplicates stay.
typedef std::vector<ResolvedAddress> ResolvedAddressList;

class NetworkResolver : public std::enable_shared_from_this<NetworkResolver> {
public:
    virtual ~NetworkResolver() = default;
    // Completions are posted to this dispatcher (only a weak reference is kept).
    virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
    // Starts one look-up. done runs once on the dispatcher's thread with *result set and *list
    // filled (NET_CANCELED when the resolver shut down first), unless that dispatcher is gone by
    // then, when done is dropped unrun. list and result must live until done runs.
    virtual void Resolve(const ResolveRequest& request, ResolvedAddressList* list, NetError* result, Action&& done) = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

// Look-ups one at a time, first in first out, with no time limit of their own: a slow name
// server delays the requests behind it.
class SimpleNetworkResolver : public NetworkResolver {
public:
    SimpleNetworkResolver();
    // Shuts the worker down and waits for its thread (a look-up in progress finishes first).
    ~SimpleNetworkResolver() override;
    SimpleNetworkResolver(const SimpleNetworkResolver&) = delete;
    SimpleNetworkResolver& operator=(const SimpleNetworkResolver&) = delete;

    void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override;
    void Resolve(const ResolveRequest& request, ResolvedAddressList* list, NetError* result, Action&& done) override;
    void Shutdown() override;
    void ShutdownAndWait() override;

    // The blocking look-up: stream (TCP) addresses of the request's family, logged on failure
    // (channel "Resolver").
    static NetError ResolveNow(const ResolveRequest& request, ResolvedAddressList* list);

private:
    std::shared_ptr<StandardDispatcher> m_worker;
    std::mutex m_mutex;
    std::weak_ptr<Dispatcher> m_dispatcher;
    std::thread m_thread;
};

// Always NET_OK.
NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out);

}  // namespace qdl
