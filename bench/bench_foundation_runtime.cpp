// The base runtime's hot paths against what the standard library or the host offers for the same
// contract: a thread pool round trip (hand a job to an idle worker, wait for its end) against one
// worker thread fed through a mutex and condition variables, the timestamp against the monotonic
// clock, and a read of a dynamically allocated TLS slot against pthread_getspecific.
#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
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

// The textbook worker: a queue of one job under a mutex, a condition variable to wake the worker
// and one to tell the submitter the job ran.
class ConditionVariableWorker {
public:
    ConditionVariableWorker() : thread_([this] { Run(); }) {}
    ~ConditionVariableWorker() {
        {
            std::lock_guard<std::mutex> held(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void SubmitAndWait(uint32_t (*job)(void*), void* argument) {
        std::unique_lock<std::mutex> held(lock_);
        job_ = job;
        argument_ = argument;
        done_ = false;
        wake_.notify_one();
        finished_.wait(held, [this] { return done_; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> held(lock_);
        for (;;) {
            wake_.wait(held, [this] { return stop_ || job_ != nullptr; });
            if (stop_) return;
            auto* job = job_;
            job_ = nullptr;
            held.unlock();
            benchmark::DoNotOptimize(job(argument_));
            held.lock();
            done_ = true;
            finished_.notify_one();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_, finished_;
    uint32_t (*job_)(void*) = nullptr;
    void* argument_ = nullptr;
    bool done_ = false, stop_ = false;
    std::thread thread_;
};

void BM_PoolSubmitAndWait_Baseline(benchmark::State& state) {
    ConditionVariableWorker worker;
    for (auto _ : state) worker.SubmitAndWait(Nothing, nullptr);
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

void BM_TlsRead(benchmark::State& state) {
    Velmora::ThreadLocalStorage::EnsureSlot(&g_slot, nullptr);
    Velmora::ThreadLocalStorage::SetValue(&g_slot, &g_value);
    for (auto _ : state) benchmark::DoNotOptimize(Velmora::ThreadLocalStorage::GetValue(&g_slot));
}
BENCHMARK(BM_TlsRead);

void BM_TlsRead_Baseline(benchmark::State& state) {
    pthread_key_t key;
    pthread_key_create(&key, nullptr);
    pthread_setspecific(key, &g_value);
    for (auto _ : state) benchmark::DoNotOptimize(pthread_getspecific(key));
    pthread_key_delete(key);
}
BENCHMARK(BM_TlsRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
