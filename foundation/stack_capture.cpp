/*
 * Captures call stacks of the calling thread, of a saved thread state or of the whole process, and
 * turns addresses and modules into names and text lines. Register contexts pass through
 * ThreadState into CaptureStack, which steps a StackWalker over the lazily loaded dbghelp library
 * and stops at the known thread base addresses. ResolveFrame later adds module, function and line,
 * and the Format functions print them. Library state is process-wide: spin flags guard loading and
 * user counts, and a critical section serialises the calls into dbghelp. CaptureThreadBaseFrames
 * has to run first for walks to recognise where a thread begins.
 */
#include "foundation/stack_capture.h"

#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/path.h"
#include "foundation/string.h"
#include "foundation/utf.h"

namespace Velmora::Debug {
namespace {

// ---- the symbol library ----
enum LibraryState { LIBRARY_UNLOADED, LIBRARY_LOADED, LIBRARY_FAILED };
// Filled completely before g_libraryState becomes LIBRARY_LOADED, so whoever sees that state can
// read the function pointers.
SymbolLibrary g_library;
std::atomic<int> g_libraryState{LIBRARY_UNLOADED};
CRITICAL_SECTION g_symbolLock;
std::atomic<bool> g_symbolLockReady{false};
std::atomic_flag g_loadSpin = ATOMIC_FLAG_INIT;

std::atomic_flag g_diagnosticsSpin = ATOMIC_FLAG_INIT;
// Counts the users of the symbol handler; the handler is cleaned up and the library unloaded when
// it falls to zero. Guarded by g_diagnosticsSpin, as is g_handlerStarted.
int g_diagnosticsUsers = 0;
bool g_handlerStarted = false;
char g_searchPath[MAX_PATH];
// True after InitSymbolHandler succeeded. Unloading the library clears it, because a newly loaded
// library has to be initialised again.
std::atomic<bool> g_symbolHandlerReady{false};

// Not reentrant: a thread that takes a flag it already holds waits forever. Sleep(0) gives up the
// time slice so that the holder can run.
void Spin(std::atomic_flag& flag) {
    while (flag.test_and_set(std::memory_order_acquire)) Sleep(0);
}
void Unspin(std::atomic_flag& flag) { flag.clear(std::memory_order_release); }

// Creates the critical section on first use. The flag is tested again under the spin because two
// threads can both pass the first test, and a second InitializeCriticalSection would reset a lock
// already in use.
void EnsureSymbolLock() {
    if (g_symbolLockReady.load()) return;
    Spin(g_loadSpin);
    if (!g_symbolLockReady.load()) {
        InitializeCriticalSection(&g_symbolLock);
        g_symbolLockReady.store(true);
    }
    Unspin(g_loadSpin);
}

// Writes null to `out` when the export is missing, so an optional function can be looked up with
// the result ignored and tested later.
template <typename T>
bool Resolve(HMODULE module, const char* name, T* out) {
    *out = reinterpret_cast<T>(GetProcAddress(module, name));
    return *out != nullptr;
}

// ---- thread bases ----
uintptr_t g_threadBases[kThreadBaseCount];

// Records the address this routine returns to, which lies in the code that starts every
// CreateThread thread. It must not be inlined, or the return address would belong to another
// frame.
__attribute__((noinline)) DWORD RecordCreateThreadBase(LPVOID) {
    g_threadBases[0] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    return 0;
}
__attribute__((noinline)) unsigned RecordBeginThreadExBase(void*) {
    g_threadBases[1] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    return 0;
}

// ---- stack bounds of the calling thread, cached per thread ----
thread_local uintptr_t t_stackLow = 0;
// Both bounds start at 0, an empty range that holds no stack pointer, so a thread's first capture
// looks its stack up.
thread_local uintptr_t t_stackHigh = 0;

// The writable mapping around a stack pointer: the stack's bounds. False when it is not one.
bool StackBoundsAround(uintptr_t sp, uintptr_t* low, uintptr_t* high) {
    platform::exceptions::Mapping mapping{};
    if (!platform::exceptions::FindMapping(reinterpret_cast<const void*>(sp), &mapping) || !mapping.readable ||
        !mapping.writable) {
        return false;
    }
    *low = mapping.start;
    *high = mapping.end;
    return true;
}

bool ReadBytes(uintptr_t address, void* out, size_t size) {
    return platform::exceptions::ReadMemory(reinterpret_cast<const void*>(address), out, size);
}

// Keeps what follows the last '/', '\' or ':', so "C:\src\a.cpp" becomes "a.cpp". A path that ends
// in a separator gives an empty name.
void CopyFileNamePart(const char* path, char* out, size_t size) {
    const char* name = path;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
    }
    String::Copy(out, name, size);
}

struct ExceptionName {
    uint32_t code;
    const char* name;
};
const ExceptionName kNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "ACCESS_VIOLATION"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, "BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, "SINGLE_STEP"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, "FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, "FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, "FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, "FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, "FLT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, "INT_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, "PRIV_INSTRUCTION"},
    {EXCEPTION_IN_PAGE_ERROR, "IN_PAGE_ERROR"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_STACK_OVERFLOW, "STACK_OVERFLOW"},
    {EXCEPTION_INVALID_DISPOSITION, "INVALID_DISPOSITION"},
    {EXCEPTION_GUARD_PAGE, "GUARD_PAGE"},
    {EXCEPTION_INVALID_HANDLE, "INVALID_HANDLE"},
};

