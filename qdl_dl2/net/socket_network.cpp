/*
 * Carries out socket operations as Winsock calls and turns their outcomes into NetError values.
 * The methods share a pattern: check the arguments, make the call, read WSAGetLastError() before
 * anything can replace it, return expected outcomes such as would-block quietly, then log the rest
 * and translate the code through a small table with Map. The log helpers end each message with
 * AppendSystemError, which select_poll_set.cpp uses too. Handles are passed in and out as plain
 * values and no list of them is kept, so a caller has to Close what it gets from Socket and
 * Accept.
 */
#include "qdl_dl2/net/socket_network.h"

#include <windows.h>
#include <winsock2.h>

#include <climits>
#include <cstdio>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/net/select_poll_set.h"

namespace qdl {

namespace Diag {

// Fills one %s of the formatter's message, so conversions before it must already have their
// values.
void AppendSystemError(Formatter& formatter, int code) {
    char message[64] = {};
    const DWORD languageUsEnglish = 1033;
    // No insert arguments are passed, so FORMAT_MESSAGE_IGNORE_INSERTS is needed: it leaves
    // placeholders such as %1 in the text instead of looking for their values.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                       languageUsEnglish, message, sizeof message, nullptr) == 0) {
        message[0] = '\0';
    }
    // Large enough for the longest case: 63 characters of text, 2 for the space and bracket, 11
    // for a negative ten-digit code and 1 for the closing bracket make 77.
    char text[128];
    std::snprintf(text, sizeof text, "%s [%d]", message, code);
    formatter.AppendString(text);
}

}  // namespace Diag

namespace {

const char* const kChannel = "Downloader";
const char* const kNetworkChannel = "Network";

bool IsIpFamily(uint32_t family) { return family == NET_ADDR_INET4 || family == NET_ADDR_INET6; }

// One row of a translation table: a Winsock code and the NetError it becomes.
struct Mapping {
    int code;
    NetError error;
};

// Returns the first row that matches. A code not in the table becomes NET_ERR_FAILURE, so the log
// is then the only place that tells which one it was.
template <size_t N>
NetError Map(int code, const Mapping (&table)[N]) {
    for (const Mapping& entry : table) {
        if (entry.code == code) return entry.error;
    }
    return NET_ERR_FAILURE;
}

// Logs "<message>" whose last conversion is the system text of code.
void LogFailure(const char* channel, const char* format, int code) {
    Diag::LogMessage message(Diag::LEVEL_ERROR, channel, __FILE__, __LINE__, format);
    Diag::AppendSystemError(message, code);
}

// The format must take the descriptor as %d first and the system text as %s last, the order in
// which they are added here.
void LogSocketFailure(const char* format, NetSocket socket, int code) {
    Diag::LogMessage message(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, format);
    message << static_cast<int>(socket);
    Diag::AppendSystemError(message, code);
}

// A socket address with room for both families (sockaddr_in6 is the larger, 28 bytes).
union SocketAddressBuffer {
    SOCKADDR plain;
    SOCKADDR_IN in;
    SOCKADDR_IN6 in6;
};

}  // namespace

// The body runs before m_resources is destroyed, so its state can still be asked for here.
StandardSocketNetwork::~StandardSocketNetwork() {
    if (m_resources.IsStarted()) WSACleanup();
}

NetError StandardSocketNetwork::Socket(NetSocket* out, NetAddressFamily family) {
    *out = NET_INVALID_SOCKET;
    // Refused before the system call and without a log entry. Past this point the family is one of
    // two, so "not INET6" below can only mean INET4.
    if (!IsIpFamily(family)) return NET_ERR_INVALID_ARGUMENT;
    const SOCKET s = ::socket(family == NET_ADDR_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        *out = s;
        return NET_OK;
    }
    // Read before the message is built, since logging may itself change the thread's last error.
    // The other operations keep the same order.
    const int err = WSAGetLastError();
    {
        Diag::LogMessage message(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                 "error creating socket for address family %s: %s");
        message << NetAddressFamilyName(family);
        Diag::AppendSystemError(message, err);
    }
    // Running out of descriptors and running out of buffer space look the same to the caller: a
    // lack of capacity.
    static const Mapping kTable[] = {{WSAEMFILE, NET_ERR_INSUFFICIENT_CAPACITY}, {WSAENOBUFS, NET_ERR_INSUFFICIENT_CAPACITY}};
    return Map(err, kTable);
}

