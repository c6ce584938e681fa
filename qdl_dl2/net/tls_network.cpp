// The TLS network and its connections. A TLS connection owns a plain connection of the wrapped
// network and a TLS filter; it never blocks: it queues the caller's receives and sends, moves
// ciphertext between the filter and the plain connection with at most one plain receive and one
// plain send outstanding, and completes the caller's requests through the wrapped network's
// dispatcher. Everything runs on the network thread.
#include "qdl_dl2/net/tls_network.h"

#include <mutex>
#include <utility>
#include <vector>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/proxy_tunnel.h"
#include "qdl_dl2/net/tls_filter.h"

namespace qdl {

class TLSNetworkImpl : public vmr::atomic_ref_count_base<TLSNetworkImpl> {
public:
    TLSNetworkImpl(const TLSNetworkParams& params, std::shared_ptr<Network> network)
        : m_params(params), m_network(std::move(network)) {}
    // Every TLS network reports its failures when it goes, also when there were none.
    ~TLSNetworkImpl() override { ReportTLSErrorStatistics(); }

    NetError CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& address, const char* hostName);
    // TLS for hostName over a CONNECT tunnel through the proxy at `address`.
    NetError CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& address,
                                    const char* hostName, const std::string& authority);

    void Shutdown() {
        std::lock_guard<std::mutex> held(m_lock);
        m_network.reset();
    }

    std::shared_ptr<Network> BaseNetwork() {
        std::lock_guard<std::mutex> held(m_lock);
        return m_network;
    }

    NetError InitError() const { return m_initError; }

private:
    // The plain connection to `address` the TLS connection runs over, and the dispatcher its
    // completions are posted to; NET_CANCELED once the network has been shut down.
    NetError PlainConnection(const NetAddress& address, const char* hostName, std::shared_ptr<NetworkConnection>* plain,
                             std::shared_ptr<Dispatcher>* completions);

    TLSNetworkParams m_params;
    NetError m_initError = NET_OK;
    std::mutex m_lock;
    std::shared_ptr<Network> m_network;
};

namespace {

constexpr const char* kChannel = "Network";

class TLSNetworkConnection final : public NetworkConnection {
public:
    TLSNetworkConnection(vmr::intrusive_ptr<TLSNetworkImpl> impl, std::shared_ptr<NetworkConnection> plain,
                         std::shared_ptr<Dispatcher> dispatcher, const NetAddress& address, const std::string& hostName)
        : NetworkConnection(address, hostName),
          m_impl(std::move(impl)),
          m_dispatcher(std::move(dispatcher)),
          m_conn(std::move(plain)),
          m_recvActions(new ActionFreeList<2>()),
          m_sendActions(new ActionFreeList<2>()),
          m_passActions(new ActionFreeList<2>()) {}

    ~TLSNetworkConnection() override {
        {
            std::lock_guard<std::mutex> held(m_lock);
            Fail(NET_CANCELED);
            // The socket goes before the filter, so no plain send is left reading its buffer.
            if (m_conn) m_conn->Close();
        }
        m_dropped.clear();
    }

    void Connect(NetError* result, Action&& done) override {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        if (m_connect || m_filter || m_closed) {
            Complete(result, NET_ERR_IN_PROGRESS, std::move(done));
            return;
        }
        const NetError closed = m_conn->Close();
        if (closed != NET_OK) {
            Complete(result, closed, std::move(done));
            return;
        }
        m_connect = true;
        m_connectResult = result;
        m_connectDone = std::move(done);
        std::weak_ptr<NetworkConnection> weak = weak_from_this();
        detail::ConnectFn<ConnectCallback>* results = nullptr;
        Action plain = detail::MakeResultAction<detail::ConnectFn>(ConnectCallback{weak}, &results);
        if (!plain) {
            Fail(NET_ERR_INSUFFICIENT_CAPACITY);
            return;
        }
        m_conn->Connect(&results->error, std::move(plain));
    }

