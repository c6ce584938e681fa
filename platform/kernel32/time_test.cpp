/*
 * Checks the time functions against fixed calendar values and the host's own clock. Conversions go
 * from file time to system time and back, and refused inputs must give FALSE with error 87. The
 * tick tests depend on an offset that the whole process shares, so the wrap test sets it to 0 when
 * done, and the configuration test runs in a child process where the offset has not been read yet.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/world.h"
#include "platform/kernel32/kernel32.h"

namespace {

FILETIME Ft(ULONGLONG value) { return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)}; }
ULONGLONG Value(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(Time, FileTimeAndSystemTimeConvertBothWays) {
    // SYSTEMTIME puts the weekday before the day and counts from Sunday as 0, so {2000, 2, 2, 29,
    // ...} is Tuesday 29 February.
    const struct { ULONGLONG ft; SYSTEMTIME st; } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                                  // a Monday
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},              // a Thursday
        {125911584000000000ULL, {2000, 1, 6, 1, 0, 0, 0, 0}},              // a Saturday
        {125962560001230000ULL, {2000, 2, 2, 29, 0, 0, 0, 123}},           // leap day of a leap century
        {94405824000000000ULL, {1900, 3, 4, 1, 0, 0, 0, 0}},               // 1900 had no 29 February
        {125911583999990000ULL, {1999, 12, 5, 31, 23, 59, 59, 999}},
        {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},          // the last valid file time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ft);
        const FILETIME ft = Ft(c.ft);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDay, c.st.wDay);
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wSecond, c.st.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        if (c.st.wYear > 30827) continue;  // beyond the last whole year SystemTimeToFileTime takes
        FILETIME back{};
        SYSTEMTIME in = c.st;
        in.wDayOfWeek = 6;  // ignored on input
        ASSERT_TRUE(SystemTimeToFileTime(&in, &back));
        EXPECT_EQ(Value(back), c.ft);
    }
}

TEST(Time, InvalidDatesAndTimesAreRefused) {
    // Each entry breaks one rule: two false leap days, months 13 and 0, 31 April, day 0, then
    // hour, minute, second and millisecond one too high, and a year before 1601.
    const SYSTEMTIME bad[] = {
        {1900, 2, 0, 29, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0},
        {2000, 0, 0, 1, 0, 0, 0, 0},  {2000, 4, 0, 31, 0, 0, 0, 0}, {2000, 1, 0, 0, 0, 0, 0, 0},
        {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0}, {2000, 1, 0, 1, 0, 0, 60, 0},
        {2000, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{1, 1};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), 87u);
    }
    const FILETIME tooLarge = Ft(0x8000000000000000ULL);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_EQ(GetLastError(), 87u);
}

TEST(Time, CompareFileTime) {
    // The earlier time has the larger low word, so a comparison that looked at the low words first
    // would fail here.
    const FILETIME low = Ft(0xFFFFFFFFULL), high = Ft(0x100000000ULL);
    EXPECT_EQ(CompareFileTime(&low, &high), -1);
    EXPECT_EQ(CompareFileTime(&high, &low), 1);
    EXPECT_EQ(CompareFileTime(&low, &low), 0);
}

TEST(Time, ClocksAgreeWithTheHost) {
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000LL);
    QueryPerformanceCounter(&before);
    const ULONGLONG ticksBefore = GetTickCount64();
    Sleep(50);
    QueryPerformanceCounter(&after);
    // A millisecond is 10,000 ticks of 100 ns, so 50 ms must advance the counter by at least
    // 500,000.
    EXPECT_GE(after.QuadPart - before.QuadPart, 50 * 10000LL);
    EXPECT_GE(GetTickCount64() - ticksBefore, 50u);

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const long long hostSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count();
    const long long ours = static_cast<long long>((Value(now) - 116444736000000000ULL) / 10000000ULL);
    // The two clocks are read one after the other and cut to whole seconds, so a small gap is
    // allowed.
    EXPECT_LE(std::llabs(ours - hostSeconds), 2);
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_GE(st.wYear, 2024);
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
}

// The 32-bit tick count wraps after 49.7 days; the 64-bit count runs on.
TEST(Time, TickCountWrapsAt32BitsWhileTheWideCountStaysMonotonic) {
    // Starts the count at 0xFFFFFFCE, 50 ms before the wrap, and the 100 ms sleep carries it
    // across.
    platform::SetTickCountForTesting(0x100000000ULL - 50);
    const DWORD before32 = GetTickCount();
    const ULONGLONG before64 = GetTickCount64();
    EXPECT_GE(before32, 0xFFFFFFFFu - 100);
    Sleep(100);
    const DWORD after32 = GetTickCount();
    const ULONGLONG after64 = GetTickCount64();
    EXPECT_LT(after32, 60000u) << "wrapped";
    EXPECT_GE(after64, 0x100000000ULL);
    EXPECT_GE(after64 - before64, 100u);
    // Unsigned subtraction works modulo 2^32: from 0xFFFFFFCE to 50 it gives 100.
    EXPECT_EQ(static_cast<DWORD>(after32 - before32), static_cast<DWORD>(after64 - before64))
        << "32-bit differences stay right across the wrap";
    platform::SetTickOffsetForTesting(0);
}

// A child process takes its offset from platform.conf (read at the first tick count).
TEST(TimeDeathTest, TickOffsetComesFromTheWorldSettings) {
    // The offset is read once per process, so the child has to be a fresh run of the binary; one
    // forked from here could inherit an offset already fixed by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string prefix = testing::TempDir() + "tick_offset_world";
    // The file is written and the world reset before the first GetTickCount64. The value is about
    // 136 years in milliseconds, far beyond what the monotonic clock reaches by itself, so passing
    // needs the offset.
    EXPECT_EXIT(
        {
            std::filesystem::create_directories(prefix);
            std::ofstream(prefix + "/platform.conf") << "tick_offset_ms = 4294967296000\n";
            platform::world::ResetForTesting(prefix);
            std::exit(GetTickCount64() >= 4294967296000ULL ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
