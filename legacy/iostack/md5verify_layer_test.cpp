#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/md5verify_layer.h"
#include "legacy/iostack/tarvex_read.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using legacy_test::ChainHolds;
using legacy_test::FixturePath;
using legacy_test::Last;

// The error handler a test controls: counts the blocks it is asked about and, when told to,
// puts the right MD5 into the table entry.
class CountingHandler : public Velmora::Tarvex::TvxErrorHandler {
public:
    explicit CountingHandler(bool fix) : fix_(fix) {}
    bool HandleMD5BlockError(System_Tarvex::IOStream*, const void* data, uint64_t, uint32_t block, uint32_t,
                             uint32_t length, const uint8_t* entry) override {
        asked.push_back(block);
        if (fix_) Velmora::Hash::MD5(const_cast<uint8_t*>(entry), data, length);
        return fix_;
    }
    std::vector<uint32_t> asked;

private:
    bool fix_;
};

class VerifiedArchive : public ::testing::Test {
protected:
    void SetUp() override {
        ZFileGetGlobalOptions()->noRepair = 0;
        ASSERT_TRUE(ZFileOpenArchive(FixturePath("verified/pieces.tvx").c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &archive_))
            << Last().message;
        record_ = legacy_test::FixtureRecord("verified", "verified/pieces.tvx");
    }
    void TearDown() override {
        ZFileCloseArchive(archive_);
        ZFileGetGlobalOptions()->noRepair = 0;
    }
    HZFILE Open(const char* name) {
        HZFILE file = nullptr;
        EXPECT_NE(ZFileOpenFile(name, 0, archive_, &file), 0) << name << ": " << Last().message;
        return file;
    }
    // The file's verifying stream (under its handler).
    static System_Tarvex::IOStream* Verifier(HZFILE file) {
        return file->stream->handler->Raw().Get();
    }
    std::string Md5Of(const std::string& name) {
        const auto names = legacy_test::SplitList(record_.at("names"));
        const auto md5s = legacy_test::SplitList(record_.at("md5s"));
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return md5s[i];
        }
        return "";
    }
    static std::string Hex(const std::vector<uint8_t>& data) {
        uint8_t d[16];
        Velmora::Hash::MD5(d, data.data(), uint32_t(data.size()));
        char out[33];
        for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
        return out;
    }
    thalgrim::testing::ScopedWorld world_;
    ZFileArchiveHandle archive_ = 0;
    legacy_test::Record record_;
};

TEST_F(VerifiedArchive, ReadsCheckEveryBlockTheyTouchOnce) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t count;
        std::vector<uint32_t> blocks;  // asked about with a table of wrong entries
    } cases[] = {
        {"Data\\exact.bin", 0, 3 * 4096, {0, 1, 2}},           // the whole file: every block once
        {"Data\\exact.bin", 3 * 4096 - 1, 1, {2}},             // the last byte of an exact multiple
        {"Data\\partial.bin", 5, 1, {0}},                      // one byte, one block
        {"Data\\partial.bin", 4000, 5000, {0, 1, 2}},          // a head, a whole block and the tail
        {"Data\\partial.bin", 2 * 4096 + 10, 990, {2}},        // inside the partial last block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.offset));
        HZFILE file = Open(c.name);
        ASSERT_NE(file, nullptr);
        System_Tarvex::IOStream* verifier = Verifier(file);
        ASSERT_NE(System_Tarvex::GetMD5VerifyData(file->stream->handler->Raw()), nullptr);
        // A good read first, with the file's own table.
        std::vector<uint8_t> good(c.count);
        ZFileSetFilePointer(file, int64_t(c.offset));
        uint32_t got = 0;
        ASSERT_TRUE(ZFileReadFile(file, good.data(), c.count, &got)) << Last().message;
        ASSERT_EQ(got, c.count);
        // Then with every entry wrong: a repairing handler is asked once per block and the read
        // succeeds with the same bytes, the failed attempt still on record.
        System_Tarvex::MD5VerifyData* data = System_Tarvex::GetMD5VerifyData(file->stream->handler->Raw());
        for (uint8_t& byte : data->table) byte ^= 0xFF;
        CountingHandler* handler = new CountingHandler(true);
        delete verifier->errorHandler;
        verifier->errorHandler = handler;
        std::vector<uint8_t> again(c.count);
        ZFileSetFilePointer(file, int64_t(c.offset));
        ASSERT_TRUE(ZFileReadFile(file, again.data(), c.count, &got)) << Last().message;
        EXPECT_EQ(again, good);
        EXPECT_EQ(handler->asked, c.blocks);
        EXPECT_TRUE(ChainHolds("System_Tarvex::MD5VerifyData::ValidateBlock - ValidateBlock fail " +
                               std::to_string(c.blocks.back()) + " " +
                               std::to_string(verifier == nullptr ? 0 : data->BlockLength(c.blocks.back())) + " 1 1"));
        ZFileCloseFile(file);
    }
}

