// A reporter that tells a waiting thread when an update run has made its last report (the finish
// stage at 1, or an error that ends the run before its install pass), and keeps the first error:
// for the programs that run one update and wait for it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "qdl_vesp/include/game/vesp/containerless_update.h"

namespace vesp::test {

class FinishWait : public vesp::ContainerlessReporter {
public:
    // An error before the install pass ends the run without the finish stage; so does the
    // creation's own error. The install pass's errors are followed by the finish stage.
    void OnError(int code, const char* message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errorText_.empty()) errorText_ = std::to_string(code) + " " + (message ? message : "");
        if (code < vesp::CU_ERR_INSTALL_IO || code == vesp::CU_ERR_KEY_RING) {
            finished_ = true;
            changed_.notify_all();
        }
    }
    std::string FirstError() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errorText_;
    }
    bool OnProgress(int stage, const char*, uint64_t done, uint64_t, uint64_t, uint64_t, uint32_t) override {
        if (stage == vesp::CU_STAGE_FINISH && done == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        }
        return true;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return finished_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::string errorText_;
};

}  // namespace vesp::test
