// Download statistics of the streaming storage: the bytes fetched so far and the rate, from a ring
// of 51 samples taken at least 101 ms apart. A host may install a progress callback and enable
// reporting; the first 5000 ms after the statistics' start are quiet (no report) unless the host
// turns the quiet start off. Nothing in this library installs a callback.
#pragma once

#include <cstdint>

namespace Velmora::Storage {

constexpr uint32_t kStatisticsSamples = 51;
constexpr uint64_t kStatisticsSampleIntervalMs = 101;
constexpr uint64_t kStatisticsQuietStartMs = 5000;

// (the host's two counters, bytes downloaded, rate in bytes per second, context)
typedef void (*DownloadProgressCallback)(uint64_t hostCounter1, uint64_t hostCounter2, uint64_t downloaded,
                                         uint64_t bytesPerSecond, void* context);

struct DownloadStatistics {
    uint64_t hostCounter1;
    uint64_t hostCounter2;
    uint64_t downloaded;
    uint64_t startMs;
};

// Adds fetched bytes; takes a sample when 101 ms have passed since the newest one, then reports
// to the callback when reporting is enabled and the quiet start is over.
void AddDownloadedBytes(uint64_t count);
DownloadStatistics GetDownloadStatistics();
// The rate from the ring, in bytes per second (whole numbers, the division first).
uint64_t CurrentDownloadRate();

// ---- for a host ----
void SetDownloadProgressCallback(DownloadProgressCallback callback, void* context);
void EnableDownloadReporting(bool enable);
void SetQuietStart(bool quiet);
void SetHostCounters(uint64_t counter1, uint64_t counter2);
// Empties the ring and the total and starts the statistics' clock now.
void ResetDownloadStatistics();
// The statistics' millisecond clock (tests put in their own); null restores the monotonic clock.
typedef uint64_t (*StatisticsClock)();
void SetStatisticsClock(StatisticsClock clock);

}  // namespace Velmora::Storage
