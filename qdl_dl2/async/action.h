// The completion callback of every asynchronous operation of the network library: a handle to a
// reference-counted block holding a callable and its captures, run at most once from whichever
// thread completes the operation. Operations with results are handed the action together with
// pointers to result fields inside its own block (async/action_results.h), write the results and
// then post the action, so no separate result record is allocated.
//
// Blocks come from the block allocator (MakeAction(f)) or, for frequent kinds, from a small
// per-owner free list (MakeAction(list, f)).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/block_alloc.h"
#include "qdl_base/source/base/ref_count.h"

namespace qdl {

class Action {
public:
    // The block header: destroy and invoke, the invoked flag, the count; the captures follow.
    class ImplBase {
    public:
        // Destroys the captures and gives the block back to where it came from.
        virtual void Destroy() noexcept = 0;
        // Runs the callable (Run checks that it happens once).
        virtual void Invoke() = 0;

        // A second run reports "!m_called" and does nothing. m_called is not atomic: one thread,
        // the one that runs the queue the action was posted to, invokes it.
        void Run() {
            if (!QDL_CHECK(!m_called)) return;
            Invoke();
            m_called = true;
        }
        void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
        // The release that brings the count to zero destroys the block.
        void Release() {
            if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
        }
        bool Called() const { return m_called; }
        uint32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

    protected:
        ImplBase() = default;
        ~ImplBase() = default;

    private:
        bool m_called = false;
        std::atomic<uint32_t> m_refCount{0};
    };

    Action() = default;
    // Takes one reference on the block.
    explicit Action(ImplBase* impl) { Reset(impl); }
    // Copies share the block: all of them refer to one callable that runs at most once.
    Action(const Action& other) : m_impl(other.m_impl) {
        if (m_impl) m_impl->AddRef();
    }
    Action(Action&& other) noexcept : m_impl(other.m_impl) { other.m_impl = nullptr; }
    Action& operator=(const Action& other) {
        Reset(other.m_impl);
        return *this;
    }
    Action& operator=(Action&& other) noexcept {
        if (this != &other) {
            ImplBase* old = m_impl;
            m_impl = other.m_impl;
            other.m_impl = nullptr;
            if (old) old->Release();
        }
        return *this;
    }
    ~Action() { Reset(); }

    // Holds the given block instead (taking a reference), releasing the previous one.
    void Reset(ImplBase* impl = nullptr) {
        if (impl) impl->AddRef();
        ImplBase* old = m_impl;
        m_impl = impl;
        if (old) old->Release();
    }
    // Runs the callable; nothing for the empty action.
    void Invoke() {
        if (m_impl) m_impl->Run();
    }
    void operator()() { Invoke(); }
    explicit operator bool() const { return m_impl != nullptr; }
    ImplBase* Get() const { return m_impl; }

private:
    ImplBase* m_impl = nullptr;
};

namespace detail {

// A block of the block allocator holding the callable.
template <class F>
class ActionImpl final : public Action::ImplBase {
public:
    template <class G>
    explicit ActionImpl(G&& callable) : m_callable(std::forward<G>(callable)) {}
    F& Callable() { return m_callable; }

private:
    void Destroy() noexcept override {
        this->~ActionImpl();
        FreeBlock(this);
    }
    void Invoke() override { m_callable(); }

    F m_callable;
};

}  // namespace detail

// N cached blocks of the size first asked for. A request of another size, or while all N are
// handed out, is served from the heap; a returned block stays cached. Counted: it lives as long as
// its owner or the last block taken from it.
template <uint32_t N>
class ActionFreeList : public vmr::atomic_ref_count_base<ActionFreeList<N>> {
public:
    ActionFreeList() = default;
    ~ActionFreeList() override {
        for (void* block : m_slots) FreeBlock(block);
    }

