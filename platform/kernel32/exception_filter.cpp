// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/exception_filter.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/core/unicode.h"
#include "platform/kernel32/exception.h"
#include "platform/kernel32/thread_object.h"

namespace {

// The signals that stand for a Windows exception. The same list is used to install the handlers,
// to put back the default actions and to keep these signals open on the dump thread.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr size_t kDumpThreadStackSize = 1024 * 1024;
// Faults this close to the stack pointer are taken for a stack overflow.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// The kernel's thread id, the number that tgkill and /proc/self/task use, not a pthread_t.
pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A function, since SIGRTMIN is a run-time value in glibc and cannot initialise a constant.
int FreezeSignal() { return SIGRTMIN + 5; }

// Atomic because FaultHandler and the dump thread read it without taking a lock.
std::atomic<PTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::once_flag g_handlersOnce;
// Held while arming, so two callers cannot both find g_dumpTid zero and start two dump threads.
std::mutex g_armLock;

// The dump thread and the one request it serves at a time.
std::atomic<pid_t> g_dumpTid{0};
sem_t g_dumpRequest;
sem_t g_dumpDone;
sem_t g_dumpStarted;  // posted once the dump thread's id is known
// The faulting thread fills this before posting g_dumpRequest and reads the answer after
// g_dumpDone; the semaphores order the accesses. The pointers lead into the faulting thread's
// handler frame and are valid only while it waits there.
struct DumpRequest {
    EXCEPTION_POINTERS* pointers;
    DWORD threadId;
    LONG answer;
};
DumpRequest g_request;
// True while the filter is running on the dump thread; FilteredThreadId uses it to decide whether
// g_request describes a current fault.
std::atomic<bool> g_serving{false};
// Taken by the first thread whose fault goes to the filter; never given back once the filter
// lets the fault take its default action.
std::atomic<int> g_reporting{0};

// The reporting thread's own unwind of its stack, taken in its handler.
constexpr size_t kMaxFaultFrames = 72;
void* g_faultFrames[kMaxFaultFrames];
size_t g_faultFrameCount = 0;
// Non-null only while the reporting thread waits for the filter. GetFaultStack compares against
// it, so a record from elsewhere is not paired with these frames.
const EXCEPTION_POINTERS* g_faultPointers = nullptr;

// Where a fault on this thread jumps to while TryCall runs; null outside such a call.
thread_local sigjmp_buf* t_guard = nullptr;
thread_local bool t_hasAlternateStack = false;

// Repeats after a short write or an interruption; after another error the rest of the text is
// dropped.
void WriteAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        size -= static_cast<size_t>(written);
    }
}

WORD ReadSegment(int which) {
    unsigned short value = 0;
    switch (which) {
        case 0: __asm__ volatile("mov %%ds, %0" : "=r"(value)); break;
        case 1: __asm__ volatile("mov %%es, %0" : "=r"(value)); break;
        default: __asm__ volatile("mov %%ss, %0" : "=r"(value)); break;
    }
    return value;
}

