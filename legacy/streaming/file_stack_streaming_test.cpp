#include "legacy/streaming/file_stack_streaming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/inode_registry.h"
#include "foundation/layer_chain.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/file_record.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/tarvex_api.h"
#include "platform/core/faults.h"
#include "testing/streaming_host.h"
#include "testing/world.h"

namespace {

namespace File = Velmora::File;
namespace Streaming = Velmora::Streaming;
namespace Storage = Velmora::Storage;

constexpr uint32_t kChunk = 16384;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

// Stands in for the remote servers: the file's bytes, and every range asked for.
class FakeRemote : public Storage::StorageSource {
public:
    explicit FakeRemote(std::vector<uint8_t> bytes) : StorageSource(Storage::kSourceHttp), bytes_(std::move(bytes)) {}
    bool Read(void* buffer, uint64_t offset, uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reads.emplace_back(offset, length);
        if (offset + length > bytes_.size()) return false;
        std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool TrimPresentFront(Storage::ChunkRange&) override { return false; }
    bool MeasureMissingRun(Storage::ChunkRange&) override { return false; }
    bool AlignRange(Storage::ChunkRange&) override { return false; }
    std::vector<std::pair<uint64_t, uint64_t>> Reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

class StreamingLayer : public ::testing::Test {
protected:
    void SetUp() override {
        legacy_test::ShortenPauses();
        ASSERT_TRUE(host_.Started());
        ASSERT_TRUE(File::CreateDirectory("C:\\game\\sub", false));
        Streaming::SetStreamingEnabled(true);
        ASSERT_TRUE(Streaming::PushStreamingLayer());
    }
    void TearDown() override {
        platform::faults::Clear();
        host_.Stop();
        Streaming::StreamingShutdown();
        EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
        Streaming::SetStreamedWritesAllowed(false);
        Streaming::SetStreamedWritesRecordOnly(false);
        legacy_test::RestorePauses();
    }
    // A manifest entry (size 0: a folder), present, and its unit made as the host does.
    Velmora::Streaming::Manifests::FileItem& AddFile(const std::string& path, uint64_t size, bool unit = true) {
        const uint32_t id = Velmora::Inode::GetInodeNumber(path.c_str());
        auto& item = Streaming::GetStreamingManifest().files[id];
        item.texts[0] = path.substr(path.rfind('\\') + 1);
        item.texts[2] = path;
        item.size = size;
        item.present = 1;
        item.stamp = 7;
        if (unit && size) {
            EXPECT_NE(host_.PrecreateUnit(path.c_str()), nullptr);
        }
        return item;
    }
    // Opens the path through the layer and gives its unit a fake remote with the bytes.
    File::StreamRecord* OpenStreamed(const std::string& path, const std::vector<uint8_t>& bytes,
                                     FakeRemote** remote = nullptr, uint32_t mode = 0x1) {
        File::StreamRecord* record = nullptr;
        EXPECT_TRUE(File::Open(path.c_str(), &record, mode)) << legacy_test::Last().message;
        if (!record) return nullptr;
        Storage::StorageUnitRef unit(Velmora::Inode::GetInodeNumber(path.c_str()), false);
        EXPECT_TRUE(unit);
        auto* fake = new FakeRemote(bytes);
        unit->SetHttpSource(fake);
        if (remote) *remote = fake;
        return record;
    }
    static std::string Native(thalgrim::testing::ScopedWorld& world, const char16_t* path) {
        return world.NativePath(path);
    }

    thalgrim::testing::ScopedWorld world_;
    thalgrim::testing::StreamingStorageHost host_;
};

TEST_F(StreamingLayer, ReadsFetchMissingChunksAndServeThemLocallyAfterwards) {
    const std::string path = "C:\\game\\data.bin";
    const std::vector<uint8_t> bytes = Pattern(3 * kChunk + 1000, 1);
    AddFile(path, bytes.size());
    FakeRemote* remote = nullptr;
    File::StreamRecord* record = OpenStreamed(path, bytes, &remote);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(Streaming::IsStreamed(record));
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, bytes.size()), 0);