    void Recv(void* buffer, size_t* size, NetError* result, Action&& done) override {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        if (m_closed || m_endOfStream) {
            Complete(result, NET_ERR_NOT_CONNECTED, std::move(done));
            return;
        }
        if (*size == 0) {
            Complete(result, NET_OK, std::move(done));
            return;
        }
        m_recvQueue.push_back({buffer, size, result, std::move(done)});
        if (!m_send) SchedulePass();
    }

    void Send(const void* buffer, size_t* size, NetError* result, Action&& done) override {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        if (m_closed) {
            Complete(result, NET_ERR_NOT_CONNECTED, std::move(done));
            return;
        }
        if (*size == 0) {
            Complete(result, NET_OK, std::move(done));
            return;
        }
        m_sendQueue.push_back({const_cast<void*>(buffer), size, result, std::move(done)});
        if (!m_send) SchedulePass();
    }

    NetError ShutdownRead() override { return Cancel(true, false); }
    NetError ShutdownWrite() override { return Cancel(false, true); }
    NetError Shutdown() override { return Cancel(true, true); }

    NetError Close() override {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        if (m_closed) return NET_ERR_NOT_CONNECTED;
        CancelLocked(true, true);
        m_closed = true;
        // The socket goes before the filter: a plain send still under way reads the filter's
        // buffer until the plain connection cancels it.
        const NetError error = m_conn->Close();
        m_filter = nullptr;
        return error;
    }

private:
    struct Request {
        void* buffer;
        size_t* size;
        NetError* result;
        Action done;
    };

    // Completions of plain operations hold only a weak reference: after the TLS connection has
    // gone they do nothing.
    struct ConnectCallback {
        std::weak_ptr<NetworkConnection> weak;
        void operator()(NetError error) const {
            if (auto self = weak.lock()) static_cast<TLSNetworkConnection*>(self.get())->OnPlainConnect(error);
        }
    };
    struct RecvCallback {
        std::weak_ptr<NetworkConnection> weak;
        void operator()(NetError error, size_t count) const {
            if (auto self = weak.lock()) static_cast<TLSNetworkConnection*>(self.get())->OnPlainRecv(error, count);
        }
    };
    struct SendCallback {
        std::weak_ptr<NetworkConnection> weak;
        void operator()(NetError error, size_t count) const {
            if (auto self = weak.lock()) static_cast<TLSNetworkConnection*>(self.get())->OnPlainSend(error, count);
        }
    };
    struct PassCallback {
        std::weak_ptr<NetworkConnection> weak;
        void operator()() const {
            if (auto self = weak.lock()) static_cast<TLSNetworkConnection*>(self.get())->RunPass();
        }
    };

    // Caller completions the dispatcher refused (it has shut down) are destroyed only after the
    // connection's lock is released: their captures may hold the last reference to a caller that
    // owns this connection.
    class DroppedActions {
    public:
        explicit DroppedActions(TLSNetworkConnection* connection) : m_connection(connection) {}
        ~DroppedActions() {
            std::vector<Action> actions;
            {
                std::lock_guard<std::mutex> held(m_connection->m_lock);
                actions.swap(m_connection->m_dropped);
            }
        }

    private:
        TLSNetworkConnection* m_connection;
    };

    void Post(Action&& action) {
        if (!m_dispatcher->Post(std::move(action)) && action) m_dropped.push_back(std::move(action));
    }

    void Complete(NetError* result, NetError error, Action&& done) {
        *result = error;
        Post(std::move(done));
    }

    void CompleteRequest(Request& request, NetError error, size_t count) {
        *request.size = count;
        Complete(request.result, error, std::move(request.done));
    }

    // Fans one error out to the pending connect and every queued request. The plain connection
    // and the filter stay as they are.
    void Fail(NetError error) {
        if (!QDL_CHECK(error != NET_OK)) error = NET_ERR_FAILURE;
        if (m_connect) {
            m_connect = false;
            Complete(m_connectResult, error, std::move(m_connectDone));
        }
        std::vector<Request> sends, receives;
        sends.swap(m_sendQueue);
        receives.swap(m_recvQueue);
        for (Request& request : sends) CompleteRequest(request, error, 0);
        for (Request& request : receives) CompleteRequest(request, error, 0);
    }

