/*
 * Checks the bit helpers on buffers small enough to work out by hand: the bit order, range writes
 * against a per-bit expectation, searches that start and end inside bytes, and the bytewise AND
 * and OR. Each test builds its own buffers.
 */
#include "qdl_vesp/include/tools/vesp/bit_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vesp::BitArray;

// The reference: one bit at a time.
std::vector<bool> Bits(const std::vector<uint8_t>& bytes) {
    std::vector<bool> out;
    for (size_t i = 0; i < bytes.size() * 8; ++i) out.push_back(GetBit(bytes.data(), i));
    return out;
}

TEST(BitArray, MostSignificantBitFirst) {
    std::vector<uint8_t> bytes(2, 0);
    SetBit(bytes.data(), 0, true);
    // Bit 9 is bit 1 of byte 1, so its mask is 0x80 >> 1 = 0x40.
    SetBit(bytes.data(), 9, true);
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0x40);
    SetBit(bytes.data(), 0, false);
    EXPECT_EQ(bytes[0], 0x00);
}

TEST(BitArray, RangesMatchBitByBit) {
    for (const bool value : {true, false}) {
        for (uint64_t first = 0; first < 24; ++first) {
            for (uint64_t last = first; last <= 40; ++last) {
                // The buffer starts as the opposite of value, so a bit missed inside the range and
                // a bit written outside it both show.
                std::vector<uint8_t> bytes(5, value ? 0x00 : 0xFF);
                SetRange(bytes.data(), first, last, value);
                const std::vector<bool> bits = Bits(bytes);
                for (uint64_t i = 0; i < 40; ++i) {
                    ASSERT_EQ(bits[i], (i >= first && i < last) ? value : !value) << first << " " << last << " " << i;
                }
            }
        }
    }
}

TEST(BitArray, FindBitSkipsWholeBytes) {
    std::vector<uint8_t> bytes(8, 0x00);
    EXPECT_EQ(FindBit(bytes.data(), 3, 60, true), 60u) << "no match gives last";
    SetBit(bytes.data(), 47, true);
    EXPECT_EQ(FindBit(bytes.data(), 3, 60, true), 47u) << "the last bit of a byte";
    // Bit 47 is now outside the range, so this 47 is last, meaning no match, and not the bit's
    // position.
    EXPECT_EQ(FindBit(bytes.data(), 3, 47, true), 47u);
    // A range of 8 bits takes the bit-by-bit path.
    EXPECT_EQ(FindBit(bytes.data(), 40, 48, true), 47u);
    std::vector<uint8_t> ones(8, 0xFF);
    SetBit(ones.data(), 5, false);
    EXPECT_EQ(FindBit(ones.data(), 0, 64, false), 5u);
    EXPECT_EQ(FindBit(ones.data(), 6, 64, false), 64u);
    EXPECT_EQ(FindBit(ones.data(), 9, 9, false), 9u);
}

TEST(BitArray, AndOr) {
    const uint8_t a[2] = {0xF0, 0x0F};
    const uint8_t b[2] = {0x3C, 0x3C};
    uint8_t out[2];
    AndBits(out, a, b, 2);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[1], 0x0C);
    OrBits(out, a, b, 2);
    EXPECT_EQ(out[0], 0xFC);
    EXPECT_EQ(out[1], 0x3F);
}

}  // namespace