    // An unaligned piece inside chunk 1, then the whole file, then past the end.
    std::vector<uint8_t> got(bytes.size() + 50);
    uint32_t count = 100;
    ASSERT_TRUE(File::ReadAtEx(record, kChunk + 5, got.data(), &count)) << legacy_test::Last().message;
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100),
              std::vector<uint8_t>(bytes.begin() + kChunk + 5, bytes.begin() + kChunk + 105));
    count = uint32_t(bytes.size() + 50);
    ASSERT_TRUE(File::ReadAtEx(record, 0, got.data(), &count)) << legacy_test::Last().message;
    EXPECT_EQ(count, bytes.size());  // cut at the end of the file
    got.resize(count);
    EXPECT_EQ(got, bytes);
    count = 10;
    EXPECT_FALSE(File::ReadAtEx(record, int64_t(bytes.size()), got.data(), &count));

    // Every remote read was of whole chunks (the last one up to the end of the file).
    for (const auto& [offset, length] : remote->Reads()) {
        EXPECT_EQ(offset % kChunk, 0u);
        EXPECT_TRUE(length % kChunk == 0 || offset + length == bytes.size()) << offset << "+" << length;
    }
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, bytes.size()), 1);
    const size_t remoteReads = remote->Reads().size();
    count = uint32_t(bytes.size());
    ASSERT_TRUE(File::ReadAtEx(record, 0, got.data(), &count));
    EXPECT_EQ(remote->Reads().size(), remoteReads);  // served from the partial file
    EXPECT_EQ(got, bytes);

    // Sequential reads of streamed records are not served; repair's invalidation makes the
    // range missing again.
    EXPECT_FALSE(File::Read(record, got.data(), 10));
    EXPECT_TRUE(Streaming::InvalidateStreamRange(record, kChunk, kChunk));
    EXPECT_EQ(Streaming::IsRangeLocal(record, kChunk, 10), 0);
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, 10), 1);
    EXPECT_TRUE(File::Close(record));
}

// Reads of one file on several threads meet in its one unit; each gets the file's bytes.
TEST_F(StreamingLayer, ConcurrentReadsOfOneFileAllGetItsBytes) {
    const std::string path = "C:\\game\\busy.bin";
    const std::vector<uint8_t> bytes = Pattern(12 * kChunk + 333, 7);
    AddFile(path, bytes.size());
    File::StreamRecord* record = OpenStreamed(path, bytes);
    ASSERT_NE(record, nullptr);
    std::vector<std::vector<uint8_t>> got(4);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < got.size(); ++t) {
        readers.emplace_back([&, t] {
            const uint32_t piece = uint32_t(5000 + t * 7001);
            got[t].assign(bytes.size(), 0);
            for (uint64_t at = 0; at < bytes.size(); at += piece) {
                uint32_t count = uint32_t(std::min<uint64_t>(piece, bytes.size() - at));
                if (!File::ReadAtEx(record, int64_t(at), got[t].data() + at, &count)) break;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& one : got) EXPECT_TRUE(one == bytes);
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, bytes.size()), 1);
    File::Close(record);
}

// A file the archive library opens from disk is local where its unit holds the bytes.
TEST_F(StreamingLayer, ArchiveLibraryFilesOnDiskAreLocalOnceFetched) {
    const std::string path = "C:\\game\\loose.bin";
    const std::vector<uint8_t> bytes = Pattern(2 * kChunk + 10, 8);
    AddFile(path, bytes.size());
    File::StreamRecord* record = OpenStreamed(path, bytes);
    ASSERT_NE(record, nullptr);
    HZFILE file = nullptr;
    ASSERT_EQ(ZFileOpenFile(path.c_str(), ZFILE_LOOKUP_DISK_FIRST | ZFILE_LOOKUP_DISK_ONLY, 0, &file), 2)
        << legacy_test::Last().message;
    EXPECT_EQ(Streaming::IsArchiveFileLocal(file), 0);
    EXPECT_EQ(Streaming::IsArchiveRangeLocal(file, 0, 100), 0);
    std::vector<uint8_t> got(bytes.size());
    uint32_t read = 0;
    ASSERT_TRUE(ZFileReadFile(file, got.data(), 100, &read));
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_EQ(Streaming::IsArchiveRangeLocal(file, 0, 100), 1);
    EXPECT_EQ(Streaming::IsArchiveRangeLocal(file, kChunk, 100), 0);
    EXPECT_EQ(Streaming::IsArchiveFileLocal(file), 0);
    ZFileSetFilePointer(file, 0);
    ASSERT_TRUE(ZFileReadFile(file, got.data(), uint32_t(bytes.size()), &read));
    EXPECT_TRUE(got == bytes);
    ASSERT_TRUE(host_.WaitForWrites());
    EXPECT_EQ(Streaming::IsArchiveFileLocal(file), 1);
    EXPECT_EQ(Streaming::IsArchiveRangeLocal(file, 0, bytes.size()), 1);
    ZFileCloseFile(file);
    File::Close(record);
}

