// The intrusive, thread-safe reference count under objects that several threads hold at once
// (the URL transport's server list, the agent client's servers, games, policies, operations and
// messages), and the counted pointer that holds them.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velmora::Lock {

// A new object has count 0 and belongs to nobody until a holder adds a reference; the release
// that brings the count back to 0 deletes it through the virtual destructor, on whichever thread
// released last.
class RefCounted {
public:
    RefCounted() : refCount_(0) {}
    // A copy is a new object: its count starts at 0, never copied.
    RefCounted(const RefCounted&) : refCount_(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;

    // Returns the new count.
    uint32_t AddRef() { return refCount_.fetch_add(1, std::memory_order_seq_cst) + 1; }
    // Returns the new count; at 0 the object has been deleted.
    uint32_t Release() {
        const uint32_t count = refCount_.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (count == 0) delete this;
        return count;
    }
    uint32_t RefCount() const { return refCount_.load(std::memory_order_seq_cst); }

private:
    std::atomic<uint32_t> refCount_;
};

// Holds one reference to a RefCounted object. Not safe against two threads assigning the same
// RefPtr at once; each holder guards its own pointer.
template <class T = RefCounted>
class RefPtr {
public:
    RefPtr() : object_(nullptr) {}
    RefPtr(T* object) : object_(nullptr) { *this = object; }  // NOLINT: implicit like a raw pointer
    RefPtr(const RefPtr& other) : object_(nullptr) { *this = other.object_; }
    RefPtr(RefPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ~RefPtr() { *this = nullptr; }

    // The same pointer changes nothing; otherwise the new object gains its reference before the
    // old one is released, so an object reachable only through the old one stays alive.
    RefPtr& operator=(T* object) {
        if (object == object_) return *this;
        if (object) object->AddRef();
        T* old = object_;
        object_ = object;
        if (old) old->Release();
        return *this;
    }
    RefPtr& operator=(const RefPtr& other) { return *this = other.object_; }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

}  // namespace Velmora::Lock
