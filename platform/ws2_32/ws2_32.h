// WS2_32: Winsock over BSD sockets: the library's start and end, the socket address types, the
// socket calls, select() and getaddrinfo() as the network library uses them. Address families and
// layouts are Windows' own (AF_INET6 is 23, sockaddr_in is 16 bytes and sockaddr_in6 28); the
// layer translates them to the host's where it calls the system, so program code never sees a
// host number.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEFAULT 10014

// Winsock error codes (the thread's last error after a failed call).
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENOPROTOOPT 10042
#define WSAESOCKTNOSUPPORT 10044
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Starts the library for versions 1.1 to 2.2: 0, or the error number itself (WSAVERNOTSUPPORTED
// below 1.1, WSAEFAULT for a null record). Calls are counted; each needs its WSACleanup.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// 0, or SOCKET_ERROR (-1) with WSANOTINITIALISED when no start is outstanding.
int WSACleanup(void);
int WSAGetLastError(void);
void WSASetLastError(int iError);

// Address families as Windows numbers them.
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

typedef USHORT ADDRESS_FAMILY;

typedef struct in_addr {
    union {
        struct {
            unsigned char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        ULONG S_addr;
    } S_un;
} IN_ADDR;

typedef struct in6_addr {
    union {
        unsigned char Byte[16];
        USHORT Word[8];
    } u;
} IN6_ADDR;

typedef struct sockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
} SOCKADDR;

// Port and address in network byte order (most significant byte first).
typedef struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;
    IN_ADDR sin_addr;
    CHAR sin_zero[8];
} SOCKADDR_IN;

typedef struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
} SOCKADDR_IN6;

// Room for an address of any family.
typedef struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    CHAR ss_pad1[6];
    LONGLONG ss_align;
    CHAR ss_pad2[112];
} SOCKADDR_STORAGE;

static_assert(sizeof(SOCKADDR_IN) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(SOCKADDR_IN6) == 28, "sockaddr_in6 is 28 bytes");
static_assert(sizeof(SOCKADDR_STORAGE) == 128, "sockaddr_storage is 128 bytes");

// ---- sockets ------------------------------------------------------------------------------------

// A socket is the host's descriptor number; INVALID_SOCKET (all bits set) is none.
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(UINT_PTR)0))
#define SOCKET_ERROR (-1)

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_ERROR 0x1007

#define MSG_OOB 0x1
#define MSG_PEEK 0x2

#define FIONBIO ((LONG)0x8004667EU)

// Every call below fails with SOCKET_ERROR (or INVALID_SOCKET) and the Winsock code in
// WSAGetLastError. Start-up is not checked: the calls work without WSAStartup.
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
// how: SD_RECEIVE, SD_SEND or SD_BOTH.
int shutdown(SOCKET s, int how);
// A non-blocking connect that continues in the background fails with WSAEWOULDBLOCK; its outcome
// is read with getsockopt(SO_ERROR) once select() reports the socket writable. Addresses outside
// 127.0.0.0/8 and ::1 are refused (WSAECONNREFUSED) unless the world allows DNS (net.dns).
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// addr and addrlen may both be null.
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
// The count received, 0 when the peer has closed its side.
int recv(SOCKET s, char* buf, int len, int flags);
// Never raises a signal: a send to a peer that went away fails with WSAECONNRESET.
int send(SOCKET s, const char* buf, int len, int flags);
// FIONBIO only: *argp non-zero makes the socket non-blocking.
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);
// SOL_SOCKET with SO_ERROR (an int: the pending error as a Winsock code, then cleared) or
// SO_REUSEADDR.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);

USHORT htons(USHORT hostshort);
USHORT ntohs(USHORT netshort);
ULONG htonl(ULONG hostlong);
ULONG ntohl(ULONG netlong);

// ---- select -------------------------------------------------------------------------------------

// Windows' socket set: a count and an array, so any descriptor number fits and a full set takes no
// more (FD_SET ignores a socket beyond FD_SETSIZE). The C library declares its own bitmap fd_set,
// the FD_* macros and struct timeval with most standard headers; they are brought in first here so
// that the Windows names below replace them for the rest of the file. struct timeval is the C
// library's (tv_sec and tv_usec, as on Windows, only wider).
#include <cstdlib>
#include <ctime>
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
typedef struct WSA_FD_SET {
    UINT fd_count;
    SOCKET fd_array[FD_SETSIZE];
} WSA_FD_SET;
#define fd_set WSA_FD_SET

struct timeval;

int __WSAFDIsSet(SOCKET fd, fd_set* set);

#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (fd_set*)(set))
#define FD_SET(fd, set)                                                                          \
    do {                                                                                         \
        fd_set* fd_set_ = (fd_set*)(set);                                                        \
        UINT fd_i_ = 0;                                                                          \
        while (fd_i_ < fd_set_->fd_count && fd_set_->fd_array[fd_i_] != (SOCKET)(fd)) ++fd_i_;   \
        if (fd_i_ == fd_set_->fd_count && fd_set_->fd_count < FD_SETSIZE) {                      \
            fd_set_->fd_array[fd_i_] = (SOCKET)(fd);                                             \
            fd_set_->fd_count++;                                                                 \
        }                                                                                        \
    } while (0)
#define FD_CLR(fd, set)                                                                          \
    do {                                                                                         \
        fd_set* fd_set_ = (fd_set*)(set);                                                        \
        for (UINT fd_i_ = 0; fd_i_ < fd_set_->fd_count; ++fd_i_) {                               \
            if (fd_set_->fd_array[fd_i_] == (SOCKET)(fd)) {                                      \
                while (fd_i_ + 1 < fd_set_->fd_count) {                                          \
                    fd_set_->fd_array[fd_i_] = fd_set_->fd_array[fd_i_ + 1];                     \
                    ++fd_i_;                                                                     \
                }                                                                                \
                fd_set_->fd_count--;                                                             \
                break;                                                                           \
            }                                                                                    \
        }                                                                                        \
    } while (0)

// Waits until a socket of the sets is ready or the time is up (null: no limit); nfds is ignored,
// as on Windows. Returns the number of sockets left in the three sets, each set keeping only its
// ready sockets; 0 at the time-out; SOCKET_ERROR with WSAEINVAL when all sets are empty,
// WSAENOTSOCK when a socket is not open, WSAEINTR when a signal interrupted the wait. A closed or
// failed socket is readable; a failed connect is writable with its error pending, and exceptional.
// (The C library's select() is declared too: a call whose three sets are all a bare nullptr
// would pick it, so name at least one set as an fd_set pointer.)
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timeval* timeout);

// ---- names --------------------------------------------------------------------------------------

#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04

typedef struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;

// Names resolve through the world's hosts table (platform/README.md "Names"): "localhost" is
// 127.0.0.1, address literals stand for themselves, a name of the table has its addresses in the
// table's order, and any other name fails at once with WSAHOST_NOT_FOUND unless the world allows
// DNS. The service is a port number, "http" or "https" (else WSATYPE_NOT_FOUND). Returns 0 or the
// Winsock code (also set as the thread's last error). One entry per address, of the hints' socket
// type and protocol (stream and TCP when not given); the canonical name, with AI_CANONNAME, on the
// first.
int getaddrinfo(const char* nodename, const char* servname, const ADDRINFOA* hints, PADDRINFOA* res);
void freeaddrinfo(PADDRINFOA ai);
