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
#include "legacy/archive_image_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using System_ZFile::ArchiveRecord;

constexpr uint32_t kSector = 4096;  // sector shift 3

std::vector<uint8_t> ReadNative(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteNative(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A small archive with one stored file and a complete "(listfile)", at `offset` in its container.
std::vector<uint8_t> SeedArchive(size_t offset, uint16_t version = 1) {
    const std::string names = "seed.txt\r\n(listfile)\r\n";
    const std::string seed = "the first file of the archive\n";
    std::vector<legacy_test::ImageFile> files = {
        {"seed.txt", std::vector<uint8_t>(seed.begin(), seed.end()), seed.size(), System_ZFile::BLOCK_EXISTS},
        {"(listfile)", std::vector<uint8_t>(names.begin(), names.end()), names.size(), System_ZFile::BLOCK_EXISTS}};
    std::vector<uint8_t> image = legacy_test::BuildArchiveImage(files, 3);
    if (version == 0) {
        // The same archive with the 32-byte header of the first version.
        System_ZFile::LittleEndian::Put32(&image[4], 32);
        System_ZFile::LittleEndian::Put16(&image[12], 0);
        std::memset(&image[32], 0, 12);
    }
    std::vector<uint8_t> out(offset, 0);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::vector<uint8_t> Content(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    // Half of the files compress well, half not at all.
    for (size_t i = 0; i < size; ++i) out[i] = (seed & 1) ? uint8_t(random()) : uint8_t("abcdefgh"[(i / 7) % 8]);
    return out;
}

struct Written {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Creates the file and writes it in pieces of `piece` bytes.
void CreateIn(ZFileArchiveHandle archive, const Written& file, size_t piece) {
    HZFILE out = nullptr;
    ASSERT_TRUE(ZFileCreateFile(file.name.c_str(), uint32_t(file.bytes.size()), archive, &out)) << file.name;
    for (size_t at = 0; at < file.bytes.size(); at += piece) {
        const uint32_t n = uint32_t(std::min(piece, file.bytes.size() - at));
        ASSERT_TRUE(ZFileWriteFile(out, file.bytes.data() + at, n)) << file.name;
    }
    ASSERT_TRUE(ZFileCloseFile(out)) << file.name;
}

std::vector<uint8_t> ReadBack(ZFileArchiveHandle archive, const std::string& name) {
    void* data = nullptr;
    uint32_t size = 0;
    if (!ZFileReadWholeFile(name.c_str(), &data, archive, &size, 0)) return {std::uint8_t('!'), std::uint8_t('!')};
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    Velmora::Memory::FreeEx(data, 0, nullptr);
    return out;
}

std::string RunReader(const std::string& archive, const std::vector<Written>& files, const std::string& listPath) {
    std::ofstream list(listPath, std::ios::binary);
    for (const Written& f : files) {
        uint8_t digest[16];
        Velmora::Hash::MD5(digest, f.bytes.data(), uint32_t(f.bytes.size()));
        list << f.name << "\t" << Hex(digest, 16) << "\n";
    }
    list.close();
    std::string out;
    const std::string command = std::string(THALGRIM_PYTHON) + " " + THALGRIM_ARCHIVE_READER + " '" + archive + "' '" +
                                listPath + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

class ArchiveWrite : public ::testing::Test {
protected:
    std::string Place(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string windows = "C:\\Media\\" + name;
        native_ = world_.NativePath(std::u16string(windows.begin(), windows.end()));
        WriteNative(native_, bytes);
        return windows;
    }
    ZFileArchiveHandle Open(const std::string& path, uint32_t flags) {
        ZFileArchiveHandle h = 0;
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, flags, &h)) << path;
        return h;
    }
    thalgrim::testing::ScopedWorld world_;
    std::string native_;
};

std::vector<Written> HundredFiles() {
    std::vector<Written> files;
    const size_t edges[] = {0, 1, kSector - 1, kSector, kSector + 1, 3 * kSector + 17, 5 * kSector};
    std::mt19937 random(7);
    for (uint32_t i = 0; i < 100; ++i) {
        const size_t size = i < std::size(edges) ? edges[i] : random() % (6 * kSector);
        char name[64];
        std::snprintf(name, sizeof name, "%s\\File%03u.bin", (i % 3) ? "Data" : "data\\Sub", i);
        files.push_back({name, Content(size, i)});
    }
    return files;
}

TEST_F(ArchiveWrite, HundredFilesReadBackEqualThroughTheLibraryAndAnIndependentReader) {
    for (const size_t offset : {size_t(0), size_t(4096)}) {
        SCOPED_TRACE(offset);
        const std::string path = Place("written.tvx", SeedArchive(offset));
        const std::vector<Written> files = HundredFiles();
        ZFileArchiveHandle h = Open(path, ZFILE_OPEN_WRITABLE);
        for (size_t i = 0; i < files.size(); ++i) CreateIn(h, files[i], i % 2 ? 1000 : 1 << 20);
        ASSERT_TRUE(ZFileCloseArchive(h));
        EXPECT_FALSE(fs::exists(native_ + ".writeCacheBackup"));

        h = Open(path, 0);
        for (const Written& f : files) EXPECT_EQ(ReadBack(h, f.name), f.bytes) << f.name;
        ASSERT_TRUE(ZFileCloseArchive(h));

        std::vector<Written> all = files;
        const std::string seed = "the first file of the archive\n";
        all.push_back({"seed.txt", std::vector<uint8_t>(seed.begin(), seed.end())});
        const std::string report = RunReader(native_, all, native_ + ".list");
        EXPECT_EQ(report, "ok 101\n");
    }
}

}  // namespace
