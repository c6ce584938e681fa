// PSAPI: the process's module list, loaded at run time (GetProcAddress on "psapi.dll"). Modules
// are the process's loaded ELF objects; a module handle here is the object's load address, not a
// handle of kernel32's module table. Only the current process can be asked (another process:
// FALSE with ERROR_ACCESS_DENIED).
#pragma once

#include "platform/core/win32_types.h"

typedef struct _MODULEINFO {
    LPVOID lpBaseOfDll;
    DWORD SizeOfImage;
    LPVOID EntryPoint;  // NULL: not recorded here
} MODULEINFO, *LPMODULEINFO;

// Up to cb / sizeof(HMODULE) handles, the executable first; *lpcbNeeded the bytes all would take.
BOOL EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded);
// FALSE with ERROR_INVALID_HANDLE for a handle that is no module's load address.
BOOL GetModuleInformation(HANDLE hProcess, HMODULE hModule, LPMODULEINFO lpmodinfo, DWORD cb);
// The file name part / the full native path; the length copied (cut to nSize - 1), 0 on failure.
DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize);
DWORD GetModuleFileNameExA(HANDLE hProcess, HMODULE hModule, LPSTR lpFilename, DWORD nSize);
