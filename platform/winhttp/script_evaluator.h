// The evaluation of a proxy configuration script in a process of its own, as Windows runs
// scripts in its auto-proxy service: the script engine cannot be stopped from outside, so it
// runs in a child that is killed when its time is up, when it has taken its memory, or when the
// session that asked is closed. The child is the running program itself, started anew: the
// layer's start-up code recognises the evaluator's environment before the program's own
// start-up runs, so no program of its own has to ship beside the setup.
#pragma once

#include <atomic>
#include <string>

#include "platform/core/win32_types.h"

namespace platform::winhttp {

// How long one evaluation (the engine's start, the script's parse and FindProxyForURL) may take;
// Windows' own auto-proxy gives up on a script in seconds too.
constexpr DWORD kScriptTimeLimitMs = 5000;
// How much memory an evaluation may take beyond what the evaluator has at its start.
constexpr size_t kScriptMemoryLimitBytes = 128u * 1024 * 1024;
// The longest answer (or failure reason) taken from an evaluator.
constexpr size_t kMaxEvaluatorReplyBytes = 64 * 1024;

// Ends a session's downloads, waits and evaluations at once: set when the session's handle is
// closed. Fd() becomes readable then, so a wait on descriptors sees it; Cancel (with the script
// downloads, proxy_script.cpp) also wakes a look-up that waits for another's download.
class Cancellation {
public:
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    int Fd() const { return fd_; }

private:
    std::atomic<bool> cancelled_{false};
    int fd_ = -1;
};

enum class Evaluation {
    Answered,   // answer holds FindProxyForURL's text
    Failed,     // the script did not compile, threw, or returned nothing; reason says why
    TimedOut,   // kScriptTimeLimitMs passed
    Abandoned,  // the evaluator ended without an answer (its memory limit, a crash) or could not start
    Cancelled,  // the session was closed
};

// Runs `script` (whole, with the world's resolver functions) and FindProxyForURL(url, host) in
// an evaluator process. `reason` gets a line on what went wrong, empty when answered.
Evaluation EvaluateInChild(const std::string& script, const std::string& url, const std::string& host,
                           const Cancellation& cancellation, std::string& answer, std::string& reason);

}  // namespace platform::winhttp