// Fields not assigned below stay zero, so a reader can rely on the general registers, segments,
// flags and MxCsr but finds no other floating-point state.
void ContextFromUcontext(const ucontext_t* uc, CONTEXT* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
    const greg_t* g = uc->uc_mcontext.gregs;
    ctx->ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    ctx->Rax = static_cast<DWORD64>(g[REG_RAX]);
    ctx->Rbx = static_cast<DWORD64>(g[REG_RBX]);
    ctx->Rcx = static_cast<DWORD64>(g[REG_RCX]);
    ctx->Rdx = static_cast<DWORD64>(g[REG_RDX]);
    ctx->Rsi = static_cast<DWORD64>(g[REG_RSI]);
    ctx->Rdi = static_cast<DWORD64>(g[REG_RDI]);
    ctx->Rbp = static_cast<DWORD64>(g[REG_RBP]);
    ctx->Rsp = static_cast<DWORD64>(g[REG_RSP]);
    ctx->R8 = static_cast<DWORD64>(g[REG_R8]);
    ctx->R9 = static_cast<DWORD64>(g[REG_R9]);
    ctx->R10 = static_cast<DWORD64>(g[REG_R10]);
    ctx->R11 = static_cast<DWORD64>(g[REG_R11]);
    ctx->R12 = static_cast<DWORD64>(g[REG_R12]);
    ctx->R13 = static_cast<DWORD64>(g[REG_R13]);
    ctx->R14 = static_cast<DWORD64>(g[REG_R14]);
    ctx->R15 = static_cast<DWORD64>(g[REG_R15]);
    ctx->Rip = static_cast<DWORD64>(g[REG_RIP]);
    ctx->EFlags = static_cast<DWORD>(g[REG_EFL]);
    // Three 16-bit selectors packed in one word: CS in bits 0-15, GS in 16-31, FS in 32-47. A low
    // half of 0x00000033 gives CS 0x33 and GS 0.
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    ctx->SegCs = static_cast<WORD>(csgsfs & 0xFFFF);
    ctx->SegGs = static_cast<WORD>((csgsfs >> 16) & 0xFFFF);
    ctx->SegFs = static_cast<WORD>((csgsfs >> 32) & 0xFFFF);
    // The data segments are the same for every thread of the process.
    ctx->SegDs = ReadSegment(0);
    ctx->SegEs = ReadSegment(1);
    ctx->SegSs = ReadSegment(2);
    if (uc->uc_mcontext.fpregs) ctx->MxCsr = uc->uc_mcontext.fpregs->mxcsr;
}

// Puts back the general registers, Rip and the flags, which take effect when the signal handler
// returns. Changes a filter makes to segments or MxCsr are not carried over.
void UcontextFromContext(const CONTEXT* ctx, ucontext_t* uc) {
    greg_t* g = uc->uc_mcontext.gregs;
    g[REG_RAX] = static_cast<greg_t>(ctx->Rax);
    g[REG_RBX] = static_cast<greg_t>(ctx->Rbx);
    g[REG_RCX] = static_cast<greg_t>(ctx->Rcx);
    g[REG_RDX] = static_cast<greg_t>(ctx->Rdx);
    g[REG_RSI] = static_cast<greg_t>(ctx->Rsi);
    g[REG_RDI] = static_cast<greg_t>(ctx->Rdi);
    g[REG_RBP] = static_cast<greg_t>(ctx->Rbp);
    g[REG_RSP] = static_cast<greg_t>(ctx->Rsp);
    g[REG_R8] = static_cast<greg_t>(ctx->R8);
    g[REG_R9] = static_cast<greg_t>(ctx->R9);
    g[REG_R10] = static_cast<greg_t>(ctx->R10);
    g[REG_R11] = static_cast<greg_t>(ctx->R11);
    g[REG_R12] = static_cast<greg_t>(ctx->R12);
    g[REG_R13] = static_cast<greg_t>(ctx->R13);
    g[REG_R14] = static_cast<greg_t>(ctx->R14);
    g[REG_R15] = static_cast<greg_t>(ctx->R15);
    g[REG_RIP] = static_cast<greg_t>(ctx->Rip);
    g[REG_EFL] = static_cast<greg_t>(ctx->EFlags);
}

