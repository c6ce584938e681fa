/*
 * Checks the registry's hashing, counting, cycle report, limits and shutdown order. The registry
 * is shared by the whole process and never forgets a module, so tests use names of their own, and
 * those that would leave a cycle or a full table behind run in another process. The last test runs
 * a separate probe program and reads the order of shutdowns from its output.
 */
#include "foundation/module_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/spawn_for_tests.h"
#include "testing/fresh_process.h"

namespace {

using namespace Velmora::Using;

// Looks at direct needs only. Asking about an unknown name registers it, which uses up one of the
// 32 records, and the answer is then false.
bool Needs(const ModuleRecord* record, const char* name) {
    const ModuleRecord* needed = FindOrAddModule(name);
    for (const DependencyNode* node = record->needs; node; node = node->next) {
        if (node->moduleId == needed->id) return true;
    }
    return false;
}

TEST(ModuleRegistry, HashStartsAtTheFnvPrime) {
    // With no bytes to mix in, the starting value comes back unchanged.
    EXPECT_EQ(HashModuleName(""), 16777619u);
    EXPECT_EQ(HashModuleName("a"), (16777619u ^ 'a') * 16777619u);
    EXPECT_NE(HashModuleName("Velmora::Time"), HashModuleName("Velmora::Thread"));
}

TEST(ModuleRegistry, SameNameSameRecordAndDuplicateDependencyChangesNothing) {
    ModuleRecord* a = FindOrAddModule("Test::Dup::A");
    EXPECT_EQ(FindOrAddModule("Test::Dup::A"), a);
    EXPECT_STREQ(a->name, "Test::Dup::A");
    AddModuleDependency("Test::Dup::A", "Test::Dup::B");
    ModuleRecord* b = FindOrAddModule("Test::Dup::B");
    // A duplicate that counted would add a use to B that a release of A might never balance, so
    // both counts are compared with their values before the second call.
    const int16_t needs = a->needCount, uses = b->useCount;
    AddModuleDependency("Test::Dup::A", "Test::Dup::B");
    EXPECT_EQ(a->needCount, needs);
    EXPECT_EQ(b->useCount, uses);
}

int g_order[4];
int g_shutdowns;
void DownNeeded() { g_order[g_shutdowns++] = 1; }
void DownUser() { g_order[g_shutdowns++] = 2; }

// Needed starts with two uses, its own and User's; User has one. Dropping Needed's own use leaves
// 1, so nothing runs. Dropping User's leaves 0: User shuts down, gives its use back, and Needed
// follows.
TEST(ModuleRegistry, NeededModuleOutlivesItsOwnExitUntilItsUserGoes) {
    g_shutdowns = 0;
    UseModule("Test::Life::Needed");
    FindOrAddModule("Test::Life::Needed")->shutdown = DownNeeded;
    UseModule("Test::Life::User");
    FindOrAddModule("Test::Life::User")->shutdown = DownUser;
    AddModuleDependency("Test::Life::User", "Test::Life::Needed");
    AddModuleDependency("Test::Life::User", "Test::Life::OnlyNamed");  // never used on its own
    EXPECT_EQ(FindOrAddModule("Test::Life::OnlyNamed")->useCount, 1) << "its user's use";

    --FindOrAddModule("Test::Life::Needed")->useCount;  // its own exit function runs first
    // This walks the whole registry, so unused modules left by other tests may be released too;
    // g_shutdowns counts only the two functions above.
    ReleaseUnusedModules();
    EXPECT_EQ(g_shutdowns, 0) << "still needed by its user";

    --FindOrAddModule("Test::Life::User")->useCount;
    ReleaseUnusedModules();
    ASSERT_EQ(g_shutdowns, 2) << "one walk after another until nothing changes";
    EXPECT_EQ(g_order[0], 2);
    EXPECT_EQ(g_order[1], 1);
    EXPECT_EQ(FindOrAddModule("Test::Life::Needed")->shutdown, nullptr);
    EXPECT_EQ(FindOrAddModule("Test::Life::OnlyNamed")->shutdown, nullptr) << "shut down with its user";
    EXPECT_EQ(FindOrAddModule("Test::Life::User")->needCount, 0);
    ReleaseUnusedModules();
    EXPECT_EQ(g_shutdowns, 2) << "never runs twice";
}

TEST(ModuleRegistry, CycleIsReportedOnStandardErrorAndRegistrationGoesOn) {
    // In a fresh process: the registry keeps every module and dependency once added.
    thalgrim::testing::InFreshProcess([&] {
        testing::internal::CaptureStderr();
        AddModuleDependency("Test::Cycle::X", "Test::Cycle::Y");
        // The first call closes no cycle. This one starts its walk at Y, reaches X and finds Y
        // still on the path, so X is the name written. The check below accepts either name.
        AddModuleDependency("Test::Cycle::Y", "Test::Cycle::X");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Cycle involving Test::Cycle::"), std::string::npos) << err;
        EXPECT_TRUE(Needs(FindOrAddModule("Test::Cycle::Y"), "Test::Cycle::X"));
    });
}

TEST(ModuleRegistryDeathTest, BeyondThirtyTwoModulesItAbortsWithAMessage) {
    // A fresh process: a fork would inherit the other tests' threads only in name, and the exit
    // handlers would wait for them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            char name[32];
            for (int i = 0; i < 40; ++i) {
                // One buffer serves for all the names because the registry copies them. Thirty-two
                // names of at most 15 bytes take 480 of the 1024 bytes at most, so the records run
                // out before the name store does.
                std::snprintf(name, sizeof name, "Test::Many::%d", i);
                FindOrAddModule(name);
            }
        },
        "module records are exhausted");
}

