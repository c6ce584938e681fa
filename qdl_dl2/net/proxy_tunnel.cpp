/*
 * Opens a tunnel through a proxy on top of an existing connection and then hands the caller's
 * reads and writes straight to that connection. Connect starts a chain in which each step's
 * completion starts the next: the plain connect, the CONNECT request sent in as many pieces as
 * needed, then the answer read until its head is whole. Finish ends the chain from any step and is
 * the one place where the caller's completion is released. Until it has reported NET_OK, Recv and
 * Send answer NET_ERR_NOT_CONNECTED.
 */
#include "qdl_dl2/net/proxy_tunnel.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/fetcher/http_header.h"

namespace qdl {

namespace {

constexpr size_t kTunnelReadSize = 1024;

class ProxyTunnelConnection final : public NetworkConnection {
public:
    // The base class is built before the members, so `plain` is still set when its address and
    // host name are read. Both are therefore those of the wrapped connection, not of the
    // authority.
    ProxyTunnelConnection(std::shared_ptr<NetworkConnection> plain, std::shared_ptr<Dispatcher> dispatcher,
                          const std::string& authority)
        : NetworkConnection(plain->PeerAddress(), plain->HostName()),
          m_conn(std::move(plain)),
          m_dispatcher(std::move(dispatcher)),
          m_authority(authority) {}

    void Connect(NetError* result, Action&& done) override {
        // m_result and m_done belong to the connect under way, so a second one is turned away
        // before it can overwrite them.
        if (m_connecting) {
            Complete(result, NET_ERR_IN_PROGRESS, std::move(done));
            return;
        }
        m_connecting = true;
        m_open = false;
        m_result = result;
        m_done = std::move(done);
        // Leftovers of an earlier attempt would otherwise be parsed as part of the new answer or
        // delivered as the origin's bytes.
        m_reply.clear();
        m_early.clear();
        m_sent = 0;
        // The callback is held by m_conn, which this object owns; a strong reference in it would
        // form a cycle. If the tunnel is gone when a step completes, the step does nothing.
        std::weak_ptr<NetworkConnection> weak = weak_from_this();
        detail::ConnectFn<std::function<void(NetError)>>* results = nullptr;
        Action plain = detail::MakeResultAction<detail::ConnectFn>(
            std::function<void(NetError)>([weak](NetError error) {
                if (auto self = weak.lock()) static_cast<ProxyTunnelConnection*>(self.get())->OnPlainConnect(error);
            }),
            &results);
        if (!plain) {
            // The caller is still inside Connect here, so its completion is posted instead of
            // being run from within its own call.
            Finish(NET_ERR_INSUFFICIENT_CAPACITY, true);
            return;
        }
        m_conn->Connect(&results->error, std::move(plain));
    }

    void Recv(void* buffer, size_t* length, NetError* result, Action&& done) override {
        // Early bytes go out before anything is read from the plain connection, which keeps the
        // stream in order. With 300 held and room for 100, this call yields 100 and leaves 200 for
        // later calls.
        if (!m_early.empty() && *length > 0) {
            // Bytes the proxy sent after its answer belong to the origin's stream.
            const size_t n = std::min(*length, m_early.size());
            std::memcpy(buffer, m_early.data(), n);
            m_early.erase(m_early.begin(), m_early.begin() + static_cast<std::ptrdiff_t>(n));
            *length = n;
            Complete(result, NET_OK, std::move(done));
            return;
        }
        if (!m_open) {
            *length = 0;
            Complete(result, NET_ERR_NOT_CONNECTED, std::move(done));
            return;
        }
        m_conn->Recv(buffer, length, result, std::move(done));
    }

    void Send(const void* data, size_t* length, NetError* result, Action&& done) override {
        if (!m_open) {
            *length = 0;
            Complete(result, NET_ERR_NOT_CONNECTED, std::move(done));
            return;
        }
        m_conn->Send(data, length, result, std::move(done));
    }

    NetError ShutdownRead() override { return m_conn->ShutdownRead(); }
    NetError ShutdownWrite() override { return m_conn->ShutdownWrite(); }
    NetError Shutdown() override { return m_conn->Shutdown(); }
    NetError Close() override {
        m_open = false;
        // Recv looks at m_early before m_open, so bytes left here would still be delivered after
        // the close.
        m_early.clear();
        return m_conn->Close();
    }

private:
    void Complete(NetError* result, NetError error, Action&& done) {
        *result = error;
        m_dispatcher->Post(std::move(done));
    }

    // Ends the connect; `posted` when still inside the caller's Connect.
    void Finish(NetError error, bool posted = false) {
        m_connecting = false;
        m_open = error == NET_OK;
        if (!m_open) m_conn->Close();
        // The completion is moved to a local and the state is settled first, because running it
        // may start a new Connect or release this object. No member is touched after it has run.
        Action done = std::move(m_done);
        if (posted) {
            Complete(m_result, error, std::move(done));
            return;
        }
        *m_result = error;
        done();
    }

    void OnPlainConnect(NetError error) {
        if (error != NET_OK) {
            Finish(error);
            return;
        }
        m_request = "CONNECT " + m_authority + " HTTP/1.1\r\nHost: " + m_authority + "\r\n\r\n";
        SendRequest();
    }

