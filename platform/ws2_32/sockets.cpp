// The Winsock socket calls over the host half (host_socket.h).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/ws2_32/host_socket.h"
#include "platform/ws2_32/ws2_32.h"

namespace {

// The descriptor behind a socket, or -1 with WSAENOTSOCK set.
int Fd(SOCKET s) {
    // SOCKET is unsigned, so a value above INT_MAX would turn into a wrong or negative descriptor
    // in the cast below. Callers need only test for a negative result, since the error code is
    // already set.
    if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) return platform::sock::Fail(WSAENOTSOCK);
    return static_cast<int>(s);
}

// Folds any negative host result into SOCKET_ERROR and lets zero and positive results through.
int Result(int r) { return r < 0 ? SOCKET_ERROR : r; }

}  // namespace

SOCKET socket(int af, int type, int protocol) {
    // The fault point comes before the host call, so an injected failure leaves no descriptor
    // behind to close.
    if (PLATFORM_FAULT("socket")) return INVALID_SOCKET;
    const int fd = platform::sock::Socket(af, type, protocol);
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    // The handle is checked before the fault point here because the fault path still needs the
    // descriptor: it closes it and then reports failure, so a test that injects the error doesn't
    // leak a socket.
    if (PLATFORM_FAULT("closesocket")) {
        platform::sock::Close(fd);
        return SOCKET_ERROR;
    }
    return Result(platform::sock::Close(fd));
}

