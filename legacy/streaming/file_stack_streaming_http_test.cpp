// The streaming layer over the real HTTP source and transport, against the HTTP test peer as the
// range server: the peer serves a file in its stored form (blocks with their MD5 digests, cut
// into part files) and answers byte ranges with 206.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/inode_registry.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/streaming/stored_parts_for_tests.h"
#include "legacy/streaming/transport.h"
#include "platform/core/world.h"
#include "testing/http_peer.h"
#include "testing/streaming_host.h"
#include "testing/world.h"

namespace {

namespace File = Velmora::File;
namespace Streaming = Velmora::Streaming;
namespace Transport = Velmora::Streaming::Transport;

constexpr uint32_t kChunk = 16384;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kPartSize = 65536;  // four chunks per part file
constexpr uint64_t kStoredBlock = kBlockSize + 32;
const char* const kLocalPath = "C:\\game\\data\\big.bin";

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

// The stored form of the file, cut into part files.
std::vector<std::string> StoredParts(const std::vector<uint8_t>& bytes) {
    return thalgrim::testing::StoredParts(std::string(bytes.begin(), bytes.end()), kBlockSize, kPartSize);
}

class StreamingOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        legacy_test::ShortenPauses();
        ASSERT_TRUE(host_.Started());
        ASSERT_TRUE(File::CreateDirectory("C:\\game\\data", false));
        Streaming::SetStreamingEnabled(true);
        ASSERT_TRUE(Streaming::PushStreamingLayer());
    }
    void TearDown() override {
        host_.Stop();
        Streaming::StreamingShutdown();
        Transport::GetSettings().user.clear();
        Transport::GetSettings().password.clear();
        legacy_test::RestorePauses();
    }
    // The manifest's one server and one file with block checks, served by the peer.
    Streaming::Manifests::ServerItem& Publish(thalgrim::testing::HttpPeer& peer, const std::vector<uint8_t>& bytes) {
        const std::vector<std::string> parts = StoredParts(bytes);
        for (size_t i = 0; i < parts.size(); ++i) {
            peer.Serve("/data/big.bin." + std::to_string(i), thalgrim::testing::HttpPeer::Bytes(parts[i]));
        }
        Streaming::Manifests::ServerItem& server = Streaming::GetStreamingManifest().AddServer("s1", peer.Url("/"));
        auto& item = Streaming::GetStreamingManifest().files[Velmora::Inode::GetInodeNumber(kLocalPath)];
        item.texts[0] = "big.bin";
        item.texts[1] = "data/";
        item.texts[2] = kLocalPath;
        item.size = bytes.size();
        item.blockLayout = Streaming::Manifests::BlockLayout{kBlockSize, kPartSize};
        item.present = 1;
        item.stamp = 3;
        EXPECT_NE(host_.PrecreateUnit(kLocalPath), nullptr);
        return server;
    }
    // Reads the whole file through the layer in pieces of `piece` bytes.
    static bool ReadAll(File::StreamRecord* record, uint64_t size, uint32_t piece, std::vector<uint8_t>* out) {
        out->assign(size, 0);
        for (uint64_t at = 0; at < size; at += piece) {
            uint32_t count = uint32_t(std::min<uint64_t>(piece, size - at));
            if (!File::ReadAtEx(record, int64_t(at), out->data() + at, &count) || count == 0) return false;
        }
        return true;
    }
    // The file bytes [begin, end) that a ranged request of a part file asked for.
    static std::pair<uint64_t, uint64_t> FileRange(const thalgrim::testing::HttpReceived& r, uint64_t size,
                                                   const std::vector<std::string>& parts) {
        const size_t dot = r.target.rfind('.');
        const uint64_t part = std::stoull(r.target.substr(dot + 1));
        unsigned long long first = 0, last = 0;
        EXPECT_EQ(std::sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last), 2) << r.Header("Range");
        EXPECT_EQ(first % kStoredBlock, 0u) << "a range starts at a block";
        const uint64_t begin = part * kPartSize + first / kStoredBlock * kBlockSize;
        uint64_t end = part * kPartSize + (last + 1) / kStoredBlock * kBlockSize;
        if (last + 1 == parts[part].size()) end = std::min<uint64_t>(size, (part + 1) * kPartSize);
        return {begin, end};
    }

    thalgrim::testing::ScopedWorld world_;
    thalgrim::testing::StreamingStorageHost host_;
};

