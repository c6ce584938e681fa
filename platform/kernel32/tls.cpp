// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// TLS slots are this layer's own table: a process-wide generation per slot (odd while allocated)
// and, per thread, a growable array of (generation, value). A value counts only while its
// generation is the slot's current one, so TlsFree forgets the slot's value on every thread
// without touching them. The arrays are plain thread-local pointers, freed by the per-thread key
// destructor after the thread-exit callbacks ran: those callbacks may still read their values.
#include "platform/kernel32/tls.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/win32_errors.h"

namespace platform {
namespace {

constexpr DWORD kSlotCount = 1088;  // Windows' limit: 64 plus 1024 expansion slots
constexpr int kMaxCallbacks = 16;

struct Entry {
    uint32_t generation;
    void* value;
};

std::atomic<uint32_t> g_generation[kSlotCount];  // odd: allocated
std::mutex g_allocLock;

thread_local Entry* t_values = nullptr;
thread_local DWORD t_capacity = 0;
thread_local bool t_watched = false;

std::atomic<ThreadExitCallback> g_callbacks[kMaxCallbacks];
std::atomic<int> g_callbackCount{0};
std::atomic<bool> g_processDetached{false};
std::once_flag g_atexitOnce;

void CallCallbacks(DWORD reason) {
    const int count = std::min(g_callbackCount.load(), kMaxCallbacks);
    for (int i = 0; i < count; ++i) {
        if (ThreadExitCallback callback = g_callbacks[i].load()) callback(reason);
    }
}

void FreeValues() {
    std::free(t_values);
    t_values = nullptr;
    t_capacity = 0;
}

void OnThreadExit(void*) {
    t_watched = false;
    if (!g_processDetached.load()) CallCallbacks(DLL_THREAD_DETACH);
    // A callback that set a value again re-armed the key: the C library calls us once more.
    if (!t_watched) FreeValues();
}

pthread_key_t ExitKey() {
    static pthread_key_t key = [] {
        pthread_key_t made;
        if (::pthread_key_create(&made, OnThreadExit) != 0) std::abort();
        return made;
    }();
    return key;
}

void OnProcessExit() {
    g_processDetached.store(true);
    CallCallbacks(DLL_PROCESS_DETACH);
}

bool Grow(DWORD index) {
    DWORD capacity = t_capacity ? t_capacity : 64;
    while (capacity <= index) capacity *= 2;
    if (capacity > kSlotCount) capacity = kSlotCount;
    auto* grown = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    if (!grown) return false;
    if (t_values) std::memcpy(grown, t_values, t_capacity * sizeof(Entry));
    std::free(t_values);
    t_values = grown;
    t_capacity = capacity;
    return true;
}

}  // namespace

void RegisterThreadExitCallback(ThreadExitCallback callback) {
    std::call_once(g_atexitOnce, [] { std::atexit(OnProcessExit); });
    const int slot = g_callbackCount.fetch_add(1);
    if (slot >= kMaxCallbacks) {
        std::abort();  // a fixed, small table: more callbacks is a fault of the layer's user
    }
    g_callbacks[slot].store(callback);
}

void WatchCurrentThreadExit() {
    if (t_watched) return;
    t_watched = true;
    ::pthread_setspecific(ExitKey(), reinterpret_cast<void*>(1));
}

void RunThreadDetachNow() {
    if (!t_watched) return;
    t_watched = false;
    ::pthread_setspecific(ExitKey(), nullptr);
    if (!g_processDetached.load()) CallCallbacks(DLL_THREAD_DETACH);
    if (!t_watched) FreeValues();
}

}  // namespace platform

DWORD TlsAlloc(void) {
    std::lock_guard<std::mutex> guard(platform::g_allocLock);
    for (DWORD index = 0; index < platform::kSlotCount; ++index) {
        const uint32_t generation = platform::g_generation[index].load();
        if ((generation & 1) == 0) {
            platform::g_generation[index].store(generation + 1);
            return index;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

LPVOID TlsGetValue(DWORD dwTlsIndex) {
    if (dwTlsIndex >= platform::kSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    if (dwTlsIndex >= platform::t_capacity) return nullptr;
    const platform::Entry& entry = platform::t_values[dwTlsIndex];
    if (entry.generation != platform::g_generation[dwTlsIndex].load(std::memory_order_relaxed)) return nullptr;
    return entry.value;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (dwTlsIndex >= platform::kSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint32_t generation = platform::g_generation[dwTlsIndex].load(std::memory_order_relaxed);
    if ((generation & 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwTlsIndex >= platform::t_capacity && !platform::Grow(dwTlsIndex)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    platform::WatchCurrentThreadExit();
    platform::t_values[dwTlsIndex] = platform::Entry{generation, lpTlsValue};
    return TRUE;
}

BOOL TlsFree(DWORD dwTlsIndex) {
    if (dwTlsIndex >= platform::kSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(platform::g_allocLock);
    const uint32_t generation = platform::g_generation[dwTlsIndex].load();
    if ((generation & 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::g_generation[dwTlsIndex].store(generation + 1);
    return TRUE;
}
