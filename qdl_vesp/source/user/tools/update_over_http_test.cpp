// Whole update runs as the setup makes them: the update object built from the installation
// table, with the download utility's own network and standard downloader, against nginx serving
// builds from the content builder (the project's content peer where a fault must be played).
// A first install, a run with nothing to fetch, an update by patches, a file the server will not
// serve, and a cancel in the middle of a large file.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/containerless_client_update.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "testing/content_server.h"
#include "testing/nginx_server.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using thalgrim::testing::ContentPeer;
using thalgrim::testing::NginxServer;
using vesp::test::ReadNative;
using vesp::test::Snapshot;
using vesp::test::ToKey;


// What a run reports; read by the test thread, written by the worker and the network thread.
class Watcher : public vesp::ContainerlessReporter {
public:
    void OnError(int code, const char* message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(std::to_string(code) + " " + message);
        changed_.notify_all();
    }
    bool OnProgress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t, uint64_t,
                    uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stage == vesp::CU_STAGE_INSTALL && name && *name) installed_.push_back(name);
        if (stage == vesp::CU_STAGE_FILE_DOWNLOAD && !trigger_.empty() && done > 0 && done < total &&
            std::string(name).find(trigger_) != std::string::npos) {
            triggered_ = true;
            changed_.notify_all();
        }
        if (stage == vesp::CU_STAGE_FINISH && done == 0 && onFinishing_) onFinishing_();
        if (stage == vesp::CU_STAGE_FINISH && done == 1) {
            finished_ = true;
            changed_.notify_all();
        }
        return true;
    }
    // Runs on the worker thread just before the run's finishing step (commit or rollback).
    void OnFinishing(std::function<void()> action) { onFinishing_ = std::move(action); }
    // The next download of a URL holding `part` that is under way sets the trigger.
    void ArmTrigger(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        trigger_ = part;
        triggered_ = false;
    }
    bool WaitTriggered(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return triggered_; });
    }
    bool WaitError(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return !errors_.empty(); });
    }
    bool WaitFinished(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return finished_; });
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.clear();
        installed_.clear();
        finished_ = false;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::vector<std::string> Installed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return installed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> errors_, installed_;
    std::string trigger_;
    std::function<void()> onFinishing_;
    bool triggered_ = false;
    bool finished_ = false;
};

class UpdateOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // Build 2 changes every third file, drops one and adds one.
        for (size_t i = 0; i < 12; ++i) {
            const std::string name = "Data/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".dat";
            std::string one;
            for (size_t j = 0; j < 3000 + 1499 * i; ++j) one.push_back(static_cast<char>((i * 37 + j * (j % 7)) & 0xff));
            std::string two = one;
            if (i % 3 == 0) two.replace(two.size() / 3, 9, "changed!!");
            if (i != 11) Put("one/" + name, one);
            if (i != 10) Put("two/" + name, i == 11 ? one + "new" : two);
        }
        // Files as real products hold them: empty ones (one is added, one becomes empty, one is
        // filled), one of exactly one block and one of a block and a byte, names with spaces and
        // outside ASCII.
        Put("two/Data/empty.dat", "");
        Put("one/Data/becomes empty.dat", Pattern(5000, 3));
        Put("two/Data/becomes empty.dat", "");
        Put("one/Data/filled later.dat", "");
        Put("two/Data/filled later.dat", Pattern(7000, 5));
        Put("one/Data/one block.bin", Pattern(16384, 7));
        Put("two/Data/one block.bin", Pattern(16384, 8));
        Put("one/Data/Ünïcødé файл 1.bin", Pattern(16385, 9));
        Put("two/Data/Ünïcødé файл 1.bin", Pattern(16385, 10));
        fs::create_directories(Native("game"));
    }
    void Put(const std::string& relative, const std::string& data) const {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    static std::string Pattern(size_t size, unsigned seed) {
        std::string text(size, '\0');
        for (size_t j = 0; j < size; ++j) text[j] = static_cast<char>((seed * 131 + j * (j % 13 + seed)) & 0xff);
        return text;
    }

    // Both builds into root, the installation naming server.
    void Build(const std::string& root, const std::string& server) {
        options_.server = server;
        options_.objectsPerArchive = 1;  // one object per archive: each file has a URL of its own
        options_.patchArchive = true;
        built_ = cb::BuildContentWithPatches(Native("one"), Native("two"), root, options_);
    }

    // The update object over build's installation entry and its own network, as the setup makes it.
    std::unique_ptr<vesp::IContainerLessClientUpdate> Make(const cb::BuildResult& build, const cb::BuildResult* old,
                                                           bool rollback = true) {
        info_ = std::make_unique<vesp::InstallationInfo>();
        std::istringstream in(build.installationTable);
        EXPECT_TRUE(info_->Load(in));
        vesp::ContainerlessUpdateParams params;
        params.sourcePath = params.targetPath = "C:/game";
        params.installationInfo = info_.get();
        params.keyRingText = build.keyRingText;
        params.rollbackOnFailure = rollback;
        params.reporter = &watcher_;
        if (old) params.oldBuildKey = ToKey(old->buildConfigKey);
        watcher_.Reset();
        return std::unique_ptr<vesp::IContainerLessClientUpdate>(vesp::CreateContainerlessUpdate(params));
    }
    // A whole run: the update's success flag.
    bool Run(const cb::BuildResult& build, const cb::BuildResult* old, bool rollback = true) {
        auto update = Make(build, old, rollback);
        if (!update) return false;
        EXPECT_TRUE(update->Start());
        EXPECT_TRUE(watcher_.WaitFinished(std::chrono::seconds(45)));
        // The final report is the worker's last step before the flags are written.
        bool succeeded = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (update->IsRunning(&succeeded) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(update->IsRunning(&succeeded));
        return succeeded;
    }
    std::string DataTarget(const cb::BuildResult& build, const cb::BuiltFile& file) const {
        const cb::Digest key = file.archive < 0 ? file.ekey : build.archiveKeys[file.archive];
        return "/" + cu::BuildContentUrl(options_.cdnPath, "data", ToKey(key), nullptr);
    }
    // A request the second run may make: configurations, indices, the encoding table and the manifest.
    bool IsTableRequest(const std::string& target, const cb::BuildResult& build) const {
        if (target.find("/config/") != std::string::npos) return true;
        if (target.size() > 6 && target.compare(target.size() - 6, 6, ".index") == 0) return true;
        for (const cb::Digest& key : {build.encodingEKey, build.installEKey})
            if (target == "/" + cu::BuildContentUrl(options_.cdnPath, "data", ToKey(key), nullptr)) return true;
        return false;
    }
    static std::string Target(const std::string& requestLine) {
        const auto from = requestLine.find(' ') + 1;
        std::string target = requestLine.substr(from, requestLine.find(' ', from) - from);
        return target.substr(0, target.find('?'));
    }

    thalgrim::testing::ScopedWorld world_;
    cb::BuildOptions options_;
    cb::PatchedBuild built_;
    std::unique_ptr<vesp::InstallationInfo> info_;
    Watcher watcher_;
};

// nginx serves both builds: a first install, a second run that fetches no file, the update by
// patches.
TEST_F(UpdateOverHttp, InstallsFetchesNothingTheSecondTimeThenPatchesToTheNextBuild) {
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    Build(server.Folder() + "/html", "http://127.0.0.1:" + std::to_string(server.Port()));

    ASSERT_TRUE(Run(built_.oldBuild, nullptr));
    EXPECT_TRUE(watcher_.Errors().empty());
    EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("one")));

    const size_t before = server.AccessLog().size();
    ASSERT_TRUE(Run(built_.oldBuild, nullptr));
    EXPECT_TRUE(watcher_.Installed().empty());
    const auto second = server.AccessLog(before + 1);
    ASSERT_GT(second.size(), before);
    for (size_t i = before; i < second.size(); ++i)
        EXPECT_TRUE(IsTableRequest(Target(second[i].request), built_.oldBuild)) << second[i].request;

    const size_t beforeUpdate = server.AccessLog().size();
    ASSERT_TRUE(Run(built_.newBuild, &built_.oldBuild));
    EXPECT_TRUE(watcher_.Errors().empty());
    EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("two")));
    size_t patchRequests = 0;
    for (const auto& line : server.AccessLog()) {
        const std::string target = Target(line.request);
        patchRequests += target.find("/patch/") != std::string::npos &&
                         target.find(".index") == std::string::npos &&
                         target != "/" + cu::BuildContentUrl(options_.cdnPath, "patch", ToKey(built_.patchManifestKey), nullptr);
    }
    EXPECT_GT(server.AccessLog().size(), beforeUpdate);
    EXPECT_GE(patchRequests, built_.patchedFiles.size());
    size_t starred = 0;
    for (const std::string& name : watcher_.Installed()) starred += name.size() > 2 && name.compare(name.size() - 2, 2, " *") == 0;
    EXPECT_EQ(starred, built_.patchedFiles.size());
}