NetError StandardSocketNetwork::Close(NetSocket socket) {
    if (::closesocket(socket) == 0) return NET_OK;
    const int err = WSAGetLastError();
    // The message's spelling is the one the logs have always had.
    LogSocketFailure("error closing socket decriptor %d: %s", socket, err);
    static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT}};
    return Map(err, kTable);
}

// The range check guards the index into kHow: mode 1 picks SD_SEND, while 3 would read past the
// end of the array.
NetError StandardSocketNetwork::Shutdown(NetSocket socket, int mode) {
    if (mode < 0 || mode > 2) return NET_ERR_INVALID_ARGUMENT;
    static const int kHow[] = {SD_RECEIVE, SD_SEND, SD_BOTH};
    if (::shutdown(socket, kHow[mode]) == 0) return NET_OK;
    const int err = WSAGetLastError();
    LogSocketFailure("error shutting down socket descriptor %d: %s", socket, err);
    static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT}, {WSAENOTCONN, NET_ERR_NOT_CONNECTED}};
    return Map(err, kTable);
}

// On a non-blocking socket the usual answer is NET_ERR_IN_PROGRESS; the final outcome is then
// fetched with GetError.
NetError StandardSocketNetwork::Connect(NetSocket socket, const NetAddress& remote) {
    if (!IsIpFamily(remote.family)) return NET_ERR_INVALID_ARGUMENT;
    SOCKADDR_STORAGE address;
    // The length depends on the family, and connect() needs the one that fits the address and not
    // the size of the storage.
    const int length = ToSockAddr(remote, &address);
    if (::connect(socket, reinterpret_cast<const SOCKADDR*>(&address), length) == 0) return NET_OK;
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return NET_ERR_IN_PROGRESS;
    LogSocketFailure("error connecting socket descriptor %d: %s", socket, err);
    // Has to stay in step with the table in GetError, which translates the same failures when they
    // arrive late. WSAEACCES is listed only here.
    static const Mapping kTable[] = {
        {WSAEBADF, NET_ERR_INVALID_ARGUMENT},           {WSAEADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY},
        {WSAEADDRNOTAVAIL, NET_ERR_INSUFFICIENT_CAPACITY}, {WSAECONNREFUSED, NET_ERR_CONNECTION_REFUSED},
        {WSAENETUNREACH, NET_ERR_UNREACHABLE},          {WSAEACCES, NET_ERR_ACCESS_DENIED},
        {WSAEISCONN, NET_ERR_CONNECTED},                {WSAETIMEDOUT, NET_ERR_CONNECTION_TIMED_OUT},
    };
    return Map(err, kTable);
}

// With port 0 the system chooses the port, and GetSockName tells which one it took.
NetError StandardSocketNetwork::Bind(NetSocket socket, const NetAddress& local) {
    if (!IsIpFamily(local.family)) return NET_ERR_INVALID_ARGUMENT;
    SOCKADDR_STORAGE address;
    const int length = ToSockAddr(local, &address);
    if (::bind(socket, reinterpret_cast<const SOCKADDR*>(&address), length) == 0) return NET_OK;
    const int err = WSAGetLastError();
    {
        Diag::LogMessage message(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                 "error binding socket descriptor %d to address %s: %s");
        message << static_cast<int>(socket) << local;
        Diag::AppendSystemError(message, err);
    }
    // An address in use and an address this machine does not have both come back as
    // NET_ERR_INSUFFICIENT_CAPACITY; the log line tells them apart.
    static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT},
                                     {WSAEADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY},
                                     {WSAEADDRNOTAVAIL, NET_ERR_INSUFFICIENT_CAPACITY}};
    return Map(err, kTable);
}

