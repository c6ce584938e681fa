// Thread-local storage slots (TlsAlloc ...), and the thread-exit notification that stands in for
// the executable's TLS callback: Windows calls that callback when any thread ends, whoever
// started it; here a per-thread key destructor does.
#pragma once

#include "platform/core/win32_types.h"

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define TLS_MINIMUM_AVAILABLE 64

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// A new slot, whose value is null on every thread; TLS_OUT_OF_INDEXES (ERROR_NO_MORE_ITEMS) when
// all 1088 slots are taken.
DWORD TlsAlloc(void);
// The calling thread's value; sets GetLastError() to 0 on success, so a null value can be told
// from a failure (index out of range: null, ERROR_INVALID_PARAMETER).
LPVOID TlsGetValue(DWORD dwTlsIndex);
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated. The first value set on a
// thread makes that thread get the thread-exit notification.
BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
// Frees the slot; its value is forgotten on every thread. FALSE, ERROR_INVALID_PARAMETER when the
// index is not allocated.
BOOL TlsFree(DWORD dwTlsIndex);

namespace platform {

// The image's TLS callback as the layer emulates it: called with DLL_THREAD_DETACH on a thread
// that set a TLS value (or called WatchCurrentThreadExit), as that thread ends, whoever started it
// (threads of CreateThread: before their handle is signalled); and once with DLL_PROCESS_DETACH
// on the thread that runs exit(), after which threads get no more notifications. At most 16
// callbacks; registering from a static initialiser is safe. Callbacks may use TlsGetValue.
typedef void (*ThreadExitCallback)(DWORD reason);
void RegisterThreadExitCallback(ThreadExitCallback callback);

// Makes the calling thread get DLL_THREAD_DETACH when it ends, without setting a TLS value.
void WatchCurrentThreadExit();

// Inside the layer: runs the DLL_THREAD_DETACH callbacks now when the calling thread is watched
// (threads of CreateThread, before their handle is signalled), and stops watching it.
void RunThreadDetachNow();

}  // namespace platform
