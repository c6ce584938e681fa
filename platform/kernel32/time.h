// Time: the performance counter, the tick counts, the system time and its conversions.
#pragma once

#include "platform/core/win32_types.h"

// The monotonic clock in units of 100 ns (the frequency is always 10,000,000). Always TRUE.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// Milliseconds of the monotonic clock, plus the tick offset of the simulated world
// (platform.conf `tick_offset_ms`, or platform::SetTickOffsetForTesting), so a test can start
// just before the 32-bit count wraps after 49.7 days. GetTickCount is the low 32 bits.
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);

// The real-time clock as 100 ns units since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// The current time in UTC / in the local time zone, with the weekday.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// Proleptic Gregorian calendar from 1601. FALSE with ERROR_INVALID_PARAMETER for a file time at
// or above 2^63, or a system time that is not a real date and time (month 1..12, day within the
// month, hour < 24, minute and second < 60, ms < 1000, year 1601..30827); wDayOfWeek is ignored
// on input and set on output.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// UTC file time to local file time, by the local time zone's offset at that moment.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

namespace platform {

// Tests only: the tick offset in milliseconds (replaces `tick_offset_ms` from platform.conf).
void SetTickOffsetForTesting(LONGLONG offsetMs);
// Tests only: sets the offset so that GetTickCount64() reads `now` at this moment.
void SetTickCountForTesting(ULONGLONG now);

}  // namespace platform
