// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/thread_object.h"
#include "platform/kernel32/tls.h"

namespace platform {
namespace {

// The kernel thread id, asked once per thread. A forked child's only thread asks again. The
// layer is linked into executables only, so the fast initial-exec TLS model is safe: every
// critical section entry reads this.
thread_local DWORD t_tid __attribute__((tls_model("initial-exec"))) = 0;
[[maybe_unused]] const int g_forkReset = ::pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });

// Holds the calling thread's object; a thread not started here is marked ended as it goes.
struct CurrentThreadSlot {
    std::shared_ptr<ThreadObject> object;
    ~CurrentThreadSlot() {
        if (!object) return;
        object->Update([this] {
            if (object->exited || object->reaped) return;
            object->exited = true;
            if (object->exitCode == STILL_ACTIVE) object->exitCode = 0;
        });
    }
};
thread_local CurrentThreadSlot t_current;

// The stack reservation for a requested size: never below 256 KiB, since the C library's own calls
// (name resolution, formatted output) use more stack here than on Windows; the sanitizers' frames
// are larger still.
size_t StackReservation(SIZE_T requested) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kFactor = 4;
#else
    constexpr size_t kFactor = 1;
#endif
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(requested, 256 * 1024) * kFactor;
    size = std::max<size_t>(size, PTHREAD_STACK_MIN);
    return (size + page - 1) / page * page;
}

// Threads this layer starts are joined by one reaper thread, which signals a thread's handle only
// once the thread has wholly ended: after its C++ thread_local destructors and the C library's
// thread-specific data destructors, as Windows signals a thread only after its detach callbacks.
// Signalled any earlier, a waiter could go on (and the process exit and tidy its libraries) while
// a library still tidied the ended thread's own state.
std::atomic<DWORD> g_reaperTid{0};

class Reaper {
public:
    // The process's reaper, started on first use; null if its thread cannot start (threads are
    // then signalled as they end, as before their destructors).
    static Reaper* Get() {
        std::lock_guard<std::mutex> guard(CurrentLock());
        if (current_) return current_;
        auto* reaper = new Reaper;
        reaper->previous_ = abandoned_;  // kept reachable: a forked child's are never freed
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attr, StackReservation(0));
        pthread_t id;
        const int rc = ::pthread_create(&id, &attr, [](void* self) -> void* {
            static_cast<Reaper*>(self)->Run();
            return nullptr;
        }, reaper);
        ::pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete reaper;
            return nullptr;
        }
        current_ = reaper;
        return reaper;
    }

    // Called by an ending thread: `id` is joined, then `object` signalled with `exitCode`.
    void Hand(pthread_t id, std::shared_ptr<ThreadObject> object, DWORD exitCode) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_.push_back(Ended{id, std::move(object), exitCode});
        }
        wake_.notify_one();
    }

    // Around a fork the lock is held, so the child gets it whole; in the child the reaper's
    // thread is gone, and the next thread to end makes a new one.
    static void BeforeFork() { CurrentLock().lock(); }
    static void AfterForkInParent() { CurrentLock().unlock(); }
    static void AfterForkInChild() {
        g_reaperTid.store(0);
        if (current_) abandoned_ = current_;
        current_ = nullptr;
        CurrentLock().unlock();
    }

private:
    static std::mutex& CurrentLock() {
        static std::mutex* lock = new std::mutex;  // never destroyed: threads end during exit
        return *lock;
    }

    void Run() {
        g_reaperTid.store(GetCurrentThreadId());
        for (;;) {
            Ended next;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return !ended_.empty(); });
                next = std::move(ended_.front());
                ended_.pop_front();
            }
            ::pthread_join(next.id, nullptr);
            next.object->Update([&] {
                next.object->exitCode = next.exitCode;
                next.object->exited = true;
            });
        }
    }

    static Reaper* current_;
    static Reaper* abandoned_;
    Reaper* previous_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    struct Ended {
        pthread_t id{};
        std::shared_ptr<ThreadObject> object;
        DWORD exitCode = 0;
    };
    std::deque<Ended> ended_;
};
Reaper* Reaper::current_ = nullptr;
Reaper* Reaper::abandoned_ = nullptr;
[[maybe_unused]] const int g_reaperFork =
    ::pthread_atfork(Reaper::BeforeFork, Reaper::AfterForkInParent, Reaper::AfterForkInChild);

// Ends the calling thread's life as Windows sees it: TLS callbacks first, then the handle is
// signalled with the exit code (by the reaper once the thread is gone, for a thread it joins).
void FinishCurrentThread(DWORD exitCode) {
    RunThreadDetachNow();
    std::shared_ptr<ThreadObject> self = CurrentThreadObject();
    Reaper* const reaper = self->reaped ? Reaper::Get() : nullptr;  // fixed before the thread began
    if (reaper) {
        reaper->Hand(::pthread_self(), self, exitCode);
        return;
    }
    // Not the layer's, or no reaper to be had (a forked child out of threads): the thread frees
    // itself and is signalled now.
    if (self->reaped) ::pthread_detach(::pthread_self());
    self->Update([&] {
        self->exitCode = exitCode;
        self->exited = true;
    });
}

void* ThreadMain(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
    std::shared_ptr<ThreadObject> self = std::move(*holder);
    delete holder;
    t_current.object = self;
    {
        std::unique_lock<std::mutex> lock(WaitLock());
        self->tid.store(GetCurrentThreadId());
        self->started = true;
        self->startSignal.notify_all();
        self->startSignal.wait(lock, [&] { return self->suspendCount == 0; });
    }
    const DWORD exitCode = self->start(self->parameter);
    FinishCurrentThread(exitCode);
    return nullptr;
}

