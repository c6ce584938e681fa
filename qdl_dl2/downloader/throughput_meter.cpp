/*
 * Turns byte counts and transfer times into a rate: Update feeds running totals that AverageRate
 * divides, while the smoothed rate builds on its own previous value.
 */
#include "qdl_dl2/downloader/throughput_meter.h"

#include <cmath>

#include "qdl_base/source/base/steady_clock.h"

namespace qdl {

void ThroughputMeter::Update(uint64_t count, const int64_t& duration, const uint64_t& now) {
    const int64_t us = duration / 1000;
    bytes += count;
    // Tested before the duration is added, so the update that crosses kWarmUp still yields a plain
    // average.
    if (elapsed < kWarmUp) {
        elapsed += duration;
        const int64_t ms = elapsed / 1000000;
        rate = ms == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(ms) * 1000.0;
    } else if (us < kMinimumSampleMicroseconds) {
        elapsed += duration;
    } else {
        const double t = static_cast<double>(us) / 1000000.0;
        // Weight of the old rate: 0.5 after a 5 s sample, 0.25 after 10 s.
        const double a = 1.0 / std::pow(2.0, t / kHalfLifeSeconds);
        rate = (static_cast<double>(count) / t) * (1.0 - a) + a * rate;
        elapsed += duration;
    }
    lastUpdate = now;
}

void ThroughputMeter::Reset() {
    bytes = 0;
    elapsed = 0;
    rate = 0.0;
    lastUpdate = SteadyClock::Now();
}

double ThroughputMeter::AverageRate() const {
    const int64_t us = elapsed / 1000;
    if (us <= 1000 || bytes == 0) return 0.0;
    return static_cast<double>(bytes) / static_cast<double>(us) * 1000000.0;
}

}  // namespace qdl
