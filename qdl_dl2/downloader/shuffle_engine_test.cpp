// The shuffle's engine gives std::mt19937's outputs for the same seed, past the point where it
// hands over to the standard engine, and so the same picks of the uniform distribution.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "qdl_dl2/downloader/shuffle_engine.h"

namespace qdl {
namespace {

TEST(ShuffleEngine, GivesTheStandardTwistersOutputsForEverySeed) {
    for (const uint32_t seed : {0u, 1u, 5489u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0x3c6ef372u}) {
        std::mt19937 standard(seed);
        detail::ShuffleEngine engine(seed);
        for (int i = 0; i < 1500; ++i) ASSERT_EQ(engine(), standard()) << "seed " << seed << ", output " << i;
    }
}

TEST(ShuffleEngine, DrawsTheStandardPicksOfAShuffle) {
    for (uint32_t seed = 1; seed < 200; seed += 7) {
        std::mt19937 standard(seed);
        detail::ShuffleEngine engine(seed);
        for (size_t k = 1; k < 300; ++k) {
            std::uniform_int_distribution<size_t> pick(0, k);
            ASSERT_EQ(pick(engine), pick(standard)) << "seed " << seed << ", k " << k;
        }
    }
}

}  // namespace
}  // namespace qdl
