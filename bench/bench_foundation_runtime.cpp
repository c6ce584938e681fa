// The base runtime's hot paths against what the standard library or the host offers: a thread
// pool round trip against a fresh thread, the timestamp against the monotonic clock, and a TLS
// slot read against a C++ thread_local.
#include <time.h>

#include <thread>

#include "bench/bench_common.h"
#include "foundation/thread_local_storage.h"
#include "foundation/thread_pool.h"
#include "foundation/time.h"

namespace {

uint32_t Nothing(void*) { return 0; }

void BM_PoolSubmitAndWait(benchmark::State& state) {
    using namespace Velmora::Thread;
    ThreadPool pool(1, 0, AffinitySpec{AFFINITY_ALL_PROCESSORS, 0});
    for (auto _ : state) {
        ThreadRecord* job = nullptr;
        ThreadPoolSubmit(&pool, Nothing, nullptr, &job);
        WaitForThread(job);
        ReleaseThreadRecord(job);
    }
}
BENCHMARK(BM_PoolSubmitAndWait)->UseRealTime();

void BM_PoolSubmitAndWait_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] { benchmark::DoNotOptimize(Nothing(nullptr)); });
        thread.join();
    }
}
BENCHMARK(BM_PoolSubmitAndWait_Baseline)->UseRealTime();

void BM_TimeNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Velmora::Time::Now());
}
BENCHMARK(BM_TimeNow);

void BM_TimeNow_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_TimeNow_Baseline);

Velmora::ThreadLocalStorage::TlsSlot g_slot;
int g_value;
thread_local int* t_value = &g_value;

void BM_TlsRead(benchmark::State& state) {
    Velmora::ThreadLocalStorage::EnsureSlot(&g_slot, nullptr);
    Velmora::ThreadLocalStorage::SetValue(&g_slot, &g_value);
    for (auto _ : state) benchmark::DoNotOptimize(Velmora::ThreadLocalStorage::GetValue(&g_slot));
}
BENCHMARK(BM_TlsRead);

void BM_TlsRead_Baseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(t_value);
}
BENCHMARK(BM_TlsRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
