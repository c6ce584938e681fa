// The kernel subset's hot paths beside the host's equivalents of the same contract: a wait on an
// event that is already signalled (the thread pool and the queues take this path on every job)
// against checking a flag under a mutex, as a waiter on a mutex and a condition variable does, and
// an uncontended critical section, which is re-entrant, against std::recursive_mutex.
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
    std::mutex mutex;
    bool signalled = true;
    for (auto _ : state) {
        std::lock_guard<std::mutex> held(mutex);
        benchmark::DoNotOptimize(signalled);
    }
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
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_CriticalSection_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
