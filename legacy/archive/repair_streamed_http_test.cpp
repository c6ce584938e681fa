// Repairs of a streamed archive over the real HTTP source and transport, with the HTTP test peer
// as the range server: a bad block of the stored copy is fetched again from the peer, and a peer
// that cannot serve the archive fails the open with the HTTP error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/inode_registry.h"
#include "legacy/archive/archive_record.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/streaming/stored_parts_for_tests.h"
#include "legacy/streaming/transport.h"
#include "legacy/tarvex_api.h"
#include "testing/http_peer.h"
#include "testing/streaming_host.h"
#include "testing/world.h"

namespace {

namespace File = Velmora::File;
namespace Streaming = Velmora::Streaming;
namespace Transport = Velmora::Streaming::Transport;
using legacy_test::Last;

// Both sizes are used twice, by Serve to cut the bytes into parts and by Publish for the
// manifest's block layout, so the two sides agree only while they share these constants.
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kPartSize = 65536;
// One path serves as the manifest key, the precreated unit, the name given to both opens and the
// tail of the expected error text.
const char* const kArchive = "C:\\game\\data\\pieces.tvx";

// Each test calls Serve to put parts on the peer and Publish to enter the archive in the manifest,
// and only then opens kArchive through the streaming layer that SetUp pushed.
class StreamedArchiveOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ZFileGetGlobalOptions()->noRepair = 0;
        good_ = legacy_test::ReadFixture("verified/pieces.tvx");
        // A fatal failure in SetUp skips the test body, but TearDown still runs, with archive_
        // still 0.
        ASSERT_FALSE(good_.empty());
        ASSERT_TRUE(host_.Started());
        ASSERT_TRUE(File::CreateDirectory("C:\\game\\data", false));
        Streaming::SetStreamingEnabled(true);
        ASSERT_TRUE(Streaming::PushStreamingLayer());
    }
    void TearDown() override {
        // The archive is closed while the host and the streaming layer are still up; after a
        // failed open the handle is 0 and there is nothing to close.
        if (archive_) ZFileCloseArchive(archive_);
        host_.Stop();
        Streaming::StreamingShutdown();
    }
    // The peer serves the bytes' stored form (blocks with their digests, in part files).
    void Serve(const std::vector<uint8_t>& bytes, int status = 200) {
        const std::vector<std::string> parts =
            thalgrim::testing::StoredParts(std::string(bytes.begin(), bytes.end()), kBlockSize, kPartSize);
        for (size_t i = 0; i < parts.size(); ++i) {
            // Part i gets the suffix ".i", so the first is /data/pieces.tvx.0, matching the
            // "data/" and "pieces.tvx" that Publish enters. The status applies to every part.
            peer_.Serve("/data/pieces.tvx." + std::to_string(i), thalgrim::testing::HttpPeer::Bytes(parts[i], status));
        }
    }
    void Publish(uint64_t size) {
        Streaming::GetStreamingManifest().AddServer("s1", peer_.Url("/")).maxRetry = 1;
        auto& item = Streaming::GetStreamingManifest().files[Velmora::Inode::GetInodeNumber(kArchive)];
        item.texts[0] = "pieces.tvx";
        item.texts[1] = "data/";
        item.texts[2] = kArchive;
        // This is the length of the plain archive, not of the stored parts with their digests.
        item.size = size;
        item.blockLayout = Streaming::Manifests::BlockLayout{kBlockSize, kPartSize};
        item.present = 1;
        item.stamp = 3;
        ASSERT_NE(host_.PrecreateUnit(kArchive), nullptr);
    }

    // Members are destroyed in reverse order, so the world outlives the host and the peer declared
    // after it.
    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    thalgrim::testing::StreamingStorageHost host_;
    thalgrim::testing::HttpPeer peer_;
    std::vector<uint8_t> good_;
    ZFileArchiveHandle archive_ = 0;
};

