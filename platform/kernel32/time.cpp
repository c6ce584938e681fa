// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/time.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform {
namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;                     // 100 ns units
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;     // 1970-01-01 in 1601 units
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;
// 134774 days * 86400 s * 10,000,000 is exactly kUnixEpochAsFileTime, so the two constants must
// stay in step.
constexpr long long kDaysFrom1601To1970 = 134774;

std::atomic<LONGLONG> g_tickOffset{0};
std::once_flag g_tickOffsetOnce;

// Reads the configured offset once, at first use. The relaxed load is enough because call_once
// already orders that store before it for each caller.
LONGLONG TickOffset() {
    std::call_once(g_tickOffsetOnce, [] { g_tickOffset.store(world::Number("tick_offset_ms", 0)); });
    return g_tickOffset.load(std::memory_order_relaxed);
}

ULONGLONG RawMilliseconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000ULL + static_cast<ULONGLONG>(now.tv_nsec) / 1000000ULL;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil-from-days method).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the year's end. 1970-01-01 becomes y = 1969, era 4, yoe 369, doy 306, doe 135080,
    // and the result is 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds towards minus infinity, which keeps yoe within 0..399 for negative years too.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Five months from March, or from August, hold 153 days, which this integer formula spreads
    // over the months. The -3 converts to unsigned and wraps to the right small sum.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, doe = 146096, the
    // sum is 146096 - 100 + 4 - 1 = 145999 and gives 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12, as it indexes the table unchecked.
unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

ULONGLONG Join(const FILETIME& ft) {
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void Split(ULONGLONG value, FILETIME& ft) {
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

ULONGLONG FileTimeFromTimespec(const timespec& ts) {
    return static_cast<ULONGLONG>(ts.tv_sec) * kTicksPerSecond + static_cast<ULONGLONG>(ts.tv_nsec) / 100 +
           kUnixEpochAsFileTime;
}

}  // namespace

void SetTickOffsetForTesting(LONGLONG offsetMs) {
    TickOffset();  // the configured value must not overwrite the test's later
    g_tickOffset.store(offsetMs);
}

void SetTickCountForTesting(ULONGLONG now) {
    // The difference may be negative: for now = 1000 and a clock at 5000 it is -4000, and the
    // unsigned addition in GetTickCount64 wraps back to 1000.
    SetTickOffsetForTesting(static_cast<LONGLONG>(now - RawMilliseconds()));
}

}  // namespace platform

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Uses the same clock as the tick counts but not their offset, so moving the tick count in a
    // test leaves this counter alone.
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 10000000LL + now.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = 10000000LL;
    return TRUE;
}

ULONGLONG GetTickCount64(void) {
    return platform::RawMilliseconds() + static_cast<ULONGLONG>(platform::TickOffset());
}

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    platform::Split(platform::FileTimeFromTimespec(now), *lpSystemTimeAsFileTime);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    FILETIME now, local;
    GetSystemTimeAsFileTime(&now);
    // Shifts to local time before splitting into fields, so an offset that crosses midnight
    // carries into the date and weekday.
    FileTimeToLocalFileTime(&now, &local);
    FileTimeToSystemTime(&local, lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (!lpFileTime || !lpSystemTime || platform::Join(*lpFileTime) > platform::kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG value = platform::Join(*lpFileTime);
    const ULONGLONG ticksPerDay = 86400ULL * platform::kTicksPerSecond;
    const long long days = static_cast<long long>(value / ticksPerDay);
    ULONGLONG rest = value % ticksPerDay;
    long long year;
    unsigned month, day;
    platform::CivilFromDays(days - platform::kDaysFrom1601To1970, year, month, day);
    lpSystemTime->wYear = static_cast<WORD>(year);
    lpSystemTime->wMonth = static_cast<WORD>(month);
    lpSystemTime->wDay = static_cast<WORD>(day);
    // Day 0 gives 1, and day 134774 gives 134775 % 7 = 4, the Thursday of 1970-01-01.
    lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    lpSystemTime->wHour = static_cast<WORD>(rest / (3600ULL * platform::kTicksPerSecond));
    rest %= 3600ULL * platform::kTicksPerSecond;
    lpSystemTime->wMinute = static_cast<WORD>(rest / (60ULL * platform::kTicksPerSecond));
    rest %= 60ULL * platform::kTicksPerSecond;
    lpSystemTime->wSecond = static_cast<WORD>(rest / platform::kTicksPerSecond);
    rest %= platform::kTicksPerSecond;
    lpSystemTime->wMilliseconds = static_cast<WORD>(rest / 10000ULL);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (!lpSystemTime || !lpFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *lpSystemTime;
    // The month is tested before DaysInMonth runs, since || stops at the first failed rule. The
    // lower bound of 1601 keeps the day count below from being negative.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > platform::DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long long days = platform::DaysFromCivil(st.wYear, st.wMonth, st.wDay) + platform::kDaysFrom1601To1970;
    const ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400ULL + st.wHour * 3600ULL + st.wMinute * 60ULL +
                              st.wSecond;
    const ULONGLONG value = seconds * platform::kTicksPerSecond + st.wMilliseconds * 10000ULL;
    if (value > platform::kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::Split(value, *lpFileTime);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (!lpFileTime || !lpLocalFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG value = platform::Join(*lpFileTime);
    // Both sides are divided while unsigned and then subtracted as signed, since times before 1970
    // give a negative result.
    const long long unixSeconds =
        static_cast<long long>(value / platform::kTicksPerSecond) -
        static_cast<long long>(platform::kUnixEpochAsFileTime / platform::kTicksPerSecond);
    const time_t moment = static_cast<time_t>(unixSeconds);
    tm local;
    long offset = 0;
    if (::localtime_r(&moment, &local)) offset = local.tm_gmtoff;
    // A negative offset becomes a large unsigned value and the sum wraps down: -18000 s takes
    // 180,000,000,000 ticks off. If localtime_r fails, the offset stays 0 and the time is passed
    // through unchanged.
    platform::Split(value + static_cast<ULONGLONG>(static_cast<long long>(offset) *
                                                   static_cast<long long>(platform::kTicksPerSecond)),
                    *lpLocalFileTime);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    // Compared as unsigned 64-bit values. Both pointers must be non-null, as they are dereferenced
    // directly.
    const ULONGLONG a = platform::Join(*lpFileTime1), b = platform::Join(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}