TEST_F(StreamingLayer, OpensOfOnePathShareOneRecordUntilTheLastClose) {
    const std::string path = "C:\\game\\shared.bin";
    const std::vector<uint8_t> bytes = Pattern(kChunk, 2);
    AddFile(path, bytes.size());
    File::StreamRecord* first = OpenStreamed(path, bytes);
    File::StreamRecord* second = nullptr;
    ASSERT_TRUE(File::Open("c:/GAME/shared.bin", &second, 0x1));  // another spelling of the path
    EXPECT_EQ(first, second);
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 1u);
    EXPECT_TRUE(File::Close(first));
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 1u);
    std::vector<uint8_t> got(bytes.size());
    EXPECT_TRUE(File::ReadAt(second, 0, got.data(), uint32_t(got.size())));
    EXPECT_EQ(got, bytes);
    File::FileInfo info{};
    ASSERT_TRUE(File::GetOpenFileInfo(second, &info));
    EXPECT_EQ(info.size, bytes.size());
    EXPECT_EQ(info.attributes, File::ATTRIBUTE_PLAIN_FILE);
    EXPECT_EQ(File::GetFileInfoPtr(second)->size, bytes.size());  // the record's own description
    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
}

TEST_F(StreamingLayer, OpenChoosesTheStorageFormAndFailsWhenItCannotBeOpened) {
    const std::vector<uint8_t> bytes = Pattern(2 * kChunk, 3);
    AddFile("C:\\game\\single.bin", bytes.size());
    AddFile("C:\\game\\split.bin", bytes.size());
    File::StreamRecord* single = OpenStreamed("C:\\game\\single.bin", bytes);
    File::StreamRecord* split = OpenStreamed("C:\\game\\split.bin", bytes, nullptr, 0x1 | Streaming::kSplitPartialFileMode);
    ASSERT_TRUE(single && split);
    EXPECT_FALSE(std::filesystem::exists(Native(world_, u"C:\\game\\single.bin.meta")));
    EXPECT_TRUE(std::filesystem::exists(Native(world_, u"C:\\game\\split.bin.meta")));
    File::Close(single);
    File::Close(split);

    // No unit made by the host: not streamed, the open goes down (and finds nothing on disk).
    AddFile("C:\\game\\nounit.bin", 100, false);
    File::StreamRecord* record = nullptr;
    EXPECT_FALSE(File::Open("C:\\game\\nounit.bin", &record, 0x1001));

    // A partial file that cannot be made fails the open; it does not fall back to a local copy.
    AddFile("C:\\game\\blocked.bin", 100);
    platform::faults::Arm("CreateFileW", 0, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(File::Open("C:\\game\\blocked.bin", &record, 0x1));
    platform::faults::Clear();
    EXPECT_TRUE(legacy_test::ChainHolds("FileStack_Streaming::StreamingOpen - Unable to open the storage file"));
    EXPECT_EQ(File::GetErrorRecord()->chain->category, Streaming::kStreamingOpenErrorCategory);
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);

    // An exception below the layer (a failed allocation) fails the open with the layer's error
    // instead of leaving it; the next open works.
    AddFile("C:\\game\\thrown.bin", 100);
    platform::faults::ArmAction("CreateFileW", 1, [] { throw std::bad_alloc(); });
    EXPECT_FALSE(File::Open("C:\\game\\thrown.bin", &record, 0x1));
    platform::faults::Clear();
    EXPECT_EQ(File::GetErrorRecord()->chain->category, Streaming::kStreamingOpenErrorCategory);
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
    File::StreamRecord* again = OpenStreamed("C:\\game\\thrown.bin", Pattern(100, 4));
    ASSERT_NE(again, nullptr);
    File::Close(again);
}

TEST_F(StreamingLayer, PathQueriesAndDeletesAnswerFromTheManifest) {
    AddFile("C:\\game\\remote.bin", 5000);
    AddFile("C:\\game\\folder", 0);
    EXPECT_EQ(File::GetPathType("C:\\game\\remote.bin"), File::KIND_FILE);
    EXPECT_EQ(File::GetPathType("C:\\game\\folder"), File::KIND_DIRECTORY);
    EXPECT_EQ(File::GetPathType("C:\\game\\sub"), File::KIND_DIRECTORY);  // from the disk below
    EXPECT_EQ(File::GetPathType("C:\\game\\none.bin"), File::KIND_NOTHING);

    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo("C:\\game\\remote.bin", &info));
    EXPECT_EQ(info.size, 5000u);
    EXPECT_EQ(info.kind, File::KIND_FILE);

    // A local partial copy exists once the file was opened; its info keeps the manifest size.
    File::StreamRecord* record = OpenStreamed("C:\\game\\remote.bin", Pattern(5000, 4));
    ASSERT_NE(record, nullptr);
    File::Close(record);
    ASSERT_TRUE(File::GetFileInfo("C:\\game\\remote.bin", &info));
    EXPECT_EQ(info.size, 5000u);

    // Deleting a streamed path succeeds and changes nothing; other paths are deleted below.
    const std::string partial = Native(world_, u"C:\\game\\remote.bin");
    const auto before = std::filesystem::file_size(partial);
    EXPECT_TRUE(File::Delete("C:\\game\\remote.bin"));
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_EQ(std::filesystem::file_size(partial), before);
    EXPECT_EQ(File::GetPathType("C:\\game\\remote.bin"), File::KIND_FILE);
    std::ofstream(Native(world_, u"C:\\game\\local.txt")) << "x";
    EXPECT_TRUE(File::Delete("C:\\game\\local.txt"));
    EXPECT_FALSE(std::filesystem::exists(Native(world_, u"C:\\game\\local.txt")));
}

