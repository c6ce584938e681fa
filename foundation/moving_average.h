// A moving average over a window of the latest samples: the server list's response times and
// throughputs.
#pragma once

#include <cstdint>
#include <vector>

namespace Velmora::Util {

class MovingAverage {
public:
    // window below 1 counts as 1.
    explicit MovingAverage(int32_t window = 1) : window_(window < 1 ? 1 : window), samples_(window_, 0.0) {}

    // Stores the sample at position count modulo window; the average becomes the mean of the
    // stored samples (at most the window).
    void Add(double sample) {
        samples_[static_cast<size_t>(count_ % window_)] = sample;
        ++count_;
        const int64_t stored = count_ < window_ ? count_ : window_;
        double sum = 0.0;
        for (int64_t i = 0; i < stored; ++i) sum += samples_[static_cast<size_t>(i)];
        average_ = sum / static_cast<double>(stored);
    }
    double Average() const { return average_; }
    int64_t Count() const { return count_; }
    int32_t Window() const { return window_; }

private:
    int32_t window_;
    int64_t count_ = 0;
    std::vector<double> samples_;
    double average_ = 0.0;
};

}  // namespace Velmora::Util
