// Unhandled exceptions: the process's top-level exception filter, fed by the processor faults and
// traps Linux delivers as signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT), each turned
// into the exception record and x86-64 context record Windows would give the filter. Also the
// debugger output, and the layer's own help for crash diagnostics: reads of memory that may not be
// mapped, guarded calls (the __try/__except of this system) and freezing the other threads of the
// process to read their registers.
//
// How a fault is handled: the faulting thread's handler (on its alternate signal stack when it has
// one) copies the machine state and hands it to the dump thread, made when the filter is set, and
// waits. The dump thread runs the filter, where everything is allowed (files, symbols, processes);
// while it does, platform::exceptions::FilteredThreadId() names the faulting thread. The filter
// normally ends the process. When it returns EXCEPTION_CONTINUE_SEARCH or
// EXCEPTION_EXECUTE_HANDLER, the fault takes its default action (the process dies of the signal);
// EXCEPTION_CONTINUE_EXECUTION resumes the thread with the context record's registers. A second
// thread that faults while the filter runs waits there until the process ends, so the first
// report is never cut short.
#pragma once

#include "platform/core/win32_types.h"

// ---- exception codes ----
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_NONCONTINUABLE_EXCEPTION 0xC0000025u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define EXCEPTION_INVALID_DISPOSITION 0xC0000026u
#define EXCEPTION_GUARD_PAGE 0x80000001u
#define EXCEPTION_INVALID_HANDLE 0xC0000008u
// abort() (and so std::terminate): the code the C runtime's fatal exit reports.
#define STATUS_FATAL_APP_EXIT 0x40000015u

#define EXCEPTION_MAXIMUM_PARAMETERS 15

// Filter answers.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;  // the faulting instruction (a breakpoint: the int3 itself)
    DWORD NumberParameters;
    // Access violation: [0] 0 read, 1 write, 8 execute; [1] the address accessed.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// ---- the x86-64 context record (integer, control and segment groups; no vector state) ----
#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2u)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4u)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8u)
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x10u)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)
#define CONTEXT_ALL (CONTEXT_FULL | CONTEXT_SEGMENTS | CONTEXT_DEBUG_REGISTERS)

typedef struct _CONTEXT {
    DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    DWORD ContextFlags;
    DWORD MxCsr;
    WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD EFlags;
    DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG (*PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* ExceptionInfo);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Installs the filter (null: none; faults then take their default action) and returns the one it
// replaces. The first non-null filter installs the signal handlers, starts the dump thread and
// gives the calling thread an alternate signal stack; a thread without one cannot report its own
// stack overflow (platform::exceptions::PrepareThread gives it one).
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// The calling thread's registers at the call: Rip is the return address into the caller, Rsp and
// Rbp the caller's (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS).
void RtlCaptureContext(PCONTEXT ContextRecord);

// There is no debugger channel here: the text goes to standard error as it is.
void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace platform::exceptions {

// On the dump thread while it runs the filter: the faulting thread's id; elsewhere the caller's.
DWORD FilteredThreadId();
// True on the dump thread.
bool OnDumpThread();
// Gives the calling thread an alternate signal stack (64 KiB) when it has none. False when no
// memory could be mapped.
bool PrepareThread();

// Copies size bytes at address into buffer without faulting; false (nothing promised of buffer)
// when any byte is not readable. No allocation.
bool ReadMemory(const void* address, void* buffer, size_t size);
// The mapping that holds address: its bounds and whether it is readable and writable. False when
// no mapping holds it. No allocation.
struct Mapping {
    ULONG_PTR start;
    ULONG_PTR end;
    bool readable;
    bool writable;
    bool executable;
};
bool FindMapping(const void* address, Mapping* out);

// Runs function(argument) and returns true; a fault inside it (on this thread) abandons it and
// returns false instead, as __try/__except would. Nothing it held is released.
bool TryCall(void (*function)(void*), void* argument);

// The faulting thread's call stack as its own unwinder saw it when the fault arrived (through
// the objects' call-frame tables, so also through functions without a frame): the exception
// address first, then return addresses. Only for the exception the filter is handling now
// (pointers as the filter got them); 0 otherwise.
size_t GetFaultStack(const EXCEPTION_POINTERS* pointers, ULONG_PTR* frames, size_t max);

// ---- freezing the other threads ----
constexpr size_t kMaxFrozenThreads = 128;
// Ids of the process's threads (the kernel's, as GetCurrentThreadId gives them; the layer's thread
// reaper is not one), at most max of them, in ascending order; returns how many the process has
// in all. No allocation.
size_t ListThreads(DWORD* ids, size_t max);
constexpr size_t kMaxFrozenFrames = 64;
struct FrozenThread {
    DWORD threadId;
    CONTEXT context;  // its registers where the stop signal found it
    // Its call stack from there, unwound by the thread itself through the objects' call-frame
    // tables (so also through code built without frame pointers, the C library's): the
    // instruction first, then return addresses. 0 when it could not be unwound.
    size_t frameCount;
    ULONG_PTR frames[kMaxFrozenFrames];
};
// Stops each listed thread (not the caller, not the dump thread, at most kMaxFrozenThreads) with
// the layer's stop signal and records its registers; a thread that does not answer within
// kFreezeAnswerMs (it blocks the signal) is left out. Returns the number stopped, written to out.
// The stopped threads wait inside the signal handler until ThawThreads. No allocation once the
// stop handler is installed (on the first call).
constexpr unsigned kFreezeAnswerMs = 100;
size_t FreezeThreads(const DWORD* ids, size_t count, FrozenThread* out);
// Lets every thread the last FreezeThreads stopped run on, and waits until each has left the
// handler (at most kFreezeAnswerMs each).
void ThawThreads();

}  // namespace platform::exceptions
