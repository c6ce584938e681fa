/*
 * Checks the text routines mainly with tables of inputs and expected results, chosen around the
 * edges: zero, the change from one digit to two and three, the largest 64-bit value and the first
 * one beyond it. Output variables start with values that no correct result leaves in place, so a
 * missing write shows up. The last test covers the rounding and overflow refusal of the block
 * allocator.
 */
#include "qdl_base/source/base/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_base/source/base/block_alloc.h"

namespace {

using namespace qdl;

TEST(TextUtils, NumberFormatting) {
    char out[32];
    const struct {
        uint64_t value;
        const char* decimal;
        const char* hex;
    } cases[] = {
        {0, "0", "0"},
        {255, "255", "ff"},
        {12345, "12345", "3039"},
        {9, "9", "9"},
        {10, "10", "a"},
        {99, "99", "63"},
        {100, "100", "64"},
        {1000000, "1000000", "f4240"},
        {UINT64_MAX, "18446744073709551615", "ffffffffffffffff"},
    };
    // 9, 10, 99 and 100 lie on either side of the points where the decimal formatter changes
    // between its one-digit and two-digit steps.
    for (const auto& c : cases) {
        // The routines write no terminating NUL, so the returned count sets the length of the
        // string.
        EXPECT_EQ(std::string(out, FormatU64(out, c.value)), c.decimal);
        EXPECT_EQ(std::string(out, FormatU64Hex(out, c.value)), c.hex);
        EXPECT_EQ(FormatU64N(out, out + std::strlen(c.decimal), c.value), std::strlen(c.decimal)) << "exact fit";
    }
    // Five digits do not fit in four characters.
    EXPECT_EQ(FormatU64N(out, out + 4, 12345), 0u);
    EXPECT_EQ(FormatU64N(out, out, 0), 0u) << "zero needs one character";
    EXPECT_EQ(FormatU64HexN(out, out + 1, 255), 0u);
    EXPECT_EQ(FormatU64HexN(out, out + 2, 255), 2u);
}

TEST(TextUtils, DecimalParsing) {
    const struct {
        const char* text;
        size_t used;
        uint64_t value;
    } cases[] = {
        {"0042abc", 4, 42},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-5", 0, 0},
        {"18446744073709551615", 20, UINT64_MAX},
        {"18446744073709551616", 0, 0},      // one past the top: no number, never a wrapped one
        {"123456789012345678901", 0, 0},     // 21 digits
        {"00000000000000000000000001x", 26, 1},
    };
    for (const auto& c : cases) {
        // Starts at 99 so that the refused inputs prove that 0 was stored.
        uint64_t value = 99;
        EXPECT_EQ(ParseU64(&value, c.text), c.used) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint64_t value = 0;
    // The limit stops the parse after "123", although more digits follow.
    EXPECT_EQ(ParseU64N(&value, "12345", 3), 3u);
    EXPECT_EQ(value, 123u);
}

TEST(TextUtils, HexBytes) {
    unsigned char bytes[4] = {};
    EXPECT_EQ(HexToBytes("0aFF", bytes, "0aFF" + 4), 2u);
    EXPECT_EQ(bytes[0], 0x0a);
    EXPECT_EQ(bytes[1], 0xff);
    EXPECT_EQ(HexToBytes("0g", bytes, "0g" + 2), 0u);
    // Three digits leave half a byte, so the whole text is refused.
    EXPECT_EQ(HexToBytes("abc", bytes, "abc" + 3), 0u);
    char text[8];
    const unsigned char raw[] = {0x00, 0xab, 0x7f};
    EXPECT_EQ(std::string(text, BytesToHex(raw, 3, text)), "00ab7f");
    const char* empty = "";
    EXPECT_TRUE(IsHexString(empty, empty));
    EXPECT_FALSE(IsHexString("12z", "12z" + 3));
    const struct {
        char c;
        int value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {' ', -1}};
    for (const auto& d : digits) EXPECT_EQ(HexDigitValue(d.c), d.value) << d.c;
}

TEST(TextUtils, CaseInsensitiveComparison) {
    EXPECT_EQ(StrCaseCmp("Downloader", "downloader"), 0);
    // The texts differ only in the fourth character, which a limit of 3 leaves out.
    EXPECT_EQ(StrNCaseCmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(StrNCaseCmp("x", "y", 0), 0);
    EXPECT_LT(StrCaseCmp("abc", "abd"), 0);
    EXPECT_GT(StrCaseCmp("b", "A"), 0);
    EXPECT_EQ(StrCaseCmp("ab", "abc"), -'c') << "the negated next character of the second";
    EXPECT_GT(StrCaseCmp("abc", "ab"), 0);
    // 0xe9 is -23 as a signed byte and 'a' is 97, so the difference is -120; unsigned bytes would
    // give the opposite order.
    EXPECT_LT(StrCaseCmp("\xe9", "a"), 0) << "bytes above 0x7f compare as signed";
}

TEST(BlockAlloc, RoundsUpToEightAndRefusesOverflow) {
    const struct {
        size_t size;
        size_t rounded;
    } cases[] = {{1, 8}, {8, 8}, {9, 16}, {0, 0}, {SIZE_MAX - 7, SIZE_MAX - 7}};
    // SIZE_MAX - 7 is already a multiple of eight, the largest one that size_t can hold, and so
    // comes back unchanged.
    for (const auto& c : cases) {
        // Starts at 1, so the case of size 0 passes only if 0 is really stored.
        size_t rounded = 1;
        ASSERT_TRUE(RoundBlockSize(c.size, &rounded)) << c.size;
        EXPECT_EQ(rounded, c.rounded) << c.size;
    }
    size_t rounded = 0;
    // One more than the largest multiple of eight: rounding it up would wrap to 0.
    EXPECT_FALSE(RoundBlockSize(SIZE_MAX - 6, &rounded));
    EXPECT_EQ(AllocateBlock(SIZE_MAX), nullptr);
    void* block = AllocateBlock(9);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xab, 16);  // ASan: the whole rounded size is usable
    FreeBlock(block);
}

}  // namespace
