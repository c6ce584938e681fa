/*
 * Checks Format from two sides. Ordinary conversions run through both Format and the C library's
 * snprintf with the same value and must agree byte for byte; positional, 64-bit-prefix and UTF-16
 * forms are compared with literal texts. The remaining tests cover formats that must give empty
 * text and buffers too small for the result. Format strings arrive here as runtime values, which
 * is why the format warnings are off around the two template helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/format.h"

namespace {

using Velmora::String::Format;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename T>
std::string Crt(const char* format, T value) {
    // The longest text comes from 1e300 under "%+f": a sign, 301 digits, the point and 6 decimals,
    // 309 characters. Both helpers therefore have room, and a difference is never just a cut.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}
#pragma GCC diagnostic pop

template <typename T>
std::string Ours(const char* format, T value) {
    char buf[512];
    const int n = Format(buf, sizeof buf, format, value);
    // Format returns the characters it stored, where snprintf returns the length the full text
    // would need. The count equals strlen only while no case prints a NUL byte.
    EXPECT_EQ(size_t(n), std::strlen(buf)) << format;
    return buf;
}

// One conversion at a time against glibc's snprintf, byte for byte.
TEST(FormatCore, AgreesWithTheCRuntime) {
    // Bare "%d", "%i" and "%u" take the engine's to_chars path, the rest go on to snprintf, so
    // both paths are compared. "%+.0d" with 0 prints a lone "+".
    const char* intFormats[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%u", "%o",
                                "%#o", "%x", "%#x", "%X", "%#X", "%08X", "%c", "%-3c|", "%%d=%d%%", "[%10i]", "%+.0d"};
    const int ints[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1, 65, 1000000};
    for (const char* f : intFormats) {
        for (int v : ints) {
            // Of the values above only 42 and 65 remain for "%c"; 0 would store a NUL and end the
            // text early.
            if (std::strchr(f, 'c') && (v < 32 || v > 126)) continue;  // printable characters only
            EXPECT_EQ(Ours(f, v), Crt(f, v)) << f << " " << v;
        }
    }
    const char* longFormats[] = {"%lld", "%lli", "%llu", "%llx", "%llX", "%20lld", "%-20lld|", "%#llo", "%+lld"};
    const long long longs[] = {0, -1, 9223372036854775807LL, -9223372036854775807LL - 1, 0x123456789ALL};
    for (const char* f : longFormats) {
        for (long long v : longs) EXPECT_EQ(Ours(f, v), Crt(f, v)) << f << " " << v;
    }
    // The engine has no shortcut for doubles, so these cases show that flags, width and precision
    // survive the rebuilding of the conversion.
    const char* doubleFormats[] = {"%f", "%.0f", "%.2f", "%10.3f", "%-10.1f|", "%+f", "%e", "%.3E", "%g", "%G",
                                   "%#g", "%.10g", "%F", "%08.2f", "% .4e"};
    const double doubles[] = {0.0, -0.0, 1.0, -2.5, 3.14159265358979, 1e-7, 1e21, 123456789.125, 1e300,
                              HUGE_VAL, -HUGE_VAL, std::nan("")};
    for (const char* f : doubleFormats) {
        for (double v : doubles) EXPECT_EQ(Ours(f, v), Crt(f, v)) << f << " " << v;
    }
    const char* stringFormats[] = {"%s", "%10s|", "%-10s|", "%.2s", "%8.3s|", "<%s>"};
    // Width and precision count bytes, not characters: "%8.3s|" keeps the first three bytes of the
    // last string, a two-byte letter and the "t", and pads with five spaces.
    const char* strings[] = {"", "a", "hello world", "\xC3\xA9t\xC3\xA9"};
    for (const char* f : stringFormats) {
        for (const char* v : strings) EXPECT_EQ(Ours(f, v), Crt(f, v)) << f << " " << v;
    }
    int local = 0;
    EXPECT_EQ(Ours("%p", &local), Crt("%p", &local));
    // How a null pointer is printed is up to the C library, so the two results are compared and no
    // text is spelt out.
    EXPECT_EQ(Ours("%p", static_cast<void*>(nullptr)), Crt("%p", static_cast<void*>(nullptr)));
}

TEST(FormatCore, ProgramForms) {
    char buf[128];
    // Arguments are fetched in index order, 5 as an int and then "x" as a pointer, whatever order
    // the format prints them in.
    EXPECT_EQ(Format(buf, sizeof buf, "%2$s-%1$d", 5, "x"), 3);
    EXPECT_STREQ(buf, "x-5");
    // An index may be used again as long as its kind stays the same.
    Format(buf, sizeof buf, "%1$s %1$s %2$04d", "ab", 7);
    EXPECT_STREQ(buf, "ab ab 0007");
    Format(buf, sizeof buf, "%I64d|%llu", -1234567890123LL, 18446744073709551615ULL);
    EXPECT_STREQ(buf, "-1234567890123|18446744073709551615");
    Format(buf, sizeof buf, "%D %O %U", -5, 8, 7);
    EXPECT_STREQ(buf, "-5 10 7");
    // "%C" takes one UTF-16 unit passed as an int; in "%S" a surrogate pair becomes a single
    // four-byte UTF-8 sequence.
    Format(buf, sizeof buf, "[%S] %C", u"D\u00e9j\u00e0 \U0001F600", int(u'\u00e9'));
    EXPECT_STREQ(buf, "[D\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80] \xC3\xA9");
    Format(buf, sizeof buf, "%s", static_cast<const char*>(nullptr));
    EXPECT_STREQ(buf, "(null)");
}

TEST(FormatCore, RejectedFormatsGiveEmptyText) {
    const char* rejected[] = {
        "%*d",  "%hd",  "%ld",  "%Lf", "%n", "%zu", "%q", "%y", "%\x01", "%",  "abc %",
        "%1$d %1$s",       // one index, two kinds
        "%2$d",            // index 1 with no index 0
        "%0$d",            // positions count from 1
        "%I32d", "%l",
    };
    for (const char* f : rejected) {
        // The old content shows that a rejection clears the buffer. In "abc %" even the text
        // before the bad conversion must not appear.
        char buf[32] = "untouched";
        EXPECT_EQ(Format(buf, sizeof buf, f, 1, 2), 0) << f;
        EXPECT_STREQ(buf, "") << f;
    }
    std::string many;
    // Each "%%" takes one of the 64 conversion slots although it uses no argument.
    for (int i = 0; i < 65; ++i) many += "%%";
    char buf[256] = "x";
    EXPECT_EQ(Format(buf, sizeof buf, many.c_str()), 0);
    many.resize(128);  // 64 conversions is the limit
    EXPECT_EQ(Format(buf, sizeof buf, many.c_str()), 64);
    const std::string longSpec = "%" + std::string(62, '-') + "d";  // 64 characters with the '%'
    EXPECT_EQ(Format(buf, sizeof buf, longSpec.c_str(), 1), 0);
    const std::string longest = "%" + std::string(61, '-') + "d";
    EXPECT_EQ(Format(buf, sizeof buf, longest.c_str(), 1), 1);
}

TEST(FormatCore, BoundedOutput) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Only 3 characters fit beside the terminator, so the result is 3, not the 13 of the whole
    // text.
    EXPECT_EQ(Format(buf, sizeof buf, "%s and more", "long"), 3);
    EXPECT_STREQ(buf, "lon");
    EXPECT_EQ(Format(buf, 1, "%d", 12), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(Format(buf, 0, "%d", 12), 0);
    EXPECT_EQ(Format(nullptr, 8, "%d", 12), 0);
    EXPECT_EQ(Format(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
    char big[1024];
    EXPECT_EQ(Velmora::String::Format1024(big, "%s=%d", "k", 3), 3);
    EXPECT_STREQ(big, "k=3");
}

}  // namespace
