/*
 * Keeps one process-wide set of download figures behind a single mutex. AddDownloadedBytes drives
 * it: it raises the total, records a sample when one is due and copies what the callback needs,
 * then calls out after unlocking. The rate is not stored but worked out from the ring whenever it
 * is asked for. The setters change only what later calls see.
 */
#include "legacy/streaming/storage_stats.h"

#include <mutex>

#include "foundation/time.h"

namespace Velmora::Storage {

namespace {

// total is the running total at that moment, not the bytes of one interval. timeMs keeps the low
// 32 bits of the clock, so times are compared by 32-bit subtraction, which stays right across a
// wrap.
struct Sample {
    uint64_t total;
    uint32_t timeMs;
    bool filled;
};

uint64_t MonotonicMs() { return Velmora::Time::GetMilliseconds(); }

struct Statistics {
    std::mutex mutex;
    StatisticsClock clock = MonotonicMs;
    uint64_t hostCounter1 = 0;
    uint64_t hostCounter2 = 0;
    uint64_t downloaded = 0;
    // Taken when the statistics are first used, not when the program starts.
    uint64_t startMs = MonotonicMs();
    Sample ring[kStatisticsSamples] = {};
    uint32_t newest = 0;
    DownloadProgressCallback callback = nullptr;
    void* context = nullptr;
    bool reporting = false;
    bool quietStart = true;
};

Statistics& Stats() {
    // Never freed, so a late call during process exit still finds a valid object.
    static Statistics* stats = new Statistics();
    return *stats;
}

uint32_t Next(uint32_t i) { return i + 1 == kStatisticsSamples ? 0 : i + 1; }
uint32_t Previous(uint32_t i) { return i == 0 ? kStatisticsSamples - 1 : i - 1; }

// ((total of B - total of A) / (time of B - time of A)) * 1000, the division first: A the oldest
// filled sample, B the filled one before the newest. With only one such sample, the newest
// against the statistics' start.
uint64_t RateLocked(const Statistics& s) {
    const Sample& newest = s.ring[s.newest];
    if (!newest.filled) return 0;
    // In a full ring the slot after the newest holds the oldest sample; in a partly filled one the
    // walk skips the empty slots and wraps to slot 0.
    uint32_t a = Next(s.newest);
    while (a != s.newest && !s.ring[a].filled) a = Next(a);
    uint32_t b = Previous(s.newest);
    while (b != s.newest && !s.ring[b].filled) b = Previous(b);
    uint64_t bytes, span;
    // With one filled sample both walks come back to the newest; with two they meet at the same
    // older one. Neither gives a pair to subtract.
    if (a == b || a == s.newest || b == s.newest) {
        uint32_t start = uint32_t(s.startMs);
        bytes = newest.total;
        span = uint32_t(newest.timeMs - start);
    } else {
        const Sample& A = s.ring[a];
        const Sample& B = s.ring[b];
        if (B.total <= A.total) return 0;
        bytes = B.total - A.total;
        span = uint32_t(B.timeMs - A.timeMs);
    }
    if (bytes == 0 || span == 0) return 0;
    // 5000 bytes in 2000 ms give 2 * 1000 = 2000, and fewer bytes than milliseconds give 0.
    return bytes / span * 1000;
}

}  // namespace

void AddDownloadedBytes(uint64_t count) {
    Statistics& s = Stats();
    DownloadProgressCallback callback = nullptr;
    void* context = nullptr;
    uint64_t c1 = 0, c2 = 0, total = 0, rate = 0;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.downloaded += count;
        uint64_t now = s.clock();
        const Sample& newest = s.ring[s.newest];
        if (!newest.filled || uint32_t(uint32_t(now) - newest.timeMs) >= kStatisticsSampleIntervalMs) {
            // The very first sample goes into slot 0 without a step; later ones advance and
            // overwrite the oldest once the ring is full.
            if (newest.filled) s.newest = Next(s.newest);
            s.ring[s.newest] = Sample{s.downloaded, uint32_t(now), true};
        }
        bool quiet = s.quietStart && now - s.startMs < kStatisticsQuietStartMs;
        if (s.reporting && s.callback && !quiet) {
            // Copied under the lock so that the callback gets figures of one moment and its
            // matching context.
            callback = s.callback;
            context = s.context;
            c1 = s.hostCounter1;
            c2 = s.hostCounter2;
            total = s.downloaded;
            rate = RateLocked(s);
        }
    }
    // Outside the lock: the callback may ask for the statistics.
    if (callback) callback(c1, c2, total, rate, context);
}

DownloadStatistics GetDownloadStatistics() {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    return DownloadStatistics{s.hostCounter1, s.hostCounter2, s.downloaded, s.startMs};
}

uint64_t CurrentDownloadRate() {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    return RateLocked(s);
}

void SetDownloadProgressCallback(DownloadProgressCallback callback, void* context) {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.callback = callback;
    s.context = context;
}

void EnableDownloadReporting(bool enable) {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.reporting = enable;
}

void SetQuietStart(bool quiet) {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.quietStart = quiet;
}

void SetHostCounters(uint64_t counter1, uint64_t counter2) {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.hostCounter1 = counter1;
    s.hostCounter2 = counter2;
}

void ResetDownloadStatistics() {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.downloaded = 0;
    for (Sample& sample : s.ring) sample = Sample{};
    s.newest = 0;
    // Starts a new quiet period as well. The callback, the host counters, the flags and the clock
    // stay as they were.
    s.startMs = s.clock();
}

void SetStatisticsClock(StatisticsClock clock) {
    Statistics& s = Stats();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The start time and the samples still hold the old clock's times; ResetDownloadStatistics
    // puts them on the new one.
    s.clock = clock ? clock : MonotonicMs;
}

}  // namespace Velmora::Storage
