/*
 * Checks the text forms, equality and socket address conversion of NetAddress, and the name
 * lookups for families and errors. Inet4 and Inet6 build addresses from readable numbers and Text
 * formats them, so the rows of the table read like the addresses they stand for.
 */
#include "qdl_dl2/net/net_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_dl2/net/net_error.h"

namespace {

using namespace qdl;

NetAddress Inet4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port) {
    NetAddress address;
    address.family = NET_ADDR_INET4;
    const uint8_t bytes[] = {a, b, c, d};
    std::memcpy(address.address, bytes, sizeof bytes);
    address.port = port;
    return address;
}

// Splits each group into two bytes, high byte first. At most eight groups fit; with fewer, the
// remaining bytes stay zero.
NetAddress Inet6(std::initializer_list<unsigned> groups, uint32_t port, uint32_t scope = 0) {
    NetAddress address;
    address.family = NET_ADDR_INET6;
    int i = 0;
    for (unsigned g : groups) {
        address.address[2 * i] = static_cast<uint8_t>(g >> 8);
        address.address[2 * i + 1] = static_cast<uint8_t>(g);
        ++i;
    }
    address.port = port;
    address.scope = scope;
    return address;
}

std::string Text(const NetAddress& address) {
    char text[kNetAddressTextSize];
    // The returned string is a copy made before the local buffer goes away.
    return FormatNetAddress(address, text, sizeof text);
}

TEST(NetAddress, TextForms) {
    const struct {
        NetAddress address;
        const char* text;
    } cases[] = {
        {Inet4(10, 0, 0, 1, 0), "10.0.0.1"},
        {Inet4(10, 0, 0, 1, 8080), "10.0.0.1:8080"},
        {Inet4(255, 255, 255, 255, 65535), "255.255.255.255:65535"},
        {Inet4(0, 0, 0, 0, 1), "0.0.0.0:1"},
        {Inet6({1, 0, 0, 2, 0, 0, 0, 3}, 0), "[1:0:0:2::3]"},
        {Inet6({1, 0, 0, 2, 0, 0, 3, 4}, 0), "[1::2:0:0:3:4]"},
        {Inet6({1, 2, 0, 3, 4, 5, 6, 7}, 0), "[1:2:0:3:4:5:6:7]"},
        {Inet6({0, 0, 0, 0, 0, 0, 0, 0}, 0), "[::]"},
        {Inet6({0, 0, 0, 0, 0, 0, 0, 1}, 443), "[::1]:443"},
        {Inet6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 3), "[fe80::1@3]"},
        {Inet6({1, 0, 0, 0, 0, 0, 0, 0}, 0), "[1::]"},
        {NetAddress(), "NET_ADDR_NONE"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.address), c.text);
    NetAddress other;
    // The enum has a fixed 32-bit underlying type, so a number without a constant can be held and
    // must format as an empty string.
    other.family = static_cast<NetAddressFamily>(7);
    EXPECT_EQ(Text(other), "");

    char small[8];
    std::memset(small, '#', sizeof small);
    // The full text has 21 characters; a size of 8 leaves seven, "192.168", and the terminator.
    FormatNetAddress(Inet4(192, 168, 100, 200, 65535), small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}

TEST(NetAddress, EqualityIgnoresUnusedBytesAndScope) {
    NetAddress a = Inet4(1, 2, 3, 4, 80), b = a;
    // Byte 10 lies outside the four an IPv4 address uses, so equality must not notice it.
    b.address[10] = 9;
    EXPECT_TRUE(a == b);
    b.port = 81;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(Inet6({1, 0, 0, 0, 0, 0, 0, 1}, 1, 2) == Inet6({1, 0, 0, 0, 0, 0, 0, 1}, 1, 5));
    EXPECT_FALSE(Inet6({1, 0, 0, 0, 0, 0, 0, 1}, 1) == Inet6({1, 0, 0, 0, 0, 0, 0, 2}, 1));
    // Address bytes and ports are the same here, so only the family can tell the two apart.
    EXPECT_FALSE(Inet4(0, 0, 0, 0, 1) == Inet6({0, 0, 0, 0, 0, 0, 0, 0}, 1));
}

TEST(NetAddress, SocketAddressRoundTrip) {
    SOCKADDR_STORAGE storage;
    // The two port bytes differ, so a swapped order would show in raw[2] and raw[3].
    const NetAddress v4 = Inet4(127, 0, 0, 1, 0x1234);
    ASSERT_EQ(ToSockAddr(v4, &storage), 16);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&storage);
    EXPECT_EQ(storage.ss_family, AF_INET);
    EXPECT_EQ(raw[2], 0x12) << "port in network order";
    EXPECT_EQ(raw[3], 0x34);
    EXPECT_EQ(raw[4], 127);
    NetAddress back;
    ASSERT_TRUE(FromSockAddrChecked(reinterpret_cast<const SOCKADDR*>(&storage), 16, &back));
    EXPECT_TRUE(back == v4);
    // One byte less than the structure must be refused; the IPv6 case below does the same with 27.
    EXPECT_FALSE(FromSockAddrChecked(reinterpret_cast<const SOCKADDR*>(&storage), 15, &back));

    const NetAddress v6 = Inet6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 443, 3);
    ASSERT_EQ(ToSockAddr(v6, &storage), 28);
    EXPECT_EQ(storage.ss_family, 23) << "the Windows number of AF_INET6";
    ASSERT_TRUE(FromSockAddrChecked(reinterpret_cast<const SOCKADDR*>(&storage), 28, &back));
    EXPECT_TRUE(back == v6);
    // Checked on its own, because the equality above ignores the scope.
    EXPECT_EQ(back.scope, 3u);
    EXPECT_FALSE(FromSockAddrChecked(reinterpret_cast<const SOCKADDR*>(&storage), 27, &back));
    // A length that covers the whole storage does not help an unknown family: the checked
    // conversion returns false before FromSockAddr could report it.
    storage.ss_family = 99;
    EXPECT_FALSE(FromSockAddrChecked(reinterpret_cast<const SOCKADDR*>(&storage), 128, &back));
    EXPECT_EQ(ToSockAddr(NetAddress(), &storage), 0) << "reported as a programming error";
}

TEST(NetAddress, Names) {
    EXPECT_STREQ(NetErrorName(NET_OK), "NET_OK");
    EXPECT_STREQ(NetErrorName(NET_ERR_IN_PROGRESS), "NET_ERR_IN_PROGRESS");
    EXPECT_STREQ(NetErrorName(NET_ERR_NOT_FOUND), "NET_ERR_NOT_FOUND");
    // 18 is one past the last error constant, so together with -1 both ends of the range check are
    // covered.
    EXPECT_STREQ(NetErrorName(18), "NET_ERR_<unknown>");
    EXPECT_STREQ(NetErrorName(-1), "NET_ERR_<unknown>");
    EXPECT_STREQ(NetAddressFamilyName(NET_ADDR_INET6), "NET_ADDR_INET6");
    EXPECT_STREQ(NetAddressFamilyName(3), "NET_ADD_<unknown>");
}

}  // namespace
