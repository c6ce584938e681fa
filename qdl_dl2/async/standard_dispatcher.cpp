/*
 * Runs posted actions in order on whichever thread calls Poll or RunOne, with one mutex over the
 * queue and both flags. Shutdown sets m_shutdown and empties the queue; the running side answers
 * by setting m_stopped at its next Poll or RunOne, which is what ShutdownAndWait waits for. One
 * condition variable serves both waits, so wake-ups use notify_all.
 */
#include "qdl_dl2/async/standard_dispatcher.h"

#include <chrono>
#include <utility>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/async/format_duration.h"

namespace qdl {

bool StandardDispatcher::RunFront(std::unique_lock<std::mutex>& lock) {
    // Moved out of the queue so that the action runs without the lock; otherwise an action posting
    // to its own dispatcher would deadlock.
    Action action = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_queue.empty()) m_condition.notify_all();
    lock.unlock();
    const uint64_t start = SteadyClock::Now();
    action.Invoke();
    const int64_t took = static_cast<int64_t>(SteadyClock::Now() - start);
    if (took > kSlowActionNanoseconds) {
        Diag::LogMessage(Diag::LEVEL_WARNING, "Async", __FILE__, __LINE__, "dispatched action took %s to complete")
            << std::chrono::nanoseconds(took);
    }
    return true;
}

void StandardDispatcher::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_condition.notify_all();
}

bool StandardDispatcher::Poll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_queue.empty() && !m_shutdown) return RunFront(lock);
    if (m_shutdown) Stop();
    return false;
}

bool StandardDispatcher::RunOne() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return !m_queue.empty() || m_shutdown; });
    // Tested before the queue, so a shutdown ends the loop instead of running more work.
    if (m_shutdown) {
        Stop();
        return false;
    }
    return RunFront(lock);
}

void StandardDispatcher::Shutdown() {
    std::deque<Action> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
        dropped.swap(m_queue);
        m_condition.notify_all();
    }
    // Dropped outside the lock: an action's block may report its cancellation from its
    // destructor, posting to another dispatcher or even to this one (which refuses it).
    dropped.clear();
}

// Returns after some thread has called Poll or RunOne following the shutdown; called from the
// running thread itself, it would wait for a step that thread cannot take.
void StandardDispatcher::ShutdownAndWait() {
    Shutdown();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_stopped; });
}

bool StandardDispatcher::Post(Action&& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns before the move, so a refused action stays intact with the caller.
    if (m_shutdown) return false;
    m_queue.push_back(std::move(action));
    // A waiting RunOne sleeps only while the queue is empty, so the step from 0 to 1 is the one
    // that needs a wake-up.
    if (m_queue.size() == 1) m_condition.notify_all();
    return true;
}

}  // namespace qdl