// The exception Windows would raise for this signal.
void RecordFromSignal(int sig, const siginfo_t* info, const ucontext_t* uc, CONTEXT* ctx, EXCEPTION_RECORD* record) {
    // Zeroed flags mean a continuable exception; SIGABRT alone sets another value below.
    std::memset(record, 0, sizeof(*record));
    record->ExceptionAddress = reinterpret_cast<PVOID>(ctx->Rip);
    const uintptr_t accessed = reinterpret_cast<uintptr_t>(info->si_addr);
    switch (sig) {
        case SIGSEGV: {
            // The x86 page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            const uint64_t error = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
            record->ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
            record->NumberParameters = 2;
            // Windows codes the access as 0 for a read, 1 for a write and 8 for an execute. Error
            // 0x4 gives 0, 0x6 gives 1 and 0x14 gives 8; the fetch bit is tested first.
            record->ExceptionInformation[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
            record->ExceptionInformation[1] = accessed;
            // A positive si_code means the kernel raised the fault rather than a process sending
            // the signal. With Rsp at 0x7FFC00010000, a push touching 0x7FFC0000FFF8 is 8 bytes
            // away and counts as overflow. Addresses below 64 KB are left out, so a null pointer
            // stays an access violation whatever Rsp holds.
            if (info->si_code > 0 && accessed + kStackOverflowReach >= ctx->Rsp &&
                accessed <= ctx->Rsp + kStackOverflowReach && accessed >= kStackOverflowReach) {
                record->ExceptionCode = EXCEPTION_STACK_OVERFLOW;
            }
            break;
        }
        case SIGBUS:
            if (info->si_code == BUS_ADRALN) {
                record->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
            } else {
                record->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
                // Word 0, the kind of access, stays 0 from the memset because the signal does not
                // tell it.
                record->NumberParameters = 3;
                record->ExceptionInformation[1] = accessed;
                record->ExceptionInformation[2] = 0xC000009Cu;  // the device's data error
            }
            break;
        case SIGILL:
            record->ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                        ? EXCEPTION_PRIV_INSTRUCTION
                                        : EXCEPTION_ILLEGAL_INSTRUCTION;
            break;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV: record->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
                case FPE_INTOVF: record->ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
                case FPE_FLTDIV: record->ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
                case FPE_FLTOVF: record->ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
                case FPE_FLTUND: record->ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
                case FPE_FLTRES: record->ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
                case FPE_FLTSUB: record->ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
                default: record->ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
            }
            break;
        case SIGTRAP:
            if (info->si_code == TRAP_TRACE) {
                record->ExceptionCode = EXCEPTION_SINGLE_STEP;
            } else {
                record->ExceptionCode = EXCEPTION_BREAKPOINT;
                record->NumberParameters = 1;
                // The processor reports the instruction after int3; Windows names the int3 itself.
                unsigned char previous = 0;
                // Read through ReadMemory because the byte before Rip may lie on an unmapped page,
                // and a plain load would fault inside the handler. With 0xCC at 0x401000 the
                // processor reports 0x401001 and both record and context are set to 0x401000. The
                // context matters too: a filter that continues resumes at the int3 unless it moves
                // Rip itself.
                if (ctx->Rip > 0 && platform::exceptions::ReadMemory(reinterpret_cast<void*>(ctx->Rip - 1), &previous, 1) &&
                    previous == 0xCC) {
                    ctx->Rip -= 1;
                    record->ExceptionAddress = reinterpret_cast<PVOID>(ctx->Rip);
                }
            }
            break;
        default:  // SIGABRT: abort() and std::terminate
            record->ExceptionCode = STATUS_FATAL_APP_EXIT;
            record->ExceptionFlags = EXCEPTION_NONCONTINUABLE;
            break;
    }
}

void DefaultActionOnReturn(int sig) {
    // The signal is blocked while its handler runs: sent again with the default action in place,
    // it ends the process as soon as the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Resets the whole list, not just sig, so a different fault on any thread before the process
    // ends also takes its default action instead of entering FaultHandler.
    for (int s : kFaultSignals) ::sigaction(s, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), Tid(), sig);
}

