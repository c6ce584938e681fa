/*
 * Tests GetExtendedTcpTable against real loopback sockets that the test process opens itself, so
 * the expected owner is its own process id. A helper makes the sizing call and the filling call,
 * and another picks a row by state and ports. The first test follows one connection from waiting
 * to accepted and then checks the filtering and the order; the second checks the refusals. Other
 * sockets on the machine may appear in the table, so the tests look for their own rows or check
 * rules that hold for all rows.
 */
#include "platform/iphlpapi/iphlpapi.h"

#include "platform/core/win32_errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr ULONG kInet = 2;

// Opens a TCP socket when made and closes its descriptor at the end of the scope, also when an
// ASSERT leaves the test early.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    // Asks the system for the local port, which it picks itself on a bind to port 0 or on a
    // connect without a bind.
    uint16_t Port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Calls once for the size and once for the rows. The size check holds even for an empty table,
// because the reply includes spare rows. If the second call fails, the result is empty and later
// lookups find nothing.
std::vector<MIB_TCPROW_OWNER_PID> Table(TCP_TABLE_CLASS kind) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, TRUE, kInet, kind, 0), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GE(size, sizeof(MIB_TCPTABLE_OWNER_PID));
    std::vector<unsigned char> buffer(size);
    if (GetExtendedTcpTable(buffer.data(), &size, TRUE, kInet, kind, 0) != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

// Ports are compared in network order, as the table stores them. The pointer returned points into
// `rows`, so the caller must keep that vector alive; null means no match.
const MIB_TCPROW_OWNER_PID* Find(const std::vector<MIB_TCPROW_OWNER_PID>& rows, DWORD state, uint16_t local, uint16_t remote) {
    for (const auto& row : rows) {
        if (row.dwState == state && row.dwLocalPort == htons(local) && row.dwRemotePort == htons(remote) &&
            row.dwLocalAddr == htonl(INADDR_LOOPBACK)) {
            return &row;
        }
    }
    return nullptr;
}

TEST(TcpTable, NamesTheOwnerOfListenersAndConnections) {
    Socket listener;
    const sockaddr_in any = Loopback(0);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    const uint16_t port = listener.Port();
    Socket client;
    const sockaddr_in target = Loopback(port);
    // The system completes the handshake for a listening socket by itself, so connect returns
    // before accept is called and one thread is enough.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    const uint16_t clientPort = client.Port();
    const DWORD self = static_cast<DWORD>(::getpid());

    // Not yet accepted: the server's end is in the table, held by nobody yet.
    const auto waiting = Table(TCP_TABLE_OWNER_PID_ALL);
    const auto* pending = Find(waiting, MIB_TCP_STATE_ESTAB, port, clientPort);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->dwOwningPid, 0u);
    EXPECT_EQ(pending->dwRemoteAddr, htonl(INADDR_LOOPBACK));

    Socket accepted;
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted.fd, 0);
    const auto all = Table(TCP_TABLE_OWNER_PID_ALL);
    // Remote port 0 matches because listener rows carry no peer.
    const auto* listening = Find(all, MIB_TCP_STATE_LISTEN, port, 0);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->dwOwningPid, self);
    EXPECT_EQ(listening->dwRemoteAddr, 0u);
    const auto* serverEnd = Find(all, MIB_TCP_STATE_ESTAB, port, clientPort);
    ASSERT_NE(serverEnd, nullptr);
    EXPECT_EQ(serverEnd->dwOwningPid, self);
    const auto* clientEnd = Find(all, MIB_TCP_STATE_ESTAB, clientPort, port);
    ASSERT_NE(clientEnd, nullptr);
    EXPECT_EQ(clientEnd->dwOwningPid, self);

    // The listener table holds listeners only; the connection table no listener.
    const auto listeners = Table(TCP_TABLE_OWNER_PID_LISTENER);
    EXPECT_NE(Find(listeners, MIB_TCP_STATE_LISTEN, port, 0), nullptr);
    for (const auto& row : listeners) EXPECT_EQ(row.dwState, static_cast<DWORD>(MIB_TCP_STATE_LISTEN));
    for (const auto& row : Table(TCP_TABLE_OWNER_PID_CONNECTIONS)) EXPECT_NE(row.dwState, static_cast<DWORD>(MIB_TCP_STATE_LISTEN));

    // Ordered by local address and port.
    for (size_t i = 1; i < all.size(); ++i) {
        // Puts the address above the 16 port bits, so one comparison orders by address and then
        // port. Equal keys are allowed: the listener and the accepted connection share both.
        const auto key = [](const MIB_TCPROW_OWNER_PID& r) { return (uint64_t{ntohl(r.dwLocalAddr)} << 16) | ntohs(r.dwLocalPort); };
        EXPECT_LE(key(all[i - 1]), key(all[i]));
    }
}

TEST(TcpTable, RefusesWhatItDoesNotServe) {
    DWORD size = 0;
    // 23 stands for a family other than kInet; the next call has a valid family, so it is the
    // class that is refused.
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 23, TCP_TABLE_OWNER_PID_ALL, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, kInet, TCP_TABLE_BASIC_ALL, 0), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, kInet, TCP_TABLE_OWNER_PID_ALL, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A buffer too small for the table is not written, and the size needed is told.
    MIB_TCPTABLE_OWNER_PID small{};
    // 77 is a marker: if it is still there after the call, the buffer was not written.
    small.dwNumEntries = 77;
    // Two bytes cannot hold even the row count, so the call must refuse however many sockets
    // exist.
    size = 2;
    EXPECT_EQ(GetExtendedTcpTable(&small, &size, FALSE, kInet, TCP_TABLE_OWNER_PID_ALL, 0), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small.dwNumEntries, 77u);
    EXPECT_GE(size, sizeof(DWORD));
}

}  // namespace
