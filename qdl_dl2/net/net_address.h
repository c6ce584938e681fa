// The address value every network operation takes, its text form and its conversion to and from
// the system's socket addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ws2tcpip.h>

namespace qdl {

namespace Diag {
class Formatter;
}

enum NetAddressFamily : uint32_t {
    NET_ADDR_NONE = 0,
    NET_ADDR_INET4 = 1,
    NET_ADDR_INET6 = 2,
};

// "NET_ADDR_NONE", "NET_ADDR_INET4", "NET_ADDR_INET6"; "NET_ADD_<unknown>" for any other value
// (the text logs have always carried).
const char* NetAddressFamilyName(uint32_t family);

struct NetAddress {
    NetAddressFamily family = NET_ADDR_NONE;
    // Network order; IPv4 uses the first 4 bytes.
    uint8_t address[16] = {};
    // Host order, 0 for none; only the low 16 bits reach a socket address.
    uint32_t port = 0;
    // IPv6 interface index, 0 for none.
    uint32_t scope = 0;
};

// Equal families, equal address bytes over the family's length (none for NET_ADDR_NONE), equal
// ports; the scope and unused bytes play no part.
bool operator==(const NetAddress& a, const NetAddress& b);
inline bool operator!=(const NetAddress& a, const NetAddress& b) { return !(a == b); }

// Room for every address text.
constexpr size_t kNetAddressTextSize = 64;

// Writes the text form into buffer (cut to size - 1 characters, always terminated when size is
// not 0) and returns buffer: "NET_ADDR_NONE"; "a.b.c.d" with ":port" when the port is not 0;
// "[groups]" with the longest run of two or more zero groups as "::" (the first of equal runs),
// "@scope" inside the brackets when the scope is not 0, and ":port" when the port is not 0;
// nothing for another family.
char* FormatNetAddress(const NetAddress& address, char* buffer, size_t size);

// Appends the text form as a string argument.
Diag::Formatter& operator<<(Diag::Formatter& formatter, const NetAddress& address);

// Fills out with the socket address of an IPv4 or IPv6 address and returns its length (16 or
// 28). Another family is a programming error: reported, out zeroed and 0 returned.
int ToSockAddr(const NetAddress& address, SOCKADDR_STORAGE* out);
// Converts an AF_INET or AF_INET6 socket address. Another family is a programming error:
// reported, and out becomes NET_ADDR_NONE.
void FromSockAddr(const SOCKADDR* address, NetAddress* out);
// False unless the family is AF_INET with length at least 16 or AF_INET6 with at least 28;
// otherwise converts. For addresses that come from the system.
bool FromSockAddrChecked(const SOCKADDR* address, size_t length, NetAddress* out);

}  // namespace qdl
