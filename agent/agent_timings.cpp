/*
 * Scales the agent client's waits by one factor, sending each field through the same rounding and
 * limits.
 */
#include "agent/agent_timings.h"

#include <cmath>

namespace Agent {

namespace {

// Rounds to the nearest millisecond: 30000 at 0.01 gives 300. Zero stays 0 because it can mean no
// limit, and 100 at 0.004 gives 1, not 0, so a short wait never turns into an unlimited one.
uint32_t Scale(uint32_t ms, double factor) {
    if (ms == 0) return 0;
    const double scaled = std::floor(static_cast<double>(ms) * factor + 0.5);
    if (scaled < 1.0) return 1;
    if (scaled > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(scaled);
}

}  // namespace

AgentTimings AgentTimings::Scaled(double factor) const {
    AgentTimings out;
    out.firstHandshakeMs = Scale(firstHandshakeMs, factor);
    out.lastHandshakeMs = Scale(lastHandshakeMs, factor);
    out.launchSettleMs = Scale(launchSettleMs, factor);
    out.retryWindowMs = Scale(retryWindowMs, factor);
    out.firstRetryTimeoutMs = Scale(firstRetryTimeoutMs, factor);
    out.maxAttemptMs = Scale(maxAttemptMs, factor);
    out.retryPauseMs = Scale(retryPauseMs, factor);
    out.requestTimeoutMs = Scale(requestTimeoutMs, factor);
    out.stopRequestMs = Scale(stopRequestMs, factor);
    return out;
}

}  // namespace Agent