    NetError Cancel(bool receives, bool sends) {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        if (m_closed) return NET_ERR_NOT_CONNECTED;
        CancelLocked(receives, sends);
        return NET_OK;
    }

    void CancelLocked(bool receives, bool sends) {
        if (m_connect) {
            m_connect = false;
            Complete(m_connectResult, NET_CANCELED, std::move(m_connectDone));
        }
        std::vector<Request> cancelled;
        if (sends) cancelled.swap(m_sendQueue);
        for (Request& request : cancelled) CompleteRequest(request, NET_CANCELED, 0);
        cancelled.clear();
        if (receives) cancelled.swap(m_recvQueue);
        for (Request& request : cancelled) CompleteRequest(request, NET_CANCELED, 0);
    }

    // The peer has ended the stream: queued receives get zero bytes, later ones "not connected",
    // and no further plain receive is made.
    void EndStream() {
        m_endOfStream = true;
        std::vector<Request> receives;
        receives.swap(m_recvQueue);
        for (Request& request : receives) CompleteRequest(request, NET_OK, 0);
        // A stream that ends during the handshake can never complete it.
        if (m_connect) Fail(NET_ERR_NOT_CONNECTED);
    }

    void SchedulePass() {
        if (m_recv || m_connect) return;
        Action pass = MakeAction(m_passActions.Get(), PassCallback{weak_from_this()});
        if (!pass) {
            Fail(NET_ERR_INSUFFICIENT_CAPACITY);
            return;
        }
        Post(std::move(pass));
    }

    void RunPass() {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        Process();
    }

    void OnPlainConnect(NetError error) {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        // A Close or a cancellation has already answered the caller.
        if (!m_connect || m_closed) return;
        QDL_CHECK(!m_filter);
        if (error != NET_OK) {
            Fail(error);
            return;
        }
        TLSNetworkFilterParams params;
        params.mode = TLSNetworkFilterParams::MODE_CLIENT;
        params.hostName = m_hostName.c_str();
        const NetError created = CreateTLSNetworkFilter(&m_filter, std::move(params));
        if (created != NET_OK) {
            QDL_NET_LOG(Diag::LEVEL_ERROR, kChannel, "failed to initialize TLS filter");
            Fail(created);
            return;
        }
        Process();
    }

    void OnPlainSend(NetError error, size_t count) {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        QDL_CHECK(m_send);
        m_send = false;
        if (m_closed || !m_filter) {
            Fail(NET_CANCELED);
        } else if (error != NET_OK) {
            Fail(error);
        } else {
            m_filter->ConsumeSend(count);
            Process();
        }
    }

    void OnPlainRecv(NetError error, size_t count) {
        DroppedActions dropped(this);
        std::lock_guard<std::mutex> held(m_lock);
        QDL_CHECK(m_recv);
        m_recv = false;
        if (m_closed || !m_filter) {
            Fail(NET_CANCELED);
        } else if (error != NET_OK) {
            Fail(error);
        } else if (count == 0) {
            EndStream();
        } else {
            const NetError committed = m_filter->CommitRecv(count);
            if (committed != NET_OK) {
                Fail(committed);
            } else {
                Process();
            }
        }
    }

    bool StartPlainSend() {
        detail::SendFn<SendCallback>* results = nullptr;
        Action plain = detail::MakeResultAction<detail::SendFn>(m_sendActions.Get(), SendCallback{weak_from_this()}, &results);
        if (!plain) {
            Fail(NET_ERR_INSUFFICIENT_CAPACITY);
            return false;
        }
        m_send = true;
        results->count = m_filter->SendSize();
        m_conn->Send(m_filter->SendData(), &results->count, &results->error, std::move(plain));
        return true;
    }

