/*
 * Carries out socket calls, readiness waits and name look-ups on the host's BSD sockets while
 * callers see Windows address layouts and Winsock codes. Addresses pass through ToHost on the way
 * in and FromHost on the way out; a failed host call goes through FailFromErrno, which translates
 * errno by kErrnoTable into the thread's last error. LookUp differs by returning its Winsock code
 * directly. A non-blocking connect runs as SetNonBlocking, Connect (failing with 10035),
 * PollSockets for writable, then GetPendingError for the outcome. The look-up counter is shared
 * between threads under a mutex.
 */
#include "platform/ws2_32/host_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "platform/core/hosts_table.h"
#include "platform/core/win32_errors.h"
#include "platform/core/win32_types.h"
#include "platform/core/world.h"

namespace platform::sock {

namespace {

// Winsock codes this half hands out.
constexpr int kWsaEintr = 10004, kWsaEbadf = 10009, kWsaEacces = 10013, kWsaEfault = 10014, kWsaEinval = 10022,
              kWsaEmfile = 10024, kWsaEwouldblock = 10035, kWsaEalready = 10037, kWsaEnotsock = 10038,
              kWsaEmsgsize = 10040, kWsaEprotonosupport = 10043, kWsaEopnotsupp = 10045, kWsaEafnosupport = 10047,
              kWsaEaddrinuse = 10048, kWsaEaddrnotavail = 10049, kWsaEnetdown = 10050, kWsaEnetunreach = 10051,
              kWsaEconnaborted = 10053, kWsaEconnreset = 10054, kWsaEnobufs = 10055, kWsaEisconn = 10056,
              kWsaEnotconn = 10057, kWsaEshutdown = 10058, kWsaEtimedout = 10060, kWsaEconnrefused = 10061,
              kWsaEhostunreach = 10065, kWsaTypeNotFound = 10109, kWsaHostNotFound = 11001, kWsaTryAgain = 11002,
              kWsaNoRecovery = 11003, kWsaNoData = 11004, kWsaNotEnoughMemory = 8;

struct ErrnoPair {
    int err;
    int wsa;
};

// Read in both directions, so the order matters: where several errno values share a Winsock code,
// the first supplies the text. 10013 reads back as EACCES, not EPERM, and 10054 as ECONNRESET, not
// EPIPE.
const ErrnoPair kErrnoTable[] = {
    {EWOULDBLOCK, kWsaEwouldblock}, {EAGAIN, kWsaEwouldblock},   {EINPROGRESS, kWsaEwouldblock},
    {EINTR, kWsaEintr},             {EBADF, kWsaEbadf},          {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},            {EFAULT, kWsaEfault},        {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},           {ENFILE, kWsaEmfile},        {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},       {EMSGSIZE, kWsaEmsgsize},    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},   {EAFNOSUPPORT, kWsaEafnosupport}, {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail}, {ENETDOWN, kWsaEnetdown}, {ENETUNREACH, kWsaEnetunreach},
    // Windows tells an unreachable host apart, but the network library maps only the network's
    // code to "unreachable", so both read as the network's.
    {EHOSTUNREACH, kWsaEnetunreach}, {ECONNABORTED, kWsaEconnaborted}, {ECONNRESET, kWsaEconnreset},
    {EPIPE, kWsaEconnreset},        {ENOBUFS, kWsaEnobufs},      {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},         {ENOTCONN, kWsaEnotconn},    {ESHUTDOWN, kWsaEshutdown},
    {ETIMEDOUT, kWsaEtimedout},     {ECONNREFUSED, kWsaEconnrefused},
};

// An errno value for each Winsock code of the table, for the texts (the first pair wins).
int ErrnoFromWsa(int code) {
    // The table turns EHOSTUNREACH into the network's code, so no pair carries 10065 and it needs
    // its own way back.
    if (code == kWsaEhostunreach) return EHOSTUNREACH;
    for (const ErrnoPair& pair : kErrnoTable) {
        if (pair.wsa == code) return pair.err;
    }
    // 0 is no errno value, so it can stand for "not in the table".
    return 0;
}

// Windows' sockaddr_in and sockaddr_in6, byte for byte.
struct WinSockAddrIn {
    uint16_t family;
    uint16_t port;
    uint8_t address[4];
    uint8_t zero[8];
};
// The family field holds Windows' 23 for IPv6, which is not the host's AF_INET6 on Linux (10);
// that is why addresses are converted field by field and never cast.
struct WinSockAddrIn6 {
    uint16_t family;
    uint16_t port;
    uint32_t flowInfo;
    uint8_t address[16];
    uint32_t scope;
};
// The structures are copied whole to and from the caller's memory, so padding added by a changed
// field would shift the layout.
static_assert(sizeof(WinSockAddrIn) == 16 && sizeof(WinSockAddrIn6) == 28, "Windows socket address sizes");

// Gives -1 for an unknown family. AF_UNSPEC is 0 on the host, so a caller that needs a definite
// family must reject 0 as well, as Socket does; LookUp accepts it as "both".
int HostFamily(int winFamily) {
    if (winFamily == kWinAfInet) return AF_INET;
    if (winFamily == kWinAfInet6) return AF_INET6;
    if (winFamily == kWinAfUnspec) return AF_UNSPEC;
    return -1;
}

// Windows layout to the host's; false with the thread's error set.
bool ToHost(const void* winAddress, int length, sockaddr_storage& out, socklen_t& outLength) {
    // Two bytes are the least that hold the family, which is read before the full length can be
    // judged. The comma expression sets the last error and then yields false.
    if (!winAddress || length < 2) return Fail(kWsaEfault), false;
    uint16_t family;
    // Copied rather than read through a cast, since the caller's pointer need not be aligned.
    std::memcpy(&family, winAddress, sizeof family);
    std::memset(&out, 0, sizeof out);
    if (family == kWinAfInet) {
        // A longer length is accepted and the extra bytes are ignored.
        if (length < static_cast<int>(sizeof(WinSockAddrIn))) return Fail(kWsaEfault), false;
        WinSockAddrIn in;
        std::memcpy(&in, winAddress, sizeof in);
        auto* host = reinterpret_cast<sockaddr_in*>(&out);
        host->sin_family = AF_INET;
        // Both layouts keep the port in network order, so it is copied without swapping: port 80
        // stays 00 50.
        host->sin_port = in.port;
        std::memcpy(&host->sin_addr, in.address, 4);
        // The host gets the size of its own structure, not the length the caller passed.
        outLength = sizeof(sockaddr_in);
        return true;
    }
    if (family == kWinAfInet6) {
        if (length < static_cast<int>(sizeof(WinSockAddrIn6))) return Fail(kWsaEfault), false;
        WinSockAddrIn6 in;
        std::memcpy(&in, winAddress, sizeof in);
        auto* host = reinterpret_cast<sockaddr_in6*>(&out);
        host->sin6_family = AF_INET6;
        host->sin6_port = in.port;
        host->sin6_flowinfo = in.flowInfo;
        std::memcpy(&host->sin6_addr, in.address, 16);
        host->sin6_scope_id = in.scope;
        outLength = sizeof(sockaddr_in6);
        return true;
    }
    return Fail(kWsaEafnosupport), false;
}

// The host's layout to Windows'; false with the thread's error set when the room is too small.
bool FromHost(const sockaddr_storage& host, void* winAddress, int* length) {
    // No address wanted: this succeeds and leaves length untouched, which lets Accept be called
    // without room for the peer.
    if (!winAddress) return true;
    if (!length) return Fail(kWsaEfault), false;
    if (host.ss_family == AF_INET) {
        // When the room is too small, neither the address nor length is written.
        if (*length < static_cast<int>(sizeof(WinSockAddrIn))) return Fail(kWsaEfault), false;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&host);
        WinSockAddrIn out{};
        out.family = kWinAfInet;
        out.port = in->sin_port;
        std::memcpy(out.address, &in->sin_addr, 4);
        std::memcpy(winAddress, &out, sizeof out);
        *length = sizeof out;
        return true;
    }
    if (host.ss_family == AF_INET6) {
        if (*length < static_cast<int>(sizeof(WinSockAddrIn6))) return Fail(kWsaEfault), false;
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&host);
        WinSockAddrIn6 out{};
        out.family = kWinAfInet6;
        out.port = in->sin6_port;
        out.flowInfo = in->sin6_flowinfo;
        std::memcpy(out.address, &in->sin6_addr, 16);
        out.scope = in->sin6_scope_id;
        std::memcpy(winAddress, &out, sizeof out);
        *length = sizeof out;
        return true;
    }
    return Fail(kWsaEafnosupport), false;
}

