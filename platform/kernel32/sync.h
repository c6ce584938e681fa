// Synchronisation: events, mutexes, semaphores, the wait functions, critical sections, sleeping.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

typedef LONG* LPLONG;

#define MAXIMUM_WAIT_OBJECTS 64
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298L
#endif
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SYNCHRONIZE 0x00100000u

// --- Events ---------------------------------------------------------------------------------
// A new event (manual- or auto-reset, signalled or not). A name is looked up in this process only
// (named objects are not shared between processes here): an existing event of that name gives a
// new handle to it and GetLastError() == ERROR_ALREADY_EXISTS (its flags are kept); a name used by
// another kind of object fails with ERROR_INVALID_HANDLE. Security attributes are ignored.
// NULL and the error on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
// An existing named event of this process, or NULL with ERROR_FILE_NOT_FOUND.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Signals / unsignals; FALSE with ERROR_INVALID_HANDLE when the handle is not an event.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// --- Mutexes and semaphores -------------------------------------------------------------------
// A recursive, owned mutex; naming as for events. A mutex left by a thread that ended is not
// reported as abandoned here. NULL and the error on failure.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE hMutex);
// Initial count 0..maximum, maximum > 0 (else ERROR_INVALID_PARAMETER); naming as for events.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCWSTR lpName);
// Adds lReleaseCount (> 0); FALSE with ERROR_TOO_MANY_POSTS when it would pass the maximum (the
// count is then unchanged). The previous count goes to lpPreviousCount when it is not null.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// --- Waiting ----------------------------------------------------------------------------------
// WAIT_OBJECT_0 when signalled (an auto-reset event is reset, a mutex owned, a semaphore counted
// down), WAIT_TIMEOUT (0x102) when dwMilliseconds passed first (never early), WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that cannot be waited on. INFINITE waits without limit.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// 1..MAXIMUM_WAIT_OBJECTS handles. Any: WAIT_OBJECT_0 + the lowest index signalled. All: returns
// WAIT_OBJECT_0 only when every object is signalled at once, and takes them together.
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_PARAMETER (count out of range, null array, the
// same object twice in a wait-all) or ERROR_INVALID_HANDLE.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// No asynchronous procedure calls exist here: the alertable forms wait like the plain ones.
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL bAlertable);

// --- Critical sections ------------------------------------------------------------------------
// Embedded by value, x86-64 size. The fields hold this layer's own lock state (a futex word, the
// owner's thread id, the recursion depth), not Windows' internal encoding. A zero-filled section
// behaves as an initialised one.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;       // 0 free, 1 held, 2 held with waiters
    LONG RecursionCount;  // entries of the owner
    HANDLE OwningThread;  // owner's thread id, 0 when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION, RTL_CRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Always TRUE. The spin count bounds the spinning before a contended Enter sleeps.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Re-entrant: the owner may enter again and must leave as often as it entered.
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when entered (free, or already owned by the caller); FALSE at once when another thread holds it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The section must not be held; it may be initialised again afterwards.
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// --- Waiting on an address --------------------------------------------------------------------
// Sleeps while the AddressSize bytes at Address equal those at CompareAddress; TRUE once woken
// (or at once when they differ), FALSE with ERROR_TIMEOUT when dwMilliseconds passed. A wake may
// be spurious: the caller checks the value again. Only 4-byte values, 4-byte aligned, are
// supported here (else FALSE with ERROR_INVALID_PARAMETER).
BOOL WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize, DWORD dwMilliseconds);
// Wakes one, or every, thread waiting on Address; one system call, none for a null Address.
void WakeByAddressSingle(PVOID Address);
void WakeByAddressAll(PVOID Address);

// --- Sleeping ---------------------------------------------------------------------------------
// Sleeps at least dwMilliseconds on the monotonic clock; 0 gives up the rest of the time slice.
// The world's "kernel32.sleep_percent" scales every other wait (at least 1 ms); it is a fault point
// ("Sleep"), and an armed fault ends the wait at once.
void Sleep(DWORD dwMilliseconds);
// As Sleep; no asynchronous procedure calls exist here, so it always returns 0.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Yields the processor; TRUE (Linux does not say whether another thread ran).
BOOL SwitchToThread(void);
