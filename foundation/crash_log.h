// Velmora::Debug crash log: the human-readable sections of a crash (registers, stack traces,
// loaded modules, memory), written line by line through an ILogWriter.
#pragma once

#include <cstdint>

#include "foundation/stack_capture.h"

namespace Velmora::Debug {

// A line sink: each WriteLine is one line (the writer adds its own line end).
class ILogWriter {
public:
    virtual ~ILogWriter();
    virtual void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Crash-log flags.
enum : uint32_t {
    CRASHLOG_REGISTERS = 0x10000,
    CRASHLOG_SYMBOL_TRACE = 0x20000,
    CRASHLOG_TRACE_PARAMETERS = 0x40000,
    CRASHLOG_MANUAL_TRACE = 0x80000,
    CRASHLOG_CODE_BYTES = 0x100000,
    CRASHLOG_STACK_BYTES = 0x200000,
    CRASHLOG_MODULES = 0x400000,
    CRASHLOG_SYMBOL_FAILURES = 0x80000000u,
    // Flags 0 (or with bit 0x1): both traces, stack bytes and modules; with a state also
    // registers and code bytes.
    CRASHLOG_DEFAULT = 0x6A0000,
    CRASHLOG_DEFAULT_WITH_STATE = 0x110000,
};

// Section titles and texts, kept as the report has always written them.
extern const char kRegistersTitle[];     // "x86 Registers"
extern const char kSymbolTraceTitle[];   // "Stack Trace (Using DBGHELP.DLL)"
extern const char kCantReadRow[];        // "<can't read from this address>"

// Writes 78 '-', the selected sections (registers, trace by frame pointers, trace through the
// symbol library, loaded modules, memory dump), 78 '-'. Without a state the pointers are the
// caller's own, registers and code bytes are left out and one more frame is skipped. One crash
// log at a time: a call that finds another running writes nothing.
void WriteCrashLog(uint32_t flags, ILogWriter* writer, int skip, const ThreadState* state);

// One row of a memory dump: "<address>: " then four groups of "%02X %02X %02X %02X  " then the
// bytes as text ('.' for what is not printable); false (and the unreadable-row text) when the
// 16 bytes cannot be read.
bool FormatDumpRow(uintptr_t address, char* out, size_t size);

}  // namespace Velmora::Debug