// The third file the update fetches is refused (404): the update is rolled back to build 1.
TEST_F(UpdateOverHttp, AFileAnsweredWith404RollsTheUpdateBack) {
    ContentPeer peer(Native("cdn"));
    Build(Native("cdn"), peer.Base());
    ASSERT_TRUE(Run(built_.oldBuild, nullptr));
    const auto installed = Snapshot(Native("game"));
    ASSERT_EQ(installed, Snapshot(Native("one")));

    // Without the old build every changed or new file is fetched whole, in manifest order.
    std::vector<std::string> fetched;
    for (const cb::BuiltFile& file : built_.newBuild.files) {
        const auto was = installed.find(file.name);
        if (was == installed.end() || was->second != ReadNative(Native("two/" + file.name)))
            fetched.push_back(DataTarget(built_.newBuild, file));
    }
    ASSERT_GE(fetched.size(), 3u);
    peer.FailWith(fetched[2], 404, 0);
    qdl::test_support::DiagRecorder recorder;
    EXPECT_FALSE(Run(built_.newBuild, nullptr));
    EXPECT_EQ(recorder.Count(std::string("Update failed. - ") + vesp::ResultCodeName(vesp::E_ROLLBACK)), 1u);
    const auto errors = watcher_.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().rfind("9 ", 0) == 0 || errors.back().rfind("10 ", 0) == 0) << errors.back();
    EXPECT_GE(peer.Requests(fetched[1]), 1u);
    EXPECT_EQ(Snapshot(Native("game")), installed);
}

// A cancel while a 200 MB file downloads (nginx paces the bytes) ends the run with the folder as
// it was.
TEST_F(UpdateOverHttp, CancelDuringALargeFileLeavesTheFolderAsBefore) {
    NginxServer server;
    server.AddServerConfig("limit_rate 256k;\n");
    ASSERT_TRUE(server.Start()) << server.Error();
    options_.server = "http://127.0.0.1:" + std::to_string(server.Port());
    options_.encodings = {{'Z', true, 65536, {}}};
    const cb::BuildResult one = cb::BuildContent(Native("one"), server.Folder() + "/html", options_);
    {
        // 200 MiB that compress well, so that the build stays small in memory and on the wire.
        std::ofstream big(Native("one/Data/big.dat"), std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i % 4093) & 0x3f);
        for (int i = 0; i < 200; ++i) big.write(block.data(), block.size());
    }
    const cb::BuildResult two = cb::BuildContent(Native("one"), server.Folder() + "/html", options_);
    fs::remove(Native("one/Data/big.dat"));
    ASSERT_TRUE(Run(one, nullptr));
    const auto installed = Snapshot(Native("game"));

    std::string bigTarget;
    for (const cb::BuiltFile& file : two.files)
        if (file.name == "Data/big.dat") bigTarget = DataTarget(two, file);
    ASSERT_FALSE(bigTarget.empty());
    watcher_.ArmTrigger(bigTarget.substr(bigTarget.rfind('/') + 1));
    qdl::test_support::DiagRecorder recorder;
    auto update = Make(two, &one);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->Start());
    ASSERT_TRUE(watcher_.WaitTriggered(std::chrono::seconds(45)));
    update->Cancel();
    EXPECT_TRUE(watcher_.WaitFinished(std::chrono::seconds(45)));
    bool succeeded = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (update->IsRunning(&succeeded) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(succeeded);
    update.reset();
    EXPECT_EQ(recorder.Count("Update cancelled."), 1u);
    EXPECT_TRUE(watcher_.Errors().empty()) << watcher_.Errors().front();
    EXPECT_EQ(Snapshot(Native("game")), installed);
}

