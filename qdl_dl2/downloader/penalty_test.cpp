/*
 * Drives the penalty functions with made-up times instead of a clock, covering the doubling and
 * its cap, saturation at extreme counts and multipliers, and the exact edges of the penalty and
 * the quiet interval.
 */
#include "qdl_dl2/downloader/penalty.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace qdl;

constexpr int64_t kS = 1000000000;

TEST(Penalty, DoublesUpToTheCapThenScales) {
    const PenaltyParams params;
    PenaltyState state;
    const int64_t now = 1000 * kS;
    // The sixth value would be 5 * 2^5 = 160 and is cut to 120. The time stays the same
    // throughout, so no quiet interval resets the count.
    const int64_t expected[] = {5, 10, 20, 40, 80, 120, 120};
    for (int64_t seconds : expected) {
        ApplyPenalty(state, params, now, 1.0);
        EXPECT_EQ(state.until - now, seconds * kS);
    }
    EXPECT_EQ(state.count, 7u);
    EXPECT_EQ(state.last, now);

    PenaltyState server;
    const int64_t serverExpected[] = {50, 100, 200, 400, 800, 1200};
    for (int64_t seconds : serverExpected) {
        ApplyPenalty(server, params, now, 10.0);
        EXPECT_EQ(server.until - now, seconds * kS) << "the cap applies before the multiplier";
    }
}

TEST(Penalty, LongRunsSaturateInsteadOfOverflowing) {
    const PenaltyParams params;
    // At 1100 the doubled value is already infinite as a double; UINT32_MAX also passes through
    // the exponent limit and must not wrap to 0 when counted up.
    for (const uint32_t count : {40u, 63u, 64u, 1100u, UINT32_MAX}) {
        PenaltyState state;
        state.count = count;
        state.last = 10 * kS;
        const int64_t now = 20 * kS;
        ApplyPenalty(state, params, now, 10.0);
        EXPECT_EQ(state.until, now + 120 * kS * 10) << count;
    }
    PenaltyState huge;
    ApplyPenalty(huge, params, INT64_MAX - kS, 1e30);
    EXPECT_EQ(huge.until, INT64_MAX) << "saturated at the largest time";
    PenaltyState negative;
    ApplyPenalty(negative, params, 5 * kS, -3.0);
    EXPECT_EQ(negative.until, 5 * kS) << "never before now";
}

TEST(Penalty, QuietIntervalForgets) {
    const PenaltyParams params;
    PenaltyState state;
    ApplyPenalty(state, params, 0, 1.0);
    ApplyPenalty(state, params, 1 * kS, 1.0);
    ApplyPenalty(state, params, 2 * kS, 1.0);
    // The third error is applied with a count of 2, so 5 * 2^2 = 20 s, ending at 22 s. The end
    // itself is already free.
    EXPECT_EQ(state.until - 2 * kS, 20 * kS);
    EXPECT_TRUE(IsPenalized(state, params, 21 * kS));
    EXPECT_FALSE(IsPenalized(state, params, 22 * kS));
    EXPECT_EQ(state.count, 3u) << "the count stays until the quiet interval is over";

    const int64_t later = 2 * kS + params.resetAfter;  // exactly 900 s after the last penalty
    EXPECT_FALSE(IsPenalized(state, params, later));
    EXPECT_EQ(state.count, 0u);
    EXPECT_EQ(state.until, later);
    EXPECT_EQ(state.last, later);
    ApplyPenalty(state, params, later, 1.0);
    EXPECT_EQ(state.until - later, 5 * kS) << "starts again at base";

    PenaltyState again;
    ApplyPenalty(again, params, 0, 1.0);
    // Here ApplyPenalty does the reset itself, with no IsPenalized call in between.
    ApplyPenalty(again, params, params.resetAfter, 1.0);
    EXPECT_EQ(again.until - params.resetAfter, 5 * kS);
    EXPECT_TRUE(TimeAtLeast(2, 2));
    EXPECT_TRUE(TimeAtMost(-1, 0));
}

}  // namespace
