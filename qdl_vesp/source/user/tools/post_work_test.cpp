#include "qdl_vesp/source/user/tools/post_work.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "testing/world.h"

namespace {

namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;

// A product folder C:/game with a few files, and the names the tests use.
class PostWork : public ::testing::Test {
protected:
    void SetUp() override {
        cu::InitTempFileSuffix();
        root_ = world_.NativePath(u"C:\\game");
        fs::create_directories(root_ + "/bin");
        Put("bin/tool.exe", "old tool");
        Put("readme.txt", "old readme");
        Put("data.bin", "old data");
    }
    std::string Native(const std::string& relative) const { return root_ + "/" + relative; }
    void Put(const std::string& relative, const std::string& text) const {
        std::ofstream(Native(relative), std::ios::binary) << text;
    }
    std::string Get(const std::string& relative) const {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every name under the root with its content ("<dir>" for folders).
    Snapshot Snap() const {
        Snapshot out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const std::string relative = fs::relative(entry.path(), root_).generic_string();
            if (entry.is_symlink()) {
                out[relative] = "<link>";
            } else if (entry.is_directory()) {
                out[relative] = "<dir>";
            } else {
                out[relative] = Get(relative);
            }
        }
        return out;
    }
    static bool HasTempNames(const Snapshot& snapshot) {
        for (const auto& [name, content] : snapshot) {
            if (name.find(".temp") != std::string::npos) return true;
        }
        return false;
    }
    // New content downloaded into a file of its own, as the fetcher leaves it, put in place for
    // target; the handler is dropped afterwards, as the install pass drops it.
    vesp::ResultCode Stage(cu::PostWorkArray& array, const std::string& base, const std::string& target,
                           const std::string& text) {
        fs::create_directories(root_ + "/downloads");
        const std::string name = "d" + std::to_string(++downloads_);
        Put("downloads/" + name, text);
        vesp::FileBufferHandler handler("C:/game/downloads/" + name, false, 0, false);
        return array.PrepareFile(base, target, handler);
    }
    // Stages new content for three files (one of them in new folders) and one obsolete file.
    void StageThree(cu::PostWorkArray& array) {
        ASSERT_EQ(Stage(array, "C:/game/bin/tool.exe", "C:/game/bin/tool.exe", "new tool"),
                  vesp::E_SUCCESS);
        ASSERT_EQ(Stage(array, "C:/game/readme.txt", "C:/game/readme.txt", "new readme"),
                  vesp::E_SUCCESS);
        ASSERT_EQ(Stage(array, "", "C:/game/a/b/extra.dat", "extra"), vesp::E_SUCCESS);
        ASSERT_EQ(array.PrepareReplace("C:/game/data.bin", ""), vesp::E_SUCCESS);
        fs::remove_all(root_ + "/downloads");
    }

    thalgrim::testing::ScopedWorld world_;
    std::string root_;
    int downloads_ = 0;
};

TEST_F(PostWork, RevertRestoresTheFolderForBothStrategies) {
    for (const bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew ? "UseTempForNew" : "UseTempForOld");
        const Snapshot before = Snap();
        cu::PostWorkArray array("C:/game", "C:/game", useTempForNew, false, nullptr);
        StageThree(array);
        if (useTempForNew) {
            // No name the product uses has changed yet.
            EXPECT_EQ(Get("bin/tool.exe"), "old tool");
            EXPECT_EQ(Get("readme.txt"), "old readme");
            EXPECT_EQ(Get("data.bin"), "old data");
        } else {
            EXPECT_EQ(Get("bin/tool.exe"), "new tool");
            EXPECT_FALSE(fs::exists(Native("data.bin")));
        }
        EXPECT_EQ(array.Finish(false), vesp::E_ROLLBACK);
        EXPECT_EQ(Snap(), before);
    }
}

TEST_F(PostWork, CommitLeavesOnlyTheNewContent) {
    for (const bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew ? "UseTempForNew" : "UseTempForOld");
        Put("bin/tool.exe", "old tool");
        Put("readme.txt", "old readme");
        Put("data.bin", "old data");
        fs::remove_all(Native("a"));
        qdl::test_support::DiagRecorder recorder;
        cu::PostWorkArray array("C:/game", "C:/game", useTempForNew, false, nullptr);
        StageThree(array);
        EXPECT_EQ(array.Finish(true), vesp::E_SUCCESS);
        const Snapshot after = Snap();
        EXPECT_FALSE(HasTempNames(after));
        EXPECT_EQ(after, (Snapshot{{"a", "<dir>"},
                                   {"a/b", "<dir>"},
                                   {"a/b/extra.dat", "extra"},
                                   {"bin", "<dir>"},
                                   {"bin/tool.exe", "new tool"},
                                   {"readme.txt", "new readme"}}));
        EXPECT_EQ(recorder.Count("Cleanup"), 1u);
        EXPECT_TRUE(array.ListA().empty());
    }
}