// Appends one register and drops it silently once the list is full. All eight bytes of the value
// are stored whatever the width; the width is only recorded in the flags.
void AddRegister(ThreadState* state, const char* name, uint8_t width, uint64_t value) {
    if (state->registerCount >= kMaxRegisters) return;
    RegisterEntry& entry = state->registers[state->registerCount++];
    std::memset(&entry, 0, sizeof(entry));
    entry.flags = static_cast<uint8_t>(REGISTER_PRESENT | width);
    String::Copy(entry.name, name, sizeof(entry.name));
    std::memcpy(entry.value, &value, sizeof(value));
}

}  // namespace

// ---- thread state ----

void FillThreadState(ThreadState* state, const CONTEXT& c, uint32_t threadId, EXCEPTION_POINTERS* pointers) {
    // Restarting the count lets one ThreadState be reused for many threads, as CaptureThreads
    // does.
    state->registerCount = 0;
    state->stackPointer = static_cast<uintptr_t>(c.Rsp);
    state->framePointer = static_cast<uintptr_t>(c.Rbp);
    state->instructionPointer = static_cast<uintptr_t>(c.Rip);
    // Each CONTEXT_ constant also contains the processor's own bit, so a plain non-zero test would
    // be true for any AMD64 context. Comparing with the full constant proves that the group itself
    // is present.
    const bool integer = (c.ContextFlags & CONTEXT_INTEGER) == CONTEXT_INTEGER;
    const bool control = (c.ContextFlags & CONTEXT_CONTROL) == CONTEXT_CONTROL;
    const bool segments = (c.ContextFlags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS;
    if (integer) {
        const struct {
            const char* name;
            DWORD64 value;
        } integers[] = {{"RAX", c.Rax}, {"RBX", c.Rbx}, {"RCX", c.Rcx}, {"RDX", c.Rdx}, {"RSI", c.Rsi},
                        {"RDI", c.Rdi}, {"R8", c.R8},   {"R9", c.R9},   {"R10", c.R10}, {"R11", c.R11},
                        {"R12", c.R12}, {"R13", c.R13}, {"R14", c.R14}, {"R15", c.R15}};
        for (const auto& r : integers) AddRegister(state, r.name, REGISTER_64, r.value);
    }
    if (control) {
        AddRegister(state, "RBP", REGISTER_64, c.Rbp);
        AddRegister(state, "RSP", REGISTER_64, c.Rsp);
        AddRegister(state, "RIP", REGISTER_64, c.Rip);
        AddRegister(state, "FLG", REGISTER_32, c.EFlags);
        AddRegister(state, "CS", REGISTER_16, c.SegCs);
    }
    if (segments) {
        AddRegister(state, "DS", REGISTER_16, c.SegDs);
        AddRegister(state, "ES", REGISTER_16, c.SegEs);
        AddRegister(state, "FS", REGISTER_16, c.SegFs);
        AddRegister(state, "GS", REGISTER_16, c.SegGs);
    }
    // SS belongs to the control group but is listed after the segment registers, so the list ends
    // with it.
    if (control) AddRegister(state, "SS", REGISTER_16, c.SegSs);
    state->threadId = threadId;
    state->exceptionPointers = pointers;
}

uint64_t RegisterValue(const RegisterEntry& entry) {
    uint64_t value = 0;
    std::memcpy(&value, entry.value, sizeof(value));
    return value;
}

// Rebuilds a CONTEXT from the named register list, the reverse of FillThreadState. Only groups
// with at least one register found in the list are added to ContextFlags, and names in neither
// table are ignored.
void ContextFromThreadState(const ThreadState& state, CONTEXT* c) {
    std::memset(c, 0, sizeof(*c));
    c->ContextFlags = CONTEXT_AMD64;
    const struct {
        const char* name;
        DWORD64* target;
        DWORD group;
    } table64[] = {{"RAX", &c->Rax, CONTEXT_INTEGER}, {"RBX", &c->Rbx, CONTEXT_INTEGER}, {"RCX", &c->Rcx, CONTEXT_INTEGER},
                   {"RDX", &c->Rdx, CONTEXT_INTEGER}, {"RSI", &c->Rsi, CONTEXT_INTEGER}, {"RDI", &c->Rdi, CONTEXT_INTEGER},
                   {"R8", &c->R8, CONTEXT_INTEGER},   {"R9", &c->R9, CONTEXT_INTEGER},   {"R10", &c->R10, CONTEXT_INTEGER},
                   {"R11", &c->R11, CONTEXT_INTEGER}, {"R12", &c->R12, CONTEXT_INTEGER}, {"R13", &c->R13, CONTEXT_INTEGER},
                   {"R14", &c->R14, CONTEXT_INTEGER}, {"R15", &c->R15, CONTEXT_INTEGER}, {"RBP", &c->Rbp, CONTEXT_CONTROL},
                   {"RSP", &c->Rsp, CONTEXT_CONTROL}, {"RIP", &c->Rip, CONTEXT_CONTROL}};
    const struct {
        const char* name;
        WORD* target;
        DWORD group;
    } table16[] = {{"CS", &c->SegCs, CONTEXT_CONTROL}, {"DS", &c->SegDs, CONTEXT_SEGMENTS}, {"ES", &c->SegEs, CONTEXT_SEGMENTS},
                   {"FS", &c->SegFs, CONTEXT_SEGMENTS}, {"GS", &c->SegGs, CONTEXT_SEGMENTS}, {"SS", &c->SegSs, CONTEXT_CONTROL}};
    // The second bound keeps the loop inside the array even when registerCount holds a larger
    // number.
    for (uint32_t i = 0; i < state.registerCount && i < kMaxRegisters; ++i) {
        const RegisterEntry& entry = state.registers[i];
        const uint64_t value = RegisterValue(entry);
        for (const auto& r : table64) {
            if (String::Equal(entry.name, r.name)) *r.target = value, c->ContextFlags |= r.group;
        }
        for (const auto& r : table16) {
            if (String::Equal(entry.name, r.name)) *r.target = static_cast<WORD>(value), c->ContextFlags |= r.group;
        }
        if (String::Equal(entry.name, "FLG")) c->EFlags = static_cast<DWORD>(value), c->ContextFlags |= CONTEXT_CONTROL;
    }
    // The pointers stand for their registers when the list lacks them.
    if (!c->Rip) c->Rip = state.instructionPointer;
    // Zero is taken as missing, so a listed RSP of 0 is replaced as well. The stack walk starts
    // from RIP, RSP and RBP and needs all three.
    if (!c->Rsp) c->Rsp = state.stackPointer;
    if (!c->Rbp) c->Rbp = state.framePointer;
}

// ---- the symbol library ----

const SymbolLibrary* LoadSymbolLibrary() {
    // Has to come before the spin below: EnsureSymbolLock takes the same flag and would wait for
    // itself.
    EnsureSymbolLock();
    Spin(g_loadSpin);
    if (g_libraryState.load() == LIBRARY_UNLOADED) {
        SymbolLibrary lib{};
        lib.module = LoadLibraryW(u"dbghelp.dll");
        bool ok = lib.module != nullptr;
        if (ok) {
            // The chain stops at the first missing export, and a library without one of these
            // functions is given up as a whole.
            ok = Resolve(lib.module, "StackWalk64", &lib.stackWalk64) &&
                 Resolve(lib.module, "SymFunctionTableAccess64", &lib.symFunctionTableAccess64) &&
                 Resolve(lib.module, "SymGetLineFromAddr64", &lib.symGetLineFromAddr64) &&
                 Resolve(lib.module, "SymGetModuleBase64", &lib.symGetModuleBase64) &&
                 Resolve(lib.module, "SymGetModuleInfo64", &lib.symGetModuleInfo64) &&
                 Resolve(lib.module, "SymGetOptions", &lib.symGetOptions) &&
                 Resolve(lib.module, "SymGetSymFromAddr64", &lib.symGetSymFromAddr64) &&
                 Resolve(lib.module, "SymInitialize", &lib.symInitialize) &&
                 Resolve(lib.module, "SymCleanup", &lib.symCleanup) &&
                 Resolve(lib.module, "SymSetOptions", &lib.symSetOptions) &&
                 Resolve(lib.module, "SymEnumerateModules64", &lib.symEnumerateModules64) &&
                 Resolve(lib.module, "SymEnumerateSymbols64", &lib.symEnumerateSymbols64);
            // Optional: the result is ignored, so miniDumpWriteDump may be null in a library that
            // otherwise counts as loaded.
            Resolve(lib.module, "MiniDumpWriteDump", &lib.miniDumpWriteDump);
            if (!ok) FreeLibrary(lib.module);
        }
        if (ok) {
            g_library = lib;
            g_libraryState.store(LIBRARY_LOADED);
        } else {
            g_libraryState.store(LIBRARY_FAILED);
        }
    }
    Unspin(g_loadSpin);
    return g_libraryState.load() == LIBRARY_LOADED ? &g_library : nullptr;
}

// Returns the table only if it is already loaded. EndDiagnostics relies on this so that shutting
// down does not load the library just to clean it up.
const SymbolLibrary* GetSymbolLibrary() { return g_libraryState.load() == LIBRARY_LOADED ? &g_library : nullptr; }

// Frees the module and empties the table, so pointers taken from it earlier must not be called
// afterwards. A remembered failure is left as it is.
void UnloadSymbolLibrary() {
    Spin(g_loadSpin);
    if (g_libraryState.load() == LIBRARY_LOADED) {
        FreeLibrary(g_library.module);
        g_library = SymbolLibrary{};
        g_libraryState.store(LIBRARY_UNLOADED);
        g_symbolHandlerReady.store(false);
    }
    Unspin(g_loadSpin);
}

// Dbghelp is not made for calls from several threads at once, so calls into it are made between
// this and UnlockSymbolLibrary. The critical section may be entered again by the thread that holds
// it.
void LockSymbolLibrary() {
    EnsureSymbolLock();
    EnterCriticalSection(&g_symbolLock);
}
void UnlockSymbolLibrary() { LeaveCriticalSection(&g_symbolLock); }

// The path is read when BeginDiagnostics starts the handler, so it has to be set before that. Null
// is stored as an empty path, for which dbghelp receives null and uses its default search.
void SetSymbolSearchPath(const char* path) { String::Copy(g_searchPath, path ? path : "", sizeof(g_searchPath)); }

void BeginDiagnostics() {
    Spin(g_diagnosticsSpin);
    // The user is counted even when the library or handler fails to start, so each call needs its
    // EndDiagnostics. Later users skip the start unless the handler is not running, in which case
    // they try again.
    if (g_diagnosticsUsers++ == 0 || !g_handlerStarted) {
        if (const SymbolLibrary* lib = LoadSymbolLibrary()) {
            LockSymbolLibrary();
            lib->symSetOptions(lib->symGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS);
            g_handlerStarted = lib->symInitialize(GetCurrentProcess(), g_searchPath[0] ? g_searchPath : nullptr, TRUE) != FALSE;
            UnlockSymbolLibrary();
        }
    }
    Unspin(g_diagnosticsSpin);
}

StackWalker::StackWalker(const SymbolLibrary& lib, const CONTEXT& context) : m_lib(lib), m_context(context) {
    // Seeds the walk with the context's program counter, frame and stack as flat addresses.
    // StackWalk64 then updates both m_frame and m_context, so each Next continues where the last
    // one ended.
    m_frame.AddrPC.Offset = context.Rip;
    m_frame.AddrFrame.Offset = context.Rbp;
    m_frame.AddrStack.Offset = context.Rsp;
    m_frame.AddrPC.Mode = m_frame.AddrFrame.Mode = m_frame.AddrStack.Mode = AddrModeFlat;
}

bool StackWalker::Next(DWORD* error) {
    LockSymbolLibrary();
    const BOOL ok = m_lib.stackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &m_frame,
                                      &m_context, nullptr, m_lib.symFunctionTableAccess64, m_lib.symGetModuleBase64,
                                      nullptr);
    // The error is read before the lock is released, while no other call can have overwritten it.
    // False may mean the end of the stack as well as a failure.
    const DWORD walkError = ok ? 0 : GetLastError();
    UnlockSymbolLibrary();
    if (error) *error = walkError;
    return ok != FALSE;
}

