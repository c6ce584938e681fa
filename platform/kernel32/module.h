// Modules: the program itself and the system libraries the program looks up at run time. No code
// is loaded: a module is an entry of the layer's own table, and GetProcAddress finds the layer's
// functions registered under that module's name, or null as on a system that lacks the function.
#pragma once

#include "platform/core/win32_types.h"

// Windows declares it returning INT_PTR; here it is the generic function pointer type, so that the
// cast every caller makes to the function's real type compiles without a warning.
typedef void (*FARPROC)(void);

// NULL: the program's module (never null). Else a module of the table by file name, any case,
// ".dll" optional, folders ignored ("kernel32.dll", "ntdll.dll", "dbghelp.dll", "psapi.dll" and
// whatever other files of the layer registered); NULL with ERROR_MOD_NOT_FOUND (126) otherwise.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);

// The same table: the module's handle (a module is never unloaded here), or NULL with
// ERROR_MOD_NOT_FOUND. Flags are ignored.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// TRUE for a module of the table; FALSE with ERROR_INVALID_HANDLE otherwise.
BOOL FreeLibrary(HMODULE hLibModule);

// The registered function, or NULL with ERROR_PROC_NOT_FOUND (127) (also for ordinals); NULL with
// ERROR_MOD_NOT_FOUND for a module not in the table.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

namespace platform::modules {

// Adds a module name (lower case file name, "user32.dll") to the table; no-op when present.
// Safe from static initialisers.
void RegisterModule(const char* moduleName);
// Adds (or replaces) a function that GetProcAddress finds in that module; registers the module.
// Safe from static initialisers. Always returns true (for use in a static initialiser).
bool RegisterProc(const char* moduleName, const char* procName, void* function);

}  // namespace platform::modules

// In a .cpp of the layer: PLATFORM_EXPORT("ntdll.dll", RtlQueryElevationFlags);
#define PLATFORM_EXPORT_CAT2(a, b) a##b
#define PLATFORM_EXPORT_CAT(a, b) PLATFORM_EXPORT_CAT2(a, b)
#define PLATFORM_EXPORT(module, function)                                                      \
    static const bool PLATFORM_EXPORT_CAT(platform_export_, __COUNTER__) =                     \
        ::platform::modules::RegisterProc(module, #function, reinterpret_cast<void*>(&function))
