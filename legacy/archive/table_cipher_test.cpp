/*
 * Checks the table cipher and the name hash, together with the packed-table helpers: bit arrays,
 * field layouts and the splitting of HET hashes. Cipher and hash results are compared with values
 * from the fixture manifests, since a round trip alone can't show that the format is met. The
 * helpers are checked against small numbers worked out by hand.
 */
#include "legacy/archive/table_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy/archive/packed_tables.h"
#include "legacy/legacy_fixtures_for_tests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace System_ZFile;

// Two digits make one byte; an odd digit at the end is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(TableCipher, OnlyWholeWordsAreScrambled) {
    // Seven bytes hold one whole word, so bytes 0-3 change and bytes 4-6 must stay.
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
    Bytes data = plain;
    EncryptBlock(data.data(), data.size(), HashTableKey());
    EXPECT_NE(0, std::memcmp(data.data(), plain.data(), 4));
    EXPECT_EQ(Bytes(data.begin() + 4, data.end()), Bytes(plain.begin() + 4, plain.end()));
    DecryptBlock(data.data(), data.size(), HashTableKey());
    EXPECT_EQ(data, plain);
}

TEST(TableCipher, RoundTripsAndMatchesTheGenerator) {
    // The fixed seed repeats the same buffers and keys on every run; lengths of 0-299 bring in
    // empty buffers and tails of 1-3 bytes.
    std::mt19937 rng(103);
    for (int round = 0; round < 50; ++round) {
        Bytes plain(rng() % 300);
        for (uint8_t& b : plain) b = uint8_t(rng());
        const uint32_t key = rng();
        Bytes data = plain;
        EncryptBlock(data.data(), data.size(), key);
        // Under 4 bytes there is no whole word and the data stays equal, so a change is asked for
        // only from two words up.
        if (plain.size() >= 8) {
            EXPECT_NE(data, plain);
        }
        DecryptBlock(data.data(), data.size(), key);
        ASSERT_EQ(data, plain);
    }
    // A mistake made alike in both directions would survive the round trips above; the stored
    // scrambled bytes catch it.
    const auto ciphers = legacy_test::Manifest("ciphers");
    ASSERT_EQ(ciphers.size(), 4u);
    for (const auto& c : ciphers) {
        Bytes data = FromHex(c.at("plain"));
        EncryptBlock(data.data(), data.size(), uint32_t(legacy_test::Number(c, "key")));
        EXPECT_EQ(data, legacy_test::ReadFixture(c.at("file"))) << c.at("file");
    }
}

TEST(NameHash, MatchesTheGeneratorAndIgnoresCaseAndSlashes) {
    const auto hashes = legacy_test::Manifest("hashes");
    ASSERT_GE(hashes.size(), 5u);
    for (const auto& h : hashes) {
        // An entry without a name stands for the empty name.
        const std::string name = h.count("name") ? h.at("name") : "";
        const auto types = legacy_test::SplitList(h.at("types"));
        ASSERT_EQ(types.size(), 4u);
        for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(HashString(name.c_str(), t), std::stoul(types[t])) << name << t;
        EXPECT_EQ(HetNameHash(name.c_str()), std::stoull(h.at("het"), nullptr, 16)) << name;
    }
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(HashString("Data\\Sub\\File.TXT", t), HashString("data/sub/file.txt", t));
    }
    // Both types start from the same seeds, so the difference comes from the table section alone.
    EXPECT_NE(HashString("a", 0), HashString("a", 1));
    EXPECT_EQ(HetNameHash("Data\\File.txt"), HetNameHash("DATA/file.TXT"));
    // Only the first 259 bytes of a name count.
    const std::string longName(300, 'x');
    EXPECT_EQ(HetNameHash(longName.c_str()), HetNameHash(longName.substr(0, 259).c_str()));
}

TEST(BitArray, FieldsCrossByteBoundariesLeastSignificantBitFirst) {
    BitArray bits(40, 0);
    // The field takes bits 3-13: 0x5A5 << 3 is 0x2D28, whose low byte 0x28 lands in byte 0, and
    // the remaining bits, 0x5A5 >> 5 = 0x2D, in byte 1.
    ASSERT_TRUE(bits.Set(3, 11, 0x5A5));
    EXPECT_EQ(bits.Data()[0], uint8_t(0x5A5 << 3 & 0xFF));
    EXPECT_EQ(bits.Data()[1], uint8_t(0x5A5 >> 5));
    uint64_t value = 0;
    ASSERT_TRUE(bits.Get(3, 11, &value));
    EXPECT_EQ(value, 0x5A5u);
    EXPECT_TRUE(bits.Set(0, 40, 0xFFFFFFFFFFull));
    // Both ranges end at bit 41 of 40 and are refused, while the 40-bit field above just fits.
    EXPECT_FALSE(bits.Set(30, 11, 0));
    EXPECT_FALSE(bits.Get(39, 2, &value));
    BitArray wide(128, 0);
    const uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t back[16];
    ASSERT_TRUE(wide.SetBytes(0, 128, digest));
    ASSERT_TRUE(wide.GetBytes(0, 128, back));
    EXPECT_EQ(0, std::memcmp(back, digest, 16));
    // Ten bits round up to two bytes, and the field at bits 2-9 reads across both.
    BitArray ones(10, 0xFF);
    EXPECT_EQ(ones.ByteCount(), 2u);
    ASSERT_TRUE(ones.Get(2, 8, &value));
    EXPECT_EQ(value, 0xFFu);
}

TEST(FieldLayout, WidthsPlaceTheFields) {
    FieldLayout layout(5);
    layout.SetWidth(0, 20);
    layout.SetWidth(1, 13);
    layout.SetWidth(2, 12);
    layout.SetWidth(3, 0);  // one flag value: no index field
    // Each position is the sum of the widths before it: 20, 20 + 13 = 33, 33 + 12 = 45. Field 4 is
    // given no width and adds nothing to the total.
    EXPECT_EQ(layout.Position(1), 20u);
    EXPECT_EQ(layout.Position(2), 33u);
    EXPECT_EQ(layout.Position(3), 45u);
    EXPECT_EQ(layout.Position(4), 45u);
    EXPECT_EQ(layout.TotalBits(), 45u);
    // Narrowing the first field moves the later ones too: 4 + 13 = 17, and 17 + 12 = 29 in total.
    layout.SetWidth(0, 4);
    EXPECT_EQ(layout.Position(2), 17u);
    EXPECT_EQ(layout.TotalBits(), 29u);
}

TEST(HetHash, SlotsBytesAndTails) {
    EXPECT_EQ(HetSlotCount(3), 4u);
    EXPECT_EQ(BitLength64(3), 2u);
    EXPECT_EQ(BitLength64(0), 0u);
    EXPECT_EQ(BitLength64(1ull << 63), 64u);
    for (const char* name : {"a", "(listfile)", "Data\\File.txt"}) {
        const uint64_t hash = HetNameHash(name);
        const HetHashParts parts = SplitHetHash(hash, 64, 13);
        EXPECT_NE(parts.nameByte, 0);
        EXPECT_LT(parts.slot, 13u);
        // Name byte and tail join to the hash with its top bit set; that bit keeps the name byte
        // at 0x80 or above, hence never zero.
        EXPECT_EQ((uint64_t(parts.nameByte) << 56 | parts.tail), hash | (1ull << 63));
        // Of 16 hash bits the name byte takes 8, which leaves 8 for the tail.
        const HetHashParts narrow = SplitHetHash(hash, 16, 7);
        EXPECT_GE(narrow.nameByte, 0x80);
        EXPECT_LT(narrow.tail, 256u);
    }
}

}  // namespace
