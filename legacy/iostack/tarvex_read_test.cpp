/*
 * Checks reading of files stored inside archives, from opening an archive to comparing decoded
 * bytes, error records and physical spans. The fixtures are mostly opened from memory, with a
 * counting layer on top of the container, so that a test can see how many container reads a file
 * read costs. The sector tables load lazily, so a test that looks at them through the handler must
 * first read a byte or ask for a span. The error checks use the current error record and its
 * chain, so they must run before another call can replace it.
 */
#include "legacy/iostack/tarvex_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using namespace System_Tarvex;
using legacy_test::FixturePath;

using legacy_test::Last;
// Walks the error chain through the older links. A code matches only together with a message that
// starts with the prefix, so the varying numbers at a message's end can be left out; with no error
// record the answer is false.
bool ChainHas(uint32_t code, const std::string& prefix) {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    for (const Velmora::Debug::ErrorInfo* e = record ? record->chain : nullptr; e; e = e->older) {
        if (e->code == code && std::string(e->message).rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// A container in memory whose reads are counted: a layer record of the test's own over the
// memory stack, implementing Read only (every other operation falls through to the layers below).
std::atomic<int> g_containerReads{0};
// The counter is never reset, so tests compare its value before and after a step instead of
// expecting an absolute number.
bool CountingRead(IOLayer* layer, IORequest* request) {
    g_containerReads.fetch_add(1, std::memory_order_relaxed);
    return Forward(layer, request);
}

// The counting layer is a member of this object but linked into a stream that others may still
// reference, so the object must outlive the reads made through it.
class CountedArchive {
public:
    explicit CountedArchive(const std::string& relative, uint32_t flags = ZFILE_OPEN_LOAD_TABLES)
        : bytes_(legacy_test::ReadFixture(relative)) {
        IOStreamRef container;
        EXPECT_TRUE(legacy_test::OpenMemoryContainer(bytes_, &buffer_, &container));
        // The zeroed slots are what makes the other operations fall through; only the read slot is
        // filled afterwards.
        std::memset(&counter_, 0, sizeof counter_);
        counter_.slots[IOSlotOf(IO_READ)] = CountingRead;
        counter_.head.next = &container->top->head;
        counter_.mask = container->top->mask;
        below_ = container->top;
        // The layer must be on top before the archive is opened, so that the container reads made
        // for the archive's files pass through it.
        container->top = &counter_;
        EXPECT_TRUE(System_ZFile::OpenArchiveFromStream(container, relative.c_str(), 1, flags, &handle_))
            << Last().message;
        container_ = container;
    }
    ~CountedArchive() {
        ZFileCloseArchive(handle_);
        // Unlinks the counter before its storage goes away. The container reference is declared
        // after the layer and the buffers, so it is also released before them.
        if (container_) container_->top = below_;
    }
    ZFileArchiveHandle handle() const { return handle_; }

private:
    std::vector<uint8_t> bytes_;
    MemoryBuffer buffer_;
    IOLayer counter_;
    IOLayer* below_ = nullptr;
    IOStreamRef container_;
    ZFileArchiveHandle handle_ = 0;
};

HZFILE Open(ZFileArchiveHandle archive, const char* name) {
    HZFILE file = nullptr;
    EXPECT_EQ(ZFileOpenFile(name, 0, archive, &file), 1) << name << ": " << Last().message;
    return file;
}

// Gives null when the file's handler is not a sector handler, which the dynamic cast finds out.
SectorReadHandler* SectorHandler(HZFILE file) { return dynamic_cast<SectorReadHandler*>(file->stream->handler); }

TEST(TarvexRead, OneByteReadsInOneSectorDecodeItOnce) {
    CountedArchive archive("reads/variants.tvx");
    HZFILE file = Open(archive.handle(), "Sum\\writer.bin");
    ASSERT_NE(file, nullptr);
    char a = 0, b = 0;
    uint32_t got = 0;
    // The first read also loads the sector table.
    ASSERT_TRUE(StreamRead(file->stream, &a, 700, 1, &got));
    // The baseline is taken after the tables are loaded. Offsets 700 and 900 must share a sector
    // and 200 must lie in another, as with 512-byte sectors (1, 1 and 0): the second read costs
    // nothing, the third one container read.
    const int afterFirst = g_containerReads.load();
    ASSERT_TRUE(StreamRead(file->stream, &b, 900, 1, &got));
    EXPECT_EQ(g_containerReads.load(), afterFirst);
    ASSERT_TRUE(StreamRead(file->stream, &b, 200, 1, &got));
    EXPECT_EQ(g_containerReads.load(), afterFirst + 1);
    // The content repeats a text of 42 characters, so the byte at 700 is the one at index 700 % 42
    // = 28, the v of the first "over".
    EXPECT_EQ(a, "Sectors of the read layer, over and over. "[700 % 42]);
    ZFileCloseFile(file);
}

TEST(TarvexRead, ReadsAtTheEndAndBeyond) {
    CountedArchive archive("archives/v1.tvx");
    HZFILE file = Open(archive.handle(), "Data\\compressed.bin");
    ASSERT_NE(file, nullptr);
    const uint64_t size = StreamGetSize(file->stream);
    ASSERT_EQ(size, 6000u);
    char byte;
    // Starts at a value no correct read gives here, so the 0 below proves that the count was
    // written. Reading exactly at the end succeeds with no bytes; one byte further is an error.
    uint32_t got = 9;
    EXPECT_TRUE(StreamRead(file->stream, &byte, size, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(StreamRead(file->stream, &byte, size + 1, 1, &got));
    EXPECT_EQ(Last().code, 87u);
    EXPECT_EQ(Last().message, "System_Tarvex::tarvex_read - offset:6001 out of range (0, 6000)");
    // An aligned start running to an end that is no sector multiple is decoded straight away.
    std::vector<char> tail(size - 4096);
    ASSERT_TRUE(StreamRead(file->stream, tail.data(), 4096, uint32_t(tail.size()), &got));
    EXPECT_EQ(got, tail.size());
    ZFileCloseFile(file);
}

TEST(TarvexRead, ChecksumTablesAreFoundByTheFirstOffset) {
    CountedArchive archive("reads/variants.tvx");
    const struct {
        const char* name;
        bool checksums;
    } cases[] = {
        {"Sum\\writer.bin", true},  {"Sum\\zero_adler.bin", true}, {"Sum\\plain_table.bin", true},
        {"Enc\\sum.bin", true},     {"Raw\\noise.bin", false},     {"Dcl\\dict4.bin", false},
    };
    // The first offset is also the size of the offset table. With three sectors it is 4 * 3 + 4 =
    // 16 without checksums, and 20 when the table has the extra entry that ends the checksum
    // table.
    for (const auto& c : cases) {
        HZFILE file = Open(archive.handle(), c.name);
        ASSERT_NE(file, nullptr);
        char byte;
        uint32_t got = 0;
        ASSERT_TRUE(StreamRead(file->stream, &byte, 0, 1, &got)) << c.name << ": " << Last().message;
        SectorReadHandler* handler = SectorHandler(file);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->HasChecksums(), c.checksums) << c.name;
        EXPECT_EQ(handler->SectorOffsets()[0], 4 * handler->SectorCount() + (c.checksums ? 8 : 4)) << c.name;
        ZFileCloseFile(file);
    }
}

// Literals coded with the fixed literal code, every byte value among them: a file stored as one
// DCL unit and one in sectors behind the type byte 0x08 both read back whole.
TEST(TarvexRead, CodedLiteralsOfEveryByteValueRead) {
    CountedArchive archive("reads/variants.tvx");
    std::vector<char> expected;
    // Each odd multiplier (3, 5, 7) permutes the 256 byte values, so each pass holds every value
    // once; three multipliers with two passes each give 1536 bytes. For k = 1 and v = 1 the byte
    // is 5 + 17 = 22.
    for (int k = 0; k < 3; ++k) {
        for (int copy = 0; copy < 2; ++copy) {
            for (int v = 0; v < 256; ++v) expected.push_back(char((v * (2 * k + 3) + 17 * k) & 0xFF));
        }
    }
    const struct {
        const char* name;
        uint32_t compression;
    } cases[] = {{"Dcl\\every_byte_single.bin", 0x100}, {"Dcl\\every_byte_sectors.bin", 0x200}};
    for (const auto& c : cases) {
        HZFILE file = Open(archive.handle(), c.name);
        ASSERT_NE(file, nullptr);
        const System_ZFile::BlockEntry& e = file->stream->entry;
        EXPECT_EQ(e.flags & 0xFF00, c.compression) << c.name;
        // A stored size below the file size shows that the data really is compressed, so the read
        // below has to go through the decoder.
        EXPECT_LT(e.storedSize, e.fileSize) << c.name;
        ASSERT_EQ(e.fileSize, expected.size()) << c.name;
        std::vector<char> data(expected.size());
        uint32_t got = 0;
        ASSERT_TRUE(StreamRead(file->stream, data.data(), 0, uint32_t(data.size()), &got)) << c.name << ": "
                                                                                          << Last().message;
        EXPECT_EQ(got, data.size()) << c.name;
        EXPECT_EQ(data, expected) << c.name;
        ZFileCloseFile(file);
    }
}

TEST(TarvexRead, EncryptedSingleUnitsUseTheFileKey) {
    CountedArchive archive("reads/variants.tvx");
    for (const char* name : {"Enc\\single.bin", "Enc\\single_adjusted.bin"}) {
        HZFILE file = Open(archive.handle(), name);
        ASSERT_NE(file, nullptr);
        const System_ZFile::BlockEntry& e = file->stream->entry;
        // The key is compared before any read, so it has to be known as soon as the file is open.
        // The two names cover a plain key and an adjusted one.
        EXPECT_EQ(SectorHandler(file)->FileKey(), ComputeFileKey(name, e.position, e.fileSize, e.flags));
        std::vector<char> data(900);
        uint32_t got = 0;
        ASSERT_TRUE(StreamRead(file->stream, data.data(), 0, 900, &got)) << Last().message;
        EXPECT_EQ(std::string(data.data(), 42), "Sectors of the read layer, over and over. ");
        ZFileCloseFile(file);
    }
    // The base name alone keys the file; the adjustment adds the position and XORs the size.
    EXPECT_EQ(ComputeFileKey("A\\b.bin", 0, 0, 0x10000), ComputeFileKey("b.bin", 0, 0, 0x10000));
    // The order matters: the position 16 is added first, then the size 3 is XORed in. Flags
    // 0x30000 are the 0x10000 of the plain key with the adjustment flag 0x20000 added.
    EXPECT_EQ(ComputeFileKey("b.bin", 16, 3, 0x30000), (ComputeFileKey("b.bin", 0, 0, 0x10000) + 16) ^ 3);
}

// Crafted tables: the read fails with the validation's or the transform's error, and never touches
// memory outside its buffers (the sanitizer build runs this too).
TEST(TarvexRead, CraftedSectorTablesAreRefused) {
    CountedArchive archive("reads/crafted.tvx");
    const struct {
        const char* name;
        uint64_t offset;
        uint32_t code;
        const char* prefix;
    } cases[] = {
        {"Bad\\equal.bin", 0, 104, "System_Tarvex::SectorReadHandler::ValidateSectorTable - fail to validate 2 "},
        {"Bad\\past.bin", 0, 104, "System_Tarvex::SectorReadHandler::ValidateSectorTable - fail to validate 3 "},
        {"Bad\\oversize.bin", 0, 104, "System_Tarvex::SectorReadHandler::ValidateSectorTable - fail to validate 1 "},
        {"Bad\\oversize.bin", 513, 104, "System_Tarvex::SectorReadHandler::ValidateSectorTable"},
        {"Bad\\sum_oversize.bin", 0, 104, "System_Tarvex::SectorReadHandler::InitializeChecksumTable - fail to validate checksum"},
        {"Bad\\bad_sum.bin", 0, 1006, "System_Tarvex::SectorReadHandler::ProcessSectors - transform error 0, 512 512"},
    };
    // The cause is looked for in the chain because the newest record is the outer one with code
    // 87. Offset 513 repeats the oversize case from inside a later sector, since a bad table must
    // fail the read wherever it starts.
    for (const auto& c : cases) {
        HZFILE file = Open(archive.handle(), c.name);
        ASSERT_NE(file, nullptr);
        std::vector<char> buffer(4);
        uint32_t got = 0;
        EXPECT_FALSE(StreamRead(file->stream, buffer.data(), c.offset, 1, &got)) << c.name;
        EXPECT_TRUE(ChainHas(c.code, c.prefix)) << c.name << ": " << Last().message;
        EXPECT_EQ(Last().code, 87u) << c.name;
        ZFileCloseFile(file);
    }
}

// Opens the archive from disk and not from memory, because the container must have an OS file; the
// stored file's own stream has none.
TEST(TarvexRead, StreamsKnowTheirArchive) {
    thalgrim::testing::ScopedWorld world;
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(FixturePath("archives/v1.tvx").c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &handle));
    HZFILE file = Open(handle, "Readme.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(StreamArchiveHandle(file->stream), handle);
    EXPECT_EQ(StreamOwnerHandle(file->stream), handle);
    EXPECT_NE(StreamContainerOsFile(file->stream), nullptr);
    EXPECT_EQ(StreamOsFile(file->stream), nullptr);
    EXPECT_STREQ(StreamName(file->stream), "Readme.txt");
    EXPECT_EQ(StreamStoredSize(file->stream), 25u);
    // The open file keeps the archive: still readable once it is closed.
    EXPECT_TRUE(ZFileCloseArchive(handle));
    char text[8] = {};
    uint32_t got = 0;
    ASSERT_TRUE(ZFileReadFile(file, text, 7, &got));
    EXPECT_EQ(std::string(text, got), "Welcome");
    ZFileCloseFile(file);
    const IOStreamRef none;
    EXPECT_EQ(StreamArchiveHandle(none), 0u);
    EXPECT_EQ(StreamOwnerHandle(none), 0u);
    EXPECT_EQ(StreamContainerOsFile(none), nullptr);
}

TEST(TarvexRead, PhysicalSpansAreThoseOfTheStoredSectors) {
    CountedArchive archive("archives/v1.tvx");
    HZFILE file = Open(archive.handle(), "Data\\compressed.bin");
    ASSERT_NE(file, nullptr);
    const System_ZFile::BlockEntry e = file->stream->entry;
    // Offset and count are both input and output, so they are set again before each query. At the
    // end of the file the span is empty and starts at the stored size.
    uint64_t offset = e.fileSize;
    uint32_t count = 10;
    ASSERT_TRUE(StreamGetPhysicalSpan(file->stream, &offset, &count, false));
    EXPECT_EQ(offset, e.storedSize);
    EXPECT_EQ(count, 0u);
    offset = 0;
    count = uint32_t(e.fileSize);
    // The whole file is answered with 0 and the stored size, while the single sector below is
    // answered with its position in the container.
    ASSERT_TRUE(StreamGetPhysicalSpan(file->stream, &offset, &count, false));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(count, e.storedSize);
    // The second sector alone: its stored bytes in the container.
    offset = 4096;
    count = 100;
    ASSERT_TRUE(StreamGetPhysicalSpan(file->stream, &offset, &count, false));
    const auto& offsets = SectorHandler(file)->SectorOffsets();
    EXPECT_EQ(offset, e.position + offsets[1]);
    EXPECT_EQ(count, offsets[2] - offsets[1]);
    ZFileCloseFile(file);
}

TEST(TarvexRead, EveryStoredFileOfTheEdgeArchivesReadsBack) {
    for (const char* fixture : {"stored/edges_512.tvx", "stored/edges_4096.tvx"}) {
        const legacy_test::Record record = legacy_test::FixtureRecord("stored", fixture);
        const auto names = legacy_test::SplitList(record.at("names"));
        const auto sizes = legacy_test::SplitList(record.at("sizes"));
        CountedArchive archive(fixture);
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "(listfile)") continue;
            HZFILE file = Open(archive.handle(), names[i].c_str());
            ASSERT_NE(file, nullptr);
            const uint32_t size = uint32_t(std::stoul(sizes[i]));
            // One byte more than the size is asked for, so the returned count shows where the file
            // really ends; it also keeps the buffer non-empty for an empty file.
            std::vector<char> whole(size + 1);
            uint32_t got = 0;
            ASSERT_TRUE(ZFileReadFile(file, whole.data(), size + 1, &got)) << names[i];
            EXPECT_EQ(got, size) << names[i];
            // The same bytes in odd pieces, across every sector boundary.
            std::string pieces;
            ZFileSetFilePointer(file, 0);
            // 333 divides neither 512 nor 4096, so pieces straddle sector boundaries: the second
            // one covers 333 to 665 and crosses 512.
            char piece[333];
            while (ZFileReadFile(file, piece, sizeof piece, &got) && got) pieces.append(piece, got);
            EXPECT_EQ(pieces, std::string(whole.data(), size)) << fixture << " " << names[i];
            ZFileCloseFile(file);
        }
    }
}

}  // namespace
