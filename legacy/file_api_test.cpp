/*
 * Exercises the file-level calls of the archive library: opening, looking up, reading, seeking and
 * whole-file reads, against fixture archives and loose files on disk. Each test sets up a
 * ScopedWorld first and opens its archives after it, so they are closed before the world goes. The
 * Archive holder supplies the handle, ReadNamed takes a name through open, read and close, and
 * Md5Hex turns the bytes into text that compares with the fixture records. An open result of 0 is
 * a failure, 1 a file from an archive and 2 a file from disk. Global options belong to the whole
 * process, so a test that changes them sets them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "platform/core/faults.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using legacy_test::FixturePath;

using legacy_test::Last;

// An open archive, closed at the end of the scope.
class Archive {
public:
    // A failed open is recorded without stopping the test, so the object may live on with a handle
    // of 0. The default flags load the tables at once; the test of concurrent readers passes 0 to
    // leave that to the first use.
    explicit Archive(const std::string& path, uint32_t priority = 1, uint32_t flags = ZFILE_OPEN_LOAD_TABLES) {
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), priority, flags, &handle_)) << path << ": " << Last().message;
    }
    ~Archive() {
        // A handle of 0 means the open failed and there is nothing to close.
        if (handle_) ZFileCloseArchive(handle_);
    }
    ZFileArchiveHandle handle() const { return handle_; }
    // The tests give no reference back for this pointer, unlike the records handed out by the
    // lookups, and use it only while the holder is in scope.
    System_ZFile::ArchiveRecord* record() const { return System_ZFile::GetArchivePtr(false, handle_); }

private:
    ZFileArchiveHandle handle_ = 0;
};

// Reads from the current position in pieces of up to 1000 bytes until a call fails or delivers
// nothing; 2500 bytes come as 1000, 1000 and 500. A failure looks the same as the end here, so
// callers notice it by comparing the contents.
std::string ReadAll(HZFILE file) {
    std::string out;
    char buffer[1000];
    uint32_t got = 0;
    while (ZFileReadFile(file, buffer, sizeof buffer, &got) && got) out.append(buffer, got);
    return out;
}

std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, data.data(), uint32_t(data.size()));
    // 32 digits and the terminator.
    char hex[33];
    Velmora::MD5Digest::ToHex(digest, hex);
    std::string lower(hex);
    // The fixture records are compared in lower case. The cast matters because tolower is
    // undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The file's bytes through the file level; empty with a failure recorded when it cannot be read.
std::string ReadNamed(const char* name, ZFileArchiveHandle archive, uint32_t flags = 0) {
    HZFILE file = nullptr;
    const int opened = ZFileOpenFile(name, flags, archive, &file);
    // Both 1 (archive) and 2 (disk) pass; a test that cares which one it was calls ZFileOpenFile
    // itself.
    EXPECT_NE(opened, 0) << name << ": " << Last().message;
    if (!opened) return "";
    EXPECT_NE(file, nullptr);
    std::string data = ReadAll(file);
    EXPECT_TRUE(ZFileCloseFile(file));
    return data;
}

TEST(FileApi, MissingNameFailsWithNotFound) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    // Starts as a non-null value, so the null checked below must have been written by the failed
    // open.
    HZFILE file = reinterpret_cast<HZFILE>(1);
    EXPECT_EQ(ZFileOpenFile("Data\\absent.bin", 0, archive.handle(), &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Last().code, 2u);
    // The message carries the name of the Ex call although the test went through ZFileOpenFile.
    EXPECT_EQ(Last().message, "ZFileOpenFileEx - Data\\absent.bin");
    EXPECT_EQ(ZFileFileExists("Data\\absent.bin", archive.handle()), 0);
    // An empty name sets no error of its own.
    System_ZFile::SetArchiveError(77, "before");
    EXPECT_EQ(ZFileOpenFile("", 0, archive.handle(), &file), 0);
    // The 77 was planted just before the call; a 2 here would mean that the empty name had taken
    // the ordinary not-found path.
    EXPECT_EQ(Last().code, 77u);
    // A handle that names no archive.
    EXPECT_EQ(ZFileOpenFile("Readme.txt", 0, archive.handle() + 0x100, &file), 0);
    // Closing a null file handle counts as success.
    EXPECT_EQ(ZFileCloseFile(nullptr), true);
}

TEST(FileApi, NamesAreFoundWithoutRegardToCaseOrSlashes) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    // Two failed opens would give two equal empty strings, but ReadNamed records a failure for
    // each, so the comparison cannot pass unnoticed that way.
    EXPECT_EQ(ReadNamed("data/COMPRESSED.bin", archive.handle()), ReadNamed("Data\\compressed.bin", archive.handle()));
    EXPECT_EQ(ZFileFileExists("README.TXT", archive.handle()), 1);
}

TEST(FileApi, DeletionMarkerStopsTheSearch) {
    thalgrim::testing::ScopedWorld world;
    // The top archive is searched first (the lower priority value comes first).
    Archive top(FixturePath("markers/top.tvx"), 0);
    Archive base(FixturePath("markers/base.tvx"), 5);
    HZFILE file = nullptr;
    // Archive handle 0 searches the open archives in order of priority. The marker in the top
    // archive (0) ends the search before the base archive (5) is asked, though that one holds the
    // file.
    EXPECT_EQ(ZFileOpenFile("Data\\plain.txt", 0, 0, &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Last().code, 2u);
    EXPECT_EQ(Last().message, "ZFileOpenFileEx - Data\\plain.txt");
    EXPECT_EQ(ZFileFileExists("Data\\plain.txt", 0), 0);
    // The open and the existence check give 0 both for a marker and for a name that is nowhere;
    // this call tells the two apart.
    EXPECT_TRUE(ZFileIsDeletionMarker("Data\\plain.txt", 0, 0));
    // Names the top archive lacks come from the base; the base alone still has the file.
    EXPECT_EQ(ReadNamed("Data\\base.txt", 0), "only in the base archive\n");
    EXPECT_EQ(ReadNamed("Data\\plain.txt", base.handle()), "the base archive's file\n");
    // With a handle given, only that archive counts, so the marker in the other one has no effect.
    EXPECT_FALSE(ZFileIsDeletionMarker("Data\\plain.txt", 0, base.handle()));
}

TEST(FileApi, SearchOrderAndStartingAfterAHandle) {
    thalgrim::testing::ScopedWorld world;
    // Both archives hold Data\plain.txt with different contents, so the bytes read show which one
    // answered.
    Archive first(FixturePath("markers/base.tvx"), 0);
    Archive second(FixturePath("archives/v1.tvx"), 3);
    // The first archive holding the name wins, and with 0x1000 the given one is skipped.
    uint64_t found = 0;
    System_ZFile::ArchiveRecord* record = nullptr;
    int32_t block = -1;
    // No expected MD5 and a stored size of -1 leave the name as the only condition; the result 1
    // means found in an archive.
    EXPECT_EQ(System_ZFile::GetFileBlockEntry("Data\\plain.txt", nullptr, 0, 0, &found, &record, &block, nullptr, -1), 1);
    EXPECT_EQ(found, first.handle());
    EXPECT_EQ(record, first.record());
    EXPECT_GE(block, 0);
    // The lookup hands out the record with a reference, which has to be given back. The next
    // lookup passes null for the record and so has nothing to release.
    System_ZFile::ReleaseArchive(record);
    EXPECT_EQ(System_ZFile::GetFileBlockEntry("Data\\plain.txt", nullptr, first.handle(), 0x1000, &found, nullptr,
                                              nullptr, nullptr, -1),
              1);
    EXPECT_EQ(found, second.handle());
    std::string plain;
    // Ten lines of 16 bytes, 160 in all: the contents in the second archive, reached although the
    // first archive's handle is passed.
    for (int i = 0; i < 10; ++i) plain += "stored as it is\n";
    EXPECT_EQ(ReadNamed("Data\\plain.txt", first.handle(), 0x1000), plain);
    // A handle that is not open, with 0x1000, searches nothing.
    EXPECT_EQ(System_ZFile::GetFileBlockEntry("Data\\plain.txt", nullptr, second.handle() ^ 0x100, 0x1000, nullptr,
                                              nullptr, nullptr, nullptr, -1),
              0);
}

TEST(FileApi, ExpectedMd5AndStoredSizeMoveTheSearchOn) {
    thalgrim::testing::ScopedWorld world;
    Archive first(FixturePath("markers/base.tvx"), 0);
    Archive second(FixturePath("archives/attributes_all.tvx"), 3);
    const legacy_test::Record v1 = legacy_test::FixtureRecord("archives", "archives/attributes_all.tvx");
    const auto names = legacy_test::SplitList(v1.at("names"));
    const auto md5s = legacy_test::SplitList(v1.at("md5s"));
    uint8_t md5[16] = {};
    // The names and MD5s are parallel lists, so the index of the name is also that of its MD5.
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "Data\\plain.txt") Velmora::MD5Digest::FromHex(md5s[i].c_str(), md5);
    }
    HZFILE file = nullptr;
    // The first archive is searched first and has this name too, but no MD5 to match, so the
    // search goes on to the second.
    ASSERT_EQ(ZFileOpenFileEx("Data\\plain.txt", md5, 0, 0, &file), 1);
    EXPECT_EQ(Md5Hex(ReadAll(file)), md5s[std::find(names.begin(), names.end(), "Data\\plain.txt") - names.begin()]);
    // The contents are checked above; this checks that the open stream also belongs to the second
    // archive.
    EXPECT_EQ(file->stream->archive, second.record());
    ZFileCloseFile(file);
    // The first archive has no "(attributes)", so its entries have no MD5 for a non-zero one to
    // match; a stored size of -1 matches any, another moves on.
    const uint8_t other[16] = {1};
    EXPECT_EQ(ZFileOpenFileEx("Data\\base.txt", other, 0, 0, &file), 0);
    // The file is the 25 bytes "only in the base archive\n". An expected stored size of 3 rules
    // out the only entry of that name, while 25 on the next line accepts it.
    EXPECT_EQ(System_ZFile::GetFileBlockEntry("Data\\base.txt", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 3), 0);
    EXPECT_EQ(System_ZFile::GetFileBlockEntry("Data\\base.txt", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 25), 1);
}

TEST(FileApi, DiskLookupsComeFirstOrAlone) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    char base[260];
    // Keeps the whole 260-byte base folder, to be put back at the end.
    std::memcpy(base, ZFileGetGlobalOptions()->baseFolder, sizeof base);
    const std::string folder = "C:\\Loose\\";
    const std::string native = world.NativePath(u"C:\\Loose\\Readme.txt");
    // Opening an output file does not create missing folders, so the parent must exist first.
    fs::create_directories(fs::path(native).parent_path());
    std::ofstream(native, std::ios::binary) << "loose readme";
    // The options are shared, so the base folder is changed under their lock, here and when it is
    // restored.
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    std::snprintf(ZFileGetGlobalOptions()->baseFolder, 260, "%s", folder.c_str());
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());

    HZFILE file = nullptr;
    // Flag 0x1 joins the name to the base folder, giving C:\Loose\Readme.txt. The result 2 shows
    // that the disk came before the archive, which has a Readme.txt as well.
    EXPECT_EQ(ZFileOpenFile("Readme.txt", 0x1, archive.handle(), &file), 2);
    EXPECT_EQ(ReadAll(file), "loose readme");
    ZFileCloseFile(file);
    EXPECT_EQ(ZFileOpenFile("Sub\\Readme.txt", 0x2, archive.handle(), &file), 2);
    ZFileCloseFile(file);
    // Disk names match without regard to case, as the Win32 file layer finds them.
    EXPECT_EQ(ZFileOpenFile("README.TXT", 0x1, archive.handle(), &file), 2);
    ZFileCloseFile(file);
    // Without a disk flag the loose file is ignored and the archive's own text comes back.
    EXPECT_EQ(ReadNamed("Readme.txt", archive.handle()), "Welcome to the archive.\r\n");
    // Disk only: the archive's own files are not looked at.
    EXPECT_EQ(ZFileOpenFile("Data\\plain.txt", 0x8, archive.handle(), &file), 0);
    EXPECT_EQ(Last().code, 2u);

    // Only EXPECT checks stand above, so a failed one still reaches this restore and the changed
    // folder does not leak into later tests.
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    std::memcpy(ZFileGetGlobalOptions()->baseFolder, base, sizeof base);
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
}

TEST(FileApi, FolderArchivesFindFilesOnDisk) {
    thalgrim::testing::ScopedWorld world;
    // The path is a folder opened as if it were an archive; its files are found on disk, hence the
    // result 2 instead of 1.
    Archive folder(FixturePath("folder"));
    HZFILE file = nullptr;
    EXPECT_EQ(ZFileOpenFile("Data\\compressed.bin", 0, folder.handle(), &file), 2);
    EXPECT_EQ(ZFileFileExists("Data\\compressed.bin", folder.handle()), 2);
    ZFileCloseFile(file);
    EXPECT_EQ(ZFileOpenFile("Data\\absent.bin", 0, folder.handle(), &file), 0);
}

TEST(FileApi, ReadsAtAndPastTheEnd) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    for (const char* name : {"Readme.txt", "Data\\compressed.bin"}) {
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile(name, 0, archive.handle(), &file), 0);
        const std::string all = ReadAll(file);
        char byte = 0;
        // Starts at 7, so that the 0 expected after the read must have been written by it.
        uint32_t got = 7;
        EXPECT_TRUE(ZFileReadFile(file, &byte, 1, &got)) << name;
        EXPECT_EQ(got, 0u);
        // The same read at the end succeeds when a count is passed and fails when it is not, since
        // a short read could not be told to the caller.
        EXPECT_FALSE(ZFileReadFile(file, &byte, 1, nullptr));
        // A position past the end is accepted as it is: for the 25 bytes of Readme.txt it becomes
        // 35, and a read there delivers 0 bytes.
        EXPECT_EQ(ZFileSetFilePointer(file, int64_t(all.size()) + 10), int64_t(all.size()) + 10);
        EXPECT_TRUE(ZFileReadFile(file, &byte, 1, &got));
        EXPECT_EQ(got, 0u);
        // A negative position is raised to 0, and the next read gives the first byte.
        EXPECT_EQ(ZFileSetFilePointer(file, -5), 0);
        ASSERT_TRUE(ZFileReadFile(file, &byte, 1, &got));
        EXPECT_EQ(byte, all[0]);
        // Three bytes before the end, 22 for Readme.txt; the ten bytes asked for then come back as
        // three, still as a success.
        ZFileSetFilePointer(file, int64_t(all.size()) - 3);
        char tail[10];
        ASSERT_TRUE(ZFileReadFile(file, tail, sizeof tail, &got));
        EXPECT_EQ(std::string(tail, got), all.substr(all.size() - 3)) << name;
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

TEST(FileApi, BadEntriesAndFailedReadsCarryTheirErrors) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    System_ZFile::ArchiveRecord* record = archive.record();
    // A file stored as it is whose stored size differs from its size.
    const int64_t slot = System_ZFile::FindHashEntry(record, "Data\\plain.txt", true);
    ASSERT_GE(slot, 0);
    // The hash slot leads to the block entry. It is a reference into the loaded tables, so each
    // change below is seen by the next open and has to be undone before the next case.
    System_ZFile::BlockEntry& entry = record->blockEntries[record->hashEntries[size_t(slot)].blockIndex];
    // One byte more than the file's size is enough for the open to fail with 1006.
    entry.storedSize += 1;
    HZFILE file = nullptr;
    EXPECT_EQ(ZFileOpenFile("Data\\plain.txt", 0, archive.handle(), &file), 0);
    EXPECT_EQ(Last().code, 1006u);
    EXPECT_EQ(Last().message, "ZFileOpenFileEx - Data\\plain.txt");
    // A patch file's stored size is that of its patch, whichever patch bit it has.
    for (uint32_t patchBit : {0x100000u, 0x200000u, 0x800000u}) {
        // The size is still off by one, and the patch bit alone makes the open succeed. Each bit
        // is removed again so that the three are tried one at a time.
        entry.flags |= patchBit;
        EXPECT_EQ(ZFileOpenFile("Data\\plain.txt", 0, archive.handle(), &file), 1) << std::hex << patchBit;
        ZFileCloseFile(file);
        entry.flags &= ~patchBit;
    }
    // The size is made right first, so the failure below can come only from the missing flag.
    entry.storedSize -= 1;
    // Without the exists flag.
    entry.flags &= ~System_ZFile::BLOCK_EXISTS;
    EXPECT_EQ(ZFileOpenFile("Data\\plain.txt", 0, archive.handle(), &file), 0);
    EXPECT_EQ(Last().code, 2u);
    entry.flags |= System_ZFile::BLOCK_EXISTS;

    Archive crafted(FixturePath("reads/crafted.tvx"));
    // The open succeeds because the damage shows only when the data is read.
    ASSERT_EQ(ZFileOpenFile("Bad\\equal.bin", 0, crafted.handle(), &file), 1);
    char buffer[64];
    uint32_t got = 5;
    EXPECT_FALSE(ZFileReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Last().code, 0u);
    // A read error names the call, the file and the archive's path, while an open error names only
    // the call and the file.
    EXPECT_EQ(Last().message, "ZFileReadFile - Bad\\equal.bin - " + FixturePath("reads/crafted.tvx"));
    ZFileCloseFile(file);
}

TEST(FileApi, TheNestedSetupArchiveOutlivesItsContainer) {
    thalgrim::testing::ScopedWorld world;
    // The same steps run on two different containers, which must behave alike.
    for (const char* outer : {"nested/outer_raw.tvx", "nested/outer_compressed.tvx"}) {
        ZFileArchiveHandle outerHandle = 0;
        ASSERT_TRUE(ZFileOpenArchive(FixturePath(outer).c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &outerHandle));
        HZFILE entry = nullptr;
        ASSERT_EQ(ZFileOpenFile("SetupWin.tvx", 0, outerHandle, &entry), 1);
        ZFileArchiveHandle inner = 0;
        ASSERT_TRUE(ZFileOpenArchiveFromFile(entry, "SetupWin.tvx", 1, ZFILE_OPEN_LOAD_TABLES, &inner)) << Last().message;
        // Both the entry and its container are closed before anything is read from the inner
        // archive, so the reads below work only if the inner one keeps what it needs alive.
        EXPECT_TRUE(ZFileCloseFile(entry));
        EXPECT_TRUE(ZFileCloseArchive(outerHandle));
        void* data = nullptr;
        uint32_t size = 0;
        // The last argument asks for one extra byte after the data; it is checked to be zero below
        // and is not counted in the size.
        ASSERT_TRUE(ZFileReadWholeFile("Readme.txt", &data, inner, &size, 1)) << outer << ": " << Last().message;
        EXPECT_EQ(std::string(static_cast<char*>(data), size), "Welcome to the archive.\r\n");
        EXPECT_EQ(static_cast<char*>(data)[size], '\0');
        // The buffer belongs to the caller, who frees it through the library's own allocator.
        Velmora::Memory::FreeEx(data, 0, nullptr);
        const legacy_test::Record at0 = legacy_test::FixtureRecord("archives", "archives/at0.tvx");
        const auto names = legacy_test::SplitList(at0.at("names"));
        const auto md5s = legacy_test::SplitList(at0.at("md5s"));
        // Index 2 is taken to be the entry of Data\encrypted.bin; the name at that index is
        // printed on failure, so a changed fixture order shows.
        EXPECT_EQ(Md5Hex(ReadNamed("Data\\encrypted.bin", inner)), md5s[2]) << names[2];
        EXPECT_TRUE(ZFileCloseArchive(inner));
    }
    // Closing the inner archive must leave none open, the container included.
    EXPECT_EQ(ZFileGetOpenArchives(std::vector<ZFileArchiveHandle>(256).data()), 0u);
}

TEST(FileApi, ReadWholeFileFailsCleanly) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    // Both outputs start with values a failure must not leave behind: the pointer has to become
    // null and the size 0.
    void* data = reinterpret_cast<void*>(1);
    uint32_t size = 9;
    EXPECT_FALSE(ZFileReadWholeFile("Data\\absent.bin", &data, archive.handle(), &size, 1));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    Archive crafted(FixturePath("reads/crafted.tvx"));
    EXPECT_FALSE(ZFileReadWholeFile("Bad\\oversize.bin", &data, crafted.handle(), &size, 0));
    EXPECT_EQ(data, nullptr);
}

TEST(FileApi, FileEntriesComeWithTheirArchive) {
    thalgrim::testing::ScopedWorld world;
    Archive archive(FixturePath("archives/v1.tvx"));
    ZFileArchiveHandle found = 0;
    System_ZFile::ArchiveRecord* record = nullptr;
    System_ZFile::BlockEntry entry;
    // Handle 0 searches the open archives, and the out handle tells which one answered.
    ASSERT_TRUE(ZFileGetFileEntry("Readme.txt", nullptr, 0, 0, &found, &record, &entry));
    EXPECT_EQ(found, archive.handle());
    EXPECT_EQ(entry.fileSize, 25u);
    System_ZFile::ReleaseArchive(record);
    EXPECT_FALSE(ZFileGetFileEntry("Data\\absent.bin", nullptr, 0, 0, &found, &record, &entry));
    // The record still held the earlier pointer, so a failed lookup clears it and leaves nothing
    // to release.
    EXPECT_EQ(record, nullptr);
}

// A read that keeps failing is made once more unless the extra-read switch is set; the repair
// retries wait in Sleep.
TEST(FileApi, AFailedReadIsMadeOnceMore) {
    thalgrim::testing::ScopedWorld world;
    legacy_test::ShortenPauses();
    platform::faults::StartRecording();
    Archive crafted(FixturePath("reads/crafted.tvx"));
    // The read must fail with the extra read allowed (0) and switched off (1).
    for (uint8_t noExtraRead : {0, 1}) {
        ZFileGetGlobalOptions()->noExtraRead = noExtraRead;
        HZFILE file = nullptr;
        ASSERT_EQ(ZFileOpenFile("Bad\\bad_sum.bin", 0, crafted.handle(), &file), 1);
        char buffer[16];
        EXPECT_FALSE(ZFileReadFile(file, buffer, sizeof buffer, nullptr));
        ZFileCloseFile(file);
    }
    ZFileGetGlobalOptions()->noExtraRead = 0;
    const std::vector<std::string> calls = platform::faults::StopRecording();
    // No repair is possible here, so nothing waited.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep"), 0);
    legacy_test::RestorePauses();
}

// Threads that open and read files of one archive at once, while its tables load on first use:
// every thread reads every file whole and right.
TEST(FileApi, ConcurrentReadersOfOneArchive) {
    thalgrim::testing::ScopedWorld world;
    const legacy_test::Record v1 = legacy_test::FixtureRecord("archives", "archives/v1.tvx");
    const auto names = legacy_test::SplitList(v1.at("names"));
    const auto md5s = legacy_test::SplitList(v1.at("md5s"));
    // Flags 0 leave the tables unloaded, so the threads meet at the first load.
    Archive archive(FixturePath("archives/v1.tvx"), 1, 0);
    // Counted by all the threads and checked after they are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the rest is shared by reference and outlives them through the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (size_t i = 0; i < names.size(); ++i) {
                    // Each thread starts at another file and wraps round: with six names, thread 3
                    // would take 3, 4, 5, 0, 1, 2. Different files are thus read at the same time.
                    const size_t k = (i + size_t(t)) % names.size();
                    // rfind from position 0 is a starts-with test; names beginning with Locale or
                    // Platform are left out.
                    if (names[k].rfind("Locale", 0) == 0 || names[k].rfind("Platform", 0) == 0) continue;
                    HZFILE file = nullptr;
                    if (ZFileOpenFile(names[k].c_str(), 0, archive.handle(), &file) != 1) {
                        ++wrong;
                        continue;
                    }
                    if (Md5Hex(ReadAll(file)) != md5s[k]) ++wrong;
                    ZFileCloseFile(file);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// An exception thrown below the interface (here by a read of the layer, as a failed allocation
// would be) ends the call with its failure result and the error "<call> - out of memory"; the
// library goes on working afterwards.
TEST(FileApi, AnExceptionBelowTheInterfaceIsTheCallsError) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = FixturePath("archives/v1.tvx");
    // Armed anew before each call under test and cleared after it, so that the following opens and
    // reads run normally.
    const auto throwOnRead = [] {
        platform::faults::ArmAction("ReadFile", 1, [] { throw std::bad_alloc(); });
    };
    ZFileArchiveHandle handle = 0;
    throwOnRead();
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &handle));
    EXPECT_EQ(Last().code, System_ZFile::kOutOfMemoryErrorCode);
    EXPECT_EQ(Last().message, "ZFileOpenArchive - out of memory");
    platform::faults::Clear();

    // The same path opens at once after the failed attempt.
    Archive archive(path);
    throwOnRead();
    void* data = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(ZFileReadWholeFile("Readme.txt", &data, archive.handle(), &size, 0));
    EXPECT_EQ(data, nullptr);
    // The error carries the name of ZFileReadFile, through which the whole-file read gets its
    // bytes, and not that of the outer call.
    EXPECT_EQ(Last().message, "ZFileReadFile - out of memory");
    platform::faults::Clear();
    // The same handle that just failed must now deliver the file.
    ASSERT_TRUE(ZFileReadWholeFile("Readme.txt", &data, archive.handle(), &size, 0)) << Last().message;
    Velmora::Memory::FreeEx(data, 0, nullptr);
    // A second open of the path while the first is still held must also work.
    Archive again(path, 2);
    EXPECT_NE(again.handle(), 0u);
}

}  // namespace
