/*
 * Keeps a process-wide table of named modules and their functions, and answers the Win32 module
 * calls from it without loading anything. Registration fills the table; lookups normalise the
 * given name, find the entry and return its address as the handle, which GetProcAddress and
 * FreeLibrary later match against the table. One mutex guards the names and functions, and entries
 * are never removed, so a handle stays valid after the lock is released.
 */
#include "platform/kernel32/module.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/thread.h"
#include "platform/kernel32/time.h"

namespace platform::modules {
namespace {

// A handle is the address of one of these, so an entry must stay where it is for as long as the
// process runs.
struct Module {
    std::string name;  // lower case, "" for the program
    std::map<std::string, void*> procs;
};

// The program stands outside byName, so it cannot be found by name; a null module name yields it.
struct Table {
    std::mutex lock;
    Module program;
    std::map<std::string, std::unique_ptr<Module>> byName;
};

// Built on first use, so registrations work whatever order the static initialisers run in, and
// never deleted, so it also outlives static destructors.
Table& TheTable() {
    static Table* table = [] {
        auto* made = new Table;  // registrations come from static initialisers of any file
        for (const char* name : {"kernel32.dll", "ntdll.dll", "dbghelp.dll", "psapi.dll"}) {
            made->byName[name] = std::make_unique<Module>(Module{name, {}});
        }
        return made;
    }();
    return *table;
}

// "C:\Windows\system32\KERNEL32" -> "kernel32.dll".
std::string NormalName(const std::string& given) {
    std::string name = given.substr(given.find_last_of("\\/") == std::string::npos ? 0 : given.find_last_of("\\/") + 1);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A name with a dot keeps its extension: "kernel32.exe" stays as it is and does not match
    // "kernel32.dll".
    if (name.find('.') == std::string::npos) name += ".dll";
    return name;
}

std::string Narrow(LPCWSTR wide) {
    std::string narrow;
    for (; *wide; ++wide) narrow.push_back(*wide < 0x80 ? static_cast<char>(*wide) : '?');  // module names are ASCII
    return narrow;
}

HMODULE AsHandle(Module* module) { return reinterpret_cast<HMODULE>(module); }

HMODULE Find(const std::string& given) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.byName.find(NormalName(given));
    if (found == table.byName.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return AsHandle(found->second.get());
}

// The module behind a handle, or null; the caller holds the table lock.
Module* FromHandleLocked(Table& table, HMODULE handle) {
    // Compares addresses and never dereferences the handle, so an arbitrary value such as 0x1234
    // just yields null.
    if (handle == AsHandle(&table.program)) return &table.program;
    for (auto& [name, module] : table.byName) {
        if (AsHandle(module.get()) == handle) return module.get();
    }
    return nullptr;
}

}  // namespace

void RegisterModule(const char* moduleName) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::string name = NormalName(moduleName);
    auto& slot = table.byName[name];
    if (!slot) slot = std::make_unique<Module>(Module{name, {}});
}

bool RegisterProc(const char* moduleName, const char* procName, void* function) {
    RegisterModule(moduleName);
    Table& table = TheTable();
    // Taken only after RegisterModule has released it, since std::mutex is not recursive. The
    // entry is still there because nothing erases modules.
    std::lock_guard<std::mutex> guard(table.lock);
    table.byName[NormalName(moduleName)]->procs[procName] = function;
    return true;
}

}  // namespace platform::modules

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    // Needs no lock: the address of the program's entry is fixed once the table exists.
    if (!lpModuleName) return platform::modules::AsHandle(&platform::modules::TheTable().program);
    return platform::modules::Find(lpModuleName);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return GetModuleHandleA(nullptr);
    return platform::modules::Find(platform::modules::Narrow(lpModuleName));
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::modules::Find(lpLibFileName);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::modules::Find(platform::modules::Narrow(lpLibFileName));
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) { return LoadLibraryW(lpLibFileName); }

BOOL FreeLibrary(HMODULE hLibModule) {
    platform::modules::Table& table = platform::modules::TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!platform::modules::FromHandleLocked(table, hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // There is no reference count, so the handle keeps working after this call.
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    platform::modules::Table& table = platform::modules::TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    platform::modules::Module* module = platform::modules::FromHandleLocked(table, hModule);
    if (!module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // An ordinal (a value below 65536 in place of a name) is never in the table.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // The range check above must come first, as this lookup builds a std::string by reading
    // through the pointer. Function names match case-sensitively.
    auto found = module->procs.find(lpProcName);
    if (found == module->procs.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(found->second);
}

// Functions the program looks up at run time because older systems lack them.
PLATFORM_EXPORT("kernel32.dll", TryEnterCriticalSection);
PLATFORM_EXPORT("kernel32.dll", InitializeCriticalSectionAndSpinCount);
PLATFORM_EXPORT("kernel32.dll", GetTickCount64);
PLATFORM_EXPORT("kernel32.dll", SwitchToThread);