NetError StandardSocketNetwork::Listen(NetSocket socket) {
    if (::listen(socket, 5) == 0) return NET_OK;
    const int err = WSAGetLastError();
    LogSocketFailure("error listening to socket descriptor %d: %s", socket, err);
    static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT}, {WSAEADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY}};
    return Map(err, kTable);
}

// Needs a socket that is bound or connected. On a fresh one getsockname() fails with WSAEINVAL,
// which is not in the table and so gives NET_ERR_FAILURE.
NetError StandardSocketNetwork::GetSockName(NetSocket socket, NetAddress* local) {
    SocketAddressBuffer address{};
    // In: the room in the buffer, 28 bytes. Out: the size of the address written, 16 for IPv4,
    // which the conversion below gets as its length.
    int length = sizeof(SOCKADDR_IN6);
    if (::getsockname(socket, &address.plain, &length) != 0) {
        const int err = WSAGetLastError();
        LogSocketFailure("error getting socket address for descriptor %d: %s", socket, err);
        static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT},
                                         {WSAEADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY}};
        return Map(err, kTable);
    }
    if (!FromSockAddrChecked(&address.plain, static_cast<size_t>(length), local)) {
        Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                         "failed to convert accepted socket address for socket descriptor %d")
            << static_cast<int>(socket);
        return NET_ERR_FAILURE;
    }
    return NET_OK;
}

// The peer pointer may be null when the caller does not need the address; accepted must not be.
NetError StandardSocketNetwork::Accept(NetSocket listener, NetSocket* accepted, NetAddress* peer) {
    SocketAddressBuffer address{};
    int length = sizeof(SOCKADDR_IN6);
    const SOCKET s = ::accept(listener, &address.plain, &length);
    if (s == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) return NET_ERR_WOULD_BLOCK;
        LogSocketFailure("error accepting connection from socket descriptor %d: %s", listener, err);
        static const Mapping kTable[] = {
            {WSAEBADF, NET_ERR_INVALID_ARGUMENT},        {WSAEINVAL, NET_ERR_INVALID_ARGUMENT},
            {WSAECONNABORTED, NET_ERR_CONNECTION_ABORTED}, {WSAEMFILE, NET_ERR_INSUFFICIENT_CAPACITY},
            {WSAENOBUFS, NET_ERR_INSUFFICIENT_CAPACITY},
        };
        return Map(err, kTable);
    }
    // Converted into a local first, so a failure leaves the caller's variables as they were.
    NetAddress converted;
    // The connection already exists at this point, and the caller never learns its handle on
    // failure, so it has to be closed here or it would leak.
    if (!FromSockAddrChecked(&address.plain, static_cast<size_t>(length), &converted)) {
        ::closesocket(s);
        Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                         "failed to convert accepted socket address for socket descriptor %d")
            << static_cast<int>(listener);
        return NET_ERR_FAILURE;
    }
    *accepted = s;
    if (peer) *peer = converted;
    return NET_OK;
}

// A result of 0 is a success with *length 0, the sign that the peer will send no more; callers
// must test for it or they would read in a loop without end.
NetError StandardSocketNetwork::Recv(NetSocket socket, void* buffer, size_t* length) {
    // recv() takes an int, so a larger room is cut to 2,147,483,647 bytes instead of turning
    // negative in the cast.
    const int room = *length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*length);
    const int r = ::recv(socket, static_cast<char*>(buffer), room, 0);
    if (r >= 0) {
        *length = static_cast<size_t>(r);
        return NET_OK;
    }
    if (!QDL_CHECK(r == SOCKET_ERROR)) return NET_ERR_FAILURE;
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return NET_ERR_WOULD_BLOCK;
    QDL_CHECK(err != 10014L);
    LogSocketFailure("error receiving data from socket descriptor %d: %s", socket, err);
    static const Mapping kTable[] = {
        {WSAEBADF, NET_ERR_INVALID_ARGUMENT},        {WSAEINVAL, NET_ERR_INVALID_ARGUMENT},
        {WSAECONNREFUSED, NET_ERR_CONNECTION_REFUSED}, {WSAECONNRESET, NET_ERR_CONNECTION_RESET},
        {WSAECONNABORTED, NET_ERR_CONNECTION_ABORTED}, {WSAENOTCONN, NET_ERR_NOT_CONNECTED},
    };
    return Map(err, kTable);
}

