// Repairs of an archive that lies on a streamed path: the bad bytes are invalidated in the
// streaming storage, fetched again from the source and read back. The source is a stand-in that
// serves one set of bytes first (the damaged copy the storage then holds) and the good ones after.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/file.h"
#include "foundation/file_logger.h"
#include "foundation/inode_registry.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/repair_log_for_tests.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/transport.h"
#include "legacy/tarvex_api.h"
#include "testing/fresh_process.h"
#include "testing/streaming_host.h"
#include "testing/world.h"

namespace {

namespace File = Velmora::File;
namespace Streaming = Velmora::Streaming;
namespace Storage = Velmora::Storage;
using legacy_test::Last;
using namespace Velmora::Tarvex;

constexpr uint32_t kChunk = 16384;
const char* const kArchive = "C:\\game\\pieces.tvx";

// The remote copy of the archive. A failing source reports what the transport reports: an error
// of the transport's category on the calling thread.
class StandInSource : public Storage::StorageSource {
public:
    explicit StandInSource(std::vector<uint8_t> bytes) : StorageSource(Storage::kSourceHttp), bytes_(std::move(bytes)) {}
    bool Read(void* buffer, uint64_t offset, uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reads_.emplace_back(offset, length);
        if (failing_ || offset + length > bytes_.size()) {
            File::SetError(5, "DownloadURL - stand-in transfer failed", Streaming::Transport::kCategoryTransport);
            return false;
        }
        std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool TrimPresentFront(Storage::ChunkRange&) override { return false; }
    bool MeasureMissingRun(Storage::ChunkRange&) override { return false; }
    bool AlignRange(Storage::ChunkRange&) override { return false; }

    void Serve(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ = std::move(bytes);
    }
    void Fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = true;
    }
    size_t ReadCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_.size();
    }
    // Whether some read since `from` covered the byte at `at`.
    bool Fetched(uint64_t at, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < reads_.size(); ++i) {
            if (reads_[i].first <= at && at < reads_[i].first + reads_[i].second) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    bool failing_ = false;
    std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

bool ChainMentions(const std::string& text) {
    const File::ErrorRecord* record = File::GetErrorRecord();
    for (const Velmora::Debug::ErrorInfo* e = record ? record->chain : nullptr; e; e = e->older) {
        if (std::string(e->message).find(text) != std::string::npos) return true;
    }
    return false;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class StreamedArchiveRepair : public ::testing::Test {
protected:
    void SetUp() override {
        ZFileGetGlobalOptions()->noRepair = 0;
        good_ = legacy_test::ReadFixture("verified/pieces.tvx");
        ASSERT_GT(good_.size(), kChunk + 4096);  // two chunks at least
        ASSERT_TRUE(host_.Started());
        ASSERT_TRUE(File::CreateDirectory("C:\\game", false));
        Streaming::SetStreamingEnabled(true);
        ASSERT_TRUE(Streaming::PushStreamingLayer());
    }
    void TearDown() override {
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
        if (record_) File::Close(record_);
        host_.Stop();
        Streaming::StreamingShutdown();
    }

    // Enters the archive in the manifest, makes its unit and opens it, with the source serving
    // `stored`; with `fetchAll`, every chunk is fetched and stored. The source then serves
    // `remote`.
    StandInSource* Stage(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& remote, bool fetchAll = true,
                         const char* path = kArchive) {
        const std::string native = path;
        const uint32_t id = Velmora::Inode::GetInodeNumber(path);
        auto& item = Streaming::GetStreamingManifest().files[id];
        item.texts[0] = native.substr(native.rfind('\\') + 1);
        item.texts[2] = native;
        item.size = stored.size();
        item.present = 1;
        item.stamp = 7;
        EXPECT_NE(host_.PrecreateUnit(path), nullptr);
        if (record_) File::Close(record_);
        record_ = nullptr;
        EXPECT_TRUE(File::Open(path, &record_, 0x1)) << Last().message;
        if (!record_) return nullptr;
        Storage::StorageUnitRef unit(id, false);
        auto* source = new StandInSource(stored);
        unit->SetHttpSource(source);
        if (fetchAll) {
            std::vector<uint8_t> got(stored.size());
            uint32_t count = uint32_t(got.size());
            EXPECT_TRUE(File::ReadAtEx(record_, 0, got.data(), &count)) << Last().message;
            EXPECT_TRUE(got == stored);
            EXPECT_TRUE(host_.WaitForWrites());
            EXPECT_EQ(Streaming::IsRangeLocal(record_, 0, stored.size()), 1);
        }
        source->Serve(remote);
        return source;
    }
    bool Open(uint32_t flags, ZFileArchiveHandle* h, const char* path = kArchive) {
        *h = 0;
        const bool ok = ZFileOpenArchive(path, 1, flags, h);
        if (*h) opened_.push_back(*h);
        return ok;
    }
    // The contents and block entry of a file of the fixture, read from the fixture itself.
    std::vector<uint8_t> FixtureFile(const char* name, System_ZFile::BlockEntry* entry) {
        ZFileArchiveHandle h = 0;
        EXPECT_TRUE(ZFileOpenArchive(legacy_test::FixturePath("verified/pieces.tvx").c_str(), 5, 0, &h));
        HZFILE file = nullptr;
        EXPECT_NE(ZFileOpenFile(name, 0, h, &file), 0) << Last().message;
        std::vector<uint8_t> bytes;
        if (file) {
            *entry = file->stream->entry;
            bytes.resize(ZFileGetFileSize(file));
            uint32_t got = 0;
            EXPECT_TRUE(ZFileReadFile(file, bytes.data(), uint32_t(bytes.size()), &got)) << Last().message;
            ZFileCloseFile(file);
        }
        ZFileCloseArchive(h);
        return bytes;
    }

    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    thalgrim::testing::StreamingStorageHost host_;
    std::vector<uint8_t> good_;
    File::StreamRecord* record_ = nullptr;
    std::vector<ZFileArchiveHandle> opened_;
};

// A stored header that fails its MD5 is invalidated, fetched again and verified, and the archive
// opens with its files readable.
TEST_F(StreamedArchiveRepair, ADamagedHeaderIsFetchedAgainAndTheArchiveOpens) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        System_ZFile::BlockEntry entry{};
        const std::vector<uint8_t> exact = FixtureFile("Data\\exact.bin", &entry);
        std::vector<uint8_t> damaged = good_;
        damaged[80] ^= 0x21;
        StandInSource* source = Stage(damaged, good_);
        ASSERT_NE(source, nullptr);
        const size_t before = source->ReadCount();
        ZFileArchiveHandle h = 0;
        ASSERT_TRUE(Open(ZFILE_OPEN_LOAD_TABLES, &h)) << Last().message;
        EXPECT_TRUE(source->Fetched(80, before));
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\exact.bin", 0, h, &file), 0) << Last().message;
        std::vector<uint8_t> got(exact.size());
        uint32_t n = 0;
        EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &n)) << Last().message;
        EXPECT_TRUE(got == exact);
        ZFileCloseFile(file);
        // The storage now holds the good header.
        ASSERT_TRUE(host_.WaitForWrites());
        uint8_t header[System_ZFile::kHeaderSizeV3];
        uint32_t count = sizeof header;
        ASSERT_TRUE(File::ReadAtEx(record_, 0, header, &count));
        EXPECT_EQ(std::memcmp(header, good_.data(), sizeof header), 0);

