// Whole update runs, in every commit strategy, over products whose files meet folders and links:
// an old file where the new build wants a folder, a file of the user's or a link in the way,
// links planted below the product folder before and during the run, names that Windows folds
// into one file or takes for a device, paths as long as the plain temporary names allow, and
// reruns over what a run that ended early left. Each run ends comparing the whole folder, folder
// for folder and link for link, with what it must hold.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"
#include "qdl_vesp/source/user/tools/install_plan.h"
#include "qdl_vesp/source/user/tools/update_procedure.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using vesp::test::ReadNative;
using vesp::test::WithFolders;
using vesp::test::WriteTree;
using vesp::test::ToKey;
using Tree = std::map<std::string, std::string>;

struct Strategy {
    bool useTempForNew;
    bool earlyCleanup;
    const char* name;
};
constexpr Strategy kStrategies[] = {
    {true, false, "temp for new"},
    {false, false, "temp for old"},
    {true, true, "temp for new, early cleanup"},
    {false, true, "temp for old, early cleanup"},
};

// Every name below folder: a file's content, "<folder>" or "<link>"; links are not followed.
Tree Snap(const fs::path& folder) {
    Tree out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (it->is_symlink()) out[name] = "<link>";
        else if (it->is_directory()) out[name] = "<folder>";
        else out[name] = ReadNative(it->path());
    }
    return out;
}

// Reports of a run; the action runs on the update's thread at each file's install report.
struct Listener : vesp::ContainerlessReporter {
    std::function<void(const std::string&)> onInstalled;
    std::vector<std::string> errors;
    void OnError(int code, const char* message) override { errors.push_back(std::to_string(code) + " " + message); }
    bool OnProgress(int stage, const char* name, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t) override {
        if (stage == vesp::CU_STAGE_INSTALL && name && *name && onInstalled) onInstalled(name);
        return true;
    }
};

class UpdateLayout : public ::testing::Test {
protected:
    // Builds one and two (two after one, patches between them) into a content tree of its own.
    void Build(const Tree& one, const Tree& two) {
        const std::string cdn = Native("cdn" + std::to_string(++builds_));
        WriteTree(Native("one"), one);
        WriteTree(Native("two"), two);
        cb::BuildOptions options;
        options.objectsPerArchive = 2;
        options.patchArchive = true;
        built_ = cb::BuildContentWithPatches(Native("one"), Native("two"), cdn, options);
        cdnPath_ = options.cdnPath;
        const std::string root = built_.newBuild.root;
        failing_.clear();
        fake_ = std::make_shared<vesp::test::FakeDownloader>([this, root](const qdl::DownloadRequest& request, int) {
            vesp::test::FakeDownloader::Reply reply;
            const std::string path = request.path.GetPath() ? request.path.GetPath() : "";
            const fs::path file = fs::path(root) / path;
            if (!fs::is_regular_file(file) || (!failing_.empty() && path == failing_))
                reply.status = qdl::DOWNLOAD_ERR_NOT_AVAILABLE;
            else reply.body = ReadNative(file);
            return reply;
        });
        one_ = one;
        two_ = two;
    }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    // Where the new build's content of name is fetched from.
    std::string ContentUrl(const std::string& name) const {
        for (const cb::BuiltFile& file : built_.newBuild.files) {
            if (file.name != name) continue;
            const cb::Digest key = file.archive < 0 ? file.ekey : built_.newBuild.archiveKeys[file.archive];
            return cu::BuildContentUrl(cdnPath_, "data", ToKey(key), nullptr);
        }
        return std::string();
    }
    std::string Game(const std::string& relative = "") const { return Native("game") + (relative.empty() ? "" : "/" + relative); }