// Empty files, files of exactly one block and of a block and a byte, and names with spaces and
// outside ASCII install in every recipe (plain, zlib, LZ4, encrypted, unsized frames) and with
// the empty file in an archive or stored on its own; the folder then holds the build exactly.
TEST_F(UpdateOverHttp, EmptyAndBlockEdgeFilesInstallInEveryRecipeAndLayout) {
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    fs::remove_all(Native("edge"));
    Put("edge/Data/0 empty.dat", "");
    Put("edge/Data/block 16k.bin", Pattern(16384, 1));
    Put("edge/Data/block 16k+1.bin", Pattern(16385, 2));
    Put("edge/Data/block 64k.bin", Pattern(65536, 3));
    Put("edge/Data/block 64k+1.bin", Pattern(65537, 4));
    Put("edge/Data/Ünïcødé/файл с пробелом.txt", "слово");
    struct Recipe {
        const char* name;
        cb::Encoding encoding;
        size_t encryptEvery;
    };
    const Recipe recipes[] = {{"plain", {'N', true, 16384, {}}, 0},
                              {"zlib", {'Z', true, 16384, {}}, 0},
                              {"lz4", {'4', true, 65536, {}}, 0},
                              {"unsized", {'Z', false, 0, {}}, 0},
                              {"encrypted", {'N', true, 16384, {}}, 1}};
    // Every object archived; every second object loose with the empty file (the first name)
    // archived; the same with a file named before it, so that the empty file is loose.
    struct Layout {
        const char* name;
        size_t looseEvery;
        bool fileBefore;
    };
    const Layout layouts[] = {{"archived", 0, false}, {"mixed", 2, false}, {"empty loose", 2, true}};
    int run = 0;
    for (const Recipe& recipe : recipes) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + layout.name);
            if (layout.fileBefore) Put("edge/Data/!first.txt", "first");
            else fs::remove(Native("edge/Data/!first.txt"));
            cb::BuildOptions options;
            options.server = "http://127.0.0.1:" + std::to_string(server.Port());
            options.cdnPath = "tpr/edge" + std::to_string(run++);
            options.encodings = {recipe.encoding};
            options.encryptEvery = recipe.encryptEvery;
            options.objectsPerArchive = 3;
            options.looseEvery = layout.looseEvery;
            const cb::BuildResult build = cb::BuildContent(Native("edge"), server.Folder() + "/html", options);
            bool emptyLoose = false;
            for (const cb::BuiltFile& file : build.files)
                if (file.contentSize == 0) emptyLoose = file.archive < 0;
            EXPECT_EQ(emptyLoose, layout.fileBefore);
            fs::remove_all(Native("game"));
            fs::create_directories(Native("game"));
            EXPECT_TRUE(Run(build, nullptr));
            EXPECT_TRUE(watcher_.Errors().empty()) << watcher_.Errors().front();
            EXPECT_EQ(vesp::test::Differences(Snapshot(Native("game")), Snapshot(Native("edge"))), "");
        }
    }
}

