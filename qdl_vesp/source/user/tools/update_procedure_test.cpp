// Whole update runs over builds as the content builder publishes them, served by the scripted
// downloader: a first install, a run with nothing to do, an update by patches, a failed file
// with rollback, and a tag query that selects nothing.
#include "qdl_vesp/source/user/tools/update_procedure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/containerless_client_update.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/source/user/tools/built_content_for_tests.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"
#include "qdl_vesp/source/user/tools/install_files.h"
#include "qdl_vesp/source/user/tools/install_plan.h"
#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace cu = vesp_ContainerlessUpdate;
namespace fs = std::filesystem;
using vesp::Key;

using vesp::test::ReadNative;
using vesp::test::Snapshot;
using vesp::test::ToKey;



// A reporter that keeps what a run tells it and decides the answer the run gets back. A false
// answer from OnProgress is how the tests cancel a run, and the fixture uses stopAtStage 0 for a
// run that is left alone.
struct Journal : vesp::ContainerlessReporter {
    int stopAtStage = 0;
    bool stopOnlyDownloads = false;  // only a download's own reports (they name their URL) answer false
    void OnError(int code, const char* message) override { errors.push_back(std::to_string(code) + " " + message); }
    bool OnProgress(int stage, const char* name, uint64_t, uint64_t total, uint64_t, uint64_t, uint32_t) override {
        // Only install reports that carry a name are kept as files; the tests read a name ending
        // in " *" as a file made by a patch. Reports with no name still count on the next line,
        // which adds to both the counter and the list of totals.
        if (stage == vesp::CU_STAGE_INSTALL && name && *name) installed.push_back(name);
        if (stage == vesp::CU_STAGE_INSTALL) ++installReports, installTotals.push_back(total);
        // With stopOnlyDownloads a report whose name holds no slash is answered true before the
        // stage is looked at, so a stop can fall only inside a download. A null name is treated
        // the same way.
        if (stopOnlyDownloads && !(name && std::string(name).find("/") != std::string::npos)) return true;
        return stage != stopAtStage;
    }
    std::vector<std::string> errors;
    std::vector<std::string> installed;
    std::vector<uint64_t> installTotals;
    int installReports = 0;
};