    // One run to the build (two, or one when fromNothing) in strategy, in place in C:/game.
    // A failed install is rolled back: E_ROLLBACK, and the install's error among the reports.
    vesp::ResultCode Run(const Strategy& strategy, bool toOne = false, bool fromOne = true) {
        listener_.errors.clear();
        const cb::BuildResult& build = toOne ? built_.oldBuild : built_.newBuild;
        vesp::ContainerlessUpdateParams params;
        params.sourcePath = params.targetPath = "C:/game";
        params.keyRingText = build.keyRingText;
        params.rollbackOnFailure = true;
        params.useTempForNew = strategy.useTempForNew;
        params.earlyCleanup = strategy.earlyCleanup;
        params.reporter = &listener_;
        if (!toOne && fromOne) params.oldBuildKey = ToKey(built_.oldBuild.buildConfigKey);
        vesp::ContainerlessUpdateState state(params);
        EXPECT_EQ(state.InitKeyRing(), vesp::E_SUCCESS);
        state.SetDownloader(fake_);
        state.m_cdnPath = cdnPath_;
        state.m_buildKey = ToKey(build.buildConfigKey);
        state.m_cdnKey = ToKey(build.cdnConfigKey);
        state.m_tagQuery = "Windows enUS";
        if (cu::FetchBuildConfig(state) != vesp::E_SUCCESS) return vesp::E_FAILURE;
        cu::RunRecord record;
        const vesp::ResultCode result = cu::RunContainerlessUpdate(state, &record);
        listener_.onInstalled = nullptr;
        return result;
    }
    // The game folder holding build one, as a run from nothing leaves it.
    void InstallOne(const Strategy& strategy) {
        fs::remove_all(Game());
        fs::create_directories(Game());
        ASSERT_EQ(Run(strategy, true), vesp::E_SUCCESS) << strategy.name;
        ASSERT_EQ(Snap(Game()), WithFolders(one_)) << strategy.name;
    }

    thalgrim::testing::ScopedWorld world_;
    cb::PatchedBuild built_;
    std::string cdnPath_;
    std::shared_ptr<vesp::test::FakeDownloader> fake_;
    Listener listener_;
    Tree one_, two_;
    int builds_ = 0;
    std::string failing_;  // the server answers this path with an error
};

// The run failed its install with error and rolled back.
::testing::AssertionResult FailedWith(const std::vector<std::string>& errors, vesp::ResultCode error) {
    const std::string want = std::string("10 Failed to install - error: ") + vesp::ResultCodeName(error);
    for (const std::string& seen : errors)
        if (seen == want) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& seen : errors) all += " [" + seen + "]";
    return ::testing::AssertionFailure() << "no \"" << want << "\" among" << all;
}

TEST_F(UpdateLayout, FilesWhereFoldersGoInstallOrFailBeforeAnyChange) {
    const struct {
        const char* what;
        Tree one, two;
        Tree stray;       // the user's files put in the folder after build one
        bool twoAlready;  // the folder holds build two already (a rerun after a run past its commit)
        vesp::ResultCode result;
    } cases[] = {
        {"an old file where the new build wants a folder",
         {{"thing", "old thing"}, {"keep.txt", "k"}},
         {{"thing/inner.txt", "inner"}, {"keep.txt", "k"}}, {}, false, vesp::E_SUCCESS},
        {"an old file where the new build wants two levels of folders",
         {{"a/thing", "old thing"}, {"a/keep.txt", "k"}},
         {{"a/thing/deep/inner.txt", "inner"}, {"a/keep.txt", "k2"}}, {}, false, vesp::E_SUCCESS},
        {"a file of the user's where the new build wants a folder",
         {{"keep.txt", "k"}},
         {{"thing/inner.txt", "inner"}, {"keep.txt", "k2"}}, {{"thing", "the user's"}}, false, vesp::E_NOT_DIRECTORY},
        {"the new build's folder where the old build's file was, the old build still recorded",
         {{"sub", "old sub"}, {"a.txt", "a1"}},
         {{"sub/keep.txt", "keep"}, {"a.txt", "a2"}}, {}, true, vesp::E_SUCCESS},
    };
    for (const auto& c : cases) {
        Build(c.one, c.two);
        for (const Strategy& strategy : kStrategies) {
            const std::string what = std::string(c.what) + ", " + strategy.name;
            InstallOne(strategy);
            if (c.twoAlready) WriteTree(Game(), c.two);
            for (const auto& [name, content] : c.stray) std::ofstream(Game(name), std::ios::binary) << content;
            const Tree before = Snap(Game());
            if (c.result == vesp::E_SUCCESS) {
                EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << what;
                EXPECT_TRUE(listener_.errors.empty()) << what << ": " << listener_.errors[0];
            } else {
                EXPECT_EQ(Run(strategy), vesp::E_ROLLBACK) << what;
                EXPECT_TRUE(FailedWith(listener_.errors, c.result)) << what;
            }
            EXPECT_EQ(Snap(Game()), c.result == vesp::E_SUCCESS ? WithFolders(c.two) : before) << what;
        }
    }
}

