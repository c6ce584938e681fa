// The socket layer every network operation goes through: one interface whose operations are each
// one non-blocking system call, mapped onto a NetError, and the readiness poll set it makes. The
// network loop and its tests can be given another layer (a fake) in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <winsock2.h>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_base/source/base/sockets_resources.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_dl2/net/net_error.h"

namespace qdl {

// The system socket handle; NET_INVALID_SOCKET (all bits set) means none.
typedef SOCKET NetSocket;
constexpr NetSocket NET_INVALID_SOCKET = ~NetSocket{0};

namespace Diag {
class Formatter;
// Appends "%s [%d]": the system's English text of a Winsock or Win32 code (at most 63
// characters, empty when it has none that fits; its own line end stays in) and the code.
void AppendSystemError(Formatter& formatter, int code);
}  // namespace Diag

// Readiness bits of a poll set.
enum : uint32_t {
    NET_POLL_READABLE = 1,
    NET_POLL_WRITABLE = 2,
    NET_POLL_EXCEPTION = 4,
};

// One ready socket of a poll.
struct PollEvent {
    NetSocket socket;
    uint32_t events;
};

// The sockets a loop waits on, with the events wanted, and a wake-up another thread can give.
class SocketPollSet : public vmr::atomic_ref_count_base<SocketPollSet> {
public:
    ~SocketPollSet() override = default;
    // Ors the bits into the socket's interest (bits 0: nothing).
    virtual NetError AddInterest(NetSocket socket, uint32_t events) = 0;
    // Clears the bits; an interest left with none is dropped. NET_ERR_NOT_FOUND for a socket with
    // no interest.
    virtual NetError RemoveInterest(NetSocket socket, uint32_t events) = 0;
    // Waits at most *timeout nanoseconds (negative: no limit) and points *events at the ready
    // sockets in interest order (null when none), valid until the next Poll; *count is their
    // number.
    virtual NetError Poll(const PollEvent** events, size_t* count, const int64_t* timeout) = 0;
    // Ends a waiting Poll, or makes the next one return at once.
    virtual void Notify() = 0;
};

class BasicSocketNetwork : public std::enable_shared_from_this<BasicSocketNetwork> {
public:
    virtual ~BasicSocketNetwork() = default;
};

class SocketNetwork : public BasicSocketNetwork {
public:
    ~SocketNetwork() override = default;
    // A TCP stream socket of the family; *socket is NET_INVALID_SOCKET on failure.
    virtual NetError Socket(NetSocket* socket, NetAddressFamily family) = 0;
    virtual NetError Close(NetSocket socket) = 0;
    // mode 0 stops receiving, 1 sending, 2 both.
    virtual NetError Shutdown(NetSocket socket, int mode) = 0;
    // NET_ERR_IN_PROGRESS when the connect continues in the background.
    virtual NetError Connect(NetSocket socket, const NetAddress& remote) = 0;
    virtual NetError Bind(NetSocket socket, const NetAddress& local) = 0;
    // Backlog 5.
    virtual NetError Listen(NetSocket socket) = 0;
    virtual NetError GetSockName(NetSocket socket, NetAddress* local) = 0;
    // Stores nothing on failure.
    virtual NetError Accept(NetSocket listener, NetSocket* accepted, NetAddress* peer) = 0;
    // *length in: room, out: bytes received (0: the peer closed its side); unchanged on failure.
    virtual NetError Recv(NetSocket socket, void* buffer, size_t* length) = 0;
    // *length in: bytes, out: bytes sent; unchanged on failure.
    virtual NetError Send(NetSocket socket, const void* data, size_t* length) = 0;
    virtual NetError SetBlocking(NetSocket socket, bool blocking) = 0;
    // The socket's pending error (after a background connect).
    virtual NetError GetError(NetSocket socket) = 0;
    // A new poll set (the standard one waits in select()).
    virtual NetError CreatePollSet(vmr::intrusive_ptr<SocketPollSet>* pollSet) = 0;
};

// The layer over Winsock 2: each failure is logged (channel "Downloader" unless the operation
// says otherwise) and mapped; a would-block outcome is a status, never logged.
class StandardSocketNetwork : public SocketNetwork {
public:
    StandardSocketNetwork() = default;
    ~StandardSocketNetwork() override;

    NetError Socket(NetSocket* socket, NetAddressFamily family) override;
    NetError Close(NetSocket socket) override;
    NetError Shutdown(NetSocket socket, int mode) override;
    NetError Connect(NetSocket socket, const NetAddress& remote) override;
    NetError Bind(NetSocket socket, const NetAddress& local) override;
    NetError Listen(NetSocket socket) override;
    NetError GetSockName(NetSocket socket, NetAddress* local) override;
    NetError Accept(NetSocket listener, NetSocket* accepted, NetAddress* peer) override;
    NetError Recv(NetSocket socket, void* buffer, size_t* length) override;
    NetError Send(NetSocket socket, const void* data, size_t* length) override;
    NetError SetBlocking(NetSocket socket, bool blocking) override;
    NetError GetError(NetSocket socket) override;
    NetError CreatePollSet(vmr::intrusive_ptr<SocketPollSet>* pollSet) override;

private:
    SocketsResources m_resources;
};

}  // namespace qdl
