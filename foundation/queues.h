// Queues that carry closures and records from one thread to another: ThreadSafeQueue takes one
// lock per operation; BlockingQueue adds a wake-up event so a single consumer can sleep while the
// queue is empty. The lock is never held while a closure runs or while a thread waits.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>

namespace Velmora::Util {

// First in, first out; element order is the order in which Push took the lock. The queue owns
// its elements: destroying it destroys what is left without running closures or deleting what
// pointers point to.
template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { InitializeCriticalSection(&lock_); }
    virtual ~ThreadSafeQueue() { DeleteCriticalSection(&lock_); }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy at the back.
    virtual void Push(const T& element) {
        Locked guard(this);
        items_.push_back(element);
        count_.store(items_.size(), std::memory_order_release);
    }
    // The front element; the queue must not be empty. The reference stays valid until that
    // element is popped, and only the single consumer may use it.
    virtual T& Front() {
        Locked guard(this);
        return items_.front();
    }
    // Removes and destroys the front element; false when the queue is empty.
    virtual bool Pop() {
        Locked guard(this);
        if (items_.empty()) return false;
        items_.pop_front();
        count_.store(items_.size(), std::memory_order_release);
        return true;
    }
    // Moves the front element into out and removes it; false, out unchanged, when empty.
    virtual bool TryPop(T& out) {
        Locked guard(this);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        count_.store(items_.size(), std::memory_order_release);
        return true;
    }
    // Exchanges the whole content with the caller's queue in constant time: a consumer drains
    // everything pending by swapping with an empty queue and running it outside the lock.
    void Swap(std::deque<T>& other) {
        Locked guard(this);
        items_.swap(other);
        count_.store(items_.size(), std::memory_order_release);
    }

    // The element count, read without the lock: a snapshot that may be stale at once.
    size_t Size() const { return count_.load(std::memory_order_acquire); }
    bool Empty() const { return Size() == 0; }

protected:
    class Locked {
    public:
        explicit Locked(ThreadSafeQueue* queue) : lock_(&queue->lock_) { EnterCriticalSection(lock_); }
        ~Locked() { LeaveCriticalSection(lock_); }

    private:
        CRITICAL_SECTION* lock_;
    };

    CRITICAL_SECTION lock_;
    std::deque<T> items_;
    // Kept beside the deque so the emptiness test before a wait needs no lock (and no data race).
    std::atomic<size_t> count_{0};
};

// ThreadSafeQueue for one consumer that sleeps while it is empty. The wake-up is edge-triggered:
// only a push that turns an empty queue into a one-element queue signals, and one signal releases
// one wait. A TryPop that wakes on a signal left over from an element already taken returns false
// at once; the consumer's loop simply calls again (or checks its stop condition).
template <class T>
class BlockingQueue : public ThreadSafeQueue<T> {
    using Base = ThreadSafeQueue<T>;

public:
    BlockingQueue() : itemAvailable_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~BlockingQueue() override {
        if (itemAvailable_) CloseHandle(itemAvailable_);
    }

    void Push(const T& element) override {
        bool signal;
        {
            typename Base::Locked guard(this);
            this->items_.push_back(element);
            this->count_.store(this->items_.size(), std::memory_order_release);
            signal = this->items_.size() == 1;
        }
        if (signal) SetEvent(itemAvailable_);
    }

    // Waits without a time limit while the queue is empty, then takes the front element as the
    // base TryPop does.
    bool TryPop(T& out) override {
        if (this->Empty()) WaitForSingleObject(itemAvailable_, INFINITE);
        return Base::TryPop(out);
    }

private:
    HANDLE itemAvailable_;
};

}  // namespace Velmora::Util