// Fixture that publishes two linked builds and serves both through a fake downloader. Run performs
// one update on the calling thread into C:/game; a test may call it several times, each run
// starting from the folder the last one left. The members at the end steer the next run or the
// replies, while fake_ and journal_ gather over a whole test unless it clears them.
class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Build 2 changes every third file, drops one and adds one.
        for (size_t i = 0; i < 12; ++i) {
            // Files 0 to 9 are in both builds, 10 only in the old one and 11 only in the new one.
            // Numbers 0, 3, 6 and 9 differ between them. Lengths grow by 997, from 2000 bytes for
            // file 0 to 12967 for the pattern of file 11.
            const std::string name = "Data/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".dat";
            std::string one, two;
            for (size_t j = 0; j < 2000 + 997 * i; ++j) one.push_back(static_cast<char>((i * 31 + j * (j % 5)) & 0xff));
            two = one;
            // Seven bytes are overwritten by the seven letters of the word, so the length stays
            // the same: file 0 changes at offsets 1000 to 1006 of its 2000. Old and new content
            // can therefore not be told apart by size.
            if (i % 3 == 0) two.replace(two.size() / 2, 7, "changed");
            if (i != 11) Put("one/" + name, one);
            if (i != 10) Put("two/" + name, i == 11 ? one + "new" : two);
        }
        cb::BuildOptions options;
        options.objectsPerArchive = 4;
        options.looseEvery = 5;
        options.patchArchive = true;
        built_ = cb::BuildContentWithPatches(Native("one"), Native("two"), Native("cdn"), options);
        cdnPath_ = options.cdnPath;
        // Both builds are served from the root of the new one, so that root has to hold the
        // objects of the old build too. The reply is chosen in order: missing first, then the real
        // bytes, then damage, then hold. A path that is both missing and held is refused at once.
        fake_ = std::make_shared<vesp::test::FakeDownloader>([this](const qdl::DownloadRequest& request, int) {
            vesp::test::FakeDownloader::Reply reply;
            const std::string path = request.path.GetPath() ? request.path.GetPath() : "";
            const fs::path file = fs::path(built_.newBuild.root) / path;
            std::lock_guard<std::mutex> lock(mutex_);
            if (path == missing_ || !fs::is_regular_file(file)) {
                reply.status = qdl::DOWNLOAD_ERR_NOT_AVAILABLE;
                return reply;
            }
            reply.body = ReadNative(file);
            // Inverting every byte keeps the reply's length right, so only a check of the content
            // can notice the damage.
            if (path == corrupted_)
                for (char& c : reply.body) c = static_cast<char>(~c);
            reply.hold = path == held_;
            return reply;
        });
        fs::create_directories(Native("game"));
    }
    void Put(const std::string& relative, const std::string& data) const {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }

    // Runs one update over a fresh state object, so only the folder, the fixture and process-wide
    // data carry over from an earlier run. The key ring, downloader and keys are set up before
    // FetchBuildConfig, and the run starts only once that has succeeded; otherwise the result is
    // E_FAILURE. With old null no old build key is given.
    vesp::ResultCode Run(const cb::BuildResult& build, const cb::BuildResult* old, bool rollback = true,
                         const std::string& tags = "Windows enUS") {
        vesp::ContainerlessUpdateParams params;
        params.sourcePath = params.targetPath = "C:/game";
        params.keyRingText = build.keyRingText;
        params.rollbackOnFailure = rollback;
        params.trustUnhashedSize = trustUnhashedSize_;
        params.trustUnchangedSize = trustUnchangedSize_;
        params.byteLimit = byteLimit_;
        params.reporter = &journal_;
        if (old) params.oldBuildKey = ToKey(old->buildConfigKey);
        vesp::ContainerlessUpdateState state(params);
        EXPECT_EQ(state.InitKeyRing(), vesp::E_SUCCESS);
        state.SetDownloader(fake_);
        state.m_cdnPath = cdnPath_;
        state.m_buildKey = ToKey(build.buildConfigKey);
        state.m_cdnKey = ToKey(build.cdnConfigKey);
        state.m_tagQuery = tags;
        if (cu::FetchBuildConfig(state) != vesp::E_SUCCESS) return vesp::E_FAILURE;
        cu::RunRecord record;
        // The stop is armed only after the fetch above, where a cancel would come out as
        // E_FAILURE. A stop at CU_STAGE_BUILD_CONFIG therefore hits the run itself. It is cleared
        // again afterwards so that the next call's fetch is not stopped.
        journal_.stopAtStage = stopAtStage_;
        journal_.stopOnlyDownloads = stopOnlyDownloads_;
        const vesp::ResultCode result = cu::RunContainerlessUpdate(state, &record);
        journal_.stopAtStage = 0;
        return result;
    }
    // Where the update fetches the new content of the first file that changed.
    std::string ChangedFileUrl() const {
        for (const cb::BuiltFile& file : built_.newBuild.files) {
            if (file.name != built_.patchedFiles.front()) continue;
            // A negative archive number means the file is stored loose under its own encoded key.
            // Otherwise it is part of an archive, and the request goes to the archive's URL, which
            // other files may share.
            const cb::Digest key = file.archive < 0 ? file.ekey : built_.newBuild.archiveKeys[file.archive];
            return cu::BuildContentUrl(cdnPath_, "data", ToKey(key), nullptr);
        }
        return std::string();
    }
    // Counts requests by the folder in their path, leaving out index files. The count covers the
    // whole test, so a test that wants one run's share subtracts the count taken before it.
    size_t Requested(const std::string& type) {
        size_t count = 0;
        for (const auto& seen : fake_->Requests())
            if (seen.path.find("/" + type + "/") != std::string::npos &&
                seen.path.find(".index") == std::string::npos)
                ++count;
        return count;
    }

    thalgrim::testing::ScopedWorld world_;
    cb::PatchedBuild built_;
    std::string cdnPath_;
    std::mutex mutex_;
    std::string missing_;
    std::string held_;
    std::string corrupted_;  // answered with every byte inverted
    int stopAtStage_ = 0;    // the run's OnProgress answers false at this stage
    bool stopOnlyDownloads_ = false;
    bool trustUnhashedSize_ = false;
    bool trustUnchangedSize_ = false;
    uint64_t byteLimit_ = ~0ull;
    // Declared after the strings and the mutex its callback reads, so the fixture lets go of it
    // before they are destroyed.
    std::shared_ptr<vesp::test::FakeDownloader> fake_;
    Journal journal_;
};

