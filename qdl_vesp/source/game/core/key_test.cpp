/*
 * Checks the value types used around keys: hex parsing and printing, the CDN path form, ordering
 * and equality, clamping of a Span, result code names and the formatting of these types in
 * diagnostics. The tests are independent and build their keys with ParseHex, so a fault in parsing
 * will show up in the path, order and formatting tests as well.
 */
#include "qdl_vesp/include/game/vesp/key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_base/source/base/diag.h"

namespace {

using vesp::Key;
using vesp::Span;

TEST(Key, ParseHexTakesTheLeadingEvenRunOfAtMost46Digits) {
    const std::string d46(46, 'a');
    const std::string d48(48, 'b');
    const struct {
        std::string text;
        uint32_t used;
        std::string hex;
    } cases[] = {
        {"ABCDEF", 6, "abcdef"},
        {"abc", 0, ""},
        {"", 0, ""},
        {"ab|cd", 2, "ab"},
        {d46, 46, d46},
        {d48, 0, ""},
        {"0123456789abcdef0123456789abcdef", 32, "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        Key key;
        // The key starts as "12" so that a refused text, which must leave it alone, can be told
        // from one that cleared it.
        key.ParseHex("12", 2);
        // 46 digits fill 23 bytes and are accepted; 48 digits are refused outright, not cut to 46.
        // The odd run "abc" is refused too, while "ab|cd" stops at the bar and uses 2.
        const uint32_t used = key.ParseHex(c.text.data(), static_cast<uint32_t>(c.text.size()));
        EXPECT_EQ(used, c.used) << c.text;
        // A refused text leaves the key as it was.
        EXPECT_EQ(key.ToHexString(), used ? c.hex : "12") << c.text;
    }
}

TEST(Key, CdnPathKeepsFoldersAndWholeBytesWithinTheBuffer) {
    Key key;
    ASSERT_EQ(key.ParseHex("0123456789abcdef0123456789abcdef", 32), 32u);
    char buffer[100];
    // 38 is two folders of two digits with their slashes, 6 characters, plus 32 digits for the 16
    // bytes.
    EXPECT_EQ(key.ToCdnPath(buffer, sizeof buffer), 38u);
    EXPECT_STREQ(buffer, "01/23/0123456789abcdef0123456789abcdef");

    const Key empty;
    // Folder bytes that the key does not have are printed as 00, so even an empty key yields both
    // folders.
    EXPECT_EQ(empty.ToCdnPath(buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "00/00/");
    Key one;
    one.ParseHex("ab", 2);
    EXPECT_EQ(one.ToCdnPath(buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "ab/00/ab");

    const struct {
        uint32_t capacity;
        const char* text;  // null: the buffer is not touched
    } cases[] = {{0, nullptr}, {5, ""}, {6, "01/23"}, {7, "01/23/"}, {20, "01/23/0123456789ab"}};
    // Capacity 20 shows the whole-byte rule: 6 folder characters and 12 digits make 18, the
    // terminator makes 19, and the spare place is not given half a byte. Capacity 5 cannot hold
    // "01/23" with its terminator, so the text is empty. The full length is returned in each case.
    for (const auto& c : cases) {
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(key.ToCdnPath(buffer, c.capacity), 38u) << c.capacity;
        if (c.text) {
            EXPECT_STREQ(buffer, c.text) << c.capacity;
        } else {
            EXPECT_EQ(buffer[0], 'x');
        }
    }
}

TEST(Key, OrderIsBytewiseThenShorterFirst) {
    auto make = [](const char* hex) {
        Key key;
        key.ParseHex(hex, static_cast<uint32_t>(std::strlen(hex)));
        return key;
    };
    EXPECT_TRUE(make("00ff") < make("00ff00"));
    EXPECT_FALSE(make("00ff00") < make("00ff"));
    EXPECT_TRUE(make("00ff") < make("01"));
    EXPECT_FALSE(make("00ff") < make("00ff"));
    EXPECT_EQ(make("00ff"), make("00FF"));
    EXPECT_NE(make("00ff"), make("00ff00"));
    // Bytes past the size play no part in equality.
    Key a = make("aabb");
    // The source is the key's own storage, so this also needs Assign to cope with overlapping
    // bytes.
    a.Assign(a.data, 1);
    EXPECT_EQ(a, make("aa"));
}

TEST(Span, ClampKeepsTheOffset) {
    const Span span{10, 100};
    EXPECT_EQ(span.Clamp(50).size, 40u);
    // The offset 10 lies beyond the limit 5, so the size must become 0 and not wrap below zero.
    EXPECT_EQ(span.Clamp(5).size, 0u);
    EXPECT_EQ(span.Clamp(10).size, 0u);
    EXPECT_EQ(span.Clamp(5).offset, 10u);
}

TEST(ResultCode, NamesCoverTheTableOnly) {
    EXPECT_STREQ(vesp::ResultCodeName(vesp::E_CANCEL), "E_CANCEL");
    EXPECT_STREQ(vesp::ResultCodeName(0), "E_SUCCESS");
    EXPECT_STREQ(vesp::ResultCodeName(15), "E_IO_ERROR");
    EXPECT_STREQ(vesp::ResultCodeName(27), "E_BUSY");
    EXPECT_STREQ(vesp::ResultCodeName(28), "<invalid>");
    EXPECT_STREQ(vesp::ResultCodeName(-2), "<invalid>");
}

TEST(Key, RecordArgumentsPrintHexNamesAndSpans) {
    char text[200];
    Key key;
    key.ParseHex("0aFF", 4);
    qdl::Diag::Formatter formatter(nullptr, "k=%s r=%s s=%s end", text, sizeof text, 2, "test");
    formatter << key << vesp::E_NOT_FOUND << Span{90, 20};
    formatter.Finish();
    EXPECT_STREQ(text, "k=0aff r=E_NOT_FOUND s={offset=90,size=20} end");
}

}  // namespace