bool IsLoopback(const sockaddr_storage& host) {
    if (host.ss_family == AF_INET) {
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&host)->sin_addr)[0] == 127;
    }
    if (host.ss_family == AF_INET6) {
        // In a mapped address the four IPv4 bytes are bytes 12 to 15, so byte 12 is the first
        // octet.
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&host)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // An IPv4 address written as IPv6 (::ffff:127.x.x.x).
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

// Scans for the first pair with this errno: a send to a closed peer gives EPIPE and so 10054, the
// same code as a reset.
int WsaFromErrno(int err) {
    for (const ErrnoPair& pair : kErrnoTable) {
        if (pair.err == err) return pair.wsa;
    }
    return kWsaEinval;
}

int WsaFromEai(int eai) {
    switch (eai) {
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_NONAME: return kWsaHostNotFound;
#ifdef EAI_NODATA
    // Guarded because not every C library defines it. A name without addresses is reported like an
    // unknown name.
    case EAI_NODATA: return kWsaHostNotFound;
#endif
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
    case EAI_FAMILY: return kWsaEafnosupport;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_BADFLAGS: return kWsaEinval;
    // The real cause is in errno here, so this must run before any other call can overwrite it.
    case EAI_SYSTEM: return WsaFromErrno(errno);
    default: return kWsaNoRecovery;
    }
}

