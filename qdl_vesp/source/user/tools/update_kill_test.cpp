// An update run in a child process (testing/helpers/update_runner.cpp) against nginx, killed at
// random instants (TerminateProcess, SIGKILL underneath): right after each kill every product
// file is whole, build 1's content or build 2's, never a mix or a torn write; the next run to the
// end leaves build 2. THALGRIM_UPDATE_KILLS sets the number of kills (50 by default); the loop
// also ends after kKillTimeLimit so that a loaded machine stays within the test's bound.
#include <windows.h>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "testing/helper_programs.h"
#include "testing/nginx_server.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using vesp::test::ReadNative;
using vesp::test::WithFolders;
using vesp::test::WriteTree;

constexpr auto kKillTimeLimit = std::chrono::seconds(25);
constexpr DWORD kRunLimitMs = 20000;

using Tree = std::map<std::string, std::string>;

Tree Snapshot(const fs::path& folder) {
    Tree files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = ReadNative(entry.path());
    return files;
}

// The files as Snapshot gives them, and "<folder>" for every folder below folder: what a run
// leaves, folder for folder.
Tree Layout(const fs::path& folder) {
    Tree out = Snapshot(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_directory() && !entry.is_symlink())
            out[entry.path().lexically_relative(folder).generic_string()] = "<folder>";
    return out;
}

using vesp::test::Differences;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class UpdateKill : public ::testing::Test {
protected:
    void SetUp() override {
        // Sixteen files of 128 KB to 1088 KB; build 2 changes every second one, drops one and adds one.
        std::mt19937 random(7);
        for (size_t i = 0; i < 16; ++i) {
            std::string one(131072 + 65536 * i, '\0');
            for (char& c : one) c = static_cast<char>(random() & 0xff);
            std::string two = one;
            for (size_t at = 1000; at < two.size(); at += 20000) two[at] = static_cast<char>(~two[at]);
            const std::string name = "Data/" + std::to_string(i % 4) + "/part" + std::to_string(i) + ".bin";
            if (i != 15) one_[name] = one;
            if (i != 14) two_[name] = i % 2 ? two : one;
        }
        WriteTree(Native("one"), one_);
        WriteTree(Native("two"), two_);
        ASSERT_TRUE(server_.Start()) << server_.Error();
        cb::BuildOptions options;
        options.server = "http://127.0.0.1:" + std::to_string(server_.Port());
        options.objectsPerArchive = 4;
        options.patchArchive = true;
        built_ = cb::BuildContentWithPatches(Native("one"), Native("two"), server_.Folder() + "/html", options);
        for (const auto& [file, table] : {std::pair{"one.psv", &built_.oldBuild.installationTable},
                                          std::pair{"two.psv", &built_.newBuild.installationTable}})
            std::ofstream(Native(file), std::ios::binary) << *table;
        oldKey_ = vesp::test::ToKey(built_.oldBuild.buildConfigKey).ToHexString();
    }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }

    // The update to build 2 (from build 1) in a child; null when it cannot start.
    HANDLE StartUpdate(bool fromNothing = false) {
        std::u16string line = u"\"" + thalgrim::testing::HelperWindowsPath("update-runner") + u"\" \"" +
                              Wide(fromNothing ? Native("one.psv") : Native("two.psv")) + u"\" C:/game " +
                              Wide(fromNothing ? "-" : oldKey_);
        PROCESS_INFORMATION info = {};
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return nullptr;
        CloseHandle(info.hThread);
        return info.hProcess;
    }
    // A run to the end: its exit code, or -1.
    int RunToEnd(bool fromNothing = false) {
        HANDLE child = StartUpdate(fromNothing);
        if (!child) return -1;
        DWORD code = 0;
        const bool ended = WaitForSingleObject(child, kRunLimitMs) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &code);
        if (!ended) TerminateProcess(child, 9), WaitForSingleObject(child, kRunLimitMs);
        CloseHandle(child);
        return ended ? static_cast<int>(code) : -1;
    }
    // Every product file of both builds is there and holds build 1's or build 2's content, never
    // a mix or a torn write: the commit replaces each file in one step.
    void ExpectWhole(int kill) {
        const Tree now = Snapshot(Native("game"));
        Tree names = one_;
        names.insert(two_.begin(), two_.end());
        for (const auto& [name, unused] : names) {
            const auto one = one_.find(name), two = two_.find(name);
            const auto found = now.find(name);
            if (found != now.end()) {
                EXPECT_TRUE((one != one_.end() && found->second == one->second) ||
                            (two != two_.end() && found->second == two->second))
                    << name << " is damaged after kill " << kill;
            } else if (one != one_.end() && two != two_.end()) {
                ++missing_;
                ADD_FAILURE() << name << " is missing after kill " << kill;
            }
        }
    }

    // A run to the end leaves build 2, folder for folder, as a clean update leaves it. On a
    // loaded machine the old build's tables may not arrive in time; the run then goes on without
    // them, as it must, and leaves the old build's dropped files (and their folders): only then
    // it is run once more.
    void ExpectRunToBuildTwo(const std::string& when) {
        ASSERT_EQ(RunToEnd(), 0) << when;
        const Tree two = WithFolders(two_), one = WithFolders(one_);
        std::string differences = Differences(Layout(Native("game")), two);
        bool onlyLeftovers = !differences.empty();
        for (const auto& [name, content] : Layout(Native("game"))) {
            const auto old = one.find(name);
            if (two.count(name) != 0) onlyLeftovers &= two.at(name) == content;
            else onlyLeftovers &= old != one.end() && old->second == content;
        }
        if (onlyLeftovers) {
            std::printf("a second run to the end %s:%s\n", when.c_str(), differences.c_str());
            ASSERT_EQ(RunToEnd(), 0) << when;
            differences = Differences(Layout(Native("game")), two);
        }
        EXPECT_EQ(differences, "") << when;
    }

    thalgrim::testing::ScopedWorld world_;
    thalgrim::testing::NginxServer server_;
    Tree one_, two_;
    cb::PatchedBuild built_;
    std::string oldKey_;
    int missing_ = 0;
};

