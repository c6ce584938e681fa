/*
 * Runs the scan and the clean-up collection on small real files in a scoped world and checks the
 * resulting sums, result codes and cache state. The tests write files through host paths from
 * Native, while the code under test gets the same files as "C:/game/...". Manifests are built in
 * memory by Load with sizes chosen so that each expected total can be worked out by hand. The
 * fixture empties the process-wide scan state around each test, because it would otherwise carry
 * over from one to the next.
 */
#include "qdl_vesp/source/user/tools/install_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"
#include "qdl_vesp/source/user/tools/post_work.h"
#include "testing/world.h"

namespace {

namespace cu = vesp_ContainerlessUpdate;
using vesp::InstallManifest;
using vesp::test::Bytes;

Bytes Md5(const std::string& text) {
    Bytes digest(16);
    qdl_md5(digest.data(), text.data(), static_cast<uint32_t>(text.size()));
    return digest;
}
vesp::Key KeyOf(const std::string& text) { return vesp::Key(Md5(text).data(), 16); }

class InstallPlan : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Native("game"));
        // Size-trusted names are stored without any folder, so a "same.txt" trusted in one test
        // would still be trusted in the next, even in a new world.
        cu::ForgetProcessScanState();
    }
    void TearDown() override { cu::ForgetProcessScanState(); }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    void Put(const std::string& relative, const std::string& data) const {
        // Binary mode keeps newlines from being widened on Windows, so the size on disk equals the
        // length of data.
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    // Each entry's encoded size is ten times its size, so the sums tell the entries apart.
    static void Load(InstallManifest* manifest, const std::vector<vesp::test::FixtureEntry>& entries,
                     const std::vector<vesp::test::FixtureTag>& tags) {
        const Bytes bytes = vesp::test::BinaryManifest(tags, entries);
        ASSERT_NE(manifest->LoadBinary(bytes.data(), bytes.size()), 0u);
        for (uint32_t i = 0; i < manifest->m_numEntries; ++i)
            manifest->m_entries[i].ESize = manifest->m_entries[i].CSize * 10;
    }

    thalgrim::testing::ScopedWorld world_;
};

// A file rewritten with the same size within the second it was hashed in is hashed again: the
// cached digest of the old content must not make it pass for current.
TEST_F(InstallPlan, AFileRewrittenWithinTheSameSecondIsHashedAgain) {
    namespace fs = std::filesystem;
    // Rounding down to a whole second puts both write times, 100 and 600 ms later, inside the same
    // second. Both texts are 13 bytes long, so neither the size nor a whole-second time could tell
    // the two states apart.
    const auto second = std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now());
    Put("game/a.dat", "first content");
    fs::last_write_time(Native("game/a.dat"), second + std::chrono::milliseconds(100));
    vesp::Key digest;
    ASSERT_EQ(cu::FileDigestCached("C:/game/a.dat", &digest), vesp::E_SUCCESS);
    EXPECT_EQ(digest, KeyOf("first content"));
    Put("game/a.dat", "other content");
    fs::last_write_time(Native("game/a.dat"), second + std::chrono::milliseconds(600));
    ASSERT_EQ(cu::FileDigestCached("C:/game/a.dat", &digest), vesp::E_SUCCESS);
    EXPECT_EQ(digest, KeyOf("other content"));
}

