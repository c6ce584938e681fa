/*
 * Checks the conversions in both directions, the UTF-8 validity functions, the ANSI conversion and
 * the temporary UTF-16 string. One test walks the code points through both fixed-buffer
 * converters; the others use tables or small buffers with the exact results expected. The Decode
 * helper prefills its output with a marker value, so tests can see which units a failed conversion
 * left alone. Tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/utf.h"
#include "foundation/utf16_string.h"

namespace {

using namespace Velmora::String;

// On success the result is trimmed at the terminator. On result 1 the whole buffer comes back,
// filler included, as there may be no terminator to trim at.
std::u16string Decode(const std::string& bytes, size_t capacity = 64, int* result = nullptr) {
    // An exact-size copy, so reading past the terminator would show under the address checker.
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.c_str(), bytes.size() + 1);
    std::u16string out(capacity, u'\xAAAA');
    const int r = Utf8ToUtf16(out.data(), capacity, text.get());
    if (result) *result = r;
    if (r == 0) out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return out;
}

// The buffers are exact: a surrogate pair plus terminator is three units, and four bytes plus
// terminator is five. The loop starts at 1 because 0 would end the text, and skips surrogates
// because they are not scalar values.
TEST(Utf, EveryScalarValueSurvivesTheRoundTrip) {
    char16_t units[3];
    char bytes[5];
    char16_t back[3];
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        size_t n = 0;
        if (cp < 0x10000) {
            units[n++] = char16_t(cp);
        } else {
            units[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            units[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        units[n] = 0;
        size_t written = 0;
        ASSERT_EQ(Utf16ToUtf8(bytes, sizeof bytes, units, -1, &written), 0) << cp;
        ASSERT_EQ(Utf8ToUtf16(back, 3, bytes), 0) << cp;
        ASSERT_EQ(std::u16string(back), std::u16string(units)) << std::hex << cp;
        ASSERT_EQ(written, std::strlen(bytes) + 1);
    }
}

TEST(Utf, MalformedUtf8NeverBecomesAscii) {
    // The number of U+FFFD shows how many bytes each decoding step takes: C0 cannot lead, so C0 AF
    // gives two, while E0 80 AE is read whole and gives one.
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string want;
    } cases[] = {
        {"overlong slash", "a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},
        {"overlong backslash", "\xC1\x9C", u"\uFFFD\uFFFD"},
        {"overlong three-byte dot", "\xE0\x80\xAE", u"\uFFFD"},
        {"overlong four-byte slash", "\xF0\x80\x80\xAF", u"\uFFFD"},
        {"stray continuation", "\x80\xBF", u"\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead then ASCII", "\xE2" "/x", u"\uFFFD/x"},
        {"cut short by the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"empty", "", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.want) << c.what;
}

TEST(Utf, ValidUtf8ReplacesExactlyWhatIsValidUtf8Refuses) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
        const char* what;
    } cases[] = {
        {"plain ascii", "plain ascii", "ASCII unchanged"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "well-formed unchanged"},
        {r, r, "a real U+FFFD stays one"},
        {std::string("a\0b", 3), std::string("a\0b", 3), "a NUL byte stays"},
        {"a\xFF" "b", "a" + r + "b", "a byte no sequence starts with"},
        {"a\x80\x80" "b", "a" + r + r + "b", "stray continuation bytes, one each"},
        {"\xC0\xAF", r + r, "an overlong slash"},
        {"\xE2\x82", r, "cut short at the end"},
        {"\xE2\x82|x", r + "|x", "cut short before a separator, which survives"},
        {std::string("\xE2\0x", 3), r + std::string("\0x", 2), "cut short by a NUL byte"},
        {"\xED\xA0\x80", r, "an encoded surrogate"},
        {"\xF4\x90\x80\x80", r, "beyond U+10FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velmora::String::ValidUtf8(c.in), c.out) << c.what;
        // Text is valid exactly when repair leaves it unchanged, so one table checks both
        // functions against each other.
        EXPECT_EQ(Velmora::String::IsValidUtf8(c.in), c.in == c.out) << c.what;
    }
    // A view ends where its text ends, even when the bytes behind it would complete the sequence.
    const std::string e = "\xC3\xA9";
    EXPECT_TRUE(Velmora::String::IsValidUtf8(e));
    EXPECT_FALSE(Velmora::String::IsValidUtf8(std::string_view(e).substr(0, 1)));
}

TEST(Utf, Utf8ToUtf16Capacity) {
    int r = -5;
    Decode("abc", 3, &r);
    EXPECT_EQ(r, 1);  // no room for the terminator
    Decode("abc", 4, &r);
    EXPECT_EQ(r, 0);
    std::u16string out = Decode("a\xF0\x9F\x98\x80", 2, &r);
    EXPECT_EQ(r, 1);  // a pair needs both units
    EXPECT_EQ(out[0], u'a');
    // The filler is still here: after the letter one unit is left, and no half pair was written
    // into it.
    EXPECT_EQ(out[1], u'\xAAAA');
    char16_t one[1];
    EXPECT_EQ(Utf8ToUtf16(one, 1, nullptr), 0);
    EXPECT_EQ(one[0], 0);
}

TEST(Utf, Utf16ToUtf8Results) {
    char out[16];
    size_t written = 0;
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(Utf16ToUtf8(out, sizeof out, pair, -1, &written), 0);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");
    EXPECT_EQ(written, 5u);

    // Filled first: the result is the length of the sequence that did not fit, still terminated.
    EXPECT_EQ(Utf16ToUtf8(out, 4, pair, -1, &written), 4);
    // Size 4 leaves three bytes for text, too few for the emoji.
    EXPECT_STREQ(out, "");
    const char16_t text[] = u"ab\u00e9";
    EXPECT_EQ(Utf16ToUtf8(out, 4, text, -1, &written), 2);
    // The two letters leave one free byte besides the terminator's, and the accented letter needs
    // two.
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Utf16ToUtf8(out, 3, u"abc", -1, &written), 1);
    EXPECT_STREQ(out, "ab");
    // The terminator is not counted here, unlike in the 5 above.
    EXPECT_EQ(written, 2u);

    // Counted input without a terminator, and a high surrogate as its last unit.
    EXPECT_EQ(Utf16ToUtf8(out, sizeof out, text, 2, &written), -1);
    EXPECT_EQ(written, 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Utf16ToUtf8(out, sizeof out, pair, 1, &written), -1);

    // A lone surrogate is written as its own value.
    const char16_t lone[] = {0xDC00, u'x', 0};
    EXPECT_EQ(Utf16ToUtf8Simple(out, sizeof out, lone), 0);
    EXPECT_STREQ(out, "\xED\xB0\x80x");
}

// The path needs 25 units and stays inline, below the limit of 300; 1000 letters need 1001 and go
// to the heap.
TEST(Utf, Utf16StringInlineAndHeap) {
    Utf16String shortText("C:\\Program Files\\Quendra");
    EXPECT_EQ(std::u16string(shortText.Get()), u"C:\\Program Files\\Quendra");
    const std::string longText(1000, 'q');
    Utf16String heap(longText.c_str());
    EXPECT_EQ(heap.Capacity(), 1001u);
    EXPECT_EQ(std::u16string(heap.Get()), std::u16string(1000, u'q'));
    Utf16String none(nullptr);
    EXPECT_EQ(none.Get()[0], 0);
}

// Bytes 0x80, 0x93 and 0x94 tell Windows-1252 from Latin-1, where they are control codes. Here
// they must become the euro sign and curly quotes, each three bytes in UTF-8.
TEST(Utf, AnsiIsWindows1252) {
    char out[kAnsiOutSize];
    EXPECT_EQ(AnsiToUtf8(out, "Caf\xE9 \x80 \x93x\x94"), 0);
    EXPECT_STREQ(out, "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D");
    EXPECT_EQ(AnsiToUtf8(out, nullptr), 0);
    // out still held the earlier text, so this shows it was emptied.
    EXPECT_STREQ(out, "");
}

}  // namespace