// Tries three outcomes in order: jump back into a TryCall on this thread, let the signal take its
// default action when nobody can report it, or hand the fault to the dump thread and wait for the
// answer. The filter does not run here, because this may be the small alternate stack of a thread
// whose own stack is used up.
void FaultHandler(int sig, siginfo_t* info, void* raw) {
    const int savedErrno = errno;
    // Checked before anything else, so a guarded fault does not reach the filter, even on the dump
    // thread. The guard is cleared before the jump; TryCall then puts back the outer one.
    if (sigjmp_buf* guard = t_guard) {
        t_guard = nullptr;
        siglongjmp(*guard, 1);
    }
    ucontext_t* uc = static_cast<ucontext_t*>(raw);
    const pid_t tid = Tid();
    PTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    // The dump thread must not queue a request to itself: it would wait for g_dumpDone, which it
    // alone posts.
    if (!filter || g_dumpTid.load() == 0 || tid == g_dumpTid.load()) {
        // No filter, no dump thread, or the filter itself faulted outside a guarded call:
        // nothing can report it.
        DefaultActionOnReturn(sig);
        errno = savedErrno;
        return;
    }
    // These live in this handler's frame and stay valid for the filter because the thread does not
    // leave before g_dumpDone is posted.
    CONTEXT context;
    EXCEPTION_RECORD record;
    ContextFromUcontext(uc, &context);
    RecordFromSignal(sig, info, uc, &context, &record);
    EXCEPTION_POINTERS pointers{&record, &context};

    int expected = 0;
    if (!g_reporting.compare_exchange_strong(expected, 1)) {
        // Another thread's fault is being reported; the process ends with that report.
        for (;;) ::pause();
    }
    // Unwound here, where the thread's own frames are: the unwinder was loaded at arming time.
    const int unwound = ::backtrace(g_faultFrames, static_cast<int>(kMaxFaultFrames));
    g_faultFrameCount = unwound > 0 ? static_cast<size_t>(unwound) : 0;
    g_faultPointers = &pointers;
    g_request.pointers = &pointers;
    g_request.threadId = static_cast<DWORD>(tid);
    g_request.answer = EXCEPTION_CONTINUE_SEARCH;
    ::sem_post(&g_dumpRequest);
    // An interrupted wait has to be resumed: returning early would destroy the context and record
    // while the filter still reads them.
    while (::sem_wait(&g_dumpDone) != 0 && errno == EINTR) {
    }
    g_faultPointers = nullptr;
    // Any other answer, EXCEPTION_EXECUTE_HANDLER included, ends the process, and g_reporting
    // stays taken so other faulting threads remain parked. On continuation the registers go back
    // with the filter's changes and the next fault may be reported.
    if (g_request.answer == EXCEPTION_CONTINUE_EXECUTION) {
        UcontextFromContext(&context, uc);
        g_reporting.store(0);
    } else {
        DefaultActionOnReturn(sig);
    }
    errno = savedErrno;
}

// Serves faults one after another on an ordinary stack of its own. The id is stored before
// g_dumpStarted is posted, so StartDumpThread returns with g_dumpTid already set.
void* DumpThreadMain(void*) {
    g_dumpTid.store(Tid());
    ::sem_post(&g_dumpStarted);
    for (;;) {
        while (::sem_wait(&g_dumpRequest) != 0 && errno == EINTR) {
        }
        g_serving.store(true);
        // Read again, since the filter may have been removed after the faulting thread checked it.
        PTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
        g_request.answer = filter ? filter(g_request.pointers) : EXCEPTION_CONTINUE_SEARCH;
        g_serving.store(false);
        ::sem_post(&g_dumpDone);
    }
    return nullptr;
}

// Runs once per process, for whoever comes first, SetUnhandledExceptionFilter or TryCall; with no
// filter set, unguarded faults still take their default action. SA_ONSTACK lets the handler run
// when the normal stack is exhausted, provided PrepareThread was called on that thread.
void InstallFaultHandlers() {
    std::call_once(g_handlersOnce, [] {
        struct sigaction action {};
        action.sa_sigaction = FaultHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int s : kFaultSignals) ::sigaction(s, &action, nullptr);
    });
}

// The caller holds g_armLock. On failure g_dumpTid stays 0, which makes FaultHandler fall back to
// the default action.
bool StartDumpThread() {
    if (g_dumpTid.load() != 0) return true;
    ::sem_init(&g_dumpRequest, 0, 0);
    ::sem_init(&g_dumpDone, 0, 0);
    ::sem_init(&g_dumpStarted, 0, 0);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kDumpThreadStackSize);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The dump thread never takes the stop signal: it is the one that stops the others.
    sigset_t all, previous;
    // A new thread inherits its creator's mask, so the mask is set before pthread_create and
    // restored after it. The fault signals stay open, otherwise a TryCall made by the filter could
    // not recover from a fault.
    sigfillset(&all);
    for (int s : kFaultSignals) sigdelset(&all, s);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int made = ::pthread_create(&thread, &attr, DumpThreadMain, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (made != 0) return false;
    ::pthread_setname_np(thread, "Crash Dump");
    // Blocked, not yielding: on a busy machine a yield loop burns the caller's time slices
    // until the new thread happens to be scheduled.
    while (::sem_wait(&g_dumpStarted) != 0 && errno == EINTR) {
    }
    return true;
}

// ---- freezing ----

enum SlotState : int { SLOT_IDLE = 0, SLOT_REQUESTED = 1, SLOT_ANSWERED = 2, SLOT_ABANDONED = 3, SLOT_RELEASED = 4 };

