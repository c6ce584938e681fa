// The kernel subset's hot paths beside their bare equivalents: a wait on an event that is already
// signalled (the thread pool and the queues take this path on every job) against reading an
// atomic flag, and an uncontended critical section against std::mutex.
#include <atomic>
#include <mutex>

#include <windows.h>

#include "bench/bench_common.h"

namespace {

void BM_WaitSignalledEvent(benchmark::State& state) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
    CloseHandle(event);
}
BENCHMARK(BM_WaitSignalledEvent);

void BM_WaitSignalledEvent_Baseline(benchmark::State& state) {
    std::atomic<bool> signalled{true};
    for (auto _ : state) benchmark::DoNotOptimize(signalled.load());
}
BENCHMARK(BM_WaitSignalledEvent_Baseline);

void BM_CriticalSection(benchmark::State& state) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        benchmark::ClobberMemory();
        LeaveCriticalSection(&section);
    }
    DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSection);

void BM_CriticalSection_Baseline(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_CriticalSection_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
