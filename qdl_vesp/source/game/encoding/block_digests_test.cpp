#include "qdl_vesp/source/game/encoding/block_digests.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"

namespace {

std::string Hex(const uint8_t* digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// Sets of ranges of every length around the 64-byte chunk and the padding edges, fewer and more
// than the lanes, unequal so that lanes finish at different times, the last range ending at the
// very end of the bytes (a read past a range runs past the buffer).
TEST(BlockDigests, EveryRangeGetsItsOwnMd5) {
    struct Case {
        const char* name;
        std::vector<uint32_t> sizes;
    };
    const Case cases[] = {
        {"one range", {16389}},
        {"two ranges", {64, 65}},
        {"padding edges", {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}},
        {"frame blocks", {16389, 16389, 30, 16389, 16389, 16389, 16389, 16389, 16389, 16389, 30, 16389, 16389}},
        {"unequal lanes", {1000, 70000, 64, 3, 5000, 128, 9999, 64000, 1, 640, 2048, 777, 15, 65536, 300}},
        {"many short", std::vector<uint32_t>(40, 200)},
        {"both groups of lanes, unequal",
         {16389, 900, 16389, 16389, 64, 33000, 16389, 129, 16389, 16389, 5000, 16389, 16389, 16389, 63, 16389,
          16389, 70000, 16389, 1, 16389, 16389, 2048, 16389, 16389, 16389, 16389, 640, 16389, 16389, 16389, 16389,
          16389, 300, 16389}},
    };
    std::mt19937 random(5);
    for (const Case& test : cases) {
        uint32_t total = 0;
        for (uint32_t size : test.sizes) total += size;
        // Exactly the bytes the ranges cover.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[total ? total : 1]);
        for (uint32_t i = 0; i < total; ++i) bytes[i] = static_cast<uint8_t>(random());
        std::vector<vesp::DigestRange> lanes(test.sizes.size());
        uint32_t at = 0;
        for (size_t i = 0; i < test.sizes.size(); ++i) {
            lanes[i].offset = at;
            lanes[i].size = test.sizes[i];
            at += test.sizes[i];
        }
        std::vector<vesp::DigestRange> single = lanes;
        vesp::ComputeBlockDigests(bytes.get(), lanes.data(), static_cast<uint32_t>(lanes.size()));
        vesp::ComputeBlockDigestsOneByOne(bytes.get(), single.data(), static_cast<uint32_t>(single.size()));
        for (size_t i = 0; i < lanes.size(); ++i) {
            uint8_t expected[16];
            qdl_md5(expected, bytes.get() + lanes[i].offset, lanes[i].size);
            EXPECT_EQ(Hex(lanes[i].digest), Hex(expected)) << test.name << ", range " << i;
            EXPECT_EQ(Hex(single[i].digest), Hex(expected)) << test.name << ", range " << i;
        }
    }
    if (!vesp::BlockDigestLanesAvailable()) GTEST_SKIP() << "no AVX2 here: only the one-by-one path ran";
}

}  // namespace
