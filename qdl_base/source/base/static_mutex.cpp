/*
 * Builds a std::mutex inside static storage on first use and destroys it at exit. The spin flag
 * admits one thread at a time to building or destroying, while constructed tells the others that
 * the mutex exists; its release store pairs with their acquire load, so whoever sees true also
 * sees the finished object. Construct must come before a Guard, which otherwise locks nothing.
 */
#include "qdl_base/source/base/static_mutex.h"

#include "qdl_base/source/base/exit_registry.h"

namespace qdl {

namespace {
void DestroyRegistered(void* mutex) { StaticMutex::Destroy(*static_cast<StaticMutex*>(mutex)); }
}  // namespace

void StaticMutex::Construct(StaticMutex& mutex) {
    if (mutex.constructed.load(std::memory_order_acquire)) return;
    bool expected = false;
    while (!mutex.spin.compare_exchange_weak(expected, true, std::memory_order_acquire)) expected = false;
    // Another thread may have built the mutex while this one waited for spin; building again would
    // overwrite one already in use.
    if (mutex.constructed.load(std::memory_order_relaxed)) {
        mutex.spin.store(false, std::memory_order_release);
        return;
    }
    new (mutex.storage) std::mutex();
    mutex.constructed.store(true, std::memory_order_release);
    // Released before registering: the registry's own mutex comes through here too.
    mutex.spin.store(false, std::memory_order_release);
    ExitRegistry::Register(DestroyRegistered, &mutex);
}

void StaticMutex::Destroy(StaticMutex& mutex) {
    bool expected = false;
    while (!mutex.spin.compare_exchange_weak(expected, true, std::memory_order_acquire)) expected = false;
    if (mutex.constructed.load(std::memory_order_relaxed)) {
        mutex.constructed.store(false, std::memory_order_release);
        mutex.Native().~mutex();
    }
    mutex.spin.store(false, std::memory_order_release);
}

StaticMutex::Guard::Guard(StaticMutex& mutex) : mutex_(mutex), locked_(false) {
    if (mutex_.constructed.load(std::memory_order_acquire)) {
        mutex_.Native().lock();
        locked_ = true;
    }
}

StaticMutex::Guard::~Guard() {
    // Goes by what this guard did at entry, since constructed may have changed in the meantime.
    if (locked_) mutex_.Native().unlock();
}

}  // namespace qdl