// One stopped thread. FreezeThreads moves the state to REQUESTED; then either the handler makes it
// ANSWERED or FreezeThreads, tired of waiting, makes it ABANDONED, and a compare-exchange lets
// just one of them win. ThawThreads moves ANSWERED to RELEASED and the handler returns it to IDLE
// on its way out.
struct FreezeSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{SLOT_IDLE};
    CONTEXT context;
    // The 8 extra places leave room for the stop handler's own frames, which FreezeThreads strips.
    void* frames[platform::exceptions::kMaxFrozenFrames + 8];
    int frameCount;
    sem_t answered;
    sem_t released;
};
FreezeSlot g_slots[platform::exceptions::kMaxFrozenThreads];
// The number of slots asked, not of threads that answered; ThawThreads walks this range.
size_t g_frozenCount = 0;
std::once_flag g_freezeOnce;
std::mutex g_freezeLock;

// Runs on the thread being stopped: it finds its slot, records registers and stack, and stays
// blocked inside the handler until released. That wait is what freezes the thread. With no
// matching request it simply returns.
void FreezeHandler(int, siginfo_t*, void* raw) {
    const int savedErrno = errno;
    const pid_t tid = Tid();
    for (FreezeSlot& slot : g_slots) {
        if (slot.tid.load() != tid || slot.state.load() != SLOT_REQUESTED) continue;
        ContextFromUcontext(static_cast<ucontext_t*>(raw), &slot.context);
        // The unwinder was loaded when the handler was installed, so this takes no allocation.
        slot.frameCount = ::backtrace(slot.frames, static_cast<int>(sizeof(slot.frames) / sizeof(slot.frames[0])));
        int expected = SLOT_REQUESTED;
        if (!slot.state.compare_exchange_strong(expected, SLOT_ANSWERED)) break;  // given up on
        ::sem_post(&slot.answered);
        while (::sem_wait(&slot.released) != 0 && errno == EINTR) {
        }
        // The last touch of the slot; ThawThreads waits for this before it lets the slots be used
        // again.
        slot.state.store(SLOT_IDLE);
        break;
    }
    errno = savedErrno;
}

void InstallFreezeHandler() {
    std::call_once(g_freezeOnce, [] {
        void* warm[4];
        ::backtrace(warm, 4);  // loads the unwinder now rather than inside a stopped thread
        for (FreezeSlot& slot : g_slots) {
            ::sem_init(&slot.answered, 0, 0);
            ::sem_init(&slot.released, 0, 0);
        }
        struct sigaction action {};
        action.sa_sigaction = FreezeHandler;
        // SA_RESTART lets system calls that support it resume after the thaw instead of failing
        // with EINTR in the program's code. The full mask below keeps other signal handlers from
        // running on a stopped thread.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&action.sa_mask);
        ::sigaction(FreezeSignal(), &action, nullptr);
    });
}

timespec DeadlineAfterMs(unsigned ms) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += ms / 1000;
    now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

}  // namespace

// The filter is published last, once the dump thread, this thread's alternate stack and the
// handlers have been set up. Other threads need their own PrepareThread call for stack overflows.
// Null only clears the filter: handlers and dump thread stay, and unguarded faults take their
// default action. Returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    std::lock_guard<std::mutex> guard(g_armLock);
    if (lpTopLevelExceptionFilter) {
        void* warm[4];
        ::backtrace(warm, 4);  // loads the unwinder now, not inside a fault
        StartDumpThread();
        platform::exceptions::PrepareThread();
        InstallFaultHandlers();
    }
    return g_filter.exchange(lpTopLevelExceptionFilter);
}

// Kept out of line so that this function has its own frame and return address; inlined, the values
// below would describe the caller's caller.
__attribute__((noinline)) void RtlCaptureContext(PCONTEXT ContextRecord) {
    ucontext_t uc;
    ::getcontext(&uc);
    ContextFromUcontext(&uc, ContextRecord);
    // The caller's view: where this call returns to, and its stack and frame at that moment.
    void* const* frame = static_cast<void* const*>(__builtin_frame_address(0));
    // The frame holds the saved Rbp at offset 0 and the return address at 8, so the caller's Rsp
    // after the return is the frame address plus 16: 0x7FFC1000 gives 0x7FFC1010.
    ContextRecord->Rip = reinterpret_cast<DWORD64>(__builtin_return_address(0));
    ContextRecord->Rbp = reinterpret_cast<DWORD64>(frame[0]);
    ContextRecord->Rsp = reinterpret_cast<DWORD64>(frame) + 2 * sizeof(void*);
    ContextRecord->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
}

