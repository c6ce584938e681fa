// Velmora::Debug capture machinery: the symbol library ("dbghelp.dll", loaded on demand), where
// threads begin, freezing and reading the other threads, call-stack walks, resolving addresses to
// modules and functions, and the loaded modules with their debug identities. The crash reporter
// and the crash log are built on it.
//
// Everything works from fixed buffers in static storage or the caller's frame (100 thread
// captures of 50 frames, 256 module records, 128 register entries), so that it keeps working when
// the heap is damaged. Only symbol resolution may allocate (inside the symbol library).
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstddef>
#include <cstdint>

namespace Velmora::Debug {

// ---- thread state ----
constexpr size_t kMaxRegisters = 128;
enum : uint8_t {
    REGISTER_PRESENT = 0x01,
    REGISTER_8 = 0x08,
    REGISTER_16 = 0x10,
    REGISTER_32 = 0x20,
    REGISTER_64 = 0x40,
};
struct RegisterEntry {
    uint8_t flags;      // REGISTER_PRESENT | the width
    char name[7];       // with its terminator
    uint8_t value[16];  // the low bytes hold the value
};
struct ThreadState {
    uintptr_t stackPointer;
    uintptr_t framePointer;
    uintptr_t instructionPointer;
    uint32_t registerCount;
    RegisterEntry registers[kMaxRegisters];
    uint32_t threadId;
    EXCEPTION_POINTERS* exceptionPointers;  // null when the state does not come from an exception
};

// Fills the state from an x86-64 context record: with the integer group RAX RBX RCX RDX RSI RDI
// R8-R15; with the control group RBP RSP RIP FLG CS; with the segment group DS ES FS GS; with the
// control group SS. Segments are 16 bits, FLG 32, the rest 64. The pointers come from the record.
void FillThreadState(ThreadState* state, const CONTEXT& context, uint32_t threadId, EXCEPTION_POINTERS* pointers);
// The reverse: every named register of the state set back into a context record (CONTEXT_AMD64
// plus the group of each register found).
void ContextFromThreadState(const ThreadState& state, CONTEXT* context);
// The value of a register entry (its low 8 bytes).
uint64_t RegisterValue(const RegisterEntry& entry);

// ---- frames and captures ----
struct StackFrame {
    uintptr_t returnAddress;
    uintptr_t framePointer;
    uintptr_t stackPointer;
    uint8_t paramsValid;
    uintptr_t params[4];
};
constexpr size_t kMaxCaptureFrames = 50;
struct ThreadCapture {
    uint32_t threadId;
    uintptr_t stackHigh;
    uintptr_t stackLow;
    uint32_t frameCount;
    StackFrame frames[kMaxCaptureFrames];
};
struct ResolvedFrame {
    StackFrame frame;
    char module[80];
    char function[256];
    uint32_t displacement;
    char file[80];
    uint32_t line;
};

// One loaded module. For an ELF object: base its load address, size its load segments' extent,
// pdbGuid the first 16 bytes of its GNU build id and pdbName its own file name (its symbols are
// in it; empty without a build id); pdbSignature, pdbAge and timeDateStamp are 0; buildStamp 0
// (the stamp is a mark of Windows images).
struct ModuleRecord {
    uintptr_t base;
    uintptr_t size;
    char name[256];
    char pdbName[256];
    uint32_t pdbSignature;
    uint8_t pdbGuid[16];
    uint32_t pdbAge;
    uint32_t timeDateStamp;
    uint32_t buildStamp;
};
constexpr size_t kMaxModules = 256;

// ---- the symbol library ----
// The twelve entries this machinery needs, and the optional minidump writer.
typedef BOOL (*MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, DWORD, const void*, const void*, const void*);
struct SymbolLibrary {
    HMODULE module;
    decltype(&StackWalk64) stackWalk64;
    decltype(&SymFunctionTableAccess64) symFunctionTableAccess64;
    decltype(&SymGetLineFromAddr64) symGetLineFromAddr64;
    decltype(&SymGetModuleBase64) symGetModuleBase64;
    decltype(&SymGetModuleInfo64) symGetModuleInfo64;
    decltype(&SymGetOptions) symGetOptions;
    decltype(&SymGetSymFromAddr64) symGetSymFromAddr64;
    decltype(&SymInitialize) symInitialize;
    decltype(&SymCleanup) symCleanup;
    decltype(&SymSetOptions) symSetOptions;
    decltype(&SymEnumerateModules64) symEnumerateModules64;
    decltype(&SymEnumerateSymbols64) symEnumerateSymbols64;
    MiniDumpWriteDumpFunction miniDumpWriteDump;  // optional: null when the library lacks it
};
// Loads "dbghelp.dll" once; null when it or one of the twelve entries is missing (a failed load
// is never retried).
const SymbolLibrary* LoadSymbolLibrary();
// The loaded library, or null; does not load.
const SymbolLibrary* GetSymbolLibrary();
void UnloadSymbolLibrary();
// Every call into the symbol library runs inside this lock.
void LockSymbolLibrary();
void UnlockSymbolLibrary();

// Walks a thread's stack from a context, one frame a step, through the symbol library's
// StackWalk64 (each step inside the library's lock).
class StackWalker {
public:
    StackWalker(const SymbolLibrary& lib, const CONTEXT& context);
    // Steps to the next frame; false at the stack's end or when the walk fails, with the
    // library's error in *error (0 when it gave none).
    bool Next(DWORD* error = nullptr);
    const STACKFRAME64& Frame() const { return m_frame; }

private:
    const SymbolLibrary& m_lib;
    CONTEXT m_context;
    STACKFRAME64 m_frame{};
};

// Bracket diagnostic work. The first begin loads the library and starts the symbol handler
// (options plus 0x214, the program folder as search path); the end that brings the count to 0
// unloads it. Both under a spin flag.
void BeginDiagnostics();
// The symbol handler's search path (the program's folder); set by the crash reporter's arming.
void SetSymbolSearchPath(const char* path);
void EndDiagnostics();
// A user that must not load the library (the crash log): counted, nothing loaded.
void AddDiagnosticsUser();
void ReleaseDiagnosticsUser();

// Once per process: loads the library, adds SYMOPT_LOAD_LINES and initialises the handler with
// the program's folder. False (library unloaded, a later call tries again) on failure.
bool InitSymbolHandler();

// ---- captures ----
// Records where threads begin (the return addresses into the thread start of CreateThread and
// _beginthreadex; this system has no _beginthread and no fibers, whose entries stay 0).
constexpr size_t kThreadBaseCount = 5;
void CaptureThreadBaseFrames();
const uintptr_t* GetThreadBaseFrames();
// True when the address is one of the thread-base table's (non-zero) entries.
bool IsThreadBaseAddress(uintptr_t address);

// Walks a stack into capture->frames (at most `limit`, at most 50) and returns the count: from
// the state when given (its first frame is the state's instruction), else the calling thread's
// own stack (without this function's frame). At most 256 steps; the walk ends at a thread-base
// address, which is not stored. Null capture: 0.
uint32_t CaptureStack(ThreadCapture* capture, uint32_t limit, const ThreadState* state);
// Fills up to `size` captures: the calling thread first, live (on the crash reporter's dump
// thread: the faulting thread's id, its stack to be taken from its saved state), then every other
// thread that could be stopped (at most 128), read while all are stopped, then all resumed.
// Returns the number filled.
uint32_t CaptureThreads(ThreadCapture* captures, uint32_t size);

// Module, function and displacement of a frame; empty texts for what is unknown. A module whose
// record has a buildStamp is resolved no further.
void ResolveFrame(const StackFrame& frame, ResolvedFrame* out);
// Every loaded module's record (through psapi) until the callback answers false. False when no
// module list could be read.
typedef bool (*ModuleCallback)(const ModuleRecord& record, void* context);
bool EnumerateModules(ModuleCallback callback, void* context);
// The record of the module at `base`, read from its mapped image; a check that fails keeps the
// fields read so far. name is left to the caller.
void ReadModuleRecord(uintptr_t base, ModuleRecord* record);
// Load segments of the mapped module at `base` (1-based index and offset of address in them):
// false when the address is in none.
bool FindLoadSegment(uintptr_t base, uintptr_t address, uint32_t* index, uintptr_t* offset);

// The exception code's name into out (40 bytes): the standard names without their prefix, else
// "unknown exception" (this system has no system message table to ask).
void GetExceptionName(uint32_t code, char* out);

enum : uint32_t { SYMBOLIZE_NO_MODULE = 1, SYMBOLIZE_NO_LINE = 2, SYMBOLIZE_NO_SYMBOL = 4 };
// Module name, "symbol+displacement", source file and line of an address; the flags say what was
// not found ("<unknown module>", "<unknown symbol>"). Texts are cut to their sizes.
uint32_t SymbolizeAddress(uintptr_t address, char* module, size_t moduleSize, char* symbol, size_t symbolSize,
                          char* file, size_t fileSize, uint32_t* line);
// The calling thread's frame-pointer chain, at most 128 frames: the return addresses after the
// first `skip`, until *count (in: capacity) is reached; *count out: how many were stored. False
// when the walk met a frame it could not read.
bool CaptureCallStack(uintptr_t* addresses, size_t* count, size_t skip);

// ---- frame lines ----
// A pointer as this system's "%p" writes it: 16 upper-case hex digits. out: 17 bytes.
char* FormatPointer(uintptr_t value, char* out);
// "<address> <module padded to 20> <function>+<displacement>[ (p1,p2,p3,p4)][ (file,line)]".
void FormatSymbolisedLine(const ResolvedFrame& frame, char* out, size_t size);
// DBG-ADDR<address>("module")
void FormatDbgAddrLine(uintptr_t address, const char* module, char* out, size_t size);
// DBG-MODULE<base size "name" "pdbName" signature {guid} age timeDateStamp[ buildStamp]>
void FormatDbgModuleLine(const ModuleRecord& record, char* out, size_t size);
// "{%08x-%04x-%04x-" then the eight last bytes as %02x, "}". out: 39 bytes.
void FormatGuid(const uint8_t guid[16], char* out);

}  // namespace Velmora::Debug