// The constant -1 lets callers set the error and return in one statement.
int Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return -1;
}

// Reads errno, so it has to come straight after the failed host call, with nothing between.
int FailFromErrno() { return Fail(WsaFromErrno(errno)); }

// Resolver codes come first because they have no errno counterpart and take their text from
// gai_strerror; the rest go back through the table to strerror. Code 8 (not enough memory) is in
// neither group and gives false.
bool WsaErrorText(int code, std::string& text) {
    switch (code) {
    case kWsaHostNotFound: text = gai_strerror(EAI_NONAME); return true;
    case kWsaTryAgain: text = gai_strerror(EAI_AGAIN); return true;
    case kWsaNoRecovery: text = gai_strerror(EAI_FAIL); return true;
    case kWsaNoData: text = "The requested name is valid, but no data of the requested type was found"; return true;
    case kWsaTypeNotFound: text = gai_strerror(EAI_SERVICE); return true;
    default: break;
    }
    if (code == 10091 || code == 10092 || code == 10093) {
        text = code == 10093 ? "Successful WSAStartup not yet performed" : "Winsock version not supported";
        return true;
    }
    const int err = ErrnoFromWsa(code);
    if (err == 0) return false;
    text = std::strerror(err);
    return true;
}

int Socket(int winFamily, int type, int protocol) {
    const int family = HostFamily(winFamily);
    // Rejects both an unknown family (-1) and the unspecified one (0), since a socket needs a
    // definite family.
    if (family <= 0) return Fail(kWsaEafnosupport);
    if (type != SOCK_STREAM && type != SOCK_DGRAM) return Fail(10044);  // WSAESOCKTNOSUPPORT
    // Protocol 0 leaves the choice to the host, which picks it by the socket type. A protocol that
    // does not suit the type is left for the host to refuse.
    int hostProtocol = 0;
    if (protocol == IPPROTO_TCP) hostProtocol = IPPROTO_TCP;
    else if (protocol == IPPROTO_UDP) hostProtocol = IPPROTO_UDP;
    else if (protocol != 0) return Fail(kWsaEprotonosupport);
    // Close-on-exec keeps the descriptor from leaking into programs this process starts; Accept
    // does the same.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, hostProtocol);
    if (fd < 0) return FailFromErrno();
    return fd;
}

int Close(int fd) {
    if (fd < 0) return Fail(kWsaEnotsock);
    // On Linux the descriptor is already released when close reports EINTR. Treating that as a
    // failure would invite a second close, which could hit a descriptor another thread has just
    // been given.
    if (::close(fd) != 0 && errno != EINTR) return FailFromErrno();
    return 0;
}

int Shutdown(int fd, int how) {
    // The range check must come before the array is indexed with how.
    if (how < 0 || how > 2) return Fail(kWsaEinval);
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (::shutdown(fd, kHow[how]) != 0) return FailFromErrno();
    return 0;
}

int Connect(int fd, const void* winAddress, int length) {
    sockaddr_storage host;
    socklen_t hostLength;
    if (!ToHost(winAddress, length, host, hostLength)) return -1;
    // Checked before the host is asked, so a refused address causes no traffic; the caller sees an
    // ordinary refused connection.
    if (!IsLoopback(host) && !net::DnsAllowed()) return Fail(kWsaEconnrefused);
    // On a non-blocking socket EINPROGRESS arrives here and becomes 10035, which means "under
    // way", not failed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&host), hostLength) != 0) return FailFromErrno();
    return 0;
}

