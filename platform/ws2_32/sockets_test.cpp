// The Winsock subset over loopback sockets: the codes and readiness a Windows caller relies on.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/ws2_32/host_socket.h"

// Host calls for the descriptor-number test.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Port 0 asks the system to pick a free port when the address is bound.
SOCKADDR_IN Loopback(USHORT port) {
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.S_un.S_addr = htonl(0x7f000001);
    return address;
}

// A listener on 127.0.0.1 and a free port.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    USHORT port = 0;
    // Binds to port 0 and asks getsockname which port was chosen. The checks are EXPECT because
    // ASSERT returns from its function and can't be used in a constructor.
    Listener() {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        SOCKADDR_IN address = Loopback(0);
        EXPECT_EQ(0, bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
        EXPECT_EQ(0, listen(s, 5));
        int length = sizeof address;
        EXPECT_EQ(0, getsockname(s, reinterpret_cast<SOCKADDR*>(&address), &length));
        // The length must come back as the Windows sockaddr_in size.
        EXPECT_EQ(16, length);
        EXPECT_EQ(AF_INET, address.sin_family);
        port = ntohs(address.sin_port);
    }
    ~Listener() {
        // A test that closes the listener itself must set s to INVALID_SOCKET, or this would close
        // the same number again, perhaps after something else has reused it.
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

void SetNonBlocking(SOCKET s) {
    ULONG on = 1;
    // A failed ASSERT leaves only this helper; the calling test records the failure but runs on.
    ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &on));
}

// Waits (at most 10 s) for the socket to be writable; returns select's count.
int WaitWritable(SOCKET s, fd_set* except = nullptr) {
    fd_set write;
    FD_ZERO(&write);
    FD_SET(s, &write);
    // The same socket goes into both sets, so the returned count can be 2. Afterwards except holds
    // the socket only if the connection failed.
    if (except) {
        FD_ZERO(except);
        FD_SET(s, except);
    }
    timeval limit{10, 0};
    return select(0, nullptr, &write, except, &limit);
}

TEST(Winsock, ErrnoAndLookupCodesMapToWinsockCodes) {
    // Several host codes share one Winsock code: EINPROGRESS joins EWOULDBLOCK, as Windows reports
    // a connect under way, EHOSTUNREACH joins ENETUNREACH, and EPIPE joins ECONNRESET.
    const struct {
        int err;
        int wsa;
    } errnos[] = {{EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEWOULDBLOCK}, {EINTR, WSAEINTR},
                  {EBADF, WSAEBADF},             {EACCES, WSAEACCES},            {EFAULT, WSAEFAULT},
                  {EINVAL, WSAEINVAL},           {EMFILE, WSAEMFILE},            {EADDRINUSE, WSAEADDRINUSE},
                  {EADDRNOTAVAIL, WSAEADDRNOTAVAIL}, {ENETUNREACH, WSAENETUNREACH}, {EHOSTUNREACH, WSAENETUNREACH},
                  {ECONNABORTED, WSAECONNABORTED}, {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET},
                  {ENOBUFS, WSAENOBUFS},         {EISCONN, WSAEISCONN},          {ENOTCONN, WSAENOTCONN},
                  {ETIMEDOUT, WSAETIMEDOUT},     {ECONNREFUSED, WSAECONNREFUSED}};
    for (const auto& entry : errnos) EXPECT_EQ(entry.wsa, platform::sock::WsaFromErrno(entry.err)) << entry.err;
}

