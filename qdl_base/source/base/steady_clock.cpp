/*
 * Reads time from the foundation's clock and numbers identifiers with one atomic counter;
 * fetch_add returns the old value, so the first is 0 + 1.
 */
#include "qdl_base/source/base/steady_clock.h"

#include <atomic>

#include "foundation/time.h"

namespace qdl {

uint64_t SteadyClock::Now() { return Velmora::Time::GetNanoseconds(); }

uint64_t NextId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qdl