    bool StartPlainRecv() {
        detail::RecvFn<RecvCallback>* results = nullptr;
        Action plain = detail::MakeResultAction<detail::RecvFn>(m_recvActions.Get(), RecvCallback{weak_from_this()}, &results);
        if (!plain) {
            Fail(NET_ERR_INSUFFICIENT_CAPACITY);
            return false;
        }
        m_recv = true;
        // Exactly what the library still lacks: the connection never reads ahead of a record.
        results->count = m_filter->RecvAppendSize();
        m_conn->Recv(m_filter->RecvAppendData(), &results->count, &results->error, std::move(plain));
        return true;
    }

    // Serves the receive queue from its front; false when the connection failed.
    bool ServeReceives() {
        while (!m_recvQueue.empty()) {
            Request& request = m_recvQueue.front();
            const size_t room = *request.size;
            size_t count = room;
            const NetError error = m_filter->Recv(static_cast<uint8_t*>(request.buffer), &count);
            if (error != NET_OK) {
                Fail(error);
                return false;
            }
            if (m_filter->EndOfStream()) {
                EndStream();
                return true;
            }
            if (count == 0) break;
            Request done = std::move(request);
            m_recvQueue.erase(m_recvQueue.begin());
            CompleteRequest(done, NET_OK, count);
            if (count < room) break;
        }
        return true;
    }

    bool ServeSends() {
        while (!m_sendQueue.empty()) {
            Request& request = m_sendQueue.front();
            const size_t offered = *request.size;
            size_t count = offered;
            const NetError error = m_filter->Send(static_cast<const uint8_t*>(request.buffer), &count);
            if (error != NET_OK) {
                Fail(error);
                return false;
            }
            // Nothing taken: the same bytes are offered again by a later pass.
            if (count == 0) break;
            Request done = std::move(request);
            m_sendQueue.erase(m_sendQueue.begin());
            CompleteRequest(done, NET_OK, count);
            if (count < offered) break;
        }
        return true;
    }

    // One processing pass, repeated while it can make progress without waiting for a plain
    // operation; runs under the connection's lock.
    void Process() {
        for (;;) {
            if (!m_filter) return;
            const uint32_t state = m_filter->GetState();
            if (state == NetworkFilter::STATE_FAILED) {
                Fail(m_filter->GetError());
                return;
            }
            if (state == NetworkFilter::STATE_HAS_OUTPUT) {
                if (!m_send && !StartPlainSend()) return;
            } else if (state == NetworkFilter::STATE_WANTS_DATA) {
                if (!m_recv && !m_endOfStream && !StartPlainRecv()) return;
            } else if (m_connect) {
                m_connect = false;
                Complete(m_connectResult, NET_OK, std::move(m_connectDone));
            }
            // Requests queued during the handshake wait until the caller has its Connect's answer.
            if (m_connect) return;
            if (!ServeReceives() || !ServeSends()) return;
            if (m_send || m_recv || m_connect) return;
            const uint32_t after = m_filter->GetState();
            if (after == NetworkFilter::STATE_IDLE) return;
            // Wanting data that can no longer come: wait for the caller's next request.
            if (after == NetworkFilter::STATE_WANTS_DATA && m_endOfStream) return;
        }
    }

    std::mutex m_lock;
    vmr::intrusive_ptr<TLSNetworkImpl> m_impl;
    std::shared_ptr<Dispatcher> m_dispatcher;
    vmr::intrusive_ptr<NetworkFilter> m_filter;
    // Declared after the filter, so it is destroyed first.
    std::shared_ptr<NetworkConnection> m_conn;
    // One free list per kind of plain completion and for passes: each caches blocks of one size.
    vmr::intrusive_ptr<ActionFreeList<2>> m_recvActions;
    vmr::intrusive_ptr<ActionFreeList<2>> m_sendActions;
    vmr::intrusive_ptr<ActionFreeList<2>> m_passActions;
    bool m_recv = false;
    bool m_send = false;
    bool m_connect = false;
    bool m_closed = false;
    bool m_endOfStream = false;
    NetError* m_connectResult = nullptr;
    Action m_connectDone;
    std::vector<Request> m_recvQueue;
    std::vector<Request> m_sendQueue;
    std::vector<Action> m_dropped;
};

class TLSNetwork final : public Network {
public:
    explicit TLSNetwork(vmr::intrusive_ptr<TLSNetworkImpl> impl) : m_impl(std::move(impl)) {}