TEST_F(UpdateRun, InstallsThenFindsNothingToDoThenPatchesToTheNextBuild) {
    qdl::test_support::DiagRecorder recorder;
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    EXPECT_TRUE(journal_.errors.empty());
    EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("one")));
    EXPECT_EQ(recorder.Count("Update Start: old build config(None), old IM(None)"), 1u);

    const size_t before = fake_->Requests().size();
    const size_t dataBefore = Requested("data");
    journal_.installed.clear();
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    EXPECT_GT(fake_->Requests().size(), before);
    // Only the manifest is read from "data/" again (the encoding table and the manifest).
    EXPECT_EQ(Requested("data") - dataBefore, 2u);
    EXPECT_TRUE(journal_.installed.empty());
    // Trusting sizes, a run over current files reports once and stops there.
    trustUnhashedSize_ = true;
    journal_.installReports = 0;
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    EXPECT_EQ(journal_.installReports, 1);
    // Switched off before the next build: a changed file has the same length as its old version,
    // so its size says nothing about whether it is current.
    trustUnhashedSize_ = false;

    ASSERT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_SUCCESS);
    EXPECT_TRUE(journal_.errors.empty()) << journal_.errors[0];
    EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("two")));
    EXPECT_GT(Requested("patch"), 1u);
    size_t patched = 0;
    // The length test comes first because size() - 2 would wrap around for a shorter name. The sum
    // must equal the number of published patches, so a patched file that fell back to a whole
    // download would show; the check above zero rules out two empty lists agreeing.
    for (const std::string& name : journal_.installed) patched += name.size() > 2 && name.substr(name.size() - 2) == " *";
    EXPECT_EQ(patched, built_.patchedFiles.size());
    EXPECT_GT(patched, 0u);
}

TEST_F(UpdateRun, AFileThatCannotBeFetchedRollsTheUpdateBack) {
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const auto installed = Snapshot(Native("game"));
    // The first file the update must fetch whole.
    for (const cb::BuiltFile& file : built_.newBuild.files) {
        std::string name = file.name;
        // The builder's names can hold backslashes while the snapshot's keys use slashes, so the
        // name is converted before the lookup. patchedFiles is compared with the name as it came.
        for (char& c : name) c = c == '\\' ? '/' : c;
        bool patched = false;
        for (const std::string& changed : built_.patchedFiles) patched |= changed == file.name;
        // Leaves a file that has no patch and is not installed yet. Of the twelve that is file 11,
        // which exists only in the new build, so the update cannot do without the object refused
        // here.
        if (patched || installed.count(name) != 0) continue;
        const Key ekey = ToKey(file.archive < 0 ? file.ekey : cb::Digest(built_.newBuild.archiveKeys[file.archive]));
        missing_ = cu::BuildContentUrl(cdnPath_, "data", ekey, nullptr);
        break;
    }
    ASSERT_FALSE(missing_.empty());
    EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild, true), vesp::E_ROLLBACK);
    ASSERT_FALSE(journal_.errors.empty());
    EXPECT_TRUE(journal_.errors.back().rfind("9 ", 0) == 0 || journal_.errors.back().rfind("10 ", 0) == 0)
        << journal_.errors.back();
    EXPECT_EQ(Snapshot(Native("game")), installed);

    // Without rollback the failure is still the run's result.
    journal_.errors.clear();
    const vesp::ResultCode result = Run(built_.newBuild, &built_.oldBuild, false);
    EXPECT_NE(result, vesp::E_SUCCESS);
    EXPECT_FALSE(journal_.errors.empty());
}

