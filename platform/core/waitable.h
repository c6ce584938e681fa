// Kernel objects a thread can wait on (events, mutexes, semaphores, threads; later processes and
// other handles) share this small interface, so WaitForSingleObject and WaitForMultipleObjects
// serve them all. Every waitable's state is read and changed under one process-wide wait lock:
// a wait for several objects at once (wait-all) then sees them and takes them together, never one
// at a time.
//
// A new waitable kind derives from Waitable, answers IsSignalledLocked (and AcquireLocked when a
// satisfied wait changes it), and changes its state through Update, which wakes the waiters.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/win32_types.h"

namespace platform {

// The lock under which every waitable's state is read and changed. Hold it only briefly.
std::mutex& WaitLock();

class Waitable : public KernelObject {
public:
    // With WaitLock held: whether a wait by thread `tid` would be satisfied now.
    virtual bool IsSignalledLocked(DWORD tid) const = 0;

    // With WaitLock held, right after IsSignalledLocked(tid) returned true: the effect of a
    // satisfied wait (an auto-reset event resets, a semaphore counts down, a mutex takes its
    // owner). Default: none.
    virtual void AcquireLocked(DWORD tid) { (void)tid; }

    // Runs `change` with WaitLock held, then wakes every waiter of this object to re-check.
    template <class F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> guard(WaitLock());
        change();
        WakeWaitersLocked();
    }

    // With WaitLock held: wakes every thread waiting on this object so it re-checks.
    void WakeWaitersLocked();

private:
    friend DWORD WaitForWaitables(Waitable* const*, DWORD, bool, DWORD);
    std::vector<std::condition_variable*> waiters_;  // guarded by WaitLock
};

// Waits until one (waitAll false) or every (waitAll true) object is signalled, or `milliseconds`
// pass (INFINITE: no limit; 0: just test). Returns WAIT_OBJECT_0 + index of the object taken (0
// for wait-all) or WAIT_TIMEOUT; a timed wait never returns WAIT_TIMEOUT before the time has
// passed on the monotonic clock. The caller keeps the objects alive; sets no error.
DWORD WaitForWaitables(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds);

}  // namespace platform
