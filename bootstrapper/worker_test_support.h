// What the worker's tests share: a stand-in of the GUI controller that records what the worker
// posts and sets, a capture of the log lines, and the options the tests change on the global
// installer command line (restored afterwards).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/worker_controller.h"
#include "log/log.h"

namespace Bootstrapper::test_support {

class RecordingController : public WorkerController {
public:
    void SetProgress(int32_t zone, float fraction) override {
        std::lock_guard<std::mutex> guard(lock_);
        progress.emplace_back(zone, fraction);
    }
    void SetError(const std::string& codeText, const std::string& descriptionIn, bool messageBoxIn) override {
        errorCode = codeText;
        description = descriptionIn;
        messageBox = messageBoxIn;
        ++errorsSet;
    }
    // What the GUI thread's tick does with the queue.
    void Drain() {
        std::deque<std::function<void()>> batch;
        closureQueue.Swap(batch);
        for (auto& closure : batch) closure();
    }

    std::string errorCode;
    std::string description;
    bool messageBox = false;
    int errorsSet = 0;
    std::vector<std::pair<int32_t, float>> progress;

private:
    std::mutex lock_;
};

// A recording controller that also keeps the install screens it was asked to show.
class RecordingScreenController : public RecordingController {
public:
    void ShowInstallScreen(const InstallScreenInfo& info) override { screens.push_back(info); }
    std::vector<InstallScreenInfo> screens;
};

// The worker tests' name for the log capture.
using CapturedLog = LogCapture;

// Saves the options the tests set and puts them back.
class OptionsGuard {
public:
    OptionsGuard() : saved_(Snapshot()) {}
    ~OptionsGuard() { Restore(saved_); }
    OptionsGuard(const OptionsGuard&) = delete;
    OptionsGuard& operator=(const OptionsGuard&) = delete;

private:
    struct Values {
        int cmdver, error, agenterror, crashdelay;
        bool elevated, selectlang, forceupdate;
        std::string locale, region, processpath, metadata, session, mode, patchurl, game, gamepath;
    };
    static Values Snapshot() {
        const InstallerCommandLine& o = g_installerCommandLine;
        return {o.cmdver, o.error, o.agenterror, o.crashdelay, o.elevated, o.selectlang, o.forceupdate,
                o.locale, o.region, o.processpath, o.metadata, o.session, o.mode, o.patchurl, o.game, o.gamepath};
    }
    static void Restore(const Values& v) {
        InstallerCommandLine& o = g_installerCommandLine;
        o.cmdver = v.cmdver; o.error = v.error; o.agenterror = v.agenterror; o.crashdelay = v.crashdelay;
        o.elevated = v.elevated; o.selectlang = v.selectlang; o.forceupdate = v.forceupdate;
        o.locale = v.locale; o.region = v.region; o.processpath = v.processpath; o.metadata = v.metadata;
        o.session = v.session; o.mode = v.mode; o.patchurl = v.patchurl; o.game = v.game; o.gamepath = v.gamepath;
    }
    Values saved_;
};

// Runs the worker's thread until it has ended, draining the controller's queue as the GUI tick
// does; `whileRunning` is called on every tick (it may ask to quit). False on a time-out.
inline bool RunWorkerToEnd(Bootstrap& worker, RecordingController& controller,
                           const std::function<void()>& whileRunning = {},
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!worker.StartThread()) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!controller.workerDone.load()) {
        controller.Drain();
        if (whileRunning) whileRunning();
        if (std::chrono::steady_clock::now() > deadline) {
            controller.quitRequested.store(true);
            worker.RequestState(Bootstrap::STATE_EXITING);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    controller.Drain();
    return true;
}

}  // namespace Bootstrapper::test_support
