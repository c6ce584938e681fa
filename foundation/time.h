// The base runtime's time module ("Velmora::Time"): the wall-clock Timestamp with its FILETIME
// and broken-down conversions, and monotonic counters on the performance counter.
#pragma once

#include <cstdint>

namespace Velmora::Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC. Conversions saturate at the type's ends, so the
// representable wall-clock range is 1707-09-22 .. 2292-04-10.
typedef int64_t Timestamp;

constexpr Timestamp kMinTimestamp = INT64_MIN;
constexpr Timestamp kMaxTimestamp = INT64_MAX;
// FILETIME (100-ns units since 1601-01-01 UTC) of 2000-01-01 00:00:00 UTC.
constexpr uint64_t kFileTimeOfEpoch = 0x01BF53EB256D4000ull;

// Broken-down UTC time.
struct TimeRecord {
    int32_t year;
    int32_t month;       // 1 .. 12
    int32_t day;         // 1 .. 31
    int32_t hour;        // 0 .. 23
    int32_t minute;      // 0 .. 59
    int32_t second;      // 0 .. 59
    int32_t nanosecond;  // 0 .. 999,999,999
    int32_t weekday;     // 0 Sunday .. 6
    int32_t yearDay;     // 0 for 1 January
};

// The process-wide clock, made once on first use (concurrent first users all see it whole).
struct Clock {
    double nanosecondsPerTick;
    double microsecondsPerTick;
    double millisecondsPerTick;
    double secondsPerTick;
    uint8_t highResolution;
    int64_t frequency;  // 0 when the high-resolution clock is off
    int64_t startCounter;
    Timestamp startTime;
};

// The clock, made on the first call (after the module's shutdown, made again).
const Clock& GetClock();

// The wall-clock time: the system time at the clock's creation advanced by the performance
// counter (later changes of the system clock are not followed); without a usable counter, the
// system time of each call.
Timestamp Now();

// Monotonic counts since the counter's own origin (not comparable across processes).
uint64_t GetNanoseconds();
uint64_t GetMicroseconds();
uint64_t GetMilliseconds();
uint64_t GetSeconds();

// FILETIME as an integer <-> Timestamp, saturating; TimestampToFileTime rounds towards minus
// infinity.
Timestamp FileTimeToTimestamp(uint64_t fileTime);
uint64_t TimestampToFileTime(Timestamp timestamp);

// Broken-down UTC of a timestamp (any value; every Timestamp lies in FILETIME's range).
void ToTimeRecord(TimeRecord* out, Timestamp timestamp);
// The exact timestamp of a record (weekday and day of the year are ignored), saturated once.
// A record that is not a valid date (or lies outside the years 1601 .. 30827) gives kMinTimestamp.
Timestamp FromTimeRecord(const TimeRecord& record);

// 32-bit GetTickCount widened to 64 bits: counts on across the 49.7-day wrap.
uint64_t GetTickCount64();

// Accepts the performance counter when it agrees within 10% with the tick count over one tick
// edge, in at most 3 tries (older kernels' counters can run at a wrong rate).
bool CalibratePerformanceCounter();

// The module's shutdown: releases the clock.
void ShutdownModule();

}  // namespace Velmora::Time