TEST_F(PostWork, MarkerHoldsTheDecisionWhileTheStepsRun) {
    // A folder where the marker should go makes the write fail; the finish goes on.
    qdl::test_support::DiagRecorder recorder;
    cu::PostWorkArray array("C:/game", "C:/game", true, false, nullptr);
    ASSERT_EQ(Stage(array, "C:/game/readme.txt", "C:/game/readme.txt", "new"), vesp::E_SUCCESS);
    EXPECT_EQ(array.Finish(true), vesp::E_SUCCESS);
    EXPECT_FALSE(fs::exists(Native("cleanup.marker")));
    EXPECT_TRUE(cu::WriteWholeFile("C:/game/probe.marker", "Rollback", 8));
    EXPECT_EQ(Get("probe.marker"), "Rollback");
    // A folder that holds a file: no new file can be made there.
    fs::create_directories(Native("cleanup.marker"));
    std::ofstream(Native("cleanup.marker") + "/kept", std::ios::binary) << "kept";
    cu::PostWorkArray second("C:/game", "C:/game", true, false, nullptr);
    EXPECT_EQ(second.Finish(false), vesp::E_ROLLBACK);
    EXPECT_EQ(recorder.Count("Couldn't create the marker file - C:/game/cleanup.marker"), 1u);
}

TEST_F(PostWork, EarlyCleanupPutsEachFileInPlaceAtOnce) {
    for (const bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew ? "UseTempForNew" : "UseTempForOld");
        Put("readme.txt", "old readme");
        cu::PostWorkArray array("C:/game", "C:/game", useTempForNew, true, nullptr);
        ASSERT_EQ(Stage(array, "C:/game/readme.txt", "C:/game/readme.txt", "new readme"),
                  vesp::E_SUCCESS);
        EXPECT_EQ(Get("readme.txt"), "new readme");
        EXPECT_TRUE(array.ListA().empty());
        fs::remove_all(root_ + "/downloads");
        EXPECT_FALSE(HasTempNames(Snap()));
    }
}

TEST_F(PostWork, FailedEarlyRenameKeepsTheOldFile) {
    // The new content waits under its temporary name; the move onto the product name fails.
    std::string temp;
    ASSERT_TRUE(cu::TempName("C:/game/readme.txt", &temp));
    ASSERT_TRUE(cu::WriteWholeFile(temp, "new readme", 10));
    cu::StrategyUseTempForNew prototype;
    prototype.inPlace = true;
    std::unique_ptr<cu::IPostWork> record = prototype.Clone("C:/game/readme.txt", temp, true);
    qdl::test_support::DiagRecorder recorder;
    platform::faults::Arm("MoveFileExW", 0, ERROR_WRITE_PROTECT);
    bool done = true;
    EXPECT_EQ(record->EarlyCleanup(&done), vesp::E_FAILURE);
    platform::faults::Clear();
    EXPECT_FALSE(done);
    EXPECT_EQ(
        recorder.Count("Couldn't rename the temp new name into the old name(early cleanup) - C:/game/readme.txt"), 1u);
    EXPECT_EQ(Get("readme.txt"), "old readme");
    // The rollback drops only the new copy.
    EXPECT_TRUE(record->Rollback());
    EXPECT_EQ(Get("readme.txt"), "old readme");
    EXPECT_FALSE(HasTempNames(Snap()));
}

TEST_F(PostWork, UseTempForOldFailureAfterTheFirstFile) {
    const Snapshot before = Snap();
    cu::PostWorkArray array("C:/game", "C:/game", false, false, nullptr);
    ASSERT_EQ(Stage(array, "C:/game/readme.txt", "C:/game/readme.txt", "new readme"),
              vesp::E_SUCCESS);
    // The old content waits under a temporary name next to the new file.
    size_t temps = 0;
    for (const auto& [name, content] : Snap()) temps += name.find(".temp") != std::string::npos && content == "old readme";
    EXPECT_EQ(temps, 1u);
    // The second file cannot go in: a file stands where its folder should be (not a current file:
    // the code says what is in the way).
    EXPECT_EQ(Stage(array, "", "C:/game/data.bin/inner.dat", "x"), vesp::E_NOT_DIRECTORY);
    EXPECT_EQ(array.Revert(&array.ListA()), vesp::E_ROLLBACK);
    fs::remove_all(root_ + "/downloads");
    EXPECT_EQ(Snap(), before);
}