// Stores a damaged copy locally, switches the peer to good bytes, then reads the file through the
// archive API and checks that the peer was asked again.
TEST_F(StreamedArchiveOverHttp, ABadBlockIsFetchedAgainFromThePeer) {
    // The expected bytes and where they lie, from the fixture itself.
    ZFileArchiveHandle fixture = 0;
    ASSERT_TRUE(ZFileOpenArchive(legacy_test::FixturePath("verified/pieces.tvx").c_str(), 5, 0, &fixture));
    HZFILE probe = nullptr;
    ASSERT_NE(ZFileOpenFile("Data\\partial.bin", 0, fixture, &probe), 0);
    const System_ZFile::BlockEntry entry = probe->stream->entry;
    std::vector<uint8_t> expected(ZFileGetFileSize(probe));
    uint32_t n = 0;
    ASSERT_TRUE(ZFileReadFile(probe, expected.data(), uint32_t(expected.size()), &n));
    ZFileCloseFile(probe);
    ZFileCloseArchive(fixture);

    // The storage first gets a copy with a bad byte in the file's second block.
    std::vector<uint8_t> damaged = good_;
    // Offset 4096 + 99 = 4195 from the file's start, with a single bit flipped. Serve computes the
    // digests from these damaged bytes, so the download is consistent in itself and the damage
    // shows only when the archive's file is read.
    damaged[entry.position + 4096 + 99] ^= 0x10;
    Serve(damaged);
    // Flipping a bit leaves the length unchanged, so the good size fits both versions.
    Publish(good_.size());
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kArchive, &record, File::MODE_READ)) << Last().message;
    std::vector<uint8_t> copy(good_.size());
    uint32_t count = uint32_t(copy.size());
    ASSERT_TRUE(File::ReadAtEx(record, 0, copy.data(), &count)) << Last().message;
    ASSERT_TRUE(copy == damaged);
    // The range is checked for being local only once pending writes are done.
    ASSERT_TRUE(host_.WaitForWrites());
    ASSERT_EQ(Streaming::IsRangeLocal(record, 0, good_.size()), 1);

    Serve(good_);
    // Dropping the first download's requests leaves the journal to show only what the archive open
    // and the repair cause.
    peer_.ClearJournal();
    ASSERT_TRUE(ZFileOpenArchive(kArchive, 1, ZFILE_OPEN_LOAD_TABLES, &archive_)) << Last().message;
    EXPECT_TRUE(peer_.Journal().empty());  // all local
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile("Data\\partial.bin", 0, archive_, &file), 0) << Last().message;
    std::vector<uint8_t> got(expected.size());
    EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &n)) << Last().message;
    // The local copy was proved damaged above, so matching bytes together with a non-empty journal
    // show that the repair used the peer.
    EXPECT_TRUE(got == expected);
    ZFileCloseFile(file);
    const auto journal = peer_.Journal();
    ASSERT_FALSE(journal.empty());
    for (const auto& request : journal) EXPECT_TRUE(request.HasHeader("Range")) << request.target;
    File::Close(record);
}

TEST_F(StreamedArchiveOverHttp, APeerThatCannotServeTheArchiveFailsTheOpenWithTheHttpError) {
    Serve(good_, 404);
    Publish(good_.size());
    File::StreamRecord* record = nullptr;
    // Opening the stream succeeds even with a peer that answers 404; the error appears only when
    // the archive open needs data.
    ASSERT_TRUE(File::Open(kArchive, &record, File::MODE_READ)) << Last().message;
    EXPECT_FALSE(ZFileOpenArchive(kArchive, 1, 0, &archive_));
    EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_NOT_LOCAL));
    EXPECT_EQ(Last().message, std::string("OpenArchive - HTTP error - ") + kArchive);
    // Shows that the failure followed a real request to the peer.
    EXPECT_FALSE(peer_.Journal().empty());
    File::Close(record);
}

}  // namespace