TEST(Winsock, NonBlockingConnectWouldBlockThenExchangesAndSeesTheClose) {
    Listener listener;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, client);
    SetNonBlocking(client);
    SOCKADDR_IN address = Loopback(listener.port);
    const int r = connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    // A loopback connect may finish at once, so success is accepted too; only a failure has to
    // carry the would-block code.
    if (r == SOCKET_ERROR) {
        EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    }
    ASSERT_EQ(1, WaitWritable(client));
    // Starts at -1 so that the 0 expected below must have been written by getsockopt.
    int pending = -1, length = sizeof pending;
    ASSERT_EQ(0, getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length));
    EXPECT_EQ(0, pending);

    SOCKADDR_IN peer{};
    int peerLength = sizeof peer;
    SOCKET server = accept(listener.s, reinterpret_cast<SOCKADDR*>(&peer), &peerLength);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_EQ(AF_INET, peer.sin_family);
    EXPECT_EQ(16, peerLength);

    char buffer[16];
    // Nothing has been sent yet and the client is non-blocking, so recv must fail at once instead
    // of waiting.
    EXPECT_EQ(SOCKET_ERROR, recv(client, buffer, sizeof buffer, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    ASSERT_EQ(5, send(server, "hello", 5, 0));
    fd_set read;
    FD_ZERO(&read);
    FD_SET(client, &read);
    timeval limit{10, 0};
    ASSERT_EQ(1, select(0, &read, nullptr, nullptr, &limit));
    EXPECT_EQ(5, recv(client, buffer, sizeof buffer, 0));
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));

    // Closing just the sending half ends the stream: the client becomes readable and its recv
    // returns 0, which is how a caller tells an orderly close from an error.
    ASSERT_EQ(0, shutdown(server, SD_SEND));
    // select rewrites its sets, so read is filled afresh, but it takes the timeout as const, so
    // limit still says 10 seconds.
    FD_ZERO(&read);
    FD_SET(client, &read);
    ASSERT_EQ(1, select(0, &read, nullptr, nullptr, &limit));
    EXPECT_EQ(0, recv(client, buffer, sizeof buffer, 0));
    closesocket(server);
    closesocket(client);
}

TEST(Winsock, ConnectToAClosedPortReportsRefusedThroughSoError) {
    USHORT port;
    {
        Listener listener;
        // Leaving this scope closes the listener, so the port is one the system just handed out
        // and on which nothing should be listening now.
        port = listener.port;
    }
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SetNonBlocking(client);
    SOCKADDR_IN address = Loopback(port);
    const int r = connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    // The refusal can come later, through the except set and SO_ERROR, or straight from connect.
    // Both count as correct, so each branch checks for the same code by its own route.
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set except;
        // At least 1 rather than exactly 1, because a failed connect may be reported as writable
        // as well as exceptional.
        ASSERT_GE(WaitWritable(client, &except), 1);
        EXPECT_TRUE(FD_ISSET(client, &except));
        int pending = 0, length = sizeof pending;
        ASSERT_EQ(0, getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length));
        EXPECT_EQ(WSAECONNREFUSED, pending);
    } else {
        EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
    }
    closesocket(client);
}

TEST(Winsock, ConnectionsLeaveLoopbackOnlyWhenTheWorldAllowsDns) {
    platform::test::ScratchWorld world;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.S_un.S_addr = htonl(0x0a010203);  // 10.1.2.3
    // The socket is in blocking mode, so the refusal must come from connect itself and not later
    // through SO_ERROR.
    EXPECT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
    EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
    closesocket(client);
}