// A file that cannot be fetched rolls the run back: the old build's files moved aside (an
// obsolete one, and one where the new build wants a folder) are all back, in every strategy but
// the early cleanups, which keep no way back.
TEST_F(UpdateLayout, ARolledBackRunPutsBackWhatItMovedAside) {
    Build({{"gone.txt", "g"}, {"thing", "old thing"}, {"a.txt", "the first a"}},
          {{"a.txt", "the second a"}, {"thing/inner.txt", "inner"}, {"z/late.txt", "late"}});
    for (const Strategy& strategy : kStrategies) {
        if (strategy.earlyCleanup) continue;
        InstallOne(strategy);
        failing_ = ContentUrl("z/late.txt");
        ASSERT_FALSE(failing_.empty());
        EXPECT_EQ(Run(strategy), vesp::E_ROLLBACK) << strategy.name;
        failing_.clear();
        EXPECT_EQ(Snap(Game()), WithFolders(one_)) << strategy.name;
        EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << strategy.name;
        EXPECT_EQ(Snap(Game()), WithFolders(two_)) << strategy.name;
    }
}

TEST_F(UpdateLayout, LinksBelowTheFolderAreNeverFollowed) {
    const std::string outside = Native("outside");
    // A folder that the new build drops, replaced by a link to a folder outside: nothing of that
    // folder is touched, and the link stays as the user's.
    Build({{"old only/removed.txt", "r"}, {"keep.txt", "k"}}, {{"keep.txt", "k2"}});
    for (const Strategy& strategy : kStrategies) {
        InstallOne(strategy);
        WriteTree(outside, {{"removed.txt", "the outside folder's own"}});
        fs::remove_all(Game("old only"));
        fs::create_directory_symlink(outside, Game("old only"));
        EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << strategy.name;
        EXPECT_TRUE(listener_.errors.empty()) << strategy.name << ": " << listener_.errors[0];
        EXPECT_EQ(Snap(outside), (Tree{{"removed.txt", "the outside folder's own"}})) << strategy.name;
        EXPECT_EQ(Snap(Game()), (Tree{{"keep.txt", "k2"}, {"old only", "<link>"}})) << strategy.name;
    }

    // A link at a dropped file's name stays the user's; one at a changed file's name is replaced
    // as itself. What either points to is not touched.
    Build({{"keep.txt", "k"}, {"old.txt", "o"}, {"b/changed.txt", std::string(2000, 'c')}},
          {{"keep.txt", "k"}, {"b/changed.txt", std::string(2000, 'c') + "!"}});
    for (const Strategy& strategy : kStrategies) {
        InstallOne(strategy);
        WriteTree(outside, {{"file.txt", "the outside file's own"}});
        for (const char* name : {"old.txt", "b/changed.txt"}) {
            fs::remove(Game(name));
            fs::create_symlink(outside + "/file.txt", Game(name));
        }
        EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << strategy.name;
        EXPECT_EQ(Snap(outside), (Tree{{"file.txt", "the outside file's own"}})) << strategy.name;
        Tree want = WithFolders(two_);
        want["old.txt"] = "<link>";
        EXPECT_EQ(Snap(Game()), want) << strategy.name;
    }

    // A link at each folder level of changed and new files, planted before the run or while it
    // runs (right after the first file below that level is installed).
    Build({{"b.txt", "b"}, {"x/y/z/a.txt", std::string(3000, 'a')}},
          {{"b.txt", "b"}, {"x/y/z/a.txt", std::string(3000, 'a') + "changed"}, {"x/y/z/n.txt", "new"},
           {"x/y/z2/m.txt", "more"}});
    for (const char* level : {"x", "x/y", "x/y/z"}) {
        for (const bool during : {false, true}) {
            for (const Strategy& strategy : kStrategies) {
                const std::string what = std::string(level) + (during ? " during the run, " : " before the run, ") +
                                         strategy.name;
                InstallOne(strategy);
                fs::remove_all(outside);
                Tree outsideThen;
                const auto plant = [&] {
                    fs::rename(Game(level), outside);
                    fs::create_directory_symlink(outside, Game(level));
                    outsideThen = Snap(outside);
                };
                if (during) {
                    listener_.onInstalled = [&, planted = false](const std::string& name) mutable {
                        if (planted || name.rfind("x/", 0) != 0) return;
                        planted = true;
                        plant();
                    };
                } else {
                    plant();
                }
                const Tree before = Snap(Game());
                const vesp::ResultCode result = Run(strategy);
                EXPECT_NE(result, vesp::E_SUCCESS) << what;
                if (!during) {
                    EXPECT_EQ(result, vesp::E_ROLLBACK) << what;
                    EXPECT_TRUE(FailedWith(listener_.errors, vesp::E_NOT_DIRECTORY)) << what;
                }
                // Nothing reached through the link changed, and a link found before the run
                // changed nothing at all.
                EXPECT_EQ(Snap(outside), outsideThen) << what;
                if (!during) {
                    EXPECT_EQ(Snap(Game()), before) << what;
                }
                // The user takes the link away and puts the folder back: the next run ends with
                // the new build.
                fs::remove(Game(level));
                fs::rename(outside, Game(level));
                EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << what;
                EXPECT_EQ(Snap(Game()), WithFolders(two_)) << what;
            }
        }
    }
}

