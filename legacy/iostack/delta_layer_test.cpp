/*
 * Reads one patched file through stacks of fixture archives and checks the bytes, the size and the
 * errors that come out. The fixture opens archives in search order, so a handle's index in opened_
 * is also its place in the search, and a patch finds its source in an archive opened after its
 * own. Some tests look into the stream's DeltaData to see what a read kept, or to damage it, and
 * into the error chain to see which step refused. The unusable patches and chains here still open;
 * it is the first read that fails.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "foundation/memory.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/delta_layer.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using legacy_test::ChainHolds;
using legacy_test::FixturePath;
using legacy_test::Last;

const char* const kName = "Data\\patched.bin";

class PatchChain : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = legacy_test::Manifest("chains").at(0);
    }
    void TearDown() override {
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
    }
    // Opens the archives, the first searched first.
    void Open(const std::vector<std::string>& files, uint32_t flags = ZFILE_OPEN_LOAD_TABLES) {
        for (const std::string& file : files) {
            ZFileArchiveHandle h = 0;
            // The count of archives already open serves as the order number: 0 for the first, 1
            // for the next. It restarts at 0 only when opened_ is emptied.
            ASSERT_TRUE(ZFileOpenArchive(FixturePath(file).c_str(), uint32_t(opened_.size()), flags, &h)) << file;
            opened_.push_back(h);
        }
    }
    // Level 0 is the unpatched file and level i the result after patches 1 to i.
    std::vector<uint8_t> Level(int i) {
        return legacy_test::ReadFixture(legacy_test::SplitList(record_.at("levels"))[i]);
    }
    // Cuts the buffer to the count the read reports, so a read that delivers nothing gives an
    // empty vector and one that runs past the end gives what was left.
    static std::vector<uint8_t> Read(HZFILE file, uint64_t offset, uint32_t count, bool* ok) {
        std::vector<uint8_t> out(count);
        uint32_t got = 0;
        ZFileSetFilePointer(file, int64_t(offset));
        *ok = ZFileReadFile(file, out.data(), count, &got);
        out.resize(got);
        return out;
    }
    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    legacy_test::Record record_;
    std::vector<ZFileArchiveHandle> opened_;
};

TEST_F(PatchChain, ThreeLevelsReadAsTheTarget) {
    Open({"chains/patch3.tvx", "chains/patch2.tvx", "chains/patch1.tvx", "chains/base.tvx"});
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(ZFileReadWholeFile(kName, &data, 0, &size, 0)) << Last().message;
    // The bytes are copied out so that the buffer, which the caller must free, is gone before the
    // comparison.
    const std::vector<uint8_t> got(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    Velmora::Memory::FreeEx(data, 0, nullptr);
    EXPECT_EQ(got, Level(3));

    // A whole read keeps no applied buffer; a partial read patches again and keeps one.
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile(kName, 0, 0, &file), 0);
    EXPECT_EQ(ZFileGetFileSize(file), Level(3).size());
    bool ok = false;
    EXPECT_EQ(Read(file, 0, uint32_t(Level(3).size()), &ok), Level(3));
    EXPECT_TRUE(ok) << Last().message;
    const System_Tarvex::DeltaData* delta = System_Tarvex::GetDeltaData(file->stream.Get());
    ASSERT_NE(delta, nullptr);
    EXPECT_FALSE(delta->hasApplied);
    const std::vector<uint8_t> byte = Read(file, 1234, 1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(byte, std::vector<uint8_t>(1, Level(3)[1234]));
    EXPECT_TRUE(delta->hasApplied);
    const std::vector<uint8_t> target = Level(3);
    // Asks for 100 bytes from ten before the end; just the last ten come back.
    const std::vector<uint8_t> tail = Read(file, target.size() - 10, 100, &ok);
    EXPECT_EQ(tail, std::vector<uint8_t>(target.end() - 10, target.end()));
    ZFileCloseFile(file);

    // Each intermediate level reads as its own target when it is the top.
    for (int level = 1; level <= 2; ++level) {
        HZFILE below = nullptr;
        // The handles run from patch3 down to base, so 3 - level picks index 2 (patch1) for level
        // 1 and index 1 (patch2) for level 2.
        ASSERT_NE(ZFileOpenFile(kName, 0, opened_[3 - level], &below), 0);
        EXPECT_EQ(Read(below, 0, 100000, &ok), Level(level)) << level;
        ZFileCloseFile(below);
    }
}

// A target size no source and no patch of these sizes can make (the archive's entry damaged) is
// refused before a buffer is sized from it, for a partial read as for a level of a chain.
TEST_F(PatchChain, ATargetSizeThePatchCannotMakeIsRefused) {
    Open({"chains/patch2.tvx", "chains/patch1.tvx", "chains/base.tvx"});
    for (bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "a lower level" : "the top level");
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile(kName, 0, 0, &file), 0);
        bool ok = false;
        EXPECT_EQ(Read(file, 0, uint32_t(Level(2).size()), &ok), Level(2));  // a whole read keeps no buffer
        System_Tarvex::DeltaData* top = System_Tarvex::GetDeltaData(file->stream.Get());
        ASSERT_NE(top, nullptr);
        System_Tarvex::DeltaData* damaged = top;
        if (lower) {
            // The whole read above has followed the chain, so source is the open file of the level
            // below, with a DeltaData of its own.
            ASSERT_NE(top->source, nullptr);
            damaged = System_Tarvex::GetDeltaData(top->source->stream.Get());
            ASSERT_NE(damaged, nullptr);
        }
        // One more than the larger of the two bounds. With a result of 50000 bytes and a patch of
        // 1000, the bounds are 50000 and 128000, and the claim is 128001.
        const uint64_t claimed = std::max<uint64_t>(Level(2).size(), 128ull * damaged->deltaSize) + 1;
        // Far below kMaxPatchedSize, so that limit cannot be what refuses the claim.
        ASSERT_LT(claimed, 64ull << 20);
        damaged->targetSize = claimed;
        // No buffer was kept, so this partial read has to patch again and meets the damaged size.
        EXPECT_TRUE(Read(file, 10, 5, &ok).empty());
        EXPECT_FALSE(ok);
        // This message would mean that the patch step had run and failed; the refusal has to come
        // before it.
        EXPECT_FALSE(ChainHolds("System_Tarvex::DeltaData::PatchIntoBuffer - PatchLevel error"));
        ZFileCloseFile(file);
    }
}

TEST_F(PatchChain, RawPatchFilesReadAsTheirPatch) {
    // The patch's archive is enough by itself: a raw read needs no source.
    Open({"chains/patch1.tvx"}, ZFILE_OPEN_LOAD_TABLES | 0x2000);
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile(kName, 0, opened_[0], &file), 0) << Last().message;
    const uint64_t deltaSize = legacy_test::Number(record_, "delta_size");
    EXPECT_EQ(ZFileGetFileSize(file), deltaSize);
    bool ok = false;
    const std::vector<uint8_t> patch = Read(file, 0, 100000, &ok);
    EXPECT_TRUE(ok) << Last().message;
    ASSERT_EQ(patch.size(), deltaSize);
    // The data starts at the patch's own tag, so the 28-byte patch file header is not part of what
    // a raw read returns.
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 4), "PTCH");
    ZFileCloseFile(file);
}

TEST_F(PatchChain, AMissingSourceLeavesTheChainIncomplete) {
    Open({"chains/patch2.tvx", "chains/patch1.tvx"});  // no base
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile(kName, 0, 0, &file), 0);
    // Starts as true so that the false checked below can only come from the read.
    bool ok = true;
    EXPECT_TRUE(Read(file, 0, 100, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(file->stream->patchChainComplete);
    EXPECT_TRUE(ChainHolds("System_Tarvex::DeltaData::OpenSrcFile - fail to open "));
    EXPECT_FALSE(System_ZFile::RepairOpenFile(file));  // never repaired: the chain cannot be followed
    ZFileCloseFile(file);
}

TEST_F(PatchChain, BadPatchFilesAreRefused) {
    struct Case {
        const char* archive;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"chains/equal.tvx", 131, "System_Tarvex::delta_open - error and close"},
        {"chains/corrupt_byte2.tvx", 131, "System_Tarvex::ReadAndInitializeMetadata - meta corrupted 1 -2147483648"},
        {"chains/corrupt_flags.tvx", 131, "System_Tarvex::ReadAndInitializeMetadata - meta corrupted 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Open({c.archive, "chains/base.tvx"});
        HZFILE file = nullptr;
        // Two archives are open in each round, so size() - 2 is index 0, the archive with the bad
        // patch.
        ASSERT_NE(ZFileOpenFile(kName, 0, opened_[opened_.size() - 2], &file), 0);
        bool ok = true;
        EXPECT_TRUE(Read(file, 0, 100, &ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_TRUE(ChainHolds(c.message));
        // The failed read and its repair still name the file, whatever the open left behind.
        EXPECT_EQ(Last().message.rfind(std::string("ZFileReadFile - ") + kName + " - ", 0), 0u) << Last().message;
        EXPECT_EQ(std::string(System_Tarvex::StreamName(file->stream)), kName);
        ZFileCloseFile(file);
        // Emptying opened_ lets the next case number its archives from 0 again and keeps TearDown
        // from closing these handles twice.
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
        opened_.clear();
    }
}

}  // namespace
