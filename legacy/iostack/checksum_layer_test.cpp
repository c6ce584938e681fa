/*
 * Exercises the checksum layer over a direct file: streams are read in different orders, then the
 * CRC32 and MD5 left in the archive's block entry are compared with values computed straight from
 * the same bytes. Each test builds its own fixture, which writes a 100 KiB file and opens it with
 * a block entry and archive record it owns. Mismatch reports arrive through a callback in a list
 * shared by the tests, so reporting is switched on and the list cleared before reports are
 * counted. Streams sit in inner blocks where a check depends on the close having happened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/md5.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/iostack/io_stream.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using namespace System_Tarvex;

// Global because the callback is a plain function that gets only the name and the report, with no
// pointer to a fixture.
std::vector<std::string> g_reports;
void Collect(const char* name, const char* report) { g_reports.push_back(std::string(name) + "|" + report); }

// Open hands out pointers to entry and archive, so a fixture has to outlive its streams; the tests
// declare it first, and locals are destroyed in reverse order.
struct ChecksumFixture {
    thalgrim::testing::ScopedWorld world;
    std::vector<uint8_t> bytes;
    System_ZFile::ArchiveRecord archive;
    System_ZFile::BlockEntry entry{};

    ChecksumFixture() : bytes(100 * 1024) {
        // The i >> 8 term keeps the pattern from repeating every 256 bytes: bytes[0] is 0 and
        // bytes[256] is 1, so data from a neighbouring 256-byte block fails the comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + (i >> 8));
        fs::create_directories(world.NativePath(u"C:\\Data"));
        std::ofstream(world.NativePath(u"C:\\Data\\f.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        archive.newFileAttributeKinds = System_ZFile::ATTRIBUTE_CRC32 | System_ZFile::ATTRIBUTE_MD5;
        archive.blockEntries.resize(1);
        entry.fileSize = bytes.size();
    }
    IOStreamRef Open() {
        IORequest request;
        std::memset(&request, 0, sizeof request);
        request.name = "C:\\Data\\f.bin";
        // The layer reads the request's flags as I/O open flags (0x4: for writing), as the
        // archived-file openers pass them; plain read access has no 0x4 in either reading.
        request.openFlags = Velmora::File::MODE_READ;
        request.blockEntry = &entry;
        IOStreamRef stream;
        // EXPECT, since ASSERT returns without a value and cannot be used in a function that
        // returns a stream.
        EXPECT_TRUE(OpenStream(LAYER_DIRECT | LAYER_CHECKSUM, &request, &stream, &archive));
        return stream;
    }
    // True only when the call succeeds, delivers the full count and the bytes match the pattern;
    // offset + count must stay within the file.
    bool Read(const IOStreamRef& stream, uint64_t offset, uint32_t count) {
        std::vector<uint8_t> out(count);
        uint32_t got = 0;
        return StreamRead(stream, out.data(), offset, count, &got) && got == count &&
               std::memcmp(out.data(), bytes.data() + offset, count) == 0;
    }
    uint32_t Crc() const { return Velmora::Hash::Crc32(bytes.data(), bytes.size(), 0); }
    void Md5(uint8_t out[16]) const { Velmora::Hash::MD5(out, bytes.data(), uint32_t(bytes.size())); }
};

void SetReport(uint32_t on) {
    // Flag and callback change under one lock, so no other holder of it sees reporting on with a
    // null callback.
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    ZFileGetGlobalOptions()->modifiedFileReport = on;
    ZFileGetGlobalOptions()->modifiedFileReportCallback = on ? Collect : nullptr;
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
}

TEST(ChecksumLayer, FinishesWhenEveryByteWentThroughInOrder) {
    ChecksumFixture f;
    uint8_t md5[16];
    f.Md5(md5);
    const struct {
        const char* what;
        std::vector<std::pair<uint64_t, uint32_t>> reads;
        bool finished;
    } cases[] = {
        {"front to back in pieces", {{0, 30000}, {30000, 30000}, {60000, 42400}}, true},
        {"again over read bytes", {{0, 50000}, {10000, 50000}, {50000, 52400}}, true},
        {"a gap of 1024 read by the layer", {{0, 1000}, {2024, 100376}}, true},
        {"only the last 4 KiB", {{100 * 1024 - 4096, 4096}}, false},
    };
    for (const auto& c : cases) {
        // Clears the results of the previous case; otherwise the unfinished last case would find
        // an old CRC32 instead of 0.
        f.archive.blockEntries[0] = {};
        IOStreamRef stream = f.Open();
        for (const auto& [offset, count] : c.reads) ASSERT_TRUE(f.Read(stream, offset, count)) << c.what;
        EXPECT_EQ(f.archive.blockEntries[0].crc32, c.finished ? f.Crc() : 0u) << c.what;
        EXPECT_EQ(Velmora::MD5Digest::Equal(f.archive.blockEntries[0].md5, md5), c.finished) << c.what;
        EXPECT_EQ(stream->entry.crc32, c.finished ? f.Crc() : 0u) << c.what;
    }
}

TEST(ChecksumLayer, AModifiedFileWithAnotherMd5IsReportedOnce) {
    ChecksumFixture f;
    SetReport(1);
    g_reports.clear();
    f.entry.modified = 1;
    // A digest that differs from the content's real MD5, to force the mismatch.
    std::memset(f.entry.md5, 0x5A, 16);
    f.archive.blockEntries[0].modified = 1;
    {
        IOStreamRef stream = f.Open();
        // Four reads of 25600 make exactly 102400 bytes. The first three pieces are already handed
        // out when the mismatch can be known, so the last read is still expected to succeed.
        for (uint64_t at = 0; at < f.bytes.size(); at += 25600) ASSERT_TRUE(f.Read(stream, at, 25600));
    }
    uint8_t md5[16];
    f.Md5(md5);
    char hex[33];
    Velmora::MD5Digest::ToHex(md5, hex);
    // ASSERT, because the next check indexes the first report.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "C:\\Data\\f.bin|" + std::string(hex) + " 102400 0\n<<Direct File>>\n");
    EXPECT_EQ(f.archive.blockEntries[0].modified, 0u);

    // Read whole in one go and wrong: the read fails so that it can be repaired, and nothing is
    // reported.
    g_reports.clear();
    {
        IOStreamRef stream = f.Open();
        std::vector<uint8_t> out(f.bytes.size());
        uint32_t got = 0;
        EXPECT_FALSE(StreamRead(stream, out.data(), 0, uint32_t(out.size()), &got));
    }
    EXPECT_TRUE(g_reports.empty());

    // The right MD5: no report, the mark is cleared.
    f.Md5(f.entry.md5);
    f.archive.blockEntries[0].modified = 1;
    {
        IOStreamRef stream = f.Open();
        ASSERT_TRUE(f.Read(stream, 0, uint32_t(f.bytes.size())));
    }
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(f.archive.blockEntries[0].modified, 0u);
    SetReport(0);
}

// A modified file read part of the way and closed keeps its running MD5 in the archive: the next
// open goes on from there, so reading only the rest still verifies the whole file, once.
TEST(ChecksumLayer, AVerifyingReadGoesOnFromTheStateSavedAtClose) {
    ChecksumFixture f;
    SetReport(1);
    f.entry.modified = 1;
    const uint32_t front = 40000;  // the rest lies too far behind the start for a catch-up read
    for (const bool rightMd5 : {true, false}) {
        SCOPED_TRACE(rightMd5);
        g_reports.clear();
        if (rightMd5) {
            f.Md5(f.entry.md5);
        } else {
            std::memset(f.entry.md5, 0x5A, 16);
        }
        // The previous round ends with this mark cleared, so it is set again.
        f.archive.blockEntries[0].modified = 1;
        {
            IOStreamRef stream = f.Open();
            ASSERT_TRUE(f.Read(stream, 0, front));
        }
        ASSERT_EQ(f.archive.savedChecksums.size(), 1u);
        EXPECT_EQ(f.archive.savedChecksums[0].hashedPosition, front);
        EXPECT_EQ(f.archive.blockEntries[0].modified, 1u);
        {
            IOStreamRef stream = f.Open();
            EXPECT_TRUE(f.archive.savedChecksums.empty());  // taken by the open
            // Reads the remaining 62400 bytes, from 40000 up to 102400.
            ASSERT_TRUE(f.Read(stream, front, uint32_t(f.bytes.size()) - front));
        }
        EXPECT_TRUE(f.archive.savedChecksums.empty());  // finished: nothing left to resume
        EXPECT_EQ(f.archive.blockEntries[0].modified, 0u);
        EXPECT_EQ(g_reports.size(), rightMd5 ? 0u : 1u);
    }
    SetReport(0);
}

}  // namespace
