/*
 * Wraps the Win32 interlocked calls, auto-reset events and critical-section entry, and builds the
 * call-once wait on the counter functions. CallOnce pairs a release store of done with acquire
 * loads, so a caller that sees the flag set also sees what the function wrote.
 * TryEnterCriticalSection relies on CallOnce to fill g_tryEnter before it is read.
 */
#include "foundation/sync.h"

namespace Velmora::Thread {

bool CompareExchange(uint32_t* target, uint32_t exchange, uint32_t comparand) {
    return InterlockedCompareExchange(reinterpret_cast<volatile DWORD*>(target), exchange, comparand) == comparand;
}

uint32_t AtomicIncrement(uint32_t* counter) {
    return InterlockedIncrement(reinterpret_cast<volatile DWORD*>(counter));
}

uint32_t AtomicDecrement(uint32_t* counter) {
    return InterlockedDecrement(reinterpret_cast<volatile DWORD*>(counter));
}

void CallOnce(OnceFlag* flag, void (*function)(void*), void* argument) {
    if (__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE)) return;
    // The increment picks one winner: on a zeroed flag the first caller gets 1 and runs the
    // function, while the next gets 2 and falls through to the sleeping loop.
    if (AtomicIncrement(&flag->counter) == 1) {
        function(argument);
        __atomic_store_n(&flag->done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (!__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE)) Sleep(1);
}

HANDLE CreateEvent(EventHolder* holder) {
    holder->handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return holder->handle;
}

EventHolder* WaitEvent(EventHolder* holder, uint32_t timeoutMs) {
    return WaitForSingleObject(holder->handle, timeoutMs) == WAIT_OBJECT_0 ? holder : nullptr;
}

namespace {

typedef BOOL (*TryEnterFunction)(LPCRITICAL_SECTION);
OnceFlag g_tryEnterOnce;
TryEnterFunction g_tryEnter;

void ResolveTryEnter(void*) {
    // Looked up at run time: the entry point is missing from the oldest kernels the program runs on.
    g_tryEnter = reinterpret_cast<TryEnterFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "TryEnterCriticalSection")));
}

}  // namespace

CRITICAL_SECTION* TryEnterCriticalSection(CRITICAL_SECTION* section) {
    CallOnce(&g_tryEnterOnce, ResolveTryEnter, nullptr);
    // Null also stands for a missing entry point, so a caller cannot tell that from a section held
    // elsewhere.
    if (!g_tryEnter) return nullptr;
    return g_tryEnter(section) ? section : nullptr;
}

}  // namespace Velmora::Thread