// Bytes go to standard error as given, with no conversion and no added newline; the wide form
// converts to UTF-8 first. Null is ignored by both.
void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString) WriteAll(2, lpOutputString, std::strlen(lpOutputString));
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString) return;
    const std::string narrow = platform::WideToUtf8(lpOutputString);
    WriteAll(2, narrow.data(), narrow.size());
}

namespace platform::exceptions {

// The thread a report is about: the faulting one when asked from inside the filter on the dump
// thread, otherwise the caller itself.
DWORD FilteredThreadId() {
    if (OnDumpThread() && g_serving.load()) return g_request.threadId;
    return static_cast<DWORD>(Tid());
}

bool OnDumpThread() { return g_dumpTid.load() != 0 && Tid() == g_dumpTid.load(); }

// Gives the calling thread an alternate signal stack, without which a stack overflow leaves no
// room to run FaultHandler. A stack already installed is kept, and repeated calls return at once
// through the thread-local flag.
bool PrepareThread() {
    if (t_hasAlternateStack) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) {
        t_hasAlternateStack = true;
        return true;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The guard page lies lowest because stacks grow down. With 4096-byte pages this maps 69632
    // bytes and the usable stack starts 4096 in.
    void* mapped = ::mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    ::mprotect(mapped, page, PROT_NONE);  // a guard below, so an overflow of the handler faults
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapped) + page;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapped, kAlternateStackSize + page);
        return false;
    }
    t_hasAlternateStack = true;
    return true;
}

// Copies memory that may be unmapped: the kernel does the read and reports a bad address as an
// error instead of a fault. A partial copy counts as failure, though the buffer may then be partly
// overwritten.
bool ReadMemory(const void* address, void* buffer, size_t size) {
    if (size == 0) return true;
    iovec local{buffer, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
    // The call is refused here (a sandbox): check the mappings instead.
    Mapping first{}, last{};
    const char* begin = static_cast<const char*>(address);
    if (!FindMapping(begin, &first) || !first.readable) return false;
    if (!FindMapping(begin + size - 1, &last) || !last.readable) return false;
    // Only the two ends are looked up, so they must share a mapping or lie in two that touch:
    // 0x1000-0x2000 and 0x2000-0x3000 pass. A range spanning three mappings is refused, since the
    // middle one was not checked.
    if (last.start != first.start && first.end != last.start) return false;
    std::memcpy(buffer, address, size);
    return true;
}

// Uses plain system calls and a stack buffer, so it allocates nothing and can run in a signal
// handler or while other threads are stopped. False means no mapping holds the address or the list
// could not be read.
bool FindMapping(const void* address, Mapping* out) {
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t held = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + held, sizeof(buffer) - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t lineStart = 0;
        for (size_t i = 0; i < held && !found; ++i) {
            if (buffer[i] != '\n') continue;
            // "start-end perms ..."
            const char* p = buffer + lineStart;
            const char* end = buffer + i;
            // Both bounds are lower-case hexadecimal without a prefix; "1a" becomes 1 * 16 + 10 =
            // 26.
            uintptr_t start = 0, stop = 0;
            while (p < end && *p != '-') start = start * 16 + static_cast<uintptr_t>(*p >= 'a' ? *p - 'a' + 10 : *p - '0'), ++p;
            ++p;
            while (p < end && *p != ' ') stop = stop * 16 + static_cast<uintptr_t>(*p >= 'a' ? *p - 'a' + 10 : *p - '0'), ++p;
            ++p;
            // The end is exclusive: for 1000-2000, address 0x1fff matches and 0x2000 belongs to
            // the next line.
            if (wanted >= start && wanted < stop && p + 3 <= end) {
                out->start = start;
                out->end = stop;
                out->readable = p[0] == 'r';
                out->writable = p[1] == 'w';
                out->executable = p[2] == 'x';
                found = true;
            }
            lineStart = i + 1;
        }
        if (found) break;
        // Moves an incomplete last line to the front so the next read continues it; without this,
        // a mapping split between two reads would be missed.
        std::memmove(buffer, buffer + lineStart, held - lineStart);
        held -= lineStart;
        if (held == sizeof(buffer)) held = 0;  // a line longer than the buffer: not a mapping line we need
    }
    ::close(fd);
    return found;
}