void EndDiagnostics() {
    Spin(g_diagnosticsSpin);
    // The test for a positive count keeps a surplus call from driving it below zero.
    if (g_diagnosticsUsers > 0 && --g_diagnosticsUsers == 0) {
        if (const SymbolLibrary* lib = GetSymbolLibrary()) {
            if (g_handlerStarted) {
                LockSymbolLibrary();
                // Cleanup has to run before the unload below, since symCleanup lives in the
                // library being freed.
                lib->symCleanup(GetCurrentProcess());
                UnlockSymbolLibrary();
            }
            g_handlerStarted = false;
            UnloadSymbolLibrary();
        }
    }
    Unspin(g_diagnosticsSpin);
}

// Adds a user without starting the handler. If this is the first one, a later BeginDiagnostics
// finds the count at 1 but still starts the handler, because g_handlerStarted is false.
void AddDiagnosticsUser() {
    Spin(g_diagnosticsSpin);
    ++g_diagnosticsUsers;
    Unspin(g_diagnosticsSpin);
}

void ReleaseDiagnosticsUser() { EndDiagnostics(); }

// Starts the symbol handler with the executable's own folder as its search path. It does not touch
// the user count, and repeated calls return at once after a success.
bool InitSymbolHandler() {
    if (g_symbolHandlerReady.load()) return true;
    const SymbolLibrary* lib = LoadSymbolLibrary();
    if (!lib) return false;
    char folder[MAX_PATH] = {};
    WCHAR wide[MAX_PATH];
    if (GetModuleFileNameW(nullptr, wide, MAX_PATH) > 0) {
        String::Utf16ToUtf8Simple(folder, sizeof(folder), wide);
        Path::Split(folder, folder, sizeof(folder), nullptr, 0);
    }
    LockSymbolLibrary();
    lib->symSetOptions(lib->symGetOptions() | SYMOPT_LOAD_LINES);
    const bool ok = lib->symInitialize(GetCurrentProcess(), folder, TRUE) != FALSE;
    UnlockSymbolLibrary();
    if (!ok) {
        UnloadSymbolLibrary();
        return false;
    }
    g_symbolHandlerReady.store(true);
    return true;
}