        const std::string log = repairLog.Text();
        for (const char* line : {"Detected Tarvex v3 header error: file = ", "Repaired bad section: file = ",
                                 "Successfully re-read and verify the bad tvx header: file = "}) {
            EXPECT_EQ(Count(log, line), 1u) << line << " in\n" << log;
        }
        EXPECT_EQ(Count(log, "Failed"), 0u) << log;
        Velmora::Log::Shutdown();
    });
}

// The fetched header reads back as version 1: the reread is tried three times without a word,
// the header is not taken and the open fails as for any archive without a header.
TEST_F(StreamedArchiveRepair, AHeaderThatReadsBackAsVersion1IsRetriedSilently) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        std::vector<uint8_t> damaged = good_;
        damaged[80] ^= 0x21;
        std::vector<uint8_t> version1 = good_;
        version1[12] = 1;
        version1[13] = 0;
        StandInSource* source = Stage(damaged, version1);
        ASSERT_NE(source, nullptr);
        const size_t before = source->ReadCount();
        ZFileArchiveHandle h = 0;
        EXPECT_FALSE(Open(0, &h));
        EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_NOT_ARCHIVE)) << Last().message;
        EXPECT_TRUE(source->Fetched(80, before));  // invalidated and fetched again
        EXPECT_FALSE(ChainMentions("Failed to re-read and verify the bad tvx header"));
        EXPECT_TRUE(ChainMentions("Failed to validate archive header hash"));

        const std::string log = repairLog.Text();
        EXPECT_EQ(Count(log, "Detected Tarvex v3 header error: file = "), 1u) << log;
        EXPECT_EQ(Count(log, "Repaired bad section: file = "), 1u) << log;
        EXPECT_EQ(Count(log, "re-read and verify the bad tvx header"), 0u) << log;
        Velmora::Log::Shutdown();
    });
}

