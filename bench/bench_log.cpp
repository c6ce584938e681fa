// The application log and the diagnostics core on their hot paths, each beside its baseline:
// - a written line (time stamp, format, lock, write, flush to the run's log file) against what a
//   plain C logger does per line: the time with clock_gettime, gmtime_r and strftime, then under
//   a mutex fprintf of the same text and fflush;
// - a suppressed level-0 statement against an empty loop;
// - a diagnostics message (prefix, formatting, rings, one sink, all under the core's lock)
//   against snprintf of the same text into a ring of lines under a mutex.
#include <windows.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_common.h"
#include "log/log.h"
#include "log/log_files.h"
#include "qdl_base/source/base/diag.h"
#include "testing/world.h"

namespace {

constexpr qdra::log::LogSource g_bench("Bench");

// One world and one log folder for the whole run.
thalgrim::testing::ScopedWorld& World() {
    static thalgrim::testing::ScopedWorld world;
    static const bool made = CreateDirectoryW(u"C:\\Logs", nullptr) != FALSE;
    (void)made;
    return world;
}

void BM_LogLine(benchmark::State& state) {
    World();
    qdra::log::InitLogging("C:\\Logs", "quendra-setup.log");
    int i = 0;
    for (auto _ : state) {
        QDRA_LOG(g_bench, qdra::log::LEVEL_INFO) << "downloaded " << i << " of " << 1000000 << " bytes from " << "cdn";
        ++i;
    }
    qdra::log::ShutdownLogging();
}
BENCHMARK(BM_LogLine);

void BM_LogLine_Baseline(benchmark::State& state) {
    const std::string path = World().NativePath(u"C:\\Logs") + "/baseline.log";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        state.SkipWithError("cannot open the baseline file");
        return;
    }
    std::mutex lock;
    int i = 0;
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm broken;
        gmtime_r(&now.tv_sec, &broken);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &broken);
        std::lock_guard<std::mutex> held(lock);
        std::fprintf(file, "I %s.%06ld [Bench] {1a2c} downloaded %d of %d bytes from %s\r\n", when, now.tv_nsec / 1000, i,
                     1000000, "cdn");
        std::fflush(file);
        ++i;
    }
    std::fclose(file);
}
BENCHMARK(BM_LogLine_Baseline);

void BM_SuppressedLine(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        QDRA_LOG(g_bench, qdra::log::LEVEL_NOISE) << "never built " << i;
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_SuppressedLine);

void BM_SuppressedLine_Baseline(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_SuppressedLine_Baseline);

void IgnoreRecord(void*, int, const char*, const char*) {}

void BM_DiagMessage(benchmark::State& state) {
    static int context;
    qdl::Diag::AddSink(&context, "Network", IgnoreRecord);
    int i = 0;
    for (auto _ : state) {
        qdl::Diag::LogMessage message(qdl::Diag::LEVEL_DEBUG, "Network", "net.cpp", 88, "received %d bytes on socket %d");
        message.AppendInt(i++);
        message.AppendInt(7);
    }
    qdl::Diag::RemoveSink(&context, nullptr);
}
BENCHMARK(BM_DiagMessage);

// A ring of lines as a plain C program keeps one: a 4 KiB buffer under a mutex, each line
// formatted straight into it, starting over at the front when it would not fit.
void BM_DiagMessage_Baseline(benchmark::State& state) {
    static char ring[4096];
    size_t used = 0;
    std::mutex lock;
    int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> held(lock);
        if (sizeof ring - used < 512) used = 0;
        const int n = std::snprintf(ring + used, sizeof ring - used, "[20240131T14:05:09] {1f4c} debug: received %d bytes on socket %d\n",
                                    i++, 7);
        used += n > 0 ? size_t(n) : 0;
        benchmark::DoNotOptimize(ring);
    }
}
BENCHMARK(BM_DiagMessage_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN();
