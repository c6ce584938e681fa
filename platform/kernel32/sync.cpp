// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/sync.h"

#include <sched.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/waitable.h"
#include "platform/core/world.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/thread.h"

namespace platform {
namespace {

// A flag, not a counter: setting it twice before a wait still lets only one wait through when the
// event is auto-reset.
class Event : public Waitable {
public:
    Event(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
    const char* TypeName() const override { return "Event"; }
    bool IsSignalledLocked(DWORD) const override { return signalled_; }
    // A satisfied wait uses up an auto-reset event; a manual one stays signalled until ResetEvent.
    void AcquireLocked(DWORD) override {
        if (!manual_) signalled_ = false;
    }
    void Set(bool signalled) {
        Update([&] { signalled_ = signalled; });
    }

private:
    const bool manual_;
    bool signalled_;  // guarded by WaitLock
};

// Recursive lock owned by a thread id. owner_ is 0 exactly when depth_ is 0, which relies on no
// thread having the id 0.
class Mutex : public Waitable {
public:
    const char* TypeName() const override { return "Mutex"; }
    bool IsSignalledLocked(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
    // Must follow a true IsSignalledLocked for the same thread under the same lock; otherwise it
    // would take the mutex from its owner.
    void AcquireLocked(DWORD tid) override {
        owner_ = tid;
        ++depth_;
    }
    // After two acquisitions depth_ is 2: the first release leaves 1 and the owner in place, the
    // second frees the mutex, and a third returns false because owner_ is 0.
    bool Release(DWORD tid) {
        bool owned = false;
        Update([&] {
            if (owner_ != tid || depth_ == 0) return;
            owned = true;
            if (--depth_ == 0) owner_ = 0;
        });
        return owned;
    }

private:
    DWORD owner_ = 0;  // guarded by WaitLock
    DWORD depth_ = 0;
};

// Keeps 0 <= count_ <= maximum_: CreateSemaphoreW checks the starting values, a wait takes one
// only while the count is above 0, and Release refuses to pass the maximum.
class Semaphore : public Waitable {
public:
    Semaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
    const char* TypeName() const override { return "Semaphore"; }
    bool IsSignalledLocked(DWORD) const override { return count_ > 0; }
    void AcquireLocked(DWORD) override { --count_; }
    // False when the release would pass the maximum; the count is then unchanged.
    bool Release(LONG add, LONG* previous) {
        bool fits = false;
        Update([&] {
            // Written before the limit is checked, so the caller gets the count for a refused
            // release too.
            if (previous) *previous = count_;
            // Compared by subtraction because count_ + add could overflow a LONG. With a count of
            // 1 and a maximum of 3, adding 2 fits and adding 3 is refused whole.
            if (add > maximum_ - count_) return;
            count_ += add;
            fits = true;
        });
        return fits;
    }

private:
    LONG count_;  // guarded by WaitLock
    const LONG maximum_;
};

// Names of events, mutexes and semaphores. They live in this process only: another process of the
// program cannot open them (nothing the program does needs that).
struct NamedObjects {
    // Held across both lookup and insertion, so two threads creating the same name cannot each
    // make an object.
    std::mutex lock;
    // Weak, so a name does not keep its object alive. All three types share this one map, so an
    // event and a mutex cannot have the same name at once.
    std::map<std::u16string, std::weak_ptr<KernelObject>> byName;
};

// Never deleted, so the map can still be used while static objects are destroyed at exit.
NamedObjects& Names() {
    static NamedObjects* names = new NamedObjects;
    return *names;
}

// Through unsigned char, so that a byte above 0x7F is not sign-extended: 0xE9 becomes 0x00E9, not
// 0xFFE9. `name` must not be null.
std::u16string WidenName(LPCSTR name) {
    std::u16string wide;
    for (; *name; ++name) wide.push_back(static_cast<unsigned char>(*name));  // object names are ASCII
    return wide;
}

// Makes the object, or opens the one of that name; sets the last error as CreateEvent does.
template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
    if (!name || !*name) {
        HANDLE handle = InsertHandle(make());
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    NamedObjects& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    // Adds an empty entry for a new name. lock() gives null for that and for an object already
    // gone, so both cases go on to create one and reuse the entry.
    std::weak_ptr<KernelObject>& entry = names.byName[std::u16string(name)];
    if (std::shared_ptr<KernelObject> existing = entry.lock()) {
        if (!std::dynamic_pointer_cast<T>(existing)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        HANDLE handle = InsertHandle(std::move(existing));
        // Success with a valid handle. make() was not called, so the caller's initial state or
        // counts have no effect; CreateMutexW reads this code to decide on ownership.
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    std::shared_ptr<KernelObject> created = make();
    entry = created;
    HANDLE handle = InsertHandle(std::move(created));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

DWORD WaitForHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Strong references for the length of the wait: `objects` only borrows the pointers, and
    // another thread may close a handle meanwhile.
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<KernelObject> object = ResolveHandle(handles[i]);
        if (!object) return WAIT_FAILED;
        held[i] = std::dynamic_pointer_cast<Waitable>(object);
        if (!held[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = held[i].get();
        // Objects are compared, not handles, so two handles to one object are refused as well. A
        // wait for any one of them accepts duplicates.
        if (waitAll) {
            for (DWORD j = 0; j < i; ++j) {
                if (objects[j] == objects[i]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    return WaitForWaitables(objects, count, waitAll, milliseconds);
}

}  // namespace
}  // namespace platform


HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return platform::CreateNamed<platform::Event>(lpName, [&] {
        return std::make_shared<platform::Event>(bManualReset != FALSE, bInitialState != FALSE);
    });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    // A null name means an unnamed event and must not reach WidenName, which reads through the
    // pointer.
    if (!lpName) return CreateEventW(lpEventAttributes, bManualReset, bInitialState, nullptr);
    const std::u16string name = platform::WidenName(lpName);
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, name.c_str());
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::NamedObjects& names = platform::Names();
    std::lock_guard<std::mutex> guard(names.lock);
    // Uses find, not operator[], so a failed open leaves no entry behind.
    auto found = names.byName.find(lpName);
    std::shared_ptr<platform::KernelObject> existing;
    if (found != names.byName.end()) existing = found->second.lock();
    if (!existing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!std::dynamic_pointer_cast<platform::Event>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return platform::InsertHandle(std::move(existing));
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = platform::LookupHandleAs<platform::Event>(hEvent);
    if (!event) return FALSE;
    event->Set(true);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = platform::LookupHandleAs<platform::Event>(hEvent);
    if (!event) return FALSE;
    event->Set(false);
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    HANDLE handle = platform::CreateNamed<platform::Mutex>(lpName, [] { return std::make_shared<platform::Mutex>(); });
    // Only the creator of a new mutex becomes its owner.
    if (handle && bInitialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
        // Saved because the wait may change the last error, which tells the caller how the
        // creation went.
        const DWORD error = GetLastError();
        // Takes ownership as any wait does, which brings depth_ to 1, so a single ReleaseMutex
        // gives it up again.
        WaitForSingleObject(handle, 0);
        SetLastError(error);
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto mutex = platform::LookupHandleAs<platform::Mutex>(hMutex);
    if (!mutex) return FALSE;
    if (!mutex->Release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

// The counts are checked before the name is looked up, so bad values fail even when the semaphore
// already exists.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::CreateNamed<platform::Semaphore>(lpName, [&] {
        return std::make_shared<platform::Semaphore>(lInitialCount, lMaximumCount);
    });
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    auto semaphore = platform::LookupHandleAs<platform::Semaphore>(hSemaphore);
    if (!semaphore) return FALSE;
    // A negative count would pass the maximum check in Release and lower the semaphore's count.
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!semaphore->Release(lReleaseCount, lpPreviousCount)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // Holding `object` until the return keeps the raw `waitable` pointer valid through the wait.
    std::shared_ptr<platform::KernelObject> object = platform::ResolveHandle(hHandle);
    if (!object) return WAIT_FAILED;
    platform::Waitable* waitable = dynamic_cast<platform::Waitable*>(object.get());
    if (!waitable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return platform::WaitForWaitables(&waitable, 1, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return platform::WaitForHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

// The alertable flag is ignored here and in the other Ex calls.
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    return WaitForSingleObject(hHandle, dwMilliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL) {
    return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
    // Returns ahead of the fault point, so a yield is neither counted nor made to fail as a wait.
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    // A fault point like any call: a test counts the program's waits, or acts at one of them; an
    // armed fault ends the wait at once.
    if (PLATFORM_FAULT("Sleep")) return;
    // Tested before the scaling, which would turn this value into a finite wait. pause() returns
    // after a signal handler has run, hence the loop.
    if (dwMilliseconds == INFINITE) {
        for (;;) ::pause();
    }
    // The world may shorten every wait (tests of the program's retry pauses); never below 1 ms, so
    // that a loop that waits between its checks still waits.
    const long long percent = platform::world::Number("kernel32.sleep_percent", 100);
    // A percentage outside 0 to 99 leaves the wait as asked.
    if (percent >= 0 && percent < 100) {
        // Multiplied in 64 bits, as a long wait times 99 does not fit in a DWORD. At 1 percent,
        // 2000 ms becomes 20, and 50 ms rounds down to 0 and is raised to 1.
        const unsigned long long scaled = static_cast<unsigned long long>(dwMilliseconds) * percent / 100;
        dwMilliseconds = scaled < 1 ? 1 : static_cast<DWORD>(scaled);
    }
    // An absolute deadline on the monotonic clock: interruptions resume, and the sleep never ends early.
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += dwMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // clock_nanosleep rejects a tv_nsec of a full second or more. Both parts are below one second,
    // so one carry is enough: 400 ms on the clock plus 750 ms gives 1150 ms, kept as 150 ms and
    // one more second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    // The error comes back as the return value, not in errno. Repeating the call with the same
    // absolute deadline adds no time.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
    Sleep(dwMilliseconds);
    return 0;
}

BOOL SwitchToThread(void) {
    ::sched_yield();
    return TRUE;
}
