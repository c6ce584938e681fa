/*
 * Turns NetAddress values into text and converts them to and from the socket address structures of
 * Winsock. Text is built by TextWriter, which cuts at the end of the caller's buffer and keeps it
 * terminated. Socket addresses are filled or read in local structures and moved with memcpy, while
 * two helpers convert the port between a host-order number and network-order bytes. FromSockAddr
 * reads the full structure for the family it finds, so input of uncertain length has to go through
 * FromSockAddrChecked.
 */
#include "qdl_dl2/net/net_address.h"

#include <cstdio>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"

namespace qdl {

namespace {

constexpr size_t kInet4Bytes = 4;
constexpr size_t kInet6Bytes = 16;
constexpr int kGroups = 8;
// The formatter's text buffer for an address.
constexpr size_t kFormatterTextSize = 256;

// The 0 for other families makes the equality operator compare no address bytes for them.
size_t AddressBytes(uint32_t family) {
    switch (family) {
        case NET_ADDR_INET4: return kInet4Bytes;
        case NET_ADDR_INET6: return kInet6Bytes;
        default: return 0;
    }
}

// Appends with snprintf semantics: stops at the end, keeps the terminator.
struct TextWriter {
    char* buffer;
    size_t size;
    size_t used = 0;

    template <class... Args>
    void Print(const char* format, Args... args) {
        // One remaining byte belongs to the terminator, so nothing more can be added. Writing the
        // test as a sum also keeps size 0 from wrapping.
        if (used + 1 >= size) return;
        const int count = std::snprintf(buffer + used, size - used, format, args...);
        // snprintf returns the length it wanted, not what it wrote. With size 8 and used 6, a
        // three-character text returns 3 but only one fits, so used is set to 7, the position of
        // the terminator.
        if (count > 0) used += static_cast<size_t>(count) < size - used ? static_cast<size_t>(count) : size - used - 1;
    }
    // The same for text made already.
    void Put(const char* text, size_t count) {
        if (used + 1 >= size) return;
        // Cuts to the room before the terminator: 21 characters into an empty buffer of 8 become
        // 7.
        if (count > size - used - 1) count = size - used - 1;
        std::memcpy(buffer + used, text, count);
        used += count;
        buffer[used] = '\0';
    }
};

// Decimal digits of the value at `out`; their count.
size_t PutDecimal(char* out, uint32_t value) {
    // Ten digits hold the largest 32-bit value, 4294967295.
    char digits[10];
    size_t count = 0;
    // Digits come out lowest first and are reversed below: 80 is collected as '0', '8'. Testing at
    // the end lets the value 0 still produce one digit. No terminator is written; the caller uses
    // the count.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

// Building the bytes by shifts gives the same memory layout on any host: 0x1234 is stored as 0x12,
// 0x34. Bits above the low 16 are dropped.
void PutPortBytes(uint32_t port, USHORT* out) {
    // Network order: the high byte first in memory.
    uint8_t bytes[2] = {static_cast<uint8_t>((port >> 8) & 0xFF), static_cast<uint8_t>(port & 0xFF)};
    std::memcpy(out, bytes, sizeof bytes);
}

uint32_t GetPortBytes(const USHORT* in) {
    uint8_t bytes[2];
    std::memcpy(bytes, in, sizeof bytes);
    return static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
}

}  // namespace

const char* NetAddressFamilyName(uint32_t family) {
    switch (family) {
        case NET_ADDR_NONE: return "NET_ADDR_NONE";
        case NET_ADDR_INET4: return "NET_ADDR_INET4";
        case NET_ADDR_INET6: return "NET_ADDR_INET6";
        default: return "NET_ADD_<unknown>";
    }
}

bool operator==(const NetAddress& a, const NetAddress& b) {
    // The family is compared first, so the byte count taken from one side is right for both.
    return a.family == b.family && std::memcmp(a.address, b.address, AddressBytes(a.family)) == 0 && a.port == b.port;
}

char* FormatNetAddress(const NetAddress& address, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    // Terminating first means that a family without a case below yields an empty string.
    buffer[0] = '\0';
    TextWriter out{buffer, size};
    const uint8_t* b = address.address;
    switch (address.family) {
        case NET_ADDR_NONE:
            out.Print("%s", "NET_ADDR_NONE");
            break;
        case NET_ADDR_INET4: {
            // Made by hand: log lines name hosts by address on every request.
            char text[24];
            size_t length = 0;
            for (size_t i = 0; i < kInet4Bytes; ++i) {
                if (i > 0) text[length++] = '.';
                length += PutDecimal(text + length, b[i]);
            }
            if (address.port != 0) {
                text[length++] = ':';
                length += PutDecimal(text + length, address.port);
            }
            out.Put(text, length);
            break;
        }
        case NET_ADDR_INET6: {
            unsigned groups[kGroups];
            // Pairs of bytes form one group, high byte first: 0xfe and 0x80 give 0xfe80.
            for (int i = 0; i < kGroups; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
            // The longest run of zero groups, the first of equal ones, compressed when two or longer.
            int bestStart = -1, bestLength = 0;
            for (int i = 0; i < kGroups;) {
                if (groups[i] != 0) {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < kGroups && groups[j] == 0) ++j;
                // The strict comparison keeps the earlier of equal runs: in 1:0:0:2:0:0:3:4 the
                // run at index 1 stays and the one at index 4 is ignored.
                if (j - i > bestLength) {
                    bestStart = i;
                    bestLength = j - i;
                }
                i = j;
            }
            // A single zero group is printed as "0"; -1 matches no index in the loop below.
            if (bestLength < 2) bestStart = -1;
            out.Print("%s", "[");
            for (int i = 0; i < kGroups; ++i) {
                if (i == bestStart) {
                    out.Print("%s", "::");
                    // Together with the loop's own increment this lands on the first group after
                    // the run. For 1:0:0:2, index 1 prints "::", moves to 2, and the loop
                    // continues at 3.
                    i += bestLength - 1;
                    continue;
                }
                // The "::" already separates the next group, so that group takes no colon of its
                // own, just like group 0.
                const bool afterRun = bestStart >= 0 && i == bestStart + bestLength;
                out.Print(i == 0 || afterRun ? "%x" : ":%x", groups[i]);
            }
            if (address.scope != 0) out.Print("@%u", address.scope);
            out.Print("%s", "]");
            if (address.port != 0) out.Print(":%u", address.port);
            break;
        }
        default:
            break;
    }
    return buffer;
}

Diag::Formatter& operator<<(Diag::Formatter& formatter, const NetAddress& address) {
    char text[kFormatterTextSize];
    formatter.AppendString(FormatNetAddress(address, text, sizeof text));
    return formatter;
}

int ToSockAddr(const NetAddress& address, SOCKADDR_STORAGE* out) {
    // Clearing the whole storage first leaves zeros behind the shorter structures, and also when
    // the family is refused.
    std::memset(out, 0, sizeof *out);
    if (address.family == NET_ADDR_INET4) {
        SOCKADDR_IN in{};
        in.sin_family = AF_INET;
        PutPortBytes(address.port, &in.sin_port);
        std::memcpy(&in.sin_addr, address.address, kInet4Bytes);
        std::memcpy(out, &in, sizeof in);
        return static_cast<int>(sizeof in);
    }
    if (address.family == NET_ADDR_INET6) {
        SOCKADDR_IN6 in6{};
        in6.sin6_family = AF_INET6;
        PutPortBytes(address.port, &in6.sin6_port);
        std::memcpy(&in6.sin6_addr, address.address, kInet6Bytes);
        in6.sin6_scope_id = address.scope;
        std::memcpy(out, &in6, sizeof in6);
        return static_cast<int>(sizeof in6);
    }
    ReportAssertion("unsupported IP protocol", __FILE__, __LINE__);
    return 0;
}

void FromSockAddr(const SOCKADDR* address, NetAddress* out) {
    *out = NetAddress();
    if (address->sa_family == AF_INET) {
        SOCKADDR_IN in;
        std::memcpy(&in, address, sizeof in);
        out->family = NET_ADDR_INET4;
        std::memcpy(out->address, &in.sin_addr, kInet4Bytes);
        out->port = GetPortBytes(&in.sin_port);
    } else if (address->sa_family == AF_INET6) {
        SOCKADDR_IN6 in6;
        std::memcpy(&in6, address, sizeof in6);
        out->family = NET_ADDR_INET6;
        std::memcpy(out->address, &in6.sin6_addr, kInet6Bytes);
        out->port = GetPortBytes(&in6.sin6_port);
        out->scope = in6.sin6_scope_id;
    } else {
        ReportAssertion("unsupported IP protocol", __FILE__, __LINE__);
    }
}

bool FromSockAddrChecked(const SOCKADDR* address, size_t length, NetAddress* out) {
    // The family field may be read only once the length is known to cover it; the next test then
    // requires the full structure for that family. On false, out is left untouched.
    if (!address || length < sizeof(ADDRESS_FAMILY)) return false;
    ADDRESS_FAMILY family;
    std::memcpy(&family, address, sizeof family);
    if (!((family == AF_INET && length >= sizeof(SOCKADDR_IN)) || (family == AF_INET6 && length >= sizeof(SOCKADDR_IN6)))) {
        return false;
    }
    FromSockAddr(address, out);
    return true;
}

}  // namespace qdl