TEST_F(PostWork, ParentFoldersAreCreatedRecordedAndRemoved) {
    cu::PostWorkArray array("C:/game", "C:/game", true, false, nullptr);
    EXPECT_EQ(array.MakeParentDirectories("C:/game/a/b/file"), vesp::E_SUCCESS);
    EXPECT_TRUE(fs::is_directory(Native("a/b")));
    EXPECT_FALSE(fs::exists(Native("a/b/file")));
    ASSERT_EQ(array.ListA().size(), 2u);
    EXPECT_EQ(array.ListA()[0]->b, "C:/game/a");
    EXPECT_EQ(array.ListA()[1]->b, "C:/game/a/b");
    EXPECT_EQ(array.Finish(false), vesp::E_ROLLBACK);
    EXPECT_FALSE(fs::exists(Native("a")));

    EXPECT_EQ(array.MakeParentDirectories("C:/game/readme.txt/x"), vesp::E_NOT_DIRECTORY);
    // A link where a folder should be is not followed out of the product folder.
    const std::string outside = world_.NativePath(u"C:\\outside");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, Native("linked"));
    EXPECT_EQ(array.MakeParentDirectories("C:/game/linked/sub/file"), vesp::E_NOT_DIRECTORY);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(array.ListA().empty());
    EXPECT_EQ(array.MakeParentDirectories(""), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(array.MakeParentDirectories("C:/game/" + std::string(260, 'n')), vesp::E_INVALID_PATH);
}

// The old build's file where the new build wants a folder is moved aside when the folder is made,
// in every strategy: a revert puts it back, a commit deletes it and keeps the new folder.
TEST_F(PostWork, AnObsoleteFileWhereAFolderGoesIsMovedAsideThenPutBackOrDeleted) {
    for (const bool useTempForNew : {true, false}) {
        for (const bool early : {false, true}) {
            for (const bool commit : {false, true}) {
                if (early && !commit) continue;  // an early cleanup keeps no way back
                const std::string what = std::string(useTempForNew ? "temp for new" : "temp for old") +
                                         (early ? ", early cleanup" : "") + (commit ? ", commit" : ", revert");
                fs::remove_all(Native("data.bin"));
                Put("data.bin", "old data");
                Snapshot want = Snap();
                cu::PostWorkArray array("C:/game", "C:/game", useTempForNew, early, nullptr);
                ASSERT_EQ(array.PrepareReplace("C:/game/data.bin", ""), vesp::E_SUCCESS) << what;
                ASSERT_EQ(Stage(array, "", "C:/game/data.bin/inner.dat", "inner"), vesp::E_SUCCESS) << what;
                fs::remove_all(root_ + "/downloads");
                if (commit) {
                    want["data.bin"] = "<dir>";
                    want["data.bin/inner.dat"] = "inner";
                    EXPECT_EQ(array.Finish(true), vesp::E_SUCCESS) << what;
                } else {
                    EXPECT_EQ(array.Finish(false), vesp::E_ROLLBACK) << what;
                }
                EXPECT_EQ(Snap(), want) << what;
            }
        }
    }
    // Anything else where a folder goes stays, and nothing is made.
    cu::PostWorkArray array("C:/game", "C:/game", true, false, nullptr);
    const Snapshot before = Snap();
    EXPECT_EQ(array.MakeParentDirectories("C:/game/bin/tool.exe/x/y"), vesp::E_NOT_DIRECTORY);
    EXPECT_EQ(Snap(), before);
}

