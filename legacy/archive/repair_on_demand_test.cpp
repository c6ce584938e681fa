#include <gtest/gtest.h>
#include <windows.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/file_logger.h"
#include "foundation/process_info.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/repair_log_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/fresh_process.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using legacy_test::ChainHolds;
using legacy_test::FixturePath;
using legacy_test::Last;
using namespace Velmora::Tarvex;

class Repair : public ::testing::Test {
protected:
    void SetUp() override {
        ZFileGetGlobalOptions()->noRepair = 0;
        // Writable copies of the cache archives.
        folder_ = fs::temp_directory_path() / ("l4-repair-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        for (const char* name : {"cache.tvx", "next.tvx"}) {
            fs::copy_file(legacy_test::FixtureDir() + "/repair/" + name, folder_ / name,
                          fs::copy_options::overwrite_existing);
        }
    }
    void TearDown() override {
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
        ZFileGetGlobalOptions()->noRepair = 0;
        fs::remove_all(folder_);
    }
    ZFileArchiveHandle OpenArchive(const std::string& path, uint32_t priority, uint32_t flags) {
        ZFileArchiveHandle h = 0;
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), priority, flags, &h)) << path << ": " << Last().message;
        if (h) opened_.push_back(h);
        return h;
    }
    // The writable cache first in the search order, the archive with the good copies after it.
    // The cache archive opened writable (its files can be purged) or, with `writable` false,
    // read-only (every purge is refused).
    ZFileArchiveHandle OpenCacheAndNext(bool writable = true) {
        const ZFileArchiveHandle cache =
            OpenArchive("Z:" + (folder_ / "cache.tvx").string(), 0, writable ? uint32_t(ZFILE_OPEN_WRITABLE) : 0u);
        const ZFileArchiveHandle next = OpenArchive("Z:" + (folder_ / "next.tvx").string(), 1, 0);
        ZFileArchiveHandle order[256];
        EXPECT_EQ(ZFileGetOpenArchives(order), 2u);
        EXPECT_EQ(order[0], cache);
        EXPECT_EQ(order[1], next);
        return cache;
    }
    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    fs::path folder_;
    std::vector<ZFileArchiveHandle> opened_;
};

TEST_F(Repair, EachFileGetsTheHandlerOfItsArchiveAndFlags) {
    const std::string pieces = FixturePath("verified/pieces.tvx");
    const std::string plain = FixturePath("repair/next.tvx");
    struct Case {
        const std::string* archive;
        uint32_t openFlags;
        uint8_t noRepair;
        const std::type_info& want;
    } cases[] = {
        {&pieces, 0, 0, typeid(TvxRepairOnDemandErrorHandler)},
        {&pieces, 0x800, 0, typeid(TvxStandaloneRepairErrorHandler)},
        {&pieces, 0, 1, typeid(TvxErrorHandler)},
        {&plain, 0, 0, typeid(TvxErrorHandler)},
        {&plain, 0x800, 1, typeid(TvxStandaloneRepairErrorHandler)},
    };
    for (const Case& c : cases) {
        ZFileGetGlobalOptions()->noRepair = c.noRepair;
        const ZFileArchiveHandle archive = OpenArchive(*c.archive, 1, ZFILE_OPEN_LOAD_TABLES);
        const char* name = c.archive == &pieces ? "Data\\exact.bin" : "Data\\cached.bin";
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile(name, c.openFlags, archive, &file), 0) << Last().message;
        EXPECT_EQ(typeid(*file->stream->errorHandler), c.want) << *c.archive << " flags " << c.openFlags;
        ZFileCloseFile(file);
        ZFileCloseArchive(archive);
        opened_.pop_back();
    }
}

TEST_F(Repair, TheStandaloneHandlerRecordsEveryBadSector) {
    const ZFileArchiveHandle cache = OpenArchive(FixturePath("repair/cache.tvx"), 1, 0);
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile("Data\\cached.bin", 0x800, cache, &file), 0);
    std::vector<uint8_t> buffer(3000);
    for (int pass = 0; pass < 2; ++pass) {
        ZFileSetFilePointer(file, 0);
        uint32_t got = 0;
        EXPECT_TRUE(ZFileReadFile(file, buffer.data(), 3000, &got)) << Last().message;  // accepted
    }
    std::vector<uint32_t> sectors;
    EXPECT_TRUE(file->stream->errorHandler->GetRecordedSectors(&sectors));
    EXPECT_EQ(sectors, (std::vector<uint32_t>{0, 0}));
    ZFileCloseFile(file);
    // The other handlers record nothing.
    TvxErrorHandler base;
    EXPECT_FALSE(base.GetRecordedSectors(&sectors));
    EXPECT_FALSE(base.HandleSectorError(3));
}