TEST_F(UpdateKill, EveryFileIsWholeAfterEachKillAndTheNextRunEndsWithTheNewBuild) {
    int kills = 50;
    if (const char* text = std::getenv("THALGRIM_UPDATE_KILLS")) kills = std::max(1, std::atoi(text));
    fs::create_directories(Native("game"));
    ASSERT_EQ(RunToEnd(true), 0);
    ASSERT_EQ(Differences(Snapshot(Native("game")), one_), "");

    // One whole update gives the span the kills are spread over.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunToEnd(), 0);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(Differences(Snapshot(Native("game")), two_), "");
    WriteTree(Native("game"), one_);

    std::mt19937 random(20261219);
    std::uniform_int_distribution<DWORD> instant(0, static_cast<DWORD>(span.count()));
    const auto until = std::chrono::steady_clock::now() + kKillTimeLimit;
    int done = 0, finishedFirst = 0;
    for (; done < kills && std::chrono::steady_clock::now() < until; ++done) {
        HANDLE child = StartUpdate();
        ASSERT_NE(child, nullptr) << GetLastError();
        // A child that ends just before the kill cannot be terminated any more: it ended first.
        if (WaitForSingleObject(child, instant(random)) == WAIT_OBJECT_0 || !TerminateProcess(child, 9)) {
            ASSERT_EQ(WaitForSingleObject(child, kRunLimitMs), static_cast<DWORD>(WAIT_OBJECT_0));
            ++finishedFirst;
        }
        ASSERT_EQ(WaitForSingleObject(child, kRunLimitMs), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(child);
        ExpectWhole(done);
        if (HasFailure()) break;
        // Every tenth kill the next run finishes; whenever the folder holds build 2 it starts from
        // build 1 again.
        if (done % 10 == 9) ExpectRunToBuildTwo("after kill " + std::to_string(done));
        if (Snapshot(Native("game")) == two_) WriteTree(Native("game"), one_);
    }
    ExpectRunToBuildTwo("at the end");
    std::printf("%d kills (%d runs ended first, %d files found missing) over a %lld ms update\n", done,
                finishedFirst, missing_, static_cast<long long>(span.count()));
    EXPECT_GE(done, std::min(kills, 3));
}

// Twenty small files, every one changed by build 2, fetched whole (no old build named): the
// update is ended at each of its renames, at each of its hard links, and at each rename on a
// volume that allows no hard links (the process dies at the n-th call of the layer function as
// with SIGKILL), one run each. After every death each
// product file is whole, build 1's bytes or build 2's, and the next run ends with build 2. The
// runs go four at a time, each in a world of its own (its own platform.conf and product folder).
class UpdateCommitKill : public ::testing::Test {
protected:
    static constexpr int kWorlds = 4;

    void SetUp() override {
        std::mt19937 random(11);
        for (size_t i = 0; i < 20; ++i) {
            std::string one(1000 + 97 * i, '\0');
            for (char& c : one) c = static_cast<char>(random() & 0xff);
            std::string two = one;
            two[i] = static_cast<char>(~two[i]);
            const std::string name = "Data/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
            one_[name] = one;
            two_[name] = two;
        }
        WriteTree(world_.Prefix() + "/two", two_);
        ASSERT_TRUE(server_.Start()) << server_.Error();
        cb::BuildOptions options;
        options.server = "http://127.0.0.1:" + std::to_string(server_.Port());
        options.objectsPerArchive = 20;
        built_ = cb::BuildContent(world_.Prefix() + "/two", server_.Folder() + "/html", options);
        table_ = world_.Prefix() + "/two.psv";
        std::ofstream(table_, std::ios::binary) << built_.installationTable;
    }
    std::string Prefix(int world) const { return world_.Prefix() + "/kill-" + std::to_string(world); }
    std::string Game(int world) const { return Prefix(world) + "/drives/c/game"; }
    // One update to build 2 in world's child, with that platform.conf line: its exit code (137
    // when the fault ended it, 124 when it did not end in time).
    int Run(int world, const std::string& faultLine) const {
        std::ofstream(Prefix(world) + "/platform.conf", std::ios::binary | std::ios::trunc) << faultLine << "\n";
        const std::string runner = thalgrim::testing::HelperPath("update-runner");
        const std::string limit = std::to_string(kRunLimitMs / 1000);
        const char* argv[] = {"timeout", "-s", "KILL", limit.c_str(), runner.c_str(), table_.c_str(), "C:/game", "-",
                              nullptr};
        const std::string prefix = "PLATFORM_PREFIX=" + Prefix(world);
        const char* envp[] = {prefix.c_str(), "PATH=/usr/bin:/bin", nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, "timeout", nullptr, nullptr, const_cast<char* const*>(argv),
                         const_cast<char* const*>(envp)) != 0)
            return -1;
        int status = 0;
        if (waitpid(child, &status, 0) != child) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Every product file is there with build 1's or build 2's bytes.
    std::string Damaged(int world) const {
        const Tree now = Snapshot(Game(world));
        std::string out;
        for (const auto& [name, one] : one_) {
            const auto found = now.find(name);
            if (found == now.end()) out += " missing " + name;
            else if (found->second != one && found->second != two_.at(name)) out += " torn " + name;
        }
        return out;
    }

    thalgrim::testing::ScopedWorld world_;
    thalgrim::testing::NginxServer server_;
    cb::BuildResult built_;
    std::string table_;
    Tree one_, two_;
};

// A run that fails before its install pass (the CDN configuration is gone from the server) ends
// the runner with its failure, not in a wait for a finishing stage that never comes.
TEST_F(UpdateCommitKill, TheRunnerEndsWhenTheUpdateFailsBeforeItsInstallPass) {
    fs::remove(built_.cdnFolder + "/config/" + cb::KeyPath(built_.cdnConfigKey));
    WriteTree(Game(0), one_);
    EXPECT_EQ(Run(0, ""), 1);
    EXPECT_EQ(Differences(Snapshot(Game(0)), one_), "");
}

TEST_F(UpdateCommitKill, EveryRenameAndLinkEndsWithWholeFilesAndTheNextRunEndsWithBuildTwo) {
    // A run without faults ends with build 2.
    WriteTree(Game(0), one_);
    ASSERT_EQ(Run(0, ""), 0);
    ASSERT_EQ(Differences(Snapshot(Game(0)), two_), "");

    const auto started = std::chrono::steady_clock::now();
    struct Job {
        const char* function;
        const char* otherFault;
        std::atomic<int> next{1};
        std::atomic<int> end{1 << 30};  // the first n the run never reached
    };
    Job jobs[3];
    jobs[0].function = "MoveFileExW";
    jobs[0].otherFault = "";
    jobs[1].function = "CreateHardLinkW";
    jobs[1].otherFault = "";
    jobs[2].function = "MoveFileExW";
    jobs[2].otherFault = "fault.CreateHardLinkW = 1,0";  // ERROR_INVALID_FUNCTION, every call
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> deaths{0};
    auto work = [&](int world) {
        for (Job& job : jobs) {
            for (;;) {
                const int n = job.next.fetch_add(1);
                if (n >= job.end.load()) break;
                const std::string when =
                    std::string(job.function) + " call " + std::to_string(n) + (*job.otherFault ? ", no hard links" : "");
                WriteTree(Game(world), one_);
                const int code = Run(world, std::string(job.otherFault) + "\nfault." + job.function + " = kill," +
                                                std::to_string(n));
                // The run ended before its n-th call: every call of the update was reached.
                if (code == 0) {
                    int end = job.end.load();
                    while (n < end && !job.end.compare_exchange_weak(end, n)) {
                    }
                    break;
                }
                std::string problem;
                if (code != 137) problem = " the run ended with " + std::to_string(code);
                problem += Damaged(world);
                ++deaths;
                const int again = Run(world, job.otherFault);
                if (again != 0) problem += " the next run ended with " + std::to_string(again);
                const std::string left = Differences(Layout(Game(world)), WithFolders(two_));
                if (!left.empty()) problem += " after the next run:" + left;
                if (!problem.empty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(when + ":" + problem);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int world = 0; world < kWorlds; ++world) threads.emplace_back(work, world);
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    // Each of the twenty files is renamed into place and gets its old copy's second name.
    EXPECT_GT(jobs[0].end.load(), 20);
    EXPECT_GT(jobs[1].end.load(), 20);
    EXPECT_GT(jobs[2].end.load(), 20);
    EXPECT_EQ(deaths.load(), jobs[0].end.load() + jobs[1].end.load() + jobs[2].end.load() - 3);
    std::printf("%d deaths (%d renames, %d links, %d renames without links) in %lld ms\n", deaths.load(),
                jobs[0].end.load() - 1, jobs[1].end.load() - 1, jobs[2].end.load() - 1,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
}

}  // namespace
