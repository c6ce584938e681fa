/*
 * Runs the program's threads on reference-counted ThreadRecord objects. CreateNamedThread
 * allocates a record and starts ThreadStart, which puts the record into a thread-local slot, calls
 * the entry and marks the record finished; GetCurrentThreadRecord reads that slot back. Waiting,
 * priority and affinity calls work on the record's handle, except that a pooled job is waited for
 * through its state. InitializeMainThread must come before use of the slot, so both creation and
 * lookup call it, and a static object runs it at start-up.
 */
#include "foundation/thread.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/module_registry.h"
#include "foundation/system_info.h"
#include "foundation/thread_internal.h"
#include "foundation/thread_pool.h"

namespace Velmora::Thread {

namespace {

namespace Tls = Velmora::ThreadLocalStorage;

constexpr DWORD kSetThreadNameException = 0x406D1388;
// Indexed directly by the PRIORITY_* level, so the order of the entries must follow the levels;
// GetThreadPriority searches the same table backwards.
constexpr int kWin32Priorities[7] = {
    THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
};

ThreadRecord* g_mainRecord;

// Counterpart of AllocateThreadRecord. The memory came from a raw operator new and may be larger
// than the structure, so the destructor and the release are separate steps rather than a delete
// expression.
void FreeThreadRecord(ThreadRecord* record) {
    record->~ThreadRecord();
    ::operator delete(record);
}

// Names the thread in an attached debugger's thread list; nothing without a debugger.
void SetDebuggerThreadName(uint32_t threadId, const char* name) {
    // The check must come first: nothing here handles the exception, so it may be raised only when
    // a debugger is there to take it.
    if (!IsDebuggerPresent()) return;
    const ULONG_PTR arguments[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), threadId, 0};
    RaiseException(kSetThreadNameException, 0, 4, arguments);
}

unsigned ThreadStart(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    // Set before the entry runs, so that the entry can already find its own record.
    Tls::SetValue(Tls::Internal::RecordSlot(), record);
    while (record->state.load(std::memory_order_acquire) == THREAD_STATE_CREATED) Sleep(1);
    record->result = record->entry(record->parameter);
    Tls::RunDestructors();
    // Copied out before the release below, which may free the record. The release store of the
    // state also publishes the result to a thread that reads "finished" with acquire.
    const uint32_t result = record->result;
    record->state.store(THREAD_STATE_FINISHED, std::memory_order_release);
    ReleaseThreadRecord(record);
    return result;
}

bool ValidSpec(const AffinitySpec& spec) {
    if (spec.kind == AFFINITY_ALL_PROCESSORS) return true;
    if (spec.kind != AFFINITY_ONE_PROCESSOR) return false;
    // Indexes run from 0: with 4 processors 3 is valid and 4 is not. The second limit keeps the
    // shift in AffinityMask inside the width of the mask.
    const uint32_t count = System::GetProcessorCount();
    return spec.index >= 0 && static_cast<uint32_t>(spec.index) < count &&
           static_cast<size_t>(spec.index) < sizeof(DWORD_PTR) * 8;
}

}  // namespace

ThreadRecord* AllocateThreadRecord(ThreadEntry entry, void* parameter, const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    // The name follows the fixed fields; a short one still needs the whole structure.
    const size_t size = std::max(sizeof(ThreadRecord), offsetof(ThreadRecord, name) + length + 1);
    void* memory = ::operator new(size, std::nothrow);
    if (!memory) return nullptr;
    std::memset(memory, 0, size);
    ThreadRecord* record = new (memory) ThreadRecord{};
    record->entry = entry;
    record->parameter = parameter;
    record->state.store(THREAD_STATE_CREATED, std::memory_order_relaxed);
    // One reference belongs to the running thread and is dropped at the end of ThreadStart; the
    // other belongs to whoever receives the record.
    record->refCount.store(2, std::memory_order_relaxed);
    if (length) std::memcpy(record->name, name, length);
    record->name[length] = 0;
    return record;
}

void InitializeMainThread() {
    // The thread that gets past this mark is recorded as the main one. The lock and the slot are
    // made before the record, because the record is published through the slot.
    if (!Tls::Internal::MarkInitialized()) return;
    InitializeCriticalSection(Tls::Internal::Lock());
    Tls::AllocateSlot(Tls::Internal::RecordSlot(), nullptr);
    ThreadRecord* main = AllocateThreadRecord(nullptr, nullptr, "Main");
    if (!main) return;
    main->tid = GetCurrentThreadId();
    main->state.store(THREAD_STATE_STARTED, std::memory_order_relaxed);
    // No ThreadStart will release a share for this thread, so the two references set by the
    // allocation are cut to one.
    main->refCount.store(1, std::memory_order_relaxed);
    g_mainRecord = main;
    Tls::SetValue(Tls::Internal::RecordSlot(), main);
}

bool CreateNamedThread(ThreadEntry entry, void* parameter, ThreadRecord** out, const char* name,
                       uint32_t stackSize) {
    InitializeMainThread();
    *out = nullptr;
    ThreadRecord* record = AllocateThreadRecord(entry, parameter, name);
    if (!record) return false;
    // Stored before the thread exists, so the waiting loop in ThreadStart ends at its first look.
    record->state.store(THREAD_STATE_STARTED, std::memory_order_release);
    // A non-zero stack size is taken as the reserved size, not the committed one; 0 leaves the
    // default.
    const uintptr_t handle = _beginthreadex(nullptr, stackSize, ThreadStart, record,
                                            stackSize > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0,
                                            reinterpret_cast<unsigned*>(&record->tid));
    if (handle == 0) {
        // No thread started, so both references are still here and the record is freed directly
        // instead of being released.
        FreeThreadRecord(record);
        return false;
    }
    record->handle = reinterpret_cast<HANDLE>(handle);
    if (record->name[0]) SetDebuggerThreadName(record->tid, record->name);
    *out = record;
    return true;
}