// The repairs that cannot work without streaming storage, or are not to be tried: each ends at
// once, with its lines in the repair log.
TEST_F(Repair, RefusedRepairsSayWhyInTheRepairLog) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        const ZFileArchiveHandle cache = OpenCacheAndNext(false);
        // A bad file of a read-only cache archive: the storage refuses and no purge is tried; the
        // read fails.
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\cached.bin", 0, cache, &file), 0);
        const System_ZFile::BlockEntry entry = file->stream->entry;
        std::vector<uint8_t> buffer(3000);
        uint32_t got = 0;
        EXPECT_FALSE(ZFileReadFile(file, buffer.data(), 3000, &got));
        // A broken patch chain is never repaired at file level; nor is anything with repairs off.
        file->stream->patchChainComplete = 0;
        EXPECT_FALSE(System_ZFile::RepairOpenFile(file));
        file->stream->patchChainComplete = 1;
        ZFileGetGlobalOptions()->noRepair = 1;
        EXPECT_FALSE(System_ZFile::RepairOpenFile(file));
        ZFileGetGlobalOptions()->noRepair = 0;
        ZFileCloseFile(file);

        // Header repairs: too short a region is refused after the detection line; a long enough
        // one finds the storage read-only.
        System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(false, cache);
        uint8_t header[System_ZFile::kHeaderSizeV3] = {};
        EXPECT_FALSE(TvxRepairOnDemandErrorHandler::HandleTVXHeaderError(record->container, 31, 0));
        EXPECT_FALSE(TvxRepairOnDemandErrorHandler::HandleTVXHeaderV3Error(record->container, header, 0, 207));
        EXPECT_FALSE(TvxRepairOnDemandErrorHandler::HandleTVXHeaderV3Error(record->container, header, 0, 4096));
        const uint8_t md5[16] = {};
        EXPECT_FALSE(TvxRepairOnDemandErrorHandler::HandleLoadAndVerify(record->container, buffer.data(), 0, 64, md5));

        const std::string log = repairLog.Text();
        const std::string at = std::to_string(entry.position) + ", " + std::to_string(entry.storedSize);
        for (const std::string& line : {
                 "Repair of Data\\cached.bin: failed, " + at + "\n",
                 std::string("Repair of Data\\cached.bin: failed due to incomplete patch chain.\n"),
                 std::string("Detected Tarvex header error: file = "),
                 std::string("Detected Tarvex v3 header error: file = "),
                 std::string("Could not repair because the storage file (\""),
                 std::string("Detected Tarvex B/H table error: file = "),
             }) {
            EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
        }
        // One line per refusal: the short header regions end after their detection line.
        size_t readonly = 0;
        for (size_t at2 = log.find("is readonly"); at2 != std::string::npos; at2 = log.find("is readonly", at2 + 1)) {
            ++readonly;
        }
        EXPECT_EQ(readonly, 2u);
        Velmora::Log::Shutdown();
    });
}

// The purge takes the bad copy out of a writable cache and the read is served by the next
// archive's copy with the same MD5; a sound file is removed and not reloaded.
TEST_F(Repair, ABadCachedCopyIsPurgedAndReadFromTheNextArchive) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog repairLog(world_);
        const ZFileArchiveHandle cache = OpenCacheAndNext();
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile("Data\\cached.bin", 0, cache, &file), 0);
        std::vector<uint8_t> buffer(3000);
        uint32_t got = 0;
        EXPECT_TRUE(ZFileReadFile(file, buffer.data(), 3000, &got)) << Last().message;
        EXPECT_EQ(got, 3000u);
        EXPECT_TRUE(file->stream->repaired);
        EXPECT_NE(file->stream->archive->handle, cache);
        ZFileCloseFile(file);

        ASSERT_NE(ZFileOpenFile("Sound\\CHIME.WAV", 0, cache, &file), 0);
        EXPECT_FALSE(RepairCacheFile(file->stream.Get(), buffer.data(), 0, 100));
        ZFileCloseFile(file);
        const std::string log = repairLog.Text();
        EXPECT_NE(log.find("Repair of Data\\cached.bin: failed, "), std::string::npos) << log;
        EXPECT_NE(log.find("Cache Purge of Data\\cached.bin: success\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Deleted and skipped reloading cached WAV file "), std::string::npos) << log;
        Velmora::Log::Shutdown();
    });
}

TEST_F(Repair, ASoundFileIsNeverReloaded) {
    const ZFileArchiveHandle cache = OpenCacheAndNext(false);
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile("Sound\\CHIME.WAV", 0, cache, &file), 0);
    std::vector<uint8_t> buffer(100);
    EXPECT_FALSE(RepairCacheFile(file->stream.Get(), buffer.data(), 0, 100));
    EXPECT_TRUE(ChainHolds("RepairCacheFile -  Failed to delete " +
                           std::string("Z:") + (folder_ / "cache.tvx").string() + " # Sound\\CHIME.WAV"));
    ZFileCloseFile(file);
}

}  // namespace
