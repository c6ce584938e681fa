/*
 * Exercises the option registry in three ways: through the process-wide instance, from four
 * threads at once, and through a local instance until its bits run out. The first two tests share
 * the process-wide registry, where a name keeps its bit, so new names there take up further bits.
 */
#include "qdl_vesp/include/game/vesp/file_options.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Options are numbered from 1, so the first name registered at start-up reads as 1 << 1 = 2.
TEST(FileOptions, StartUpRegistersTheThreeNamedOptions) {
    EXPECT_EQ(vesp::RandomAccessOption().bits, 2u);
    EXPECT_EQ(vesp::ShortReadOption().bits, 4u);
    EXPECT_EQ(vesp::ResidentOnlyOption().bits, 8u);
    vesp::FileOptions again;
    vesp::FileOptions::Register(&again, "random-access");
    EXPECT_EQ(again.bits, 2u) << "the same name keeps its bit";
    vesp::FileOptions::InitRegistry();
    vesp::FileOptions::Register(&again, "short-read");
    EXPECT_EQ(again.bits, 4u) << "a second InitRegistry keeps the registry";
}

TEST(FileOptions, ConcurrentFirstRegistrationsAgreeOnBits) {
    const char* const names[] = {"threaded-a", "threaded-b", "threaded-c", "threaded-d"};
    std::vector<std::vector<uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                vesp::FileOptions options;
                // The shifted start makes the threads ask for different names first, and no thread
                // touches another's result list.
                vesp::FileOptions::Register(&options, names[(t + i) % 4]);
                seen[t].push_back(options.bits);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    uint64_t all = 0;
    for (int i = 0; i < 4; ++i) {
        vesp::FileOptions options;
        vesp::FileOptions::Register(&options, names[i]);
        EXPECT_NE(options.bits, 0u);
        EXPECT_EQ(all & options.bits, 0u) << "each name has a bit of its own";
        all |= options.bits;
        // Thread t asked for name i at step (i - t + 4) % 4; for i = 1 and t = 3 that is step 2,
        // as (3 + 2) % 4 = 1.
        for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t][(i - t + 4) % 4], options.bits) << names[i] << " " << t;
    }
}

TEST(FileOptions, BitsRunOutAt64) {
    vesp::FileOptionRegistry registry;
    EXPECT_TRUE(registry.Register("early").IsEmpty()) << "nothing before the registry exists";
    ASSERT_TRUE(registry.Init());
    EXPECT_FALSE(registry.Init());
    EXPECT_EQ(registry.Register("first").bits, 2u);
    // "first" took bit 1, so "name2" gets bit 2 and "name63" the last usable one.
    for (int i = 2; i < 64; ++i) {
        EXPECT_EQ(registry.Register(("name" + std::to_string(i)).c_str()).bits, uint64_t{1} << i) << i;
    }
    EXPECT_TRUE(registry.Register("sixty-fourth").IsEmpty()) << "bit 64 does not fit";
    EXPECT_TRUE(registry.Register("sixty-fifth").IsEmpty());
    EXPECT_EQ(registry.Register("first").bits, 2u);
    registry.Destroy();
}

}  // namespace
