/*
 * Runs real threads to check creation, records, priorities and affinity, then per-thread values
 * and their destructors. The priority and affinity tests park a thread in WaitOnEvent, work on its
 * record while it lives, then set the event, wait and release the record last. The tests that
 * count destructor runs share g_slot and the two g_destroyed globals, so they zero the count first
 * and read it after the join or wait. A std::thread plays the foreign thread, one that has no
 * ThreadRecord.
 */
#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/system_info.h"
#include "foundation/thread_local_storage.h"
#include "platform/core/faults.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Thread;
namespace Tls = Velmora::ThreadLocalStorage;

// Hands the parameter's own value back as the thread's result, cut to 32 bits, so a caller that
// passes 42 as a pointer can look for 42 in the record.
uint32_t ReturnParameter(void* parameter) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter)); }

// Keeps the thread alive until the test sets the event, so the record can be changed or released
// while its thread is certainly still running.
uint32_t WaitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 7;
}

TEST(Thread, MainRecordOnTheMainThreadAndNoneOnAStdThread) {
    ThreadRecord* main = GetCurrentThreadRecord();
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(main->name, "Main");
    EXPECT_EQ(main->tid, GetCurrentThreadId());
    EXPECT_TRUE(IsThreadRunning(main));
    // Seeded with a non-null record, so the null seen after the join must have been written by the
    // other thread.
    ThreadRecord* foreign = main;
    std::thread([&] { foreign = GetCurrentThreadRecord(); }).join();
    EXPECT_EQ(foreign, nullptr);
}

TEST(Thread, NamedAndUnnamedThreadsRunAndReportTheirResult) {
    const char* names[] = {"Bootstrapper", "", nullptr};
    for (const char* name : names) {
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(CreateNamedThread(ReturnParameter, reinterpret_cast<void*>(uintptr_t{42}), &record, name, 0));
        ASSERT_NE(record, nullptr);
        // A null name is stored as an empty string, so readers of the record need no null check on
        // it.
        EXPECT_STREQ(record->name, name ? name : "");
        EXPECT_TRUE(WaitForThread(record));
        EXPECT_FALSE(IsThreadRunning(record));
        // The result is read after the wait and before the release; once released, the record may
        // already be freed.
        EXPECT_EQ(record->result, 42u);
        EXPECT_TRUE(WaitForThread(record)) << "a finished record returns at once";
        ReleaseThreadRecord(record);
    }
    // A null record counts as a thread that has already ended: not running, and nothing to wait
    // for.
    EXPECT_FALSE(IsThreadRunning(nullptr));
    EXPECT_TRUE(WaitForThread(nullptr));
}

TEST(Thread, UnderADebuggerTheThreadIsNamedForIt) {
    // The simulated world reports a debugger for the length of this scope, so the thread is
    // created and run under that condition.
    thalgrim::testing::ScopedWorld world("debugger_present = 1\n");
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(ReturnParameter, nullptr, &record, "Velmora Log Thread", 65536));
    EXPECT_TRUE(WaitForThread(record));
    ReleaseThreadRecord(record);
}

