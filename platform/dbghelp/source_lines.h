// Source lines of the process's loaded modules, read from their DWARF line tables through
// elfutils' libdwfl: the layer's answer to SymGetLineFromAddr64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dbghelp/loaded_modules.h"

namespace platform::dbghelp {

struct SourceLine {
    char file[1024];       // as recorded by the build, with "dir/../" steps folded away
    unsigned line;
    uintptr_t address;     // first instruction of the line's row (at or below the address looked up)
};

// The line row of the module's debug information that holds the address: for code inlined into
// its caller, the inlined code's own file and line, as the line table records it. False when
// the module has no file, no line table, or no row for the address. Thread-safe; the module's
// debug information is opened on its first lookup and kept for the life of the process.
bool FindSourceLine(const LoadedModule& module, uintptr_t address, SourceLine* out);

// "build/../bootstrapper/x.cpp" -> "bootstrapper/x.cpp", "a/./b" -> "a/b"; a leading ".." that
// has nothing to fold stays. In place.
void FoldPath(char* path);

}  // namespace platform::dbghelp
