/*
 * Exercises the loose file walk, its log messages and the repair marker on real files in a test
 * world. The fixture writes files through native paths while the code under test is given C:/game,
 * and both name the same place. Walk joins the checking and repair functions as a repair would and
 * journals the visitor calls, so a test can compare order and verdicts in one list. A DiagRecorder
 * has to exist before the call whose messages are counted.
 */
#include "qdl_vesp/include/game/vesp/loose_file_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"
#include "testing/world.h"

namespace {

using vesp::InstallEntry;
using vesp::InstallManifest;
using vesp::ReportStatus;
using vesp::test::Bytes;

Bytes Md5(const std::string& text) {
    Bytes digest(16);
    qdl_md5(digest.data(), text.data(), static_cast<uint32_t>(text.size()));
    return digest;
}

// Files of an installation under C:/game, with a manifest over {Windows, Mac}.
class LooseFiles : public ::testing::Test {
protected:
    // The marker lies in the data folder and writing it makes no folder, so the marker tests
    // depend on this one.
    void SetUp() override { std::filesystem::create_directories(Native("game/data")); }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    void Put(const std::string& relative, const std::string& data) const {
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the walk after it
    // would then run on a manifest that did not load.
    void Load(const std::vector<vesp::test::FixtureEntry>& entries, const std::vector<vesp::test::FixtureTag>& tags) {
        const Bytes bytes = vesp::test::BinaryManifest(tags, entries);
        ASSERT_NE(manifest_.LoadBinary(bytes.data(), bytes.size()), 0u);
    }
    // Runs the walk with the repair pieces, journaling each visitor call as "<name>:<status>".
    bool Walk(const char* query, std::vector<std::string>* calls, int stopAfter = -1) {
        // Counts verdict calls only. With the default stopAfter of -1 the count, which starts at
        // 1, never matches, and the walk runs to its end.
        int finals = 0;
        return vesp::LooseFileCheck(manifest_, query, "C:/game", vesp::CheckLooseFile,
                                    [&](const char* path, const InstallEntry& entry, ReportStatus status) {
                                        // The status is journaled as its number: 1 is checking, 2
                                        // good, 3 missing and 4 bad.
                                        calls->push_back(entry.name + ":" + std::to_string(status));
                                        vesp::RepairProgress(path, entry, status);
                                        // The checking call short-circuits before the increment,
                                        // so stopAfter = 1 ends the walk at the first entry's
                                        // verdict, not at its first call.
                                        return status == vesp::RS_CHECKING || ++finals != stopAfter;
                                    });
    }

    thalgrim::testing::ScopedWorld world_;
    InstallManifest manifest_;
};

TEST_F(LooseFiles, RepairDeletesModifiedFilesAndGoesOnPastMissingOnes) {
    Put("game/good.txt", "good");
    Put("game/data/bad.bin", "changed");
    // The Windows tag covers entries 0 to 2 and Mac covers entry 3, so mac.txt must not show up in
    // the journal. The file data/bad.bin holds "changed" where the manifest has the digest of
    // "original".
    Load({{"missing.txt", Md5("x"), 1}, {"data/bad.bin", Md5("original"), 8}, {"good.txt", Md5("good"), 4},
          {"mac.txt", Md5("m"), 1}},
         {{"Windows", 1, {0, 1, 2}}, {"Mac", 1, {3}}});
    qdl::test_support::DiagRecorder recorder;
    std::vector<std::string> calls;
    EXPECT_FALSE(Walk("Windows", &calls));
    EXPECT_EQ(calls, (std::vector<std::string>{"missing.txt:1", "missing.txt:3", "data/bad.bin:1", "data/bad.bin:4",
                                               "good.txt:1", "good.txt:2"}));
    EXPECT_EQ(recorder.Count("File is missing: C:/game/missing.txt"), 1u);
    // The size logged is the manifest's 8, not the 7 bytes that "changed" takes on disk.
    EXPECT_EQ(recorder.Count("Verification failed for: C:/game/data/bad.bin - ckey: " +
                             vesp::Key(Md5("original").data(), 16).ToHexString() + " - size: 8"),
              1u);
    EXPECT_FALSE(std::filesystem::exists(Native("game/data/bad.bin")));
    EXPECT_TRUE(std::filesystem::exists(Native("game/good.txt")));
    // Once the bad file is gone it is missing, and the good one stays good.
    calls.clear();
    EXPECT_FALSE(Walk("Windows", &calls));
    // Two calls for each entry put the verdict of entry 1 at index 2 * 1 + 1 = 3. It was 4 on the
    // first walk and is 3 now that the file has been deleted.
    EXPECT_EQ(calls[3], "data/bad.bin:3");
}

TEST_F(LooseFiles, SelectionsThatCheckNothing) {
    Put("game/a.txt", "a");
    Load({{"a.txt", Md5("a"), 1}}, {{"Windows", 1, {0}}, {"Mac", 1, {}}});
    std::vector<std::string> calls;
    // Selects nothing: nothing visited, and every checked file (none) was good.
    EXPECT_TRUE(Walk("Mac", &calls));
    EXPECT_TRUE(calls.empty());
    // A query that does not parse checked nothing either, and says so.
    qdl::test_support::DiagRecorder recorder;
    // Fails while the entries are being selected, before the loop, which is why the visitor is not
    // called even for a.txt.
    EXPECT_FALSE(Walk("Windows xxXX", &calls));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(recorder.Count("invalid tag in tag query 'Windows xxXX'"), 1u);
    // The journal is still empty after the two walks above, so it needs no clearing before this
    // comparison.
    EXPECT_TRUE(Walk("Windows", &calls));
    EXPECT_EQ(calls, (std::vector<std::string>{"a.txt:1", "a.txt:2"}));
}

TEST_F(LooseFiles, VisitorStopsTheWalkAndLongPathsAreSkipped) {
    Load({{"a.txt", Md5("a"), 1}, {"b.txt", Md5("b"), 1}}, {{"Windows", 1, {0, 1}}});
    std::vector<std::string> calls;
    // Neither file was created, so a.txt is found missing, which makes the result false, and its
    // verdict call stops the walk before b.txt.
    EXPECT_FALSE(Walk("Windows", &calls, 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"a.txt:1", "a.txt:3"}));

