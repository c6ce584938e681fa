/*
 * Exercises the allocator through the process's own stack and through one assembled in the test.
 * That second stack has a heap table with its free function replaced at the bottom, and
 * g_lastFreed shows which bytes arrived there. ExchangeTop makes the change for the whole process,
 * so the former top has to go back before the layers are freed. Shutdown is checked in a child
 * process, since allocation is refused afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "foundation/memory_layers.h"

namespace {

using namespace Velmora::Memory;

TEST(MemoryLayers, ZeroSizedBlocksAreDistinct) {
    void* a = nullptr;
    void* b = nullptr;
    // Both blocks stay live until they are compared; freeing one first could let the heap hand out
    // the same address again.
    ASSERT_NE(Allocate(&a, 0), nullptr);
    ASSERT_NE(Allocate(&b, 0), nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(SizeOf(a), 0u);
    Free(a);
    Free(b);
    Free(nullptr);
}

TEST(MemoryLayers, BlocksKeepHeapAlignmentAndRequestedSize) {
    std::vector<void*> blocks;
    for (size_t size : {0, 1, 3, 4, 7, 8, 13, 16, 31, 100, 4095, 65537}) {
        void* p = AllocateRaw(size);
        ASSERT_NE(p, nullptr);
        // A header smaller than the heap's alignment would show here: 4 bytes before a 16-aligned
        // block would leave remainder 4.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        EXPECT_EQ(SizeOf(p), size);
        blocks.push_back(p);
    }
    for (void* p : blocks) Free(p);
}

TEST(MemoryLayers, SizesBeyondTheHeaderAreRefused) {
    // The low 32 bits of this size are zero, so cutting it to 32 bits would turn it into a request
    // for 0 bytes that succeeds.
    EXPECT_EQ(AllocateRaw(size_t(1) << 32), nullptr);
    EXPECT_EQ(AllocateRaw(size_t(kMaxBlockSize) + 1), nullptr);
    // Adding a 16-byte header to this size would wrap round to 15.
    EXPECT_EQ(AllocateRaw(~size_t(0)), nullptr);
    void* p = AllocateEx(8, FLAG_ZERO, "test", __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "keepme!", 8);
    EXPECT_EQ(Reallocate(p, size_t(1) << 32, 0), nullptr);
    EXPECT_STREQ(static_cast<char*>(p), "keepme!");  // still the caller's
    Free(p);
}

TEST(MemoryLayers, FillFlags) {
    auto* dd = static_cast<unsigned char*>(AllocateEx(64, FLAG_DEBUG_FILL, "dd", nullptr, 0));
    auto* zero = static_cast<unsigned char*>(AllocateEx(64, FLAG_ZERO | FLAG_DEBUG_FILL, "zero", nullptr, 0));
    ASSERT_TRUE(dd && zero);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(dd[i], 0xDD);
        ASSERT_EQ(zero[i], 0);
    }
    Free(dd);
    Free(zero);

    // Growing with 0x1 keeps the old bytes and zeroes the new tail.
    auto* p = static_cast<unsigned char*>(AllocateRaw(10));
    std::memset(p, 0x5A, 10);
    p = static_cast<unsigned char*>(Reallocate(p, 20, FLAG_ZERO));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SizeOf(p), 20u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0x5A);
    for (int i = 10; i < 20; ++i) EXPECT_EQ(p[i], 0);
    Free(p);
}

// A bottom layer standing in for the heap that records what a block held when it came back.
std::vector<unsigned char> g_lastFreed;

// Sits below the size-header layer, so it receives the start of the heap block: the size word
// first, the caller's bytes kHeaderSize further on. The bytes are copied before std::free, after
// which they may not be read.
bool RecordingFree(AllocatorLayer*, Request* r) {
    if (r->pointer == nullptr) return false;
    const uint32_t size = *static_cast<uint32_t*>(r->pointer);  // the size header's word
    const auto* bytes = static_cast<unsigned char*>(r->pointer) + kHeaderSize;
    g_lastFreed.assign(bytes, bytes + size);
    std::free(r->pointer);
    return true;
}

TEST(MemoryLayers, DebugFillOverwritesFreedBlocksThroughTheWholeStack) {
    AllocatorLayerTable recording = HeapLayerTable();
    recording.slots[SLOT_FREE] = RecordingFree;
    AllocatorLayer* stack = nullptr;
    // Layers go on from the bottom up, because each push fills its empty slots from the layer
    // already below.
    ASSERT_TRUE(PushLayer(&stack, recording));
    ASSERT_TRUE(PushLayer(&stack, SizeHeaderLayerTable()));
    ASSERT_TRUE(PushLayer(&stack, DebugFillLayerTable()));
    ASSERT_TRUE(PushLayer(&stack, LockingLayerTable()));
    // Inherited slots: the fill layer answers size queries with the header's function.
    EXPECT_EQ(stack->Below()->slots[SLOT_SIZE], SizeHeaderLayerTable().slots[SLOT_SIZE]);
    EXPECT_EQ(stack->Below()->slots[SLOT_SHUTDOWN], HeapLayerTable().slots[SLOT_SHUTDOWN]);

    AllocatorLayer* previous = ExchangeTop(stack);
    void* p = AllocateEx(24, 0, "t", nullptr, 0);
    std::memset(p, 0x11, 24);
    FreeEx(p, FLAG_DEBUG_FILL, "t");  // the fill layer's size query re-enters the lock
    void* q = AllocateRaw(5);
    std::memset(q, 0x22, 5);
    // Copied now, because freeing q overwrites g_lastFreed.
    const std::vector<unsigned char> afterFill = g_lastFreed;
    Free(q);  // without the flag the bytes stay
    // The process has to leave this stack before its records are freed. Both blocks were released
    // through it first, so they went back to the layers that made them.
    ExchangeTop(previous);
    FreeLayers(stack);

    EXPECT_EQ(afterFill, std::vector<unsigned char>(24, 0xBB));
    EXPECT_EQ(g_lastFreed, std::vector<unsigned char>(5, 0x22));
}

TEST(MemoryLayers, RequestsBuiltByCallers) {
    Request r;
    r.op = OP_ALLOCATE;
    r.size = 40;
    r.flags = FLAG_ZERO;
    ASSERT_TRUE(Dispatch(&r));
    Request f;
    f.op = OP_FREE;
    f.pointer = r.pointer;
    EXPECT_TRUE(Dispatch(&f));
    EXPECT_EQ(f.previousSize, 40);
    Request bad;
    bad.op = 9;
    EXPECT_FALSE(Dispatch(&bad));
}

TEST(MemoryLayers, ThreadsShareTheLockedStack) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                auto* p = static_cast<unsigned char*>(AllocateEx(size_t(i % 97), FLAG_DEBUG_FILL, "mt", nullptr, 0));
                // For i = 0, 97, 194 and so on the block has size 0 and no byte to write.
                if (i % 97) p[0] = uint8_t(t);
                p = static_cast<unsigned char*>(Reallocate(p, size_t(i % 97) + 8, 0));
                FreeEx(p, FLAG_DEBUG_FILL, "mt");
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(MemoryLayersDeathTest, NothingAfterShutdown) {
    // A fresh process: a fork would inherit the other tests' threads only in name, and the exit
    // handlers would wait for them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child answers through its exit code: 0 only if an allocation after shutdown gives null
    // and the size of the earlier block is no longer known.
    EXPECT_EXIT(
        {
            static void* live = AllocateRaw(8);  // static: stays reachable for the leak checker
            ShutdownModule();
            Free(live);  // does nothing
            std::exit(AllocateRaw(8) == nullptr && SizeOf(live) == kSizeUnknown ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