// With the flag that asks for a repair where no header is found, a header whose magic was damaged
// in the storage is fetched again once and then found. Without it the search ends at the data's
// end with "not an archive", whatever transfer errors earlier calls of the thread left behind.
TEST_F(StreamedArchiveRepair, AMissingHeaderIsFetchedAgainWhenTheOpenAsksForIt) {
    std::vector<uint8_t> damaged = good_;
    damaged[1] ^= 0x01;
    StandInSource* source = Stage(damaged, good_);
    ASSERT_NE(source, nullptr);
    ZFileArchiveHandle h = 0;
    File::SetError(5, "DownloadURL - an earlier transfer failed", Streaming::Transport::kCategoryTransport);
    EXPECT_FALSE(Open(ZFILE_OPEN_LOAD_TABLES, &h));  // not asked: no header anywhere
    EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_NOT_ARCHIVE));
    const size_t before = source->ReadCount();
    ASSERT_TRUE(Open(ZFILE_OPEN_LOAD_TABLES | uint32_t(System_ZFile::OPEN_REPAIR_MISSING_HEADER), &h))
        << Last().message;
    EXPECT_TRUE(source->Fetched(1, before));
    EXPECT_EQ(System_ZFile::GetArchivePtr(false, h)->archiveOffset, 0u);
}

// A block of a file that fails its MD5 piece: the block and its table entry are invalidated,
// fetched again, and the read returns the file's bytes.
TEST_F(StreamedArchiveRepair, ADamagedBlockIsFetchedAgainAndReadsBack) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        System_ZFile::BlockEntry entry{};
        const std::vector<uint8_t> exact = FixtureFile("Data\\exact.bin", &entry);
        ASSERT_EQ(exact.size(), 3u * 4096);
        const uint64_t bad = entry.position + 4096 + 10;  // the archive starts at 0
        ASSERT_LT(bad, good_.size());
        std::vector<uint8_t> damaged = good_;
        damaged[bad] ^= 0x5A;
        StandInSource* source = Stage(damaged, good_);
        ASSERT_NE(source, nullptr);
        ZFileArchiveHandle h = 0;
        ASSERT_TRUE(Open(ZFILE_OPEN_LOAD_TABLES, &h)) << Last().message;
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\exact.bin", 0, h, &file), 0) << Last().message;
        const size_t before = source->ReadCount();
        std::vector<uint8_t> got(exact.size());
        uint32_t n = 0;
        EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &n)) << Last().message;
        EXPECT_EQ(n, exact.size());
        EXPECT_TRUE(got == exact);
        EXPECT_TRUE(source->Fetched(bad, before));
        EXPECT_TRUE(ChainMentions("ValidateBlock fail"));  // the first check's error stays
        ZFileCloseFile(file);

        const std::string log = repairLog.Text();
        for (const char* line : {"Detected corruption in ", "for MD5 block #1, amount = 4096\n",
                                 "Succeeded to re-read data (file = ", "Succeeded to re-read MD5 (file = "}) {
            EXPECT_EQ(Count(log, line), 1u) << line << " in\n" << log;
        }
        EXPECT_EQ(Count(log, "Succeeded to mark data (file = "), 2u) << log;  // the block and its entry
        EXPECT_EQ(Count(log, "Failed"), 0u) << log;
        Velmora::Log::Shutdown();
    });
}

