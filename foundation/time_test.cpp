/*
 * Checks the time module at its exact numeric limits, over random round trips, and against a
 * simulated system whose tick count and version can be set. The conversion tests are pure
 * arithmetic and stand alone. The clock tests depend on state kept for the whole process:
 * ShutdownModule makes the next GetClock call build a new clock, so it has to follow a change of
 * version and precede the query that should see it. The tests that alter the simulated tick count
 * or version reset it before they end.
 */
#include "foundation/time.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "platform/core/world.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Time;

constexpr Timestamp kMin = INT64_MIN;
constexpr Timestamp kMax = INT64_MAX;

TEST(Time, FileTimeConversionsAtTheirExactBounds) {
    // The expected values fall on FILETIME's 100-ns grid, so the steps nearest the ends give kMin
    // + 8 and kMax - 7, and one step beyond either saturates.
    const struct {
        uint64_t fileTime;
        Timestamp expected;
    } cases[] = {
        {125911584000000000ull, 0},
        {33677863631452241ull, kMin},
        {33677863631452242ull, kMin + 8},
        {0, kMin},
        {218145304368547758ull, kMax - 7},
        {218145304368547759ull, kMax},
        {UINT64_MAX, kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(FileTimeToTimestamp(c.fileTime), c.expected) << c.fileTime;

    EXPECT_EQ(TimestampToFileTime(0), 125911584000000000ull);
    EXPECT_EQ(TimestampToFileTime(-1), 125911583999999999ull) << "rounds towards minus infinity";
    EXPECT_EQ(TimestampToFileTime(-100), 125911583999999999ull);
    EXPECT_EQ(TimestampToFileTime(99), 125911584000000000ull);
    // kMin is no multiple of 100 and rounds down to a FILETIME that converts back to kMin only
    // because that direction saturates.
    EXPECT_EQ(TimestampToFileTime(kMin), 33677863631452241ull);
    EXPECT_EQ(TimestampToFileTime(kMax), 218145304368547758ull);
}

TEST(Time, ToTimeRecordOfOneNanosecondBeforeTheEpoch) {
    TimeRecord r{};
    ToTimeRecord(&r, -1);
    EXPECT_EQ(r.year, 1999);
    EXPECT_EQ(r.month, 12);
    EXPECT_EQ(r.day, 31);
    EXPECT_EQ(r.hour, 23);
    EXPECT_EQ(r.minute, 59);
    EXPECT_EQ(r.second, 59);
    EXPECT_EQ(r.nanosecond, 999999999);
    EXPECT_EQ(r.weekday, 5);
    // December starts after 334 days, so the 31st is 334 + 31 - 1 = 364 in the common year 1999.
    EXPECT_EQ(r.yearDay, 364);
}

// Late July lies after February, so the leap day shows. 2000 is a leap year as a multiple of 400,
// while 1900 and 2100 are multiples of 100 only and stay at 211.
TEST(Time, DayOfTheYearOfThirtyFirstJuly) {
    const struct {
        int year;
        int yearDay;
    } cases[] = {{2001, 211}, {2004, 212}, {2000, 212}, {2100, 211}, {1900, 211}, {2024, 212}};
    for (const auto& c : cases) {
        TimeRecord r{c.year, 7, 31, 12, 0, 0, 0, 0, 0};
        TimeRecord back{};
        ToTimeRecord(&back, FromTimeRecord(r));
        EXPECT_EQ(back.month, 7) << c.year;
        EXPECT_EQ(back.yearDay, c.yearDay) << c.year;
    }
}

TEST(Time, FromTimeRecordIsExactNearTheLowerEnd) {
    // 1707-09-22 00:12:43 lies just below the range; its nanoseconds can bring it back in.
    const struct {
        int32_t nanosecond;
        Timestamp expected;
    } cases[] = {
        {0, kMin},
        {145224191, kMin},
        {145224192, kMin},
        {145224193, kMin + 1},
        {999999999, kMin + (999999999 - 145224192)},
    };
    for (const auto& c : cases) {
        TimeRecord r{1707, 9, 22, 0, 12, 43, c.nanosecond, 0, 0};
        EXPECT_EQ(FromTimeRecord(r), c.expected) << c.nanosecond;
    }
    // kMax lies exactly 854775807 ns into this second, so this record is the last that fits
    // without saturating.
    TimeRecord top{2292, 4, 10, 23, 47, 16, 854775807, 0, 0};
    EXPECT_EQ(FromTimeRecord(top), kMax);
    top.nanosecond = 999999999;
    EXPECT_EQ(FromTimeRecord(top), kMax) << "saturates once, at the top";
}

TEST(Time, FromTimeRecordOfAnInvalidDateGivesTheLowestTimestamp) {
    // 29 February 2023 passes the plain field limits and is refused by the calendar conversion.
    // 67137 is 65536 + 1601, a year that would look valid if it were cut to 16 bits before the
    // check.
    const TimeRecord invalid[] = {
        {2023, 2, 29, 0, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0, 0, 0},
        {1600, 1, 1, 0, 0, 0, 0, 0, 0},  {67137, 1, 1, 0, 0, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const TimeRecord& r : invalid) EXPECT_EQ(FromTimeRecord(r), kMin) << r.year << "-" << r.month << "-" << r.day;
    // A real leap day must get through, which shows that the rejection above is not simply of
    // every 29 February.
    const TimeRecord leapDay{2024, 2, 29, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(FromTimeRecord(leapDay), kMin);
}

TEST(Time, RecordRoundTripOverAMillionTimestamps) {
    // The fixed seed repeats the same values in each run, so a reported failure can be reproduced.
    // The 64-bit outputs cover negative timestamps as well.
    std::mt19937_64 random(20001122);
    std::vector<Timestamp> values = {kMin, kMin + 1, kMax, kMax - 1, -1, 0, 1, 951782400000000000};
    for (int i = 0; i < 1000000; ++i) values.push_back(static_cast<Timestamp>(random()));
    int failures = 0;
    for (Timestamp t : values) {
        TimeRecord r{};
        ToTimeRecord(&r, t);
        const Timestamp back = FromTimeRecord(r);
        // Only the first five mismatches are printed; the total is checked after the loop.
        if (back != t && ++failures <= 5) ADD_FAILURE() << t << " came back as " << back;
    }
    EXPECT_EQ(failures, 0);
}

TEST(Time, TickCountKeepsCountingAcrossTheThirtyTwoBitWrap) {
    const ULONGLONG wrap = 0x100000000ull;
    platform::SetTickCountForTesting(wrap - 4000);  // 4 s before the wrap
    // This call records a tick close to 2^32, which lets the later drop to a small value be
    // recognised as a wrap.
    uint64_t last = Velmora::Time::GetTickCount64();
    // Time passes quickly in the simulated world: step the clock across the wrap.
    for (ULONGLONG now = wrap - 4000; now < wrap + 4000; now += 250) {
        platform::SetTickCountForTesting(now);
        const uint64_t ticks = Velmora::Time::GetTickCount64();
        EXPECT_GE(ticks, last) << now;
        last = ticks;
    }
    // The raw 32-bit tick is back in the low thousands by now, so reaching 2^32 takes the added
    // offset.
    EXPECT_GE(last, wrap) << "counts on past 2^32 ms";
    platform::SetTickOffsetForTesting(0);
}

TEST(Time, NowFollowsTheSystemTimeAndCountersRise) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const Timestamp system = FileTimeToTimestamp(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    const Timestamp now = Now();
    EXPECT_LT(std::llabs(now - system), 1000000000LL) << "within a second of the system time";
    const uint64_t ns = GetNanoseconds(), us = GetMicroseconds(), ms = GetMilliseconds();
    Sleep(5);
    EXPECT_GT(Now(), now);
    // Sleep(5) lasts 5 ms, which is 5000000 ns, 5000 us or 5 ms in the three units.
    EXPECT_GE(GetNanoseconds() - ns, 5000000u);
    EXPECT_GE(GetMicroseconds() - us, 5000u);
    EXPECT_GE(GetMilliseconds() - ms, 5u);
}

TEST(Time, ThreadsRacingOnTheFirstQuerySeeOneWholeClock) {
    // Drops a clock that earlier tests may have built, so the threads really compete to make it.
    ShutdownModule();
    std::atomic<bool> go{false};
    std::vector<Clock> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop moves on while threads start. Each
        // thread writes its own element, and the vector is read after the joins, so no lock is
        // needed.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = GetClock();
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    for (const Clock& c : seen) {
        EXPECT_EQ(c.highResolution, 1);
        EXPECT_EQ(c.frequency, seen[0].frequency);
        // A second build would have read the counter at another moment, so equal start values
        // point to a single one.
        EXPECT_EQ(c.startCounter, seen[0].startCounter) << "made once";
        EXPECT_EQ(c.startTime, seen[0].startTime);
        EXPECT_DOUBLE_EQ(c.nanosecondsPerTick, 1e9 / static_cast<double>(c.frequency));
    }
}

TEST(Time, OlderKernelsCalibrateTheCounterOrGoWithoutIt) {
    thalgrim::testing::ScopedWorld world;
    const struct {
        const char* version;
        // 5.1 has to calibrate the counter, 5.0 goes without it, and 6.1 takes it without
        // calibration.
        uint8_t highResolution;
    } cases[] = {{"5.1.2600", 1}, {"5.0.2195", 0}, {"6.1.7601", 1}};
    for (const auto& c : cases) {
        platform::world::Set("os_version", c.version);
        // The clock is kept once built, so the new version has no effect until the old clock is
        // dropped.
        ShutdownModule();
        // Calibration over 1-ms tick edges can be thrown off by a busy machine; a few fresh tries.
        for (int attempt = 0; attempt < 10 && GetClock().highResolution != c.highResolution; ++attempt) {
            ShutdownModule();
        }
        EXPECT_EQ(GetClock().highResolution, c.highResolution) << c.version;
        const Timestamp a = Now();
        EXPECT_GT(a, 0) << c.version;
        if (!c.highResolution) {
            EXPECT_EQ(GetClock().frequency, 0);
            const uint64_t ms = GetMilliseconds();
            // The two counts are read one after the other, so up to 2 ms may pass between them.
            EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(Velmora::Time::GetTickCount64()), 2.0) << "the tick count serves";
        }
    }
    platform::world::Set("os_version", "");
    // Discards the clock built under the last simulated version, so later users make their own.
    ShutdownModule();
}

}  // namespace