    void* Allocate(size_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_blockSize != 0 && m_blockSize != size) return AllocateBlock(size);
        if (m_inUse >= N) return AllocateBlock(size);
        m_blockSize = static_cast<uint32_t>(size);
        if (!m_slots[m_inUse]) m_slots[m_inUse] = AllocateBlock(size);
        if (!m_slots[m_inUse]) return nullptr;
        return m_slots[m_inUse++];
    }
    // A cached block is swapped with the last one in use, so the blocks in use stay contiguous;
    // any other block is freed.
    void Deallocate(void* block) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (uint32_t i = 0; i < m_inUse; ++i) {
            if (m_slots[i] != block) continue;
            std::swap(m_slots[i], m_slots[m_inUse - 1]);
            --m_inUse;
            return;
        }
        FreeBlock(block);
    }
    uint32_t InUse() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inUse;
    }
    // True when the block is one of the cached ones (in use or free).
    bool IsCached(const void* block) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (void* slot : m_slots) {
            if (slot == block) return true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    uint32_t m_blockSize = 0;
    uint32_t m_inUse = 0;
    void* m_slots[N] = {};
};

// The free-list reference every block taken from a free list carries.
template <uint32_t N>
class ActionFreeListAllocator {
public:
    explicit ActionFreeListAllocator(ActionFreeList<N>* freeList) : m_freeList(freeList) { QDL_CHECK(freeList != nullptr); }

    void* Allocate(size_t size) {
        if (!m_freeList) {
            ReportAssertion("m_freeList != nullptr", __FILE__, __LINE__);
            return nullptr;
        }
        return m_freeList->Allocate(size);
    }
    // Gives the block back, then lets go of the list (which may delete it).
    void Deallocate(void* block) {
        vmr::intrusive_ptr<ActionFreeList<N>> freeList = std::move(m_freeList);
        if (!freeList) {
            ReportAssertion("freeList != nullptr", __FILE__, __LINE__);
            return;
        }
        freeList->Deallocate(block);
    }

private:
    vmr::intrusive_ptr<ActionFreeList<N>> m_freeList;
};

namespace detail {

// A block of a free list: the callable, then the allocator it goes back through.
template <class F, uint32_t N>
class ActionAllocImpl final : public Action::ImplBase {
public:
    template <class G>
    ActionAllocImpl(G&& callable, ActionFreeListAllocator<N>&& allocator)
        : m_callable(std::forward<G>(callable)), m_allocator(std::move(allocator)) {}
    F& Callable() { return m_callable; }

private:
    void Destroy() noexcept override {
        ActionFreeListAllocator<N> allocator = std::move(m_allocator);
        this->~ActionAllocImpl();
        allocator.Deallocate(this);
    }
    void Invoke() override { m_callable(); }

    F m_callable;
    ActionFreeListAllocator<N> m_allocator;
};

}  // namespace detail

// An action over a new block of the block allocator; the empty action when memory is short.
// When callable is given, it receives the callable's place inside the block (for result fields).
template <class F>
Action MakeAction(F&& f, std::decay_t<F>** callable = nullptr) {
    using Impl = detail::ActionImpl<std::decay_t<F>>;
    void* block = AllocateBlock(sizeof(Impl));
    if (!block) return Action();
    Impl* impl = new (block) Impl(std::forward<F>(f));
    if (callable) *callable = &impl->Callable();
    return Action(impl);
}

// The same over a block of the free list.
template <uint32_t N, class F>
Action MakeAction(ActionFreeList<N>* freeList, F&& f, std::decay_t<F>** callable = nullptr) {
    using Impl = detail::ActionAllocImpl<std::decay_t<F>, N>;
    ActionFreeListAllocator<N> allocator(freeList);
    void* block = allocator.Allocate(sizeof(Impl));
    if (!block) return Action();
    Impl* impl = new (block) Impl(std::forward<F>(f), std::move(allocator));
    if (callable) *callable = &impl->Callable();
    return Action(impl);
}

}  // namespace qdl