TEST_F(InstallPlan, ScanCountsMissingAndChangedFilesAndTrustsSizeOnlyWhenAsked) {
    Put("game/good.txt", "good");
    Put("game/same.txt", "XXXX");  // the right size, other content
    InstallManifest manifest;
    Load(&manifest, {{"missing.txt", Md5("12345"), 5}, {"good.txt", Md5("good"), 4}, {"same.txt", Md5("same"), 4}},
         {{"Windows", 1, {0, 1, 2}}});
    {
        cu::ContainerlessWork work;
        ASSERT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_SUCCESS);
        EXPECT_EQ(work.entries.size(), 3u);
        // The encoded sizes are 50, 40 and 40, together 130. Only good.txt is current, which gives
        // 40 done. The other two are estimated in full, 50 + 40, because the record has no patch
        // manifest, and their content sizes 5 + 4 make the 9 bytes of disk space.
        EXPECT_EQ(work.totalBytes, 130u);
        EXPECT_EQ(work.doneBytes, 40u);
        EXPECT_EQ(work.downloadEstimate, 90u);
        EXPECT_EQ(work.diskSpaceNeeded, 9u);
        EXPECT_FALSE(cu::IsSizeTrusted("same.txt"));
        // The size of good.txt matched, so the scan had to hash it, and that left its digest in
        // the cache.
        EXPECT_TRUE(cu::IsDigestCached("C:/game/good.txt"));
    }
    // Unchanged since the old build and trusted by size: current without a digest.
    cu::ContainerlessWork work;
    work.trustUnchangedSize = true;
    work.oldNames["same.txt"] = KeyOf("same");
    // The old key of good.txt differs from the new one, so its size is not trusted. It is hashed,
    // found current and adds 40, just as same.txt does through its size alone, which makes 80.
    work.oldNames["good.txt"] = KeyOf("older");
    ASSERT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_SUCCESS);
    EXPECT_EQ(work.doneBytes, 80u);
    // With trustUnchangedSize set the scan makes no estimate at all, so this is 0 although
    // missing.txt is still absent.
    EXPECT_EQ(work.downloadEstimate, 0u);
    EXPECT_TRUE(cu::IsSizeTrusted("same.txt"));
    EXPECT_FALSE(cu::IsSizeTrusted("good.txt"));
}

TEST_F(InstallPlan, UnknownTagFailsTheScanAndTheVolatileWordAloneIsRemoved) {
    InstallManifest manifest;
    Load(&manifest, {{"a.txt", Md5("a"), 1}}, {{"Windows", 1, {0}}});
    cu::ContainerlessWork work;
    EXPECT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Linux", false), vesp::E_INVALID_ARGUMENT);
    EXPECT_TRUE(work.entries.empty());
    // The manifest has no "Volatile" tag, so the query fails as long as the word is in it. With
    // removeVolatile the same query selects the one entry. The failed scans before it added
    // nothing to work, which is why the count is 1.
    EXPECT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows Volatile", false), vesp::E_INVALID_ARGUMENT);
    ASSERT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows Volatile", true), vesp::E_SUCCESS);
    EXPECT_EQ(work.entries.size(), 1u);
}

TEST_F(InstallPlan, EarlyCleanupKeepsTheMarginAndCountsShrinkingFiles) {
    Put("game/big.bin", std::string(3000, 'b'));  // becomes 1000 bytes
    InstallManifest manifest;
    Load(&manifest, {{"big.bin", Md5("small"), 1000}, {"new.bin", Md5("n"), 1500}}, {{"Windows", 1, {0, 1}}});
    // big.bin needs 1000 at first and gives 2000 back; new.bin then fits in what is free (1500
    // left), so the extra space is 1000 plus what the margin lacks.
    const uint64_t extra = 1000 + cu::kEarlyCleanupMargin - 1500;
    // The four values cover nothing freed, a part, exactly enough and more than enough. With extra
    // = 1048076, freeing 600 leaves 1047476, and the last two leave 0 rather than wrapping below
    // zero. Each round scans into a new record because FinishScan adds to extraSpace.
    for (const uint64_t freed : {uint64_t{0}, uint64_t{600}, extra, extra + 5000}) {
        cu::ContainerlessWork work;
        work.earlyCleanup = true;
        ASSERT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_SUCCESS);
        EXPECT_EQ(work.extraSpace, 1000u);
        EXPECT_EQ(work.m_free, 1500);
        // In early-cleanup mode VisitEntry leaves this field alone; FinishScan sets it.
        EXPECT_EQ(work.diskSpaceNeeded, 0u);
        work.freedBytes = freed;
        cu::FinishScan(work);
        EXPECT_EQ(work.diskSpaceNeeded, freed < extra ? extra - freed : 0) << freed;
    }
}