TEST(Winsock, SendToAResetPeerFailsWithoutASignal) {
    // The default action of SIGPIPE ends the process: the test only survives if no signal comes.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    Listener listener;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN address = Loopback(listener.port);
    ASSERT_EQ(0, connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
    // Null address and length are accepted when the caller doesn't care who connected.
    SOCKET server = accept(listener.s, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
    closesocket(server);
    // The first send reaches a closed socket, which answers with a reset.
    EXPECT_EQ(1, send(client, "x", 1, 0));
    fd_set read;
    FD_ZERO(&read);
    FD_SET(client, &read);
    timeval limit{10, 0};
    // Waits until the peer's close or reset has reached the client; without this the sends below
    // could all run too early.
    ASSERT_EQ(1, select(0, &read, nullptr, nullptr, &limit));
    int failures = 0;
    // The wait may have ended on the peer's close, before the reset came in, so an early send may
    // still succeed. One failure in three is enough, and each failure must read as WSAECONNRESET,
    // whether the host said ECONNRESET or EPIPE.
    for (int i = 0; i < 3; ++i) {
        if (send(client, "y", 1, 0) == SOCKET_ERROR) {
            ++failures;
            EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
        }
    }
    EXPECT_GE(failures, 1);
    closesocket(client);
    std::signal(SIGPIPE, previous);
}

TEST(Winsock, SelectSetsHoldSixtyFourSocketsOfAnyNumber) {
    fd_set set;
    FD_ZERO(&set);
    // These numbers needn't be open sockets, since the set only stores values. Of the 100 added,
    // 5000 to 5063 fit and the rest are dropped silently.
    for (SOCKET s = 5000; s < 5100; ++s) FD_SET(s, &set);
    EXPECT_EQ(64u, set.fd_count);
    // Adding a member again must not store a second copy.
    FD_SET(5000, &set);
    EXPECT_EQ(64u, set.fd_count);
    FD_CLR(5001, &set);
    EXPECT_EQ(63u, set.fd_count);
    EXPECT_FALSE(FD_ISSET(5001, &set));
    EXPECT_TRUE(FD_ISSET(5063, &set));

    // A descriptor number far above the C library's 1024-bit sets.
    Listener listener;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A descriptor can't be numbered at or above the soft limit, so the limit is raised to 2048
    // where the hard limit allows, making room for number 1500.
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // F_DUPFD_CLOEXEC returns the lowest free number from 1500 up, naming the same listening
    // socket.
    const int high = fcntl(static_cast<int>(listener.s), F_DUPFD_CLOEXEC, 1500);
    if (high < 0) GTEST_SKIP() << "no descriptor numbers above 1500 here";
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN address = Loopback(listener.port);
    // The connection is left waiting, never accepted; that makes the listener readable through its
    // duplicate too.
    ASSERT_EQ(0, connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
    fd_set read;
    FD_ZERO(&read);
    FD_SET(static_cast<SOCKET>(high), &read);
    timeval wait{10, 0};
    EXPECT_EQ(1, select(0, &read, nullptr, nullptr, &wait));
    EXPECT_TRUE(FD_ISSET(static_cast<SOCKET>(high), &read));
    // Closed with the host call because it came from fcntl; the Listener closes its own
    // descriptor.
    close(high);
    closesocket(client);
}

TEST(Winsock, SelectRefusesEmptySetsAndClosedSocketsAndWaitsItsTime) {
    timeval zero{0, 0};
    fd_set* none = nullptr;
    EXPECT_EQ(SOCKET_ERROR, select(0, none, none, none, &zero));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    Listener listener;
    fd_set read;
    FD_ZERO(&read);
    FD_SET(listener.s, &read);
    const auto start = std::chrono::steady_clock::now();
    timeval brief{0, 50000};
    // A timeout is not an error: the count is 0 and the idle listener is removed from the set.
    EXPECT_EQ(0, select(0, &read, nullptr, nullptr, &brief));
    EXPECT_EQ(0u, read.fd_count);
    // Asks for 45 of the 50 milliseconds, leaving some slack for timer and clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    // Keeps the number for the check below, while the listener is marked closed so that its
    // destructor leaves it alone.
    const SOCKET gone = listener.s;
    closesocket(listener.s);
    listener.s = INVALID_SOCKET;
    FD_ZERO(&read);
    FD_SET(gone, &read);
    // The number is in range and so passes the handle check; the error has to come from polling a
    // descriptor that is no longer open.
    EXPECT_EQ(SOCKET_ERROR, select(0, &read, nullptr, nullptr, &zero));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST(Winsock, FaultsOnDemandFailTheSocketCalls) {
    // The armed fault hits the first bind only. The second, on the same socket and address,
    // succeeds, which shows that the failed call never bound the socket.
    platform::faults::Arm("bind", 1, WSAEADDRINUSE);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN address = Loopback(0);
    EXPECT_EQ(SOCKET_ERROR, bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
    EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());
    EXPECT_EQ(0, bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address));
    closesocket(s);
    // Fault state outlives the test body, so it is cleared before other tests run.
    platform::faults::Clear();
}

std::vector<std::string> Addresses(const char* name, const char* service, int family, int* code) {
    ADDRINFOA hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* list = nullptr;
    *code = getaddrinfo(name, service, &hints, &list);
    std::vector<std::string> out;
    for (ADDRINFOA* entry = list; entry; entry = entry->ai_next) {
        char text[80];
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const SOCKADDR_IN*>(entry->ai_addr);
            // The four address bytes lie in network order, so reading them in turn prints the
            // dotted form directly.
            const unsigned char* b = &in->sin_addr.S_un.S_un_b.s_b1;
            std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], ntohs(in->sin_port));
            EXPECT_EQ(16u, entry->ai_addrlen);
        } else {
            const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(entry->ai_addr);
            // Only the last byte of an IPv6 address is shown, which is enough for ::1: it prints
            // as "v6 last=1:443" with the https port.
            std::snprintf(text, sizeof text, "v6 last=%d:%d", in6->sin6_addr.u.Byte[15], ntohs(in6->sin6_port));
            EXPECT_EQ(28u, entry->ai_addrlen);
        }
        EXPECT_EQ(SOCK_STREAM, entry->ai_socktype);
        out.push_back(text);
    }
    // Also runs after a failed lookup, when list is null.
    freeaddrinfo(list);
    return out;
}

