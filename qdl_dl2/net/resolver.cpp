#include "qdl_dl2/net/resolver.h"

#include <ws2tcpip.h>

#include <utility>

#include "qdl_base/source/base/assertion.h"
#include "log/log.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/async/standard_dispatcher.h"
#include "qdl_dl2/net/socket_network.h"

namespace qdl {

namespace detail {

// Carries one request across the two threads. Run on the worker, it looks the name up and posts
// the caller's completion to the network dispatcher; destroyed unrun (the worker shut down), it
// reports NET_CANCELED the same way. It reaches the resolver and the dispatcher through weak
// references only, so the worker thread never holds the last reference to the resolver, whose
// destructor waits for that thread.
class ThreadedNetworkActionImpl final : public Action::ImplBase {
public:
    ThreadedNetworkActionImpl(const ResolveRequest& request, ResolvedAddressList* list, NetError* result,
                              std::weak_ptr<NetworkResolver> resolver, std::weak_ptr<Dispatcher> dispatcher, Action&& done)
        : m_request(request),
          m_list(list),
          m_result(result),
          m_resolver(std::move(resolver)),
          m_dispatcher(std::move(dispatcher)),
          m_done(std::move(done)) {}

private:
    ~ThreadedNetworkActionImpl() = default;

    void Invoke() override {
        *m_result = m_resolver.expired() ? NET_CANCELED : SimpleNetworkResolver::ResolveNow(m_request, m_list);
        m_ran = true;
        Complete();
    }

    void Destroy() noexcept override {
        if (!m_ran) {
            *m_result = NET_CANCELED;
            Complete();
        }
        delete this;
    }

    void Complete() {
        if (std::shared_ptr<Dispatcher> dispatcher = m_dispatcher.lock()) dispatcher->Post(std::move(m_done));
        m_done = Action();
    }

    ResolveRequest m_request;
    ResolvedAddressList* m_list;
    NetError* m_result;
    std::weak_ptr<NetworkResolver> m_resolver;
    std::weak_ptr<Dispatcher> m_dispatcher;
    Action m_done;
    bool m_ran = false;
};

}  // namespace detail

SimpleNetworkResolver::SimpleNetworkResolver() : m_worker(std::make_shared<StandardDispatcher>()) {
    std::shared_ptr<StandardDispatcher> worker = m_worker;
    m_thread = std::thread([worker] {
        while (worker->RunOne()) {
        }
    });
}

SimpleNetworkResolver::~SimpleNetworkResolver() {
    m_worker->Shutdown();
    if (!m_thread.joinable()) return;
    // A completion dropped on the worker thread can release the last owner of the resolver there;
    // that thread cannot wait for itself, and it ends by itself once its action returns.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void SimpleNetworkResolver::SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dispatcher = dispatcher;
}

void SimpleNetworkResolver::Resolve(const ResolveRequest& request, ResolvedAddressList* list, NetError* result,
                                    Action&& done) {
    std::weak_ptr<NetworkResolver> self = weak_from_this();
    std::weak_ptr<Dispatcher> dispatcher;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dispatcher = m_dispatcher;
    }
    Action block(new detail::ThreadedNetworkActionImpl(request, list, result, std::move(self), std::move(dispatcher),
                                                       std::move(done)));
    // A refused block is dropped here, which reports the cancellation.
    m_worker->Post(std::move(block));
}

void SimpleNetworkResolver::Shutdown() { m_worker->Shutdown(); }

void SimpleNetworkResolver::ShutdownAndWait() { m_worker->ShutdownAndWait(); }

NetError SimpleNetworkResolver::ResolveNow(const ResolveRequest& request, ResolvedAddressList* list) {
    list->clear();
    if (!QDL_CHECK(request.family == NET_ADDR_NONE || request.family == NET_ADDR_INET4 ||
                   request.family == NET_ADDR_INET6)) {
        return NET_ERR_INVALID_ARGUMENT;
    }
    ADDRINFOA hints{};
    hints.ai_flags = 0;
    hints.ai_family = request.family == NET_ADDR_INET6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* chain = nullptr;
    if (getaddrinfo(request.host.c_str(), request.service.c_str(), &hints, &chain) != 0) {
        if (chain) freeaddrinfo(chain);
        const int err = WSAGetLastError();
        {
            Diag::LogMessage message(Diag::LEVEL_ERROR, "Resolver", __FILE__, __LINE__,
                                     "error resolving network address '%s': [%s] %s");
            // The name comes from outside (a URL): escaped, it can neither end the line nor forge one.
            message << qdra::log::EscapeOutsideText(request.host).c_str() << err;
            Diag::AppendSystemError(message, err);
        }
        if (err == WSA_NOT_ENOUGH_MEMORY) return NET_ERR_INSUFFICIENT_CAPACITY;
        if (err == WSAEINVAL) return NET_ERR_INVALID_ARGUMENT;
        return NET_ERR_FAILURE;
    }
    for (const ADDRINFOA* entry = chain; entry; entry = entry->ai_next) {
        if (entry->ai_socktype != SOCK_STREAM) continue;
        ResolvedAddress resolved;
        if (!entry->ai_addr || !FromSockAddrChecked(entry->ai_addr, entry->ai_addrlen, &resolved.address)) continue;
        if (entry->ai_canonname) resolved.canonicalName = entry->ai_canonname;
        list->push_back(std::move(resolved));
    }
    freeaddrinfo(chain);
    return NET_OK;
}

NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out) {
    *out = std::make_shared<SimpleNetworkResolver>();
    return NET_OK;
}

}  // namespace qdl
