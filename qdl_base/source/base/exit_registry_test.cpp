#include "qdl_base/source/base/exit_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/spawn_for_tests.h"
#include "qdl_base/source/base/static_mutex.h"

namespace {

using namespace qdl;

std::vector<int> g_ran;
void Record(void* value) { g_ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(value))); }
void Nothing(void*) {}

// Static storage: the table's own lock registers its destruction with the process's registry.
constinit ExitTable g_table;
constinit ExitTable g_fullTable;
constinit StaticMutex g_mutex;

TEST(ExitRegistry, RunsLastRegisteredFirstAndRefusesLateRegistrations) {
    for (intptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(g_table.Register(Record, reinterpret_cast<void*>(i)));
    g_table.RunAll();
    EXPECT_EQ(g_ran, (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(g_table.Register(Record, nullptr)) << "after the run";
    g_table.RunAll();
    EXPECT_EQ(g_ran.size(), 3u) << "runs once";
}

TEST(ExitRegistry, The513thRegistrationFails) {
    for (size_t i = 0; i < ExitTable::kCapacity; ++i) ASSERT_TRUE(g_fullTable.Register(Nothing, nullptr)) << i;
    EXPECT_FALSE(g_fullTable.Register(Nothing, nullptr));
}

TEST(ExitRegistry, ProcessRegistryRunsAfterMainInReverseOrder) {
    std::string output;
    ASSERT_EQ(platform::testing::RunAndCapture({QDL_BASE_EXIT_PROBE}, &output), 0);
    EXPECT_EQ(output, "main returns\nf3\nf2\nf1\n");
}

TEST(StaticMutex, ConstructsOnFirstUseAndSerialises) {
    {
        StaticMutex::Guard before(g_mutex);  // not constructed yet: locks nothing
    }
    EXPECT_FALSE(g_mutex.constructed.load());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                StaticMutex::Construct(g_mutex);
                StaticMutex::Guard guard(g_mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(g_mutex.constructed.load());
}

}  // namespace
