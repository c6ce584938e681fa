// An update run in a child process (testing/helpers/update_runner.cpp) against nginx, killed at
// random instants (TerminateProcess, SIGKILL underneath): right after each kill every product
// file is whole, build 1's content or build 2's, never a mix or a torn write; the next run to the
// end leaves build 2. THALGRIM_UPDATE_KILLS sets the number of kills (50 by default); the loop
// also ends after kKillTimeLimit so that a loaded machine stays within the test's bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "testing/helper_programs.h"
#include "testing/nginx_server.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using vesp::test::ReadNative;

constexpr auto kKillTimeLimit = std::chrono::seconds(25);
constexpr DWORD kRunLimitMs = 20000;

using Tree = std::map<std::string, std::string>;

Tree Snapshot(const fs::path& folder) {
    Tree files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = ReadNative(entry.path());
    return files;
}

void WriteTree(const fs::path& folder, const Tree& tree) {
    fs::remove_all(folder);
    for (const auto& [name, content] : tree) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << content;
    }
}

// The names where two trees differ, each with what differs; empty when they are equal.
std::string Differences(const Tree& now, const Tree& want) {
    std::string out;
    for (const auto& [name, content] : now) {
        const auto other = want.find(name);
        if (other == want.end()) out += " extra " + name;
        else if (other->second != content) out += " differs " + name;
    }
    for (const auto& [name, content] : want)
        if (now.count(name) == 0) out += " missing " + name;
    return out;
}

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

    // A run to the end leaves build 2. On a loaded machine the old build's tables may not arrive
    // in time; the run then goes on without them, as it must, and leaves the old build's dropped
    // files and the case probe's file: only then it is run once more.
    void ExpectRunToBuildTwo(const std::string& when) {
        ASSERT_EQ(RunToEnd(), 0) << when;
        std::string differences = Differences(Snapshot(Native("game")), two_);
        bool onlyLeftovers = !differences.empty();
        for (const auto& [name, content] : Snapshot(Native("game"))) {
            const auto one = one_.find(name);
            if (two_.count(name) != 0) onlyLeftovers &= two_.at(name) == content;
            else onlyLeftovers &= name == "FSCHECK.temp" || (one != one_.end() && one->second == content);
        }
        if (onlyLeftovers) {
            std::printf("a second run to the end %s:%s\n", when.c_str(), differences.c_str());
            ASSERT_EQ(RunToEnd(), 0) << when;
            differences = Differences(Snapshot(Native("game")), two_);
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

}  // namespace
