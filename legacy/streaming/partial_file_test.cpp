/*
 * Drives the single-file and split forms of a partial file through their public calls and then
 * inspects the host files byte by byte. A test opens a file, writes some of its chunks, deletes
 * the object and checks the bytes on disk or what a reopened object reports. Lock cases are staged
 * from outside, by creating the lock file on the host and changing its permissions or age. The
 * chunk table outlives the file objects, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/partial_file.h"
#include "platform/core/faults.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using namespace Velmora::Storage;

class PartialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Failed opens pause between attempts; TearDown restores the normal pauses.
        legacy_test::ShortenPauses();
        ASSERT_TRUE(Velmora::File::CreateDirectory("C:\\partial", false));
        Velmora::File::GetCurrentStack(stack_);
    }
    void TearDown() override {
        // Intervals of half-written chunks survive their file object, so without this they could
        // carry over into a later test.
        ClearPartialChunkTable();
        legacy_test::RestorePauses();
    }
    std::string Path(const char* name) const { return std::string("C:\\partial\\") + name; }
    // The host file behind a path of this world.
    std::string Native(const std::string& path) const {
        // Widens byte by byte, which is right only for ASCII paths such as those used here.
        return world_.NativePath(std::u16string(path.begin(), path.end()));
    }
    std::vector<uint8_t> Bytes(const std::string& path) const {
        // A file that cannot be opened gives an empty vector, so callers check the size before
        // they index.
        std::ifstream in(Native(path), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    thalgrim::testing::ScopedWorld world_;
    Velmora::File::StackRef stack_;
};

constexpr uint64_t kSize = 2 * 16384 + 1000;  // three chunks, the last one short

TEST_F(PartialFileTest, ClosedFileHoldsDataBitfieldAndTrailer) {
    std::string path = Path("data.bin");
    std::vector<uint8_t> chunk(16384, 0xAB), tail(1000, 0xCD);
    {
        PartialFile* file = PartialFile::Open(stack_, path.c_str(), kSize, 77);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsReadOnly());
        EXPECT_TRUE(file->WriteChunks(chunk.data(), 0, 16384));
        EXPECT_FALSE(file->WriteChunks(chunk.data(), 100, 16384));   // misaligned offset
        EXPECT_FALSE(file->WriteChunks(chunk.data(), 16384, 1000));  // short, not at the end
        // A short write is accepted here because 32768 + 1000 is exactly kSize.
        EXPECT_TRUE(file->WriteChunks(tail.data(), 2 * 16384, 1000));
        EXPECT_FALSE(file->IsRangePresent(16384, 1));
        delete file;
    }
    std::vector<uint8_t> bytes = Bytes(path);
    // Three chunks need one bitfield byte, and the trailer takes 24: 33768 + 1 + 24 = 33793.
    ASSERT_EQ(bytes.size(), kSize + 1 + 24);
    // Chunk i is bit i counted from the lowest, so chunks 0 and 2 give 1 + 4 = 5.
    EXPECT_EQ(bytes[kSize], 0x05);
    EXPECT_EQ(std::string(bytes.begin() + kSize + 1, bytes.begin() + kSize + 5), "ptv3");
    EXPECT_EQ(bytes[kSize + 5], 3);
    EXPECT_EQ(bytes[kSize + 9], 77);
    EXPECT_FALSE(fs::exists(Native(path + ".lock")));

    // Reopened: the bitfield continues, with a stamp that differs only in sign.
    PartialFile* again = PartialFile::Open(stack_, path.c_str(), kSize, -77);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsRangePresent(0, 16384));
    EXPECT_FALSE(again->IsRangePresent(16384, 16384));
    EXPECT_FALSE(again->MatchesStamp(77));  // the object holds the wanted stamp
    EXPECT_FALSE(again->Matches(path.c_str(), kSize, 77));
    // Path comparison ignores letter case and the kind of slash.
    EXPECT_TRUE(again->Matches("c:/partial/DATA.bin", kSize, -77));
    std::vector<uint8_t> back(1000);
    EXPECT_TRUE(again->Read(back.data(), 2 * 16384, 1000));
    EXPECT_EQ(back, tail);
    // Chunk 1 was never written, so even ten bytes of it are refused.
    EXPECT_FALSE(again->Read(back.data(), 16384, 10));
    delete again;
}

TEST_F(PartialFileTest, FileOfExactSizeIsComplete) {
    std::string path = Path("whole.bin");
    // Made on the host with no bitfield or trailer: the exact length alone makes every chunk count
    // as present.
    std::ofstream(Native(path), std::ios::binary) << std::string(kSize, 'x');
    PartialFile* file = PartialFile::Open(stack_, path.c_str(), kSize, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsFullyPresent());
    EXPECT_EQ(file->GetPresentBytes(), kSize);
    delete file;
    EXPECT_EQ(Bytes(path).size(), kSize + 1 + 24);
}

TEST_F(PartialFileTest, SameHalfWrittenTwiceLeavesChunkMissing) {
    std::string path = Path("half.bin");
    PartialFile* file = PartialFile::Open(stack_, path.c_str(), kSize, 5);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> half(8192, 1);
    EXPECT_TRUE(file->Write(half.data(), 0, 8192));
    // Adding up byte counts would give 8192 + 8192 = 16384 and a falsely complete chunk; coverage
    // has to be tracked by interval.
    EXPECT_TRUE(file->Write(half.data(), 0, 8192));
    EXPECT_FALSE(file->IsRangePresent(0, 16384));
    delete file;
    // The interval survives re-creating the object; the other half completes the chunk.
    file = PartialFile::Open(stack_, path.c_str(), kSize, 5);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsRangePresent(0, 16384));
    EXPECT_TRUE(file->Write(half.data(), 8192, 8192));
    EXPECT_TRUE(file->IsRangePresent(0, 16384));
    // A write across a boundary completes only the chunks it covers.
    EXPECT_TRUE(file->Write(half.data(), 16384 + 100, 8192));
    // The write covers 16484 to 24676, which is only part of chunk 1.
    EXPECT_FALSE(file->IsRangePresent(16384, 1));
    delete file;
}

TEST_F(PartialFileTest, WithoutTheLockAFileWithoutTrailerFailsToOpen) {
    std::string path = Path("locked.bin");
    // 100 bytes are neither a complete file nor one with a trailer, so opening would need a reset,
    // and a reset needs the lock.
    std::ofstream(Native(path), std::ios::binary) << std::string(100, 'x');
    // A fresh heartbeat: another holder is alive.
    std::ofstream(Native(path + ".lock")).close();
    // Without write permission the lock cannot be taken, as if another holder had it.
    fs::permissions(Native(path + ".lock"), fs::perms::owner_read);
    platform::faults::StartRecording();
    EXPECT_EQ(PartialFile::Open(stack_, path.c_str(), kSize, 1), nullptr);
    const std::vector<std::string> calls = platform::faults::StopRecording();
    const auto sleeps = std::count(calls.begin(), calls.end(), "Sleep");
    // One pause for each attempt shows that the open kept trying to the end before it gave up.
    EXPECT_EQ(sleeps, kOpenAttempts);
    EXPECT_EQ(Bytes(path).size(), 100u);  // nothing rewritten
    fs::permissions(Native(path + ".lock"), fs::perms::owner_all);
}

TEST_F(PartialFileTest, SplitFormWritesMetaAndRewritesAWrongLength) {
    std::string path = Path("split.bin");
    std::vector<uint8_t> chunk(16384, 7);
    SplitPartialFile* file = SplitPartialFile::Open(stack_, path.c_str(), kSize, 9);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->WriteChunks(chunk.data(), 16384, 16384));
    // Read while the object is still open: the meta file has to be current right after
    // WriteChunks.
    std::vector<uint8_t> meta = Bytes(path + ".meta");
    ASSERT_EQ(meta.size(), 24u + 1);
    EXPECT_EQ(std::string(meta.begin(), meta.begin() + 8), "PARTIAL1");
    EXPECT_EQ(meta[24], 0x02);
    delete file;
    // The data file has its full length although only the middle chunk was written; presence is
    // recorded in the meta file alone.
    EXPECT_EQ(Bytes(path).size(), kSize);

    // Four extra bytes make the meta file 29 bytes long instead of 25.
    std::ofstream(Native(path + ".meta"), std::ios::binary | std::ios::app) << "junk";
    file = SplitPartialFile::Open(stack_, path.c_str(), kSize, 9);
    ASSERT_NE(file, nullptr);
    // Chunk 1 was present before, so a meta file of the wrong length costs the recorded progress.
    EXPECT_FALSE(file->IsRangePresent(16384, 16384));
    delete file;
    EXPECT_EQ(Bytes(path + ".meta").size(), 25u);
}

// A meta header whose chunk size does not give the bitfield the file holds (here 1 byte a
// chunk, which would size the bitfield from the data's length) is not believed.
TEST_F(PartialFileTest, AMetaChunkSizeThatDoesNotFitItsBitfieldIsNotBelieved) {
    std::string path = Path("split.bin");
    delete SplitPartialFile::Open(stack_, path.c_str(), kSize, 9);
    std::vector<uint8_t> meta = Bytes(path + ".meta");
    ASSERT_EQ(meta.size(), 25u);
    // Bytes 20 to 23 hold the chunk size, low byte first. At 1 byte a chunk, 33768 chunks would
    // need 4221 bitfield bytes, but the file has one.
    meta[20] = 1;
    meta[21] = meta[22] = meta[23] = 0;
    std::ofstream(Native(path + ".meta"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(meta.data()), std::streamsize(meta.size()));
    SplitPartialFile* file = SplitPartialFile::Open(stack_, path.c_str(), kSize, 9);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetChunkSize(), 16384);
    delete file;
}

TEST_F(PartialFileTest, RangeHelpers) {
    std::string path = Path("ranges.bin");
    PartialFile* file = PartialFile::Open(stack_, path.c_str(), kSize, 3);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> chunk(16384, 1);
    ASSERT_TRUE(file->WriteChunks(chunk.data(), 0, 16384));
    // Covers 100 to 20100. Chunk 0 is present, so the front moves up to 16384 and 3716 bytes
    // remain.
    ChunkRange r{100, 20000, 0};
    EXPECT_TRUE(file->TrimPresentFront(r));
    EXPECT_EQ(r.offset, 16384u);
    EXPECT_EQ(r.length, 20100u - 16384u);
    // Ten bytes inside chunk 1 grow to the whole chunk.
    ChunkRange a{16390, 10, 0};
    file->AlignRange(a);
    EXPECT_EQ(a.offset, 16384u);
    EXPECT_EQ(a.length, 16384u);
    EXPECT_EQ(a.count, 1u);
    ChunkRange run{};
    EXPECT_TRUE(file->FindMissingRun(0, kSize, run));
    EXPECT_EQ(run.offset, 16384u);
    EXPECT_EQ(run.count, 2u);
    // The run holds chunks 1 and 2 but ends with the data: 17384 bytes, not 32768.
    EXPECT_EQ(run.length, kSize - 16384);
    // Of 16000 to 17000 only the part below 16384 is present, which is 384 bytes.
    EXPECT_EQ(file->CountPresentBytes(16000, 1000), 384u);
    // Presence is kept per chunk, so invalidating one byte makes chunk 0 missing again.
    EXPECT_TRUE(file->InvalidateRange(0, 1));
    EXPECT_FALSE(file->IsRangePresent(0, 1));
    delete file;
}

}  // namespace

namespace {

TEST_F(PartialFileTest, SecondHolderRunsReadOnlyAndAStaleLockIsTakenOver) {
    std::string path = Path("shared.bin");
    std::vector<uint8_t> chunk(16384, 3);
    PartialFile* first = PartialFile::Open(stack_, path.c_str(), kSize, 4);
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->IsReadOnly());
    PartialFile* second = PartialFile::Open(stack_, path.c_str(), kSize, 4);
    ASSERT_NE(second, nullptr);  // the trailer is valid: a reader needs no lock
    EXPECT_TRUE(second->IsReadOnly());
    delete second;
    delete first;

    // A lock file left behind by a holder that died long ago: the next writer takes it over.
    SplitPartialFile* split = SplitPartialFile::Open(stack_, Path("stale.bin").c_str(), kSize, 4);
    ASSERT_NE(split, nullptr);
    delete split;
    std::string lock = Native(Path("stale.bin") + ".lock");
    std::ofstream(lock).close();
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(24));
    // While the lock file cannot be written even a stale one cannot be taken over, so the next
    // open falls back to read-only.
    fs::permissions(lock, fs::perms::owner_read);
    split = SplitPartialFile::Open(stack_, Path("stale.bin").c_str(), kSize, 4);
    ASSERT_NE(split, nullptr);
    EXPECT_TRUE(split->IsReadOnly());
    fs::permissions(lock, fs::perms::owner_all);
    // A read-only object tries for the lock again when it is asked to write; now that the file is
    // writable, the stale lock gives way.
    EXPECT_TRUE(split->WriteChunks(chunk.data(), 0, 16384));
    EXPECT_FALSE(split->IsReadOnly());
    delete split;
    EXPECT_EQ(Bytes(Path("stale.bin") + ".meta")[24], 0x01);
}

}  // namespace