// A first install fetches the next file while the one before it is decoded and written. When
// that one cannot be fetched, the file fetched ahead is never put in place: rolled back, the
// folder is as before; kept, it holds the files before the failed one and nothing else, under
// no temporary name.
TEST_F(UpdateRun, AFileFetchedAheadOfOneThatFailsIsNeverPutInPlace) {
    const std::vector<cb::BuiltFile>& files = built_.oldBuild.files;
    // Names an object by URL and offset, since files in one archive share the URL. A loose object
    // starts at 0.
    const auto objectOf = [&](const cb::BuiltFile& file) {
        const Key key = ToKey(file.archive < 0 ? file.ekey : cb::Digest(built_.oldBuild.archiveKeys[file.archive]));
        return std::make_pair(cu::BuildContentUrl(cdnPath_, "data", key, nullptr), file.archive < 0 ? 0 : file.offset);
    };
    // The first file stored loose that has a file after it.
    size_t failed = 0;
    while (failed + 1 < files.size() && files[failed].archive >= 0) ++failed;
    // The search also ends on the last index when it finds no loose file, and then failed + 1
    // equals the file count. The check stops the test there, before files[failed + 1] is read
    // beyond the end.
    ASSERT_LT(failed + 1, files.size());
    missing_ = objectOf(files[failed]).first;
    const auto ahead = objectOf(files[failed + 1]);
    const auto before = Snapshot(Native("game"));

    EXPECT_EQ(Run(built_.oldBuild, nullptr, true), vesp::E_ROLLBACK);
    bool fetchedAhead = false;
    // Path and offset must both match, or a request for a neighbour in the same archive would pass
    // for the file fetched ahead.
    for (const auto& seen : fake_->Requests()) fetchedAhead |= seen.path == ahead.first && seen.offset == ahead.second;
    EXPECT_TRUE(fetchedAhead);
    EXPECT_EQ(vesp::test::Differences(Snapshot(Native("game")), before), "");

    EXPECT_NE(Run(built_.oldBuild, nullptr, false), vesp::E_SUCCESS);
    // The files only: the folders of the files prepared meanwhile may stay.
    std::map<std::string, std::string> want, kept;
    for (const auto& [name, content] : Snapshot(Native("game")))
        if (content != "<folder>") kept[name] = content;
    const auto one = Snapshot(Native("one"));
    // The files are installed in the order of the build's list, so those before index failed are
    // expected and no others. If failed is 2, that is files 0 and 1 of the list.
    for (size_t i = 0; i < failed; ++i) {
        std::string name = files[i].name;
        for (char& c : name) c = c == '\\' ? '/' : c;
        want[name] = one.at(name);
    }
    EXPECT_EQ(vesp::test::Differences(kept, want), "");
}

TEST_F(UpdateRun, StoppingBeforeTheInstallChangesNothing) {
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const auto installed = Snapshot(Native("game"));
    // Each round must leave the old build untouched, or the next would start from something else.
    // The last stage covers a stop at the first install report, with rollback on.
    for (const int stage : {vesp::CU_STAGE_BUILD_CONFIG, vesp::CU_STAGE_CDN_CONFIG, vesp::CU_STAGE_DATA_INDICES,
                            vesp::CU_STAGE_PATCH_INDICES, vesp::CU_STAGE_ENCODING_TABLE, vesp::CU_STAGE_PATCH_MANIFEST,
                            vesp::CU_STAGE_BEFORE_INSTALL, vesp::CU_STAGE_INSTALL}) {
        stopAtStage_ = stage;
        EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_CANCEL) << stage;
        EXPECT_EQ(Snapshot(Native("game")), installed) << stage;
    }
    EXPECT_TRUE(journal_.errors.empty());
}

// A report answered with false inside a download is a cancel like any other, not a failed
// download to retry and report.
TEST_F(UpdateRun, AReporterThatStopsADownloadCancelsTheRun) {
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const auto installed = Snapshot(Native("game"));
    stopOnlyDownloads_ = true;
    for (const int stage : {vesp::CU_STAGE_CDN_CONFIG, vesp::CU_STAGE_ENCODING_TABLE}) {
        stopAtStage_ = stage;
        const size_t requests = fake_->Requests().size();
        EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_CANCEL) << stage;
        EXPECT_GT(fake_->Requests().size(), requests) << stage;  // stopped inside a download
        EXPECT_EQ(Snapshot(Native("game")), installed) << stage;
    }
    EXPECT_TRUE(journal_.errors.empty()) << journal_.errors.front();
}

TEST_F(UpdateRun, AnUnknownTagFailsInsteadOfInstallingNothing) {
    // An empty selection is a failed install: exactly one error, with code 10, then a rollback.
    // The folder must hold nothing at all afterwards, not even a left-over work file.
    EXPECT_EQ(Run(built_.oldBuild, nullptr, true, "Windows Klingon"), vesp::E_ROLLBACK);
    ASSERT_EQ(journal_.errors.size(), 1u);
    EXPECT_EQ(journal_.errors[0].rfind("10 Failed to install - error: ", 0), 0u) << journal_.errors[0];
    EXPECT_TRUE(Snapshot(Native("game")).empty());
}