// With port 0 the host picks a free port, which GetSockName then reports.
int Bind(int fd, const void* winAddress, int length) {
    sockaddr_storage host;
    socklen_t hostLength;
    if (!ToHost(winAddress, length, host, hostLength)) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&host), hostLength) != 0) return FailFromErrno();
    return 0;
}

int Listen(int fd, int backlog) {
    if (::listen(fd, backlog) != 0) return FailFromErrno();
    return 0;
}

int Accept(int fd, void* winAddress, int* length) {
    sockaddr_storage host{};
    socklen_t hostLength = sizeof host;
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&host), &hostLength, SOCK_CLOEXEC);
    if (accepted < 0) return FailFromErrno();
    // The caller never learns the descriptor when its address cannot be delivered, so it is closed
    // here or it would leak. The connection is lost in that case.
    if (!FromHost(host, winAddress, length)) {
        ::close(accepted);
        return -1;
    }
    return accepted;
}

int GetSockName(int fd, void* winAddress, int* length) {
    sockaddr_storage host{};
    socklen_t hostLength = sizeof host;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &hostLength) != 0) return FailFromErrno();
    // FromHost takes a null address as success, which suits Accept but not a call whose only
    // purpose is the address.
    if (!winAddress) return Fail(kWsaEfault);
    return FromHost(host, winAddress, length) ? 0 : -1;
}

// Maps bit 1 to out-of-band data and bit 2 to peeking; other bits are dropped. With no data on a
// non-blocking socket the result is -1 with 10035, while 0 means the peer has closed.
long Recv(int fd, void* buffer, size_t length, int flags) {
    int hostFlags = 0;
    if (flags & 1) hostFlags |= MSG_OOB;
    if (flags & 2) hostFlags |= MSG_PEEK;
    const ssize_t n = ::recv(fd, buffer, length, hostFlags);
    if (n < 0) return FailFromErrno();
    return static_cast<long>(n);
}

// May accept fewer bytes than given, above all on a non-blocking socket, so callers must go on
// from the returned count.
long Send(int fd, const void* data, size_t length, int flags) {
    // Windows has no SIGPIPE: a peer that went away is an error of this call, never a signal.
    int hostFlags = MSG_NOSIGNAL;
    if (flags & 1) hostFlags |= MSG_OOB;
    const ssize_t n = ::send(fd, data, length, hostFlags);
    if (n < 0) return FailFromErrno();
    return static_cast<long>(n);
}

// Reads the flags first so that the other status flags survive, and skips the second call when the
// mode is already right.
int SetNonBlocking(int fd, bool nonBlocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return FailFromErrno();
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return FailFromErrno();
    return 0;
}

int GetPendingError(int fd, int* wsaCode) {
    int value = 0;
    socklen_t length = sizeof value;
    // Reading SO_ERROR also clears it, so a second call would report 0. The function's own result
    // tells only whether the query worked; the socket's error goes to wsaCode.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return FailFromErrno();
    // EINPROGRESS cannot be pending; a pending error is read and reported as Windows names it.
    *wsaCode = value == 0 ? 0 : WsaFromErrno(value);
    return 0;
}

int SetReuseAddress(int fd, bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0) return FailFromErrno();
    return 0;
}

