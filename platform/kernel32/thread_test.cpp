/*
 * Exercises the Win32-style thread calls on real threads: creation and its injected failure, exit
 * codes, suspension, priority, affinity, naming and the moment a handle becomes signalled. Events
 * hold a thread at a known point while the test inspects it, then let it run to its end. The
 * destructor test shares a gate with its threads through g_gate, which has to be set before a
 * thread starts and has to outlive it. Thread ids are the kernel's own, so a thread can be looked
 * up under /proc.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/faults.h"
#include "platform/kernel32/kernel32.h"

namespace {

DWORD ReturnParameter(LPVOID parameter) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter)); }

// Keeps the thread alive until the test sets the event, so its running state can be inspected
// without a race. The event handle must stay open until this thread has ended.
DWORD WaitThenReturn(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 42;
}

TEST(Threads, FaultMakesCreateThreadFailOnceWithError8) {
    // Armed this way, the fault hits the next creation and is then used up, which is why the
    // second CreateThread below has to succeed without a Clear in between.
    platform::faults::Arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, ReturnParameter, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 8u);
    HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "the next call succeeds";
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);

    // The C runtime's form goes through the same point.
    platform::faults::Arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    unsigned tid = 1;
    EXPECT_EQ(_beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, &tid), 0u);
    EXPECT_EQ(GetLastError(), 8u);
    platform::faults::Clear();
}

TEST(Threads, HandleSignalledAtExitForEveryWaiterWithExitCode) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &tid);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(thread), tid);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(code, 259u);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);

    std::atomic<int> woken{0};
    // Two waiters share one handle, and each adds 1 when its wait succeeds. A total of 2 shows
    // that waking one does not use up the signal; it makes no difference whether a waiter arrives
    // before or after SetEvent.
    std::thread a([&] { woken += WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0; });
    std::thread b([&] { woken += WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0; });
    SetEvent(go);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    CloseHandle(thread);
    CloseHandle(go);
}

// A thread's handle is signalled only once the thread has wholly ended: a library's
// thread-specific data destructor (and a C++ thread_local's) has run by then, so a waiter that
// goes on to tidy that library never meets the ended thread still inside it.
struct DestructorGate {
    // Both events are manual-reset, so a signal is kept if it is set before the other side starts
    // to wait. entered tells the test that a destructor is running; release lets that destructor
    // finish.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> done{false};
    ~DestructorGate() {
        CloseHandle(entered);
        CloseHandle(release);
    }
    void Pass() {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        done = true;
    }
};
DestructorGate* g_gate = nullptr;
struct GatedLocal {
    bool armed = false;
    ~GatedLocal() {
        // Does nothing on a thread that did not arm its own copy, where g_gate may be null.
        if (armed) g_gate->Pass();
    }
};
thread_local GatedLocal t_gated;

TEST(Threads, HandleIsSignalledOnlyAfterTheThreadsDestructorsRan) {
    pthread_key_t key;
    ASSERT_EQ(::pthread_key_create(&key, [](void* gate) { static_cast<DestructorGate*>(gate)->Pass(); }), 0);
    const struct {
        const char* name;
        LPTHREAD_START_ROUTINE start;
    } cases[] = {
        {"thread-specific data", [](LPVOID key) -> DWORD {
             ::pthread_setspecific(*static_cast<pthread_key_t*>(key), g_gate);
             return 5;
         }},
        {"thread_local", [](LPVOID) -> DWORD {
             t_gated.armed = true;
             return 5;
         }},
        {"thread-specific data, ExitThread", [](LPVOID key) -> DWORD {
             ::pthread_setspecific(*static_cast<pthread_key_t*>(key), g_gate);
             ExitThread(5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new gate, since the events stay set and done stays true once used.
        DestructorGate gate;
        g_gate = &gate;
        HANDLE thread = CreateThread(nullptr, 0, c.start, &key, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // From here the start routine has finished and the thread is held inside its destructor,
        // so the checks on the handle and exit code cannot race with its end.
        ASSERT_EQ(WaitForSingleObject(gate.entered, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "signalled while its destructor runs";
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        SetEvent(gate.release);
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(gate.done.load());
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 5u);
        CloseHandle(thread);
    }
    g_gate = nullptr;
    ::pthread_key_delete(key);
}

TEST(Threads, ExitThreadSuspendedStartAndBeginthreadex) {
    HANDLE exits = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { ExitThread(7); }, nullptr, 0, nullptr);
    WaitForSingleObject(exits, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(exits, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(exits);

    // A lambda passed as a start routine cannot capture, so the flag is static; it is reset
    // explicitly because a static keeps its value if the test is repeated in one process.
    static std::atomic<bool> ran;
    ran = false;
    unsigned tid = 0;
    const uintptr_t raw = _beginthreadex(nullptr, 65536, [](void*) -> unsigned { ran = true; return 3; }, nullptr,
                                         CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
    ASSERT_NE(raw, 0u);
    HANDLE thread = reinterpret_cast<HANDLE>(raw);
    EXPECT_EQ(GetThreadId(thread), tid);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(ran.load()) << "a suspended thread does not run";
    // The result is the suspend count before the call: 1 drops to 0 and the thread starts. The
    // later call on the ended thread finds nothing suspended and gives 0.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    CloseHandle(thread);
}

TEST(Threads, IdsArePrioritiesRecordedAffinityApplied) {
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::getpid())) << "the kernel's id: main thread = process";
    const int priorities[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                              THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
                              THREAD_PRIORITY_NORMAL};
    std::thread([&] {
        for (int priority : priorities) {
            EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
        }
        // A value between HIGHEST (2) and TIME_CRITICAL (15) is refused, and the NORMAL left by
        // the loop's last entry must survive.
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
        EXPECT_EQ(GetLastError(), 87u);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);

        DWORD_PTR process = 0, system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        ASSERT_NE(process, 0u);
        EXPECT_EQ(process & ~system, 0u);
        // Isolates the lowest set bit: for a process mask of binary 1100, ~process + 1 ends in
        // 0100 and the AND leaves 0100. That picks one processor the process may use.
        const DWORD_PTR lowest = process & (~process + 1);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), lowest), process);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), process), lowest) << "returns the previous mask";
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), 0u);
        EXPECT_EQ(GetLastError(), 87u);
    }).join();
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x7777)), THREAD_PRIORITY_ERROR_RETURN);
}

// Reads the kernel's name for a thread of this process and strips the trailing newline. The result
// is empty if the entry cannot be opened, for instance because the thread has ended.
std::string ThreadName(pid_t tid) {
    char name[32] = "";
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    if (FILE* comm = std::fopen(path.c_str(), "r")) {
        if (std::fgets(name, sizeof(name), comm)) name[std::strcspn(name, "\n")] = 0;
        std::fclose(comm);
    }
    return name;
}

// The debugger naming convention, in both argument layouts a program uses on x86-64: separate
// words, and a THREADNAME_INFO cast to words.
TEST(Threads, NamingExceptionSetsTheLinuxNameCutTo15Bytes) {
    std::thread([] {
        // The third word, -1, stands for the calling thread. The name has 26 characters and Linux
        // keeps 15, so the expected text ends with the space after the second word.
        const ULONG_PTR words[4] = {0x1000, reinterpret_cast<ULONG_PTR>("Velmora Thread Pool Worker"),
                                    static_cast<ULONG_PTR>(-1), 0};
        RaiseException(0x406D1388, 0, 4, words);
        EXPECT_EQ(ThreadName(static_cast<pid_t>(GetCurrentThreadId())), "Velmora Thread ");
    }).join();

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &tid);
    THREADNAME_INFO info = {0x1000, "Analytics", tid, 0};
    // This form names another thread by tid, so that thread has to be alive: it is waiting on go,
    // which is set after the name is read back.
    RaiseException(0x406D1388, 0, sizeof(info) / sizeof(ULONG_PTR), reinterpret_cast<const ULONG_PTR*>(&info));
    EXPECT_EQ(ThreadName(static_cast<pid_t>(tid)), "Analytics");
    SetEvent(go);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST(ThreadsDeathTest, OtherExceptionsAbortWithAMessage) {
    // This style runs the test binary afresh for the child instead of continuing from a plain
    // fork, which matters in a process that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RaiseException(0xC0000005, 0, 0, nullptr), "unhandled exception 0xC0000005");
}

}  // namespace