ThreadRecord* GetCurrentThreadRecord() {
    InitializeMainThread();
    ThreadRecord* record = Tls::Internal::RawCurrentRecord();
    // True only for a pool worker's own record. While that worker runs a job the caller is given
    // the job's record, otherwise the worker's.
    if (record && record->poolWorker && record->poolWorker->record == record) {
        if (ThreadRecord* job = record->poolWorker->job.load(std::memory_order_acquire)) return job;
    }
    return record;
}

bool IsThreadRunning(const ThreadRecord* record) {
    return record && record->state.load(std::memory_order_acquire) != THREAD_STATE_FINISHED;
}

// A null or finished record returns true at once. A job's record points to a worker whose own
// record is a different one, which tells it from a real thread, where the handle can be waited on.
bool WaitForThread(ThreadRecord* record) {
    if (!IsThreadRunning(record)) return true;
    PoolWorker* worker = record->poolWorker;
    if (worker && worker->record != record) {
        // A pooled job: sleep on its state until the worker stores "finished". The worker wakes
        // the state's sleepers only when it sees one counted here, so the count goes up before
        // the state is looked at (both sequentially consistent: one of the two sees the other).
        record->waiters.fetch_add(1);
        for (int32_t state = record->state.load(); state != THREAD_STATE_FINISHED; state = record->state.load()) {
            // Returns at once if the state no longer equals the value just read, so a change
            // between the load and the sleep is not missed. It may also wake without a change,
            // hence the loop.
            WaitOnAddress(&record->state, &state, sizeof state, INFINITE);
        }
        record->waiters.fetch_sub(1);
        return true;
    }
    return WaitForSingleObject(record->handle, INFINITE) == WAIT_OBJECT_0;
}

bool ReleaseThreadRecord(ThreadRecord* record) {
    // fetch_sub returns the old value, so 1 means this was the last reference. The caller must not
    // touch the record afterwards.
    if (record && record->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (record->handle) CloseHandle(record->handle);
        FreeThreadRecord(record);
    }
    return true;
}

bool SetThreadPriority(ThreadRecord* record, int32_t level) {
    if (!record || level < PRIORITY_IDLE || level > PRIORITY_TIME_CRITICAL) return false;
    return ::SetThreadPriority(record->handle, kWin32Priorities[level]) != FALSE;
}

void GetThreadPriority(ThreadRecord* record, int32_t* level) {
    if (!record) return;
    const int priority = ::GetThreadPriority(record->handle);
    for (int32_t i = PRIORITY_IDLE; i <= PRIORITY_TIME_CRITICAL; ++i) {
        // A priority outside the table leaves *level as the caller had it.
        if (kWin32Priorities[i] == priority) {
            *level = i;
            return;
        }
    }
}

DWORD_PTR AffinityMask(const AffinitySpec& spec) {
    if (spec.kind == AFFINITY_ONE_PROCESSOR) return static_cast<DWORD_PTR>(1) << spec.index;
    const uint32_t count = System::GetProcessorCount();
    // Four processors give (1 << 4) - 1 = 0xF. A count as wide as the mask is handled apart,
    // because shifting by the full width is undefined.
    DWORD_PTR mask = count >= sizeof(DWORD_PTR) * 8 ? ~static_cast<DWORD_PTR>(0)
                                                     : (static_cast<DWORD_PTR>(1) << count) - 1;
    // "All" means all this process may use: a container or a launcher may have narrowed it.
    DWORD_PTR processMask = 0, systemMask = 0;
    // With 0xF and a process mask of 0x3 the result is 0x3. If the query fails or the two masks
    // share no bit, the full mask stays, so the result does not become 0 here.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && (mask & processMask)) {
        mask &= processMask;
    }
    return mask;
}

bool SetThreadAffinity(ThreadRecord* record, const AffinitySpec& spec) {
    if (!record || !ValidSpec(spec)) return false;
    if (SetThreadAffinityMask(record->handle, AffinityMask(spec)) == 0) return false;
    // Remembered only after Windows accepted the mask; GetThreadAffinity reports this stored
    // choice and does not ask the system.
    record->affinity = spec;
    return true;
}

bool GetThreadAffinity(ThreadRecord* record, AffinitySpec* spec) {
    if (!record || !ValidSpec(record->affinity)) return false;
    *spec = record->affinity;
    return true;
}

void ShutdownModule() {
    if (g_mainRecord) {
        // The destructors run while the slot still holds the main record, so they can look it up.
        // The slot and g_mainRecord are cleared before the memory goes, so neither is left
        // pointing at freed memory.
        Tls::RunDestructors();
        ThreadRecord* main = g_mainRecord;
        g_mainRecord = nullptr;
        Tls::SetValue(Tls::Internal::RecordSlot(), nullptr);
        FreeThreadRecord(main);
    }
    ShutdownDefaultThreadPool();
}

namespace {
// Registration runs the module start, before any other thread of the program exists.
struct MainThreadStart {
    MainThreadStart() { InitializeMainThread(); }
} g_mainThreadStart;
// Defined after g_mainThreadStart because statics of one source file are constructed in order: the
// main thread is set up before the module registers its shutdown.
Using::StaticModule g_threadModule("Velmora::Thread", ShutdownModule, {"Velmora::Memory"});
}  // namespace

}  // namespace Velmora::Thread