TEST_F(InstallPlan, ObsoleteFilesCountOnceAndNoVolatileTagLeavesTheMapEmpty) {
    Put("game/kept.txt", "k");
    Put("game/gone.txt", "gone!");
    // The file is created and removed again, so the old manifest names a file that the folder does
    // not hold. It must add neither a removal nor freed bytes.
    Put("game/absent-on-disk.txt", "");
    std::filesystem::remove(Native("game/absent-on-disk.txt"));
    InstallManifest oldManifest, newManifest;
    Load(&oldManifest,
         {{"kept.txt", Md5("k"), 1}, {"gone.txt", Md5("gone!"), 5}, {"gone.txt", Md5("gone!"), 5},
          {"absent-on-disk.txt", Md5("z"), 1}},
         {{"Windows", 1, {0, 1, 2, 3}}});
    Load(&newManifest, {{"kept.txt", Md5("k"), 1}}, {{"Windows", 1, {0}}});
    cu::ContainerlessWork work;
    ASSERT_EQ(cu::ScanInstall(work, "C:/game", newManifest, "Windows", false), vesp::E_SUCCESS);
    cu::PostWorkArray postWork("C:/game", "C:/game", true, false, nullptr);
    cu::VolatileFileMap volatileFiles;
    // The null encoding table ends the collection before the volatile part, so the map stays
    // empty.
    ASSERT_EQ(cu::CollectObsoleteFiles(work, postWork, oldManifest, "C:/game", "Windows", true, nullptr,
                                       &volatileFiles),
              vesp::E_SUCCESS);
    // gone.txt is listed twice, but its 5 bytes are credited once, since duplicates are dropped
    // before the two selections are compared.
    EXPECT_EQ(work.freedBytes, 5u);
    EXPECT_EQ(postWork.ListA().size(), 1u);
    EXPECT_TRUE(volatileFiles.empty());
    EXPECT_EQ(postWork.Finish(true), vesp::E_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(Native("game/gone.txt")));
    EXPECT_TRUE(std::filesystem::exists(Native("game/kept.txt")));
}

// A selected name that would leave the folder, or name it, as Windows resolves names, or that is
// too long for the folder's paths, fails the scan: the run then places no file at all instead of
// skipping the entry.
TEST_F(InstallPlan, ANameThatLeavesTheFolderFailsTheWholeScan) {
    for (const char* bad : {".", "Agent.7402/.", "../x", "a/../../x", "a\\b.txt", "C:x", "dir/", "/abs.txt",
                            "a//b.txt", "CON", "nul.txt", "Agent.7402/LPT1.dll", "name.", "name "}) {
        SCOPED_TRACE(bad);
        InstallManifest manifest;
        // The good entry comes first, yet entries must stay empty: names are checked for the whole
        // selection before the walk adds anything.
        Load(&manifest, {{"good.txt", Md5("good"), 4}, {bad, Md5("bad"), 3}}, {{"Windows", 1, {0, 1}}});
        qdl::test_support::DiagRecorder recorder;
        cu::ContainerlessWork work;
        EXPECT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_INVALID_ARGUMENT);
        EXPECT_TRUE(work.entries.empty());
        // The scan returns at the first refused name, so a single message is logged.
        EXPECT_EQ(recorder.Count("Refused a file name of the install manifest that leaves the folder - '"), 1u);
    }
    {
        InstallManifest manifest;
        // The name is well formed and passes the first check, but joined to the root it has 268
        // characters. The join fails, which gives a result code of its own.
        Load(&manifest, {{"good.txt", Md5("good"), 4}, {"deep/" + std::string(255, 'n'), Md5("long"), 4}},
             {{"Windows", 1, {0, 1}}});
        cu::ContainerlessWork work;
        EXPECT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_INVALID_PATH);
    }
    // An entry the tags leave out is never placed, whatever its name.
    InstallManifest manifest;
    // The ".." entry belongs to the "OSX" tag only. Its bit is not set for "Windows", so the name
    // checks pass it by and the scan succeeds with one entry.
    Load(&manifest, {{"good.txt", Md5("good"), 4}, {"..", Md5("bad"), 3}}, {{"Windows", 1, {0}}, {"OSX", 1, {1}}});
    cu::ContainerlessWork work;
    EXPECT_EQ(cu::ScanInstall(work, "C:/game", manifest, "Windows", false), vesp::E_SUCCESS);
    EXPECT_EQ(work.entries.size(), 1u);
}

}  // namespace
