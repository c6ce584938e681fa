// The network library's clock: monotonic nanoseconds, for time points and durations of
// timers, fetch timeouts, penalties and throughput.
#pragma once

#include <cstdint>

namespace qdl {

struct SteadyClock {
    // Nanoseconds of the performance counter since its origin (not comparable across processes).
    static uint64_t Now();
};

// The next value of the library's 64-bit identifier counter (1 first); safe from any thread.
uint64_t NextId();

}  // namespace qdl