TEST_F(StreamingLayer, ListingsMergeLocalNamesWithTheManifest) {
    std::ofstream(Native(world_, u"C:\\game\\local.txt")) << "x";
    std::ofstream(Native(world_, u"C:\\game\\both.bin")) << "x";
    AddFile("C:\\game\\both.bin", 10, false);
    AddFile("C:\\game\\remote.bin", 10, false);
    AddFile("C:\\game\\deep\\inner\\file.bin", 10, false);
    AddFile("C:\\game\\sub\\x.bin", 10, false);
    AddFile("C:\\game\\empty.dir", 0, false);  // size 0: not listed as a file
    AddFile("C:\\other\\elsewhere.bin", 10, false);
    // Names Windows would resolve to another file, or to a device, are not listed.
    for (const char* unsafe : {"C:\\game\\trail.bin.", "C:\\game\\NUL", "C:\\game\\aux.txt\\x.bin",
                               "C:\\game\\s:t\\x.bin", "C:\\game\\space \\x.bin"}) {
        AddFile(unsafe, 10, false);
    }
    std::vector<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(File::EnumerateDirectory("C:/game", &seen, [](const File::DirectoryEntry& e) {
        static_cast<std::vector<std::pair<std::string, bool>>*>(e.context)->emplace_back(e.name, e.isDirectory != 0);
        return true;
    }, 0));
    const std::vector<std::pair<std::string, bool>> want = {
        {"both.bin", false}, {"deep", true}, {"local.txt", false}, {"remote.bin", false}, {"sub", true}};
    EXPECT_EQ(seen, want);

    // A callback that stops the listing makes it fail.
    int calls = 0;
    EXPECT_FALSE(File::EnumerateDirectory("C:\\game", &calls, [](const File::DirectoryEntry& e) {
        ++*static_cast<int*>(e.context);
        return false;
    }, 0));
    EXPECT_EQ(calls, 1);
}

TEST_F(StreamingLayer, StreamedWritesNeedTheHostsPermission) {
    const std::vector<uint8_t> bytes = Pattern(2 * kChunk, 5);
    AddFile("C:\\game\\written.bin", bytes.size());
    File::StreamRecord* record = OpenStreamed("C:\\game\\written.bin", bytes);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(File::WriteAt(record, 0, bytes.data(), kChunk));
    Streaming::SetStreamedWritesAllowed(true);
    Streaming::SetStreamedWritesRecordOnly(true);
    EXPECT_TRUE(File::WriteAt(record, kChunk, bytes.data(), kChunk));
    EXPECT_EQ(Streaming::IsRangeLocal(record, kChunk, kChunk), 1);
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, kChunk), 0);
    Streaming::SetStreamedWritesRecordOnly(false);
    EXPECT_TRUE(File::WriteAt(record, 0, bytes.data(), kChunk));
    EXPECT_EQ(Streaming::IsRangeLocal(record, 0, kChunk), 1);
    File::Close(record);
}

TEST_F(StreamingLayer, ShutdownTakesTheLayerOffAndFreesWhatIsStillOpen) {
    const std::vector<uint8_t> bytes = Pattern(kChunk, 6);
    AddFile("C:\\game\\left.bin", bytes.size());
    ASSERT_NE(OpenStreamed("C:\\game\\left.bin", bytes), nullptr);  // never closed
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 1u);
    host_.Stop();
    Streaming::StreamingShutdown();
    EXPECT_FALSE(Streaming::StreamingEnabled());
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
    File::StackRef top;
    File::GetCurrentStack(top);
    EXPECT_NE(static_cast<const void*>(top.Get()->table), Streaming::StreamingLayerIdentity());
    EXPECT_EQ(Streaming::FindFile(Velmora::Inode::GetInodeNumber("C:\\game\\left.bin")), nullptr);
    // Nothing streams any more: the disk below answers (the partial file is there).
    EXPECT_EQ(Streaming::IsRangeLocal(nullptr, 0, 1), 1);
    Streaming::RemoveStreamingLayer();  // not on the stack: nothing
}

}  // namespace
