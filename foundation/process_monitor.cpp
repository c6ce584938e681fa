/*
 * Watches a started process on a thread of its own and writes the outcome into the caller's
 * LaunchResult. StartMonitor hands the process handle and the options to MonitorThread in a heap
 * record, and the thread polls until the process ends, StopMonitor cancels the watch or the
 * timeout passes. Cancel and timeout end only the watch, not the program. The LaunchResult has to
 * outlive the thread, which writes to it through a plain pointer.
 */
#include <windows.h>

#include <cstdio>
#include <new>

#include "foundation/process.h"
#include "foundation/time.h"

namespace Velmora::Process {
namespace {

// Owned and freed by the monitor thread.
struct MonitorRecord {
    HANDLE process;
    void* onExitContext;
    uint64_t timeout;
    void (*onExit)(void*);
    LaunchResult* result;
};

constexpr DWORD kPollMilliseconds = 100;

void FreeRecord(MonitorRecord* record) {
    CloseHandle(record->process);
    delete record;
}

uint32_t MonitorThread(void* parameter) {
    MonitorRecord* record = static_cast<MonitorRecord*>(parameter);
    LaunchResult* result = record->result;
    const uint64_t start = Time::GetNanoseconds();
    // Waits 0 ms and sleeps between looks, so a cancel is noticed after about 100 ms at most. Exit
    // is tested first: a process that has ended gives its exit code even if cancel is set.
    while (WaitForSingleObject(record->process, 0) != WAIT_OBJECT_0) {
        if (result->cancel.load(std::memory_order_relaxed)) {
            result->error.store(CANCELED, std::memory_order_relaxed);
            FreeRecord(record);
            return 0;
        }
        // The timeout is in nanoseconds, and 0 means no limit. It is checked once per look, so a
        // limit of 200,000,000 (200 ms) may be overrun by about 100 ms.
        if (record->timeout != 0 && Time::GetNanoseconds() - start >= record->timeout) {
            result->error.store(TIMED_OUT, std::memory_order_relaxed);
            FreeRecord(record);
            return 0;
        }
        Sleep(kPollMilliseconds);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(record->process, &code)) result->exitCode.store(code, std::memory_order_relaxed);
    // Called on the monitor thread and only after a real exit; status turns 0 once it has
    // returned.
    if (record->onExit) record->onExit(record->onExitContext);
    result->status.store(0, std::memory_order_relaxed);
    FreeRecord(record);
    return 0;
}

}  // namespace

// Takes over `process`: without a result that asks for a monitor it is closed at once.
void StartMonitor(HANDLE process, const LaunchOptions* options, LaunchResult* result) {
    if (!result || !result->monitor) {
        CloseHandle(process);
        return;
    }
    MonitorRecord* record = new (std::nothrow) MonitorRecord{process, options ? options->onExitContext : nullptr,
                                                              options ? options->timeout : 0,
                                                              options ? options->onExit : nullptr, result};
    if (!record) {
        CloseHandle(process);
        return;
    }
    char name[1024];
    std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", static_cast<int>(result->processId.load()));
    if (!Thread::CreateNamedThread(MonitorThread, record, &result->monitorThread, name, 0)) {
        FreeRecord(record);
        return;
    }
    // Blocks the caller until the process ends, the timeout passes or the watch is canceled.
    if (options && options->waitForExit && Thread::IsThreadRunning(result->monitorThread)) {
        Thread::WaitForThread(result->monitorThread);
    }
}

void LaunchResult::StopMonitor() {
    // Set before the wait below, which could otherwise last as long as the program runs.
    cancel.store(true, std::memory_order_relaxed);
    if (!monitorThread) return;
    if (Thread::IsThreadRunning(monitorThread)) Thread::WaitForThread(monitorThread);
    Thread::ReleaseThreadRecord(monitorThread);
    // With the pointer cleared, a second call returns early instead of releasing the record twice.
    monitorThread = nullptr;
}

}  // namespace Velmora::Process
