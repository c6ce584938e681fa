// The base runtime's lock-free and event primitives: full-barrier counters, the call-once flag,
// auto-reset events and a polled critical-section entry. Reference counts, one-time set-up and
// worker wake-ups throughout the program are built on these.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Velmora::Thread {

// Full-barrier compare-and-swap: true when *target held comparand, which is then replaced by
// exchange; false leaves *target unchanged.
bool CompareExchange(uint32_t* target, uint32_t exchange, uint32_t comparand);
// Full-barrier increment / decrement; both return the new value (0 from a decrement means the
// caller owns the destruction).
uint32_t AtomicIncrement(uint32_t* counter);
uint32_t AtomicDecrement(uint32_t* counter);

// Zero-initialised means "not done". An owner that clears done again must clear counter too, or
// later callers wait for ever.
struct OnceFlag {
    uint8_t done;
    uint32_t counter;
};

// Runs function(argument) exactly once per flag: the first caller runs it, every other caller
// sleeps 1 ms at a time until it has finished. The function must not throw (a throw leaves the
// flag undone and the other callers waiting for ever); no caller of the base runtime throws.
void CallOnce(OnceFlag* flag, void (*function)(void*), void* argument);

struct EventHolder {
    HANDLE handle;
};

// Makes an unnamed auto-reset event, not signalled, stores it in the holder and returns it (null
// and GetLastError on failure).
HANDLE CreateEvent(EventHolder* holder);
// Waits up to timeoutMs (INFINITE: no limit). The holder when the event was signalled (which
// consumes the signal); null on time-out or failure.
EventHolder* WaitEvent(EventHolder* holder, uint32_t timeoutMs);

// Enters the section when no other thread holds it: the section when entered, else null.
CRITICAL_SECTION* TryEnterCriticalSection(CRITICAL_SECTION* section);

}  // namespace Velmora::Thread
