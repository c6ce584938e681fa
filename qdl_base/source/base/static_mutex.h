// A global mutex usable from any static initializer: its storage is zero until first use, when
// it constructs itself; at exit the exit registry destroys it after everything registered later.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace qdl {

// Declare only with static storage duration (its zeroed storage is what "not constructed"
// means). Constant-initialised and trivially destructible, so no initializer order matters.
struct StaticMutex {
    alignas(std::mutex) unsigned char storage[sizeof(std::mutex)] = {};
    std::atomic<bool> constructed{false};
    std::atomic<bool> spin{false};

    // Constructs the mutex on first use and registers Destroy with the exit registry; cheap once
    // constructed. Safe from any thread.
    static void Construct(StaticMutex& mutex);
    // Destroys the mutex when constructed and clears the flag; a later Construct makes it again.
    static void Destroy(StaticMutex& mutex);

    std::mutex& Native() { return *std::launder(reinterpret_cast<std::mutex*>(storage)); }

    // Scoped lock. Locks only when the mutex is constructed at entry (before first use and after
    // exit-time destruction it does nothing).
    class Guard {
    public:
        explicit Guard(StaticMutex& mutex);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        StaticMutex& mutex_;
        bool locked_;
    };
};

}  // namespace qdl