TEST(Winsock, NamesResolveThroughTheWorldsHostsTableOnly) {
    platform::test::ScratchWorld world;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first lookup reads it.
    std::ofstream(world.prefix() + "/hosts") << "127.0.0.2 two.test\n127.0.0.3 two.test\n::1 six.test\n10.0.0.1 far.test\n";
    int code = -1;
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:8080"}, Addresses("localhost", "8080", AF_INET, &code));
    EXPECT_EQ(0, code);
    // Two lines for one name give two entries, in the order of the file.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2:80", "127.0.0.3:80"}), Addresses("two.test", "http", AF_INET, &code));
    EXPECT_EQ(std::vector<std::string>{"v6 last=1:443"}, Addresses("six.test", "https", AF_INET6, &code));
    // A numeric address needs no line in the table.
    EXPECT_EQ(std::vector<std::string>{"127.0.0.9:1"}, Addresses("127.0.0.9", "1", AF_UNSPEC, &code));

    const struct {
        const char* name;
        const char* service;
        int family;
        int code;
    } failures[] = {
        {"six.test", "80", AF_INET, WSAHOST_NOT_FOUND},      // only an IPv6 address
        {"far.test", "80", AF_INET, WSAHOST_NOT_FOUND},      // not a loopback address
        {"nothing.invalid", "80", AF_INET, WSAHOST_NOT_FOUND},
        {"localhost", "gopher", AF_INET, WSATYPE_NOT_FOUND},
        {"localhost", "70000", AF_INET, WSATYPE_NOT_FOUND},
    };
    for (const auto& failure : failures) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Addresses(failure.name, failure.service, failure.family, &code).empty()) << failure.name;
        EXPECT_EQ(failure.code, code) << failure.name;
        // The code must show up both as the return value and as the thread's last error.
        EXPECT_EQ(failure.code, WSAGetLastError()) << failure.name;
        // Bounds the time as well, since a query sent out to a name server could stall for many
        // seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << failure.name;
    }
}

TEST(Winsock, SystemTextsAreEnglishWithWindowsLineEnds) {
    char buffer[128];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WSAECONNREFUSED,
                                   1033, buffer, sizeof buffer, nullptr);
    ASSERT_GT(n, 2u);
    // The returned length leaves out the terminating null but counts the line end: 19 characters
    // and 2 make 21.
    EXPECT_EQ(std::string("Connection refused.\r\n"), std::string(buffer, n));
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, buffer,
                             sizeof buffer, nullptr),
              0u);
    // With the width mask the text comes without its line end.
    EXPECT_STREQ("Access is denied.", buffer);
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAHOST_NOT_FOUND, 0, buffer, sizeof buffer, nullptr), 0u);

    // Failures return 0 and tell their causes apart through GetLastError: an unknown message
    // number, a buffer too small for the text, and a language without texts.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242424, 0, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNREFUSED, 0, buffer, 8, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNREFUSED, 1031, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND), GetLastError());
}

}  // namespace
