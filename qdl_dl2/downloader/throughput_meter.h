// How fast bytes arrive at a host, a server set or the whole downloader: a plain average over
// the first 2 s of measured time, then a moving average with a half-life of 5 s of measured time.
#pragma once

#include <cstdint>

namespace qdl {

struct ThroughputMeter {
    // A meter is measured once this much transfer time has been counted.
    static constexpr int64_t kWarmUp = 2000000000;
    // Updates shorter than this only add to the time.
    static constexpr int64_t kMinimumSampleMicroseconds = 50;
    // The moving average's half-life in seconds of measured time.
    static constexpr double kHalfLifeSeconds = 5.0;

    uint64_t bytes = 0;
    int64_t elapsed = 0;  // nanoseconds of transfer time counted since the last reset
    double rate = 0.0;    // bytes per second
    uint64_t lastUpdate = 0;

    // One measurement: bytes received over duration (nanoseconds) at the steady-clock time now.
    void Update(uint64_t count, const int64_t& duration, const uint64_t& now);
    // Zero counts and rate; lastUpdate becomes the current steady-clock time.
    void Reset();
    // bytes over the whole measured time, per second; 0.0 up to 1 ms or without bytes.
    double AverageRate() const;
};

}  // namespace qdl
