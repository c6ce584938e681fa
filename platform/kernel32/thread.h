// Threads: creation (CreateThread and the C runtime's _beginthreadex), thread handles that are
// signalled when the thread ends (any number of waiters), exit codes, ids, priorities, affinity.
#pragma once

#include <stdint.h>

#include "platform/core/win32_types.h"

typedef DWORD_PTR* PDWORD_PTR;

typedef DWORD (*PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Starts a thread running lpStartAddress(lpParameter). dwStackSize 0: the default stack; else,
// with STACK_SIZE_PARAM_IS_A_RESERVATION or without, the stack's reservation (at least 256 KiB:
// the C library's own calls need more stack here than on Windows). CREATE_SUSPENDED: the thread
// waits for ResumeThread before it runs. *lpThreadId (when not null) gets the kernel thread id.
// Returns the thread handle (close it with CloseHandle; the thread runs on), or NULL with
// ERROR_NOT_ENOUGH_MEMORY (8) when no thread can be made, ERROR_INVALID_PARAMETER for a null
// start address. Fault point "CreateThread" (also for _beginthreadex).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// The C runtime's form: the handle as an integer, 0 on failure (errno EAGAIN or EINVAL, and the
// Win32 error as for CreateThread).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*),
                         void* arglist, unsigned initflag, unsigned* thrdaddr);
// Ends the calling thread with the exit code (its handle becomes signalled); does not return.
[[noreturn]] void ExitThread(DWORD dwExitCode);
[[noreturn]] void _endthreadex(unsigned retval);

// Lowers the suspend count of a thread made with CREATE_SUSPENDED; returns the previous count
// (0: it was running), or (DWORD)-1 with ERROR_INVALID_HANDLE. Running threads cannot be
// suspended here.
DWORD ResumeThread(HANDLE hThread);

// STILL_ACTIVE (259) while the thread runs, then its exit code. FALSE with ERROR_INVALID_HANDLE
// for a handle that is not a thread.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// The kernel's thread id (gettid) of the calling thread / of a thread handle (0 with
// ERROR_INVALID_HANDLE on failure).
DWORD GetCurrentThreadId(void);
DWORD GetThreadId(HANDLE Thread);

// One of the THREAD_PRIORITY_* values (else FALSE, ERROR_INVALID_PARAMETER). The value is recorded
// and read back by GetThreadPriority; the thread's nice value follows it as far as the process
// may change it (raising needs privileges Linux may not grant).
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// The recorded priority, or THREAD_PRIORITY_ERROR_RETURN with ERROR_INVALID_HANDLE.
int GetThreadPriority(HANDLE hThread);

// Binds the thread to the processors in the mask (a subset of the process mask, not 0; else 0
// with ERROR_INVALID_PARAMETER); returns the previous mask, 0 on failure. Setting the mask this
// layer applied last costs no system call.
DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);
// The processors this process may run on and the processors of the system (the first 64).
// hProcess must be the current process (else FALSE, ERROR_INVALID_HANDLE).
BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                            PDWORD_PTR lpSystemAffinityMask);
