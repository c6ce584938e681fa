/*
 * Answers questions about the process's loaded modules from the module list that dbghelp keeps.
 * EnumProcessModules refreshes that list and hands out load addresses as handles. The other
 * queries pass such a handle to Lookup, which checks the process and finds the module's record,
 * then copy out the part they want. Failures set the last error and return FALSE or 0.
 */
#include "platform/psapi/psapi.h"

#include <cstring>

#include "platform/core/win32_errors.h"
#include "platform/dbghelp/loaded_modules.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/module.h"

namespace {

bool Lookup(HANDLE process, HMODULE handle, platform::dbghelp::LoadedModule* out) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(handle);
    // The handle must be the exact load address: for a module at 0x400000, the handle 0x400010 is
    // refused even if ModuleFor finds the module around it.
    if (!platform::dbghelp::ModuleFor(base, out) || out->base != base) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Copies at most size - 1 characters and always terminates them. With size 4, "libm.so" becomes
// "lib" and the result is 3, the terminator not counted.
DWORD CopyNarrow(const char* text, LPSTR out, DWORD size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD length = static_cast<DWORD>(std::strlen(text));
    if (length >= size) length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

}  // namespace

BOOL EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded) {
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const size_t count = platform::dbghelp::RefreshModules();
    // Only whole handles fit: with 8-byte handles, a cb of 20 leaves room for 2. A null array
    // gives room 0, so the call just reports the size needed.
    const size_t room = lphModule ? cb / sizeof(HMODULE) : 0;
    platform::dbghelp::LoadedModule module;
    for (size_t i = 0; i < count && i < room && platform::dbghelp::ModuleAt(i, &module); ++i) {
        lphModule[i] = reinterpret_cast<HMODULE>(module.base);
    }
    // Counts the modules in the list, not those stored, so a caller whose array was too small can
    // allocate this much and ask again.
    if (lpcbNeeded) *lpcbNeeded = static_cast<DWORD>(count * sizeof(HMODULE));
    return TRUE;
}

BOOL GetModuleInformation(HANDLE hProcess, HMODULE hModule, LPMODULEINFO lpmodinfo, DWORD cb) {
    // The caller's record is checked before the process and handle, so a short cb is reported
    // first even when the handle is bad too.
    if (!lpmodinfo || cb < sizeof(MODULEINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    platform::dbghelp::LoadedModule module;
    if (!Lookup(hProcess, hModule, &module)) return FALSE;
    lpmodinfo->lpBaseOfDll = reinterpret_cast<LPVOID>(module.base);
    lpmodinfo->SizeOfImage = static_cast<DWORD>(module.size);
    lpmodinfo->EntryPoint = nullptr;
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize) {
    platform::dbghelp::LoadedModule module;
    return Lookup(hProcess, hModule, &module) ? CopyNarrow(module.name, lpBaseName, nSize) : 0;
}

DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize) {
    platform::dbghelp::LoadedModule module;
    if (!Lookup(hProcess, hModule, &module)) return 0;
    if (!lpBaseName || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // File names of loaded objects are taken byte by byte (they are ASCII in practice).
    DWORD length = 0;
    // The bound keeps one place for the terminator. The cast stops a byte such as 0xE9 from being
    // sign-extended to 0xFFE9 where char is signed.
    for (const char* c = module.name; *c && length + 1 < nSize; ++c) lpBaseName[length++] = static_cast<unsigned char>(*c);
    lpBaseName[length] = u'\0';
    return length;
}

DWORD GetModuleFileNameExA(HANDLE hProcess, HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    platform::dbghelp::LoadedModule module;
    return Lookup(hProcess, hModule, &module) ? CopyNarrow(module.path, lpFilename, nSize) : 0;
}

PLATFORM_EXPORT("psapi.dll", EnumProcessModules);
PLATFORM_EXPORT("psapi.dll", GetModuleInformation);
PLATFORM_EXPORT("psapi.dll", GetModuleBaseNameW);
PLATFORM_EXPORT("psapi.dll", GetModuleBaseNameA);
PLATFORM_EXPORT("psapi.dll", GetModuleFileNameExA);
