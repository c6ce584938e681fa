// Velmora::Debug minidump: a dump of the process written by the symbol library's
// MiniDumpWriteDump on a thread of its own. This system's symbol library does not offer that
// entry (a dump Windows debuggers read cannot be made from an ELF process), so no dump file is
// ever written here; the call still keeps its rules.
#pragma once

#include <windows.h>

namespace Velmora::Debug {

// Writes the dump to path with the comment as a user stream (the first call's comment stays for
// every later dump). False, and no file made, when the symbol library lacks MiniDumpWriteDump or
// another dump is being written.
bool WriteMinidump(const char* path, const char* comment, EXCEPTION_POINTERS* pointers);

}  // namespace Velmora::Debug
