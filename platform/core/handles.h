// The process-wide handle table. Every kernel object the layer hands out as a HANDLE (events,
// threads, files, pipes, processes, registry keys, ...) lives here behind a shared pointer, so a
// handle closed on one thread while another still waits on it stays valid for the waiter.
#pragma once

#include <memory>

#include "platform/core/win32_types.h"

namespace platform {

void SetInvalidHandleError();

// Base of every object reachable through a HANDLE.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Short type name for diagnostics ("Event", "Thread", "File", ...).
    virtual const char* TypeName() const = 0;
};

// Stores the object and returns a new handle to it. Handle values are never reused within a
// process, so a stale handle fails with ERROR_INVALID_HANDLE instead of naming another object.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or null with GetLastError() == ERROR_INVALID_HANDLE when the handle
// is unknown, closed, or a pseudo handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// As LookupHandle, but also null (ERROR_INVALID_HANDLE) when the object is not a T.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = LookupHandle(handle);
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) SetInvalidHandleError();
    return typed;
}

// Removes the handle; the object dies with its last reference. False (ERROR_INVALID_HANDLE) when
// the handle is not in the table.
bool RemoveHandle(HANDLE handle);

// Number of live handles (for leak checks in tests).
size_t HandleCount();

}  // namespace platform
