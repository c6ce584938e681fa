/*
 * Supplies wall-clock timestamps, elapsed counts and calendar conversions on top of the Win32 time
 * calls. GetClock builds one shared Clock through CallOnce, and Now and the four counters choose
 * by its highResolution flag between the performance counter and the system time or tick count.
 * Conversions pass through FILETIME, whose 100-ns steps are too coarse for a Timestamp, so the
 * nanoseconds are carried beside it. GetTickCount64 keeps its own state under a spin lock, apart
 * from the clock. ShutdownModule resets the once flag, and the next GetClock call builds the clock
 * again.
 */
#include "foundation/time.h"

#include <windows.h>

#include <cmath>

#include "foundation/module_registry.h"
#include "foundation/sync.h"

namespace Velmora::Time {

namespace {

// Times 100 and less the epoch this gives kMinTimestamp - 92, still out of range; the next unit
// gives kMinTimestamp + 8.
constexpr uint64_t kLowestFileTime = 33677863631452241ull;    // at or below: kMinTimestamp
// Gives kMaxTimestamp - 7, the last step that fits; one unit more would land 93 ns past the end.
constexpr uint64_t kHighestFileTime = 218145304368547758ull;  // above: kMaxTimestamp
// kFileTimeOfEpoch times 100. It is larger than INT64_MAX, so it has to stay unsigned or be
// widened before use.
constexpr uint64_t kEpochNanosecondsFrom1601 = 12591158400000000000ull;
constexpr int kCalibrationTries = 3;
constexpr double kCalibrationTolerance = 0.1;

// GetClock returns a reference to this object, so a rebuild after ShutdownModule overwrites what
// earlier callers still refer to.
Clock g_clock;
Thread::OnceFlag g_clockOnce;

// GetTickCount64's state, serialised by its spin-lock word.
uint32_t g_tickLock;
uint32_t g_lastTick;
uint64_t g_tickOffset;

int64_t Counter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

Timestamp SystemNow() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FileTimeToTimestamp(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

// Fills a local Clock and copies it out at the end. Version 6 and up takes the counter if it
// reports a frequency, 5.1 and later 5.x must pass calibration first, and anything older leaves
// the clock zeroed, which sends callers to the tick count or system time.
void MakeClock(void*) {
    Clock clock{};
    OSVERSIONINFOW version{};
    // GetVersionExW tells the structure's version by this size and fails if it is not set.
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    LARGE_INTEGER frequency{};
    bool on = false;
    if (version.dwMajorVersion >= 6) {
        on = QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;
    } else if (version.dwMajorVersion == 5 && version.dwMinorVersion >= 1) {
        on = CalibratePerformanceCounter() && QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;
    }
    if (on) {
        const double f = static_cast<double>(frequency.QuadPart);
        clock.nanosecondsPerTick = 1e9 / f;
        clock.microsecondsPerTick = 1e6 / f;
        clock.millisecondsPerTick = 1000.0 / f;
        clock.secondsPerTick = 1.0 / f;
        clock.highResolution = 1;
        clock.frequency = frequency.QuadPart;
        // The counter and the system time are read back to back because Now treats them as the
        // same instant.
        clock.startCounter = Counter();
        clock.startTime = SystemNow();
    }
    g_clock = clock;
}

// Polls until GetTickCount moves, keeping the calling thread at normal priority meanwhile.
void WaitForTickEdge(DWORD* tick, int64_t* counter) {
    const DWORD start = GetTickCount();
    DWORD now;
    int64_t value;
    do {
        ::SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        now = GetTickCount();
        value = Counter();
    } while (now == start);
    *tick = now;
    *counter = value;
}

// Multiplying in double avoids the 64-bit overflow that a large count times 1e9 would cause; the
// fraction is cut off.
uint64_t TicksTimes(double factor) {
    return static_cast<uint64_t>(static_cast<double>(Counter()) * factor);
}

}  // namespace

bool CalibratePerformanceCounter() {
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) return false;
    DWORD baseTick = 0;
    int64_t baseCounter = 0;
    // Starts on a tick edge, so the first interval is a whole number of tick steps and not a
    // partial one.
    WaitForTickEdge(&baseTick, &baseCounter);
    for (int attempt = 0; attempt < kCalibrationTries; ++attempt) {
        DWORD tick = 0;
        int64_t counter = 0;
        WaitForTickEdge(&tick, &counter);
        const double q = static_cast<double>(counter - baseCounter) / static_cast<double>(frequency.QuadPart);
        // The DWORD subtraction survives a wrap: from 0xFFFFFFF8 to 8 it gives 16 ms.
        const double t = static_cast<double>(static_cast<DWORD>(tick - baseTick)) / 1000.0;
        // If 16 ms of ticks match 0.0165 s on the counter, the error is about 3% and it passes;
        // 0.020 s is 20% off and fails. Testing q > 0 first rules out a stopped or backward
        // counter and a division by zero.
        if (q > 0 && std::fabs(q - t) / q < kCalibrationTolerance) return true;
        // A failed try moves the base to the latest edge, so one disturbed interval does not spoil
        // the next.
        baseTick = tick;
        baseCounter = counter;
    }
    return false;
}

const Clock& GetClock() {
    Thread::CallOnce(&g_clockOnce, MakeClock, nullptr);
    return g_clock;
}

Timestamp Now() {
    const Clock& clock = GetClock();
    if (!clock.highResolution) return SystemNow();
    return clock.startTime +
           static_cast<Timestamp>(static_cast<uint64_t>(static_cast<double>(Counter() - clock.startCounter) *
                                                          clock.nanosecondsPerTick));
}

uint64_t GetNanoseconds() {
    const Clock& clock = GetClock();
    return clock.highResolution ? TicksTimes(clock.nanosecondsPerTick) : GetTickCount64() * 1000000;
}

uint64_t GetMicroseconds() {
    const Clock& clock = GetClock();
    return clock.highResolution ? TicksTimes(clock.microsecondsPerTick) : GetTickCount64() * 1000;
}

uint64_t GetMilliseconds() {
    const Clock& clock = GetClock();
    return clock.highResolution ? TicksTimes(clock.millisecondsPerTick) : GetTickCount64();
}

uint64_t GetSeconds() {
    const Clock& clock = GetClock();
    return clock.highResolution ? TicksTimes(clock.secondsPerTick) : GetTickCount64() / 1000;
}

Timestamp FileTimeToTimestamp(uint64_t fileTime) {
    if (fileTime <= kLowestFileTime) return kMinTimestamp;
    if (fileTime > kHighestFileTime) return kMaxTimestamp;
    // ft * 100 passes 2^64 near the top of the range; modulo 2^64 the difference is still exact.
    return static_cast<Timestamp>(fileTime * 100u - kEpochNanosecondsFrom1601);
}

uint64_t TimestampToFileTime(Timestamp timestamp) {
    int64_t units = timestamp / 100;
    // Division truncates towards zero, so a negative remainder needs one step down: -1 gives 0 and
    // then -1, while -100 divides evenly and stays -1.
    if (timestamp % 100 < 0) --units;
    return static_cast<uint64_t>(units + static_cast<int64_t>(kFileTimeOfEpoch));
}

void ToTimeRecord(TimeRecord* out, Timestamp timestamp) {
    static const int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int64_t ns = timestamp % 1000000000;
    // Matches the downward rounding of TimestampToFileTime: -1 becomes 999999999 ns of the second
    // before the epoch.
    if (ns < 0) ns += 1000000000;
    const uint64_t ft = TimestampToFileTime(timestamp);
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(ft);
    fileTime.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&fileTime, &st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->nanosecond = static_cast<int32_t>(ns);
    out->weekday = st.wDayOfWeek;
    const bool leap = (out->year % 4 == 0 && out->year % 100 != 0) || out->year % 400 == 0;
    // Keeps the table index within 0 to 11 even if the system call failed and left the month at 0.
    const int32_t month = out->month >= 1 && out->month <= 12 ? out->month : 1;
    // 31 July gives 181 + 31 - 1 = 211, or 212 in a leap year; the extra day counts from March on.
    out->yearDay = kDaysBeforeMonth[month - 1] + out->day - 1 + (leap && month > 2 ? 1 : 0);
}

Timestamp FromTimeRecord(const TimeRecord& record) {
    // Must come before the casts to WORD, which would turn the year 67560 into 2024. Days are
    // checked only up to 31 here; 30 February is left for SystemTimeToFileTime to refuse.
    if (record.year < 1601 || record.year > 30827 || record.month < 1 || record.month > 12 || record.day < 1 ||
        record.day > 31 || record.hour < 0 || record.hour > 23 || record.minute < 0 || record.minute > 59 ||
        record.second < 0 || record.second > 59) {
        return kMinTimestamp;
    }
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(record.year);
    st.wMonth = static_cast<WORD>(record.month);
    st.wDay = static_cast<WORD>(record.day);
    st.wHour = static_cast<WORD>(record.hour);
    st.wMinute = static_cast<WORD>(record.minute);
    st.wSecond = static_cast<WORD>(record.second);
    FILETIME fileTime;
    if (!SystemTimeToFileTime(&st, &fileTime)) return kMinTimestamp;
    const uint64_t ft = static_cast<uint64_t>(fileTime.dwHighDateTime) << 32 | fileTime.dwLowDateTime;
    // Exact, not through the saturating conversion: near the lower end the nanoseconds can bring
    // a second that is itself out of range back into it.
    const __int128 exact = static_cast<__int128>(ft) * 100 - static_cast<__int128>(kEpochNanosecondsFrom1601) +
                           record.nanosecond;
    if (exact < static_cast<__int128>(kMinTimestamp)) return kMinTimestamp;
    if (exact > static_cast<__int128>(kMaxTimestamp)) return kMaxTimestamp;
    return static_cast<Timestamp>(exact);
}

// Adds 2^32 each time the 32-bit tick is seen to fall: after 0xFFFFFFF0, a tick of 0x10 gives
// 0x100000010. A wrap is noticed only by comparing two calls, so calls must come more often than
// once per 49.7 days.
uint64_t GetTickCount64() {
    // The caller that raises the word from 0 to 1 owns the lock; the others take their increment
    // back and yield.
    while (Thread::AtomicIncrement(&g_tickLock) != 1) {
        Thread::AtomicDecrement(&g_tickLock);
        Sleep(0);
    }
    // Read inside the lock: a tick taken earlier could be older than g_lastTick by the time it is
    // compared, and would pass for a wrap.
    const uint32_t tick = GetTickCount();
    if (tick < g_lastTick) g_tickOffset += 0x100000000ull;
    g_lastTick = tick;
    const uint64_t result = g_tickOffset + g_lastTick;
    Thread::AtomicDecrement(&g_tickLock);
    return result;
}

void ShutdownModule() {
    // The clock itself stays as it is: the next use makes it anew, and a thread that still reads
    // it at exit (a detached worker ending) reads a sound clock rather than one half cleared.
    // Both fields: a flag whose done byte is cleared with its counter left set would never run again.
    __atomic_store_n(&g_clockOnce.counter, 0, __ATOMIC_RELAXED);
    // Stored last with release order, so a thread that reads the cleared byte with acquire order
    // also sees the counter at zero. The tick count's state is left alone and keeps the wraps it
    // has counted.
    __atomic_store_n(&g_clockOnce.done, 0, __ATOMIC_RELEASE);
}

namespace {
Using::StaticModule g_timeModule("Velmora::Time", ShutdownModule, {});
}  // namespace

}  // namespace Velmora::Time
