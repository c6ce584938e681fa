/*
 * Keeps a process-wide count of library starts and settles the version a caller gets. WSAStartup
 * fills the caller's record and counts only a successful start; WSACleanup takes one start back
 * and fails when none is left. The last-error pair forwards to the Win32 error slot.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/core/faults.h"
#include "platform/ws2_32/ws2_32.h"

namespace {
std::atomic<int> g_starts{0};
}

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (PLATFORM_FAULT("WSAStartup")) return static_cast<int>(GetLastError());
    if (!lpWSAData) return WSAEFAULT;
    const int major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    if (major < 1 || (major == 1 && minor < 1)) {
        lpWSAData->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // The major version is the low byte. A request for 1.1 is granted as 1.1; 3.0 is lowered to
    // 2.2.
    lpWSAData->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : wVersionRequested;
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "WinSock 2.0");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    g_starts.fetch_add(1);
    return 0;
}

int WSACleanup(void) {
    int now = g_starts.load();
    // A failed exchange reloads now, so racing threads can't push the count below zero. On success
    // now keeps the old, positive value, so the test below catches only an empty count.
    while (now > 0 && !g_starts.compare_exchange_weak(now, now - 1)) {
    }
    if (now <= 0) {
        SetLastError(WSANOTINITIALISED);
        return -1;
    }
    return 0;
}

// Winsock errors share the thread's Win32 error slot, as on Windows.
int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }
