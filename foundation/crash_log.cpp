/*
 * Turns the state of a crashed or running process into readable text, sent line by line to the
 * caller's writer. One entry point claims a process-wide flag, settles which sections to write and
 * from which instruction and stack pointers, then runs them in a fixed order between two 78-dash
 * rules. Both traces take the same thread list and starting registers; one then follows saved
 * frame pointers itself, the other uses the symbol library. The thread and module lists live in
 * static arrays that have no lock of their own, so the section writers must run only while that
 * flag is held.
 */
#include "foundation/crash_log.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/string.h"

namespace Velmora::Debug {

// Defined out of line, which gives the class's vtable a single home in this translation unit.
ILogWriter::~ILogWriter() = default;

// A const array at namespace scope is private to its unit by default; the extern declarations in
// the header are what let other units link to these three.
const char kRegistersTitle[] = "x86 Registers";
const char kSymbolTraceTitle[] = "Stack Trace (Using DBGHELP.DLL)";
const char kCantReadRow[] = "<can't read from this address>";

namespace {

// Bounds a walk over a damaged or endlessly recursive stack. Skipped frames and zero-address
// frames count towards it too.
constexpr int kMaxTraceFrames = 100;
// At 16 bytes a row, the code dump is one row and the stack dump at most 64.
constexpr size_t kCodeBytes = 16;
constexpr size_t kStackBytes = 1024;
// 0 when idle, 1 while a log is being written. It also guards the static arrays below.
std::atomic<int> g_crashLogRunning{0};

// Static, so these lists take no room on the reporting thread's stack and need no heap while a
// crash is being reported. Each log overwrites what the one before it left.
DWORD g_traceThreads[128];
ModuleRecord g_modules[kMaxModules];
size_t g_moduleCount = 0;

// The width must stay below 80, as the terminator goes at line[width]; callers pass 40 and 78.
void Rule(ILogWriter* writer, int width) {
    char line[80];
    std::memset(line, '-', static_cast<size_t>(width));
    line[width] = '\0';
    writer->WriteLine("%s", line);
}

// Text goes through "%s", here and below, so that a percent sign in a title, path or symbol name
// is not read as a conversion.
void Title(ILogWriter* writer, const char* title) {
    writer->WriteLine("%s", "");
    Rule(writer, 40);
    writer->WriteLine("    %s", title);
    Rule(writer, 40);
    writer->WriteLine("%s", "");
}

// Packs four registers to a line. Each entry is cut to 47 characters by its own buffer, so a full
// line needs at most 188 of the 256 bytes and the running offset stays inside it.
void WriteRegisters(ILogWriter* writer, const ThreadState& state) {
    Title(writer, kRegistersTitle);
    char line[256];
    size_t used = 0;
    int inLine = 0;
    for (uint32_t i = 0; i < state.registerCount && i < kMaxRegisters; ++i) {
        const RegisterEntry& entry = state.registers[i];
        const uint64_t value = RegisterValue(entry);
        char text[48];
        // The widest flag set decides the format, and the digits match the width: 16, 8, 4 or 2.
        // An entry with none of the three flags is printed as a byte, so a value of 0x1234 would
        // show as 34.
        if (entry.flags & REGISTER_64) {
            std::snprintf(text, sizeof(text), "%9s = %16.16llx", entry.name, static_cast<unsigned long long>(value));
        } else if (entry.flags & REGISTER_32) {
            std::snprintf(text, sizeof(text), "%9s = %8.8x", entry.name, static_cast<unsigned>(value));
        } else if (entry.flags & REGISTER_16) {
            std::snprintf(text, sizeof(text), "%9s = %4.4x", entry.name, static_cast<unsigned>(value & 0xFFFF));
        } else {
            std::snprintf(text, sizeof(text), "%9s = %2.2x", entry.name, static_cast<unsigned>(value & 0xFF));
        }
        used += static_cast<size_t>(std::snprintf(line + used, sizeof(line) - used, "%s", text));
        if (++inLine == 4) {
            writer->WriteLine("%s", line);
            // The next entry is printed at offset 0 and overwrites the finished line.
            used = 0;
            inLine = 0;
        }
    }
    // Writes the last, partly filled line: ten registers give two lines of four and one of two.
    if (inLine) writer->WriteLine("%s", line);
    writer->WriteLine("%s", "");
}

// The threads a trace lists: the process's (at most 128), the reporting thread standing for the
// faulting one when the log is written on its behalf.
size_t ListTraceThreads(size_t* total) {
    // The loop below is bounded by both the returned count and 128, so a count larger than the
    // array does no harm.
    const size_t all = platform::exceptions::ListThreads(g_traceThreads, 128);
    size_t kept = 0;
    const DWORD self = GetCurrentThreadId();
    const bool onDump = platform::exceptions::OnDumpThread();
    for (size_t i = 0; i < all && i < 128; ++i) {
        if (onDump && g_traceThreads[i] == self) continue;  // the reporter's own thread is not the program's
        // Compacts the list in place; kept is at most i, so no entry is overwritten before it has
        // been read.
        g_traceThreads[kept++] = g_traceThreads[i];
    }
    *total = onDump && all > 0 ? all - 1 : all;
    // With no thread left to list, the trace still covers the faulting thread, shown as 1/1.
    if (kept == 0) {
        g_traceThreads[0] = platform::exceptions::FilteredThreadId();
        kept = 1;
        *total = 1;
    }
    return kept;
}

// The registers of a listed thread: the given state (or the caller's own frame) for the current
// thread, else the thread stopped for the moment of the read.
bool ThreadContext(DWORD threadId, const ThreadState* state, CONTEXT* context) {
    // The faulting thread is not frozen: its registers come from the given state, or from right
    // here when there is none.
    if (threadId == platform::exceptions::FilteredThreadId()) {
        if (state) {
            ContextFromThreadState(*state, context);
        } else {
            RtlCaptureContext(context);
        }
        return true;
    }
    // Anything but exactly one frozen thread counts as failure. Thawing happens on that path as
    // well, so each freeze attempt is paired with a thaw.
    platform::exceptions::FrozenThread frozen;
    if (platform::exceptions::FreezeThreads(&threadId, 1, &frozen) != 1) {
        platform::exceptions::ThawThreads();
        return false;
    }
    // The context is already copied into the local record, so the thread can run on before any
    // line is written. A lock it holds then cannot stall the writer.
    platform::exceptions::ThawThreads();
    *context = frozen.context;
    return true;
}

// The mark goes to the faulting thread, not to the one running this code; the two differ when a
// separate thread writes the log.
void ThreadHeading(ILogWriter* writer, DWORD threadId) {
    writer->WriteLine("%s", "");
    if (threadId == platform::exceptions::FilteredThreadId()) {
        writer->WriteLine("--- Thread ID: %d [Current Thread] ---", static_cast<int>(threadId));
    } else {
        writer->WriteLine("--- Thread ID: %d ---", static_cast<int>(threadId));
    }
    writer->WriteLine("%s", "");
}

// Finds the load base of the module holding an address, then its file path. The path starts as
// "<unknown>" and the base as 0, which is what the caller gets when no module is found.
void ModulePath(uintptr_t address, char* path, size_t size, uintptr_t* base) {
    String::Copy(path, "<unknown>", size);
    *base = 0;
    const SymbolLibrary* lib = GetSymbolLibrary();
    HMODULE psapi = LoadLibraryW(u"psapi.dll");
    auto fileName = psapi ? reinterpret_cast<decltype(&GetModuleFileNameExA)>(GetProcAddress(psapi, "GetModuleFileNameExA")) : nullptr;
    if (lib) {
        // DbgHelp functions are not thread-safe, so the lookup runs under the library's lock.
        LockSymbolLibrary();
        *base = static_cast<uintptr_t>(lib->symGetModuleBase64(GetCurrentProcess(), address));
        UnlockSymbolLibrary();
    } else {
        // Without the shared symbol library, the one function needed is looked up directly in the
        // DLL.
        auto getBase = reinterpret_cast<decltype(&SymGetModuleBase64)>(GetProcAddress(LoadLibraryW(u"dbghelp.dll"), "SymGetModuleBase64"));
        if (getBase) *base = static_cast<uintptr_t>(getBase(GetCurrentProcess(), address));
    }
    // On Windows a module handle is the module's load address, so the base can be passed as the
    // handle.
    if (*base && fileName) fileName(GetCurrentProcess(), reinterpret_cast<HMODULE>(*base), path, static_cast<DWORD>(size));
    if (psapi) FreeLibrary(psapi);
}

// Follows the chain of saved frame pointers in each thread, without symbols. It reaches only as
// far as the code on the stack keeps RBP as a frame pointer; a broken link ends that thread's
// trace and the next thread follows.
void WriteManualTrace(ILogWriter* writer, const ThreadState* state, int skip) {
    Title(writer, "Stack Trace (Manual)");
    writer->WriteLine("Address  Frame    Logical addr  Module");
    writer->WriteLine("%s", "");
    size_t total = 0;
    const size_t listed = ListTraceThreads(&total);
    writer->WriteLine("Showing %d/%d threads...", static_cast<int>(listed), static_cast<int>(total));
    for (size_t t = 0; t < listed; ++t) {
        const DWORD id = g_traceThreads[t];
        ThreadHeading(writer, id);
        CONTEXT context;
        if (!ThreadContext(id, state, &context)) {
            writer->WriteLine("**** Unable to retrieve thread context, error: %d", static_cast<int>(ERROR_ACCESS_DENIED));
            continue;
        }
        uintptr_t pc = static_cast<uintptr_t>(context.Rip);
        uintptr_t fp = static_cast<uintptr_t>(context.Rbp);
        // Skipping hides the logger's own frames, which are on the stack only when the faulting
        // thread is traced without a state. Other threads, and a given state, start at their first
        // frame.
        int toSkip = id == platform::exceptions::FilteredThreadId() && !state ? skip : 0;
        for (int frame = 0; frame < kMaxTraceFrames; ++frame) {
            if (toSkip > 0) {
                --toSkip;
            } else {
                char path[MAX_PATH];
                uintptr_t base = 0;
                ModulePath(pc, path, sizeof(path), &base);
                uint32_t section = 0;
                uintptr_t offset = 0;
                // An address outside any known segment is shown as 0000 with a zero offset, so the
                // row is still written.
                if (!base || !FindLoadSegment(base, pc, &section, &offset)) section = 0, offset = 0;
                writer->WriteLine("%016llX %016llX %04X:%016llX %s", static_cast<unsigned long long>(pc),
                                  static_cast<unsigned long long>(fp), section, static_cast<unsigned long long>(offset), path);
            }
            // The next frame pointer must be writable for two words and lie above this one.
            platform::exceptions::Mapping mapping{};
            // Sixteen bytes must fit before the end of the mapping: with an end of 0x7000, a frame
            // at 0x6FF0 passes and one at 0x6FF8 stops the walk.
            if (!platform::exceptions::FindMapping(reinterpret_cast<const void*>(fp), &mapping) || !mapping.writable ||
                fp + 16 > mapping.end) {
                break;
            }
            // In a standard x64 frame the word at RBP is the caller's RBP and the next one the
            // return address. The read can still fail after the check above, because other threads
            // may change the mappings meanwhile.
            uintptr_t pair[2];
            if (!platform::exceptions::ReadMemory(reinterpret_cast<const void*>(fp), pair, sizeof(pair))) break;
            pc = pair[1];
            // The stack grows down, so a caller's frame lies higher. Demanding a strictly larger
            // pointer keeps a corrupt chain from looping; a zero return address marks its end.
            if (pair[0] <= fp || pc == 0) break;
            fp = pair[0];
        }
    }
}

// Walks each thread through the symbol library and resolves each address to module, function and
// source line. A lookup that fails leaves its part of the row blank or out, and is reported only
// when CRASHLOG_SYMBOL_FAILURES is set.
void WriteSymbolTrace(ILogWriter* writer, uint32_t flags, const ThreadState* state) {
    Title(writer, kSymbolTraceTitle);
    const SymbolLibrary* lib = GetSymbolLibrary();
    // The title is already out, so the log says why this section is empty.
    if (!lib) {
        writer->WriteLine("****  Couldn't load DBGHELP.DLL, error: %d", static_cast<int>(ERROR_MOD_NOT_FOUND));
        return;
    }
    const bool failures = (flags & CRASHLOG_SYMBOL_FAILURES) != 0;
    size_t total = 0;
    const size_t listed = ListTraceThreads(&total);
    writer->WriteLine("Showing %d/%d threads...", static_cast<int>(listed), static_cast<int>(total));
    for (size_t t = 0; t < listed; ++t) {
        const DWORD id = g_traceThreads[t];
        ThreadHeading(writer, id);
        CONTEXT context;
        if (!ThreadContext(id, state, &context)) {
            writer->WriteLine("**** Unable to retrieve thread context, error: %d", static_cast<int>(ERROR_ACCESS_DENIED));
            continue;
        }
        StackWalker walker(*lib, context);
        bool firstFrame = true;
        for (int n = 0; n < kMaxTraceFrames; ++n) {
            DWORD walkError = 0;
            const bool ok = walker.Next(&walkError);
            const STACKFRAME64& frame = walker.Frame();
            if (!ok) {
                if (failures) writer->WriteLine("**** StackWalk() returned FALSE, error: %d", static_cast<int>(walkError));
                break;
            }
            // The frame is dropped but the walk goes on, still within the frame limit.
            if (frame.AddrPC.Offset == 0) {
                if (failures) writer->WriteLine("**** StackWalk() returned zero address - skipping stack frame");
                continue;
            }
            const DWORD64 pc = frame.AddrPC.Offset;
            // Above the first frame the address is a return address: its function and line are
            // those of the call before it (a call that never returns ends its caller).
            const DWORD64 lookup = firstFrame ? pc : pc - 1;
            firstFrame = false;
            IMAGEHLP_MODULE64 module{};
            module.SizeOfStruct = sizeof(module);
            // The name is stored at the tail of the structure, so the extra 256 bytes hold up to
            // 255 characters and a terminator. The array is aligned for the structure it is cast
            // to.
            alignas(IMAGEHLP_SYMBOL64) char buffer[sizeof(IMAGEHLP_SYMBOL64) + 256] = {};
            IMAGEHLP_SYMBOL64* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
            symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
            symbol->MaxNameLength = 255;
            DWORD64 displacement = 0;
            IMAGEHLP_LINE64 line{};
            line.SizeOfStruct = sizeof(line);
            DWORD lineDisplacement = 0;
            // One lock spans the three lookups. Each error code is fetched straight after its
            // call, before the next call or the unlock can replace it; the messages wait until the
            // lock is released.
            LockSymbolLibrary();
            const bool haveModule = lib->symGetModuleInfo64(GetCurrentProcess(), lookup, &module) != FALSE;
            const DWORD moduleError = haveModule ? 0 : GetLastError();
            const bool haveSymbol = lib->symGetSymFromAddr64(GetCurrentProcess(), lookup, &displacement, symbol) != FALSE;
            const DWORD symbolError = haveSymbol ? 0 : GetLastError();
            const bool haveLine = lib->symGetLineFromAddr64(GetCurrentProcess(), lookup, &lineDisplacement, &line) != FALSE;
            const DWORD lineError = haveLine ? 0 : GetLastError();
            UnlockSymbolLibrary();
            if (failures && !haveModule) writer->WriteLine("**** SymGetModuleInfo() failed, error: %d", static_cast<int>(moduleError));
            if (failures && !haveLine) writer->WriteLine("**** SymGetLineFromAddr() failed, error: %d", static_cast<int>(lineError));
            if (failures && !haveSymbol) writer->WriteLine("**** SymGetSymFromAddr() failed, error: %d", static_cast<int>(symbolError));
            // Module name (31), symbol (255), address and offset need at most 316 characters and
            // the parameters 78 more, so used stays below 640. Only the file name added last can
            // be cut short.
            char text[640];
            // Adding pc - lookup undoes the step back of one byte. For a function at 0x1000 and a
            // return address of 0x1010, the lookup at 0x100F gives 15 and the row shows +16,
            // matching the printed address.
            int used = std::snprintf(text, sizeof(text), "%016llX %-12s %s+%d", static_cast<unsigned long long>(pc),
                                     haveModule ? module.ModuleName : "", haveSymbol ? symbol->Name : "",
                                     static_cast<int>(displacement + (pc - lookup)));
            if (flags & CRASHLOG_TRACE_PARAMETERS) {
                used += std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used), " (0x%016llX,0x%016llX,0x%016llX,0x%016llX)",
                                      static_cast<unsigned long long>(frame.Params[0]), static_cast<unsigned long long>(frame.Params[1]),
                                      static_cast<unsigned long long>(frame.Params[2]), static_cast<unsigned long long>(frame.Params[3]));
            }
            if (haveLine && line.FileName) {
                std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used), " (%s,%d)", line.FileName,
                              static_cast<int>(line.LineNumber));
            }
            writer->WriteLine("%s", text);
        }
    }
}