    void SendRequest() {
        std::weak_ptr<NetworkConnection> weak = weak_from_this();
        detail::SendFn<std::function<void(NetError, size_t)>>* results = nullptr;
        Action action = detail::MakeResultAction<detail::SendFn>(
            std::function<void(NetError, size_t)>([weak](NetError error, size_t count) {
                if (auto self = weak.lock()) static_cast<ProxyTunnelConnection*>(self.get())->OnSent(error, count);
            }),
            &results);
        if (!action) {
            Finish(NET_ERR_INSUFFICIENT_CAPACITY);
            return;
        }
        // The count goes in as the bytes offered and comes back as the bytes taken. Of a 61-byte
        // request with 40 taken, OnSent moves m_sent to 40 and the next round offers the last 21.
        results->count = m_request.size() - m_sent;
        m_conn->Send(m_request.data() + m_sent, &results->count, &results->error, std::move(action));
    }

    void OnSent(NetError error, size_t count) {
        if (error != NET_OK) {
            Finish(error);
            return;
        }
        m_sent += count;
        if (m_sent < m_request.size()) {
            SendRequest();
            return;
        }
        ReceiveReply();
    }

    void ReceiveReply() {
        std::weak_ptr<NetworkConnection> weak = weak_from_this();
        detail::RecvFn<std::function<void(NetError, size_t)>>* results = nullptr;
        Action action = detail::MakeResultAction<detail::RecvFn>(
            std::function<void(NetError, size_t)>([weak](NetError error, size_t count) {
                if (auto self = weak.lock()) static_cast<ProxyTunnelConnection*>(self.get())->OnReceived(error, count);
            }),
            &results);
        if (!action) {
            Finish(NET_ERR_INSUFFICIENT_CAPACITY);
            return;
        }
        m_chunk.resize(kTunnelReadSize);
        results->count = m_chunk.size();
        m_conn->Recv(m_chunk.data(), &results->count, &results->error, std::move(action));
    }

    void OnReceived(NetError error, size_t count) {
        // A successful read of no bytes means that the proxy has closed; treated as data, it would
        // only start another read.
        if (error == NET_OK && count == 0) error = NET_ERR_NOT_CONNECTED;
        if (error != NET_OK) {
            Finish(error);
            return;
        }
        m_reply.append(m_chunk.data(), count);
        // The head ends as a response head does for the fetcher; only its first bytes are looked at.
        const int end = HTTPUtil::FindHeaderEnd(m_reply.data(), std::min(m_reply.size(), kMaxTunnelReplyHead));
        if (end < 0) {
            Finish(NET_ERR_PROTOCOL);
            return;
        }
        if (end == 0) {
            // A head of exactly 16384 bytes is still accepted. With that many bytes held and no
            // end found, one more read follows, and it then fails here.
            if (m_reply.size() > kMaxTunnelReplyHead) {
                Finish(NET_ERR_PROTOCOL);
                return;
            }
            ReceiveReply();
            return;
        }
        const unsigned status = TunnelReplyStatus(m_reply.substr(0, static_cast<size_t>(end)));
        if (status == 0) {
            Finish(NET_ERR_PROTOCOL);
            return;
        }
        // A 1xx answer counts as a refusal too; no later final answer is awaited.
        if (status < 200 || status > 299) {
            Finish(status == 407 ? NET_ERR_ACCESS_DENIED : NET_ERR_CONNECTION_REFUSED);
            return;
        }
        // `end` is the offset just past the empty line. For "HTTP/1.1 200 OK\r\n\r\n" followed by
        // 5 bytes it is 19, and those 5 go to m_early. This must precede Finish, whose completion
        // may call Recv at once.
        m_early.assign(m_reply.begin() + end, m_reply.end());
        m_reply.clear();
        Finish(NET_OK);
    }

    std::shared_ptr<NetworkConnection> m_conn;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::string m_authority;
    bool m_connecting = false;
    bool m_open = false;
    // Owned by the caller of Connect and written just before its completion runs or is posted, so
    // it must stay valid until then.
    NetError* m_result = nullptr;
    Action m_done;
    // A member because Send is given a pointer into it, which has to hold until OnSent; m_chunk is
    // one for the same reason with Recv.
    std::string m_request;
    size_t m_sent = 0;
    std::string m_reply;
    std::vector<char> m_chunk;
    std::vector<char> m_early;
};

}  // namespace

unsigned TunnelReplyStatus(const std::string& head) {
    uint32_t major = 0, minor = 0, status = 0;
    if (HTTPUtil::ParseStatusLine(head.data(), head.size(), &major, &minor, &status) == 0 || major != 1) return 0;
    return status;
}

std::shared_ptr<NetworkConnection> CreateProxyTunnelConnection(std::shared_ptr<NetworkConnection> plain,
                                                               std::shared_ptr<Dispatcher> dispatcher,
                                                               const std::string& authority) {
    if (!plain || !dispatcher) return nullptr;
    return std::make_shared<ProxyTunnelConnection>(std::move(plain), std::move(dispatcher), authority);
}

}  // namespace qdl