// With a byte limit of 0 the planned patches still install; once the patch archive is damaged,
// the first file fetched whole after its patch failed crosses the limit: the pass stops with
// code 15 after installing that file.
TEST_F(UpdateRun, ByteLimitZeroStopsAtTheFirstUnplannedByte) {
    byteLimit_ = 0;
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const auto one = Snapshot(Native("game"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Damages the whole patch archive, so a patch read from it fails and its file has to be
        // fetched whole, with bytes the plan did not count.
        corrupted_ = cu::BuildContentUrl(cdnPath_, "patch", ToKey(built_.patchArchiveKey), nullptr);
    }
    EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_ROLLBACK);
    ASSERT_FALSE(journal_.errors.empty());
    EXPECT_EQ(journal_.errors.back().rfind("15 Failed to install - error: ", 0), 0u) << journal_.errors.back();
    EXPECT_EQ(Snapshot(Native("game")), one);

    // Committed instead: the file that crossed the limit is the only one changed.
    journal_.errors.clear();
    journal_.installed.clear();
    EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild, false), vesp::E_INSUFFICIENT_CAPACITY);
    const auto after = Snapshot(Native("game"));
    const auto two = Snapshot(Native("two"));
    size_t changed = 0;
    for (const auto& [name, content] : after) {
        // at() throws for a name the old build did not have, so a file that is new in this build
        // would also fail the test.
        if (content == one.at(name)) continue;
        ++changed;
        EXPECT_EQ(content, two.at(name));
    }
    EXPECT_EQ(changed, 1u);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        corrupted_.clear();
    }
    journal_.errors.clear();
    EXPECT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_SUCCESS);
    EXPECT_TRUE(journal_.errors.empty()) << journal_.errors.front();
    EXPECT_EQ(Snapshot(Native("game")), two);
}

// A file the scan accepted by its size alone (unchanged since the old build, right size) whose
// content is wrong: the pass adds its bytes to the total and installs it.
TEST_F(UpdateRun, AFileTrustedBySizeWithAWrongDigestIsInstalled) {
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const cb::BuiltFile* victim = nullptr;
    for (const cb::BuiltFile& file : built_.newBuild.files) {
        bool patched = false;
        for (const std::string& changed : built_.patchedFiles) patched |= changed == file.name;
        if (!patched && fs::exists(Native("game/" + file.name))) {
            victim = &file;
            break;
        }
    }
    ASSERT_NE(victim, nullptr);
    std::string damaged = ReadNative(Native("game/" + victim->name));
    // One inverted byte in the middle keeps the size, which is what the scan goes by here for a
    // file unchanged between the builds.
    damaged[damaged.size() / 2] = static_cast<char>(~damaged[damaged.size() / 2]);
    Put("game/" + victim->name, damaged);
    cu::ForgetProcessScanState();  // no digest or trusted name from an earlier test of this process

    trustUnchangedSize_ = true;
    journal_.installed.clear();
    journal_.installTotals.clear();
    ASSERT_EQ(Run(built_.newBuild, &built_.oldBuild), vesp::E_SUCCESS);
    EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("two")));
    ASSERT_FALSE(journal_.installTotals.empty());
    // The first total was made while the scan still took the file for current; the last one
    // includes it. The difference must be exactly its encoded size, so no other file may join
    // late.
    EXPECT_EQ(journal_.installTotals.back() - journal_.installTotals.front(), victim->encodedSize);
    EXPECT_NE(std::find(journal_.installed.begin(), journal_.installed.end(), victim->name), journal_.installed.end());
    cu::ForgetProcessScanState();
}

