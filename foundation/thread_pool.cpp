#include "foundation/thread_pool.h"

#include <new>

namespace Velmora::Thread {

namespace {

CRITICAL_SECTION g_defaultPoolLock;  // zero-filled: usable from the first submission on
constinit std::atomic<ThreadPool*> g_defaultPool{nullptr};

class Locked {
public:
    explicit Locked(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
    ~Locked() { LeaveCriticalSection(lock_); }

private:
    CRITICAL_SECTION* lock_;
};

}  // namespace

PoolWorker* ThreadPool::MakeWorker() { return new (std::nothrow) PoolWorker{}; }

namespace {

// Hands the worker a job (kWorkerGo) or the end (kWorkerEnd), waking it when it sleeps. A job is
// refused (false) once the end was given; the end given while a job waits comes after that job.
bool SignalWorker(PoolWorker* worker, uint32_t signal) {
    uint32_t seen = worker->signal.load(std::memory_order_acquire);
    uint32_t next;
    do {
        if (seen == kWorkerEnd || seen == kWorkerGoThenEnd) return signal == kWorkerEnd;
        next = signal == kWorkerEnd && seen == kWorkerGo ? kWorkerGoThenEnd : signal;
    } while (!worker->signal.compare_exchange_weak(seen, next, std::memory_order_acq_rel));
    if (seen == kWorkerSleeping) WakeByAddressSingle(&worker->signal);
    return true;
}

// The worker's wait for its next signal: kWorkerGo (taken: the word is kWorkerAwake again, or
// kWorkerEnd when the end came with the job) or kWorkerEnd (left in place).
uint32_t AwaitSignal(PoolWorker* worker) {
    for (;;) {
        uint32_t seen = worker->signal.load(std::memory_order_acquire);
        if (seen == kWorkerEnd) return kWorkerEnd;
        if (seen == kWorkerGo || seen == kWorkerGoThenEnd) {
            const uint32_t after = seen == kWorkerGo ? kWorkerAwake : kWorkerEnd;
            if (worker->signal.compare_exchange_weak(seen, after, std::memory_order_acq_rel)) return kWorkerGo;
            continue;
        }
        if (seen == kWorkerAwake &&
            !worker->signal.compare_exchange_weak(seen, kWorkerSleeping, std::memory_order_acq_rel)) {
            continue;
        }
        uint32_t sleeping = kWorkerSleeping;
        WaitOnAddress(&worker->signal, &sleeping, sizeof sleeping, INFINITE);
    }
}

}  // namespace

ThreadPool::ThreadPool(uint32_t workerCount, uint32_t maximum, AffinitySpec affinity)
    : workerCount_(0), maximum_(0), affinity_(affinity), lockDeleted_(false) {
    InitializeCriticalSection(&lock_);
    Locked guard(&lock_);
    workerCount_ = workerCount;
    maximum_ = maximum;
    for (uint32_t i = 0; i < workerCount; ++i) {
        PoolWorker* worker = MakeWorker();
        if (!worker) continue;
        if (!StartWorker(worker, this, affinity_)) {
            DestroyWorker(worker);
            continue;
        }
        all_.push_back(worker);
        idle_.push_back(worker);
    }
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::StartWorker(PoolWorker* worker, ThreadPool* pool, const AffinitySpec& affinity) {
    worker->pool = pool;
    if (!CreateNamedThread(WorkerMain, worker, &worker->record, kWorkerName, 0)) return false;
    worker->record->poolWorker = worker;  // read by the worker only once it has a job
    SetThreadAffinity(worker->record, affinity);
    worker->savedPriority = PRIORITY_NORMAL;
    GetThreadPriority(worker->record, &worker->savedPriority);
    worker->savedAffinity = affinity;
    GetThreadAffinity(worker->record, &worker->savedAffinity);
    worker->savedMask = AffinityMask(worker->savedAffinity);
    return true;
}

void ThreadPool::PushIdle(PoolWorker* worker) {
    Locked guard(&lock_);
    idle_.push_back(worker);
}

uint32_t ThreadPool::WorkerMain(void* argument) {
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    while (AwaitSignal(worker) == kWorkerGo) {
        ThreadRecord* job = worker->job.load(std::memory_order_acquire);
        job->result = worker->function(worker->parameter);
        // A job that changed its thread's priority or affinity does not pass it on to the next.
        // Both are remembered by the platform, so asking costs no system call, and putting back
        // the mask it has already costs none either.
        int32_t priority = worker->savedPriority;
        GetThreadPriority(worker->record, &priority);
        if (priority != worker->savedPriority) SetThreadPriority(worker->record, worker->savedPriority);
        SetThreadAffinityMask(worker->record->handle, worker->savedMask);
        worker->function = nullptr;
        worker->parameter = nullptr;
        worker->job.store(nullptr, std::memory_order_release);
        // Back on the idle stack before the job counts as finished: whoever waited for it and
        // submits again finds this worker idle.
        worker->pool->PushIdle(worker);
        job->state.store(THREAD_STATE_FINISHED);
        if (job->waiters.load() != 0) WakeByAddressAll(&job->state);
        ReleaseThreadRecord(job);
    }
    return 0;
}

void ThreadPool::DestroyWorker(PoolWorker* worker) {
    if (worker->record) {
        SignalWorker(worker, kWorkerEnd);
        WaitForThread(worker->record);
        ReleaseThreadRecord(worker->record);
    }
    delete worker;
}

PoolWorker* ThreadPool::AcquireWorker() {
    Locked guard(&lock_);
    if (workerCount_ == 0) return nullptr;
    if (!idle_.empty()) {
        PoolWorker* worker = idle_.back();
        idle_.pop_back();
        return worker;
    }
    if (maximum_ != 0 && all_.size() >= maximum_) return nullptr;
    PoolWorker* worker = MakeWorker();
    if (!worker) return nullptr;
    if (!StartWorker(worker, this, affinity_)) {
        DestroyWorker(worker);
        return nullptr;
    }
    all_.push_back(worker);
    return worker;
}

void ThreadPool::Shutdown() {
    if (lockDeleted_) return;
    std::vector<PoolWorker*> workers;
    {
        Locked guard(&lock_);
        idle_.clear();
        workerCount_ = 0;
        workers = all_;
    }
    for (PoolWorker* worker : workers) DestroyWorker(worker);
    {
        Locked guard(&lock_);
        all_.clear();
    }
    std::vector<PoolWorker*>().swap(idle_);
    std::vector<PoolWorker*>().swap(all_);
    DeleteCriticalSection(&lock_);
    lockDeleted_ = true;
}

uint32_t ThreadPool::WorkerCount() const {
    if (lockDeleted_) return 0;
    Locked guard(&lock_);
    return workerCount_;
}

size_t ThreadPool::StartedWorkers() const {
    if (lockDeleted_) return 0;
    Locked guard(&lock_);
    return all_.size();
}

bool CreateDefaultThreadPool() {
    Locked guard(&g_defaultPoolLock);
    if (g_defaultPool.load(std::memory_order_acquire)) return true;
    ThreadPool* pool = new (std::nothrow) ThreadPool(1, 0, AffinitySpec{AFFINITY_ALL_PROCESSORS, 0});
    if (!pool) return false;
    g_defaultPool.store(pool, std::memory_order_release);
    return true;
}

void ShutdownDefaultThreadPool() {
    ThreadPool* pool = nullptr;
    {
        Locked guard(&g_defaultPoolLock);
        pool = g_defaultPool.exchange(nullptr, std::memory_order_acq_rel);
    }
    delete pool;
}

bool ThreadPoolSubmit(ThreadPool* pool, ThreadEntry function, void* parameter, ThreadRecord** job) {
    if (job) *job = nullptr;
    if (!pool) {
        if (!g_defaultPool.load(std::memory_order_acquire) && !CreateDefaultThreadPool()) return false;
        pool = g_defaultPool.load(std::memory_order_acquire);
        if (!pool) return false;
    }
    PoolWorker* worker = pool->AcquireWorker();
    if (!worker) return false;
    ThreadRecord* record = AllocateThreadRecord(function, parameter, "");
    if (!record) {
        pool->PushIdle(worker);
        return false;
    }
    record->state.store(THREAD_STATE_STARTED, std::memory_order_relaxed);
    record->poolWorker = worker;
    record->refCount.store(job ? 2 : 1, std::memory_order_relaxed);  // the worker's, and the caller's
    worker->parameter = parameter;
    worker->function = function;
    worker->job.store(record, std::memory_order_release);
    if (!SignalWorker(worker, kWorkerGo)) {
        // The pool is ending meanwhile: the job never runs.
        worker->job.store(nullptr, std::memory_order_release);
        record->refCount.store(1, std::memory_order_relaxed);
        ReleaseThreadRecord(record);
        return false;
    }
    if (job) *job = record;
    return true;
}

}  // namespace Velmora::Thread
