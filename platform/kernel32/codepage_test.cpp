/*
 * Checks the code page conversions and string helpers against fixed inputs and expected values.
 * The conversion tests mostly go through two helpers that ask for the size, allocate exactly that
 * much and convert again, so a wrong count shows up as well as wrong text. Failures come back from
 * the helpers as text holding the last error, which lets success and error cases share one
 * comparison. Tests of null pointers, short buffers and parameter errors call the API directly,
 * since the helpers cannot express them.
 */
#include "platform/kernel32/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace {

// Turns a failed sizing call into text such as "<error 1113>", so callers compare one string
// either way. Empty input also comes back as an error, because a byte count of 0 is an invalid
// parameter.
std::u16string ToWide(UINT page, const std::string& bytes, DWORD flags = 0) {
    SetLastError(0);
    const int n = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n == 0) return u"<error " + platform::Utf8ToWide(std::to_string(GetLastError())) + u">";
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

// The mirror of ToWide. usedDefault goes to the sizing call and the converting call alike, so
// after a success it holds what the second one reported.
std::string ToBytes(UINT page, const std::u16string& wide, DWORD flags = 0, LPCSTR defaultChar = nullptr,
                    BOOL* usedDefault = nullptr) {
    SetLastError(0);
    const int n = WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      defaultChar, usedDefault);
    if (n == 0) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                                  defaultChar, usedDefault),
              n);
    return out;
}

