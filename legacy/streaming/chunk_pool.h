// The chunk buffer pool: fetched chunks travel in it from the reading thread to the write-behind
// queue. One 2 MiB buffer cut into 128 slots of 16384 bytes, each slot with a one-byte reference
// count. A handle is a 32-bit word: bits 0-6 the first slot, bits 7-13 the number of slots.
#pragma once

#include <cstdint>
#include <mutex>

namespace Velmora::Storage {

constexpr uint32_t kPoolSlotSize = 16384;
constexpr uint32_t kPoolSlotCount = 128;
constexpr uint32_t kPoolHandleCountMask = 0x3f80;

typedef uint32_t PoolHandle;

inline uint32_t PoolHandleFirst(PoolHandle handle) { return handle & 0x7f; }
inline uint32_t PoolHandleCount(PoolHandle handle) { return (handle & kPoolHandleCountMask) >> 7; }
inline bool PoolHandleEmpty(PoolHandle handle) { return PoolHandleCount(handle) == 0; }
inline PoolHandle MakePoolHandle(uint32_t first, uint32_t count) { return (first & 0x7f) | ((count << 7) & kPoolHandleCountMask); }

class ChunkPool {
public:
    struct Statistics {
        uint32_t highestSlotEnd;
        uint32_t longestRun;
        uint64_t slotsHandedOut;
        uint32_t slotsInUse;
        uint32_t peakSlotsInUse;
    };

    ChunkPool();
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // The process-wide pool.
    static ChunkPool& Instance();

    // The first run of exactly n free slots (a run may end at the last slot); empty when none.
    PoolHandle AllocateExact(uint32_t n);
    // The first run of n free slots, else the longest shorter run (the first of equal length).
    PoolHandle AllocateLongest(uint32_t n);
    // One more reference on each of the ceil(bytes / slot size) slots from the first.
    PoolHandle AddSlotRefs(uint32_t first, uint32_t bytes);
    // One reference less on each slot of the handle.
    void ReleaseSlots(PoolHandle handle);
    uint8_t* Memory(PoolHandle handle) { return buffer_ + PoolHandleFirst(handle) * kPoolSlotSize; }
    Statistics GetStatistics();

private:
    PoolHandle Take(uint32_t first, uint32_t count);

    uint8_t* buffer_;
    uint8_t refs_[kPoolSlotCount] = {};
    std::mutex mutex_;
    Statistics stats_ = {};
};

}  // namespace Velmora::Storage
