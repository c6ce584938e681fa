// The base runtime's thread module ("Velmora::Thread"): named threads described by
// reference-counted records that callers wait for and release, their priorities and affinity.
// Every named thread of the program starts here ("Bootstrapper", "Velmora Log Thread",
// "Velmora Thread Pool Worker", ...).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace Velmora::Thread {

struct PoolWorker;

// Levels of SetThreadPriority / GetThreadPriority, one to one with the Win32 priorities.
enum ThreadPriority : int32_t {
    PRIORITY_IDLE = 0,
    PRIORITY_LOWEST = 1,
    PRIORITY_BELOW_NORMAL = 2,
    PRIORITY_NORMAL = 3,
    PRIORITY_ABOVE_NORMAL = 4,
    PRIORITY_HIGHEST = 5,
    PRIORITY_TIME_CRITICAL = 6,
};

constexpr int32_t AFFINITY_ONE_PROCESSOR = 0;   // the processor at index
constexpr int32_t AFFINITY_ALL_PROCESSORS = 1;  // index ignored

struct AffinitySpec {
    int32_t kind;
    int32_t index;
};

constexpr int32_t THREAD_STATE_CREATED = 0;
constexpr int32_t THREAD_STATE_STARTED = 1;
constexpr int32_t THREAD_STATE_FINISHED = -1;

typedef uint32_t (*ThreadEntry)(void* parameter);

// A thread started here, or a job of the thread pool. Starts with two references: the creator's
// and the thread's own (for a job, the worker's).
struct ThreadRecord {
    HANDLE handle;  // null for a pooled job
    uint32_t tid;
    AffinitySpec affinity;  // last applied
    void* parameter;
    ThreadEntry entry;
    std::atomic<int32_t> state;  // THREAD_STATE_*; polled by other threads
    std::atomic<int32_t> refCount;
    uint32_t result;  // what the entry returned, valid once finished
    PoolWorker* poolWorker;
    std::atomic<uint32_t> waiters;  // threads asleep in WaitForThread on this pooled job
    char name[1];  // the thread's name, inline; "" when none was given
};

// Starts entry(parameter) on a new thread named `name` (null or "" for none). stackSize 0 is the
// default stack, else its reservation. True with *record holding one reference for the caller;
// false with *record null and nothing left behind.
bool CreateNamedThread(ThreadEntry entry, void* parameter, ThreadRecord** record, const char* name,
                       uint32_t stackSize);
// The calling thread's record: "Main" on the main thread, the job's record on a pool worker that
// runs one, null on a thread not started here.
ThreadRecord* GetCurrentThreadRecord();
// True until the thread (or the job) has finished; false for null.
bool IsThreadRunning(const ThreadRecord* record);
// Waits without a time limit until the thread or pooled job has finished; true once it has.
bool WaitForThread(ThreadRecord* record);
// Drops one reference; the last closes the thread handle and frees the record. Always true.
bool ReleaseThreadRecord(ThreadRecord* record);

// Level 0..6 (else false).
bool SetThreadPriority(ThreadRecord* record, int32_t level);
// The thread's level; a Win32 priority outside the table leaves *level unchanged.
void GetThreadPriority(ThreadRecord* record, int32_t* level);
// False for an invalid spec (kind not 0 or 1, or kind 0 with index outside the processor count)
// or when the system refuses; on success the spec is kept in the record.
bool SetThreadAffinity(ThreadRecord* record, const AffinitySpec& spec);
// The record's spec when it is valid (true), else false.
bool GetThreadAffinity(ThreadRecord* record, AffinitySpec* spec);

// The module start (idempotent): makes the "Main" record for the calling thread.
void InitializeMainThread();
// The module's shutdown: runs the calling thread's TLS destructors, frees "Main", then shuts the
// default thread pool down.
void ShutdownModule();

// Inside the foundation: the processor mask an affinity spec stands for (spec valid).
DWORD_PTR AffinityMask(const AffinitySpec& spec);
// Inside the foundation: a zero-filled record with two references, or null when memory is short.
ThreadRecord* AllocateThreadRecord(ThreadEntry entry, void* parameter, const char* name);

}  // namespace Velmora::Thread