TEST(ModuleRegistry, BaseRuntimeModulesAreRegisteredWithTheirNeeds) {
    const ModuleRecord* tls = FindOrAddModule("Velmora::ThreadLocalStorage");
    EXPECT_TRUE(Needs(tls, "Velmora::Memory"));
    EXPECT_TRUE(Needs(tls, "Velmora::Thread"));
    EXPECT_TRUE(Needs(FindOrAddModule("Velmora::Thread"), "Velmora::Memory"));
    EXPECT_GE(FindOrAddModule("Velmora::Thread")->useCount, 2) << "its own use and the TLS module's";
    // The count is what proves registration: a name first mentioned here would have 0 uses, yet
    // its do-nothing shutdown would still pass the null check below.
    EXPECT_GE(FindOrAddModule("Velmora::Time")->useCount, 1);
    EXPECT_NE(FindOrAddModule("Velmora::Time")->shutdown, nullptr);
}

// The base runtime's modules, registered by their own units in a program that links them as the
// setup does, shut down after main in dependency order, each module once.
TEST(ModuleRegistry, ExitTimeShutdownFollowsTheDependencies) {
    std::string output;
    ASSERT_EQ(platform::testing::RunAndCapture({FOUNDATION_MODULE_EXIT_PROBE}, &output), 0);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline becomes a line: "a\nb\n" gives two, and an unfinished tail is
    // dropped.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    ASSERT_FALSE(lines.empty());
    // Being first shows that no module shut down while main was still running.
    EXPECT_EQ(lines.front(), "main returns");
    // Gives the line index of a module's shutdown, where a smaller index means earlier. A missing
    // name gives -1, which would pass as the left side of EXPECT_LT, so the count is checked as
    // well.
    auto at = [&](const char* name) {
        int found = -1, count = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == name) {
                found = static_cast<int>(i);
                ++count;
            }
        }
        EXPECT_EQ(count, 1) << name << " shuts down exactly once";
        return found;
    };
    // What each module's teardown relies on: a module goes only after everything that uses it.
    const char* memoryUsers[] = {"Velmora::Inode", "Velmora::File", "Velmora::Thread", "Velmora::ThreadLocalStorage"};
    EXPECT_LT(at("Velmora::Log"), at("Velmora::Time"));
    EXPECT_LT(at("Velmora::Log"), at("Velmora::Thread"));
    EXPECT_LT(at("Velmora::Log"), at("Velmora::File"));
    EXPECT_LT(at("Velmora::Log"), at("Velmora::Memory"));
    for (const char* user : memoryUsers) EXPECT_LT(at(user), at("Velmora::Memory")) << user;
    EXPECT_LT(at("Velmora::Memory"), at("Velmora::Debug"));
    EXPECT_LT(at("Velmora::ThreadLocalStorage"), at("Velmora::Thread"));
    EXPECT_LT(at("Velmora::File"), at("Velmora::Inode"));
    EXPECT_LT(at("Velmora::File"), at("Velmora::ThreadLocalStorage"));
    // Every module of the base runtime, and no other: a new module needs its place here.
    EXPECT_EQ(lines.size(), 9u) << output;
}

}  // namespace
