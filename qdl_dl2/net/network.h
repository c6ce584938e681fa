// The network service everything above the socket layer programs against: the factory of
// connections and acceptors, which also hands out the network thread's dispatcher, the name
// resolver and the timer service. Every operation runs on the network thread (the one that calls
// the dispatcher's RunOne); results arrive through completion actions that run there too, never
// inside the call that started the operation. Results are written through the caller's pointers
// before the action runs, so they must live until then.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_dl2/net/net_error.h"
#include "qdl_dl2/net/resolver.h"

namespace qdl {

class SocketNetwork;

// One outgoing or accepted TCP connection.
class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
public:
    NetworkConnection(const NetAddress& peer, const std::string& hostName) : m_peerAddress(peer), m_hostName(hostName) {}
    // Closes the socket.
    virtual ~NetworkConnection() = default;
    NetworkConnection(const NetworkConnection&) = delete;
    NetworkConnection& operator=(const NetworkConnection&) = delete;

    // Connects to the peer address, from a fresh socket every time.
    virtual void Connect(NetError* result, Action&& done) = 0;
    // Receives once: *length in: room, out: bytes received (0: the peer closed its side).
    virtual void Recv(void* buffer, size_t* length, NetError* result, Action&& done) = 0;
    // Sends once; fewer bytes than asked may go (*length out: bytes sent).
    virtual void Send(const void* data, size_t* length, NetError* result, Action&& done) = 0;
    virtual NetError ShutdownRead() = 0;
    virtual NetError ShutdownWrite() = 0;
    virtual NetError Shutdown() = 0;
    virtual NetError Close() = 0;

    const NetAddress& PeerAddress() const { return m_peerAddress; }
    // The name the connection was made for (the TLS server name); empty for accepted ones.
    const std::string& HostName() const { return m_hostName; }

protected:
    NetAddress m_peerAddress;
    std::string m_hostName;
};

// One listening socket.
class NetworkAcceptor : public std::enable_shared_from_this<NetworkAcceptor> {
public:
    explicit NetworkAcceptor(const NetAddress& local) : m_localAddress(local) {}
    virtual ~NetworkAcceptor() = default;
    NetworkAcceptor(const NetworkAcceptor&) = delete;
    NetworkAcceptor& operator=(const NetworkAcceptor&) = delete;

    // Listens on the local address (on the first call) and accepts one connection into *out.
    virtual void Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& done) = 0;

    // With the system's port once listening on port 0.
    const NetAddress& LocalAddress() const { return m_localAddress; }

protected:
    NetAddress m_localAddress;
};

class Network : public std::enable_shared_from_this<Network> {
public:
    virtual ~Network() = default;
    // An unconnected connection to the address (NET_CANCELED after shutdown).
    virtual NetError CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& remote,
                                      const char* hostName) = 0;
    // An acceptor for the local address, not yet listening (NET_CANCELED after shutdown).
    virtual NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetAddress& local) = 0;
    // Valid while the caller holds the network.
    virtual Dispatcher* GetDispatcher() = 0;
    virtual NetworkResolver* GetResolver() = 0;
    virtual TimerService* GetTimerService() = 0;
    // Cancels queued actions, timers and pending operations (dropped unrun).
    virtual void Shutdown() = 0;
    // Shutdown, then waits until the network thread's loop has ended. Never from that thread.
    virtual void ShutdownAndWait() = 0;
    // An unconnected connection to a forward proxy at `proxy` whose Connect also opens a tunnel
    // to `authority` ("host:port", qdl_dl2/net/proxy_tunnel.h); the connection's own protocol then
    // runs over the tunnel for `hostName`. NET_ERR_NOT_IMPLEMENTED for networks without them.
    virtual NetError CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& proxy,
                                            const char* hostName, const std::string& authority) {
        (void)out, (void)proxy, (void)hostName, (void)authority;
        return NET_ERR_NOT_IMPLEMENTED;
    }
};

struct StandardNetworkParams {
    // The socket layer to use, owned by a shared pointer (the network shares it); null: the
    // standard Winsock layer.
    SocketNetwork* socketNetwork = nullptr;
};

// The standard network; on failure *out is left as it was and the step's error returned.
NetError CreateStandardNetwork(std::shared_ptr<Network>* out, const StandardNetworkParams& params);

}  // namespace qdl
