// The host half of the Winsock subset: BSD sockets, poll(), the hosts table and the error
// translation, behind plain types. The Winsock calls (sockets.cpp) see only this header, the
// host calls (host_socket.cpp) only the host's headers, so the two sets of socket types never meet
// in one file. Addresses cross in Windows' layout (family 2 or 23, then the port in network order,
// as sockaddr_in and sockaddr_in6 are laid out on Windows). Every failure returns -1 with the
// Winsock error set as the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::sock {

// Windows' numbers, used only to read and write the Windows layouts.
constexpr int kWinAfUnspec = 0;
constexpr int kWinAfInet = 2;
constexpr int kWinAfInet6 = 23;

// The Winsock code of an errno value (WSAEWOULDBLOCK for EINPROGRESS: a non-blocking connect
// under way reads as it does on Windows); ERROR_GEN_FAILURE-free: unknown values give WSAEINVAL.
int WsaFromErrno(int err);
// The Winsock code of a getaddrinfo EAI_* value.
int WsaFromEai(int eai);
// Sets the thread's last error to the Winsock code of errno and returns -1.
int FailFromErrno();
// Sets the thread's last error to code and returns -1.
int Fail(int code);

// An English text for a Winsock code (10000-11999), none for other codes. Returns false when the
// code has no text.
bool WsaErrorText(int code, std::string& text);

// A socket's descriptor, or -1.
int Socket(int winFamily, int type, int protocol);
int Close(int fd);
// how: 0 receive, 1 send, 2 both (the SD_* and SHUT_* numbers agree).
int Shutdown(int fd, int how);
// A connect that cannot finish at once fails with WSAEWOULDBLOCK. Addresses outside 127.0.0.0/8
// and ::1 are refused (WSAECONNREFUSED) unless the world allows DNS (net.dns).
int Connect(int fd, const void* winAddress, int length);
int Bind(int fd, const void* winAddress, int length);
int Listen(int fd, int backlog);
// The new descriptor; the peer's address in Windows' layout when winAddress is given (length in:
// its room, out: its size; WSAEFAULT when the room is too small).
int Accept(int fd, void* winAddress, int* length);
int GetSockName(int fd, void* winAddress, int* length);
// The bytes moved, 0 for a peer's orderly close; never raises SIGPIPE.
long Recv(int fd, void* buffer, size_t length, int flags);
long Send(int fd, const void* data, size_t length, int flags);
int SetNonBlocking(int fd, bool nonBlocking);
// The pending error of the socket (SO_ERROR) as a Winsock code, 0 for none.
int GetPendingError(int fd, int* wsaCode);
int SetReuseAddress(int fd, bool on);

// One socket of a readiness wait: want and ready are bits 1 readable, 2 writable, 4 exceptional.
struct PollItem {
    int fd;
    int want;
    int ready;
};
// Waits until one of the items is ready or the time is up (negative: no limit; in microseconds).
// The number of items with any ready bit, or -1 (WSAEINTR when a signal interrupted the wait,
// WSAENOTSOCK when an item is not an open descriptor).
int PollSockets(PollItem* items, size_t count, int64_t timeoutMicroseconds);

// One looked-up address.
struct HostAddress {
    int winFamily;
    uint8_t bytes[16];
};
// Looks a name up for a family (kWinAfUnspec: both) through the world's hosts table ("localhost"
// is 127.0.0.1, address literals stand for themselves); other names go to the host's resolver
// only when the world allows DNS. 0, or a Winsock code (WSAHOST_NOT_FOUND for unknown names).
// A world's `net.resolve_delay_ms` makes every look-up take that long first, as a slow name
// server would.
int LookUp(const char* name, int winFamily, std::vector<HostAddress>& out, std::string& canonicalName);

// Tests: waits until `count` look-ups of the process have begun (at most timeoutMilliseconds);
// false at the time-out. A test that needs a look-up in progress (a slow one, with
// net.resolve_delay_ms) waits for it here instead of guessing.
bool WaitForLookUpsBegun(uint64_t count, int timeoutMilliseconds);
uint64_t LookUpsBegun();

}  // namespace platform::sock
