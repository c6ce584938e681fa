/*
 * Checks the pool from the outside, through ThreadPoolSubmit and small job functions that report
 * by their return value, which the worker stores in job->result. The fixture's pool starts with
 * one worker and has no maximum, so jobs run one after another reuse that worker, while
 * overlapping ones make the pool grow. Events hold a job open where a test needs a busy worker.
 * Each test waits for a job before reading its result, and releases the record only afterwards.
 */
#include "foundation/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace Velmora::Thread;

uint32_t CurrentTid(void*) { return GetCurrentThreadId(); }

struct Rendezvous {
    HANDLE mine;
    HANDLE other;
};

// Signals its own event and waits for the other job's: finishes only if both run at once.
uint32_t MeetTheOther(void* argument) {
    auto* r = static_cast<Rendezvous*>(argument);
    SetEvent(r->mine);
    // The limit turns a pool that runs the jobs one after the other into a result of 0 rather than
    // a hang.
    return WaitForSingleObject(r->other, 5000) == WAIT_OBJECT_0 ? GetCurrentThreadId() : 0;
}

// Goes straight to Win32 instead of through the record, so the worker loop can learn of the change
// only by querying its thread.
uint32_t RaisePriority(void*) {
    ::SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    return 0;
}

uint32_t ReadPriority(void*) { return static_cast<uint32_t>(::GetThreadPriority(GetCurrentThread())); }

// Spins until the submitter has stored the record, because the job may start before
// ThreadPoolSubmit has returned it.
uint32_t ReportsOwnJob(void* expected) {
    // The caller stored the job's record here before the job could look.
    auto* slot = static_cast<std::atomic<ThreadRecord*>*>(expected);
    while (!slot->load()) Sleep(1);
    return GetCurrentThreadRecord() == slot->load() ? 1 : 0;
}

uint32_t WaitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

class ThreadPoolTest : public testing::Test {
protected:
    ThreadPool pool{1, 0, AffinitySpec{AFFINITY_ALL_PROCESSORS, 0}};

    uint32_t Run(ThreadEntry function, void* parameter = nullptr) {
        ThreadRecord* job = nullptr;
        EXPECT_TRUE(ThreadPoolSubmit(&pool, function, parameter, &job));
        if (!job) return 0;
        EXPECT_TRUE(WaitForThread(job));
        EXPECT_FALSE(IsThreadRunning(job));
        // Copied first, since the release below may free the record if the worker has already
        // dropped its own reference.
        const uint32_t result = job->result;
        ReleaseThreadRecord(job);
        return result;
    }
};

TEST_F(ThreadPoolTest, SequentialJobsRunOnTheSameNamedWorker) {
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, CurrentTid, nullptr, &job));
    ASSERT_NE(job->poolWorker, nullptr);
    EXPECT_STREQ(job->poolWorker->record->name, "Velmora Thread Pool Worker");
    EXPECT_STREQ(job->name, "");
    EXPECT_EQ(job->handle, nullptr);
    WaitForThread(job);
    const uint32_t first = job->result;
    ReleaseThreadRecord(job);
    // The same thread id is certain here because a worker returns to the idle stack before its job
    // is marked finished.
    EXPECT_EQ(Run(CurrentTid), first);
    EXPECT_EQ(Run(CurrentTid), first);
    EXPECT_EQ(pool.StartedWorkers(), 1u);
    EXPECT_NE(first, GetCurrentThreadId());
}

TEST_F(ThreadPoolTest, OverlappingJobsRunAtOnceOnTwoWorkers) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The same two events, swapped: each job sets the one the other waits for.
    Rendezvous first{a, b}, second{b, a};
    ThreadRecord* jobA = nullptr;
    ThreadRecord* jobB = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, MeetTheOther, &first, &jobA));
    ASSERT_TRUE(ThreadPoolSubmit(&pool, MeetTheOther, &second, &jobB));
    WaitForThread(jobA);
    WaitForThread(jobB);
    EXPECT_NE(jobA->result, 0u) << "the first job met the second";
    EXPECT_NE(jobB->result, 0u);
    EXPECT_NE(jobA->result, jobB->result);
    // One worker from the constructor and one added because the first was still held in its job at
    // the second submission.
    EXPECT_EQ(pool.StartedWorkers(), 2u);
    ReleaseThreadRecord(jobA);
    ReleaseThreadRecord(jobB);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(ThreadPoolTest, PriorityChangedByAJobIsNotLeftToTheNext) {
    Run(RaisePriority);
    // Run returns only after the job has finished, and the worker restores its priority before
    // that, so this job gets the same worker at its starting level.
    EXPECT_EQ(static_cast<int>(Run(ReadPriority)), THREAD_PRIORITY_NORMAL);
}