// A racer on the machine plants links at every temporary name it has seen the update use, the
// moment before each file the update opens or makes (and at the marker's and the case probe's
// names beforehand); every file arrives damaged once, so that each is fetched again under its
// name. No file outside the product folder is ever written or made. A racer that plants each name
// once loses: the update ends with build 2. One that plants again before every attempt keeps the
// update from its names: it fails with the write error and the folder is build 1 again.
TEST_F(UpdateOverHttp, LinksPlantedAtTemporaryNamesChangeNothingOutsideTheFolder) {
    ContentPeer peer(Native("cdn"));
    Build(Native("cdn"), peer.Base());
    const fs::path game = Native("game"), outside = Native("outside");
    for (const bool everyTime : {false, true}) {
        SCOPED_TRACE(everyTime ? "planted before every attempt" : "planted once at each name");
        fs::remove_all(game);
        fs::create_directories(game);
        ASSERT_TRUE(Run(built_.oldBuild, nullptr));
        const auto installed = Snapshot(game);
        fs::remove_all(outside);
        Put("outside/victim.bin", "victim");
        for (const cb::BuiltFile& file : built_.newBuild.files)
            peer.CorruptFirst(DataTarget(built_.newBuild, file), 1);
        fs::create_symlink(outside / "victim.bin", game / "cleanup.marker");
        fs::create_symlink(outside / "made-by-probe", game / "FSCHECK.temp");

        std::mutex mutex;
        std::set<fs::path> seen, planted;
        std::function<void()> racer = [&] {
            platform::faults::ArmAction("CreateFileW", 1, racer);
            std::lock_guard<std::mutex> lock(mutex);
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(game, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name.size() > 5 && name[0] == '.' && name.find(".temp") != std::string::npos && !it->is_symlink())
                    seen.insert(it->path());
            }
            for (const fs::path& name : seen) {
                if (fs::exists(fs::symlink_status(name, error)) || (!everyTime && planted.count(name))) continue;
                // Half point at a file outside, half at a name outside that does not exist yet.
                const fs::path to = planted.size() % 2 ? outside / "victim.bin"
                                                       : outside / ("new-" + std::to_string(planted.size()));
                fs::create_symlink(to, name, error);
                if (!error) planted.insert(name);
            }
        };
        platform::faults::ArmAction("CreateFileW", 1, racer);
        // Without the old build every changed file comes whole.
        const bool succeeded = Run(built_.newBuild, nullptr);
        platform::faults::Clear();
        EXPECT_GT(planted.size(), 0u);
        EXPECT_EQ(vesp::test::Differences(Snapshot(outside), {{"victim.bin", "victim"}}), "");

        // The racer's links left in the folder are its own; every product file is a file.
        for (const auto& entry : fs::recursive_directory_iterator(game))
            if (entry.is_symlink()) fs::remove(entry.path());
        if (everyTime) {
            EXPECT_FALSE(succeeded);
            const auto errors = watcher_.Errors();
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), "8 Failed to install - error: E_IO_ERROR");
            EXPECT_EQ(vesp::test::Differences(Snapshot(game), installed), "");
        } else {
            EXPECT_TRUE(succeeded) << (watcher_.Errors().empty() ? "" : watcher_.Errors().front());
            auto want = Snapshot(Native("two"));
            want["Data/1/file10.dat"] = ReadNative(Native("one/Data/1/file10.dat"));  // no old build: kept
            EXPECT_EQ(vesp::test::Differences(Snapshot(game), want), "");
        }
    }
}

