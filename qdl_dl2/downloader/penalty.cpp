/*
 * Keeps one host's error record: ApplyPenalty extends it and IsPenalized asks whether the host is
 * still kept out, both running the same quiet-interval reset first, so that even the query may
 * write to the state.
 */
#include "qdl_dl2/downloader/penalty.h"

#include <cmath>
#include <cstdint>

namespace qdl {

namespace {

// Clears the record when the last penalty lies resetAfter or more in the past.
bool ForgetAfterQuietInterval(PenaltyState& state, const PenaltyParams& params, int64_t now) {
    if (state.count > 0 && TimeAtLeast(now - state.last, params.resetAfter)) {
        state.count = 0;
        state.last = now;
        state.until = now;
        return true;
    }
    return false;
}

}  // namespace

void ApplyPenalty(PenaltyState& state, const PenaltyParams& params, int64_t now, double multiplier) {
    ForgetAfterQuietInterval(state, params, now);
    // The exponent is the count before this error, so the first one gives base * 2^0. Held at 4096
    // it fits an int, and fmin brings an infinite result down to max.
    const double doubled = std::ldexp(static_cast<double>(params.base), static_cast<int>(state.count > 4096 ? 4096 : state.count));
    const double penalty = std::trunc(std::fmin(doubled, static_cast<double>(params.max)));
    double scaled = penalty * multiplier;
    if (!(scaled > 0.0)) scaled = 0.0;  // a negative or undefined multiplier adds nothing
    // Compared before the cast, since converting a double too large for int64_t is undefined.
    const double room = static_cast<double>(INT64_MAX) - static_cast<double>(now);
    state.until = scaled >= room ? INT64_MAX : now + static_cast<int64_t>(scaled);
    if (state.count < UINT32_MAX) ++state.count;
    state.last = now;
}

bool IsPenalized(PenaltyState& state, const PenaltyParams& params, int64_t now) {
    if (ForgetAfterQuietInterval(state, params, now)) return false;
    return now < state.until;
}

}  // namespace qdl