// Returns false once the array is full; modules past kMaxModules are left out of the log.
bool CollectModule(const ModuleRecord& record, void*) {
    if (g_moduleCount >= kMaxModules) return false;
    g_modules[g_moduleCount++] = record;
    return true;
}

void WriteModules(ILogWriter* writer) {
    Title(writer, "Loaded Modules");
    // The array is static, so the count left by an earlier log has to be cleared before
    // collecting.
    g_moduleCount = 0;
    EnumerateModules(CollectModule, nullptr);
    // Sorted by load address, so an address from a trace can be placed by eye; the sort works in
    // place, without allocating.
    std::sort(g_modules, g_modules + g_moduleCount, [](const ModuleRecord& a, const ModuleRecord& b) { return a.base < b.base; });
    char line[768];
    for (size_t i = 0; i < g_moduleCount; ++i) {
        FormatDbgModuleLine(g_modules[i], line, sizeof(line));
        writer->WriteLine("%s", line);
    }
}

// Stops after the first unreadable row, which is itself written. A bad stack pointer thus costs
// one line rather than 64.
void WriteDump(ILogWriter* writer, uintptr_t start, size_t bytes) {
    char row[128];
    for (size_t at = 0; at < bytes; at += 16) {
        const bool readable = FormatDumpRow(start + at, row, sizeof(row));
        writer->WriteLine("%s", row);
        if (!readable) break;
    }
}

}  // namespace

