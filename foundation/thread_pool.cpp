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

PoolWorker* ThreadPool::MakeWorker() {
    PoolWorker* worker = new (std::nothrow) PoolWorker{};
    if (!worker) return nullptr;
    if (!CreateEvent(&worker->go) || !CreateEvent(&worker->idle)) {
        if (worker->go.handle) CloseHandle(worker->go.handle);
        if (worker->idle.handle) CloseHandle(worker->idle.handle);
        delete worker;
        return nullptr;
    }
    return worker;
}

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
    if (!CreateNamedThread(WorkerMain, worker, &worker->record, kWorkerName, 0)) return false;
    SetThreadAffinity(worker->record, affinity);
    worker->savedPriority = PRIORITY_NORMAL;
    GetThreadPriority(worker->record, &worker->savedPriority);
    worker->savedAffinity = affinity;
    GetThreadAffinity(worker->record, &worker->savedAffinity);
    worker->pool = pool;
    return true;
}

void ThreadPool::PushIdle(PoolWorker* worker) {
    Locked guard(&lock_);
    idle_.push_back(worker);
}

uint32_t ThreadPool::WorkerMain(void* argument) {
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    for (;;) {
        SetEvent(worker->idle.handle);
        WaitForSingleObject(worker->go.handle, INFINITE);
        if (!worker->function) {
            SetEvent(worker->idle.handle);
            return 0;
        }
        ThreadRecord* job = worker->job.load(std::memory_order_acquire);
        job->state.store(THREAD_STATE_STARTED, std::memory_order_release);
        job->result = worker->function(worker->parameter);
        // A job that changed its thread's priority or affinity does not pass it on to the next.
        SetThreadPriority(worker->record, worker->savedPriority);
        SetThreadAffinity(worker->record, worker->savedAffinity);
        job->state.store(THREAD_STATE_FINISHED, std::memory_order_release);
        worker->function = nullptr;
        worker->parameter = nullptr;
        worker->job.store(nullptr, std::memory_order_release);
        ReleaseThreadRecord(job);
        worker->pool->PushIdle(worker);
    }
}

void ThreadPool::DestroyWorker(PoolWorker* worker) {
    SetEvent(worker->go.handle);
    if (worker->record) {
        WaitForSingleObject(worker->idle.handle, INFINITE);
        SetEvent(worker->go.handle);
        WaitForThread(worker->record);
        ReleaseThreadRecord(worker->record);
    }
    CloseHandle(worker->go.handle);
    CloseHandle(worker->idle.handle);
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
    WaitForSingleObject(worker->idle.handle, INFINITE);
    ThreadRecord* record = AllocateThreadRecord(function, parameter, "");
    if (!record) {
        pool->PushIdle(worker);
        SetEvent(worker->idle.handle);
        return false;
    }
    record->state.store(THREAD_STATE_STARTED, std::memory_order_relaxed);
    record->poolWorker = worker;
    worker->record->poolWorker = worker;
    worker->parameter = parameter;
    worker->function = function;
    worker->job.store(record, std::memory_order_release);
    if (job) {
        *job = record;
    } else {
        ReleaseThreadRecord(record);  // nobody will wait for it: only the worker's reference stays
    }
    SetEvent(worker->go.handle);
    return true;
}

}  // namespace Velmora::Thread