TEST_F(StreamingOverHttp, AManifestFileReadsBackEqualThroughWholeChunkRanges) {
    thalgrim::testing::HttpPeer peer;
    const std::vector<uint8_t> bytes = Pattern(5 * kChunk + 777);
    Publish(peer, bytes);
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kLocalPath, &record, File::MODE_READ)) << legacy_test::Last().message;
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadAll(record, bytes.size(), 10000, &got)) << legacy_test::Last().message;
    EXPECT_TRUE(got == bytes);

    const std::vector<std::string> parts = StoredParts(bytes);
    const auto journal = peer.Journal();
    ASSERT_FALSE(journal.empty());
    for (const auto& request : journal) {
        EXPECT_EQ(request.method, "GET");
        ASSERT_TRUE(request.HasHeader("Range")) << request.target;
        const auto [begin, end] = FileRange(request, bytes.size(), parts);
        EXPECT_EQ(begin % kChunk, 0u) << request.target << " " << request.Header("Range");
        EXPECT_TRUE(end % kChunk == 0 || end == bytes.size()) << request.target << " " << request.Header("Range");
    }

    // Once written behind, the file reads again without a request.
    ASSERT_TRUE(host_.WaitForWrites());
    peer.ClearJournal();
    ASSERT_TRUE(ReadAll(record, bytes.size(), 30000, &got));
    EXPECT_TRUE(got == bytes);
    EXPECT_TRUE(peer.Journal().empty());
    EXPECT_TRUE(File::Close(record));
}

TEST_F(StreamingOverHttp, ABadBlockDigestIsFetchedAgain) {
    thalgrim::testing::HttpPeer peer;
    const std::vector<uint8_t> bytes = Pattern(2 * kChunk);
    Publish(peer, bytes);
    std::string corrupt = StoredParts(bytes)[0];
    corrupt[kBlockSize] = corrupt[kBlockSize] == '0' ? '1' : '0';  // the first block's digest
    peer.ServeSequence("/data/big.bin.0", {thalgrim::testing::HttpPeer::Bytes(corrupt),
                                           thalgrim::testing::HttpPeer::Bytes(StoredParts(bytes)[0])});
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kLocalPath, &record, File::MODE_READ));
    std::vector<uint8_t> got(kChunk);
    ASSERT_TRUE(File::ReadAt(record, 0, got.data(), kChunk)) << legacy_test::Last().message;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    const auto journal = peer.Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].Header("Range"), journal[1].Header("Range"));
    File::Close(record);
}

TEST_F(StreamingOverHttp, ARetryLimitOfZeroFailsWithUnknownError) {
    thalgrim::testing::HttpPeer peer;
    const std::vector<uint8_t> bytes = Pattern(kChunk);
    Publish(peer, bytes).maxRetry = 0;
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kLocalPath, &record, File::MODE_READ));
    std::vector<uint8_t> got(100);
    EXPECT_FALSE(File::ReadAt(record, 0, got.data(), 100));
    bool unknown = false;
    for (const auto* e = File::GetErrorRecord()->chain; e; e = e->older) {
        if (std::string(e->message).rfind("Unknown error - ", 0) == 0 && e->category == Transport::kCategoryTransport) {
            unknown = true;
        }
    }
    EXPECT_TRUE(unknown) << legacy_test::Last().message;
    EXPECT_TRUE(legacy_test::ChainHolds(
        "Velmora::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: offset 0 amount 100"));
    EXPECT_TRUE(peer.Journal().empty());
    File::Close(record);
}

TEST_F(StreamingOverHttp, CredentialsNeverReachAPlainHttpPeer) {
    thalgrim::testing::HttpPeer peer;
    const std::vector<uint8_t> bytes = Pattern(kChunk);
    Publish(peer, bytes);
    Transport::GetSettings().user = "player";
    Transport::GetSettings().password = "secret";
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kLocalPath, &record, File::MODE_READ));
    std::vector<uint8_t> got(kChunk);
    EXPECT_FALSE(File::ReadAt(record, 0, got.data(), kChunk));
    for (const auto& request : peer.Journal()) EXPECT_FALSE(request.HasHeader("Authorization"));
    File::Close(record);
}

TEST_F(StreamingOverHttp, CredentialsGoToAnHttpsPeer) {
    thalgrim::testing::HttpPeer peer(true);
    platform::world::Set("wininet.ca_bundle", peer.CaPem());
    const std::vector<uint8_t> bytes = Pattern(kChunk + 5);
    Publish(peer, bytes);
    Transport::GetSettings().user = "player";
    Transport::GetSettings().password = "secret";
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(kLocalPath, &record, File::MODE_READ));
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadAll(record, bytes.size(), 7000, &got)) << legacy_test::Last().message;
    EXPECT_TRUE(got == bytes);
    const auto journal = peer.Journal();
    ASSERT_FALSE(journal.empty());
    for (const auto& request : journal) EXPECT_EQ(request.Header("Authorization"), "Basic cGxheWVyOnNlY3JldA==");
    File::Close(record);
}

}  // namespace