// ---- thread bases ----

void CaptureThreadBaseFrames() {
    // Both threads run at once (each records its own entry): the caller waits for one start and
    // end of a thread, not two in a row.
    HANDLE first = CreateThread(nullptr, 64 * 1024, RecordCreateThreadBase, nullptr, 0, nullptr);
    HANDLE second = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 64 * 1024, RecordBeginThreadExBase, nullptr, 0, nullptr));
    for (HANDLE thread : {first, second}) {
        if (!thread) continue;
        // Waiting for both threads guarantees that their entries are written before a walk reads
        // them. A thread that could not be created leaves its entry at 0.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    // _beginthread, CreateFiber and CreateFiberEx do not exist in this system: their entries stay 0.
}

const uintptr_t* GetThreadBaseFrames() { return g_threadBases; }

bool IsThreadBaseAddress(uintptr_t address) {
    // Entries that were not recorded hold 0, so without this test a zero address would pass for a
    // thread base.
    if (address == 0) return false;
    for (uintptr_t base : g_threadBases) {
        if (base == address) return true;
    }
    return false;
}

// ---- captures ----

namespace {
// A function without a frame of its own (a leaf, or code built without frame pointers such as
// the C library's) hides its caller from the frame-pointer walk. The faulting thread unwound
// itself through the call-frame tables when the fault arrived: when that reaches further, it is
// the stack, keeping the walked frames' parameters where the two agree.
void TakeFaultStack(ThreadCapture* capture, uint32_t limit, const EXCEPTION_POINTERS* pointers) {
    ULONG_PTR unwound[kMaxCaptureFrames];
    const size_t count = platform::exceptions::GetFaultStack(pointers, unwound, limit);
    // The unwind replaces the walk only when it is longer; at equal length the walked frames win
    // because they carry parameters.
    if (count <= capture->frameCount) return;
    StackFrame walked[kMaxCaptureFrames];
    const uint32_t walkedCount = capture->frameCount;
    // The walked frames are copied aside because the loop below overwrites them in place. With A,
    // C walked and A, B, C unwound, A and C keep their parameters and B gets a zeroed frame
    // holding only its address.
    std::memcpy(walked, capture->frames, sizeof(StackFrame) * walkedCount);
    capture->frameCount = 0;
    for (size_t i = 0; i < count && capture->frameCount < limit; ++i) {
        const uintptr_t address = static_cast<uintptr_t>(unwound[i]);
        if (IsThreadBaseAddress(address)) break;
        StackFrame& frame = capture->frames[capture->frameCount++];
        std::memset(&frame, 0, sizeof(frame));
        frame.returnAddress = address;
        for (uint32_t w = 0; w < walkedCount; ++w) {
            if (walked[w].returnAddress == address) {
                frame = walked[w];
                break;
            }
        }
    }
}
}  // namespace