int shutdown(SOCKET s, int how) {
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    return Result(platform::sock::Shutdown(fd, how));
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    // An armed fault wins over handle validation, so even an invalid socket gets the injected
    // error rather than WSAENOTSOCK.
    if (PLATFORM_FAULT("connect")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    return Result(platform::sock::Connect(fd, name, namelen));
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    if (PLATFORM_FAULT("bind")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    return Result(platform::sock::Bind(fd, name, namelen));
}

int listen(SOCKET s, int backlog) {
    if (PLATFORM_FAULT("listen")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    return Result(platform::sock::Listen(fd, backlog));
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (PLATFORM_FAULT("accept")) return INVALID_SOCKET;
    const int fd = Fd(s);
    if (fd < 0) return INVALID_SOCKET;
    const int accepted = platform::sock::Accept(fd, addr, addrlen);
    return accepted < 0 ? INVALID_SOCKET : static_cast<SOCKET>(accepted);
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    if (PLATFORM_FAULT("getsockname")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    return Result(platform::sock::GetSockName(fd, name, namelen));
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (PLATFORM_FAULT("recv")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    // A negative length has to be stopped before the cast to size_t, where -1 would become a huge
    // size. A null buffer passes only with length 0.
    if (len < 0 || (len > 0 && !buf)) return platform::sock::Fail(WSAEFAULT);
    return static_cast<int>(platform::sock::Recv(fd, buf, static_cast<size_t>(len), flags));
}

int send(SOCKET s, const char* buf, int len, int flags) {
    if (PLATFORM_FAULT("send")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    if (len < 0 || (len > 0 && !buf)) return platform::sock::Fail(WSAEFAULT);
    return static_cast<int>(platform::sock::Send(fd, buf, static_cast<size_t>(len), flags));
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
    if (PLATFORM_FAULT("ioctlsocket")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    // The command is judged before the pointer: an unsupported command with a null argp gives
    // WSAEINVAL, not WSAEFAULT.
    if (cmd != FIONBIO) return platform::sock::Fail(WSAEINVAL);
    if (!argp) return platform::sock::Fail(WSAEFAULT);
    return Result(platform::sock::SetNonBlocking(fd, *argp != 0));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (PLATFORM_FAULT("getsockopt")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    if (level != SOL_SOCKET || optname != SO_ERROR) return platform::sock::Fail(WSAENOPROTOOPT);
    // The caller's buffer must hold a whole int; on success the length is set to the size actually
    // written.
    if (!optval || !optlen || *optlen < static_cast<int>(sizeof(int))) return platform::sock::Fail(WSAEFAULT);
    int code = 0;
    if (platform::sock::GetPendingError(fd, &code) < 0) return SOCKET_ERROR;
    // Copied bytewise because optval is a char pointer with no promise of int alignment.
    std::memcpy(optval, &code, sizeof code);
    *optlen = sizeof code;
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (PLATFORM_FAULT("setsockopt")) return SOCKET_ERROR;
    const int fd = Fd(s);
    if (fd < 0) return SOCKET_ERROR;
    if (level != SOL_SOCKET || optname != SO_REUSEADDR) return platform::sock::Fail(WSAENOPROTOOPT);
    if (!optval || optlen < 1) return platform::sock::Fail(WSAEFAULT);
    // Windows reads a BOOL; a single byte is taken as its first byte.
    int value = 0;
    // Lengths 2 and 3 also take just the first byte, so the bytes 0, 1 with optlen 2 read as off.
    // The int starts at zero, so bytes that aren't copied can't switch the option on.
    std::memcpy(&value, optval, optlen >= static_cast<int>(sizeof value) ? sizeof value : 1);
    return Result(platform::sock::SetReuseAddress(fd, value != 0));
}

// Swaps unconditionally, which is right for a little-endian host. Port 8080 is 0x1F90: the shifts
// give 0x1F and 0x1F9000, and the cast drops the excess, leaving 0x901F.
USHORT htons(USHORT hostshort) { return static_cast<USHORT>((hostshort >> 8) | (hostshort << 8)); }
USHORT ntohs(USHORT netshort) { return htons(netshort); }
// 0x7F000001 becomes 0x0100007F, which lies in little-endian memory as 7F 00 00 01, the network
// order of 127.0.0.1.
ULONG htonl(ULONG hostlong) { return __builtin_bswap32(hostlong); }
ULONG ntohl(ULONG netlong) { return __builtin_bswap32(netlong); }

int __WSAFDIsSet(SOCKET fd, fd_set* set) {
    if (!set) return 0;
    // Membership is a search by value, not a bit test, so the socket's number doesn't matter. The
    // second bound keeps a damaged fd_count from reading past the array.
    for (UINT i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        if (set->fd_array[i] == fd) return 1;
    }
    return 0;
}

// Merges the three sets into one poll list, waits once, then cuts each set down to its ready
// sockets. The sets are changed only after the poll succeeds, so a failed call leaves them as the
// caller filled them.
int select(int /*nfds*/, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timeval* timeout) {
    if (PLATFORM_FAULT("select")) return SOCKET_ERROR;
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    // One poll item per socket, its bits gathered from every set that names it.
    std::vector<platform::sock::PollItem> items;
    std::vector<SOCKET> sockets;
    for (int which = 0; which < 3; ++which) {
        fd_set* set = sets[which];
        if (!set) continue;
        if (set->fd_count > FD_SETSIZE) return platform::sock::Fail(WSAEINVAL);
        for (UINT i = 0; i < set->fd_count; ++i) {
            const int fd = Fd(set->fd_array[i]);
            // One bad handle in any set fails the whole call before any waiting.
            if (fd < 0) return SOCKET_ERROR;
            size_t k = 0;
            while (k < items.size() && items[k].fd != fd) ++k;
            if (k == items.size()) {
                items.push_back({fd, 0, 0});
                sockets.push_back(set->fd_array[i]);
            }
            // Bit 0 stands for read, bit 1 for write and bit 2 for except; a socket in the read
            // and except sets ends with want = 1 | 4 = 5. The readiness pass below tests the same
            // bits.
            items[k].want |= 1 << which;
        }
    }
    // With no sockets at all the call is an error even when a timeout is given, so it can't serve
    // as a sleep.
    if (items.empty()) return platform::sock::Fail(WSAEINVAL);
    // Stays -1 when the caller gives no timeout, which asks for a wait without limit.
    int64_t micros = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return platform::sock::Fail(WSAEINVAL);
        // Widened before multiplying, since 3000 seconds in microseconds already exceeds 32 bits.
        // A timeout of {0, 50000} gives 50000.
        micros = static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    }
    if (platform::sock::PollSockets(items.data(), items.size(), micros) < 0) return SOCKET_ERROR;
    int total = 0;
    for (int which = 0; which < 3; ++which) {
        fd_set* set = sets[which];
        if (!set) continue;
        UINT kept = 0;
        for (UINT i = 0; i < set->fd_count; ++i) {
            // The plain cast is enough because the first pass has put each of these handles
            // through Fd.
            const int fd = static_cast<int>(set->fd_array[i]);
            for (const platform::sock::PollItem& item : items) {
                if (item.fd == fd && (item.ready & (1 << which))) {
                    // Compacts in place: kept never runs ahead of i, so no unread entry is
                    // overwritten. From {7, 9, 12} with 9 not ready, the set becomes {7, 12} with
                    // fd_count 2.
                    set->fd_array[kept++] = set->fd_array[i];
                    break;
                }
            }
        }
        set->fd_count = kept;
        // Counts per set, so a socket that is both readable and writable adds two.
        total += static_cast<int>(kept);
    }
    return total;
}

namespace {

// The port of a service text: digits (0 to 65535), "http" or "https"; -1 otherwise.
long ServicePort(const char* service) {
    // No service is not an error: the entries then carry port 0.
    if (!service || !*service) return 0;
    if (std::strcmp(service, "http") == 0) return 80;
    if (std::strcmp(service, "https") == 0) return 443;
    long port = 0;
    for (const char* p = service; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        port = port * 10 + (*p - '0');
        // Tested after each digit, so a long digit string is rejected before port can overflow:
        // the value never passes 655359.
        if (port > 65535) return -1;
    }
    return port;
}

// The Windows socket address of one entry, laid out as ws2_32.h declares it.
struct EntryBlock {
    // Entry and address share one allocation, so ai_addr points into the entry's own block and
    // must not be freed separately.
    ADDRINFOA info;
    union {
        SOCKADDR_IN in;
        SOCKADDR_IN6 in6;
    } address;
};

// The lookup reports its error as the return value; setting the thread's last error too keeps both
// in agreement.
int LookUpFails(int code) {
    WSASetLastError(code);
    return code;
}

}  // namespace

int getaddrinfo(const char* nodename, const char* servname, const ADDRINFOA* hints, PADDRINFOA* res) {
    // The return value is the error number here, so the injected code is read back instead of
    // returning SOCKET_ERROR.
    if (PLATFORM_FAULT("getaddrinfo")) return WSAGetLastError();
    if (!res) return LookUpFails(WSAEINVAL);
    *res = nullptr;
    if (!nodename && !servname) return LookUpFails(WSAHOST_NOT_FOUND);
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return LookUpFails(WSAEAFNOSUPPORT);
    const long port = ServicePort(servname);
    // The service is settled before the lookup, so a bad one fails without resolving the name.
    if (port < 0) return LookUpFails(WSATYPE_NOT_FOUND);
    std::vector<platform::sock::HostAddress> addresses;
    std::string canonical;
    const int code = platform::sock::LookUp(nodename ? nodename : "localhost", family, addresses, canonical);
    if (code != 0) return LookUpFails(code);
    const int socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    // Without hints an entry is a TCP stream; a non-stream type with no protocol given gets 0.
    const int protocol = hints && hints->ai_protocol ? hints->ai_protocol : (socktype == SOCK_STREAM ? IPPROTO_TCP : 0);
    const bool wantCanonical = hints && (hints->ai_flags & AI_CANONNAME);
    ADDRINFOA* head = nullptr;
    // Points at the link to fill next, first head and then each entry's ai_next, so the list keeps
    // the lookup's order without a special case for the first entry.
    ADDRINFOA** tail = &head;
    for (const platform::sock::HostAddress& address : addresses) {
        // The zero fill matters: it ends the list through ai_next and leaves ai_canonname null,
        // which freeaddrinfo relies on for a partly built list.
        auto* block = static_cast<EntryBlock*>(std::calloc(1, sizeof(EntryBlock)));
        if (!block) {
            freeaddrinfo(head);
            return LookUpFails(WSA_NOT_ENOUGH_MEMORY);
        }
        block->info.ai_family = address.winFamily == platform::sock::kWinAfInet6 ? AF_INET6 : AF_INET;
        block->info.ai_socktype = socktype;
        block->info.ai_protocol = protocol;
        if (block->info.ai_family == AF_INET) {
            block->address.in.sin_family = AF_INET;
            block->address.in.sin_port = htons(static_cast<USHORT>(port));
            // The address bytes are copied as they come, already in network order; only the port
            // needs swapping.
            std::memcpy(&block->address.in.sin_addr, address.bytes, 4);
            block->info.ai_addrlen = sizeof(SOCKADDR_IN);
        } else {
            block->address.in6.sin6_family = AF_INET6;
            block->address.in6.sin6_port = htons(static_cast<USHORT>(port));
            std::memcpy(&block->address.in6.sin6_addr, address.bytes, 16);
            block->info.ai_addrlen = sizeof(SOCKADDR_IN6);
        }
        block->info.ai_addr = reinterpret_cast<struct sockaddr*>(&block->address);
        // head is still null only during the first pass, so just the first entry carries the name.
        if (wantCanonical && !head) {
            // Both arms yield a temporary string, whose life the const reference extends to the
            // end of this block.
            const std::string& name = canonical.empty() ? std::string(nodename ? nodename : "localhost") : canonical;
            block->info.ai_canonname = static_cast<char*>(std::malloc(name.size() + 1));
            if (block->info.ai_canonname) std::memcpy(block->info.ai_canonname, name.c_str(), name.size() + 1);
        }
        *tail = &block->info;
        tail = &block->info.ai_next;
    }
    *res = head;
    return 0;
}

void freeaddrinfo(PADDRINFOA ai) {
    while (ai) {
        // Read before the free, since the link lies inside the block being released. A null list
        // simply skips the loop.
        ADDRINFOA* next = ai->ai_next;
        std::free(ai->ai_canonname);
        // The entry is the first member of its block.
        std::free(ai);
        ai = next;
    }
}