TEST_F(UpdateLayout, NamesWindowsFoldIntoOneFileOrTakesForADeviceChangeNothing) {
    const struct {
        Tree two;
        const char* logged;  // a line that names what was refused, or null
    } cases[] = {
        {{{"keep.txt", "k"}, {"a.txt", "lower"}, {"A.txt", "upper"}},
         "Refused two file names of the install manifest that name one file - 'A.txt' and 'a.txt'"},
        {{{"keep.txt", "k"}, {"Data/\xC3\xA9t\xC3\xA9.txt", "1"}, {"data/\xC3\x89T\xC3\x89.TXT", "2"}}, nullptr},
        {{{"keep.txt", "k"}, {"COM0.txt", "d"}}, nullptr},
        {{{"keep.txt", "k"}, {"COM\xC2\xB9", "d"}}, nullptr},
        {{{"keep.txt", "k"}, {"bin/LPT\xC2\xB3.log", "d"}}, nullptr},
        {{{"keep.txt", "k"}, {"CONOUT$/x.txt", "d"}}, nullptr},
        {{{"keep.txt", "k"}, {"conin$.dat", "d"}}, nullptr},
    };
    for (const auto& c : cases) {
        Build({{"keep.txt", "k"}}, c.two);
        for (const Strategy& strategy : kStrategies) {
            const std::string what = c.two.rbegin()->first + ", " + strategy.name;
            InstallOne(strategy);
            qdl::test_support::DiagRecorder recorder;
            EXPECT_EQ(Run(strategy), vesp::E_ROLLBACK) << what;
            EXPECT_TRUE(FailedWith(listener_.errors, vesp::E_INVALID_ARGUMENT)) << what;
            if (c.logged) {
                EXPECT_EQ(recorder.Count(c.logged), 1u) << what;
            }
            EXPECT_EQ(Snap(Game()), WithFolders(one_)) << what;
        }
    }
}