// A temporary name of a temporary name stands beside it instead of nesting, and a path long
// enough that a whole random part would leave no room still gets a name the sweep recognises.
TEST_F(PostWork, TemporaryNamesNeverNestAndFitLongPaths) {
    std::string first, second;
    ASSERT_TRUE(cu::TempName("C:/game/bin/tool.exe", &first));
    ASSERT_TRUE(cu::TempName(first, &second));
    EXPECT_EQ(second.rfind('/'), first.rfind('/'));
    EXPECT_LE(second.size(), first.size());
    EXPECT_TRUE(cu::IsTempName(second));
    EXPECT_TRUE(cu::IsStaleTempName(second.c_str()));
    EXPECT_NE(second, first);
    const size_t limit = vesp::PathOps::MAX_PATH_LENGTH - 1;
    const std::string pid = std::to_string(GetCurrentProcessId());
    // The longest paths the plain names (".<name>.<counter>.<pid>.temp", nested once) allow.
    for (size_t length = 150; length < limit; ++length) {
        const std::string path = "C:/game/sub/" + std::string(length - 12, 'n');
        const size_t plain = length + 2 * (8 + 1 + pid.size());
        if (plain > limit) break;
        std::string one, two;
        ASSERT_TRUE(cu::TempName(path, &one)) << length;
        ASSERT_TRUE(cu::TempName(one, &two)) << length;
        // Room for the name swap of the decoded copy.
        EXPECT_LE(one.size() + 5, limit) << length;
        EXPECT_TRUE(cu::IsStaleTempName(one.c_str()) && cu::IsStaleTempName(two.c_str())) << length;
    }
}

TEST_F(PostWork, CleanupFailureIsReportedAndTheRunGoesOn) {
    struct Reporter : vesp::ContainerlessReporter {
        std::vector<std::string> failures;
        void OnCleanupFailure(const char* path) override { failures.push_back(path); }
    } reporter;
    vesp::ReporterGate gate(&reporter);
    cu::PostWorkArray array("C:/game", "C:/game", true, false, &gate);
    ASSERT_EQ(array.PrepareReplace("C:/game/data.bin", ""), vesp::E_SUCCESS);
    platform::faults::Arm("DeleteFileW", 0, ERROR_WRITE_PROTECT);
    EXPECT_EQ(array.Finish(true), vesp::E_SUCCESS);
    platform::faults::Clear();
    ASSERT_EQ(reporter.failures.size(), 1u);
    EXPECT_TRUE(cu::IsTempName(reporter.failures[0]));
    // The next run's sweep removes what was left.
    cu::RemoveStaleFiles("C:/game");
    EXPECT_FALSE(HasTempNames(Snap()));
    EXPECT_FALSE(fs::exists(Native("data.bin")));
}