TEST(Thread, RecordIsFreedOnceWhicheverSideReleasesLast) {
    // Creator first (the thread still runs), then the thread; ASan reports a double free or leak.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(WaitOnEvent, event, &record, "Release Order", 0));
    HANDLE handle = nullptr;
    // The release below may leave the record to be freed by the thread, and record->handle with
    // it. A duplicate handle of the test's own still lets it wait for the thread's end.
    DuplicateHandle(GetCurrentProcess(), record->handle, GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // The thread is still blocked on the event here, so the creator's release comes first and the
    // thread's is the last.
    ReleaseThreadRecord(record);
    SetEvent(event);
    // The 5-second limit turns a thread that fails to end into a test failure instead of a hang.
    EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
    CloseHandle(handle);
    // The thread first, then the creator.
    ASSERT_TRUE(CreateNamedThread(ReturnParameter, nullptr, &record, "Release Order", 65536));
    // Waiting before the release gives the opposite order: the thread has ended by the time the
    // creator lets go.
    WaitForThread(record);
    ReleaseThreadRecord(record);
    CloseHandle(event);
}

TEST(Thread, CreationFailureLeavesNothing) {
    platform::faults::Arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    // A non-null start value shows that a failed creation itself resets the out pointer to null.
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(0x1);
    EXPECT_FALSE(CreateNamedThread(ReturnParameter, nullptr, &record, "Never", 0));
    EXPECT_EQ(record, nullptr);
    // The fault is registered by name outside this test, so it is cleared before other tests
    // create threads.
    platform::faults::Clear("CreateThread");
}

TEST(Thread, PriorityLevelsMapBothWays) {
    ThreadRecord* record = nullptr;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CreateNamedThread(WaitOnEvent, event, &record, "Priority", 0));
    for (int32_t level = PRIORITY_IDLE; level <= PRIORITY_TIME_CRITICAL; ++level) {
        EXPECT_TRUE(SetThreadPriority(record, level)) << level;
        // Starts at -1, which is refused as a level further down, so a read that wrote nothing
        // could not match the level just set.
        int32_t read = -1;
        GetThreadPriority(record, &read);
        EXPECT_EQ(read, level);
    }
    EXPECT_FALSE(SetThreadPriority(record, 7));
    EXPECT_FALSE(SetThreadPriority(record, -1));
    // The thread leaves WaitOnEvent only after this; waiting for it first would block for good.
    SetEvent(event);
    WaitForThread(record);
    ReleaseThreadRecord(record);
    CloseHandle(event);
}

TEST(Thread, AffinityChecksTheSpecAgainstTheProcessorCount) {
    ThreadRecord* record = nullptr;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CreateNamedThread(WaitOnEvent, event, &record, "Affinity", 0));
    const int32_t count = static_cast<int32_t>(Velmora::System::GetProcessorCount());
    AffinitySpec spec{};
    // With all processors chosen the index has no say, so even 99 is accepted.
    EXPECT_TRUE(SetThreadAffinity(record, AffinitySpec{AFFINITY_ALL_PROCESSORS, 99}));
    ASSERT_TRUE(GetThreadAffinity(record, &spec));
    EXPECT_EQ(spec.kind, AFFINITY_ALL_PROCESSORS);
    // Valid indexes run from 0 to count - 1. The cases are the first index past the end, a
    // negative index and an unknown kind.
    const AffinitySpec invalid[] = {{AFFINITY_ONE_PROCESSOR, count}, {AFFINITY_ONE_PROCESSOR, -1}, {2, 0}};
    for (const AffinitySpec& bad : invalid) {
        EXPECT_FALSE(SetThreadAffinity(record, bad)) << bad.kind << "/" << bad.index;
        EXPECT_EQ(record->affinity.kind, AFFINITY_ALL_PROCESSORS) << "spec unchanged";
    }
    SetEvent(event);
    WaitForThread(record);
    ReleaseThreadRecord(record);
    CloseHandle(event);
}

// TLS values and their destructors.
std::atomic<int> g_destroyed{0};
// The record of the thread that ran the latest destructor, null for a foreign thread. Null is also
// the start value, so it proves something only together with a g_destroyed count of 1.
std::atomic<ThreadRecord*> g_destroyedOn{nullptr};
void CountDestroy(void* value) {
    g_destroyed.fetch_add(1);
    g_destroyedOn.store(GetCurrentThreadRecord());
    std::free(value);
}
// The block comes from malloc because CountDestroy gives it back with free.
void* MakeValue(void*) { return std::malloc(16); }
// One slot serves several tests and threads; the value behind it is separate for each thread.
Tls::TlsSlot g_slot;

// Returns 1 if creating the value left the pending queue empty. The check runs on the thread
// itself, while its value still exists, and reaches the test as the thread's result.
uint32_t UseSlotOnNamedThread(void*) {
    Tls::GetOrCreate(&g_slot, MakeValue, CountDestroy);
    return Tls::PendingDestructorCount() == 0 ? 1 : 0;
}

