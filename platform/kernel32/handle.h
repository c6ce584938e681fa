// Handles: closing, duplicating, and the pseudo handles of the current process and thread.
#pragma once

#include <memory>

#include "platform/core/win32_types.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Closes a handle; the object lives on while other handles or waiters hold it. FALSE with
// ERROR_INVALID_HANDLE (6) for an unknown or already closed handle. Pseudo handles: TRUE, no effect.
BOOL CloseHandle(HANDLE hObject);

// Same-process duplication: *lpTargetHandle becomes a new handle to the same object (a real handle
// for the pseudo handle of the current thread). Both process handles must name this process
// (another process: FALSE, ERROR_NOT_SUPPORTED). DUPLICATE_CLOSE_SOURCE closes the source, also
// on failure. Access and inheritance are not modelled. FALSE and the error on failure.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);

// Pseudo handles, valid only in the calling process / thread, never closed.
HANDLE GetCurrentProcess(void);
HANDLE GetCurrentThread(void);
DWORD GetCurrentProcessId(void);

namespace platform {

class KernelObject;

// For the layer's functions: the object behind a handle, the pseudo handle of the current thread
// included; null with ERROR_INVALID_HANDLE for anything else (the current process's pseudo handle
// too, until process objects exist).
std::shared_ptr<KernelObject> ResolveHandle(HANDLE handle);

// Whether the handle names the calling process (its pseudo handle).
bool IsCurrentProcessHandle(HANDLE handle);

}  // namespace platform