TEST_F(PostWork, TemporaryNames) {
    std::string a, b;
    ASSERT_TRUE(cu::TempName("bin/tool.exe", &a));
    ASSERT_TRUE(cu::TempName("bin/tool.exe", &b));
    const std::string pid = std::to_string(GetCurrentProcessId());
    // "<folder>/.<name>.<16 random hex digits>.<counter>.<pid>.temp": no two names alike, none
    // to be foreseen, each one a leftover any later sweep recognises.
    const std::regex form("bin/\\.tool\\.exe\\.[0-9a-f]{16}\\.([0-9]+)\\." + pid + "\\.temp");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(a, first, form)) << a;
    ASSERT_TRUE(std::regex_match(b, second, form)) << b;
    EXPECT_EQ(std::stoul(second[1]), std::stoul(first[1]) + 1);
    EXPECT_NE(a.substr(0, 30), b.substr(0, 30));
    EXPECT_TRUE(cu::IsStaleTempName(a.c_str()));
    EXPECT_TRUE(cu::IsTempName(a));
    EXPECT_FALSE(cu::IsTempName("bin/.tool.exe.1.1.temp") && pid != "1");
    EXPECT_FALSE(cu::TempName("C:/" + std::string(250, 'n'), &a));
    EXPECT_TRUE(a.empty());

    const struct {
        const char* name;
        bool stale;
    } cases[] = {
        {".x.1.99.temp", true},     {"dir/.x.1.99.temp", true}, {"x.1.99.temp", false}, {".x.a.99.temp", false},
        {".x.99.temp", false},      {".1.2.temp", false},       {"a/.b.c", false},      {".x.1.99.tmp", false},
        {".a.b.12.345.temp", true}, {"", false},
        // a temporary file parked by a name swap
        {"dir/.x.1.99.temp.temp", true}, {".x.1.99.temp.temp.temp", false}, {"x.temp.temp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cu::IsStaleTempName(c.name), c.stale) << c.name;
}

TEST_F(PostWork, StaleSweepRemovesIncompleteFoldersWithoutFollowingLinks) {
    const Snapshot before = Snap();
    fs::create_directories(Native("downloads.incomp/deep"));
    Put("downloads.incomp/deep/part", "p");
    Put(".old.3.4242.temp", "left by a crashed run");
    Put("bin/.tool.exe.9.17.temp", "left too");
    // A link out of the product folder inside a swept folder: what it points to stays.
    const std::string outside = world_.NativePath(u"C:\\outside");
    fs::create_directories(outside);
    std::ofstream(outside + "/keep.txt") << "keep";
    fs::create_directory_symlink(outside, Native("downloads.incomp/link"));
    fs::create_directory_symlink(outside, Native(".linked.1.2.temp"));
    cu::RemoveStaleFiles("C:/game");
    EXPECT_EQ(Snap(), before);
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(PostWork, CaseProbeIsRememberedPerFolder) {
    fs::create_directories(world_.NativePath(u"C:\\other"));
    cu::ForgetCaseSensitivityForTests();
    // This world's file names fold case, as the program's usual file systems do.
    EXPECT_FALSE(cu::IsCaseSensitive("C:/game"));
    int probes = 0;
    cu::SetCaseFoldProbeForTests([&](const std::string&) {
        ++probes;
        return false;  // the lower-case name did not open
    });
    EXPECT_FALSE(cu::IsCaseSensitive("C:/game"));  // remembered
    EXPECT_TRUE(cu::IsCaseSensitive("C:/other"));
    EXPECT_TRUE(cu::IsCaseSensitive("C:/other"));
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(fs::exists(world_.NativePath(u"C:\\other\\FSCHECK.temp")));
    // A folder where the probe cannot write answers false and is asked again next time.
    qdl::test_support::DiagRecorder recorder;
    EXPECT_FALSE(cu::IsCaseSensitive("C:/missing"));
    EXPECT_FALSE(cu::IsCaseSensitive("C:/missing"));
    EXPECT_EQ(recorder.Count("Couldn't create the file system check file - C:/missing/FSCHECK.temp"), 2u);
    cu::SetCaseFoldProbeForTests(nullptr);
    cu::ForgetCaseSensitivityForTests();
}

// At every rename and delete of a staging, a commit, a revert and a commit that fails and is
// reverted ("Enforced Rollback"), each product file that has an old copy is there whole (its old
// or its new content), for both strategies and on a volume without hard links.
TEST_F(PostWork, NoStepLeavesAProductFileMissing) {
    const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"bin/tool.exe", {"old tool", "new tool"}}, {"readme.txt", {"old readme", "new readme"}}};
    for (const bool useTempForNew : {true, false}) {
        for (const bool hardLinks : {true, false}) {
            for (const std::string finish : {"commit", "revert", "failed commit"}) {
                SCOPED_TRACE(std::string(useTempForNew ? "UseTempForNew" : "UseTempForOld") +
                             (hardLinks ? "" : ", no hard links") + ", " + finish);
                for (const auto& [name, contents] : files) Put(name, contents.first);
                std::string missing;
                // Set while the commit runs: its first rename finds its new content gone.
                std::string takeAway;
                std::function<void(const char*)> watch = [&](const char* function) {
                    platform::faults::ArmAction(function, 1, [&watch, function] { watch(function); });
                    for (const auto& [name, contents] : files) {
                        const std::string now = fs::exists(Native(name)) ? Get(name) : "<missing>";
                        if (now != contents.first && now != contents.second)
                            missing += " " + name + " " + now + " at " + function;
                    }
                    if (!takeAway.empty() && std::string(function) == "MoveFileExW") {
                        fs::remove(world_.NativePath(std::u16string(takeAway.begin(), takeAway.end())));
                        takeAway.clear();
                    }
                };
                for (const char* function : {"MoveFileExW", "DeleteFileW"}) watch(function);
                if (!hardLinks) platform::faults::Arm("CreateHardLinkW", 0, ERROR_INVALID_FUNCTION);
                cu::PostWorkArray array("C:/game", "C:/game", useTempForNew, false, nullptr);
                for (const auto& [name, contents] : files)
                    ASSERT_EQ(Stage(array, "C:/game/" + name, "C:/game/" + name, contents.second), vesp::E_SUCCESS);
                fs::remove_all(root_ + "/downloads");
                if (finish == "failed commit" && useTempForNew) takeAway = array.ListA().back()->b;
                const vesp::ResultCode result = array.Finish(finish != "revert");
                platform::faults::Clear();
                EXPECT_EQ(missing, "");
                const bool reverted = finish == "revert" || (finish == "failed commit" && useTempForNew);
                EXPECT_EQ(result, reverted ? vesp::E_ROLLBACK : vesp::E_SUCCESS);
                for (const auto& [name, contents] : files)
                    EXPECT_EQ(Get(name), reverted ? contents.first : contents.second) << name;
                EXPECT_FALSE(HasTempNames(Snap()));
            }
        }
    }
}

}  // namespace
