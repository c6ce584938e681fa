// The general-purpose dispatcher: a first-in-first-out queue of actions under one lock. It has no
// thread of its own; its owner calls RunOne in a loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "qdl_dl2/async/dispatcher.h"

namespace qdl {

class StandardDispatcher : public Dispatcher {
public:
    // An action running longer than this is logged ("Async", warning).
    static constexpr int64_t kSlowActionNanoseconds = 250'000'000;

    StandardDispatcher() = default;
    ~StandardDispatcher() override = default;

    bool Poll() override;
    bool RunOne() override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    bool Post(Action&& action) override;

private:
    // Takes the oldest action (lock held on entry, released on return) and runs it.
    bool RunFront(std::unique_lock<std::mutex>& lock);
    // Marks the run side as having seen the shutdown (lock held).
    void Stop();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Action> m_queue;
    bool m_shutdown = false;
    bool m_stopped = false;
};

}  // namespace qdl
