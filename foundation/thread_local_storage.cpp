/*
 * Gives static slots their OS thread-local index and gets the stored values destroyed by one of
 * two routes. On a thread that has a ThreadRecord, RunDestructors walks the slot registry and
 * reads each value back from the OS. On other threads SetValue notes the value in a pending list,
 * which TlsCallback drains for the ending thread and ShutdownModule empties for whatever remains.
 * One critical section guards registry and list, while slot indexes are read without it.
 */
#include "foundation/thread_local_storage.h"

#include <vector>

#include "foundation/module_registry.h"
#include "foundation/thread_internal.h"

namespace Velmora::ThreadLocalStorage {

namespace {

// Holds the value itself, because ShutdownModule may run on a different thread, where TlsGetValue
// could not reach it.
struct PendingDestructor {
    uint32_t threadId;
    void* value;
    Destructor destructor;
};

constinit std::atomic<bool> g_initialized{false};
CRITICAL_SECTION g_lock;  // zero-filled: usable before its initialisation
constinit TlsSlot g_recordSlot;
TlsSlot* g_slots[kMaxSlots];
uint32_t g_slotCount;
// Grows as needed: a value set on a thread not started here is never dropped. Kept on the heap
// and never freed, because thread-exit notifications still arrive during static destruction.
std::vector<PendingDestructor>* g_pending;

// Index 5 is stored as 0xFFFFFFFA and complemented back to 5. Check HasIndex first: an empty slot
// would give 0xFFFFFFFF.
uint32_t IndexOf(const TlsSlot* slot) { return ~slot->index.load(std::memory_order_acquire); }
bool HasIndex(const TlsSlot* slot) { return slot->index.load(std::memory_order_acquire) != 0; }

// Relies on critical sections being recursive: a destructor called under the lock can enter
// SetValue on the same thread without blocking itself.
class LockGuard {
public:
    LockGuard() { EnterCriticalSection(&g_lock); }
    ~LockGuard() { LeaveCriticalSection(&g_lock); }
};

bool AllocateLocked(TlsSlot* slot, Destructor destructor) {
    if (g_slotCount >= kMaxSlots) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return false;
    }
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return false;
    slot->destructor = destructor;
    // Stored after the destructor and with release order, so a thread that sees the index without
    // the lock sees the destructor too. TLS_OUT_OF_INDEXES was ruled out above, so the complement
    // cannot be 0.
    slot->index.store(~index, std::memory_order_release);
    g_slots[g_slotCount++] = slot;
    return true;
}

}  // namespace

namespace Internal {
TlsSlot* RecordSlot() { return &g_recordSlot; }
CRITICAL_SECTION* Lock() { return &g_lock; }
bool IsInitialized() { return g_initialized.load(std::memory_order_acquire); }
// The exchange lets exactly one of several racing callers get true.
bool MarkInitialized() { return !g_initialized.exchange(true, std::memory_order_acq_rel); }
Thread::ThreadRecord* RawCurrentRecord() {
    return HasIndex(&g_recordSlot) ? static_cast<Thread::ThreadRecord*>(TlsGetValue(IndexOf(&g_recordSlot))) : nullptr;
}
}  // namespace Internal

bool AllocateSlot(TlsSlot* slot, Destructor destructor) {
    Thread::InitializeMainThread();
    LockGuard guard;
    return AllocateLocked(slot, destructor);
}

bool EnsureSlot(TlsSlot* slot, Destructor destructor) {
    Thread::InitializeMainThread();
    if (HasIndex(slot)) return true;
    LockGuard guard;
    // Tested again under the lock, so that two threads racing on first use do not allocate two
    // indexes for one slot.
    if (!HasIndex(slot)) AllocateLocked(slot, destructor);
    return HasIndex(slot);
}

void* GetValue(TlsSlot* slot) { return HasIndex(slot) ? TlsGetValue(IndexOf(slot)) : nullptr; }

void* GetOrCreate(TlsSlot* slot, Creator creator, Destructor destructor) {
    if (HasIndex(slot)) {
        if (void* value = TlsGetValue(IndexOf(slot))) return value;
    } else if (!EnsureSlot(slot, destructor)) {
        return nullptr;
    }
    // Runs without the lock, so a creator may take its time or use other slots.
    void* value = creator(nullptr);
    SetValue(slot, value);
    return value;
}

void SetValue(TlsSlot* slot, void* value) {
    if (!HasIndex(slot)) return;
    TlsSetValue(IndexOf(slot), value);
    // A thread with a record leaves its values to RunDestructors; noting them here as well would
    // destroy them twice.
    if (!slot->destructor || !value || Internal::RawCurrentRecord()) return;
    const uint32_t tid = GetCurrentThreadId();
    LockGuard guard;
    if (!g_pending) g_pending = new std::vector<PendingDestructor>;
    for (const PendingDestructor& entry : *g_pending) {
        // The same value set twice must not be destroyed twice.
        if (entry.threadId == tid && entry.value == value && entry.destructor == slot->destructor) return;
    }
    g_pending->push_back(PendingDestructor{tid, value, slot->destructor});
}

void RunDestructors() {
    if (!Internal::IsInitialized()) return;
    LockGuard guard;
    // The count is read anew each round, so a slot that a destructor allocates is visited too.
    for (uint32_t i = 0; i < g_slotCount; ++i) {
        TlsSlot* slot = g_slots[i];
        if (!slot->destructor) continue;
        if (void* value = TlsGetValue(IndexOf(slot))) slot->destructor(value);
    }
}

void RunPendingDestructors(uint32_t threadId) {
    LockGuard guard;
    if (!g_pending) return;
    size_t i = 0;
    while (i < g_pending->size()) {
        if ((*g_pending)[i].threadId != threadId) {
            ++i;
            continue;
        }
        // Copied and removed before the call, since the destructor may append to the vector and
        // move its storage. With thread ids 7, 9, 7 and thread 7 ending, the last entry moves to
        // the front, is run next, and only 9 stays.
        const PendingDestructor entry = (*g_pending)[i];
        (*g_pending)[i] = g_pending->back();  // the moved entry is examined next
        g_pending->pop_back();
        if (entry.destructor) entry.destructor(entry.value);
    }
}

void ShutdownModule() {
    LockGuard guard;
    if (!g_pending) return;
    std::vector<PendingDestructor> all;
    // Emptying the shared list first keeps a destructor that sets a value from growing the vector
    // being iterated.
    all.swap(*g_pending);
    for (const PendingDestructor& entry : all) {
        if (entry.destructor) entry.destructor(entry.value);
    }
}

void TlsCallback(DWORD reason) {
    if (!Internal::IsInitialized()) return;
    if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) RunPendingDestructors(GetCurrentThreadId());
}

size_t PendingDestructorCount() {
    LockGuard guard;
    return g_pending ? g_pending->size() : 0;
}

size_t AllocatedSlotCount() {
    LockGuard guard;
    return g_slotCount;
}

namespace {
// Stands in for the image's TLS callback: the layer calls it as any thread ends.
const bool g_callbackRegistered = (platform::RegisterThreadExitCallback(TlsCallback), true);
Using::StaticModule g_tlsModule("Velmora::ThreadLocalStorage", ShutdownModule,
                                {"Velmora::Memory", "Velmora::Thread"});
}  // namespace

}  // namespace Velmora::ThreadLocalStorage