// May send less than asked, because the socket's buffer is filling or the count was cut to
// INT_MAX. The caller has to go on from data + *length with what is left.
NetError StandardSocketNetwork::Send(NetSocket socket, const void* data, size_t* length) {
    const int count = *length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*length);
    const int w = ::send(socket, static_cast<const char*>(data), count, 0);
    if (w >= 0) {
        *length = static_cast<size_t>(w);
        return NET_OK;
    }
    if (!QDL_CHECK(w == SOCKET_ERROR)) return NET_ERR_FAILURE;
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return NET_ERR_WOULD_BLOCK;
    QDL_CHECK(err != 10014L);
    LogSocketFailure("error sending data to socket descriptor %d: %s", socket, err);
    static const Mapping kTable[] = {
        {WSAEBADF, NET_ERR_INVALID_ARGUMENT},     {WSAEINVAL, NET_ERR_INVALID_ARGUMENT},
        {WSAECONNRESET, NET_ERR_CONNECTION_RESET}, {WSAENOTCONN, NET_ERR_NOT_CONNECTED},
        {WSAENOBUFS, NET_ERR_INSUFFICIENT_CAPACITY},
    };
    return Map(err, kTable);
}

NetError StandardSocketNetwork::SetBlocking(NetSocket socket, bool blocking) {
    // FIONBIO asks the opposite question: non-zero switches blocking off.
    ULONG nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0) return NET_OK;
    const int err = WSAGetLastError();
    LogFailure(kNetworkChannel, "error setting socket blocking flag: %s", err);
    static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT}, {WSAEINVAL, NET_ERR_INVALID_ARGUMENT}};
    return Map(err, kTable);
}

// Two kinds of failure share the return value: getsockopt() itself failing, and the error it
// fetched. Reading SO_ERROR also clears it, so a second call can return NET_OK; keep the first
// answer.
NetError StandardSocketNetwork::GetError(NetSocket socket) {
    int pending = 0;
    int length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) {
        const int err = WSAGetLastError();
        LogFailure(kNetworkChannel, "failed to get socket option SO_ERROR: %s", err);
        static const Mapping kTable[] = {{WSAEBADF, NET_ERR_INVALID_ARGUMENT}, {WSAEINVAL, NET_ERR_INVALID_ARGUMENT}};
        return Map(err, kTable);
    }
    if (pending == 0) return NET_OK;
    static const Mapping kTable[] = {
        {WSAEBADF, NET_ERR_INVALID_ARGUMENT},           {WSAEADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY},
        {WSAEADDRNOTAVAIL, NET_ERR_INSUFFICIENT_CAPACITY}, {WSAECONNREFUSED, NET_ERR_CONNECTION_REFUSED},
        {WSAENETUNREACH, NET_ERR_UNREACHABLE},          {WSAEISCONN, NET_ERR_CONNECTED},
        {WSAETIMEDOUT, NET_ERR_CONNECTION_TIMED_OUT},
    };
    const NetError error = Map(pending, kTable);
    // Pending errors in the table are returned without a log entry; only those that would lose
    // their code in NET_ERR_FAILURE are logged. A pending WSAECONNRESET, for example, leaves
    // "unexpected socket error 10054".
    if (error == NET_ERR_FAILURE) {
        Diag::LogMessage(Diag::LEVEL_ERROR, kNetworkChannel, __FILE__, __LINE__, "unexpected socket error %d") << pending;
    }
    return error;
}

NetError StandardSocketNetwork::CreatePollSet(vmr::intrusive_ptr<SocketPollSet>* pollSet) {
    vmr::intrusive_ptr<SelectSocketPollSet> created(new SelectSocketPollSet());
    // The wake pair is made before the set is handed out, since Poll and Notify depend on it. On
    // failure *pollSet is left as it was.
    const NetError error = created->CreateWakePair();
    if (error != NET_OK) return error;
    *pollSet = created.Get();
    return NET_OK;
}

}  // namespace qdl