// The same repairs of an archive that starts behind other data, here past the first chunk of its
// file and not at the start of a search window: every range is invalidated where the archive's
// bytes lie in the file.
TEST_F(StreamedArchiveRepair, RepairsOfAnArchiveBehindOtherDataFetchItsOwnBytes) {
    constexpr uint64_t kStart = kChunk + 1024;
    System_ZFile::BlockEntry entry{};
    const std::vector<uint8_t> exact = FixtureFile("Data\\exact.bin", &entry);
    const legacy_test::Record fixture = legacy_test::FixtureRecord("verified", "verified/pieces.tvx");
    ASSERT_FALSE(fixture.empty());
    std::vector<uint8_t> good(kStart, 0);
    good.insert(good.end(), good_.begin(), good_.end());
    struct Case {
        const char* what;
        uint64_t damaged;  // archive-relative
    } cases[] = {
        {"header", 80},
        {"hash table", legacy_test::Number(fixture, "hash_pos") + 5},
        {"block of Data\\exact.bin", entry.position + 4096 + 10},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "C:\\game\\behind" + std::to_string(n++) + ".tvx";
        std::vector<uint8_t> damaged = good;
        damaged[kStart + c.damaged] ^= 0x21;
        StandInSource* source = Stage(damaged, good, true, path.c_str());
        ASSERT_NE(source, nullptr);
        const size_t before = source->ReadCount();
        ZFileArchiveHandle h = 0;
        ASSERT_TRUE(Open(ZFILE_OPEN_LOAD_TABLES, &h, path.c_str())) << Last().message;
        EXPECT_EQ(System_ZFile::GetArchivePtr(false, h)->archiveOffset, kStart);
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\exact.bin", 0, h, &file), 0) << Last().message;
        std::vector<uint8_t> got(exact.size());
        uint32_t read = 0;
        EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &read)) << Last().message;
        EXPECT_TRUE(got == exact);
        ZFileCloseFile(file);
        EXPECT_TRUE(source->Fetched(kStart + c.damaged, before));
        ZFileCloseArchive(h);
        opened_.pop_back();
    }
}

// A file whose sector fails its checksum, in an archive without MD5 pieces (so with the plain
// handler): the file-level repair invalidates the file's stored bytes and the read that follows
// gets them from the source; the file stays in its archive. RepairFile does the same for a
// section of the stored bytes. Both with the archive at the start of its file and behind a chunk
// of other data.
TEST_F(StreamedArchiveRepair, AFileThatFailsItsReadIsFetchedAgainThroughTheStorage) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        // The fixture's cache copy has a flipped bit in each of its first two files' sector.
        const std::vector<uint8_t> bad = legacy_test::ReadFixture("repair/cache.tvx");
        ZFileArchiveHandle fixture = 0;
        ASSERT_TRUE(ZFileOpenArchive(legacy_test::FixturePath("repair/cache.tvx").c_str(), 5, 0, &fixture));
        HZFILE probe = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\cached.bin", 0, fixture, &probe), 0);
        const System_ZFile::BlockEntry entry = probe->stream->entry;
        ZFileCloseFile(probe);
        ZFileCloseArchive(fixture);
        std::vector<uint8_t> good = bad;
        good[entry.position + 12 + 100] ^= 0x20;
        for (const uint64_t start : {uint64_t(0), uint64_t(kChunk + 1024)}) {
            SCOPED_TRACE(start);
            std::vector<uint8_t> stored(start, 0);
            std::vector<uint8_t> remote(start, 0);
            stored.insert(stored.end(), bad.begin(), bad.end());
            remote.insert(remote.end(), good.begin(), good.end());
            const std::string path = "C:\\game\\cache" + std::to_string(start) + ".tvx";
            StandInSource* source = Stage(stored, remote, true, path.c_str());
            ASSERT_NE(source, nullptr);
            ZFileArchiveHandle h = 0;
            ASSERT_TRUE(Open(0, &h, path.c_str())) << Last().message;
            HZFILE file = nullptr;
            ASSERT_NE(ZFileOpenFile("Data\\cached.bin", 0, h, &file), 0) << Last().message;
            EXPECT_EQ(typeid(*file->stream->errorHandler), typeid(TvxErrorHandler));
            const size_t before = source->ReadCount();
            std::vector<uint8_t> got(3000);
            uint32_t n = 0;
            EXPECT_TRUE(ZFileReadFile(file, got.data(), 3000, &n)) << Last().message;
            EXPECT_EQ(n, 3000u);
            std::string text;
            while (text.size() < 3000) text += "a cached file, fetched again when bad. ";
            EXPECT_EQ(std::string(got.begin(), got.end()), text.substr(0, 3000));
            EXPECT_TRUE(file->stream->repaired);
            EXPECT_EQ(file->stream->archive->handle, h);
            EXPECT_TRUE(source->Fetched(start + entry.position + 112, before));

            // A section of the second bad file's stored bytes, made remote and read again.
            HZFILE sound = nullptr;
            ASSERT_NE(ZFileOpenFile("Sound\\CHIME.WAV", 0, h, &sound), 0) << Last().message;
            const System_ZFile::BlockEntry soundEntry = sound->stream->entry;
            std::vector<uint8_t> section(soundEntry.storedSize);
            EXPECT_TRUE(RepairFile(sound->stream.Get(), section.data(), 0, uint32_t(section.size())));
            EXPECT_TRUE(std::equal(section.begin(), section.end(), remote.begin() + start + soundEntry.position));
            ZFileCloseFile(sound);
            ZFileCloseFile(file);
            ZFileCloseArchive(h);
            opened_.pop_back();
        }
        const std::string log = repairLog.Text();
        EXPECT_EQ(Count(log, "Repair of Data\\cached.bin: success, " + std::to_string(entry.position) + ", " +
                                 std::to_string(entry.storedSize) + "\n"),
                  2u)
            << log;
        EXPECT_EQ(Count(log, "Successfully made remote the section: file = "), 2u) << log;
        EXPECT_EQ(Count(log, "Successfully re-read the bad section: file = "), 2u) << log;
        EXPECT_EQ(Count(log, "Cache Purge"), 0u) << log;
        Velmora::Log::Shutdown();
    });
}

