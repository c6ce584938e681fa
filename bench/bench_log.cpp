// The application log and the diagnostics core on their hot paths, each beside its baseline:
// - a written line (format, lock, write, flush to the run's log file) against fprintf and fflush
//   of the same text per line;
// - a suppressed level-0 statement against an empty loop;
// - a diagnostics message (prefix, formatting, rings, one sink, all under the core's lock)
//   against formatting the same text with snprintf.
#include <windows.h>

#include <cstdio>
#include <memory>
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
    int i = 0;
    for (auto _ : state) {
        std::fprintf(file, "I 2016-03-07 14:05:09.012345 [Bench] {1a2c} downloaded %d of %d bytes from %s\r\n", i, 1000000,
                     "cdn");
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

void BM_DiagMessage_Baseline(benchmark::State& state) {
    char text[512];
    int i = 0;
    for (auto _ : state) {
        std::snprintf(text, sizeof text, "[20240131T14:05:09] {1f4c} debug: received %d bytes on socket %d", i++, 7);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DiagMessage_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN();
