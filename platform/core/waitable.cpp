/*
 * Lets a thread block until one or all of several objects are signalled. A waiter tries to take
 * the objects, and on failure registers a condition variable of its own with each and sleeps; a
 * state change notifies the registered waiters, which then try again. One lock covers the test,
 * the registration and the state changes, so no wake-up falls between them.
 */
#include "platform/core/waitable.h"

#include <algorithm>
#include <chrono>

#include "platform/core/win32_errors.h"
#include "platform/kernel32/thread.h"

namespace platform {

std::mutex& WaitLock() {
    static std::mutex* lock = new std::mutex;  // used from static destructors too
    return *lock;
}

void Waitable::WakeWaitersLocked() {
    // One thread sleeps on each condition variable, so notify_one is enough.
    for (std::condition_variable* waiter : waiters_) waiter->notify_one();
}

DWORD WaitForWaitables(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
    const DWORD tid = ::GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(WaitLock());

    // The index taken, or -1 while the wait is not satisfied.
    auto take = [&]() -> long {
        if (waitAll) {
            // Tests all objects before acquiring any, so a failed attempt changes nothing.
            for (DWORD i = 0; i < count; ++i) {
                if (!objects[i]->IsSignalledLocked(tid)) return -1;
            }
            for (DWORD i = 0; i < count; ++i) objects[i]->AcquireLocked(tid);
            return 0;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->IsSignalledLocked(tid)) {
                objects[i]->AcquireLocked(tid);
                return static_cast<long>(i);
            }
        }
        return -1;
    };

    long taken = take();
    if (taken >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(taken);
    if (milliseconds == 0) return WAIT_TIMEOUT;

    std::condition_variable wake;
    for (DWORD i = 0; i < count; ++i) objects[i]->waiters_.push_back(&wake);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        if (milliseconds == INFINITE) {
            wake.wait(lock);
        } else {
            wake.wait_until(lock, deadline);
        }
        taken = take();
        if (taken >= 0) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(taken);
            break;
        }
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) break;
    }
    // wake is local, so it must leave the lists before returning. An object listed twice was
    // registered twice and is erased twice.
    for (DWORD i = 0; i < count; ++i) {
        auto& list = objects[i]->waiters_;
        list.erase(std::find(list.begin(), list.end(), &wake));
    }
    return result;
}

}  // namespace platform