    // A root of 200 characters and a name of 59: 260 with the separator, one too many.
    InstallManifest manifest;
    const Bytes bytes = vesp::test::BinaryManifest({{"Windows", 1, {0}}}, {{std::string(59, 'n'), Md5("n"), 1}});
    ASSERT_NE(manifest.LoadBinary(bytes.data(), bytes.size()), 0u);
    // The drive prefix "C:/" is 3 characters, and 3 + 197 = 200.
    const std::string root = "C:/" + std::string(197, 'r');
    qdl::test_support::DiagRecorder recorder;
    int visits = 0;
    // True although the one entry was passed over: a path that is too long is logged, not counted
    // as a bad file.
    EXPECT_TRUE(vesp::LooseFileCheck(manifest, "", root.c_str(), vesp::CheckLooseFile,
                                     [&](const char*, const InstallEntry&, ReportStatus) { return ++visits > 0; }));
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(recorder.Count("path limit exceeded - 260"), 1u);
}

TEST_F(LooseFiles, StatusMessagesOfEveryKind) {
    InstallEntry entry;
    entry.CKey = vesp::Key(Md5("k").data(), 16);
    entry.CSize = 12;
    const std::string key = entry.CKey.ToHexString();
    // The kinds that the walk tests do not log; 9 stands for a value without a case of its own,
    // which the default branch prints as a number.
    const std::vector<std::pair<ReportStatus, std::string>> cases = {
        {vesp::RS_UNKNOWN, "'UNKNOWN' error checking: p - ckey: " + key + " - size: 12"},
        {vesp::RS_UNREADABLE, "Failed to open file: p"},
        {static_cast<ReportStatus>(9), "Status (9) returned while checking: p - ckey: " + key + " - size: 12"},
    };
    for (const auto& [status, message] : cases) {
        // A fresh recorder for each case, so the count of one record below covers this message
        // alone.
        qdl::test_support::DiagRecorder recorder;
        vesp::LogLooseFileStatus("p", entry, status);
        // An ASSERT, since the next line indexes the first record.
        ASSERT_EQ(recorder.records.size(), 1u);
        EXPECT_EQ(recorder.records[0].channel, "repair");
        EXPECT_EQ(recorder.Count(message), 1u) << message;
    }
}

TEST_F(LooseFiles, RepairMarkerHoldsTheCodeAsText) {
    // The second marker replaces the first: the file stays writable and is truncated.
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{{-15, "-15"}, {2, "2"}}) {
        ASSERT_TRUE(vesp::WriteRepairMarker("C:/game", code));
        std::ifstream in(Native("game/data/MORLRepair.mrk"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
    EXPECT_FALSE(vesp::WriteRepairMarker("", 2));
    EXPECT_FALSE(vesp::WriteRepairMarker(nullptr, 2));
    EXPECT_FALSE(vesp::WriteRepairMarker("C:/nowhere", 2));  // no data folder there
}

// A link planted at the marker's name is replaced by the marker, never written through.
TEST_F(LooseFiles, RepairMarkerIsANewFileNeverWrittenThroughALink) {
    Put("outside.txt", "the outside file's own");
    std::filesystem::create_symlink(Native("outside.txt"), Native("game/data/MORLRepair.mrk"));
    ASSERT_TRUE(vesp::WriteRepairMarker("C:/game", 2));
    // Looks at the name itself without following it, so it tells a new file from a link that still
    // stands there.
    EXPECT_FALSE(std::filesystem::is_symlink(Native("game/data/MORLRepair.mrk")));
    std::ifstream marker(Native("game/data/MORLRepair.mrk"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "2");
    std::ifstream outside(Native("outside.txt"), std::ios::binary);
    // A write that followed the link would have put the "2" into this file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "the outside file's own");
}

}  // namespace
