// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/handle.h"

#include <unistd.h>

#include "platform/core/handles.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/thread_object.h"

namespace {
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}  // namespace

namespace platform {

bool IsCurrentProcessHandle(HANDLE handle) { return handle == kCurrentProcess; }

std::shared_ptr<KernelObject> ResolveHandle(HANDLE handle) {
    if (handle == kCurrentThread) return CurrentThreadObject();
    if (handle == kCurrentProcess) {
        SetInvalidHandleError();
        return nullptr;
    }
    return LookupHandle(handle);
}

}  // namespace platform

HANDLE GetCurrentProcess(void) { return kCurrentProcess; }

HANDLE GetCurrentThread(void) { return kCurrentThread; }

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(::getpid()); }

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    return platform::RemoveHandle(hObject) ? TRUE : FALSE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions) {
    (void)dwDesiredAccess;  // access rights are not modelled
    (void)bInheritHandle;   // handles are not inherited by child processes here
    for (HANDLE process : {hSourceProcessHandle, hTargetProcessHandle}) {
        if (process == kCurrentProcess) continue;
        // A real handle of another process: its handle table is out of reach on this system.
        if (platform::LookupHandle(process)) SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::shared_ptr<platform::KernelObject> object = platform::ResolveHandle(hSourceHandle);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = platform::InsertHandle(std::move(object));
    return TRUE;
}
