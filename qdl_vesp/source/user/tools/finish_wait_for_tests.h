// A reporter that tells a waiting thread when an update run has made its last report (the finish
// stage at 1): for the programs that run one update and wait for it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "qdl_vesp/include/game/vesp/containerless_update.h"

namespace vesp::test {

class FinishWait : public vesp::ContainerlessReporter {
public:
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
};

}  // namespace vesp::test