// Fills `capture` from a saved state, or from the calling thread when `state` is null, and returns
// the number of frames. It returns 0 for a null capture or when the symbol library cannot be
// loaded. It must stay out of line, because the live case drops exactly one frame for it.
__attribute__((noinline)) uint32_t CaptureStack(ThreadCapture* capture, uint32_t limit, const ThreadState* state) {
    if (!capture) return 0;
    capture->frameCount = 0;
    // The frame array, and the local arrays of TakeFaultStack, hold kMaxCaptureFrames entries.
    if (limit > kMaxCaptureFrames) limit = kMaxCaptureFrames;
    const SymbolLibrary* lib = LoadSymbolLibrary();
    if (!lib) return 0;
    CONTEXT context;
    const bool live = state == nullptr;
    if (state) {
        ContextFromThreadState(*state, &context);
        if (!StackBoundsAround(state->stackPointer, &capture->stackLow, &capture->stackHigh)) {
            // Unknown bounds are reported as 0 and do not stop the walk.
            capture->stackLow = capture->stackHigh = 0;
        }
    } else {
        RtlCaptureContext(&context);
        const uintptr_t sp = static_cast<uintptr_t>(context.Rsp);
        // The cached bounds are used while the stack pointer lies in them. A thread running on
        // another stack falls outside and is looked up anew; a failed lookup stores 0 for both, so
        // the next capture tries again.
        if (sp < t_stackLow || sp >= t_stackHigh) {
            if (!StackBoundsAround(sp, &t_stackLow, &t_stackHigh)) t_stackLow = t_stackHigh = 0;
        }
        capture->stackLow = t_stackLow;
        capture->stackHigh = t_stackHigh;
    }
    StackWalker walker(*lib, context);
    // A live capture starts inside this function: that first frame is not the caller's.
    uint32_t skip = live ? 1 : 0;
    // The step limit ends a walk over a damaged stack that would otherwise never finish.
    for (int step = 0; step < 256; ++step) {
        if (!walker.Next()) break;
        const STACKFRAME64& frame = walker.Frame();
        const uintptr_t pc = static_cast<uintptr_t>(frame.AddrPC.Offset);
        // Tested before the frame is stored, so the thread's start code does not appear in the
        // capture.
        if (IsThreadBaseAddress(pc)) break;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (capture->frameCount >= limit) break;
        StackFrame& out = capture->frames[capture->frameCount++];
        out.returnAddress = pc;
        out.framePointer = static_cast<uintptr_t>(frame.AddrFrame.Offset);
        out.stackPointer = static_cast<uintptr_t>(frame.AddrStack.Offset);
        out.paramsValid = 1;
        for (int i = 0; i < 4; ++i) out.params[i] = static_cast<uintptr_t>(frame.Params[i]);
    }
    if (state && state->exceptionPointers) TakeFaultStack(capture, limit, state->exceptionPointers);
    return capture->frameCount;
}