TEST_F(VerifiedArchive, AnAlteredEntryFailsTheRead) {
    // With repairs on, the file's pieces get the repair-on-demand handler; with no storage to
    // fetch from it cannot repair, and each attempt is on record.
    HZFILE file = Open("Data\\altered.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_NE(dynamic_cast<Velmora::Tarvex::TvxRepairOnDemandErrorHandler*>(Verifier(file)->errorHandler), nullptr);
    std::vector<uint8_t> buffer(9192);
    uint32_t got = 1;
    EXPECT_FALSE(ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got));
    EXPECT_EQ(got, 0u);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(ChainHolds("System_Tarvex::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 4096 " +
                               std::to_string(attempt) + " 0"));
    }
    EXPECT_TRUE(ChainHolds("System_Tarvex::MD5VerifyData::ValidateRead - InitializeMD5Buffer fail 0 0"));
    ZFileCloseFile(file);

    // The same file reads where it does not touch the altered block.
    file = Open("Data\\altered.bin");
    ZFileSetFilePointer(file, 2 * 4096);
    EXPECT_TRUE(ZFileReadFile(file, buffer.data(), 1000, &got));
    EXPECT_EQ(got, 1000u);
    ZFileCloseFile(file);

    // With the repair switch set, the plain handler declines, saying so.
    ZFileGetGlobalOptions()->noRepair = 1;
    file = Open("Data\\altered.bin");
    EXPECT_EQ(typeid(*Verifier(file)->errorHandler), typeid(Velmora::Tarvex::TvxErrorHandler));
    EXPECT_FALSE(ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got));
    EXPECT_TRUE(ChainHolds("'Velmora::Tarvex::TvxErrorHandler::HandleMD5BlockError' error handler disabled for '" +
                           std::string(FixturePath("verified/pieces.tvx")) + " # Data\\altered.bin'."));
    EXPECT_TRUE(ChainHolds("System_Tarvex::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 4096 1 0"));
    ZFileCloseFile(file);
}

TEST_F(VerifiedArchive, ProtectedFilesReadWhole) {
    for (const char* name : {"Data\\exact.bin", "Data\\partial.bin", "Data\\sectored.txt", "Data\\short.bin"}) {
        void* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(ZFileReadWholeFile(name, &data, archive_, &size, 0)) << name << ": " << Last().message;
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        Velmora::Memory::FreeEx(data, 0, nullptr);
        EXPECT_EQ(Hex(bytes), Md5Of(name)) << name;
    }
}

TEST_F(VerifiedArchive, PhysicalSpansCoverWholeBlocks) {
    HZFILE file = Open("Data\\partial.bin");
    const System_Tarvex::IOStreamRef& verify = file->stream->handler->Raw();
    const uint64_t at = System_Tarvex::GetMD5VerifyData(verify)->filePosition;
    struct Case {
        uint64_t offset;
        uint32_t count;
        uint64_t wantOffset;
        uint32_t wantCount;
    } cases[] = {
        {5, 1, 0, 4096},
        {4095, 2, 0, 8192},
        {2 * 4096 + 1, 10, 2 * 4096, 1000},  // the last block ends with the data
    };
    for (const Case& c : cases) {
        uint64_t offset = at + c.offset;
        uint32_t count = c.count;
        ASSERT_TRUE(System_Tarvex::StreamGetPhysicalSpan(verify, &offset, &count, false));
        EXPECT_EQ(offset - at, c.wantOffset);
        EXPECT_EQ(count, c.wantCount);
    }
    ZFileCloseFile(file);
    file = Open("Data\\short.bin");
    const System_Tarvex::IOStreamRef& shortVerify = file->stream->handler->Raw();
    uint64_t offset = System_Tarvex::GetMD5VerifyData(shortVerify)->filePosition + 5;
    uint32_t count = 1;
    ASSERT_TRUE(System_Tarvex::StreamGetPhysicalSpan(shortVerify, &offset, &count, false));
    EXPECT_EQ(count, 5u);  // (0, data size) for data shorter than a block
    ZFileCloseFile(file);
}