// The update to build 2 meets a fault on this machine or from the server: each ends with the
// right error and the folder exactly as build 1 left it, with no temporary name; a full disk or a
// refused rename does not fetch the file again, a damaged file is fetched six times. Without hard
// links the update still commits.
TEST_F(UpdateOverHttp, FaultsDuringTheUpdateLeaveBuildOneAndTheRightError) {
    ContentPeer peer(Native("cdn"));
    Build(Native("cdn"), peer.Base());
    const fs::path game = Native("game");
    std::string added;  // the file only build 2 holds: always fetched whole
    for (const cb::BuiltFile& file : built_.newBuild.files)
        if (file.name == "Data/2/file11.dat") added = DataTarget(built_.newBuild, file);
    ASSERT_FALSE(added.empty());
    struct Case {
        const char* name;
        std::function<void()> arm;             // before the run
        std::function<void()> atFinish;        // just before the commit
        const char* error;                     // the first OnError, empty: none
        bool endsWithBuildTwo;
        size_t mostRequests;  // of any one file's data in the run
    };
    const Case cases[] = {
        {"disk full",
         [] {
             platform::faults::ArmAction("WriteFile", 3,
                                         [] { platform::faults::Arm("WriteFile", 0, ERROR_DISK_FULL); });
         },
         nullptr, "16 Failed to install - error: E_DISK_FULL", false, 1},
        {"corrupt whole file", [&] { peer.CorruptFirst(added, cu::kFetchAttempts); }, nullptr,
         "10 Failed to install - error: E_DATA_ERROR", false, 6},
        {"renames refused", [] { platform::faults::Arm("MoveFileExW", 0, ERROR_NOT_SAME_DEVICE); }, nullptr,
         "8 Failed to install - error: E_IO_ERROR", false, 1},
        {"enforced rollback", nullptr,
         [] { platform::faults::Arm("MoveFileExW", 1, ERROR_NOT_SAME_DEVICE); }, "11 Failed to cleanup, rollback",
         false, 1},
        {"no hard links", [] { platform::faults::Arm("CreateHardLinkW", 0, ERROR_INVALID_FUNCTION); }, nullptr, "",
         true, 1},
        {"no hard links, enforced rollback",
         [] { platform::faults::Arm("CreateHardLinkW", 0, ERROR_INVALID_FUNCTION); },
         [] { platform::faults::Arm("MoveFileExW", 1, ERROR_NOT_SAME_DEVICE); }, "11 Failed to cleanup, rollback",
         false, 1},
        // Last: the peer keeps closing every response of the file from then on.
        {"server gone mid-body", [&] { peer.CloseMidBody(added, 100, 0); }, nullptr,
         "9 Failed to install - error: E_NOT_AVAILABLE", false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        fs::create_directories(game);
        ASSERT_TRUE(Run(built_.oldBuild, nullptr));
        const auto installed = Snapshot(game);
        std::map<std::string, size_t> before;
        for (const cb::BuiltFile& file : built_.newBuild.files)
            before[DataTarget(built_.newBuild, file)] = peer.Requests(DataTarget(built_.newBuild, file));
        if (c.arm) c.arm();
        watcher_.OnFinishing(c.atFinish);
        const bool succeeded = Run(built_.newBuild, &built_.oldBuild);
        platform::faults::Clear();
        watcher_.OnFinishing(nullptr);
        const auto errors = watcher_.Errors();
        if (*c.error) {
            EXPECT_FALSE(succeeded);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
        } else {
            EXPECT_TRUE(succeeded);
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
        // What failed on this machine is not fetched again.
        for (const auto& [target, count] : before) EXPECT_LE(peer.Requests(target) - count, c.mostRequests) << target;
        EXPECT_EQ(vesp::test::Differences(Snapshot(game), c.endsWithBuildTwo ? Snapshot(Native("two")) : installed), "");
    }
}

// The build configuration of build 1 rewritten: without "encoding-size" the table is sized from
// its download (a warning, and the install goes on); without "encoding" at all (a plain-data
// build) the run ends before any file changes, with an error that says what is missing.
TEST_F(UpdateOverHttp, ABuildWithoutTableSizesInstallsAndOneWithoutATableSaysSo) {
    ContentPeer peer(Native("cdn"));
    Build(Native("cdn"), peer.Base());
    const cb::BuildResult& build = built_.oldBuild;
    const std::string text = ReadNative(build.cdnFolder + "/config/" + cb::KeyPath(build.buildConfigKey));
    // The configuration without its lines that start with one of the names.
    auto without = [&](std::initializer_list<const char*> names) {
        std::istringstream in(text);
        std::string kept, line;
        while (std::getline(in, line)) {
            bool drop = false;
            for (const char* name : names) drop |= line.rfind(std::string(name) + " ", 0) == 0;
            if (!drop) kept += line + "\n";
        }
        cb::BuildResult changed = build;
        changed.buildConfigKey = cb::Md5(kept);
        const std::string path = build.cdnFolder + "/config/" + cb::KeyPath(changed.buildConfigKey);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << kept;
        const std::string from = cb::Hex(build.buildConfigKey), to = cb::Hex(changed.buildConfigKey);
        for (size_t at = changed.installationTable.find(from); at != std::string::npos;
             at = changed.installationTable.find(from, at + to.size()))
            changed.installationTable.replace(at, from.size(), to);
        return changed;
    };
    {
        qdl::test_support::DiagRecorder recorder;
        ASSERT_TRUE(Run(without({"encoding-size"}), nullptr));
        EXPECT_TRUE(watcher_.Errors().empty()) << watcher_.Errors().front();
        EXPECT_EQ(recorder.Count("missing encoding table sizes in build configuration '"), 1u);
        EXPECT_EQ(vesp::test::Differences(Snapshot(Native("game")), Snapshot(Native("one"))), "");
    }
    fs::remove_all(Native("game"));
    fs::create_directories(Native("game"));
    const cb::BuildResult plain = without({"encoding", "encoding-size"});
    auto update = Make(plain, nullptr);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->Start());
    // The run ends before its install pass, so without the finishing stage: its error is its
    // last step but the flags.
    ASSERT_TRUE(watcher_.WaitError(std::chrono::seconds(45)));
    bool succeeded = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (update->IsRunning(&succeeded) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(update->IsRunning(&succeeded));
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(watcher_.Errors(), std::vector<std::string>{"7 Failed to fetch Encoding table - none in build configuration " +
                                                          cb::Hex(plain.buildConfigKey)});
    EXPECT_TRUE(fs::is_empty(Native("game")));
}

}  // namespace
