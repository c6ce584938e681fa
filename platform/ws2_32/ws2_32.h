// WS2_32: Winsock over BSD sockets. This first part holds the library's start and end; the
// socket calls join it with the network library.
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