// An archive that must be local fails at once where its bytes are not, without asking the source;
// a source that fails makes the open fail with the HTTP error.
TEST_F(StreamedArchiveRepair, DataThatIsNotLocalFailsTheOpenInsteadOfWaiting) {
    StandInSource* source = Stage(good_, good_, false);
    ASSERT_NE(source, nullptr);
    ZFileArchiveHandle h = 0;
    EXPECT_FALSE(Open(System_ZFile::OPEN_REQUIRE_LOCAL, &h));
    EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_NOT_LOCAL));
    EXPECT_EQ(Last().message, "OpenArchive - not local");
    EXPECT_EQ(source->ReadCount(), 0u);

    // The first chunk is local, the tables at the end are not.
    uint8_t first[64];
    uint32_t count = sizeof first;
    ASSERT_TRUE(File::ReadAtEx(record_, 0, first, &count));
    ASSERT_TRUE(host_.WaitForWrites());
    ASSERT_EQ(Streaming::IsRangeLocal(record_, good_.size() - 16, 16), 0);
    const size_t reads = source->ReadCount();
    EXPECT_FALSE(Open(uint32_t(System_ZFile::OPEN_REQUIRE_LOCAL) | ZFILE_OPEN_LOAD_TABLES, &h));
    EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_INIT_TABLES)) << Last().message;
    EXPECT_TRUE(legacy_test::ChainHolds("InitializeTables - not local"));
    EXPECT_EQ(source->ReadCount(), reads);
    // Without the flag the same open fetches what it needs.
    ASSERT_TRUE(Open(ZFILE_OPEN_LOAD_TABLES, &h)) << Last().message;
    EXPECT_GT(source->ReadCount(), reads);
    ZFileCloseArchive(h);
    opened_.pop_back();
}

TEST_F(StreamedArchiveRepair, ASourceThatFailsGivesTheHttpError) {
    StandInSource* source = Stage(good_, good_, false);
    ASSERT_NE(source, nullptr);
    source->Fail();
    ZFileArchiveHandle h = 0;
    EXPECT_FALSE(Open(0, &h));
    EXPECT_EQ(Last().code, uint32_t(ZFILE_ERROR_NOT_LOCAL));
    EXPECT_EQ(Last().message, std::string("OpenArchive - HTTP error - ") + kArchive) << Last().message;
    EXPECT_GT(source->ReadCount(), 0u);
}

}  // namespace