// Calls the function and returns false if it faults on this thread. The jump out runs no
// destructors, so the function must not hold locks or own resources across an access that can
// fault. Calls may nest, as the outer guard is put back on both ways out.
bool TryCall(void (*function)(void*), void* argument) {
    InstallFaultHandlers();
    sigjmp_buf jump;
    sigjmp_buf* const previous = t_guard;
    // The 1 saves the signal mask. The fault's signal is blocked inside the handler, and jumping
    // out without restoring the mask would leave it blocked for the next fault.
    if (sigsetjmp(jump, 1) != 0) {
        t_guard = previous;
        return false;
    }
    t_guard = &jump;
    function(argument);
    t_guard = previous;
    return true;
}

// Works only from within the filter and with the very pointers it was given; a copy of the
// structure gives 0. It also gives 0 when the interrupted instruction is not among the recorded
// frames.
size_t GetFaultStack(const EXCEPTION_POINTERS* pointers, ULONG_PTR* frames, size_t max) {
    if (!pointers || pointers != g_faultPointers || !OnDumpThread()) return 0;
    const DWORD64 rip = pointers->ContextRecord->Rip;
    // Skip the handler's own frames: the unwind reaches the interrupted instruction (after an
    // int3, the byte past it) through the signal frame.
    size_t first = g_faultFrameCount;
    for (size_t i = 0; i < g_faultFrameCount && first == g_faultFrameCount; ++i) {
        const DWORD64 at = reinterpret_cast<DWORD64>(g_faultFrames[i]);
        if (at == rip || at == rip + 1) first = i;
    }
    size_t count = 0;
    for (size_t i = first; i < g_faultFrameCount && count < max; ++i) {
        // The first frame is given as Rip itself: after an int3 at 0x401000 the unwind holds
        // 0x401001, but the caller gets 0x401000, matching the record.
        frames[count++] = i == first ? static_cast<ULONG_PTR>(rip) : reinterpret_cast<ULONG_PTR>(g_faultFrames[i]);
    }
    return count;
}

// Returns how many threads exist apart from the reaper, which may exceed max; ids then holds the
// first max entries met, in ascending order. Reading the directory with getdents64 into a stack
// buffer avoids the allocation opendir would make. Returns 0 if the folder cannot be opened.
size_t ListThreads(DWORD* ids, size_t max) {
    const DWORD reaper = ReaperThreadId();  // the layer's own, not the program's
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0, kept = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            // struct linux_dirent64: u64 inode, s64 offset, u16 record length, u8 type, name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + offset + 16, sizeof(length));
            const char* name = buffer + offset + 19;
            // Skips "." and ".."; thread entries are named by their decimal id.
            if (name[0] >= '0' && name[0] <= '9') {
                DWORD id = 0;
                for (const char* c = name; *c >= '0' && *c <= '9'; ++c) id = id * 10 + static_cast<DWORD>(*c - '0');
                if (id != reaper) {
                    ++total;
                    if (kept < max) {
                        // Insertion into the sorted part: adding 20 to {10, 30} shifts 30 up and
                        // gives {10, 20, 30}.
                        size_t at = kept++;
                        while (at > 0 && ids[at - 1] > id) {
                            ids[at] = ids[at - 1];
                            --at;
                        }
                        ids[at] = id;
                    }
                }
            }
            offset += length;
        }
    }
    ::close(fd);
    return total;
}

