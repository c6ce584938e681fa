// Inside the layer: the kernel object behind a thread handle. Not part of the program's view.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>

#include "platform/core/waitable.h"
#include "platform/kernel32/thread.h"

namespace platform {

class ThreadObject : public Waitable {
public:
    const char* TypeName() const override { return "Thread"; }
    bool IsSignalledLocked(DWORD) const override { return exited; }

    // Guarded by WaitLock.
    bool started = false;  // the thread has stored its id
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
    // Joined by the layer's reaper, which signals the handle once the thread has wholly ended.
    // Set before the thread starts and never changed.
    bool reaped = false;
    DWORD suspendCount = 0;
    std::condition_variable startSignal;  // started / resumed, waited on with WaitLock

    std::atomic<DWORD> tid{0};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    // The mask SetThreadAffinityMask last applied; 0 until then (the system's is read instead).
    std::atomic<DWORD_PTR> affinity{0};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
};

// The calling thread's object; made on first use for threads this layer did not start (it is
// then signalled, exit code 0, when the thread ends).
std::shared_ptr<ThreadObject> CurrentThreadObject();

// The kernel id of the layer's own thread that joins ended threads (0 while none runs). It is
// the layer's, not one of the program's threads, and is left out where the program's are listed.
DWORD ReaperThreadId();

}  // namespace platform
