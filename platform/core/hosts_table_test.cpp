/*
 * Tests the hosts parser on text in memory, and name lookup through a hosts file written into a
 * scratch world.
 */
#include "platform/core/hosts_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/test_world.h"

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

Table Parse(const std::string& text, bool anyAddress = false) {
    std::istringstream in(text);
    return platform::net::ParseHostsTable(in, anyAddress);
}

TEST(HostsTable, LinesGiveLowerCaseNamesOfLoopbackLiterals) {
    // One sample covers mixed case, a tab, trailing and whole-line comments, a CRLF ending, a
    // non-loopback address and a first word that is no address; the last two lines add nothing.
    EXPECT_EQ((Table{{"patch.test", "127.0.0.2"}, {"cdn.test", "127.0.0.2"}, {"six.test", "::1"}}),
              Parse("127.0.0.2 Patch.TEST\tcdn.test # cdn.other\n# 127.0.0.3 commented.test\n::1 six.test\r\n"
                    "10.0.0.1 far.test\nnot-an-address x.test\n"));
    EXPECT_EQ((Table{{"far.test", "10.0.0.1"}}), Parse("10.0.0.1 far.test\n", true));
}

TEST(HostsTable, TextWithAZeroByteIsNoAddress) {
    // The first word's check would read only up to the 0 byte, while the whole word became
    // the table's address.
    const std::string word("127.0.0.1\0junk", 14);
    // The explicit length of 14 (9 + 1 + 4) keeps the zero byte and the text after it in the
    // string.
    EXPECT_FALSE(platform::net::IsAddressLiteral(word));
    EXPECT_FALSE(platform::net::IsLoopbackAddress(word));
    EXPECT_FALSE(platform::net::IsAddressLiteral(std::string("[::1\0]", 6)));
    EXPECT_TRUE(Parse(word + " zero.test\n").empty());
    platform::test::ScratchWorld world;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // lookups read it.
    std::ofstream(world.prefix() + "/hosts") << word << " zero.test\n";
    EXPECT_TRUE(platform::net::ResolveAll(word).empty());
    EXPECT_TRUE(platform::net::ResolveAll("zero.test").empty());
    // The plain forms must still pass, so the check rejects the zero byte and not the address.
    EXPECT_TRUE(platform::net::IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(platform::net::IsAddressLiteral("[::1]"));
}

}  // namespace
