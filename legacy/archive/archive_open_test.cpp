/*
 * Opens archive files through the public ZFile calls and checks what comes back: the return value,
 * the handle, the last error and the internal ArchiveRecord behind the handle. A test first builds
 * a ScopedWorld, puts a fixture or generated bytes below C:\Media in it, and then opens that
 * Windows path. The HeaderSearch tests cover where in a container an archive is found or refused,
 * and the ArchiveHandles tests cover slots, references, names and the delete log. Open archives
 * and the global options outlive a single test, so the tests close what they open and put back the
 * options they change, and many end by checking that no archive is left open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "foundation/md5.h"
#include "platform/core/faults.h"
#include "legacy/archive/archive_record.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using System_ZFile::ArchiveRecord;
using System_ZFile::GetArchivePtr;

using legacy_test::Last;
using legacy_test::ChainHolds;

// The archive fixture `name` (archives/<name>.tvx) copied into the world as C:\Media\<name>.tvx.
std::string Place(const thalgrim::testing::ScopedWorld& world, const std::string& name) {
    // The path is later widened char by char into UTF-16, which is right for ASCII names only.
    const std::string windows = "C:\\Media\\" + name + ".tvx";
    const std::string native = world.NativePath(std::u16string(windows.begin(), windows.end()));
    fs::create_directories(fs::path(native).parent_path());
    fs::copy_file(legacy_test::FixtureDir() + "/archives/" + name + ".tvx", native, fs::copy_options::overwrite_existing);
    return windows;
}

// Unlike Place, this takes the name with its extension. The stream is a temporary that closes at
// the end of its statement, so the bytes are on disk before the caller opens the path. An existing
// file is truncated, which lets loops reuse one name.
std::string PlaceBytes(const thalgrim::testing::ScopedWorld& world, const std::string& name, const std::string& bytes) {
    const std::string windows = "C:\\Media\\" + name;
    const std::string native = world.NativePath(std::u16string(windows.begin(), windows.end()));
    fs::create_directories(fs::path(native).parent_path());
    std::ofstream(native, std::ios::binary) << bytes;
    return windows;
}

// Returns a copy, because the manifest list lives only as long as the loop. An unknown name fails
// the test without stopping it and yields an empty record.
legacy_test::Record Fixture(const std::string& name) {
    for (const auto& record : legacy_test::Manifest("archives")) {
        if (record.at("file") == "archives/" + name + ".tvx") return record;
    }
    ADD_FAILURE() << "no fixture " << name;
    return {};
}

// The options are shared by the whole process, so the write is made under their lock, and a test
// that sets 1 has to set 0 again before it ends.
void SetNoRepair(uint8_t value) {
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    ZFileGetGlobalOptions()->noRepair = value;
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
}

// Only the count is used. The temporary buffer has room for 256 handles, as many as can be open at
// once, and lives until the call has returned.
uint32_t OpenCount() { return ZFileGetOpenArchives(std::vector<ZFileArchiveHandle>(256).data()); }

// Opens one fixture per case and compares the record with the manifest. The two_archives fixture
// appears twice: flags 0 must find the first offset listed and flag 0x20 the second.
TEST(HeaderSearch, ArchivesAreFoundWhereverTheyStart) {
    thalgrim::testing::ScopedWorld world;
    const struct {
        const char* fixture;
        uint32_t flags;
        size_t offsetIndex;  // into the fixture's offsets
        uint64_t userDataPosition;
    } cases[] = {
        {"at0", 0, 0, 0},
        {"at1024", 0, 0, 0},
        {"behind_filler", 0, 0, 0},
        {"user_data", 0, 0, 12},
        {"two_archives", 0, 0, 0},
        {"two_archives", 0x20, 1, 0},
        {"v1_high_table", 0, 0, 0},
        {"v2_44", 0, 0, 0},
        {"v3", 0x800, 0, 0},
    };
    for (const auto& c : cases) {
        const legacy_test::Record record = Fixture(c.fixture);
        const std::string path = Place(world, c.fixture);
        // The manifest lists the offsets of a fixture's archives, and the case picks the one that
        // its flags should lead to.
        const uint64_t offset = std::stoull(legacy_test::SplitList(record.at("offsets")).at(c.offsetIndex));
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, c.flags, &handle)) << c.fixture << " " << Last().message;
        ASSERT_NE(handle, 0u);
        // Passing false looks the record up without taking a reference, so nothing has to be
        // released here and openCount is still 1 below.
        ArchiveRecord* archive = GetArchivePtr(false, handle);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->archiveOffset, offset) << c.fixture << " flags " << c.flags;
        EXPECT_EQ(archive->container->baseOffset, offset) << c.fixture;
        EXPECT_EQ(archive->userDataPosition, c.userDataPosition) << c.fixture;
        EXPECT_EQ(archive->sectorSize, 4096u);
        EXPECT_EQ(archive->newFileAttributeKinds, 0x5u);
        EXPECT_EQ(archive->compressionMethods, std::vector<uint16_t>{2});
        EXPECT_STREQ(archive->name, path.c_str());
        EXPECT_EQ(archive->openCount, 1u);
        // The end is compared only when the chosen archive is the last one listed. With two
        // offsets, index 0 gives 1, not 2, and is skipped, while index 1 gives 2 and is checked.
        if (c.offsetIndex + 1 == legacy_test::SplitList(record.at("offsets")).size()) {
            EXPECT_EQ(archive->archiveEnd, offset + legacy_test::Number(record, "archive_size")) << c.fixture;
        }
        // The second number of the manifest's user_data entry is the size; the position comes from
        // the case table.
        if (std::string(c.fixture) == "user_data") {
            EXPECT_EQ(archive->userDataSize, std::stoull(legacy_test::SplitList(record.at("user_data")).at(1)));
        }
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
    EXPECT_EQ(OpenCount(), 0u);
}

// Places an archive behind long fillers and counts reads through a fault hook, so that a search
// which finds the right place but reads in small steps still fails. The second half asks the same
// of files that hold no archive at all.
TEST(HeaderSearch, AnArchiveFarBehindItsContainersStartIsFoundInFewReads) {
    thalgrim::testing::ScopedWorld world;
    std::ifstream in(legacy_test::FixtureDir() + "/archives/at0.tvx", std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(archive.empty());
    // Fillers that put the header just inside, on and across the edges of the large reads.
    // A header's magic with no header behind it, on a boundary: looked at, and stepped over.
    const auto withDecoys = [](std::string bytes) {
        // The decoys go to 1536, to about the middle rounded down to a multiple of 512, and to 512
        // bytes before the end. A filler of 1048064 bytes gets them at 1536, 523776 and 1047552.
        for (const size_t at : {size_t(3 * 512), bytes.size() / 1024 * 512, bytes.size() - 512}) {
            bytes.replace(at, 4, std::string("TVX\x1a", 4));
        }
        return bytes;
    };
    // The fillers are 1048064, 1044992, 1050112 and 3145728 bytes, all multiples of 512, so the
    // archive behind them starts on a 512-byte boundary.
    for (const size_t filler : {size_t(1u << 20) - 512, size_t(1u << 20) - 4096 + 512, size_t(1u << 20) + 1536,
                                size_t(3u << 20)}) {
        const std::string path = PlaceBytes(world, "far.exe", withDecoys(std::string(filler, '\x5a')) + archive);
        // One read per 4096-byte window would be hundreds; the search reads in large pieces.
        bool manyReads = false;
        // The action only sets a flag and the open itself can still succeed. Windows of 4096 bytes
        // would need 256 reads for 1 MiB and 768 for 3 MiB, far above the 64 given here.
        platform::faults::ArmAction("ReadFile", 64, [&manyReads] { manyReads = true; });
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle)) << filler << " " << Last().message;
        // The action refers to a local of this loop pass, so it must not stay armed after the pass
        // ends.
        platform::faults::Clear();
        EXPECT_FALSE(manyReads) << filler;
        ArchiveRecord* record = GetArchivePtr(false, handle);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->archiveOffset, filler);
        // The end is counted from the start of the container, not of the archive, hence the filler
        // in the sum.
        EXPECT_EQ(record->archiveEnd, filler + legacy_test::Number(Fixture("at0"), "archive_size"));
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
    // Without any archive the search reaches the end, also of a size off the boundaries.
    for (const size_t size : {size_t(3u << 20), size_t(3u << 20) + 300, size_t(1u << 20) + 43}) {
        const std::string path = PlaceBytes(world, "none.exe", withDecoys(std::string(size, '\x5a')));
        bool manyReads = false;
        platform::faults::ArmAction("ReadFile", 64, [&manyReads] { manyReads = true; });
        // Starting from 77 makes the later check for 0 mean something: the failed open must have
        // written the handle itself.
        ZFileArchiveHandle handle = 77;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, 0, &handle)) << size;
        platform::faults::Clear();
        EXPECT_FALSE(manyReads) << size;
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(Last().code, 108u) << size;
        EXPECT_EQ(Last().message, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + path);
    }
    EXPECT_EQ(OpenCount(), 0u);
}

// A 64-bit ELF program image: its header, one section of `body` bytes (0x5a, with a header's
// magic on every 64 KiB boundary) and its section table, which ends the image. `sectionTableAt`
// overrides where the header says the table lies.
std::string ProgramImage(size_t body, uint64_t sectionTableAt = 0) {
    // The image is laid out as 64 bytes of header, the body, and 128 bytes of section table. A
    // body of 4096 bytes therefore puts the table at 4160 and ends the image at 4288.
    std::string image(64, '\0');
    // Writes the low `size` bytes of a value in little-endian order. It does not grow the image,
    // so the bytes at `at` must already exist; the section fields can be written only after the
    // table has been appended.
    const auto put = [&image](size_t at, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
    };
    // The literal is split after \x7f because the E that follows is a hex digit and would be read
    // as part of the escape. The bytes after the magic say 64-bit, little-endian and version 1.
    image.replace(0, 7, std::string("\x7f" "ELF\x02\x01\x01", 7));
    put(16, 2, 2);    // an executable
    put(18, 62, 2);   // x86-64
    // Zero stands for the true place of the table, directly behind the body. Any other value goes
    // into the header as given, while the table itself stays where it is.
    put(40, sectionTableAt ? sectionTableAt : 64 + body, 8);
    put(52, 64, 2);   // the header's size
    put(58, 64, 2);   // a section header's size
    put(60, 2, 2);    // the null section and the body
    std::string bytes(body, '\x5a');
    for (size_t at = 0; at + 4 <= body; at += 65536) bytes.replace(at, 4, std::string("TVX\x1a", 4));
    image += bytes;
    // Two entries of 64 bytes. The first stays all zero as the null section, so the fields below
    // are written at 64 + body + 64, the start of the second.
    std::string sections(128, '\0');
    image += sections;
    put(64 + body + 64 + 4, 1, 4);      // PROGBITS
    put(64 + body + 64 + 24, 64, 8);    // its file offset
    put(64 + body + 64 + 32, body, 8);  // and size
    return image;
}

// Puts an archive behind a generated ELF image and checks that the search skips the image by its
// headers. Without an archive the same program must be refused just as quickly, and an image whose
// headers do not fit the file must still be searched from its start.
TEST(HeaderSearch, AProgramIsSearchedBehindItsOwnImage) {
    thalgrim::testing::ScopedWorld world;
    std::ifstream in(legacy_test::FixtureDir() + "/archives/at0.tvx", std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(archive.empty());
    // Fills up with zeros to the next multiple of 512. The 16 MiB image has 16777408 bytes, 192
    // over a boundary, so 320 are added. The outer remainder keeps an already aligned size from
    // gaining another 512. The result is returned as a copy, so it outlives the parameter.
    const auto padded = [](std::string bytes) { return bytes.append((512 - bytes.size() % 512) % 512, '\0'); };

    // A program of 16 MiB with its archive behind it: the search reads its headers, not its body
    // (reading it would take more than sixteen reads of 1 MiB).
    const std::string program = padded(ProgramImage(16u << 20));
    for (const bool withArchive : {true, false}) {
        const std::string path = PlaceBytes(world, "Setup.exe", program + (withArchive ? archive : std::string()));
        bool manyReads = false;
        platform::faults::ArmAction("ReadFile", 8, [&manyReads] { manyReads = true; });
        ZFileArchiveHandle handle = 0;
        // The expected result is the loop variable itself: success with the archive appended,
        // failure without it.
        EXPECT_EQ(ZFileOpenArchive(path.c_str(), 1, 0, &handle), withArchive) << Last().message;
        platform::faults::Clear();
        EXPECT_FALSE(manyReads) << withArchive;
        // A refused open leaves no handle, so the record checks and the close are passed over.
        if (!withArchive) {
            EXPECT_EQ(Last().code, 108u);
            continue;
        }
        ArchiveRecord* record = GetArchivePtr(false, handle);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->archiveOffset, program.size());
        EXPECT_EQ(record->container->baseOffset, program.size());
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }

    // Headers that do not describe an image inside the file (here a section table past its end)
    // leave the search to start at the beginning.
    const std::string prefix = padded(ProgramImage(4096, 1u << 30));
    const std::string path = PlaceBytes(world, "Odd.exe", prefix + archive);
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle)) << Last().message;
    ArchiveRecord* record = GetArchivePtr(false, handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->archiveOffset, prefix.size());
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(OpenCount(), 0u);
}

// Runs through fixtures that must all be refused in the same way: handle set to 0, code 108 and a
// message naming the path. The behind_filler fixture opens with flags 0 in the first test of this
// group and is refused here with 0x8.
TEST(HeaderSearch, FilesWithoutAnAcceptableHeaderAreNotArchives) {
    thalgrim::testing::ScopedWorld world;
    SetNoRepair(1);
    const struct {
        const char* fixture;
        uint32_t flags;
    } cases[] = {
        {"short43", 0},
        {"not_archive", 0},
        {"bad_header_size", 0},
        {"hash_position_0", 0},
        {"block_inside_hash_span", 0},
        {"v3_header_md5_mismatch", 0},
        {"behind_filler", 0x8},  // no repair can be made, so no stepping either
    };
    for (const auto& c : cases) {
        const std::string path = Place(world, c.fixture);
        ZFileArchiveHandle handle = 77;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, c.flags, &handle)) << c.fixture;
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(Last().code, 108u) << c.fixture;
        EXPECT_EQ(Last().message, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + path);
        // The code has to appear in the shared error record as well as in the last error that the
        // fixtures helper reads.
        EXPECT_EQ(Velmora::File::GetErrorRecord()->code, 108u);
    }
    EXPECT_EQ(OpenCount(), 0u);  // a failed open leaves no slot in use
    SetNoRepair(0);
}

// A successful open can leave an error code behind: the first header fails its hash check, the
// search goes on and finds the later archive. Callers therefore have to judge by the return value
// and not by the error record.
TEST(HeaderSearch, ADamagedHeaderHashIsReportedAndTheSearchGoesOn) {
    thalgrim::testing::ScopedWorld world;
    SetNoRepair(1);
    const legacy_test::Record record = Fixture("v3_header_md5_mismatch_then_v1");
    const std::string path = Place(world, "v3_header_md5_mismatch_then_v1");
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    EXPECT_EQ(GetArchivePtr(false, handle)->archiveOffset, std::stoull(record.at("offsets")));
    EXPECT_EQ(Velmora::File::GetErrorRecord()->code, 108u);  // set although the open went on
    EXPECT_TRUE(ChainHolds("System_ZFile::s_OpenArchive - Failed to validate archive header hash - " + path));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    SetNoRepair(0);
}

TEST(HeaderSearch, AUserDataRecordPointingAtItselfIsStepppedOver) {
    thalgrim::testing::ScopedWorld world;
    // With an archive behind it, that archive is found; alone, the file is no archive. Both
    // searches end at once rather than following the record round (the bound is wide: a loop
    // would never end).
    const std::string behind = Place(world, "user_data_loop");
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end. Growing it to 2048 leaves three more 512-byte boundaries behind the record, with only
    // zeros on them.
    std::string alone("TVX\x1b\0\0\0\0\0\0\0\0", 12);
    alone.resize(2048, '\0');
    const std::string path = PlaceBytes(world, "loop.tvx", alone);
    // A steady clock is used so that a change of the system time cannot upset the limit checked at
    // the end.
    const auto start = std::chrono::steady_clock::now();
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(behind.c_str(), 1, 0, &handle));
    EXPECT_EQ(GetArchivePtr(false, handle)->archiveOffset, 512u);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    EXPECT_EQ(Last().message, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Opens the archives of three manifests one after another, then the files of the patch chain
// together. The first part checks the geometry against the manifest, the second that several
// archives can stay open with rising priorities.
TEST(HeaderSearch, EveryArchiveOfTheSpecialStoredAndNestedFixturesOpens) {
    thalgrim::testing::ScopedWorld world;
    int opened = 0;
    for (const char* kind : {"specials", "stored", "nested"}) {
        for (const auto& record : legacy_test::Manifest(kind)) {
            const std::string file = record.at("file");
            const std::string name = fs::path(file).filename().string();
            const std::string path = "C:\\Media\\" + name;
            const std::string native = world.NativePath(std::u16string(path.begin(), path.end()));
            fs::create_directories(fs::path(native).parent_path());
            fs::copy_file(legacy_test::FixtureDir() + "/" + file, native, fs::copy_options::overwrite_existing);
            ZFileArchiveHandle handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0x800, &handle)) << file << " " << Last().message;
            const ArchiveRecord* archive = GetArchivePtr(false, handle);
            EXPECT_EQ(archive->archiveOffset, 0u);
            // A manifest entry names its sector size only where it matters for the fixture;
            // otherwise 4096 is expected.
            EXPECT_EQ(archive->sectorSize, record.count("sector_size") ? legacy_test::Number(record, "sector_size") : 4096u)
                << file;
            EXPECT_EQ(archive->header.blockEntryCount, legacy_test::SplitList(record.at("names")).size()) << file;
            EXPECT_TRUE(ZFileCloseArchive(handle));
            ++opened;
        }
    }
    // Without this count an empty or shortened manifest would pass, since the loop would simply
    // check less.
    EXPECT_EQ(opened, 28);  // 24 special-file archives, 2 sector sizes, 2 nested
    // The patch chain: a base archive and three patch archives, all opened at once.
    const auto chains = legacy_test::Manifest("chains");
    ASSERT_EQ(chains.size(), 1u);
    std::vector<ZFileArchiveHandle> handles;
    for (const std::string& file : legacy_test::SplitList(chains[0].at("archives"))) {
        const std::string path = "C:\\Media\\" + fs::path(file).filename().string();
        const std::string native = world.NativePath(std::u16string(path.begin(), path.end()));
        fs::copy_file(legacy_test::FixtureDir() + "/" + file, native, fs::copy_options::overwrite_existing);
        ZFileArchiveHandle handle = 0;
        // The number of archives opened so far serves as the priority, so the base gets 0 and the
        // patches 1, 2 and 3.
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), uint32_t(handles.size()), 0x800, &handle)) << file;
        handles.push_back(handle);
    }
    // Four also shows that the archives of the first part have all been closed.
    EXPECT_EQ(OpenCount(), 4u);
    for (ZFileArchiveHandle handle : handles) EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Checks the backup fixtures against their originals, then that the damaged container is refused.
// Only the container is written into the world; backup and original are read straight from the
// fixtures.
TEST(HeaderSearch, AContainerWhoseMagicAnInterruptedWriteZeroedIsNoArchive) {
    thalgrim::testing::ScopedWorld world;
    const auto records = legacy_test::Manifest("backups");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        // The backup describes the container: its two regions, then the MD5 of all before it.
        const std::vector<uint8_t> backup = legacy_test::ReadFixture(record.at("backup"));
        const std::vector<uint8_t> original = legacy_test::ReadFixture(record.at("original"));
        const uint64_t length1 = legacy_test::Number(record, "length1");
        const uint64_t position2 = legacy_test::Number(record, "position2");
        const uint64_t length2 = legacy_test::Number(record, "length2");
        // This must hold before the comparisons below: it keeps the first region inside the buffer
        // and the unsigned subtraction for the second from wrapping.
        ASSERT_GE(backup.size(), 32u + length1);
        uint8_t md5[16];
        // A complete backup is 32 bytes of header, both regions and a 16-byte digest over
        // everything before it.
        const size_t body = 32 + length1 + length2;
        const bool whole = backup.size() == body + 16;
        // The digest is computed only for a backup of the full size. For another size `md5` stays
        // unset, and the `whole &&` below keeps it from being read.
        if (whole) Velmora::Hash::MD5(md5, backup.data(), uint32_t(body));
        // Both sides are truth values: a matching digest must go with "restore", and a cut-off or
        // altered backup with some other expectation.
        EXPECT_EQ(whole && std::memcmp(md5, backup.data() + body, 16) == 0, record.at("expect") == "restore")
            << record.at("backup");
        EXPECT_EQ(0, std::memcmp(backup.data() + 32, original.data(), length1));
        // A cut-off backup is compared as far as it reaches. In a complete one the bytes left are
        // length2 + 16, so the minimum is length2 and the digest stays out of the comparison.
        EXPECT_EQ(0, std::memcmp(backup.data() + 32 + length1, original.data() + position2,
                                 std::min<size_t>(length2, backup.size() - 32 - length1)));

        const std::string name = fs::path(record.at("file")).filename().string();
        const std::vector<uint8_t> container = legacy_test::ReadFixture(record.at("file"));
        const std::string path = PlaceBytes(world, name, std::string(container.begin(), container.end()));
        ZFileArchiveHandle handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
        EXPECT_EQ(Last().code, 108u);
    }
}

// A handle holds the slot in its low 8 bits, the sequence number from bit 8 and the priority in
// the top 16 bits. Slot 3, sequence 5 and priority 1 would give 0x0001000000000503.
TEST(ArchiveHandles, HandlesCarrySlotSequenceAndPriorityAndSortByPriority) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = Place(world, "at0");
    ZFileArchiveHandle first = 0, second = 0, third = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0x800, &first));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &second));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &third));
    EXPECT_EQ(first >> 48, 1u);
    EXPECT_EQ(second >> 48, 0u);
    // The cast drops the priority bits, and the unsigned difference stays 1 even if the sequence
    // number wraps between the two opens.
    EXPECT_EQ(uint32_t(second >> 8) - uint32_t(first >> 8), 1u);  // one sequence number per open
    EXPECT_EQ(GetArchivePtr(false, first)->handle, first);
    std::vector<ZFileArchiveHandle> open(256);
    ASSERT_EQ(ZFileGetOpenArchives(open.data()), 3u);
    EXPECT_EQ(open[0], second);  // priority 0 first, then by opening order
    EXPECT_EQ(open[1], first);
    EXPECT_EQ(open[2], third);
    // Without a buffer the call returns the number of handles a caller must make room for, not the
    // number open.
    EXPECT_EQ(ZFileGetOpenArchives(nullptr), 256u);
    char name[260];
    ASSERT_TRUE(ZFileGetArchiveName(name, third));
    EXPECT_EQ(name, path);
    ASSERT_TRUE(ZFileGetArchiveDisplayName(name, third));
    EXPECT_EQ(name, path);

    // A priority beyond the handle's 16 bits is refused rather than composing handle 0.
    ZFileArchiveHandle wide = 77;
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0x10000, 0, &wide));
    EXPECT_EQ(wide, 0u);
    EXPECT_EQ(Last().code, 87u);
    for (ZFileArchiveHandle h : {first, second, third}) EXPECT_TRUE(ZFileCloseArchive(h));
    EXPECT_EQ(OpenCount(), 0u);
}

// Follows a handle through its life: unknown, open, closed while still referenced, and gone. A
// lookup with true takes a reference that must be given back with ReleaseArchive, and the record
// lives until the last one is returned.
TEST(ArchiveHandles, StaleAndUnknownHandlesAreRefused) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = Place(world, "at0");
    // Handle 0 names nothing and leaves the error record alone.
    Velmora::File::GetErrorRecord()->code = 1234;
    EXPECT_EQ(GetArchivePtr(true, 0), nullptr);
    EXPECT_EQ(Velmora::File::GetErrorRecord()->code, 1234u);
    EXPECT_FALSE(ZFileCloseArchive(0));

    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    // Another sequence number in the same slot: code 6.
    EXPECT_EQ(GetArchivePtr(true, handle + 0x100), nullptr);
    EXPECT_EQ(Last().code, 6u);
    EXPECT_EQ(Last().message, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");

    // A close while a reference is held only marks the slot; a second close is stale.
    ArchiveRecord* held = GetArchivePtr(true, handle);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The closed handle still leads to the same record, because the reference taken above keeps
    // its slot occupied.
    EXPECT_EQ(GetArchivePtr(false, handle), held);
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_EQ(Last().code, 6u);
    EXPECT_EQ(Last().message, "ZFileCloseArchive - Stale Archive Handle - " + path);
    EXPECT_TRUE(System_ZFile::ReleaseArchive(held));  // the last reference: the archive goes
    // Now that the reference is returned as well, the same lookup finds nothing.
    EXPECT_EQ(GetArchivePtr(false, handle), nullptr);
    EXPECT_EQ(OpenCount(), 0u);

    // Closing twice: the second close finds no archive.
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_EQ(Last().code, 6u);
    EXPECT_EQ(Velmora::File::GetErrorRecord()->code, 6u);
}

// Opens the same file 256 times, each time into a slot of its own, to fill the table. The refused
// open must leave the count at 256, and after the closes a further open must succeed, which shows
// that slots are used again.
TEST(ArchiveHandles, The257thOpenArchiveFindsNoSlot) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = Place(world, "at0");
    std::vector<ZFileArchiveHandle> handles;
    for (int i = 0; i < 256; ++i) {
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle)) << i;
        handles.push_back(handle);
    }
    ZFileArchiveHandle handle = 77;
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(Last().code, 2201u);
    EXPECT_EQ(Last().message, "ZFileOpenArchive - Out of Archive Handles - " + path);
    EXPECT_EQ(Velmora::File::GetErrorRecord()->code, 2201u);
    EXPECT_EQ(OpenCount(), 256u);
    for (ZFileArchiveHandle h : handles) EXPECT_TRUE(ZFileCloseArchive(h));
    EXPECT_EQ(OpenCount(), 0u);
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Covers paths that are not simply an archive file. A folder opens too, but has no container and
// an empty archive name; its display name gains a trailing backslash.
TEST(ArchiveHandles, FoldersRelativePathsAndMissingFiles) {
    thalgrim::testing::ScopedWorld world;
    Place(world, "at0");
    ZFileArchiveHandle folder = 0;
    ASSERT_TRUE(ZFileOpenArchive("C:\\Media", 1, 0, &folder));
    char name[260];
    ASSERT_TRUE(ZFileGetArchiveDisplayName(name, folder));
    EXPECT_STREQ(name, "C:\\Media\\");
    ASSERT_TRUE(ZFileGetArchiveName(name, folder));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(GetArchivePtr(false, folder)->container.Get(), nullptr);
    EXPECT_TRUE(ZFileCloseArchive(folder));

    // A relative path that names nothing here is tried below the base folder.
    char saved[260];
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    // The whole buffer is saved and later put back, because the base folder is shared with the
    // tests that follow.
    std::memcpy(saved, ZFileGetGlobalOptions()->baseFolder, sizeof saved);
    std::strcpy(ZFileGetGlobalOptions()->baseFolder, "C:\\Media\\");
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    ZFileArchiveHandle relative = 0;
    EXPECT_TRUE(ZFileOpenArchive("at0.tvx", 1, 0, &relative));
    // A failed open has already been counted by the EXPECT above; the branch skips what needs a
    // handle and lets the test go on to restore the base folder.
    if (relative) {
        ASSERT_TRUE(ZFileGetArchiveName(name, relative));
        EXPECT_STREQ(name, "C:\\Media\\at0.tvx");
        EXPECT_TRUE(ZFileCloseArchive(relative));
    }
    EXPECT_FALSE(ZFileOpenArchive("none.tvx", 1, 0, &relative));
    // The message for a missing file names the path below the base folder, the last place tried,
    // and not the relative name passed in.
    EXPECT_EQ(Last().code, 2u);
    EXPECT_EQ(Last().message, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - C:\\Media\\none.tvx");
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    std::memcpy(ZFileGetGlobalOptions()->baseFolder, saved, sizeof saved);
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
}

// Points the delete log into the world and closes two archives, since one round could not tell
// appending from overwriting.
TEST(ArchiveHandles, TheLastReleaseWritesTheDeleteLog) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = Place(world, "at0");
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    std::strcpy(ZFileGetGlobalOptions()->deleteLogPath, "C:\\Media\\delete.log");
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    for (int i = 0; i < 2; ++i) {
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &handle));
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    // The option is shared by the process, so the path is cleared again for later tests.
    ZFileGetGlobalOptions()->deleteLogPath[0] = '\0';
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    std::ifstream in(world.NativePath(u"C:\\Media\\delete.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "Deleting archive '" + path + "'\n";
    const std::string tail = "--------------------------\n";
    // Stopping here on a mismatch also ensures that the log is at least as long as `head`, which
    // is longer than `tail`, so the subtraction below cannot wrap.
    ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
    EXPECT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0);
    // The search starts behind the first entry's heading, so only a second entry can match.
    EXPECT_NE(log.find(head, head.size()), std::string::npos);  // appended, not replaced
}

// Four threads open, look up and close the same file while each also looks at the handle its
// neighbour last published. Thread 3 looks at thread 0, so the threads form a ring. Failures are
// counted in an atomic and judged after all have finished.
TEST(ArchiveHandles, ConcurrentOpenCloseAndLookupStayConsistent) {
    thalgrim::testing::ScopedWorld world;
    const std::string path = Place(world, "at0");
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    // The handles start at 0, which a lookup answers with null, so a thread may look before its
    // neighbour has opened anything.
    std::atomic<ZFileArchiveHandle> published[kThreads] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ZFileArchiveHandle handle = 0;
                if (!ZFileOpenArchive(path.c_str(), uint32_t(i & 1), 0, &handle)) {
                    failures.fetch_add(1);
                    continue;
                }
                published[t].store(handle);
                // Look at a neighbour's archive, which may close at any moment.
                const ZFileArchiveHandle other = published[(t + 1) % kThreads].load();
                // Null is a valid answer here, as the neighbour may have closed already. A record
                // that is returned carries a reference, so it stays alive until the release even
                // if its owner closes it meanwhile.
                if (ArchiveRecord* record = GetArchivePtr(true, other)) {
                    // A slot may have been taken by a newer archive; the lookup must then refuse
                    // the old handle and not return the new record.
                    if (record->handle != other) failures.fetch_add(1);
                    System_ZFile::ReleaseArchive(record);
                }
                // This thread has not closed its handle yet, so unlike the neighbour's it must be
                // found.
                ArchiveRecord* own = GetArchivePtr(true, handle);
                if (!own || own->handle != handle) failures.fetch_add(1);
                if (own) System_ZFile::ReleaseArchive(own);
                if (!ZFileCloseArchive(handle)) failures.fetch_add(1);
                ZFileCloseArchive(handle);  // a second close is refused, never destroys twice
            }
        });
    }
    // All threads are joined before the counter and the open archives are checked, so no open or
    // close is still under way.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(OpenCount(), 0u);
}

}  // namespace