TEST_F(ThreadPoolTest, JobSeesItsOwnRecordAsTheCurrentOne) {
    std::atomic<ThreadRecord*> slot{nullptr};
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, ReportsOwnJob, &slot, &job));
    slot.store(job);
    // The wait also keeps slot, a local the job reads, alive for as long as the job needs it.
    WaitForThread(job);
    EXPECT_EQ(job->result, 1u);
    ReleaseThreadRecord(job);
}

TEST_F(ThreadPoolTest, WaitingForAnOldJobReturnsWhileTheWorkerRunsAnother) {
    ThreadRecord* old = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, CurrentTid, nullptr, &old));
    WaitForThread(old);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ThreadRecord* busy = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, WaitOnEvent, event, &busy));
    EXPECT_EQ(busy->poolWorker, old->poolWorker) << "the same worker took the new job";
    // Would hang if it waited for the worker thread instead of the job's own state, as the event
    // that frees the worker is set only further down.
    EXPECT_TRUE(WaitForThread(old));
    EXPECT_TRUE(IsThreadRunning(busy));
    SetEvent(event);
    EXPECT_TRUE(WaitForThread(busy));
    ReleaseThreadRecord(old);
    ReleaseThreadRecord(busy);
    CloseHandle(event);
}

TEST_F(ThreadPoolTest, SubmissionAfterShutdownIsRefusedAndDoesNotRun) {
    // The fixture's destructor shuts the pool down a second time, which returns at once because
    // lockDeleted_ is set.
    pool.Shutdown();
    EXPECT_EQ(pool.WorkerCount(), 0u);
    // Static, so that the lambda needs no capture and still converts to the plain function pointer
    // ThreadEntry.
    static std::atomic<int> ran{0};
    // A non-null start value shows that a refused submission clears the caller's pointer.
    ThreadRecord* job = reinterpret_cast<ThreadRecord*>(0x1);
    EXPECT_FALSE(ThreadPoolSubmit(
        &pool, [](void*) -> uint32_t { return static_cast<uint32_t>(ran.fetch_add(1)); }, nullptr, &job));
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPoolLimits, PoolAtItsMaximumWithNoIdleWorkerRefuses) {
    ThreadPool pool(1, 1, AffinitySpec{AFFINITY_ALL_PROCESSORS, 0});
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ThreadRecord* busy = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(&pool, WaitOnEvent, event, &busy));
    ThreadRecord* refused = nullptr;
    // The one started worker is busy and already equals the maximum of 1, so AcquireWorker returns
    // null instead of starting a second.
    EXPECT_FALSE(ThreadPoolSubmit(&pool, CurrentTid, nullptr, &refused));
    // Must come before the pool goes out of scope, since its destructor waits for the running job
    // to finish.
    SetEvent(event);
    WaitForThread(busy);
    ReleaseThreadRecord(busy);
    CloseHandle(event);
}

TEST(DefaultThreadPool, IsMadeOnFirstUseWithOneWorker) {
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(ThreadPoolSubmit(nullptr, CurrentTid, nullptr, &job));
    WaitForThread(job);
    EXPECT_NE(job->result, 0u);
    ReleaseThreadRecord(job);
    // With no pointer to fill, the record starts with one reference, the worker's, and is freed
    // when the job ends.
    EXPECT_TRUE(ThreadPoolSubmit(nullptr, CurrentTid, nullptr, nullptr)) << "without a record for the caller";
    // Nobody waited for the last job, yet it still runs: an end signal that arrives while a job is
    // waiting becomes kWorkerGoThenEnd.
    ShutdownDefaultThreadPool();
    ASSERT_TRUE(ThreadPoolSubmit(nullptr, CurrentTid, nullptr, &job)) << "made again after a shutdown";
    WaitForThread(job);
    ReleaseThreadRecord(job);
    ShutdownDefaultThreadPool();  // its worker does not outlive the test
}

}  // namespace
