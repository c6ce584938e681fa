/*
 * Checks the meter's plain average, its moving average, the whole-time average and the reset,
 * using hand-made durations and times so that the expected rates can be worked out exactly.
 */
#include "qdl_dl2/downloader/throughput_meter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qdl_base/source/base/steady_clock.h"

namespace {

using qdl::ThroughputMeter;

constexpr int64_t kMs = 1000000;

// Elapsed ends exactly at kWarmUp, which is no longer below it, so the caller's next update takes
// the moving-average path.
ThroughputMeter WarmMeter() {
    ThroughputMeter meter;
    meter.Update(2000000, 2000 * kMs, 1);  // 2 s: 1,000,000 B/s, measured
    EXPECT_EQ(meter.rate, 1000000.0);
    return meter;
}

TEST(ThroughputMeter, WarmUpIsAPlainAverage) {
    ThroughputMeter meter;
    for (int i = 0; i < 3; ++i) meter.Update(400000, 500 * kMs, static_cast<uint64_t>(i));
    EXPECT_EQ(meter.rate, 800000.0);
    EXPECT_EQ(meter.bytes, 1200000u);
    EXPECT_EQ(meter.elapsed, 1500 * kMs);
    EXPECT_EQ(meter.lastUpdate, 2u);

    ThroughputMeter empty;
    // With 0 ms elapsed the rate is set to 0.0 instead of dividing by zero.
    empty.Update(0, 0, 5);
    EXPECT_EQ(empty.rate, 0.0);
    EXPECT_EQ(empty.lastUpdate, 5u);
}

TEST(ThroughputMeter, MovingAverageAfterWarmUp) {
    ThroughputMeter meter = WarmMeter();
    meter.Update(100, 40000, 2);  // 40 us: counted, rate unchanged
    EXPECT_EQ(meter.rate, 1000000.0);
    EXPECT_EQ(meter.bytes, 2000100u);
    EXPECT_EQ(meter.elapsed, 2000 * kMs + 40000);

    ThroughputMeter at50 = WarmMeter();
    at50.Update(100, 50000, 2);  // exactly 50 us goes through the average
    const double a = 1.0 / std::pow(2.0, 0.00005 / 5.0);
    EXPECT_DOUBLE_EQ(at50.rate, (100 / 0.00005) * (1 - a) + a * 1000000.0);

    ThroughputMeter halfLife = WarmMeter();
    // One half-life: the sample's 800,000 B/s and the old 1,000,000 B/s weigh half each, giving
    // 900,000.
    halfLife.Update(4000000, 5000 * kMs, 3);
    EXPECT_DOUBLE_EQ(halfLife.rate, 4000000.0 / 10 + 1000000.0 / 2);
}

TEST(ThroughputMeter, AverageRateAndReset) {
    ThroughputMeter meter;
    meter.Update(1000, 1 * kMs, 0);
    EXPECT_EQ(meter.AverageRate(), 0.0) << "1 ms is too short";
    // One more microsecond makes 1001 us, just past the limit, and the bytes of both updates
    // count.
    meter.Update(1000, 1000, 0);
    EXPECT_DOUBLE_EQ(meter.AverageRate(), 2000.0 / 1001 * 1000000);
    ThroughputMeter silent;
    silent.Update(0, 5000 * kMs, 0);
    EXPECT_EQ(silent.AverageRate(), 0.0);

    // Read before Reset, so the steady time stored there can't be smaller.
    const uint64_t before = qdl::SteadyClock::Now();
    meter.Reset();
    EXPECT_EQ(meter.bytes, 0u);
    EXPECT_EQ(meter.elapsed, 0);
    EXPECT_EQ(meter.rate, 0.0);
    EXPECT_GE(meter.lastUpdate, before);
}

}  // namespace
