/*
 * Writes patch files into archives through the file API and checks that they read back as the
 * patched result, or that nothing is kept when the write is refused. Patches come from the fixture
 * archives, read raw, or from MakePatch, which builds one byte by byte. Each test makes its
 * archive in the scoped world, writes, closes, and reopens it above the archive that holds the
 * source, since the order of opening is the search order. Some tests damage the archive's file
 * directly between closing and reopening to see how checks and repair respond. An external reader
 * gives a second opinion on what was written, so that a mistake shared by the writer and the
 * reader here would show.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/delta_layer.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/repair_log_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/command_output.h"
#include "testing/fresh_process.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using legacy_test::ChainHolds;
using legacy_test::FixturePath;
using legacy_test::Last;
using Bytes = std::vector<uint8_t>;

const char* const kName = "Data\\patched.bin";
const uint8_t kAnyMd5[16] = {};

// Two lower-case digits for each byte, so 0x0a gives "0a" and the result has 32 characters; b has
// room for two digits and the terminator.
std::string Md5Hex(const Bytes& bytes) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, bytes.data(), uint32_t(bytes.size()));
    std::string hex;
    char b[3];
    for (uint8_t c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// Lowest byte first whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
void Append32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
// The terminating zero is left out, so a four-letter tag takes exactly four bytes.
void AppendText(Bytes* out, const char* text) { out->insert(out->end(), text, text + std::strlen(text)); }
void AppendMd5(Bytes* out, const Bytes& of) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, of.data(), uint32_t(of.size()));
    out->insert(out->end(), digest, digest + 16);
}

// A "PTCH" patch from source to target whose transform adds one diff byte per control triple
// when `perByte`, else one triple for the whole target: the control block then makes the patch
// many times larger than its result.
Bytes MakePatch(const Bytes& source, const Bytes& target, bool perByte) {
    const uint32_t n = uint32_t(target.size());
    Bytes control;
    // Each triple is a diff length, an extra length and a seek. The last two stay 0, so the result
    // is made from diff bytes alone and the source is read straight through. At 12 bytes a triple,
    // a 400-byte target needs 4800 bytes of control when `perByte` is set and 12 when it is not.
    for (uint32_t i = 0; i < (perByte ? n : 1u); ++i) {
        Append32(&control, perByte ? 1 : n);
        Append32(&control, 0);
        Append32(&control, 0);
    }
    Bytes bsdiff;
    AppendText(&bsdiff, "BSDIFF40");
    // Three 64-bit lengths, each as a low and a high word: the control block, the diff block and
    // the result. With the eight letters before them the header takes 32 bytes.
    for (uint32_t v : {uint32_t(control.size()), 0u, n, 0u, n, 0u}) Append32(&bsdiff, v);
    bsdiff.insert(bsdiff.end(), control.begin(), control.end());
    // Adding the source byte modulo 256 gives the target back: target 0x10 over source 0x20 stores
    // 0xF0, and 0x20 + 0xF0 wraps to 0x10. Past the end of the source the target byte is stored as
    // it is.
    for (uint32_t i = 0; i < n; ++i) bsdiff.push_back(uint8_t(target[i] - (i < source.size() ? source[i] : 0)));
    Bytes patch;
    AppendText(&patch, "PTCH");
    // The size of the whole patch: 16 bytes for this chunk, 40 for the digests, 12 for the head of
    // the transform, then its data. A 400-byte target with `perByte` gives 32 + 4800 + 400 = 5232
    // bytes of data and a patch of 5300.
    Append32(&patch, uint32_t(16 + 40 + 12 + bsdiff.size()));
    Append32(&patch, uint32_t(source.size()));
    Append32(&patch, n);
    AppendText(&patch, "MD5_");
    // A chunk's length counts its own tag and length field: 4 + 4 + 16 + 16. The source digest
    // comes first.
    Append32(&patch, 40);
    AppendMd5(&patch, source);
    AppendMd5(&patch, target);
    AppendText(&patch, "XFRM");
    Append32(&patch, uint32_t(12 + bsdiff.size()));
    AppendText(&patch, "BSDP");
    patch.insert(patch.end(), bsdiff.begin(), bsdiff.end());
    return patch;
}

// An archive of 512-byte sectors with one file and its "(listfile)".
Bytes SeedArchive() {
    const std::string names = "seed.txt\r\n(listfile)\r\n";
    // 30 bytes with the line end; a test below checks this size to see that the file survived.
    const std::string seed = "the first file of the archive\n";
    return legacy_test::BuildArchiveImage(
        {{"seed.txt", Bytes(seed.begin(), seed.end()), seed.size(), System_ZFile::BLOCK_EXISTS},
         {"(listfile)", Bytes(names.begin(), names.end()), names.size(), System_ZFile::BLOCK_EXISTS}},
        0);
}

class DeltaWrite : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = legacy_test::Manifest("chains").at(0);
        // Repair is a global option, so each test starts with it on, whatever the one before left.
        ZFileGetGlobalOptions()->noRepair = 0;
    }
    void TearDown() override {
        CloseAll();
    }
    // Also used in the middle of tests. Emptying the list makes the next Open start at order
    // number 0 and leaves TearDown nothing to close twice.
    void CloseAll() {
        for (ZFileArchiveHandle h : opened_) ZFileCloseArchive(h);
        opened_.clear();
    }
    Bytes Level(int i) { return legacy_test::ReadFixture(legacy_test::SplitList(record_.at("levels"))[i]); }
    // The patch data of the fixture's patch from level i - 1 to level i.
    Bytes FixturePatch(int i) {
        // This handle stays out of opened_ and is closed before returning, so the search order a
        // test builds up is not disturbed.
        ZFileArchiveHandle h = 0;
        const std::string path = FixturePath("chains/patch" + std::to_string(i) + ".tvx");
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_LOAD_TABLES | 0x2000, &h));
        Bytes patch = ReadWhole(h, kName);
        ZFileCloseArchive(h);
        return patch;
    }
    // Failures come back as values that a comparison can tell apart: empty when the file does not
    // open, '?' when its size does not fit the 32-bit read count, '!' when the read fails.
    static Bytes ReadWhole(ZFileArchiveHandle h, const char* name) {
        HZFILE file = nullptr;
        if (ZFileOpenFile(name, 0, h, &file) == 0) return {};
        const uint64_t size = ZFileGetFileSize(file);
        if (size > 0xFFFFFFFFull) {
            ZFileCloseFile(file);
            return {'?'};
        }
        Bytes out(static_cast<size_t>(size));
        uint32_t got = 0;
        const bool ok = ZFileReadFile(file, out.data(), uint32_t(out.size()), &got);
        ZFileCloseFile(file);
        if (!ok) return {'!'};
        out.resize(got);
        return out;
    }
    // A fresh writable archive in the world: its Windows path.
    std::string NewArchive(const std::string& name) {
        const std::string windows = "C:\\Media\\" + name;
        const std::string native = Native(windows);
        fs::create_directories(fs::path(native).parent_path());
        const Bytes image = SeedArchive();
        // The temporary stream is closed at the end of the statement, so the image is complete
        // before anything opens it. It also truncates, so using a name again starts from the seed
        // archive.
        std::ofstream(native, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return windows;
    }
    std::string Native(const std::string& windows) {
        // Widens char by char, which is right for the ASCII paths used here.
        return world_.NativePath(std::u16string(windows.begin(), windows.end()));
    }
    // Writes the patch into the archive, the first write `first` bytes long, then 1000 at a
    // time; the close's result.
    static bool WritePatch(const std::string& archive, const Bytes& patch, size_t first = 100) {
        ZFileArchiveHandle h = 0;
        if (!ZFileOpenArchive(archive.c_str(), 0, ZFILE_OPEN_WRITABLE, &h)) return false;
        HZFILE out = nullptr;
        bool ok = ZFileCreateFileEx(kName, uint32_t(patch.size()), ZFILE_CREATE_PATCH, h, &out);
        for (size_t at = 0; ok && at < patch.size();) {
            // A patch of 2500 bytes goes out as 100, 1000, 1000 and 400. The first write has to
            // hold the PTCH and MD5_ chunks whole; in the layout MakePatch uses they end at byte
            // 56, so the default of 100 covers them.
            const size_t n = std::min(at == 0 ? first : size_t(1000), patch.size() - at);
            ok = ZFileWriteFile(out, patch.data() + at, uint32_t(n));
            at += n;
        }
        // The close stands before ok in the condition so that it runs even after a failed write;
        // the other way round, && would skip it and leave the file open.
        if (out) ok = ZFileCloseFile(out) && ok;
        return ZFileCloseArchive(h) && ok;
    }
    // The order number is the count of archives already open, so the first one opened is searched
    // first. A failed open is reported and returns 0, which is not kept for closing.
    ZFileArchiveHandle Open(const std::string& path, uint32_t flags = 0) {
        ZFileArchiveHandle h = 0;
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), uint32_t(opened_.size()), flags, &h)) << path << Last().message;
        if (h) opened_.push_back(h);
        return h;
    }
    // The independent reader's verdict on the archive's patch file.
    std::string RunReader(const std::string& archive, const Bytes& target, const Bytes& patch) {
        const std::string native = Native(archive);
        // One line for the reader: the name, the MD5 of the patched result and the MD5 of the
        // patch data, parted by tabs. The stream closes with the statement, before the command
        // runs.
        std::ofstream(native + ".list", std::ios::binary) << kName << "\t" << Md5Hex(target) << "\t" << Md5Hex(patch)
                                                          << "\n";
        // Error output is joined in, so a reader that breaks down shows its message in the failed
        // comparison. The single quotes keep the shell from splitting the paths.
        return thalgrim::testing::CommandOutput(std::string(THALGRIM_PYTHON) + " " + THALGRIM_ARCHIVE_READER + " '" +
                                                native + "' '" + native + ".list' 2>&1");
    }
    thalgrim::testing::ScopedWorld world_;
    legacy_test::QuickReads quickReads_;
    legacy_test::Record record_;
    std::vector<ZFileArchiveHandle> opened_;
};

TEST_F(DeltaWrite, AWrittenChainReadsBackAsItsTarget) {
    // Each level written into an archive of its own; the base is the generator's.
    std::vector<std::string> archives;
    for (int level = 1; level <= 3; ++level) {
        archives.push_back(NewArchive("patch" + std::to_string(level) + ".tvx"));
        const Bytes patch = FixturePatch(level);
        ASSERT_GT(patch.size(), 1024u);  // several sectors behind the header
        ASSERT_TRUE(WritePatch(archives.back(), patch)) << Last().message;
        EXPECT_EQ(RunReader(archives.back(), Level(level), patch), "ok 1\n") << level;
    }

    // The block entry describes the result.
    ZFileArchiveHandle top = Open(archives[0]);
    System_ZFile::BlockEntry entry{};
    ASSERT_TRUE(ZFileGetFileEntry(kName, kAnyMd5, top, 0, nullptr, nullptr, &entry));
    EXPECT_EQ(entry.fileSize, Level(1).size());
    // More than the patch file header by itself.
    EXPECT_EQ(entry.storedSize > 28, true);
    EXPECT_TRUE(entry.flags & ZFILE_CREATE_PATCH);
    CloseAll();

    // Backwards, so that patch3 is searched first and each patch finds its source in an archive
    // behind it; the base comes last.
    for (auto it = archives.rbegin(); it != archives.rend(); ++it) Open(*it);
    Open(FixturePath("chains/base.tvx"));
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(ZFileReadWholeFile(kName, &data, 0, &size, 0)) << Last().message;
    const Bytes got(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    Velmora::Memory::FreeEx(data, 0, nullptr);
    EXPECT_EQ(got, Level(3));
    CloseAll();

    // Raw patch files: the patch bytes and the patch's size.
    const ZFileArchiveHandle raw = Open(archives[0], 0x2000);
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile(kName, 0, raw, &file), 0);
    EXPECT_EQ(ZFileGetFileSize(file), FixturePatch(1).size());
    ZFileCloseFile(file);
    EXPECT_EQ(ReadWhole(raw, kName), FixturePatch(1));
}

TEST_F(DeltaWrite, PatchDataInMoreSectorsThanItsResultReadsBack) {
    const Bytes base = Level(0);
    // At 400 bytes the result fits into one 512-byte sector, while its patch of 5300 bytes does
    // not. Code that took the number of sectors from the size of the result would read too few.
    Bytes target(base.begin(), base.begin() + 400);
    for (size_t i = 0; i < target.size(); i += 7) target[i] ^= 0x41;
    const Bytes patch = MakePatch(base, target, true);
    ASSERT_GT(patch.size() / 512, 8u);  // ten sectors of patch for one of result
    const std::string archive = NewArchive("large.tvx");
    // Read back while the archive is still open for writing, and after it was written.
    ZFileArchiveHandle top = Open(archive, ZFILE_OPEN_WRITABLE);
    Open(FixturePath("chains/base.tvx"));
    HZFILE out = nullptr;
    ASSERT_TRUE(ZFileCreateFileEx(kName, uint32_t(patch.size()), ZFILE_CREATE_PATCH, top, &out));
    // The whole patch in a single write, unlike WritePatch, which splits it.
    ASSERT_TRUE(ZFileWriteFile(out, patch.data(), uint32_t(patch.size())));
    ASSERT_TRUE(ZFileCloseFile(out)) << Last().message;
    EXPECT_EQ(ReadWhole(top, kName), target);
    CloseAll();
    EXPECT_EQ(RunReader(archive, target, patch), "ok 1\n");
    top = Open(archive);
    Open(FixturePath("chains/base.tvx"));
    EXPECT_EQ(ReadWhole(top, kName), target);
    HZFILE file = nullptr;
    ASSERT_NE(ZFileOpenFile(kName, 0, top, &file), 0);
    uint8_t byte = 0;
    uint32_t got = 0;
    // The last byte of the 400, read by itself: a partial read.
    ZFileSetFilePointer(file, 399);
    EXPECT_TRUE(ZFileReadFile(file, &byte, 1, &got));
    EXPECT_EQ(byte, target[399]);
    ZFileCloseFile(file);
}

TEST_F(DeltaWrite, InAnArchiveWithMD5PiecesThePiecesCoverHeaderAndPatch) {
    // A writable copy of the generator's archive with MD5 pieces of 4096 bytes.
    const std::string archive = "C:\\Media\\pieces.tvx";
    fs::create_directories(fs::path(Native(archive)).parent_path());
    fs::copy_file(legacy_test::FixtureDir() + "/verified/pieces.tvx", Native(archive));
    const Bytes patch = MakePatch(Level(0), Level(1), true);  // some 30 KB: several pieces
    // More than 16384 bytes, so the header and the patch together reach into at least five pieces
    // of 4096.
    ASSERT_GT(patch.size(), 4 * 4096u);
    ASSERT_TRUE(WritePatch(archive, patch)) << Last().message;
    const ZFileArchiveHandle top = Open(archive, ZFILE_OPEN_LOAD_TABLES);
    Open(FixturePath("chains/base.tvx"));
    EXPECT_EQ(ReadWhole(top, kName), Level(1)) << Last().message;
    // A file whose pieces no longer matched would come back from ReadWhole as the single byte '!'.
    EXPECT_EQ(ReadWhole(top, "Data\\exact.bin").size(), 3 * 4096u);  // the others still verify
    CloseAll();
    // Every piece of the region is checked: a byte of the header is one too.
    System_ZFile::BlockEntry entry{};
    Open(archive);
    ASSERT_TRUE(ZFileGetFileEntry(kName, kAnyMd5, opened_[0], 0, nullptr, nullptr, &entry));
    CloseAll();
    {
        // Opened for both reading and writing, the file keeps its contents; opening for output
        // alone would empty it.
        std::fstream f(Native(archive), std::ios::binary | std::ios::in | std::ios::out);
        // Offset 13 lies within the 28-byte patch file header, so none of the patch data is
        // touched.
        f.seekp(std::streamoff(entry.position + 13));
        f.put('\x5a');
    }
    // With repair off, the bad piece has to show up as a failed read.
    ZFileGetGlobalOptions()->noRepair = 1;
    const ZFileArchiveHandle bad = Open(archive, ZFILE_OPEN_LOAD_TABLES);
    Open(FixturePath("chains/base.tvx"));
    EXPECT_EQ(ReadWhole(bad, kName), Bytes{'!'});
    EXPECT_TRUE(ChainHolds("'Velmora::Tarvex::TvxErrorHandler::HandleMD5BlockError' error handler disabled for '" +
                           archive + " # " + kName + "'."));
    ZFileGetGlobalOptions()->noRepair = 0;
}

TEST_F(DeltaWrite, WhatIsNoPatchIsNeitherWrittenNorKept) {
    const Bytes good = FixturePatch(1);
    Bytes equal = good;
    // The source digest starts at 16 + 4 + 4 = 24, behind the PTCH chunk and the tag and length of
    // MD5_; the target digest follows at 40.
    std::memcpy(&equal[40], &equal[24], 16);  // "MD5_" with the source digest twice
    const Bytes plain(3000, 'p');
    struct Case {
        const char* label;
        const Bytes* bytes;
        size_t first;
        bool written;  // the first write succeeds
    } cases[] = {
        {"no PTCH chunk", &plain, 100, false},
        {"first write ends inside the MD5_ chunk", &good, 30, false},
        {"equal MD5_ digests", &equal, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = NewArchive("refused.tvx");
        ZFileArchiveHandle h = Open(archive, ZFILE_OPEN_WRITABLE);
        HZFILE out = nullptr;
        ASSERT_TRUE(ZFileCreateFileEx(kName, uint32_t(c.bytes->size()), ZFILE_CREATE_PATCH, h, &out));
        EXPECT_EQ(ZFileWriteFile(out, c.bytes->data(), uint32_t(c.first)), c.written);
        EXPECT_TRUE(ChainHolds("System_Tarvex::DeltaData::Write - no PTCH and MD5_ chunks in the first write"));
        EXPECT_FALSE(ZFileCloseFile(out));
        CloseAll();
        // Reopened, so the checks go by what the file on disk holds: the refused name is absent
        // and the seed file still reads in full.
        h = Open(archive);
        HZFILE file = nullptr;
        EXPECT_EQ(ZFileOpenFile(kName, 0, h, &file), 0);
        EXPECT_EQ(ReadWhole(h, "seed.txt").size(), 30u);
        CloseAll();
    }
    // A patch that does not get all its bytes is dropped with its name.
    const std::string archive = NewArchive("short.tvx");
    ZFileArchiveHandle h = Open(archive, ZFILE_OPEN_WRITABLE);
    HZFILE out = nullptr;
    ASSERT_TRUE(ZFileCreateFileEx(kName, uint32_t(good.size()), ZFILE_CREATE_PATCH, h, &out));
    // One byte fewer than the size given at creation. Each write succeeds, and it is the close
    // that finds the patch short.
    EXPECT_TRUE(ZFileWriteFile(out, good.data(), uint32_t(good.size() - 1)));
    EXPECT_FALSE(ZFileCloseFile(out));
    // Patch files live in archives only, and no other creation flag is known.
    EXPECT_FALSE(ZFileCreateFileEx("other.bin", 10, 0x200000, h, &out));
    CloseAll();
    h = Open(archive);
    HZFILE file = nullptr;
    EXPECT_EQ(ZFileOpenFile(kName, 0, h, &file), 0);
}

TEST_F(DeltaWrite, ABadPatchInACacheArchiveIsReadFromTheNextCopy) {
    thalgrim::testing::InFreshProcess([&] {
        legacy_test::RepairLog log(world_);
        // The bad copy of level 1's patch is the top file, or the source of level 2's patch.
        for (const bool middle : {false, true}) {
            SCOPED_TRACE(middle ? "middle level" : "top level");
            const std::string tag = middle ? "m" : "t";
            const std::string cache = NewArchive(tag + "cache.tvx");
            const std::string next = NewArchive(tag + "next.tvx");
            const std::string upper = NewArchive(tag + "upper.tvx");
            ASSERT_TRUE(WritePatch(cache, FixturePatch(1)));
            ASSERT_TRUE(WritePatch(next, FixturePatch(1)));
            ASSERT_TRUE(WritePatch(upper, FixturePatch(2)));
            // Damage a sector of the cached patch behind the one that holds its chunks.
            Open(cache);
            System_ZFile::BlockEntry entry{};
            ASSERT_TRUE(ZFileGetFileEntry(kName, kAnyMd5, opened_[0], 0, nullptr, nullptr, &entry));
            // The archive is closed before its file is changed underneath it.
            CloseAll();
            {
                std::fstream f(Native(cache), std::ios::binary | std::ios::in | std::ios::out);
                // The sector table lies behind the 28-byte header: a byte inside sector 3.
                uint8_t table[16];
                f.seekg(std::streamoff(entry.position + 28));
                f.read(reinterpret_cast<char*>(table), sizeof table);
                // The table holds 4-byte offsets counted from its own start, so bytes 12 to 15 are
                // the fourth, where sector 3 begins. If that offset is 1000, the byte changed is
                // at entry.position + 28 + 1000 + 5.
                const std::streamoff at =
                    std::streamoff(entry.position + 28 + System_ZFile::LittleEndian::Get32(table + 12) + 5);
                f.seekg(at);
                // XOR with a nonzero value is certain to change the byte; a fixed value could
                // happen to equal it.
                const char c = char(f.get() ^ 0x55);
                // get() has moved the position on by one, and a file stream needs a seek between
                // reading and writing.
                f.seekp(at);
                f.put(c);
            }
            if (middle) Open(upper);
            // Writable, because the bad copy is to be removed from this archive.
            const ZFileArchiveHandle first = Open(cache, ZFILE_OPEN_WRITABLE);
            Open(next);
            Open(FixturePath("chains/base.tvx"));
            const Bytes want = Level(middle ? 2 : 1);
            HZFILE file = nullptr;
            ASSERT_NE(ZFileOpenFile(kName, 0, 0, &file), 0);
            Bytes got(want.size());
            uint32_t count = 0;
            // The read succeeds in spite of the damage: the good copy in the next archive takes
            // over, while the error chain still records the failed patch read.
            EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &count)) << Last().message;
            EXPECT_EQ(got, want);
            EXPECT_TRUE(ChainHolds("System_Tarvex::DeltaData::PatchLevel - Read delta error 0 " +
                                   std::to_string(FixturePatch(1).size())));
            // Later reads, whole or partial, are served as well.
            ZFileSetFilePointer(file, 1000);
            EXPECT_TRUE(ZFileReadFile(file, got.data(), 10, &count));
            // Only ten bytes are compared, as the rest of got still holds the earlier whole read.
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(want.begin() + 1000, want.begin() + 1010));
            ZFileSetFilePointer(file, 0);
            EXPECT_TRUE(ZFileReadFile(file, got.data(), uint32_t(got.size()), &count));
            EXPECT_EQ(got, want);
            ZFileCloseFile(file);
            // The bad copy is gone from the cache archive.
            EXPECT_EQ(ZFileFileExists(kName, first), 0);
            CloseAll();
        }
        // The log was started before the loop, so this text covers both rounds.
        const std::string text = log.Text();
        EXPECT_NE(text.find("Repair of Data\\patched.bin: failed, "), std::string::npos) << text;
        EXPECT_NE(text.find("Cache Purge of Data\\patched.bin: success\n"), std::string::npos) << text;
        Velmora::Log::Shutdown();
    });
}

}  // namespace