    NetError CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& remote,
                              const char* hostName) override {
        return m_impl->CreateConnection(out, remote, hostName);
    }
    NetError CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& proxy,
                                    const char* hostName, const std::string& authority) override {
        return m_impl->CreateTunnelConnection(out, proxy, hostName, authority);
    }
    // A TLS network does not listen.
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetAddress&) override {
        return NET_ERR_NOT_IMPLEMENTED;
    }
    Dispatcher* GetDispatcher() override {
        std::shared_ptr<Network> base = m_impl->BaseNetwork();
        return base ? base->GetDispatcher() : nullptr;
    }
    NetworkResolver* GetResolver() override {
        std::shared_ptr<Network> base = m_impl->BaseNetwork();
        return base ? base->GetResolver() : nullptr;
    }
    TimerService* GetTimerService() override {
        std::shared_ptr<Network> base = m_impl->BaseNetwork();
        return base ? base->GetTimerService() : nullptr;
    }
    // Only lets go of the wrapped network; its owner shuts it down.
    void Shutdown() override { m_impl->Shutdown(); }
    void ShutdownAndWait() override { m_impl->Shutdown(); }

private:
    vmr::intrusive_ptr<TLSNetworkImpl> m_impl;
};

}  // namespace

NetError TLSNetworkImpl::PlainConnection(const NetAddress& address, const char* hostName,
                                        std::shared_ptr<NetworkConnection>* plain,
                                        std::shared_ptr<Dispatcher>* completions) {
    std::shared_ptr<Network> base = BaseNetwork();
    if (!base) return NET_CANCELED;
    Dispatcher* dispatcher = base->GetDispatcher();
    *completions = dispatcher ? dispatcher->weak_from_this().lock() : nullptr;
    if (!*completions) return NET_CANCELED;
    return base->CreateConnection(plain, address, hostName);
}

NetError TLSNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& address,
                                          const char* hostName) {
    std::shared_ptr<NetworkConnection> plain;
    std::shared_ptr<Dispatcher> completions;
    const NetError error = PlainConnection(address, hostName, &plain, &completions);
    if (error != NET_OK) return error;
    *out = std::make_shared<TLSNetworkConnection>(vmr::intrusive_ptr<TLSNetworkImpl>(this), std::move(plain),
                                                  std::move(completions), address, hostName ? hostName : "");
    return NET_OK;
}

NetError TLSNetworkImpl::CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& address,
                                                const char* hostName, const std::string& authority) {
    std::shared_ptr<NetworkConnection> plain;
    std::shared_ptr<Dispatcher> completions;
    const NetError error = PlainConnection(address, hostName, &plain, &completions);
    if (error != NET_OK) return error;
    std::shared_ptr<NetworkConnection> tunnel = CreateProxyTunnelConnection(std::move(plain), completions, authority);
    if (!tunnel) return NET_ERR_INSUFFICIENT_CAPACITY;
    *out = std::make_shared<TLSNetworkConnection>(vmr::intrusive_ptr<TLSNetworkImpl>(this), std::move(tunnel),
                                                  std::move(completions), address, hostName ? hostName : "");
    return NET_OK;
}

NetError CreateTLSNetwork(std::shared_ptr<Network>* out, const TLSNetworkParams& params) {
    std::shared_ptr<Network> base = params.network ? params.network->weak_from_this().lock() : nullptr;
    if (!base) return NET_ERR_INVALID_ARGUMENT;
    vmr::intrusive_ptr<TLSNetworkImpl> impl(new TLSNetworkImpl(params, std::move(base)));
    const NetError error = impl->InitError();
    if (error != NET_OK) return error;
    *out = std::make_shared<TLSNetwork>(std::move(impl));
    return NET_OK;
}

}  // namespace qdl
