/*
 * Hands out runs of neighbouring slots from one buffer and counts the references on each slot; a
 * count of 0 means free. Both allocators search under mutex_ and end in Take, which marks the run
 * and updates the statistics. AddSlotRefs and ReleaseSlots then move the counts, and a slot can be
 * handed out again once its last reference goes.
 */
#include "legacy/streaming/chunk_pool.h"

#include <algorithm>
#include <new>

namespace Velmora::Storage {

ChunkPool::ChunkPool() : buffer_(new uint8_t[size_t(kPoolSlotSize) * kPoolSlotCount]) {}

ChunkPool::~ChunkPool() { delete[] buffer_; }

ChunkPool& ChunkPool::Instance() {
    // Never deleted, so threads still running at process exit keep a valid pool.
    static ChunkPool* pool = new ChunkPool();
    return *pool;
}

// The caller holds mutex_ and has found these slots free; their counts start at 1.
PoolHandle ChunkPool::Take(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) refs_[i] = 1;
    stats_.highestSlotEnd = std::max(stats_.highestSlotEnd, first + count);
    stats_.longestRun = std::max(stats_.longestRun, count);
    stats_.slotsHandedOut += count;
    stats_.slotsInUse += count;
    stats_.peakSlotsInUse = std::max(stats_.peakSlotsInUse, stats_.slotsInUse);
    return MakePoolHandle(first, count);
}

PoolHandle ChunkPool::AllocateExact(uint32_t n) {
    // A handle holds at most 127 slots.
    if (n == 0 || n >= kPoolSlotCount) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t start = 0;
    // A run that ends at the last slot counts too (start + n may reach 128).
    while (start + n <= kPoolSlotCount) {
        uint32_t run = 0;
        while (run < n && refs_[start + run] == 0) ++run;
        if (run == n) return Take(start, n);
        start += run + 1;  // skip the short free run and the used slot after it
    }
    return 0;
}

PoolHandle ChunkPool::AllocateLongest(uint32_t n) {
    if (n == 0 || n >= kPoolSlotCount) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t bestStart = 0, bestRun = 0;
    for (uint32_t start = 0; start < kPoolSlotCount;) {
        uint32_t run = 0;
        while (start + run < kPoolSlotCount && run < n && refs_[start + run] == 0) ++run;
        if (run == n) return Take(start, n);
        // The strict comparison keeps the first of equally long runs.
        if (run > bestRun) { bestRun = run; bestStart = start; }
        start += run + 1;
    }
    return bestRun ? Take(bestStart, bestRun) : 0;
}

PoolHandle ChunkPool::AddSlotRefs(uint32_t first, uint32_t bytes) {
    // Rounds up: 16385 bytes take 2 slots.
    uint32_t count = (bytes + kPoolSlotSize - 1) / kPoolSlotSize;
    if (first >= kPoolSlotCount || count == 0 || first + count > kPoolSlotCount || count >= kPoolSlotCount) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    // A count of 255 stays put, since wrapping to 0 would mark a used slot as free.
    for (uint32_t i = first; i < first + count; ++i)
        if (refs_[i] != UINT8_MAX) ++refs_[i];
    return MakePoolHandle(first, count);
}

void ChunkPool::ReleaseSlots(PoolHandle handle) {
    uint32_t first = PoolHandleFirst(handle), count = PoolHandleCount(handle);
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = first; i < first + count && i < kPoolSlotCount; ++i) {
        if (refs_[i] == 0) continue;  // a double release must not wrap the count
        if (--refs_[i] == 0) --stats_.slotsInUse;
    }
}

ChunkPool::Statistics ChunkPool::GetStatistics() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stats_;
}

}  // namespace Velmora::Storage