TEST(ThreadLocalStorage, ForeignThreadValueIsDestroyedOnceAtItsExit) {
    g_destroyed = 0;
    // Compared with the count after the join, so entries that were pending before the test do not
    // matter.
    const size_t pendingBefore = Tls::PendingDestructorCount();
    std::thread([] {
        void* value = Tls::GetOrCreate(&g_slot, MakeValue, CountDestroy);
        EXPECT_NE(value, nullptr);
        EXPECT_EQ(Tls::GetOrCreate(&g_slot, MakeValue, CountDestroy), value) << "created once per thread";
        Tls::SetValue(&g_slot, value);  // the same value again is not remembered twice
    }).join();
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(g_destroyedOn.load(), nullptr) << "ran on the foreign thread as it ended";
    EXPECT_EQ(Tls::PendingDestructorCount(), pendingBefore);
}

TEST(ThreadLocalStorage, NamedThreadValueIsDestroyedByItsStartRoutineAndNeverQueued) {
    g_destroyed = 0;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(UseSlotOnNamedThread, nullptr, &record, "TLS User", 0));
    WaitForThread(record);
    EXPECT_EQ(record->result, 1u) << "not queued as pending";
    EXPECT_EQ(g_destroyed.load(), 1);
    // The pointer match shows that the thread's record was still current while the destructor ran,
    // so its cleanup had not yet detached it.
    EXPECT_EQ(g_destroyedOn.load(), record) << "ran inside the thread's own start routine";
    ReleaseThreadRecord(record);
}

TEST(ThreadLocalStorage, ManyForeignThreadsLoseNoDestructor) {
    g_destroyed = 0;
    // More than the sixteen a fixed table would hold, alive at the same time.
    std::atomic<int> ready{0};
    // Holds the threads in their loops so that their 40 values exist together; without it early
    // threads could end and drain their entries before the count is taken.
    std::atomic<bool> finish{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&] {
            Tls::GetOrCreate(&g_slot, MakeValue, CountDestroy);
            ready.fetch_add(1);
            while (!finish.load()) std::this_thread::yield();
        });
    }
    while (ready.load() < 40) std::this_thread::yield();
    // At least 40, not exactly 40, as other foreign threads may have entries of their own.
    EXPECT_GE(Tls::PendingDestructorCount(), 40u);
    finish.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_destroyed.load(), 40);
}

int g_creatorCalls;
void* NullCreator(void*) {
    ++g_creatorCalls;
    return nullptr;
}

// A null result is not remembered as the slot's value: two lookups call the creator twice, hence
// the count of 2.
TEST(ThreadLocalStorage, CreatorReturningNullIsAskedAgain) {
    static Tls::TlsSlot slot;
    g_creatorCalls = 0;
    EXPECT_EQ(Tls::GetOrCreate(&slot, NullCreator, nullptr), nullptr);
    EXPECT_EQ(Tls::GetOrCreate(&slot, NullCreator, nullptr), nullptr);
    EXPECT_EQ(g_creatorCalls, 2);
}

TEST(ThreadLocalStorageDeathTest, SlotBeyondTheLimitFailsInsteadOfOverrunning) {
    // A fresh process: a fork would inherit the other tests' threads only in name, and the exit
    // handlers would wait for them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so using up the slots there leaves this process's slots
    // for the other tests. The array has one slot more than the limit, and slots may already be
    // taken at the start, so the test asks for a full table and at least one refusal. The verdict
    // comes back as the exit code.
    EXPECT_EXIT(
        {
            static Tls::TlsSlot slots[Tls::kMaxSlots + 1];
            size_t allocated = 0;
            for (Tls::TlsSlot& slot : slots) {
                if (Tls::AllocateSlot(&slot, nullptr)) ++allocated;
            }
            const bool ok = Tls::AllocatedSlotCount() == Tls::kMaxSlots && allocated < Tls::kMaxSlots + 1 &&
                            !Tls::EnsureSlot(&slots[Tls::kMaxSlots], nullptr);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