// A piece size far beyond the files: each file's one piece is its stored data, and the layer's
// scratch never outgrows that data.
TEST(Md5VerifyPieces, APieceLargerThanTheDataCoversTheData) {
    thalgrim::testing::ScopedWorld world;
    ZFileGetGlobalOptions()->noRepair = 1;
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(FixturePath("verified/huge_piece.tvx").c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &archive))
        << Last().message;
    for (const char* name : {"Data\\exact.bin", "Data\\partial.bin", "Data\\sectored.txt", "Data\\short.bin"}) {
        HZFILE file = nullptr;
        ASSERT_NE(ZFileOpenFile(name, 0, archive, &file), 0) << name << ": " << Last().message;
        const System_Tarvex::MD5VerifyData* d = System_Tarvex::GetMD5VerifyData(file->stream->handler->Raw());
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->blockSize, 0x7FFFFFFFu);
        EXPECT_EQ(d->blockCount, 1u) << name;
        const uint64_t size = System_Tarvex::StreamGetSize(file->stream);
        std::vector<char> all(size), part(size);
        uint32_t got = 0;
        // One byte, a range inside, then everything: each verifies the one piece.
        ASSERT_TRUE(System_Tarvex::StreamRead(file->stream, part.data(), size / 2, 1, &got)) << name << ": "
                                                                                             << Last().message;
        ASSERT_TRUE(System_Tarvex::StreamRead(file->stream, part.data(), 1, uint32_t(size - 2), &got)) << name;
        ASSERT_TRUE(System_Tarvex::StreamRead(file->stream, all.data(), 0, uint32_t(size), &got)) << name;
        EXPECT_EQ(std::vector<char>(part.begin(), part.begin() + (size - 2)),
                  std::vector<char>(all.begin() + 1, all.end() - 1)) << name;
        EXPECT_LE(d->scratch.capacity(), 2 * d->dataSize) << name;
        ZFileCloseFile(file);
    }
    EXPECT_TRUE(ZFileCloseArchive(archive));
    ZFileGetGlobalOptions()->noRepair = 0;
}

}  // namespace

namespace {

// A file written through its MD5 pieces into a container in memory, then read back verified.
class PieceWriter {
public:
    PieceWriter() {
        System_Tarvex::IORequest request;
        std::memset(&request, 0, sizeof request);
        EXPECT_TRUE(System_Tarvex::OpenStream(System_Tarvex::LAYER_MEMORY | System_Tarvex::LAYER_NO_BASEOFFSET,
                                              &request, &container_));
    }
    // A stream over the container with the stored size, wrapped for the pieces.
    System_Tarvex::IOStream* Wrap(uint64_t storedSize, uint32_t flags) {
        streams_.emplace_back(new System_Tarvex::IOStream());
        System_Tarvex::IOStream* s = streams_.back().get();
        s->entry.storedSize = storedSize;
        s->entry.fileSize = storedSize;
        s->handler = new System_Tarvex::IOHandler(s, container_, 0);
        EXPECT_TRUE(System_Tarvex::InsertMD5Verify(s, 4096, flags));
        return s;
    }
    static void Close(System_Tarvex::IOStream* s) {
        delete s->handler;  // releases the verifying stream, which stores its table
        s->handler = nullptr;
    }
    ~PieceWriter() {
        for (auto& s : streams_) Close(s.get());
    }
    const System_Tarvex::IOStreamRef& container() const { return container_; }

private:
    System_Tarvex::IOStreamRef container_;
    std::vector<std::unique_ptr<System_Tarvex::IOStream>> streams_;
};

TEST(Md5VerifyWrite, WrittenFilesReadBackGapsIncluded) {
    thalgrim::testing::ScopedWorld world;
    ZFileGetGlobalOptions()->noRepair = 1;  // no repair may cover a bad block
    PieceWriter writer;
    System_Tarvex::IOStream* out = writer.Wrap(0, System_Tarvex::IO_OPEN_WRITE);
    std::vector<uint8_t> head(100, 'h');
    std::vector<uint8_t> tail(50, 't');
    ASSERT_TRUE(out->handler->WriteData(head.data(), 0, 100));
    ASSERT_TRUE(out->handler->WriteData(head.data(), 50, 30));   // over bytes written before
    ASSERT_TRUE(out->handler->WriteData(tail.data(), 10000, 50));  // past the end: a gap of zeros
    const System_Tarvex::MD5VerifyData* data = System_Tarvex::GetMD5VerifyData(out->handler->Raw());
    ASSERT_EQ(data->blockCount, 3u);
    EXPECT_EQ(data->bytesWritten, 10050u);
    PieceWriter::Close(out);
    std::vector<uint8_t> want(10050, 0);
    std::memcpy(want.data(), head.data(), 100);
    std::memcpy(want.data() + 10000, tail.data(), 50);
    // The table follows the data: three pieces, the gap's block hashed as the zeros it holds.
    uint8_t table[48];
    uint32_t got = 0;
    ASSERT_TRUE(System_Tarvex::StreamRead(writer.container(), table, 10050, 48, &got));
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t md5[16];
        Velmora::Hash::MD5(md5, want.data() + 4096 * i, i < 2 ? 4096 : 10050 - 8192);
        EXPECT_EQ(std::memcmp(md5, table + 16 * i, 16), 0) << "piece " << i;
    }
    System_Tarvex::IOStream* in = writer.Wrap(10050, 0);
    std::vector<uint8_t> back(10050);
    ASSERT_TRUE(in->handler->PerformRead(back.data(), 0, 10050)) << Last().message;
    EXPECT_EQ(back, want);
    // A block of the gap alone.
    ASSERT_TRUE(in->handler->PerformRead(back.data(), 5000, 10)) << Last().message;
    ZFileGetGlobalOptions()->noRepair = 0;
}

}  // namespace
