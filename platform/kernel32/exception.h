// Raising exceptions. Structured exception handling does not exist here: the one code the program
// raises on purpose, the debugger's thread-naming convention, names the thread; any other code
// ends the process with a message.
#pragma once

#include "platform/core/win32_types.h"

#define EXCEPTION_NONCONTINUABLE 0x1u
#define MS_VC_EXCEPTION_SET_THREAD_NAME 0x406D1388u

// The thread-naming record, as the program fills it; RaiseException takes it as its argument words.
#pragma pack(push, 8)
typedef struct tagTHREADNAME_INFO {
    DWORD dwType;      // 0x1000
    LPCSTR szName;     // the name
    DWORD dwThreadID;  // the thread, (DWORD)-1 for the caller
    DWORD dwFlags;     // 0
} THREADNAME_INFO;
#pragma pack(pop)

// 0x406D1388 with at least 3 argument words {0x1000, name, thread id[, flags]} (as separate words,
// or a THREADNAME_INFO cast to words): names the thread (the caller for id (DWORD)-1 or its own
// id, else another thread of this process) as Linux allows, cut to 15 bytes, and returns. Any
// other exception: writes "RaiseException: unhandled exception 0x%08X" to standard error and aborts.
void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments);