// Translates each item to a pollfd at the same index, waits, and translates back. After -1 the
// ready fields are not a usable result, because the loop may have stopped part-way.
int PollSockets(PollItem* items, size_t count, int64_t timeoutMicroseconds) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].ready = 0;
        fds[i].fd = items[i].fd;
        fds[i].events = static_cast<short>(((items[i].want & 1) ? POLLIN : 0) | ((items[i].want & 2) ? POLLOUT : 0) |
                                           ((items[i].want & 4) ? POLLPRI : 0));
        fds[i].revents = 0;
    }
    timespec limit{};
    timespec* limitPointer = nullptr;
    if (timeoutMicroseconds >= 0) {
        // Splits microseconds into seconds and nanoseconds: 2500000 becomes 2 s and 500000000 ns.
        // A negative time leaves the pointer null, which ppoll takes as no limit; 0 only looks and
        // returns at once.
        limit.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
        limit.tv_nsec = static_cast<long>(timeoutMicroseconds % 1000000) * 1000;
        limitPointer = &limit;
    }
    const int n = ::ppoll(fds.data(), fds.size(), limitPointer, nullptr);
    if (n < 0) return FailFromErrno();
    int readyCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const short got = fds[i].revents;
        // ppoll does not fail for a descriptor that is not open but flags it in that entry, so it
        // has to be looked for here.
        if (got & POLLNVAL) return Fail(kWsaEnotsock);
        int ready = 0;
        // A closed or failed socket reads as readable (the receive reports it) and, for a connect
        // under way, as writable with the error pending, as Windows reports them.
        if ((items[i].want & 1) && (got & (POLLIN | POLLHUP | POLLERR))) ready |= 1;
        if ((items[i].want & 2) && (got & (POLLOUT | POLLHUP | POLLERR))) ready |= 2;
        if ((items[i].want & 4) && (got & (POLLPRI | POLLERR))) ready |= 4;
        items[i].ready = ready;
        // Counted anew instead of returning n: a hang-up on an item that wants only bit 4 counts
        // in n but sets no ready bit.
        readyCount += ready != 0;
    }
    return readyCount;
}

namespace {
std::mutex g_lookUpMutex;
std::condition_variable g_lookUpBegun;
// Counts look-ups begun in the whole process and never goes down; guarded by g_lookUpMutex.
uint64_t g_lookUps = 0;
}  // namespace

uint64_t LookUpsBegun() {
    std::lock_guard<std::mutex> lock(g_lookUpMutex);
    return g_lookUps;
}

bool WaitForLookUpsBegun(uint64_t count, int timeoutMilliseconds) {
    std::unique_lock<std::mutex> lock(g_lookUpMutex);
    // The predicate is checked before waiting, so look-ups that began earlier count, and a
    // spurious wake-up does not end the wait. As count is a total, a test takes LookUpsBegun()
    // first and waits for that value plus one.
    return g_lookUpBegun.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [count] { return g_lookUps >= count; });
}

// Tries the world's table first and the host's resolver only if the table has no address at all.
// canonicalName is filled only by the resolver.
int LookUp(const char* name, int winFamily, std::vector<HostAddress>& out, std::string& canonicalName) {
    {
        // Counted before the delay, so a waiting test is woken while the look-up is still in
        // progress. The lock ends with this block; held through the sleep, it would make look-ups
        // queue and block the waiting test.
        std::lock_guard<std::mutex> lock(g_lookUpMutex);
        ++g_lookUps;
        g_lookUpBegun.notify_all();
    }
    out.clear();
    canonicalName.clear();
    if (!name) return kWsaHostNotFound;
    const long long delay = world::Number("net.resolve_delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const int family = HostFamily(winFamily);
    if (family < 0) return kWsaEafnosupport;
    const std::vector<std::string> addresses = net::ResolveAll(name);
    for (const std::string& text : addresses) {
        HostAddress address{};
        // The text's form decides the family: what does not parse as IPv4 is tried as IPv6, and
        // addresses of an unwanted family are left out.
        if ((family == AF_UNSPEC || family == AF_INET) && inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
            address.winFamily = kWinAfInet;
            out.push_back(address);
        } else if ((family == AF_UNSPEC || family == AF_INET6) && inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
            address.winFamily = kWinAfInet6;
            out.push_back(address);
        }
    }
    // A name the table knows is settled here even when no address has the wanted family: an
    // IPv4-only name asked for as IPv6 is not found, and the resolver is not consulted.
    if (!addresses.empty()) return out.empty() ? kWsaHostNotFound : 0;
    if (!net::DnsAllowed()) return kWsaHostNotFound;
    addrinfo hints{};
    hints.ai_family = family;
    // Fixing one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(name, nullptr, &hints, &list);
    // No list is allocated on failure, so there is nothing to free on this path.
    if (result != 0) return WsaFromEai(result);
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        HostAddress address{};
        if (entry->ai_family == AF_INET) {
            address.winFamily = kWinAfInet;
            std::memcpy(address.bytes, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            address.winFamily = kWinAfInet6;
            std::memcpy(address.bytes, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        // getaddrinfo puts the canonical name on the first entry only. It is copied because the
        // list is freed below.
        if (entry == list && entry->ai_canonname) canonicalName = entry->ai_canonname;
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out.empty() ? kWsaHostNotFound : 0;
}

}  // namespace platform::sock
