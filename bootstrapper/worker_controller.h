// What the worker sees of the GUI controller: the flags and words that the two threads share,
// the closure queue that carries work to the GUI thread, and the calls the worker makes. The GUI
// controller implements it; the worker never touches widgets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/queues.h"

namespace Bootstrapper {

// The worker's proposal for the install form, built from the agent's install-location record and
// copied by value into the closure that delivers it.
struct InstallScreenInfo {
    std::string location;         // the proposed install folder
    std::string displayLocation;  // the text shown for it (the same value)
    std::string folderName;       // the platform's folder name, appended to any folder picked
    uint64_t requiredSpace = 0;   // bytes
    int32_t locationError = 0;    // the agent's verdict on the location; 0 when usable
};

// The closures for the GUI thread. Each push also tells whoever listens (the window, which rests
// while nothing on it changes) that work arrived; the listener runs on the pushing thread.
class ClosureQueue : public Velmora::Util::ThreadSafeQueue<std::function<void()>> {
public:
    void Push(const std::function<void()>& closure) override {
        Velmora::Util::ThreadSafeQueue<std::function<void()>>::Push(closure);
        Notify();
    }
    // Tells the listener that something the GUI thread looks at changed, without a closure.
    void Notify() {
        std::lock_guard<std::mutex> guard(listenerLock_);
        if (listener_) listener_();
    }
    // Empty: nobody is told.
    void SetPushListener(std::function<void()> listener) {
        std::lock_guard<std::mutex> guard(listenerLock_);
        listener_ = std::move(listener);
    }

private:
    std::mutex listenerLock_;
    std::function<void()> listener_;
};

class WorkerController {
public:
    WorkerController() = default;
    virtual ~WorkerController() = default;
    WorkerController(const WorkerController&) = delete;
    WorkerController& operator=(const WorkerController&) = delete;

    // Set on the GUI thread when the user asks to quit; the worker reads it on every pass.
    std::atomic<bool> quitRequested{false};
    // Set by the worker thread as its last act (MarkWorkerDone).
    std::atomic<bool> workerDone{false};
    // The UI state the next tick switches to; the worker writes 1 (the language screen) through
    // RequestUiState.
    std::atomic<int32_t> requestedUiState{0};
    // Set with every requested UI state; the window's listener takes it and ticks at once.
    std::atomic<bool> promptTick{false};
    // Set before an elevated relaunch: the window is never shown again.
    std::atomic<bool> stayInvisible{false};
    // Set while the agent reports that it waits for another update.
    std::atomic<bool> updateWaiting{false};

    // Closures for the GUI thread, run in order on its next tick.
    ClosureQueue closureQueue;

    // Another thread's changes of the words above: each stores its word, then wakes a window that
    // rests (it ticks only while something on it may change).
    // A new state is also taken at once by a window that ticks (promptTick): the first screen
    // would otherwise wait for the window's next timer tick.
    void RequestUiState(int32_t state) {
        requestedUiState.store(state, std::memory_order_release);
        promptTick.store(true, std::memory_order_release);
        closureQueue.Notify();
    }
    void MarkWorkerDone() {
        workerDone.exchange(true);
        closureQueue.Notify();
    }

    // Progress reporting from the worker thread and agent callbacks; no lock.
    virtual void SetProgress(int32_t zone, float fraction) = 0;
    // Stores a handed-over error; called only on the GUI thread, from a posted closure. A
    // non-empty code text moves the running UI states to the error state.
    virtual void SetError(const std::string& codeText, const std::string& description, bool messageBox) = 0;
    // Shows (or refills) the install form with the worker's proposal; called only on the GUI
    // thread, from a closure the worker's install context posts whenever the agent has examined a
    // location. A controller without an install form ignores it.
    virtual void ShowInstallScreen(const InstallScreenInfo& info) { (void)info; }
};

}  // namespace Bootstrapper
