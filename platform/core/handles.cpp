/*
 * Maps handle values to shared objects under one mutex. A lookup hands out its own reference, and
 * removal drops only the table's, so an object in use on another thread outlives its handle. An
 * unknown handle sets ERROR_INVALID_HANDLE in both.
 */
#include "platform/core/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/core/win32_errors.h"

namespace platform {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Handles run 0x100, 0x104, 0x108 and so on, so a null handle does not match an entry.
    uintptr_t next = 0x100;
};

HandleTable& Table() {
    // Never destroyed: handles may be closed by static destructors after main returns.
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const uintptr_t value = table.next;
    table.next += 4;  // Win32 handle values are multiples of four
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The shared pointer is copied while the lock is still held; after unlocking, a concurrent
    // RemoveHandle could erase the entry being read.
    return found->second;
}

bool RemoveHandle(HANDLE handle) {
    // Declared outside the locked block so that it is destroyed after the unlock. An object's
    // destructor may then close other handles; under the lock that would deadlock, as the mutex is
    // not recursive.
    std::shared_ptr<KernelObject> doomed;  // released outside the lock
    HandleTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (found == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        doomed = std::move(found->second);
        table.objects.erase(found);
    }
    return true;
}

size_t HandleCount() {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.objects.size();
}

}  // namespace platform