namespace {
// These buffers are shared by all calls and belong to whoever holds g_captureSpin.
DWORD g_threadIds[256];
platform::exceptions::FrozenThread g_frozen[platform::exceptions::kMaxFrozenThreads];
ThreadState g_frozenState;
std::atomic_flag g_captureSpin = ATOMIC_FLAG_INIT;
}  // namespace

// Captures the calling thread into entry 0 and other threads into the entries after it, and
// returns how many were filled. With `size` 1 only the caller is captured.
uint32_t CaptureThreads(ThreadCapture* captures, uint32_t size) {
    if (!captures || size == 0) return 0;
    Spin(g_captureSpin);
    uint32_t filled = 0;
    captures[0].threadId = platform::exceptions::FilteredThreadId();
    // Done before any thread is stopped, so the first load of the symbol library happens while the
    // other threads still run.
    CaptureStack(&captures[0], kMaxCaptureFrames, nullptr);
    filled = 1;
    const size_t total = platform::exceptions::ListThreads(g_threadIds, 256);
    // ListThreads can report more threads than the array holds, so the count is cut to the 256 ids
    // that were stored; the remaining threads are not frozen.
    const size_t listed = total < 256 ? total : 256;
    // Stop every thread first, read them all, then let them all go.
    const size_t frozen = platform::exceptions::FreezeThreads(g_threadIds, listed, g_frozen);
    for (size_t i = 0; i < frozen && filled < size; ++i) {
        ThreadCapture& capture = captures[filled++];
        // No exception pointers are passed, so CaptureStack leaves out the fault unwind; the
        // frames gathered at the freeze are compared below instead.
        FillThreadState(&g_frozenState, g_frozen[i].context, g_frozen[i].threadId, nullptr);
        capture.threadId = g_frozen[i].threadId;
        CaptureStack(&capture, kMaxCaptureFrames, &g_frozenState);
        if (g_frozen[i].frameCount <= capture.frameCount) continue;
        // The thread's own unwind reaches further (through code without frame pointers): take it.
        capture.frameCount = 0;
        for (size_t f = 0; f < g_frozen[i].frameCount && capture.frameCount < kMaxCaptureFrames; ++f) {
            const uintptr_t address = static_cast<uintptr_t>(g_frozen[i].frames[f]);
            if (IsThreadBaseAddress(address)) break;
            StackFrame& frame = capture.frames[capture.frameCount++];
            std::memset(&frame, 0, sizeof(frame));
            frame.returnAddress = address;
        }
    }
    // Every frozen thread is released here, also those that did not fit into `captures`. It comes
    // before Unspin so that no second capture starts while threads are still stopped.
    platform::exceptions::ThawThreads();
    Unspin(g_captureSpin);
    return filled;
}

// Zeroes the result first, so an empty module, function or file means that the lookup failed;
// SymbolizeAddress depends on this. Each lookup stands alone, and a missing module does not
// prevent a symbol.
void ResolveFrame(const StackFrame& frame, ResolvedFrame* out) {
    std::memset(out, 0, sizeof(*out));
    out->frame = frame;
    const SymbolLibrary* lib = LoadSymbolLibrary();
    if (!lib) return;
    const DWORD64 address = frame.returnAddress;
    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof(module);
    LockSymbolLibrary();
    const bool found = lib->symGetModuleInfo64(GetCurrentProcess(), address, &module) != FALSE;
    UnlockSymbolLibrary();
    if (found) {
        CopyFileNamePart(module.ImageName, out->module, sizeof(out->module));
        ModuleRecord record{};
        ReadModuleRecord(static_cast<uintptr_t>(module.BaseOfImage), &record);
        if (record.buildStamp != 0) return;
    }
    // The symbol's name is written directly behind the structure, so the buffer has 256 extra
    // bytes: room for the 255 characters allowed below and the terminator.
    alignas(IMAGEHLP_SYMBOL64) char buffer[sizeof(IMAGEHLP_SYMBOL64) + 256];
    IMAGEHLP_SYMBOL64* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
    std::memset(buffer, 0, sizeof(buffer));
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    symbol->MaxNameLength = 255;
    DWORD64 displacement = 0;
    LockSymbolLibrary();
    if (lib->symGetSymFromAddr64(GetCurrentProcess(), address, &displacement, symbol)) {
        String::Copy(out->function, symbol->Name, sizeof(out->function));
        out->displacement = static_cast<uint32_t>(displacement);
    }
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof(line);
    DWORD lineDisplacement = 0;
    // The file name belongs to dbghelp, so it is copied before the lock is released.
    if (lib->symGetLineFromAddr64(GetCurrentProcess(), address, &lineDisplacement, &line) && line.FileName) {
        CopyFileNamePart(line.FileName, out->file, sizeof(out->file));
        out->line = line.LineNumber;
    }
    UnlockSymbolLibrary();
}

