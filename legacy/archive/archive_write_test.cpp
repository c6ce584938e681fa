/*
 * Exercises the writing of archives from end to end. A typical test puts a small image on the disk
 * of a scoped world, opens it writable, creates or deletes files, closes it, and then reopens it
 * to compare what the disk really holds. The close is the step under test in most of these, since
 * it writes the name list, tables and header back, so contents are checked through a fresh handle.
 * Space accounting is tested apart, on bare records with hand-made block entries and free maps.
 * Fault injection, byte comparisons of the container and a separate reader program cover
 * interrupted writes, refused writes and the stored layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/archive_write.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/name_list.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "platform/core/faults.h"
#include "testing/world.h"
#include "testing/command_output.h"

namespace {

namespace fs = std::filesystem;
using System_ZFile::ArchiveRecord;

// This is 512 << 3, matching the shift of 3 that the seed images are built with. The file sizes
// derived from it fall just below, on and just above sector boundaries only as long as the two
// agree.
constexpr uint32_t kSector = 4096;  // sector shift 3

// A file that cannot be opened gives an empty vector and no error, which is why callers check the
// size or the existence before they index into the result.
std::vector<uint8_t> ReadNative(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file whole. The stream is a temporary,
// so it is closed at the end of the statement and the bytes are on disk before an archive call
// looks at them.
void WriteNative(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Two lower-case digits a byte, so a 16-byte digest gives 32 characters, the form of the fixtures'
// MD5 lists and of the list handed to the reader.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A small archive with one stored file and a complete "(listfile)", at `offset` in its container.
std::vector<uint8_t> SeedArchive(size_t offset, uint16_t version = 1) {
    // The list names itself too. Once the library has rewritten it on a close, the special files
    // are no longer in it, as the listfile test shows.
    const std::string names = "seed.txt\r\n(listfile)\r\n";
    const std::string seed = "the first file of the archive\n";
    // Stored size equals file size and the only flag is BLOCK_EXISTS, so both files lie in the
    // image as plain bytes. The seed text is 30 bytes long, the size later tests expect of
    // seed.txt.
    std::vector<legacy_test::ImageFile> files = {
        {"seed.txt", std::vector<uint8_t>(seed.begin(), seed.end()), seed.size(), System_ZFile::BLOCK_EXISTS},
        {"(listfile)", std::vector<uint8_t>(names.begin(), names.end()), names.size(), System_ZFile::BLOCK_EXISTS}};
    std::vector<uint8_t> image = legacy_test::BuildArchiveImage(files, 3);
    if (version == 0) {
        // The same archive with the 32-byte header of the first version.
        System_ZFile::LittleEndian::Put32(&image[4], 32);
        // With the header size set to 32 and the version to 0, the 12 bytes from 32 to 43 no
        // longer belong to the header and are cleared. Nothing in the image moves, so the
        // positions in its header and tables still hold.
        System_ZFile::LittleEndian::Put16(&image[12], 0);
        std::memset(&image[32], 0, 12);
    }
    // Positions in an archive count from its own start, so zero bytes can go in front of the image
    // without any change inside it.
    std::vector<uint8_t> out(offset, 0);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

// Repeatable: the same size and seed give the same bytes, so a test can call this again instead of
// keeping a copy. Odd seeds give random bytes. Even seeds ignore the generator and repeat runs of
// seven letters: bytes 0 to 6 are 'a', 7 to 13 are 'b', and the pattern starts over after 56
// bytes.
std::vector<uint8_t> Content(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    // Half of the files compress well, half not at all.
    for (size_t i = 0; i < size; ++i) out[i] = (seed & 1) ? uint8_t(random()) : uint8_t("abcdefgh"[(i / 7) % 8]);
    return out;
}

// What a file must hold after the round trip. The same value drives the creation, the comparison
// and the list for the separate reader.
struct Written {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Creates the file and writes it in pieces of `piece` bytes.
void CreateIn(ZFileArchiveHandle archive, const Written& file, size_t piece) {
    // The ASSERT macros return from the enclosing function, so this helper returns void, and a
    // failure here ends only the helper: the calling test goes on.
    HZFILE out = nullptr;
    ASSERT_TRUE(ZFileCreateFile(file.name.c_str(), uint32_t(file.bytes.size()), archive, &out)) << file.name;
    // The size is declared at creation and the pieces must add up to it. 12293 bytes in pieces of
    // 5000 go out as 5000, 5000 and 2293. An empty file skips the loop and is closed right after
    // its creation.
    for (size_t at = 0; at < file.bytes.size(); at += piece) {
        const uint32_t n = uint32_t(std::min(piece, file.bytes.size() - at));
        ASSERT_TRUE(ZFileWriteFile(out, file.bytes.data() + at, n)) << file.name;
    }
    ASSERT_TRUE(ZFileCloseFile(out)) << file.name;
}

// Two '!' bytes stand for a file that could not be read. An empty vector would not do, because an
// empty file is a valid result. Tests for absent files therefore look for a size of 2.
std::vector<uint8_t> ReadBack(ZFileArchiveHandle archive, const std::string& name) {
    void* data = nullptr;
    uint32_t size = 0;
    if (!ZFileReadWholeFile(name.c_str(), &data, archive, &size, 0)) return {std::uint8_t('!'), std::uint8_t('!')};
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    // The library hands over the buffer it allocated, so it goes back through the library's own
    // allocator once the bytes are copied.
    Velmora::Memory::FreeEx(data, 0, nullptr);
    return out;
}

// Writes one line per file, the name, a tab and the MD5 of the expected bytes, and returns what
// the reader program prints. Its answer for a full match is "ok" and the number of files listed,
// so a file the list leaves out is not counted.
std::string RunReader(const std::string& archive, const std::vector<Written>& files, const std::string& listPath) {
    std::ofstream list(listPath, std::ios::binary);
    for (const Written& f : files) {
        uint8_t digest[16];
        Velmora::Hash::MD5(digest, f.bytes.data(), uint32_t(f.bytes.size()));
        list << f.name << "\t" << Hex(digest, 16) << "\n";
    }
    // The reader is another process: without this close, part of the list could still sit in the
    // stream's buffer when it starts.
    list.close();
    // The quotes keep a path with spaces in one shell argument. Standard error is joined to the
    // output, so a crash of the reader shows up in the failed comparison.
    const std::string command = std::string(THALGRIM_PYTHON) + " " + THALGRIM_ARCHIVE_READER + " '" + archive + "' '" +
                                listPath + "' 2>&1";
    return thalgrim::testing::CommandOutput(command);
}

// Gives each test its own scoped world and remembers where the last placed archive really lies.
// The library is given the Windows path, while native_ is what the file system checks use.
class ArchiveWrite : public ::testing::Test {
protected:
    // Returns the Windows path and sets native_ as a side effect. A second call moves native_ to
    // the new file, so checks on an earlier archive must be made before it.
    std::string Place(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string windows = "C:\\Media\\" + name;
        // Widens the name character by character, which is right for ASCII names only.
        native_ = world_.NativePath(std::u16string(windows.begin(), windows.end()));
        WriteNative(native_, bytes);
        return windows;
    }
    ZFileArchiveHandle Open(const std::string& path, uint32_t flags) {
        ZFileArchiveHandle h = 0;
        // A function that returns a value cannot use ASSERT, so a failed open is recorded and the
        // test runs on with whatever handle it has.
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, flags, &h)) << path;
        return h;
    }
    thalgrim::testing::ScopedWorld world_;
    std::string native_;
};

// The same hundred files on each call, since the generator starts from a fixed seed. The index
// doubles as the content seed, so odd files are random bytes and even ones compress well. Sizes
// after the first seven stay below 24576, six sectors.
std::vector<Written> HundredFiles() {
    std::vector<Written> files;
    // In bytes these are 0, 1, 4095, 4096, 4097, 12305 and 20480: empty, one byte, around one
    // sector, a partial last sector, and an exact multiple where no partial sector remains.
    const size_t edges[] = {0, 1, kSector - 1, kSector, kSector + 1, 3 * kSector + 17, 5 * kSector};
    std::mt19937 random(7);
    for (uint32_t i = 0; i < 100; ++i) {
        const size_t size = i < std::size(edges) ? edges[i] : random() % (6 * kSector);
        char name[64];
        // Every third name spells its folder in lower case, so the set mixes "Data" and "data",
        // which archive names do not tell apart.
        std::snprintf(name, sizeof name, "%s\\File%03u.bin", (i % 3) ? "Data" : "data\\Sub", i);
        files.push_back({name, Content(size, i)});
    }
    return files;
}

TEST_F(ArchiveWrite, HundredFilesReadBackEqualThroughTheLibraryAndAnIndependentReader) {
    // Runs once with the archive at the start of its container and once 4096 bytes inside it,
    // where a position that is not taken from the archive start would hit the wrong bytes.
    for (const size_t offset : {size_t(0), size_t(4096)}) {
        SCOPED_TRACE(offset);
        const std::string path = Place("written.tvx", SeedArchive(offset));
        const std::vector<Written> files = HundredFiles();
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        // Pieces of 1000 bytes do not divide a sector, so odd files fill a sector over several
        // writes and cross its end inside one. A piece of 1 << 20 is larger than any file here and
        // gives a single write.
        for (size_t i = 0; i < files.size(); ++i) CreateIn(h, files[i], i % 2 ? 1000 : 1 << 20);
        ASSERT_TRUE(ZFileCloseArchive(h));
        EXPECT_FALSE(fs::exists(native_ + ".writeCacheBackup"));

        // A new handle without the writable flag sees only what the close put on disk, not tables
        // left in memory.
        h = Open(path, 0);
        for (const Written& f : files) EXPECT_EQ(ReadBack(h, f.name), f.bytes) << f.name;
        ASSERT_TRUE(ZFileCloseArchive(h));

        std::vector<Written> all = files;
        const std::string seed = "the first file of the archive\n";
        // The file that was there before must survive the rewrite as well, which makes 101 files
        // for the reader.
        all.push_back({"seed.txt", std::vector<uint8_t>(seed.begin(), seed.end())});
        const std::string report = RunReader(native_, all, native_ + ".list");
        EXPECT_EQ(report, "ok 101\n");
    }
}

TEST_F(ArchiveWrite, ListfileIsSortedCrlfAndAttributesHoldExactlyTheirBlocks) {
    const std::string path = Place("named.tvx", SeedArchive(0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    // The names are chosen so that a plain byte order would fail: it would put "C\a.txt" and
    // "A.txt" before "_under.txt" and part the two "c" folders.
    for (const char* name : {"b.txt", "A.txt", "c\\Z.txt", "C\\a.txt", "_under.txt"}) {
        CreateIn(h, {name, Content(100, 2)}, 100);
    }
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    const std::vector<uint8_t> listfile = ReadBack(h, "(listfile)");
    // The order compares names as lower case. '_' (0x5F) lies before 'a' (0x61) but behind 'Z'
    // (0x5A), so "_under.txt" comes first here and would come last with upper-case folding. The
    // special files themselves are not listed.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()),
              "_under.txt\r\nA.txt\r\nb.txt\r\nC\\a.txt\r\nc\\Z.txt\r\nseed.txt\r\n");
    const std::vector<uint8_t> attributes = ReadBack(h, "(attributes)");
    ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
    ASSERT_NE(record, nullptr);
    const uint32_t n = record->header.blockEntryCount;
    // The first 8 bytes are read below, so the size has to be known before.
    ASSERT_GE(attributes.size(), 8u);
    const uint32_t flags = System_ZFile::LittleEndian::Get32(&attributes[4]);
    EXPECT_EQ(System_ZFile::LittleEndian::Get32(&attributes[0]), 100u);
    EXPECT_NE(flags & 0x1, 0u);  // CRC32 of every file written
    // The size follows from the flags: 8 bytes of head, then per block entry 4 for a CRC32, 8 for
    // flag 2, 16 for flag 4, and for flag 8 one bit for each entry but one, rounded up to bytes.
    // With n = 10 and the four flags set that is 8 + 40 + 80 + 160 + 2 = 290.
    const size_t expected = 8 + ((flags & 1) ? 4 * n : 0) + ((flags & 2) ? 8 * n : 0) + ((flags & 4) ? 16 * n : 0) +
                            ((flags & 8) ? (n - 1 + 7) / 8 : 0);
    EXPECT_EQ(attributes.size(), expected);
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, CreationRefusesLineBreaksAndNamesTakenInTheCurrentLocale) {
    const std::string path = Place("locale.tvx", SeedArchive(0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    HZFILE f = nullptr;
    // Names are kept one to a line in "(listfile)", so a name with a line break would be read back
    // as two.
    EXPECT_FALSE(ZFileCreateFile("bad\nname", 1, h, &f));
    EXPECT_FALSE(ZFileCreateFile("seed.txt", 1, h, &f));
    EXPECT_FALSE(ZFileCreateFile("Seed.TXT", 1, h, &f));  // names compare without case
    ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
    ASSERT_NE(record, nullptr);
    // Set on the record directly. The same name in another locale is a separate entry, so the
    // creation refused above now succeeds. It has size 0 and can be closed without a write.
    record->currentLocale = 0x409;
    EXPECT_TRUE(ZFileCreateFile("seed.txt", 0, h, &f));
    EXPECT_TRUE(ZFileCloseFile(f));
    record->currentLocale = 0;
    // Without an archive handle nothing is removed and the result is 0. A removal from an archive
    // file gives 1, one from a folder archive 2.
    EXPECT_EQ(ZFileDeleteFile("seed.txt", 0), 0);
    ASSERT_TRUE(ZFileCloseArchive(h));
    // An archive opened without the writable flag takes no new file.
    h = Open(path, 0);
    EXPECT_FALSE(ZFileCreateFile("new.txt", 1, h, &f));
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, RemovedFilesAtTheEndGiveTheirSpaceBack) {
    const std::string path = Place("reuse.tvx", SeedArchive(0));
    const std::vector<Written> files = HundredFiles();
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    for (const Written& f : files) CreateIn(h, f, 1 << 20);
    ASSERT_TRUE(ZFileCloseArchive(h));
    // Measured after the first close, so it already includes the tables, the name list and the
    // attributes for the hundred files.
    const uint64_t before = fs::file_size(native_);
    ArchiveRecord* record = nullptr;

    h = Open(path, ZFILE_OPEN_WRITABLE);
    // The second half, newest first: each removal finds its file at the end of the data.
    for (size_t i = files.size(); i-- > files.size() / 2;) EXPECT_EQ(ZFileDeleteFile(files[i].name.c_str(), h), 1);
    record = System_ZFile::GetArchivePtr(false, h);
    ASSERT_NE(record, nullptr);
    const uint64_t end = record->endOfData;
    EXPECT_EQ(ZFileFileExists(files.back().name.c_str(), h), 0);
    for (size_t i = files.size() / 2; i < files.size(); ++i) CreateIn(h, files[i], 1 << 20);
    // An allowance of 16 bytes per hash slot and block entry and two entries more. If the removed
    // half had kept its space, the same fifty files written again would push the container well
    // past it.
    const uint64_t tables = 16 * (uint64_t(record->hashEntries.size()) + record->blockEntries.size() + 2);
    (void)end;
    ASSERT_TRUE(ZFileCloseArchive(h));
    EXPECT_LE(fs::file_size(native_), before + tables);

    h = Open(path, 0);
    for (const Written& f : files) EXPECT_EQ(ReadBack(h, f.name), f.bytes) << f.name;
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, RemovingTheLastFileMovesTheEndOfDataBack) {
    const std::string path = Place("last.tvx", SeedArchive(0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    CreateIn(h, {"one.bin", Content(5000, 3)}, 5000);
    CreateIn(h, {"two.bin", Content(5000, 5)}, 5000);
    ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
    ASSERT_NE(record, nullptr);
    // Copies, not references: the removals below change these entries in place. A creation appends
    // its entry, so the last two are one.bin and two.bin.
    const System_ZFile::BlockEntry one = record->blockEntries[record->blockEntries.size() - 2];
    const System_ZFile::BlockEntry two = record->blockEntries.back();
    // The seed image has no MD5 pieces, so a file takes up exactly its stored size and the end of
    // data follows directly.
    EXPECT_EQ(record->endOfData, two.position + two.storedSize);
    EXPECT_EQ(ZFileDeleteFile("one.bin", h), 1);  // not at the end: its sizes stay for the free map
    EXPECT_EQ(record->blockEntries[record->blockEntries.size() - 2].storedSize, one.storedSize);
    EXPECT_EQ(ZFileDeleteFile("two.bin", h), 1);
    // The end goes back to where two.bin began and no further. The free region of one.bin in front
    // of it is not taken along.
    EXPECT_EQ(record->endOfData, two.position);
    // The entry stays in the list with zero sizes. Its bytes now lie past the end of data, so it
    // must not offer them as a free region too.
    EXPECT_EQ(record->blockEntries.back().storedSize, 0u);
    EXPECT_EQ(record->blockEntries.back().fileSize, 0u);
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    EXPECT_EQ(ZFileFileExists("one.bin", h), 0);
    EXPECT_EQ(ReadBack(h, "seed.txt").size(), 30u);
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, NoTruncateKeepsTheContainerSize) {
    // Runs without and with the 0x4000 open flag, which keeps the container at its size when the
    // archive in it shrinks.
    for (const uint32_t extra : {0u, 0x4000u}) {
        SCOPED_TRACE(extra);
        const std::string path = Place("keep.tvx", SeedArchive(0));
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        // An odd seed, so the 200000 bytes do not compress and the file takes up about its full
        // size. That makes the drop of more than 100000 bytes below a clear sign that the
        // container was cut.
        CreateIn(h, {"big.bin", Content(200000, 1)}, 1 << 20);
        ASSERT_TRUE(ZFileCloseArchive(h));
        const uint64_t size = fs::file_size(native_);
        h = Open(path, ZFILE_OPEN_WRITABLE | extra);
        EXPECT_EQ(ZFileDeleteFile("big.bin", h), 1);
        ASSERT_TRUE(ZFileCloseArchive(h));
        if (extra) {
            EXPECT_EQ(fs::file_size(native_), size);
        } else {
            EXPECT_LT(fs::file_size(native_), size - 100000);
        }
        h = Open(path, 0);
        EXPECT_EQ(ReadBack(h, "seed.txt").size(), 30u);
        ASSERT_TRUE(ZFileCloseArchive(h));
    }
}

TEST_F(ArchiveWrite, AnInterruptedWriteIsUndoneFromTheBackup) {
    const std::vector<uint8_t> original = SeedArchive(0);
    const std::string path = Place("crash.tvx", original);
    const std::string backup = native_ + ".writeCacheBackup";
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    CreateIn(h, {"lost.bin", Content(50000, 1)}, 1 << 20);
    // The disk takes no write from the close on, as when the process dies there: the archive is
    // neither written back nor put back from its backup.
    platform::faults::Arm("WriteFile", 0, ERROR_DISK_FULL);
    ZFileCloseArchive(h);
    platform::faults::Clear("WriteFile");
    ASSERT_TRUE(fs::exists(backup));
    std::vector<uint8_t> wiped = ReadNative(native_);
    ASSERT_GE(wiped.size(), 4u);
    // Opening for writing clears the magic, so a half-written archive cannot be taken for a
    // complete one while its backup exists.
    EXPECT_EQ(System_ZFile::LittleEndian::Get32(wiped.data()), 0u);
    // Kept before the next open, because that open applies the backup and deletes it.
    const std::vector<uint8_t> saved = ReadNative(backup);

    // Opened for reading only: the backup is applied before the container is opened, so the
    // restore does not depend on the writable flag. The result must equal the first image byte for
    // byte, and so in length too.
    h = Open(path, 0);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(ReadNative(native_), original);
    EXPECT_EQ(ReadBack(h, "seed.txt").size(), 30u);
    ASSERT_TRUE(ZFileCloseArchive(h));

    // A backup one byte short of what its head describes is deleted and not applied.
    WriteNative(native_, wiped);
    WriteNative(backup, std::vector<uint8_t>(saved.begin(), saved.end() - 1));
    ZFileArchiveHandle none = 0;
    // With its backup dropped the container still has the wiped magic, and no archive is found in
    // it. The bytes must stay as they were, since a damaged backup may not be applied even in
    // part.
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &none));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(ReadNative(native_), wiped);
}

TEST(ArchiveWriteTables, HashTableSizeFollowsTheBlockCount) {
    // The cases fit the smallest power of two above the number of blocks, with 4 as the least. The
    // count must be strictly smaller: 3 blocks take 4 slots but 4 take 8, and 65535 take 65536 but
    // 65536 take 131072. At least one slot is left empty that way.
    const struct {
        size_t blocks;
        uint32_t slots;
    } cases[] = {{0, 4}, {2, 4}, {3, 4}, {4, 8}, {40000, 65536}, {32768, 65536}, {65535, 65536},
                 {65536, 131072}, {70000, 131072}};
    for (const auto& c : cases) {
        ArchiveRecord record;
        record.blockEntries.resize(c.blocks);
        EXPECT_EQ(System_ZFile::ChooseHashTableSize(&record), c.slots) << c.blocks;
    }
}

TEST_F(ArchiveWrite, FirstVersionArchivesRefuseBlockPositionsAbove4GiB) {
    const std::string path = Place("v0.tvx", SeedArchive(0, 0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
    ASSERT_NE(record, nullptr);
    // The block entries have to be loaded before one of them can be changed.
    ASSERT_TRUE(System_ZFile::InitializeTables(record));
    ASSERT_EQ(record->header.formatVersion, 0);
    bool high = false;
    // 5 GiB is 5368709120, above the 4294967296 that 32 bits can address.
    record->blockEntries[0].position = 5ull << 30;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(System_ZFile::WriteBlockTable(record, &high));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "*** WriteBlockTable: archive is unable to support 64 bit offsets\n"),
              std::string::npos);
    // The flag is set also when the call fails, so it reports the need and not a success.
    EXPECT_TRUE(high);
    // Nothing here opened the archive for writing, so the close hook is not set and the changed
    // entry never reaches the disk.
    ASSERT_TRUE(ZFileCloseArchive(h));
}

// A record with only the space fields in use.
struct SpaceRecord {
    // The space functions work under this lock, so it has to exist before the first call. Version
    // 1 lifts the 4 GiB limit unless a test sets version 0.
    SpaceRecord() {
        InitializeCriticalSection(&record.spaceLock);
        record.header.formatVersion = 1;
    }
    ~SpaceRecord() {
        // One test points this at the record itself just to have it set. It is cleared before the
        // record is destroyed, so nothing can take it for a real table then.
        record.bet = nullptr;
        DeleteCriticalSection(&record.spaceLock);
    }
    ArchiveRecord record;
};

TEST(ArchiveSpace, AllocationTakesExactAndSplitFreeRegionsElseTheEnd) {
    SpaceRecord s;
    ArchiveRecord& r = s.record;
    // Two free regions, 4096 bytes at 1000 and 8192 bytes at 9000. The free map leads from a
    // region's size to the index of the block entry that describes it, so the two have to be set
    // up to match.
    r.blockEntries = {{1000, 4096, 4096, 0, 0, 0, {}, 0, 0}, {9000, 8192, 8192, 0, 0, 0, {}, 0, 0}};
    r.endOfData = 100000;
    r.freeSpace = {{4096, 0}, {8192, 1}};
    // An exact fit uses up the region: its entry drops to size zero and its size leaves the map,
    // so the region cannot be handed out twice.
    EXPECT_EQ(System_ZFile::AllocateSpace(&r, 4096, true, false), 1000u);
    EXPECT_EQ(r.blockEntries[0].storedSize, 0u);
    EXPECT_EQ(r.freeSpace.count(4096), 0u);
    // The 4096 region is gone, so 100 bytes are cut from the front of the 8192 one. The entry
    // keeps the rest, 8092 bytes from 9100 on, and the map gets that new size as its key.
    EXPECT_EQ(System_ZFile::AllocateSpace(&r, 100, true, false), 9000u);
    EXPECT_EQ(r.blockEntries[1].position, 9100u);
    EXPECT_EQ(r.blockEntries[1].storedSize, 8092u);
    EXPECT_EQ(r.freeSpace.count(8092), 1u);
    // A region the free map cannot hold comes from the end of data, and so does one asked for
    // without the map; neither was reserved.
    EXPECT_EQ(System_ZFile::AllocateSpace(&r, 50000, true, false), 100000u);
    // The previous call moved the end from 100000 to 150000, so this region starts there although
    // the map still holds 8092 free bytes.
    EXPECT_EQ(System_ZFile::AllocateSpace(&r, 10, false, false), 150000u);
    EXPECT_EQ(r.endOfData, 150010u);
    // Space taken at the end is charged against the reservations. With none made, 50000 + 10 bytes
    // leave the sum at -50010, so the field has to be signed.
    EXPECT_EQ(r.reservedSpace, -50010);
}

TEST(ArchiveSpace, WithMD5PiecesRemaindersKeepTheirPhysicalSize) {
    SpaceRecord s;
    ArchiveRecord& r = s.record;
    // Now 16 bytes of MD5 follow for each started piece of 4096 data bytes. Map keys count these
    // digests, while the stored size in an entry does not.
    r.header.md5PieceSize = 4096;
    // 8224 physical bytes: 8192 data bytes and two pieces.
    r.blockEntries = {{9000, 8192, 8192, 0, 0, 0, {}, 0, 0}};
    r.endOfData = 100000;
    r.freeSpace = {{8224, 0}};
    // 4096 data bytes take 4112 physical ones; the remainder of 4112 splits into 4096 and a piece.
    EXPECT_EQ(System_ZFile::AllocateSpace(&r, 4096, true, false), 9000u);
    EXPECT_EQ(r.blockEntries[0].position, 9000u + 4112u);
    EXPECT_EQ(r.blockEntries[0].storedSize, 4096u);
    EXPECT_EQ(r.freeSpace.count(4112), 1u);
}

TEST(ArchiveSpace, ReservationsStopAtTheFormatLimit) {
    SpaceRecord s;
    ArchiveRecord& r = s.record;
    r.endOfData = 1000;
    r.header.formatVersion = 0;
    // The largest 32-bit value less the end of data, the 65536 bytes of headroom and 10. The
    // record has no names, slots or blocks that would cost more, so exactly 10 bytes remain and
    // the next request for 20 must fail.
    EXPECT_TRUE(System_ZFile::ReserveSpace(&r, 0xFFFFFFFFull - 1000 - 65536 - 10));
    EXPECT_FALSE(System_ZFile::ReserveSpace(&r, 20));
    r.reservedSpace = 0;
    r.header.formatVersion = 1;
    // One TiB, far past the limit of version 0. The reservation was reset first, so the version
    // alone makes the difference.
    EXPECT_TRUE(System_ZFile::ReserveSpace(&r, 1ull << 40));
    // Packed tables have no limit.
    r.bet = reinterpret_cast<System_ZFile::BlockEntryTable*>(&r);
    EXPECT_TRUE(System_ZFile::ReserveSpace(&r, 1ull << 50));
}

TEST(ArchiveSpace, FreeRunsMergeIntoOneRegion) {
    SpaceRecord s;
    ArchiveRecord& r = s.record;
    const uint32_t kExists = System_ZFile::BLOCK_EXISTS;
    // The entries are out of position order on purpose: a merge that only looked at neighbours in
    // the list would miss the run. By position, 100 to 200 is in use, then entries 2, 0 and 4 are
    // free up to 500, where the next file in use starts.
    r.blockEntries = {{300, 100, 100, 0, 0, 0, {}, 0, 0},
                      {100, 100, 100, kExists, 0, 0, {}, 0, 0},
                      {200, 100, 100, 0, 0, 0, {}, 0, 0},
                      {500, 50, 50, kExists, 0, 0, {}, 0, 0},
                      {400, 100, 100, 0, 0, 0, {}, 0, 0}};
    System_ZFile::RebuildFreeSpaceMap(&r);
    // 200..500 is one free run of three entries: the first holds it, the others are empty.
    ASSERT_EQ(r.freeSpace.size(), 1u);
    EXPECT_EQ(r.freeSpace.begin()->first, 300u);
    EXPECT_EQ(r.freeSpace.begin()->second, 2u);
    // Entry 2 starts first, at 200, and takes 100 + 100 + 100 bytes. Entry 4 is left empty at 500,
    // the end of the run, and so covers none of the bytes entry 2 now holds.
    EXPECT_EQ(r.blockEntries[2].storedSize, 300u);
    EXPECT_EQ(r.blockEntries[0].storedSize, 0u);
    EXPECT_EQ(r.blockEntries[4].storedSize, 0u);
    EXPECT_EQ(r.blockEntries[4].position, 500u);
}

TEST_F(ArchiveWrite, InPlaceRewritesFitTheFilesOwnRegion) {
    const std::string path = Place("inplace.tvx", SeedArchive(0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    // Both files compress well, so their regions are much smaller than their sizes of 20000 and
    // 3000. The rewrites below must fit these regions, not the file sizes.
    CreateIn(h, {"text.bin", Content(20000, 2)}, 1 << 20);
    CreateIn(h, {"small.bin", Content(3000, 4)}, 1 << 20);
    ASSERT_TRUE(ZFileCloseArchive(h));
    const std::vector<uint8_t> shorter = Content(9000, 6);
    const std::vector<uint8_t> noise = Content(19000, 7);  // does not compress: too large for the region
    const uint32_t kInPlace = 0x4 | 0x200;
    h = Open(path, ZFILE_OPEN_WRITABLE);
    HZFILE f = nullptr;
    // The new 9000 bytes compress as well and are shorter than the old text, so the file shrinks
    // within its region and reads back at the new length.
    ASSERT_EQ(ZFileOpenFileEx("text.bin", nullptr, h, kInPlace, &f), 1);
    EXPECT_TRUE(ZFileWriteFile(f, shorter.data(), uint32_t(shorter.size())));
    EXPECT_TRUE(ZFileCloseFile(f));
    ASSERT_EQ(ZFileOpenFileEx("small.bin", nullptr, h, kInPlace, &f), 1);
    // 2000 bytes are fewer than the file's 3000, so the size alone would allow them. Being random
    // they do not compress, and they exceed the small region. The write has to fail before it runs
    // into what lies behind.
    EXPECT_FALSE(ZFileWriteFile(f, noise.data(), 2000));
    ZFileCloseFile(f);
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    EXPECT_EQ(ReadBack(h, "text.bin"), shorter);
    // The refused rewrite left the old contents readable.
    EXPECT_EQ(ReadBack(h, "small.bin"), Content(3000, 4));
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, AFullHashTableGrows) {
    // The new size is twice the old one but at least 65536: 16 slots would only double to 32 and
    // go straight to 65536, and 32768 arrives there by doubling. The warning comes when the new
    // size reaches 1048576, as from 524288.
    const struct {
        uint32_t slots;
        uint32_t grown;
        bool warned;
    } cases[] = {{16, 65536, false}, {32768, 65536, false}, {524288, 1048576, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        const std::string path = Place("grow.tvx", SeedArchive(0));
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
        ASSERT_NE(record, nullptr);
        // This reads the name list and removes the special files, so it has to run before the test
        // puts its own table and names in place.
        ASSERT_TRUE(System_ZFile::OpenArchiveForWriting(record));
        // Every slot taken by a known name.
        record->hashEntries.assign(c.slots, System_ZFile::HashEntry{0, 0, 0, 0, 0, System_ZFile::kHashSlotEmpty});
        record->nameList.entries.clear();
        for (uint32_t i = 0; i < c.slots; ++i) {
            const std::string name = "n" + std::to_string(i);
            // The number of slots is a power of two, so the mask keeps a hash within the table. A
            // taken home slot leads to the next one, from the last back to slot 0. The search ends
            // because fewer names than slots have been placed so far.
            uint32_t slot = System_ZFile::HashString(name.c_str(), System_ZFile::HASH_HOME_SLOT) & (c.slots - 1);
            while (record->hashEntries[slot].blockIndex != System_ZFile::kHashSlotEmpty) slot = (slot + 1) & (c.slots - 1);
            // A slot keeps two hashes of the name but not the one its home slot comes from. A
            // larger table can be filled only from the names themselves, hence the matching entry
            // in the name list.
            record->hashEntries[slot] = {System_ZFile::HashString(name.c_str(), System_ZFile::HASH_NAME_A),
                                         System_ZFile::HashString(name.c_str(), System_ZFile::HASH_NAME_B), 0, 0, 0, 0};
            record->nameList.entries.push_back({name, 0});
        }
        const size_t blocks = record->blockEntries.size();
        ::testing::internal::CaptureStderr();
        // The index passed in is the current number of block entries, the place where the appended
        // entry lands.
        EXPECT_TRUE(System_ZFile::InsertHashEntry(record, "extra", System_ZFile::BlockEntry{}, uint32_t(blocks)));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(record->hashEntries.size(), c.grown);
        EXPECT_EQ(record->blockEntries.size(), blocks + 1);
        EXPECT_EQ(err.find("ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n") != std::string::npos,
                  c.warned);
        // A name from the old table must be found at its place in the grown one.
        EXPECT_GE(System_ZFile::FindHashEntry(record, "n1", false), 0);
        // The archive is not written back: its table is no longer the one of its names.
        platform::faults::Arm("WriteFile", 0, ERROR_DISK_FULL);
        ZFileCloseArchive(h);
        platform::faults::Clear("WriteFile");
        // The next round uses the same path. A backup left here would be written over the fresh
        // image when that is opened.
        fs::remove(native_ + ".writeCacheBackup");
    }
}

TEST_F(ArchiveWrite, GeneratedArchivesOfEveryLayoutTakeANewFile) {
    // 12293 random bytes: three full sectors and a last one of 5 bytes.
    const std::vector<uint8_t> added = Content(3 * kSector + 5, 9);
    for (const char* name : {"v0", "v1", "v2", "v3", "at1024", "user_data", "compressed_tables", "v1_high_table",
                             "attributes_all", "het_bet", "dead_and_deletion"}) {
        SCOPED_TRACE(name);
        const std::string relative = std::string("archives/") + name + ".tvx";
        const legacy_test::Record fixture = legacy_test::FixtureRecord("archives", relative);
        ASSERT_FALSE(fixture.empty());
        const std::string path = Place(std::string(name) + ".tvx", legacy_test::ReadFixture(relative));
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        CreateIn(h, {"Added\\new.bin", added}, 5000);
        ASSERT_TRUE(ZFileCloseArchive(h));
        EXPECT_FALSE(fs::exists(native_ + ".writeCacheBackup"));

        h = Open(path, 0);
        ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
        ASSERT_NE(record, nullptr);
        // Loads the tables, which the checks below read straight from the record.
        ASSERT_TRUE(System_ZFile::InitializeTables(record));
        const System_ZFile::ArchiveHeader& header = record->header;
        // The block table follows the hash table directly, so the distance between them is the
        // stored size of the hash table. Below 16 bytes a slot means that it was compressed.
        const uint64_t hashStored = header.BlockTablePosition() - header.HashTablePosition();
        if (fixture.at("file").find("compressed") != std::string::npos) {
            EXPECT_LT(hashStored, 16ull * header.hashEntryCount);  // tables stay compressed
        } else {
            EXPECT_EQ(hashStored, 16ull * header.hashEntryCount);
        }
        const std::vector<std::string> names = legacy_test::SplitList(fixture.at("names"));
        const std::vector<std::string> md5s = legacy_test::SplitList(fixture.at("md5s"));
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i][0] == '(') continue;  // rewritten by the close
            if (names[i].rfind("Locale\\", 0) == 0 || names[i].rfind("Platform\\", 0) == 0) {
                // Held only for another locale or platform: its slot survives the rehash.
                const uint32_t a = System_ZFile::HashString(names[i].c_str(), System_ZFile::HASH_NAME_A);
                const uint32_t b = System_ZFile::HashString(names[i].c_str(), System_ZFile::HASH_NAME_B);
                bool held = false;
                for (const System_ZFile::HashEntry& e : record->hashEntries) {
                    held = held || (e.hashA == a && e.hashB == b && e.blockIndex < record->blockEntries.size() &&
                                    (e.locale != 0 || e.platform != 0));
                }
                EXPECT_TRUE(held) << names[i];
                continue;
            }
            const std::vector<uint8_t> bytes = ReadBack(h, names[i]);
            uint8_t digest[16];
            Velmora::Hash::MD5(digest, bytes.data(), uint32_t(bytes.size()));
            EXPECT_EQ(Hex(digest, 16), md5s[i]) << names[i];
        }
        EXPECT_EQ(ReadBack(h, "Added\\new.bin"), added);
        const uint32_t p = header.md5PieceSize;
        // A negative result means that the name has no slot, so it is checked before it is used as
        // an index.
        const int64_t slot = System_ZFile::FindHashEntry(record, "Added\\new.bin", true);
        ASSERT_GE(slot, 0);
        const System_ZFile::BlockEntry e = record->blockEntries[record->hashEntries[size_t(slot)].blockIndex];
        // Block positions count from the archive start, while the bytes read below come from the
        // whole container.
        const uint64_t at = record->archiveOffset + e.position;
        if (p) {
            // The stored bytes are followed by the MD5 of each piece of them.
            const std::vector<uint8_t> container = ReadNative(native_);
            // Makes sure that data and digests lie within the file before they are indexed.
            ASSERT_LE(at + uint64_t(System_ZFile::SizeWithMD5Pieces(p, int64_t(e.storedSize))), container.size());
            // The digests stand behind the last data byte in the order of the pieces. With p =
            // 4096 and 10000 stored bytes the pieces are 4096, 4096 and 1808 long, and the third
            // digest lies at 10000 + 8192 / 4096 * 16 = 10032.
            for (uint64_t piece = 0; piece < e.storedSize; piece += p) {
                uint8_t digest[16];
                Velmora::Hash::MD5(digest, &container[at + piece], uint32_t(std::min<uint64_t>(p, e.storedSize - piece)));
                EXPECT_EQ(std::memcmp(digest, &container[at + e.storedSize + piece / p * 16], 16), 0) << piece;
            }
        }
        ASSERT_TRUE(ZFileCloseArchive(h));
    }
}

TEST_F(ArchiveWrite, OneFileAtATimeIsAppended) {
    const std::string path = Place("interleaved.tvx", SeedArchive(0));
    const std::vector<uint8_t> first = Content(10000, 3), second = Content(10000, 5);
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    HZFILE a = nullptr, b = nullptr;
    // Both creations succeed, since they only promise space. The place in the archive is settled
    // when data is written.
    ASSERT_TRUE(ZFileCreateFile("a.bin", uint32_t(first.size()), h, &a));
    ASSERT_TRUE(ZFileCreateFile("b.bin", uint32_t(second.size()), h, &b));
    // 5000 bytes fill more than one sector, so this file already holds the end of the archive and
    // is not finished. The calls run on one thread, which may enter a critical section again, so
    // the space lock alone would not hold back the second file.
    EXPECT_TRUE(ZFileWriteFile(a, first.data(), 5000));
    // The second file would start where the first one is still growing.
    EXPECT_FALSE(ZFileWriteFile(b, second.data(), 5000));
    EXPECT_TRUE(ZFileWriteFile(a, first.data() + 5000, 5000));
    EXPECT_TRUE(ZFileCloseFile(a));
    ZFileCloseFile(b);  // unfinished: dropped
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    EXPECT_EQ(ReadBack(h, "a.bin"), first);
    EXPECT_EQ(ZFileFileExists("b.bin", h), 0);
    const std::vector<uint8_t> listfile = ReadBack(h, "(listfile)");
    // The dropped file must leave neither an entry nor a line in the name list.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "a.bin\r\nseed.txt\r\n");
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, AStoredFileIsRewrittenInOrder) {
    const std::string path = Place("stored.tvx", SeedArchive(0));
    const std::string text = "a new text of thirty bytes...\n";
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    HZFILE f = nullptr;
    ASSERT_EQ(ZFileOpenFileEx("seed.txt", nullptr, h, 0x4, &f), 1);
    // The 31st byte is the string's terminating zero, so the call reads valid memory. The region
    // holds 30 bytes and a stored file cannot shrink to fit, so the whole write is refused.
    EXPECT_FALSE(ZFileWriteFile(f, text.data(), 31));  // past the file's region
    ZFileSetFilePointer(f, 0);
    EXPECT_TRUE(ZFileWriteFile(f, text.data(), 10));
    // Only 10 bytes are written so far, so starting at 20 would leave a gap of old bytes. Going
    // back to 10 is accepted, and 10 + 20 bytes fill the region exactly.
    ZFileSetFilePointer(f, 20);
    EXPECT_FALSE(ZFileWriteFile(f, text.data() + 20, 10));  // writes go in order
    ZFileSetFilePointer(f, 10);
    EXPECT_TRUE(ZFileWriteFile(f, text.data() + 10, 20));
    EXPECT_TRUE(ZFileCloseFile(f));
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    EXPECT_EQ(ReadBack(h, "seed.txt"), std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(ZFileCloseArchive(h));
}

TEST_F(ArchiveWrite, AFolderArchiveCreatesAndDeletesDiskFiles) {
    const std::string folder = "C:\\Media\\Folder";
    fs::create_directories(world_.NativePath(std::u16string(folder.begin(), folder.end())));
    ZFileArchiveHandle h = Open(folder, ZFILE_OPEN_WRITABLE);
    HZFILE f = nullptr;
    // "Sub" does not exist yet: the creation makes the folder too.
    ASSERT_TRUE(ZFileCreateFile("Sub\\new.txt", 5, h, &f));
    EXPECT_TRUE(ZFileWriteFile(f, "hello", 5));
    EXPECT_TRUE(ZFileCloseFile(f));
    const std::string file = folder + "\\Sub\\new.txt";
    const std::string native = world_.NativePath(std::u16string(file.begin(), file.end()));
    EXPECT_EQ(ReadNative(native), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_FALSE(ZFileCreateFile("Sub\\new.txt", 5, h, &f));  // exists already
    EXPECT_EQ(ZFileDeleteFile("Sub\\new.txt", h), 2);
    EXPECT_FALSE(fs::exists(native));
    EXPECT_EQ(ZFileDeleteFile("Sub\\new.txt", h), 0);
    // Names that would leave the folder, or that Windows would resolve to another name, are
    // refused with nothing written, and are not found there either.
    std::ofstream(world_.NativePath(u"C:\\Media\\outside.txt")) << "outside";
    // The names cover parent folders with both kinds of slash, "." parts, a folder ending in a
    // dot, device names with and without an extension, a stream, an absolute path, an empty part
    // and a trailing space.
    for (const char* name : {"..\\outside.txt", "Sub/../../outside.txt", ".", "Sub\\.", "Sub.\\x.txt", "NUL",
                             "Sub\\com1.txt", "x.txt:stream", "C:\\Media\\y.txt", "Sub\\\\x.txt", "x.txt "}) {
        EXPECT_FALSE(ZFileCreateFile(name, 5, h, &f)) << name;
        EXPECT_EQ(legacy_test::Last().code, uint32_t(ZFILE_ERROR_INVALID_PARAMETER)) << name;
    }
    EXPECT_EQ(ZFileFileExists("..\\outside.txt", h), 0);
    EXPECT_EQ(ZFileDeleteFile("..\\outside.txt", h), 0);
    EXPECT_TRUE(fs::exists(world_.NativePath(u"C:\\Media\\outside.txt")));
    // "Sub" remains after its only file was deleted, and the refused names added nothing beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(world_.NativePath(u"C:\\Media\\Folder")), fs::directory_iterator()),
              1);  // only "Sub"
    ASSERT_TRUE(ZFileCloseArchive(h));
}

// A name whose path does not fit is refused whole, never cut to a shorter name (which could be
// another file, or end in a dot): in a folder archive and in an archive file alike.
TEST_F(ArchiveWrite, NamesTooLongForTheirPathAreRefused) {
    const std::string folder = "C:\\Media\\Folder";
    fs::create_directories(world_.NativePath(std::u16string(folder.begin(), folder.end())));
    // 4 + 250 + 4 = 258 characters. The folder's 15 and a separator bring the path to 274, so a
    // check of the name alone would let it through.
    const std::string fitsAlone = "Sub\\" + std::string(250, 'a') + ".txt";  // fits 260 bytes, its path does not
    const std::string tooLong = "Sub\\" + std::string(300, 'b') + ".txt";
    const std::string dotted = std::string(259 - 4, 'c') + "." + "txt";     // cut at 259: ends in "."
    ZFileArchiveHandle h = Open(folder, ZFILE_OPEN_WRITABLE);
    HZFILE f = nullptr;
    for (const std::string& name : {fitsAlone, tooLong, dotted}) {
        EXPECT_FALSE(ZFileCreateFile(name.c_str(), 5, h, &f)) << name.size();
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(legacy_test::Last().code, uint32_t(ZFILE_ERROR_INVALID_PARAMETER)) << name.size();
    }
    // 208 characters, 224 with the folder. It shows that the refusals above come from the length
    // and not from the shape of the name.
    const std::string shortName = "Sub\\" + std::string(200, 'a') + ".txt";
    ASSERT_TRUE(ZFileCreateFile(shortName.c_str(), 2, h, &f)) << legacy_test::Last().message;
    EXPECT_TRUE(ZFileWriteFile(f, "ok", 2));
    EXPECT_TRUE(ZFileCloseFile(f));
    const fs::path sub = world_.NativePath(u"C:\\Media\\Folder\\Sub");
    // Just the one short name: a refused name that had been cut would have left a second file
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
    ASSERT_TRUE(ZFileCloseArchive(h));

    const std::string path = Place("names.tvx", SeedArchive(0));
    const std::vector<uint8_t> before = ReadNative(native_);
    h = Open(path, ZFILE_OPEN_WRITABLE);
    // 260 characters do not fit into 260 bytes together with a terminating zero. Inside an archive
    // file there is no folder path to add, so the name alone decides.
    for (const std::string& name : {tooLong, std::string(260, 'd')}) {
        EXPECT_FALSE(ZFileCreateFile(name.c_str(), 5, h, &f)) << name.size();
        EXPECT_EQ(legacy_test::Last().code, uint32_t(ZFILE_ERROR_INVALID_PARAMETER)) << name.size();
        EXPECT_EQ(ZFileDeleteFile(name.c_str(), h), 0);
    }
    ASSERT_TRUE(ZFileCloseArchive(h));
    EXPECT_EQ(ReadNative(native_), before);  // never opened for writing
}

TEST_F(ArchiveWrite, AFailedWriteLeavesTheArchiveAsItWas) {
    // Without "(listfile)" the names of the table are unknown: the rehash and the write fail.
    const std::string seed = "a file no list names\n";
    const std::vector<uint8_t> original = legacy_test::BuildArchiveImage(
        {{"unlisted.txt", std::vector<uint8_t>(seed.begin(), seed.end()), seed.size(), System_ZFile::BLOCK_EXISTS}}, 3);
    const std::string path = Place("unlisted.tvx", original);
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    ::testing::internal::CaptureStderr();
    CreateIn(h, {"new.bin", Content(20000, 1)}, 1 << 20);
    // The creation itself works; the names are needed only when the table is built anew. The
    // failure therefore appears at the close, which has to put header, tail and length back from
    // the backup.
    EXPECT_FALSE(ZFileCloseArchive(h));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadNative(native_), original);
    EXPECT_FALSE(fs::exists(native_ + ".writeCacheBackup"));
}

TEST_F(ArchiveWrite, RemovingAFileKeepsTheProbeChainOfTheNamesBehindIt) {
    const legacy_test::Record fixture = legacy_test::FixtureRecord("archives", "archives/collision.tvx");
    ASSERT_FALSE(fixture.empty());
    const std::vector<std::string> pair = legacy_test::SplitList(fixture.at("collision"));
    ASSERT_EQ(pair.size(), 2u);
    const std::string path = Place("collision.tvx", legacy_test::ReadFixture("archives/collision.tvx"));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    const std::vector<uint8_t> second = ReadBack(h, pair[1]);
    // Makes sure that the second name is readable beforehand, or two failed reads would compare
    // equal below.
    ASSERT_NE(second, std::vector<uint8_t>({'!', '!'}));
    // Both names share a probe chain. If removing the first made its slot look never used, the
    // search for the second would stop there, so the slot has to stay marked. It is checked before
    // the close and again on the written table.
    EXPECT_EQ(ZFileDeleteFile(pair[0].c_str(), h), 1);
    EXPECT_EQ(ZFileFileExists(pair[0].c_str(), h), 0);
    EXPECT_EQ(ReadBack(h, pair[1]), second);
    ASSERT_TRUE(ZFileCloseArchive(h));
    h = Open(path, 0);
    EXPECT_EQ(ZFileFileExists(pair[0].c_str(), h), 0);
    EXPECT_EQ(ReadBack(h, pair[1]), second);
    ASSERT_TRUE(ZFileCloseArchive(h));
}

}  // namespace

// Archives of version 3 are written with packed tables beside the classic ones: opened for them,
// every file is found through the HET and read through the BET. A name held only for another
// locale cannot be put in an HET, so such an archive gets its BET alone and is read through its
// classic tables; earlier versions get neither.
TEST_F(ArchiveWrite, VersionThreeArchivesAreWrittenWithPackedTables) {
    const std::vector<uint8_t> added = Content(2 * kSector + 3, 11);
    const struct {
        const char* kind;
        const char* file;
        bool het, bet;
        bool readable;  // by the independent reader: classic tables stored plain, files it decodes
    } cases[] = {
        {"verified", "verified/pieces.tvx", true, true, true},
        {"archives", "archives/het_bet_compressed.tvx", false, true, false},
        {"archives", "archives/v1.tvx", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const legacy_test::Record fixture = legacy_test::FixtureRecord(c.kind, c.file);
        ASSERT_FALSE(fixture.empty());
        const std::string path = Place("packed.tvx", legacy_test::ReadFixture(c.file));
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        CreateIn(h, {"Added\\new.bin", added}, 5000);
        ASSERT_TRUE(ZFileCloseArchive(h));

        // The flag asks for the HET and BET. Without it the classic tables could serve the reads
        // and hide an error in the packed ones.
        h = Open(path, System_ZFile::OPEN_PACKED_TABLES);
        ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(System_ZFile::InitializeTables(record));
        EXPECT_EQ(record->header.hetTablePosition != 0, c.het);
        EXPECT_EQ(record->header.betTablePosition != 0, c.bet);
        if (c.het) {
            // Read from the archive (their MD5s checked against the header), not rebuilt from the
            // classic tables.
            ASSERT_NE(record->het, nullptr);
            ASSERT_NE(record->bet, nullptr);
            EXPECT_TRUE(record->hashEntries.empty());
            EXPECT_EQ(record->bet->EntryCount(), record->header.blockEntryCount);
            // With MD5 pieces each table is followed by the digest of its one piece.
            ASSERT_GT(record->header.md5PieceSize, record->header.hetTableStoredSize);
            const std::vector<uint8_t> container = ReadNative(native_);
            for (const auto& [at, size] : {std::pair(record->header.hetTablePosition, record->header.hetTableStoredSize),
                                          std::pair(record->header.betTablePosition, record->header.betTableStoredSize)}) {
                const uint64_t position = record->archiveOffset + at;
                ASSERT_LE(position + size + 16, container.size());
                uint8_t digest[16];
                Velmora::Hash::MD5(digest, &container[position], uint32_t(size));
                EXPECT_EQ(std::memcmp(digest, &container[position + size], 16), 0) << at;
            }
        }
        std::vector<Written> all = {{"Added\\new.bin", added}};
        const std::vector<std::string> names = legacy_test::SplitList(fixture.at("names"));
        const std::vector<std::string> md5s = legacy_test::SplitList(fixture.at("md5s"));
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i][0] == '(' || names[i].rfind("Locale\\", 0) == 0 || names[i].rfind("Platform\\", 0) == 0 ||
                (fixture.count("altered") && fixture.at("altered") == names[i])) {
                continue;  // rewritten by the close, held for another locale or platform, or damaged
            }
            const std::vector<uint8_t> bytes = ReadBack(h, names[i]);
            uint8_t digest[16];
            Velmora::Hash::MD5(digest, bytes.data(), uint32_t(bytes.size()));
            EXPECT_EQ(Hex(digest, 16), md5s[i]) << names[i];
            // Only names that were read back and compared go into the reader's list, and its
            // expected count comes from the same list.
            all.push_back({names[i], bytes});
        }
        EXPECT_EQ(ReadBack(h, "Added\\new.bin"), added);
        // A size of 2 is ReadBack's mark for a failed read: a name the archive lacks must not
        // match some other entry by its hash.
        EXPECT_EQ(ReadBack(h, "Absent\\name.bin").size(), 2u);
        ASSERT_TRUE(ZFileCloseArchive(h));
        // The classic tables written beside them stay whole.
        if (c.readable) {
            EXPECT_EQ(RunReader(native_, all, native_ + ".list"), "ok " + std::to_string(all.size()) + "\n");
        }
    }
}

// A file closed before it got all its bytes is dropped, and the close says so; the archive keeps
// what it held.
TEST_F(ArchiveWrite, ClosingAnUnfinishedFileReportsTheFailure) {
    const std::string path = Place("short.tvx", SeedArchive(0));
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    const std::vector<uint8_t> bytes = Content(3 * kSector, 4);
    HZFILE out = nullptr;
    ASSERT_TRUE(ZFileCreateFile("short.bin", uint32_t(bytes.size()), h, &out));
    // 4106 of 12288 bytes: one whole sector and 10 bytes of the next, so the file is dropped after
    // part of it has been passed on.
    ASSERT_TRUE(ZFileWriteFile(out, bytes.data(), kSector + 10));
    EXPECT_FALSE(ZFileCloseFile(out));
    // Written after the failure to show that the dropped file left the space lock and the end of
    // data in a state where the next file can be appended.
    CreateIn(h, {"whole.bin", bytes}, 1000);
    ASSERT_TRUE(ZFileCloseArchive(h));

    h = Open(path, 0);
    EXPECT_EQ(ReadBack(h, "short.bin").size(), 2u);  // not there
    EXPECT_EQ(ReadBack(h, "whole.bin"), bytes);
    const std::string seed = "the first file of the archive\n";
    EXPECT_EQ(ReadBack(h, "seed.txt"), std::vector<uint8_t>(seed.begin(), seed.end()));
    ASSERT_TRUE(ZFileCloseArchive(h));
}

namespace {

// An archive whose files only its HET and BET tables hold (its classic tables empty) is not opened
// for writing: the rewrite starts from the classic tables and would keep none of its files. The
// archive stays as it was; one whose classic tables name every file still takes a new one.
TEST_F(ArchiveWrite, AnArchiveWhoseFilesOnlyThePackedTablesHoldIsNotWritten) {
    const std::vector<uint8_t> original = ReadNative(legacy_test::FixtureDir() + "/archives/het_bet.tvx");
    const std::string path = Place("packed_only.tvx", original);
    ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
    System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(false, h);
    // Loaded first, so that the slots overwritten next are not filled again from the disk. Only
    // the copy in memory changes.
    ASSERT_TRUE(System_ZFile::InitializeTables(record));
    for (System_ZFile::HashEntry& e : record->hashEntries) std::memset(&e, 0xFF, sizeof e);
    HZFILE file = nullptr;
    EXPECT_FALSE(ZFileCreateFile("new.bin", 10, h, &file));
    EXPECT_EQ(legacy_test::Last().code, 50u);
    EXPECT_EQ(legacy_test::Last().message,
              "OpenArchiveForWriting - files only the HET and BET tables hold would be lost - " + path);
    // The refusal came before anything was written, so this close has nothing to write back and
    // succeeds.
    EXPECT_TRUE(ZFileCloseArchive(h));
    EXPECT_EQ(ReadNative(native_), original);

    // The same image under another name, this time with its classic tables left as loaded. The
    // write is allowed, so the packed tables alone are no reason to refuse it.
    const std::string both = Place("both.tvx", original);
    h = Open(both, ZFILE_OPEN_WRITABLE);
    CreateIn(h, {"new.bin", Content(100, 3)}, 1 << 20);
    EXPECT_TRUE(ZFileCloseArchive(h));
    h = Open(both, uint32_t(ZFILE_OPEN_LOAD_TABLES) | uint32_t(System_ZFile::OPEN_PACKED_TABLES));
    EXPECT_EQ(ReadBack(h, "new.bin"), Content(100, 3));
    EXPECT_EQ(ZFileFileExists("Readme.txt", h), 1);
    ZFileCloseArchive(h);
}

// Two archives in one file, the second at the first 512-byte boundary behind the first: writing
// the first would cut the file at its end (or, kept at its size, write over the second), so that
// write is refused and the file stays as it was; the last archive takes a new file.
TEST_F(ArchiveWrite, AnArchiveAnotherFollowsInItsFileIsNotWritten) {
    std::vector<uint8_t> original = SeedArchive(0);
    ASSERT_LE(original.size(), 512u);
    // Zero bytes fill up to 512, which puts the second archive exactly on the boundary. The check
    // before this makes sure that nothing of the first one is cut off.
    original.resize(512, 0);
    const std::vector<uint8_t> second = SeedArchive(0);
    original.insert(original.end(), second.begin(), second.end());
    const std::string path = Place("two.tvx", original);
    // The second round adds the flag that keeps the container's size. It avoids the cut but not
    // the overwriting, so both must be refused.
    for (const uint32_t flags : {uint32_t(ZFILE_OPEN_WRITABLE), uint32_t(ZFILE_OPEN_WRITABLE) | 0x4000u}) {
        ZFileArchiveHandle h = Open(path, flags);
        HZFILE file = nullptr;
        EXPECT_FALSE(ZFileCreateFile("new.bin", 10, h, &file)) << flags;
        EXPECT_EQ(legacy_test::Last().code, 50u);
        EXPECT_EQ(legacy_test::Last().message,
                  "OpenArchiveForWriting - another archive follows this one in its file and would be lost - " + path);
        EXPECT_TRUE(ZFileCloseArchive(h));
        EXPECT_EQ(ReadNative(native_), original) << flags;
        EXPECT_FALSE(fs::exists(native_ + ".writeCacheBackup"));
    }
    // Opens the second archive, which has nothing behind it and is free to grow at the end of the
    // file.
    ZFileArchiveHandle h = Open(path, uint32_t(ZFILE_OPEN_WRITABLE) | uint32_t(System_ZFile::OPEN_LAST_ARCHIVE));
    CreateIn(h, {"new.bin", Content(100, 5)}, 1 << 20);
    EXPECT_TRUE(ZFileCloseArchive(h));
    h = Open(path, uint32_t(System_ZFile::OPEN_LAST_ARCHIVE));
    EXPECT_EQ(ReadBack(h, "new.bin"), Content(100, 5));
    ZFileCloseArchive(h);
    // The first archive is untouched.
    const std::vector<uint8_t> after = ReadNative(native_);
    ASSERT_GE(after.size(), 512u);
    // The first 512 bytes hold the first archive and its padding, so writing the second one must
    // leave them unchanged.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 512, after.begin()));
    h = Open(path, 0);
    const std::string seed = "the first file of the archive\n";
    EXPECT_EQ(ReadBack(h, "seed.txt"), std::vector<uint8_t>(seed.begin(), seed.end()));
    // The new file belongs to the second archive only and must not show up in the first.
    EXPECT_EQ(ZFileFileExists("new.bin", h), 0);
    ZFileCloseArchive(h);
}

}  // namespace
