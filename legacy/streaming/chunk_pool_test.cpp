#include <gtest/gtest.h>

#include "legacy/streaming/chunk_pool.h"

namespace {

using namespace Velmora::Storage;

TEST(ChunkPool, RunsAreFoundAfterUsedSlotsAndMayEndAtTheLastSlot) {
    ChunkPool pool;
    PoolHandle a = pool.AllocateExact(3);
    EXPECT_EQ(PoolHandleFirst(a), 0u);
    EXPECT_EQ(PoolHandleCount(a), 3u);
    PoolHandle b = pool.AllocateExact(125);
    ASSERT_FALSE(PoolHandleEmpty(b));
    EXPECT_EQ(PoolHandleFirst(b), 3u);  // ends at slot 127
    EXPECT_TRUE(PoolHandleEmpty(pool.AllocateExact(1)));
    EXPECT_EQ(pool.Memory(b) - pool.Memory(a), 3 * 16384);

    pool.ReleaseSlots(a);
    // A run of two fits in the three freed slots; longest of four gives back the three.
    PoolHandle c = pool.AllocateExact(2);
    EXPECT_EQ(PoolHandleFirst(c), 0u);
    pool.ReleaseSlots(c);
    PoolHandle d = pool.AllocateLongest(4);
    EXPECT_EQ(PoolHandleFirst(d), 0u);
    EXPECT_EQ(PoolHandleCount(d), 3u);
    EXPECT_EQ(pool.GetStatistics().slotsInUse, 128u);
    EXPECT_EQ(pool.GetStatistics().peakSlotsInUse, 128u);
}

TEST(ChunkPool, SlotsStayInUseUntilTheirLastReferenceGoes) {
    ChunkPool pool;
    PoolHandle a = pool.AllocateExact(2);
    PoolHandle queued = pool.AddSlotRefs(PoolHandleFirst(a), 16385);
    EXPECT_EQ(queued, a);
    pool.ReleaseSlots(a);
    EXPECT_EQ(PoolHandleFirst(pool.AllocateExact(1)), 2u);  // still held by the queued job
    pool.ReleaseSlots(queued);
    pool.ReleaseSlots(queued);  // a second release changes nothing
    EXPECT_EQ(pool.GetStatistics().slotsInUse, 1u);
    EXPECT_EQ(PoolHandleFirst(pool.AllocateExact(2)), 0u);
    // Counts a handle cannot hold are refused.
    EXPECT_TRUE(PoolHandleEmpty(pool.AllocateExact(0)));
    EXPECT_TRUE(PoolHandleEmpty(pool.AllocateExact(128)));
}

}  // namespace
