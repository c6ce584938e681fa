// The thread module's pool of reusable worker threads ("Velmora Thread Pool Worker"). A
// submitted job runs on an idle worker, or on a new one when none is idle, and is described by a
// ThreadRecord that is waited for and released like a thread of its own.
//
// The default pool starts with one worker and has no maximum: it grows by one thread for every
// job submitted while all its workers are busy (the URL transport hands each concurrent WinINet
// callback to it), and never shrinks before shutdown.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/sync.h"
#include "foundation/thread.h"

namespace Velmora::Thread {

class ThreadPool;

// What a worker's signal word says. The worker sleeps on the word only after turning kAwake into
// kSleeping, so a submitter wakes it (one system call) only when it is really asleep.
constexpr uint32_t kWorkerAwake = 0;     // running a job or about to look for one
constexpr uint32_t kWorkerSleeping = 1;  // asleep on the word
constexpr uint32_t kWorkerGo = 2;        // a job is there
constexpr uint32_t kWorkerEnd = 3;       // the pool ends: leave once the current job is done
constexpr uint32_t kWorkerGoThenEnd = 4; // a job is there, and after it the end

struct PoolWorker {
    ThreadRecord* record;  // the worker thread's own record
    ThreadPool* pool;
    std::atomic<uint32_t> signal;  // kWorker*
    std::atomic<ThreadRecord*> job;
    ThreadEntry function;
    void* parameter;
    int32_t savedPriority;  // as the worker started, put back after a job that changed it
    AffinitySpec savedAffinity;
    DWORD_PTR savedMask;  // the processors of savedAffinity
};

class ThreadPool {
public:
    static constexpr const char* kWorkerName = "Velmora Thread Pool Worker";

    // Starts `workerCount` workers; `maximum` 0 means no limit on later growth.
    ThreadPool(uint32_t workerCount, uint32_t maximum, AffinitySpec affinity);
    // Shuts the pool down if that has not happened yet.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Refuses further work, then ends every worker (a running job finishes first).
    void Shutdown();

    // An idle worker, else a new one; null when shut down, at the maximum, or when no thread
    // can be started.
    PoolWorker* AcquireWorker();
    static bool StartWorker(PoolWorker* worker, ThreadPool* pool, const AffinitySpec& affinity);
    static uint32_t WorkerMain(void* worker);
    static void DestroyWorker(PoolWorker* worker);

    uint32_t WorkerCount() const;  // 0 once shut down
    size_t StartedWorkers() const;

    // Puts a worker back on the idle stack.
    void PushIdle(PoolWorker* worker);

private:
    static PoolWorker* MakeWorker();

    uint32_t workerCount_;
    uint32_t maximum_;
    mutable CRITICAL_SECTION lock_;
    std::vector<PoolWorker*> idle_;  // most recently idled on top (back)
    std::vector<PoolWorker*> all_;   // in start order
    AffinitySpec affinity_;
    bool lockDeleted_;
};

// Runs function(parameter) on a worker of `pool` (null: the default pool, made on first use).
// True with *job holding the caller's reference to the job's record (released by the pool when
// job is null); false, and the function does not run, when the pool is shut down, at its
// maximum with no idle worker, or no worker can be started.
bool ThreadPoolSubmit(ThreadPool* pool, ThreadEntry function, void* parameter, ThreadRecord** job);

// Makes the default pool (1 worker, no maximum, all processors) unless it exists.
bool CreateDefaultThreadPool();
// Shuts the default pool down and deletes it (the thread module's shutdown).
void ShutdownDefaultThreadPool();

}  // namespace Velmora::Thread