// A full row is 18 characters of address, 52 of hex and 16 of text, so 87 bytes with the
// terminator. The buffer must hold at least 71, because only the text column is cut to fit.
bool FormatDumpRow(uintptr_t address, char* out, size_t size) {
    uint8_t bytes[16];
    int used = std::snprintf(out, size, "%016llX: ", static_cast<unsigned long long>(address));
    // ReadMemory reports a bad address as a failure, where reading it directly would fault inside
    // the crash report. The 16 bytes count as one unit: if they cannot be read together, none are
    // shown.
    if (!platform::exceptions::ReadMemory(reinterpret_cast<const void*>(address), bytes, sizeof(bytes))) {
        std::snprintf(out + used, size - static_cast<size_t>(used), "%s", kCantReadRow);
        return false;
    }
    for (int g = 0; g < 4; ++g) {
        used += std::snprintf(out + used, size - static_cast<size_t>(used), "%02X %02X %02X %02X  ", bytes[g * 4],
                              bytes[g * 4 + 1], bytes[g * 4 + 2], bytes[g * 4 + 3]);
    }
    // Leaves one byte for the terminator written below.
    for (int i = 0; i < 16 && static_cast<size_t>(used) + 1 < size; ++i) {
        out[used++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    out[used] = '\0';
    return true;
}

// Runs the chosen sections in a fixed order, whatever the order of the flag bits.
void WriteCrashLog(uint32_t flags, ILogWriter* writer, int skip, const ThreadState* state) {
    if (!writer) return;
    int expected = 0;
    // Taken after the null check, so a call without a writer does not claim the flag. The atomic
    // exchange lets one caller through, and a second returns at once instead of waiting, which
    // also holds if writing a log crashes and leads back here.
    if (!g_crashLogRunning.compare_exchange_strong(expected, 1)) return;
    // Paired with the release at the end. There is no return in between, so a new early exit below
    // must release this and reset the flag.
    AddDiagnosticsUser();
    // Bit 0x1 replaces the caller's other bits rather than adding to them. With a state the result
    // is 0x6A0000 | 0x110000 = 0x7B0000, and CRASHLOG_SYMBOL_FAILURES is off.
    if (flags == 0 || (flags & 0x1)) flags = CRASHLOG_DEFAULT | (state ? static_cast<uint32_t>(CRASHLOG_DEFAULT_WITH_STATE) : 0u);
    uintptr_t ip, sp;
    if (state) {
        ip = state->instructionPointer;
        sp = state->stackPointer;
    } else {
        CONTEXT own;
        RtlCaptureContext(&own);
        ip = static_cast<uintptr_t>(own.Rip);
        sp = static_cast<uintptr_t>(own.Rsp);
        // Cleared even when asked for by name: without a state, both would describe this function
        // and not the caller's problem.
        flags &= ~static_cast<uint32_t>(CRASHLOG_REGISTERS | CRASHLOG_CODE_BYTES);
        ++skip;
    }
    Rule(writer, 78);
    if ((flags & CRASHLOG_REGISTERS) && state) WriteRegisters(writer, *state);
    if (flags & CRASHLOG_MANUAL_TRACE) WriteManualTrace(writer, state, skip);
    if (flags & CRASHLOG_SYMBOL_TRACE) WriteSymbolTrace(writer, flags, state);
    if (flags & CRASHLOG_MODULES) WriteModules(writer);
    if (flags & (CRASHLOG_CODE_BYTES | CRASHLOG_STACK_BYTES)) {
        Title(writer, "Memory Dump");
        if (flags & CRASHLOG_CODE_BYTES) {
            writer->WriteLine("Code: %d bytes starting at (EIP = %016llX)", static_cast<int>(kCodeBytes),
                              static_cast<unsigned long long>(ip));
            writer->WriteLine("%s", "");
            WriteDump(writer, ip, kCodeBytes);
            writer->WriteLine("%s", "");
            writer->WriteLine("%s", "");
        }
        if (flags & CRASHLOG_STACK_BYTES) {
            writer->WriteLine("Stack: %d bytes starting at (ESP = %016llX)", static_cast<int>(kStackBytes),
                              static_cast<unsigned long long>(sp));
            writer->WriteLine("%s", "");
            // Dumps upwards from the stack pointer, towards the callers' frames, as the stack
            // grows down.
            WriteDump(writer, sp, kStackBytes);
            writer->WriteLine("%s", "");
            writer->WriteLine("%s", "");
        }
    }
    Rule(writer, 78);
    ReleaseDiagnosticsUser();
    // Cleared last, once the static arrays are no longer in use, so that the next log can start.
    g_crashLogRunning.store(0);
}

}  // namespace Velmora::Debug