// The base of a patch may be an old file that only the "Volatile" tag kept: found by the patch
// records' old keys, only with a map and a patch manifest.
TEST_F(UpdateRun, AVolatileOldFileIsFoundAsTheBaseOfItsPatch) {
    vesp::ContainerlessUpdateParams params;
    params.keyRingText = built_.newBuild.keyRingText;
    vesp::ContainerlessUpdateState state(params);
    ASSERT_EQ(state.InitKeyRing(), vesp::E_SUCCESS);
    state.SetDownloader(fake_);
    state.m_cdnPath = cdnPath_;
    state.m_buildKey = ToKey(built_.newBuild.buildConfigKey);
    state.m_cdnKey = ToKey(built_.newBuild.cdnConfigKey);
    ASSERT_EQ(cu::FetchBuildConfig(state), vesp::E_SUCCESS);
    vmr::intrusive_ptr<vesp::ClientPatchManifest> manifest;
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> buffer;
    ASSERT_EQ(cu::FetchPatchManifest(state, &manifest, &buffer), vesp::E_SUCCESS);
    ASSERT_TRUE(manifest);

    auto find = [](const cb::BuildResult& build, const std::string& name) {
        for (const cb::BuiltFile& file : build.files)
            if (file.name == name) return file;
        return cb::BuiltFile{};
    };
    const cb::BuiltFile before = find(built_.oldBuild, built_.patchedFiles.front());
    const cb::BuiltFile after = find(built_.newBuild, built_.patchedFiles.front());
    const cb::BuiltFile unchanged = find(built_.oldBuild, built_.oldBuild.files.back().name);

    cu::VolatileFileMap volatileFiles;
    cu::InstallInputs in;
    in.state = &state;
    in.volatileFiles = &volatileFiles;
    // A raw pointer, so manifest has to stay in scope for as long as the lookups use it.
    in.patchManifest = manifest.Get();
    std::string path;
    EXPECT_FALSE(cu::FindVolatileBase(in, ToKey(after.ckey), &path));
    // The map goes from an old file's encoded key to its content key and path. An entry for an
    // unrelated file must not match; only the one for the old version of the patched file does.
    volatileFiles[ToKey(unchanged.ekey)] = {ToKey(unchanged.ckey), "C:/game/Cache/other.dat"};
    EXPECT_FALSE(cu::FindVolatileBase(in, ToKey(after.ckey), &path));
    volatileFiles[ToKey(before.ekey)] = {ToKey(before.ckey), "C:/game/Cache/kept.dat"};
    ASSERT_TRUE(cu::FindVolatileBase(in, ToKey(after.ckey), &path));
    EXPECT_EQ(path, "C:/game/Cache/kept.dat");
    // No patch leads to the old content, and none is looked for without a manifest.
    EXPECT_FALSE(cu::FindVolatileBase(in, ToKey(before.ckey), &path));
    in.patchManifest = nullptr;
    EXPECT_FALSE(cu::FindVolatileBase(in, ToKey(after.ckey), &path));
}

// The application's view: the object made from the installation table, run on its worker.
class UpdateObject : public UpdateRun {
protected:
    // info_ is a member because the parameters hold a plain pointer to the table; the next call to
    // Make replaces it. Neither an old build key nor a tag query is set here, unlike in Run. A
    // null result is handed on for the caller to check.
    std::unique_ptr<vesp::IContainerLessClientUpdate> Make(const cb::BuildResult& build, const std::string& branch = "") {
        info_ = std::make_unique<vesp::InstallationInfo>();
        std::istringstream in(build.installationTable);
        EXPECT_TRUE(info_->Load(in));
        vesp::ContainerlessUpdateParams params;
        params.sourcePath = params.targetPath = "C:/game";
        params.branch = branch;
        params.installationInfo = info_.get();
        params.keyRingText = build.keyRingText;
        params.rollbackOnFailure = true;
        params.reporter = &journal_;
        params.sharedDownloader = fake_;
        return std::unique_ptr<vesp::IContainerLessClientUpdate>(vesp::CreateContainerlessUpdate(params));
    }
    // Polls as the application does, bounded.
    static bool RunToEnd(vesp::IContainerLessClientUpdate& update) {
        EXPECT_TRUE(update.Start());
        bool succeeded = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        while (update.IsRunning(&succeeded) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Asked once more after the loop: this fails the test if the time ran out, and otherwise
        // picks up the outcome of the ended run.
        EXPECT_FALSE(update.IsRunning(&succeeded));
        return succeeded;
    }
    std::unique_ptr<vesp::InstallationInfo> info_;
};

TEST_F(UpdateObject, MissingInstallationInfoOrBranchGivesNoObject) {
    qdl::test_support::DiagRecorder recorder;
    vesp::ContainerlessUpdateParams params;
    params.sharedDownloader = fake_;
    // Two ways to get no object: no table at all, and a table without the branch asked for.
    // Together they log each message twice.
    EXPECT_EQ(vesp::CreateContainerlessUpdate(params), nullptr);
    EXPECT_EQ(Make(built_.oldBuild, "no-such-branch"), nullptr);
    EXPECT_EQ(recorder.Count("missing installation info"), 2u);
    EXPECT_EQ(recorder.Count("failed to create the Containerless object"), 2u);
}

TEST_F(UpdateObject, CancelDuringADownloadLeavesTheFolderAsBefore) {
    ASSERT_EQ(Run(built_.oldBuild, nullptr), vesp::E_SUCCESS);
    const auto installed = Snapshot(Native("game"));
    held_ = ChangedFileUrl();
    ASSERT_FALSE(held_.empty());
    qdl::test_support::DiagRecorder recorder;
    auto update = Make(built_.newBuild);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->Start());
    // Waits until the chosen reply is really being held, so the cancel falls in the middle of a
    // download and not before or after it.
    fake_->WaitUntilHeld();
    bool succeeded = true;
    EXPECT_TRUE(update->IsRunning(&succeeded));
    update->Cancel();
    update.reset();  // joins the worker
    EXPECT_EQ(recorder.Count("Update cancelled."), 1u);
    EXPECT_EQ(Snapshot(Native("game")), installed);
}

