// Host penalties after fetch errors: each error keeps the host out of host selection for a
// doubling time, capped, scaled by the error's multiplier; a quiet interval forgets the count.
#pragma once

#include <cstdint>

namespace qdl {

// Durations in steady-clock nanoseconds.
struct PenaltyParams {
    int64_t base = 5000000000;         // the first penalty
    int64_t max = 120000000000;        // the cap, before the multiplier
    int64_t resetAfter = 900000000000; // a host without penalty this long starts again at base
};

// One per host.
struct PenaltyState {
    int64_t until = 0;   // penalized before this time
    uint32_t count = 0;  // penalties since the last reset
    int64_t last = 0;    // time of the last penalty
};

// The 64-bit time comparisons a >= b and a <= b.
inline bool TimeAtLeast(int64_t a, int64_t b) { return a >= b; }
inline bool TimeAtMost(int64_t a, int64_t b) { return a <= b; }

// After a quiet interval of resetAfter the count starts again. The penalty min(base * 2^count,
// max) is computed in floating point, so a long run of errors saturates at max instead of
// overflowing; until becomes now plus the penalty times the multiplier, never before now and
// saturated at the largest time. The count grows by one and last becomes now.
void ApplyPenalty(PenaltyState& state, const PenaltyParams& params, int64_t now, double multiplier);

// After a quiet interval the record is cleared (count 0, last and until now) and the host is free;
// otherwise true while now is before until.
bool IsPenalized(PenaltyState& state, const PenaltyParams& params, int64_t now);

}  // namespace qdl