// Stops the listed threads and copies their state to out, which needs room for the smaller of
// count and kMaxFrozenThreads. The lock is dropped on return while the threads stay stopped, so
// ThawThreads must follow. Until then the caller should not allocate or take locks, as a stopped
// thread may hold them.
size_t FreezeThreads(const DWORD* ids, size_t count, FrozenThread* out) {
    InstallFreezeHandler();
    std::lock_guard<std::mutex> guard(g_freezeLock);
    const pid_t self = Tid();
    const pid_t dump = g_dumpTid.load();
    const pid_t filtered = static_cast<pid_t>(FilteredThreadId());
    size_t asked = 0;
    for (size_t i = 0; i < count && asked < kMaxFrozenThreads; ++i) {
        const pid_t tid = static_cast<pid_t>(ids[i]);
        // The caller and the dump thread have to keep running, and the faulting thread already
        // waits in FaultHandler with its registers in the exception record.
        if (tid == 0 || tid == self || tid == dump || tid == filtered) continue;
        FreezeSlot& slot = g_slots[asked];
        if (slot.state.load() != SLOT_IDLE && slot.state.load() != SLOT_ABANDONED) continue;
        // The id goes in before the state, so a handler that sees REQUESTED finds the matching id.
        slot.tid.store(tid);
        slot.state.store(SLOT_REQUESTED);
        // Fails when the thread has ended since it was listed; the slot is then free for the next
        // id.
        if (::syscall(SYS_tgkill, ::getpid(), tid, FreezeSignal()) != 0) {
            slot.state.store(SLOT_IDLE);
            slot.tid.store(0);
            continue;
        }
        ++asked;
    }
    // Every thread was asked before any answer is read, so the states belong to one moment.
    const timespec deadline = DeadlineAfterMs(kFreezeAnswerMs);
    size_t frozen = 0;
    // All waits share one absolute deadline, so many silent threads together cost about
    // kFreezeAnswerMs, not that much each.
    for (size_t i = 0; i < asked; ++i) {
        FreezeSlot& slot = g_slots[i];
        int waited;
        while ((waited = ::sem_timedwait(&slot.answered, &deadline)) != 0 && errno == EINTR) {
        }
        if (waited != 0) {
            int expected = SLOT_REQUESTED;
            // If this succeeds, a late handler finds the slot no longer REQUESTED and lets its
            // thread run on. If it fails, the thread has answered and its post must still be
            // consumed, or the next freeze would take it for a fresh answer.
            if (slot.state.compare_exchange_strong(expected, SLOT_ABANDONED)) continue;
            // It answered just now.
            while (::sem_wait(&slot.answered) != 0 && errno == EINTR) {
            }
        }
        // Keep the slot's place: ThawThreads releases slots [0, asked) that answered.
        out[frozen].threadId = static_cast<DWORD>(slot.tid.load());
        out[frozen].context = slot.context;
        // The unwound stack begins inside the stop handler: keep it from the interrupted instruction on.
        out[frozen].frameCount = 0;
        // If no frame equals Rip, first stays -1 and the thread is reported with its registers and
        // a frame count of 0.
        int first = -1;
        for (int f = 0; f < slot.frameCount && first < 0; ++f) {
            if (reinterpret_cast<DWORD64>(slot.frames[f]) == slot.context.Rip) first = f;
        }
        for (int f = first; first >= 0 && f < slot.frameCount && out[frozen].frameCount < kMaxFrozenFrames; ++f) {
            out[frozen].frames[out[frozen].frameCount++] = reinterpret_cast<ULONG_PTR>(slot.frames[f]);
        }
        ++frozen;
    }
    // Counts abandoned slots as well, because answered ones may lie behind them; ThawThreads tells
    // them apart by state.
    g_frozenCount = asked;
    return frozen;
}

// Releases every answered thread first and only then waits, so no thread stays stopped while
// another is slow to leave its handler.
void ThawThreads() {
    std::lock_guard<std::mutex> guard(g_freezeLock);
    for (size_t i = 0; i < g_frozenCount; ++i) {
        FreezeSlot& slot = g_slots[i];
        if (slot.state.load() != SLOT_ANSWERED) continue;
        slot.state.store(SLOT_RELEASED);
        ::sem_post(&slot.released);
    }
    for (size_t i = 0; i < g_frozenCount; ++i) {
        FreezeSlot& slot = g_slots[i];
        // Polls in steps of about 1 ms, at most kFreezeAnswerMs of them per slot, so a thread that
        // does not get scheduled cannot hold the caller forever.
        for (unsigned waited = 0; slot.state.load() == SLOT_RELEASED && waited < kFreezeAnswerMs; ++waited) {
            timespec pause{0, 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    g_frozenCount = 0;
}

}  // namespace platform::exceptions