// The image's segments and build id come from the layer's crash-safe ELF reader, which reads
// only memory it has checked and holds no lock: a module walk may run on the crash path.
void ReadModuleRecord(uintptr_t base, ModuleRecord* record) {
    // The base is set even if the image cannot be read; the other fields then keep what the caller
    // put there, so records should arrive zeroed.
    record->base = base;
    platform::dbghelp::ElfImage image;
    if (!platform::dbghelp::ReadElfImage(base, &image)) return;
    if (image.high > base) record->size = image.high - base;
    // At most 16 bytes fit: a 20-byte build id loses its last four, and an 8-byte one leaves the
    // upper half unchanged.
    std::memcpy(record->pdbGuid, image.buildId, image.buildIdSize < 16 ? image.buildIdSize : 16);
}

bool FindLoadSegment(uintptr_t base, uintptr_t address, uint32_t* index, uintptr_t* offset) {
    platform::dbghelp::ElfImage image;
    return platform::dbghelp::ReadElfImage(base, &image) &&
           platform::dbghelp::FindElfLoadSegment(image, address, index, offset);
}

namespace {
HMODULE g_moduleHandles[1024];
}

// Calls `callback` for each module until it returns false, which still counts as success. False is
// returned only when the module list could not be obtained.
bool EnumerateModules(ModuleCallback callback, void* context) {
    HMODULE psapi = LoadLibraryW(u"psapi.dll");
    if (!psapi) return false;
    decltype(&EnumProcessModules) enumModules;
    decltype(&GetModuleInformation) moduleInformation;
    decltype(&GetModuleBaseNameW) baseName;
    if (!Resolve(psapi, "EnumProcessModules", &enumModules) || !Resolve(psapi, "GetModuleInformation", &moduleInformation) ||
        !Resolve(psapi, "GetModuleBaseNameW", &baseName)) {
        FreeLibrary(psapi);
        return false;
    }
    DWORD needed = 0;
    if (!enumModules(GetCurrentProcess(), g_moduleHandles, sizeof(g_moduleHandles), &needed)) {
        FreeLibrary(psapi);
        return false;
    }
    size_t count = needed / sizeof(HMODULE);
    // `needed` is the size of the full list, not of what was stored. With 1500 modules it is 12000
    // bytes, and only the first 1024 handles are valid.
    if (count > 1024) count = 1024;
    for (size_t i = 0; i < count; ++i) {
        ModuleRecord record{};
        MODULEINFO info{};
        // A module that can no longer be queried is left out, and the walk goes on.
        if (!moduleInformation(GetCurrentProcess(), g_moduleHandles[i], &info, sizeof(info))) continue;
        WCHAR wide[256];
        if (baseName(GetCurrentProcess(), g_moduleHandles[i], wide, 256) == 0) wide[0] = 0;
        String::Utf16ToUtf8Simple(record.name, sizeof(record.name), wide);
        ReadModuleRecord(reinterpret_cast<uintptr_t>(info.lpBaseOfDll), &record);
        // The size reported by the system replaces the one ReadModuleRecord derived from the
        // image.
        record.size = info.SizeOfImage;
        static const uint8_t kZero[16] = {};
        // The debug name is set only for a module that has a build id, so an empty one marks a
        // module without it.
        if (std::memcmp(record.pdbGuid, kZero, sizeof(kZero)) != 0) String::Copy(record.pdbName, record.name, sizeof(record.pdbName));
        if (!callback(record, context)) break;
    }
    FreeLibrary(psapi);
    return true;
}

// `out` must have room for 40 bytes. Codes missing from the table get a fixed text.
void GetExceptionName(uint32_t code, char* out) {
    for (const ExceptionName& entry : kNames) {
        if (entry.code == code) {
            String::Copy(out, entry.name, 40);
            return;
        }
    }
    String::Copy(out, "unknown exception", 40);
}

// Fills all three texts whatever is found and returns one flag for each part that is missing.
// `line` may be null and is set to 0 when no line is known.
uint32_t SymbolizeAddress(uintptr_t address, char* module, size_t moduleSize, char* symbol, size_t symbolSize,
                          char* file, size_t fileSize, uint32_t* line) {
    StackFrame frame{};
    frame.returnAddress = address;
    ResolvedFrame resolved;
    ResolveFrame(frame, &resolved);
    uint32_t flags = 0;
    if (resolved.module[0]) {
        String::Copy(module, resolved.module, moduleSize);
    } else {
        flags |= SYMBOLIZE_NO_MODULE;
        String::Copy(module, "<unknown module>", moduleSize);
    }
    if (resolved.function[0]) {
        // The offset is decimal: 0x1A bytes into a function prints as "+26".
        std::snprintf(symbol, symbolSize, "%s+%u", resolved.function, resolved.displacement);
    } else {
        flags |= SYMBOLIZE_NO_SYMBOL;
        String::Copy(symbol, "<unknown symbol>", symbolSize);
    }
    if (resolved.file[0]) {
        String::Copy(file, resolved.file, fileSize);
        if (line) *line = resolved.line;
    } else {
        flags |= SYMBOLIZE_NO_LINE;
        if (fileSize) file[0] = '\0';
        if (line) *line = 0;
    }
    return flags;
}

