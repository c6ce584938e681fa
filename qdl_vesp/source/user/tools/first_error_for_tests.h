// A reporter that keeps an update run's first error: for the programs that run one update, wait
// for its worker to end and say why it failed.
#pragma once

#include <mutex>
#include <string>

#include "qdl_vesp/include/game/vesp/containerless_update.h"

namespace vesp::test {

class FirstErrorReporter : public vesp::ContainerlessReporter {
public:
    void OnError(int code, const char* message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errorText_.empty()) errorText_ = std::to_string(code) + " " + (message ? message : "");
    }
    std::string FirstError() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errorText_;
    }

private:
    std::mutex mutex_;
    std::string errorText_;
};

}  // namespace vesp::test