TEST_F(UpdateLayout, PathsAsLongAsThePlainTemporaryNamesAllowInstall) {
    // ".<name>.<counter>.<pid>.temp" of a ".<name>.<counter>.<pid>.temp", one-digit counters: the
    // longest path whose names fit the 260-byte buffers.
    const size_t pid = std::to_string(GetCurrentProcessId()).size();
    const size_t longest = vesp::PathOps::MAX_PATH_LENGTH - 1 - 2 * (9 + pid);
    const std::string prefix = "C:/game/sub/";
    const std::string name = "sub/" + std::string(longest - prefix.size(), 'n');
    // One long name patched, one fetched whole (its decoded copy has a temporary name of its own).
    const std::string added = "sub/" + std::string(longest - prefix.size() - 1, 'n') + "a";
    Build({{"keep.txt", "k"}, {name, "old"}},
          {{"keep.txt", "k2"}, {name, "new, and longer"}, {added, "fetched whole"}, {"sub/short", "s"}});
    for (const Strategy& strategy : kStrategies) {
        InstallOne(strategy);
        EXPECT_EQ(Run(strategy), vesp::E_SUCCESS) << strategy.name;
        EXPECT_EQ(Snap(Game()), WithFolders(two_)) << strategy.name;
    }
}

TEST_F(UpdateLayout, ARerunAfterAnEarlyEndLeavesWhatACleanUpdateLeaves) {
    Build({{"gone/deep/removed.txt", "r"}, {"gone2/r.txt", "r2"}, {"keep/k.txt", "k"}}, {{"keep/k.txt", "k2"}});
    const struct {
        const char* what;
        std::function<void(const fs::path& game)> leave;  // what the run that ended early left
        bool fromOne;
    } cases[] = {
        {"a clean update", [](const fs::path&) {}, true},
        {"an obsolete file moved aside, not yet deleted",
         [](const fs::path& game) {
             fs::rename(game / "gone/deep/removed.txt", game / "gone/deep/.removed.txt.0123456789abcdef.4.99999.temp");
         },
         true},
        {"obsolete files deleted, their folders not yet removed",
         [](const fs::path& game) {
             fs::remove(game / "gone/deep/removed.txt");
             fs::remove(game / "gone2/r.txt");
         },
         true},
        {"the case probe's file", [](const fs::path& game) { std::ofstream(game / "FSCHECK.temp"); }, true},
        {"a first install that ended early, the old build not known",
         [](const fs::path& game) {
             fs::remove_all(game / "gone");
             fs::remove_all(game / "gone2");
             fs::create_directories(game / "gone/deep");
             std::ofstream(game / "gone/deep/.removed.txt.0123456789abcdef.7.99999.temp") << "part";
         },
         false},
        {"the case probe's file, the old build not known",
         [](const fs::path& game) {
             fs::remove_all(game / "gone");
             fs::remove_all(game / "gone2");
             std::ofstream(game / "FSCHECK.temp");
         },
         false},
    };
    for (const auto& c : cases) {
        for (const Strategy& strategy : kStrategies) {
            const std::string what = std::string(c.what) + ", " + strategy.name;
            InstallOne(strategy);
            c.leave(Game());
            EXPECT_EQ(Run(strategy, false, c.fromOne), vesp::E_SUCCESS) << what;
            EXPECT_TRUE(listener_.errors.empty()) << what << ": " << listener_.errors[0];
            EXPECT_EQ(Snap(Game()), WithFolders(two_)) << what;
        }
    }
}

}  // namespace
