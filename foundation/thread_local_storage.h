// The base runtime's thread-local storage module ("Velmora::ThreadLocalStorage"): per-thread
// values whose destructors run when the thread ends, whether it was started here or by anyone
// else (the standard library, WinINet, other libraries).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace Velmora::ThreadLocalStorage {

typedef void (*Destructor)(void* value);
typedef void* (*Creator)(void* argument);

// A static object of its user, allocated on first use. The OS index is kept complemented, so a
// zero-initialised slot has none yet. Constant-initialised: usable from any static initializer.
struct TlsSlot {
    std::atomic<uint32_t> index{0};
    Destructor destructor = nullptr;
};

// At most this many slots exist; the next allocation fails.
constexpr uint32_t kMaxSlots = 128;

// The calling thread's value, creating it with creator(null) when the slot has none (a creator
// that returns null is asked again next time). Null when no slot can be had.
void* GetOrCreate(TlsSlot* slot, Creator creator, Destructor destructor);
// The calling thread's value, or null.
void* GetValue(TlsSlot* slot);
// Sets the calling thread's value. On a thread not started here a value with a destructor is
// remembered, and its destructor runs when that thread ends.
void SetValue(TlsSlot* slot, void* value);
// Allocates the slot's index (false when the system has none left or kMaxSlots are in use).
bool AllocateSlot(TlsSlot* slot, Destructor destructor);
// Allocates the slot only if it has no index yet; true when it has one afterwards.
bool EnsureSlot(TlsSlot* slot, Destructor destructor);

// Calls every registered destructor on the calling thread's non-null values (values stay set).
// Runs under the TLS lock: a destructor must not wait for another thread that uses this module.
void RunDestructors();
// Runs and forgets the remembered destructors of a thread not started here.
void RunPendingDestructors(uint32_t threadId);
// The module's shutdown: runs every remembered destructor, whatever its thread.
void ShutdownModule();
// Thread-exit notification: DLL_THREAD_DETACH and DLL_PROCESS_DETACH run the ending thread's
// remembered destructors.
void TlsCallback(DWORD reason);

// Number of remembered destructors, and of slots allocated so far (diagnostics).
size_t PendingDestructorCount();
size_t AllocatedSlotCount();

}  // namespace Velmora::ThreadLocalStorage