TEST_F(UpdateObject, AWaitForTheRunReturnsOnceItHasEndedWithItsOutcome) {
    bool succeeded = false;
    {
        auto update = Make(built_.oldBuild);
        ASSERT_NE(update, nullptr);
        update->WaitUntilEnded();  // nothing runs yet
        ASSERT_TRUE(update->Start());
        update->WaitUntilEnded();
        EXPECT_FALSE(update->IsRunning(&succeeded));
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("one")));
    }
    held_ = ChangedFileUrl();
    ASSERT_FALSE(held_.empty());
    auto update = Make(built_.newBuild);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->Start());
    fake_->WaitUntilHeld();
    update->Cancel();
    update->WaitUntilEnded();
    // succeeded is still true from the first run, so the next check also proves that IsRunning
    // writes a false outcome.
    EXPECT_FALSE(update->IsRunning(&succeeded));
    EXPECT_FALSE(succeeded);
}

TEST_F(UpdateObject, RunsRepairsAndRunsAgain) {
    qdl::test_support::DiagRecorder recorder;
    {
        auto update = Make(built_.oldBuild);
        ASSERT_NE(update, nullptr);
        EXPECT_NE(update->GetDownloader(), nullptr);
        EXPECT_TRUE(RunToEnd(*update));
        EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("one")));
        EXPECT_TRUE(update->Repair());

        std::string victim;
        for (const auto& [name, content] : Snapshot(Native("game")))
            if (victim.empty() && content != "<folder>") victim = name;
        // Three cases for one repair: a listed file with wrong content is deleted, a file the
        // build does not list is kept, and a stale temporary file is removed. The answer is false,
        // where the intact folder gave true.
        Put("game/" + victim, "damaged");
        Put("game/unlisted.txt", "mine");
        Put("game/.x.1.99.temp", "stale");
        EXPECT_FALSE(update->Repair());
        EXPECT_FALSE(fs::exists(Native("game/" + victim)));
        EXPECT_TRUE(fs::exists(Native("game/unlisted.txt")));
        EXPECT_FALSE(fs::exists(Native("game/.x.1.99.temp")));
        // Repair left this file alone, so it must go before the folder can equal the build again.
        fs::remove(Native("game/unlisted.txt"));

        // The same object updates again and restores the deleted file.
        EXPECT_TRUE(RunToEnd(*update));
        EXPECT_EQ(Snapshot(Native("game")), Snapshot(Native("one")));
        update->Cancel();
        update->Stop();
        EXPECT_EQ(recorder.Count("Cancel updating..."), 1u);
    }
    // The flag is shared by the whole process, so the cancel above must not leave it set for the
    // next update.
    EXPECT_FALSE(vesp::ProcessCancelFlag().load());
    for (const auto& [name, content] : Snapshot(Native("game"))) {
        if (content != "<folder>") {
            EXPECT_FALSE(cu::IsDigestCached(("C:/game/" + name).c_str())) << name;
        }
    }
}

}  // namespace
