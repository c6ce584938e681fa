// The loaded ELF objects of the process (the executable, its shared libraries, the vDSO), the
// layer's stand-in for Windows' loaded-module list: psapi and dbghelp both answer from it. A
// module's handle is its load address (the address of its ELF header).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dbghelp/elf_image.h"

namespace platform::dbghelp {

constexpr size_t kMaxModules = 256;

struct LoadedModule {
    uintptr_t base;  // lowest address of its first load segment, page-aligned
    size_t size;     // extent of all load segments
    uintptr_t bias;  // added to the file's virtual addresses
    char path[256];  // native path; the executable's from /proc/self/exe
    const char* name;  // file name part of path
    uint8_t buildId[kMaxBuildIdSize];
    size_t buildIdSize;  // 0: the object has no GNU build-id note
    size_t loadCount;
    struct {
        uintptr_t start;  // in memory
        size_t size;
    } loads[kMaxLoadSegments];
};

// Reads the process's modules again (dl_iterate_phdr, each image through ReadElfImageHeaders);
// returns how many, at most kMaxModules.
size_t RefreshModules();
// A copy of module i of the last refresh (refreshing first when there was none); false past the end.
bool ModuleAt(size_t index, LoadedModule* out);
// The module whose load extent holds address (refreshing once when none does).
bool ModuleFor(uintptr_t address, LoadedModule* out);

// The function symbol of the module's ELF file (.symtab, else .dynsym) that holds address; name
// demangled when `demangle` is set (without its parameter list). False when none does.
bool FindSymbol(const LoadedModule& module, uintptr_t address, bool demangle, char* name, size_t nameSize,
                uintptr_t* symbolAddress, size_t* symbolSize);
// Every defined function symbol of the module, in file order, until the callback answers false.
typedef bool (*SymbolCallback)(const char* name, uintptr_t address, size_t size, void* context);
bool EnumerateSymbols(const LoadedModule& module, SymbolCallback callback, void* context);

}  // namespace platform::dbghelp
