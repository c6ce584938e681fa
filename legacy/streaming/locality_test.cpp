/*
 * Checks what the locality queries answer while streaming is switched off. Files opened from disk
 * and from archives count as local whatever range is asked, and the calls that ask about or
 * invalidate streamed data answer false. Patch files are the exception, because their answer
 * depends on which archives of the chain are open. The fixture opens archives from the test data
 * and closes the remaining ones after each test.
 */
#include "legacy/streaming/locality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using legacy_test::FixturePath;

// Open lists each handle in opened_, and TearDown closes whatever is still listed. A test that
// closes an archive itself must also take it off the list, or it would be closed twice.
class LocalityOff : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected answers hold only with streaming off, so a test stops here if it is on.
        ASSERT_FALSE(Velmora::Streaming::StreamingEnabled());
    }
    void TearDown() override {
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
    }
    ZFileArchiveHandle Open(const std::string& file) {
        ZFileArchiveHandle h = 0;
        // The second argument is the number of archives already listed, so successive opens pass
        // 0, 1, 2 and so on.
        EXPECT_TRUE(ZFileOpenArchive(FixturePath(file).c_str(), uint32_t(opened_.size()), ZFILE_OPEN_LOAD_TABLES, &h))
            << file;
        if (h) opened_.push_back(h);
        return h;
    }
    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    std::vector<ZFileArchiveHandle> opened_;
};

TEST_F(LocalityOff, StreamEntryPointsAnswerLocalAndNothingStreamed) {
    using namespace Velmora::Streaming;
    Velmora::File::StreamRecord* file = nullptr;
    const std::string path = "C:\\plain.bin";
    ASSERT_TRUE(Velmora::File::Open(path.c_str(), &file, 0x0103));
    // A null file, a range of 1 GiB and an empty range all answer 1.
    EXPECT_EQ(IsRangeLocal(nullptr, 0, 100), 1);
    EXPECT_EQ(IsRangeLocal(file, 0, 1u << 30), 1);
    EXPECT_EQ(IsRangeLocal(file, 5, 0), 1);
    EXPECT_FALSE(IsStreamed(file));
    EXPECT_FALSE(IsStreamed(nullptr));
    EXPECT_FALSE(IsStreamedPath(path.c_str()));
    EXPECT_FALSE(InvalidateStreamRange(file, 0, 16384));
    EXPECT_FALSE(InvalidateStreamRange(nullptr, 0, 16384));
    Velmora::File::Close(file);
    EXPECT_EQ(IsArchiveFileLocal(nullptr), 1);
    EXPECT_EQ(IsArchiveRangeLocal(nullptr, 0, 10), 1);
}

// Every file of every archive fixture that opens is local, whole and in parts.
TEST_F(LocalityOff, EveryFileOfTheArchiveFixturesIsLocal) {
    size_t checked = 0;
    for (const legacy_test::Record& record : legacy_test::Manifest("archives")) {
        if (record.at("expect") != "ok" || !record.count("names")) continue;
        const ZFileArchiveHandle h = Open(record.at("file"));
        if (!h) continue;
        for (const std::string& name : legacy_test::SplitList(record.at("names"))) {
            HZFILE file = nullptr;
            if (ZFileOpenFile(name.c_str(), 0, h, &file) == 0) continue;
            const uint64_t size = ZFileGetFileSize(file);
            EXPECT_EQ(Velmora::Streaming::IsArchiveFileLocal(file), 1) << record.at("file") << " " << name;
            EXPECT_EQ(Velmora::Streaming::IsArchiveRangeLocal(file, 0, size), 1) << name;
            // For size 10 this asks for 4 bytes from offset 3; for size 0 it asks for 1 byte at
            // offset 0, already past the end.
            EXPECT_EQ(Velmora::Streaming::IsArchiveRangeLocal(file, size / 3, size / 3 + 1), 1) << name;
            EXPECT_EQ(Velmora::Streaming::IsArchiveRangeLocal(file, size + 10, 5), 1) << name;
            ZFileCloseFile(file);
            ++checked;
        }
        ZFileCloseArchive(h);
        // The handle just closed is the last one pushed, since a failed open pushes nothing.
        opened_.pop_back();
    }
    // Records and names that do not open are skipped, so without this count the test could pass
    // having checked nothing.
    EXPECT_GT(checked, 100u);
}

// A patch file still walks its chain: local when every level is there, -1 (not local for a
// range) when its source cannot be found.
TEST_F(LocalityOff, PatchFilesWalkTheirChain) {
    const legacy_test::Record chain = legacy_test::Manifest("chains").at(0);
    const std::string name = chain.at("name");
    std::vector<std::string> archives = legacy_test::SplitList(chain.at("archives"));
    {
        // Searched newest first: patch3, patch2, patch1, base.
        for (auto it = archives.rbegin(); it != archives.rend(); ++it) Open(*it);
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile(name.c_str(), 0, 0, &file), 0);
        EXPECT_EQ(Velmora::Streaming::IsArchiveFileLocal(file), 1);
        EXPECT_EQ(Velmora::Streaming::IsArchiveRangeLocal(file, 10, 20), 1);
        EXPECT_EQ(Velmora::Streaming::CheckPatchChain(name.c_str(), ZFileGetFileSize(file)), 1);
        ZFileCloseFile(file);
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
        // Emptying the list keeps TearDown off the closed handles and restarts the open count at 0
        // for the shorter chain.
        opened_.clear();
    }
    // Without the base the chain breaks at patch1.
    Open("chains/patch3.tvx");
    Open("chains/patch2.tvx");
    Open("chains/patch1.tvx");
    HZFILE file = nullptr;
    // The open succeeds even without the base; the gap shows only in the locality answers below.
    ASSERT_NE(ZFileOpenFile(name.c_str(), 0, 0, &file), 0);
    EXPECT_EQ(Velmora::Streaming::IsArchiveFileLocal(file), -1);
    EXPECT_EQ(Velmora::Streaming::IsArchiveRangeLocal(file, 0, 1), 0);
    ZFileCloseFile(file);
    EXPECT_EQ(Velmora::Streaming::CheckPatchChain("Data\\not-there.bin", 1), -1);
}

}  // namespace