TEST(CodePage, Utf8RoundTrips) {
    // The last text gives its length, 10, because building it from the literal alone would stop at
    // the embedded NUL. The literal before "e" is split, as a hex escape would otherwise take the
    // e as another digit.
    const std::string texts[] = {"plain", "Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC 5", "\xE4\xB8\xAD\xE6\x96\x87",
                                 "\xF0\x9F\x98\x80 smile", std::string("nul\0inside", 10)};
    for (const auto& text : texts) {
        const std::u16string wide = ToWide(CP_UTF8, text, MB_ERR_INVALID_CHARS);
        EXPECT_EQ(ToBytes(CP_UTF8, wide, WC_ERR_INVALID_CHARS), text);
    }
    // One four-byte sequence becomes two UTF-16 units, a surrogate pair.
    EXPECT_EQ(ToWide(CP_UTF8, "\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(CodePage, IllFormedUtf8BecomesReplacementOrFails) {
    // A sequence cut short counts as one error: E2 82 before "A" gives a single U+FFFD and the A
    // survives. Bytes that can never begin or continue a valid sequence count one by one, so C0 AF
    // gives two and ED A0 80 gives three.
    const struct { std::string bytes; std::u16string wide; } cases[] = {
        {"\x80", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},
        {"\xE2\x82" "A", u"\uFFFDA"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98" "A", u"\uFFFDA"},
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(ToWide(CP_UTF8, k.bytes), k.wide);
        EXPECT_EQ(ToWide(CP_UTF8, k.bytes, MB_ERR_INVALID_CHARS), u"<error 1113>");
    }
    // EF BF BD is U+FFFD in UTF-8; the letters around the lone surrogate must come through
    // untouched.
    EXPECT_EQ(ToBytes(CP_UTF8, u"a\xD800z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(ToBytes(CP_UTF8, u"\xDC00", WC_ERR_INVALID_CHARS), "<error 1113>");
}

TEST(CodePage, SizesBuffersAndParameters) {
    // -1 counts the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    // "abc" with its terminator needs four units, so two are too few and the call must fail
    // instead of truncating.
    WCHAR small[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char bytes[3];
    // The euro sign takes three bytes and the terminator one. A three-byte buffer would hold the
    // character alone, which still counts as too small.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, bytes, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // Static, so that the lambdas can name it without a capture; only captureless lambdas convert
    // to the plain function pointer in the table.
    static BOOL used = FALSE;
    const struct { int (*call)(); DWORD error; } calls[] = {
        {[] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0); }, ERROR_INVALID_PARAMETER},
        {[] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, nullptr, 0); }, ERROR_INVALID_PARAMETER},
        {[] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 5); }, ERROR_INVALID_PARAMETER},
        {[] { return MultiByteToWideChar(12345, 0, "abc", 3, nullptr, 0); }, ERROR_INVALID_PARAMETER},
        {[] { return MultiByteToWideChar(CP_OEMCP, 0, "abc", 3, nullptr, 0); }, ERROR_INVALID_PARAMETER},
        {[] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, nullptr, 0); }, ERROR_INVALID_FLAGS},
        {[] { return MultiByteToWideChar(1252, MB_COMPOSITE, "abc", 3, nullptr, 0); }, ERROR_INVALID_FLAGS},
        {[] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, "?", nullptr); }, ERROR_INVALID_PARAMETER},
        {[] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used); }, ERROR_INVALID_PARAMETER},
        {[] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, nullptr, 0, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {[] { return WideCharToMultiByte(1252, 0, u"a", -2, nullptr, 0, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        // Cleared for each row, or an error left by the row before could satisfy the check.
        SetLastError(0);
        EXPECT_EQ(calls[i].call(), 0) << i;
        EXPECT_EQ(GetLastError(), calls[i].error) << i;
    }
}

TEST(CodePage, Windows1252ExactlyAsWin32) {
    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the control character of the same value, and this
    // must hold even with MB_ERR_INVALID_CHARS.
    const struct { unsigned char byte; char16_t wide; } specials[] = {
        {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F},
        {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122}, {0x9D, 0x009D}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const auto& k : specials) {
        const std::string byte(1, static_cast<char>(k.byte));
        EXPECT_EQ(ToWide(1252, byte, MB_ERR_INVALID_CHARS), std::u16string(1, k.wide)) << int(k.byte);
        EXPECT_EQ(ToBytes(1252, std::u16string(1, k.wide)), byte) << int(k.byte);
    }
    std::string all;
    // Bytes 1 to 255; every one must survive the trip to UTF-16 and back in both single-byte
    // pages.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(ToBytes(1252, ToWide(1252, all)), all);
    EXPECT_EQ(ToBytes(28591, ToWide(28591, all)), all);
    // The same byte is the euro sign in 1252, so this tells the two pages apart.
    EXPECT_EQ(ToWide(28591, "\x80"), u"\x0080");

    BOOL used = FALSE;
    // U+0100 has no byte in 1252 and becomes '?', while the euro sign has one, 0x80.
    EXPECT_EQ(ToBytes(1252, u"A\u0100\u20AC", 0, nullptr, &used), "A?\x80");
    EXPECT_TRUE(used);
    // The replacement is made per UTF-16 unit, so a character stored as a surrogate pair gives two
    // of them.
    EXPECT_EQ(ToBytes(1252, u"\U0001F600", WC_NO_BEST_FIT_CHARS, "#", &used), "##");
    // The flag is still TRUE from the calls before, so the FALSE below shows that a clean
    // conversion resets it.
    EXPECT_EQ(ToBytes(1252, u"plain", 0, nullptr, &used), "plain");
    EXPECT_FALSE(used);
}

TEST(CodePage, AnsiCodePageIsAWorldSetting) {
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(ToWide(CP_ACP, "\x80"), u"\u20AC");
    // Takes effect at once: CP_ACP now reads the euro sign from three UTF-8 bytes where it took
    // the single byte 0x80 before.
    platform::world::Set("ansi_codepage", "65001");
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_EQ(ToWide(CP_ACP, "\xE2\x82\xAC"), u"\u20AC");
    platform::world::Set("ansi_codepage", "437");  // not provided: the default stays
    EXPECT_EQ(GetACP(), 1252u);
    platform::world::Set("ansi_codepage", "");
}

TEST(StringHelpers, CaseMappingAndComparison) {
    // The distance between the cases varies: 0x20 for most Latin-1, Greek and Cyrillic letters,
    // 0x50 for 0x451, and 1 in Latin Extended-A, where the lower case is odd at 0x101 but even at
    // 0x13A. 0xFF has its upper case outside Latin-1.
    const struct { char16_t lower, upper; } pairs[] = {
        {u'a', u'A'}, {0xE9, 0xC9}, {0xFE, 0xDE}, {0xFF, 0x178}, {0x101, 0x100}, {0x13A, 0x139},
        {0x17E, 0x17D}, {0x3B1, 0x391}, {0x3C9, 0x3A9}, {0x430, 0x410}, {0x44F, 0x42F}, {0x451, 0x401},
    };
    for (const auto& k : pairs) {
        WCHAR text[] = {k.lower, k.upper, 0};
        CharUpperW(text);
        EXPECT_EQ(text[0], k.upper) << int(k.lower);
        EXPECT_EQ(text[1], k.upper) << int(k.lower);
        CharLowerW(text);
        EXPECT_EQ(text[0], k.lower) << int(k.lower);
    }
    // 0xD7 and 0xF7 are the multiplication and division signs, which lie 0x20 apart among the
    // letters and would be swapped by a plain range rule.
    const char16_t unchanged[] = {0xDF, 0xF7, 0xD7, u'1', u'_', 0x131, 0x2122};
    for (char16_t c : unchanged) {
        // A value below 0x10000 has no upper bits, so it is taken as a character and never
        // dereferenced.
        const auto asPointer = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(asPointer)), c) << int(c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerW(asPointer)), c) << int(c);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t{u'q'}))), uintptr_t{u'Q'});

    EXPECT_EQ(lstrcmpiW(u"\u00C4rger.TXT", u"\u00E4rger.txt"), 0);
    // Holds only with folding: unfolded, 'a' (0x61) would sort after 'A' (0x41).
    EXPECT_LT(lstrcmpiW(u"abc", u"ABD"), 0);
    EXPECT_GT(lstrcmpiW(u"abcd", u"ABC"), 0);
    EXPECT_NE(lstrcmpW(u"abc", u"ABC"), 0);
    EXPECT_LT(lstrcmpiW(nullptr, u""), 0);

    WCHAR buffer[8];
    EXPECT_EQ(lstrcpyW(buffer, u"abc"), buffer);
    EXPECT_EQ(lstrlenW(buffer), 3);
    lstrcatW(buffer, u"de");
    EXPECT_EQ(std::u16string(buffer), u"abcde");
    // The limit of 4 includes the terminator, which leaves room for three units.
    lstrcpynW(buffer, u"truncated", 4);
    EXPECT_EQ(std::u16string(buffer), u"tru");
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

}  // namespace
