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

// A fresh, zeroed object for each run of a test (a table runs only once, a mutex is constructed
// only once). Each lives to the end of the process, as static storage would: its lock has
// registered its destruction with the process's registry.
template <typename T>
T& FreshForTheProcess() {
    static std::vector<T*>* const objects = new std::vector<T*>;  // reachable to the end
    objects->push_back(new T());
    return *objects->back();
}

TEST(ExitRegistry, RunsLastRegisteredFirstAndRefusesLateRegistrations) {
    ExitTable& table = FreshForTheProcess<ExitTable>();
    g_ran.clear();
    for (intptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(table.Register(Record, reinterpret_cast<void*>(i)));
    table.RunAll();
    EXPECT_EQ(g_ran, (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(table.Register(Record, nullptr)) << "after the run";
    table.RunAll();
    EXPECT_EQ(g_ran.size(), 3u) << "runs once";
}

TEST(ExitRegistry, The513thRegistrationFails) {
    ExitTable& fullTable = FreshForTheProcess<ExitTable>();
    for (size_t i = 0; i < ExitTable::kCapacity; ++i) ASSERT_TRUE(fullTable.Register(Nothing, nullptr)) << i;
    EXPECT_FALSE(fullTable.Register(Nothing, nullptr));
}

TEST(ExitRegistry, ProcessRegistryRunsAfterMainInReverseOrder) {
    std::string output;
    ASSERT_EQ(platform::testing::RunAndCapture({QDL_BASE_EXIT_PROBE}, &output), 0);
    EXPECT_EQ(output, "main returns\nf3\nf2\nf1\n");
}

TEST(StaticMutex, ConstructsOnFirstUseAndSerialises) {
    StaticMutex& mutex = FreshForTheProcess<StaticMutex>();
    {
        StaticMutex::Guard before(mutex);  // not constructed yet: locks nothing
    }
    EXPECT_FALSE(mutex.constructed.load());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                StaticMutex::Construct(mutex);
                StaticMutex::Guard guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(mutex.constructed.load());
}

}  // namespace
