// WS2_32: Winsock over BSD sockets. This first part holds the library's start and end and the
// socket address types; the socket calls join it with the network library. Address families and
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