// Follows the saved frame pointers without using dbghelp. `count` holds the capacity on entry and
// the number stored on return. False means that a frame could not be read; the addresses found
// before it are kept.
__attribute__((noinline)) bool CaptureCallStack(uintptr_t* addresses, size_t* count, size_t skip) {
    const size_t capacity = *count;
    size_t stored = 0, seen = 0;
    bool ok = true;
    uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    for (int i = 0; i < 128 && fp != 0 && stored < capacity; ++i) {
        uintptr_t pair[2];  // the caller's frame pointer, the return address
        if (!ReadBytes(fp, pair, sizeof(pair))) {
            ok = false;
            break;
        }
        if (pair[1] == 0) break;
        // With return addresses A, B, C, a `skip` of 1 and room for two, B and C are stored and
        // the walk ends. Skipped frames count towards the 128 steps but take no room.
        if (seen++ >= skip) addresses[stored++] = pair[1];
        // A saved pointer at or below the current one would loop or lead off the stack, so the
        // chain ends there, after its return address was stored.
        if (pair[0] <= fp) break;  // the chain must climb the stack
        fp = pair[0];
    }
    *count = stored;
    return ok;
}

// ---- lines ----

char* FormatPointer(uintptr_t value, char* out) {
    std::snprintf(out, 17, "%016llX", static_cast<unsigned long long>(value));
    return out;
}

void FormatSymbolisedLine(const ResolvedFrame& frame, char* out, size_t size) {
    char address[17];
    int n = std::snprintf(out, size, "%s %-20s %s+%u", FormatPointer(frame.frame.returnAddress, address), frame.module,
                          frame.function, frame.displacement);
    // snprintf returns the length the text would have had, so a value of `size` or more means it
    // was cut. Going on would make `size - n` wrap round to a huge number.
    if (n < 0 || static_cast<size_t>(n) >= size) return;
    // Frames taken from an unwind carry only an address, and their parameter list is left out.
    if (frame.frame.paramsValid) {
        char p[4][17];
        for (int i = 0; i < 4; ++i) FormatPointer(frame.frame.params[i], p[i]);
        const int more = std::snprintf(out + n, size - static_cast<size_t>(n), " (%s,%s,%s,%s)", p[0], p[1], p[2], p[3]);
        if (more < 0 || static_cast<size_t>(n + more) >= size) return;
        n += more;
    }
    if (frame.file[0] || frame.line) std::snprintf(out + n, size - static_cast<size_t>(n), " (%s,%u)", frame.file, frame.line);
}

void FormatDbgAddrLine(uintptr_t address, const char* module, char* out, size_t size) {
    char text[17];
    std::snprintf(out, size, "DBG-ADDR<%s>(\"%s\")", FormatPointer(address, text), module ? module : "");
}

void FormatGuid(const uint8_t guid[16], char* out) {
    uint32_t data1;
    uint16_t data2, data3;
    // The first three fields are read as native integers, so on a little-endian machine bytes 01
    // 02 03 04 print as 04030201. The last eight bytes print in order without a dash, giving 37
    // characters and a terminator within the 39 bytes.
    std::memcpy(&data1, guid, 4);
    std::memcpy(&data2, guid + 4, 2);
    std::memcpy(&data3, guid + 6, 2);
    int n = std::snprintf(out, 39, "{%08x-%04x-%04x-", data1, data2, data3);
    for (int i = 8; i < 16; ++i) n += std::snprintf(out + n, static_cast<size_t>(39 - n), "%02x", guid[i]);
    std::snprintf(out + n, static_cast<size_t>(39 - n), "}");
}

void FormatDbgModuleLine(const ModuleRecord& record, char* out, size_t size) {
    char base[17], guid[39];
    FormatGuid(record.pdbGuid, guid);
    int n = std::snprintf(out, size, "DBG-MODULE<%s %08llx \"%s\" \"%s\" %u %s %u %u", FormatPointer(record.base, base),
                          static_cast<unsigned long long>(record.size), record.name, record.pdbName, record.pdbSignature,
                          guid, record.pdbAge, record.timeDateStamp);
    if (n < 0 || static_cast<size_t>(n) >= size) return;
    if (record.buildStamp) n += std::snprintf(out + n, size - static_cast<size_t>(n), " %8x", record.buildStamp);
    // Checked again because the optional stamp may have filled the buffer; a line that was cut has
    // no closing '>'.
    if (n >= 0 && static_cast<size_t>(n) < size) std::snprintf(out + n, size - static_cast<size_t>(n), ">");
}

}  // namespace Velmora::Debug
