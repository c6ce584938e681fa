// Interlocked operations: every one is a full barrier (sequentially consistent), and each returns
// what Win32's does: Increment/Decrement the new value, Exchange/CompareExchange/ExchangeAdd and
// And/Or/Xor the initial value. Overloads for unsigned 32-bit targets exist, as in C++ on Windows.
#pragma once

#include "platform/core/win32_types.h"

// Maps the Win32 interlocked functions onto the compiler's __atomic builtins for 32-bit, 64-bit
// and pointer targets. The builtin chosen fixes the return value: add_fetch and sub_fetch give the
// value after the change, the fetch_ forms and exchange the value before it. The compare-exchange
// functions return their own Comparand, which the builtin overwrites on a mismatch.
inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Of several threads counting down together, only the one that takes the count from 1 to 0 gets 0
// back, which is what reference counting relies on.
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // The false asks for the strong form, which does not fail spuriously, so a result equal to the
    // passed Comparand proves the store took place. With Comparand 5 and Exchange 9, a target of 5
    // becomes 9 and returns 5; a target of 7 stays and returns 7.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;  // on failure the builtin stored the value found
}
// Adding 5 to 10 leaves 15 and returns 10. A negative Value subtracts.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// The returned old bits tell the caller whether a flag was already set.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

// Unsigned 32-bit counters (DWORD, UINT).
inline DWORD InterlockedIncrement(DWORD volatile* Addend) {
    return __atomic_add_fetch(Addend, 1u, __ATOMIC_SEQ_CST);
}
// Unsigned, so 0 goes to 0xFFFFFFFF; a test for a result below zero can never succeed.
inline DWORD InterlockedDecrement(DWORD volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1u, __ATOMIC_SEQ_CST);
}
inline DWORD InterlockedExchange(DWORD volatile* Target, DWORD Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline DWORD InterlockedCompareExchange(DWORD volatile* Destination, DWORD Exchange, DWORD Comparand) {
    // Comparand is a by-value copy, so the builtin's write to it does not reach the caller's
    // variable.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline DWORD InterlockedExchangeAdd(DWORD volatile* Addend, DWORD Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

// 64-bit.
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

// Pointers.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    // Swapping in null lets exactly one thread take over the old pointer.
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    // Only the addresses are compared, not what they point to.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

// A full memory barrier.
inline void MemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// A spin-wait hint to the processor.
inline void YieldProcessor(void) { __builtin_ia32_pause(); }