// Nice values for the Win32 priorities.
int NiceFor(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return INT_MIN;
    }
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
    std::shared_ptr<KernelObject> object = ResolveHandle(handle);
    if (!object) return nullptr;
    auto thread = std::dynamic_pointer_cast<ThreadObject>(object);
    if (!thread) SetInvalidHandleError();
    return thread;
}

DWORD_PTR ReadAffinity(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(tid, sizeof(set), &set) != 0) return 0;
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
    }
    return mask;
}

// The process's processors: the main thread's affinity when the program starts (static
// initialisation runs before any other thread exists).
const DWORD_PTR g_processAffinity = ReadAffinity(0);

}  // namespace

DWORD ReaperThreadId() { return g_reaperTid.load(); }

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    if (!t_current.object) {
        auto object = std::make_shared<ThreadObject>();
        object->tid.store(GetCurrentThreadId());
        object->started = true;  // no one waits for it
        t_current.object = std::move(object);
    }
    return t_current.object;
}

}  // namespace platform

DWORD GetCurrentThreadId(void) {
    if (platform::t_tid == 0) platform::t_tid = static_cast<DWORD>(::syscall(SYS_gettid));
    return platform::t_tid;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (PLATFORM_FAULT("CreateThread")) return nullptr;
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<platform::ThreadObject>();
    thread->start = lpStartAddress;
    thread->parameter = lpParameter;
    thread->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    // Any number of waiters use the handle: the reaper joins the thread and signals it.
    thread->reaped = platform::Reaper::Get() != nullptr;

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, thread->reaped ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) ::pthread_attr_setstacksize(&attr, platform::StackReservation(dwStackSize));
    auto* arg = new std::shared_ptr<platform::ThreadObject>(thread);
    pthread_t id;
    const int rc = ::pthread_create(&id, &attr, platform::ThreadMain, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        SetLastError(rc == EAGAIN || rc == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : platform::Win32ErrorFromErrno(rc));
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(platform::WaitLock());
        thread->startSignal.wait(lock, [&] { return thread->started; });
    }
    if (lpThreadId) *lpThreadId = thread->tid.load();
    return platform::InsertHandle(std::move(thread));
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*),
                         void* arglist, unsigned initflag, unsigned* thrdaddr) {
    if (!start_address) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD tid = 0;
    HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size,
                                 reinterpret_cast<LPTHREAD_START_ROUTINE>(start_address), arglist, initflag, &tid);
    if (!handle) {
        errno = EAGAIN;
        return 0;
    }
    if (thrdaddr) *thrdaddr = tid;
    return reinterpret_cast<uintptr_t>(handle);
}

void ExitThread(DWORD dwExitCode) {
    platform::FinishCurrentThread(dwExitCode);
    ::pthread_exit(nullptr);
}

void _endthreadex(unsigned retval) { ExitThread(retval); }

DWORD ResumeThread(HANDLE hThread) {
    auto thread = platform::LookupThread(hThread);
    if (!thread) return static_cast<DWORD>(-1);
    DWORD previous = 0;
    thread->Update([&] {
        previous = thread->suspendCount;
        if (thread->suspendCount > 0 && --thread->suspendCount == 0) thread->startSignal.notify_all();
    });
    return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = platform::LookupThread(hThread);
    if (!thread) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(platform::WaitLock());
    *lpExitCode = thread->exitCode;
    return TRUE;
}

DWORD GetThreadId(HANDLE Thread) {
    auto thread = platform::LookupThread(Thread);
    return thread ? thread->tid.load() : 0;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    auto thread = platform::LookupThread(hThread);
    if (!thread) return FALSE;
    const int nice = platform::NiceFor(nPriority);
    if (nice == INT_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    thread->priority.store(nPriority);
    // Best effort: raising needs CAP_SYS_NICE, and a thread that has ended has no nice value.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid.load()), nice);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    auto thread = platform::LookupThread(hThread);
    return thread ? thread->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask) {
    auto thread = platform::LookupThread(hThread);
    if (!thread) return 0;
    if (dwThreadAffinityMask == 0 || (dwThreadAffinityMask & ~platform::g_processAffinity) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // By kernel thread id (as pthread_setaffinity_np does), which stays safe after the thread ended.
    const pid_t tid = static_cast<pid_t>(thread->tid.load());
    const DWORD_PTR applied = thread->affinity.load(std::memory_order_relaxed);
    // Only this layer changes a thread's affinity, so a mask it applied last time is still the
    // thread's: setting it again needs no system call (a pool worker does so after every job).
    if (applied == dwThreadAffinityMask) return applied;
    const DWORD_PTR previous = applied != 0 ? applied : platform::ReadAffinity(tid);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (dwThreadAffinityMask & (DWORD_PTR{1} << cpu)) CPU_SET(cpu, &set);
    }
    if (previous == 0 || ::sched_setaffinity(tid, sizeof(set), &set) != 0) {
        platform::SetLastErrorFromErrno(errno == ESRCH ? EBADF : errno);
        return 0;
    }
    thread->affinity.store(dwThreadAffinityMask, std::memory_order_relaxed);
    return previous;
}

BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask, PDWORD_PTR lpSystemAffinityMask) {
    if (!platform::IsCurrentProcessHandle(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpProcessAffinityMask || !lpSystemAffinityMask) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long configured = std::min<long>(std::max<long>(::sysconf(_SC_NPROCESSORS_CONF), 1), 64);
    *lpSystemAffinityMask = configured == 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << configured) - 1;
    *lpProcessAffinityMask = platform::g_processAffinity;
    return TRUE;
}
