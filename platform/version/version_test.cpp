#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/core/path_map.h"
#include "platform/core/test_world.h"
#include "platform/kernel32/resource.h"
#include "platform/version/version_block.h"

// Meters the bytes the calling thread asks of the heap, so a reader of a hostile file can be shown
// to take no more than the file could justify.
#include "testing/heap_meter_for_tests.h"

namespace {

namespace fs = std::filesystem;
using platform::version::StampFile;

// A copy of the version stand-in at C:\Agent\Agent.exe of a fresh world.
class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(world.drive_c() + "/Agent");
        fs::copy_file(THALGRIM_VERSION_STAND_IN, world.drive_c() + "/Agent/Agent.exe");
    }
    // Reads the whole block, or only `cut` bytes of it when cut is not 0. Returns an empty vector
    // when the file reports no version information.
    std::vector<BYTE> Read(LPCWSTR path, DWORD cut = 0) {
        // Starts at a value other than 0, so the check below proves that the call cleared it.
        DWORD handle = 7;
        const DWORD size = GetFileVersionInfoSizeW(path, &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0) return {};
        std::vector<BYTE> data(cut ? cut : size);
        EXPECT_TRUE(GetFileVersionInfoW(path, 0, DWORD(data.size()), data.data()));
        return data;
    }
    std::u16string Text(const std::vector<BYTE>& block, LPCWSTR name) {
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), name, &value, &length)) return u"<none>";
        return std::u16string(static_cast<const char16_t*>(value), length ? length - 1 : 0);
    }

    platform::test::ScratchWorld world;
};

TEST_F(VersionResource, StampedStandInReadsBackItsVersion) {
    const uint16_t v[4] = {1, 15, 0, 2917};
    std::string error;
    ASSERT_TRUE(StampFile(world.drive_c() + "/Agent/Agent.exe", v, v, error)) << error;
    // StampFile replaces the file with a newly written one, so the mode has to be carried over
    // explicitly.
    EXPECT_TRUE(fs::status(world.drive_c() + "/Agent/Agent.exe").permissions() == fs::status(THALGRIM_VERSION_STAND_IN).permissions());

    // A lower-case drive, forward slashes and ".." must all lead to the same file.
    const std::vector<BYTE> block = Read(u"c:/agent/../Agent/Agent.exe");
    ASSERT_FALSE(block.empty());
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    // 1.15 packs as 1 in the high half and 15, or 0x0F, in the low half.
    EXPECT_EQ(info->dwFileVersionMS, 0x0001000Fu);
    EXPECT_EQ(info->dwFileVersionLS, 2917u);
    EXPECT_EQ(info->dwProductVersionLS, 2917u);
    // The upper-case B here and the lower-case path in the next check exercise the case folding in
    // KeyIs.
    EXPECT_EQ(Text(block, u"\\StringFileInfo\\040904B0\\FileVersion"), u"1.15.0.2917");
    EXPECT_EQ(Text(block, u"\\stringfileinfo\\040904b0\\CompanyName"), u"Velmora Entertainment");
    EXPECT_EQ(Text(block, u"\\StringFileInfo\\040904b0\\LegalCopyright"), u"<none>");
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(length, 4u);

    // Stamping again replaces the version; nothing else moves.
    const uint16_t w[4] = {65535, 65535, 65535, 65535};
    // The longest possible version: 23 characters and a terminator fill the 24-character slot
    // exactly.
    ASSERT_TRUE(StampFile(world.drive_c() + "/Agent/Agent.exe", w, w, error));
    EXPECT_EQ(Text(Read(u"C:\\Agent\\Agent.exe"), u"\\StringFileInfo\\040904b0\\ProductVersion"), u"65535.65535.65535.65535");
    EXPECT_EQ(fs::file_size(world.drive_c() + "/Agent/Agent.exe"), fs::file_size(THALGRIM_VERSION_STAND_IN));
}

TEST_F(VersionResource, ShortBufferCutsTheBlockAndQueriesStayInside) {
    // The root's header and key take 6 + 32 = 38 bytes, the value starts at 40 and its 52 bytes
    // end at 92. So 6 cuts off the key, 60 cuts the value and 92 just holds it; 200 keeps the
    // value but still loses the translation.
    for (DWORD cut : {DWORD(6), DWORD(60), DWORD(92), DWORD(200)}) {
        const std::vector<BYTE> block = Read(u"C:\\Agent\\Agent.exe", cut);
        LPVOID value = nullptr;
        UINT length = 0;
        EXPECT_EQ(VerQueryValueW(block.data(), u"\\", &value, &length), cut >= 92 ? TRUE : FALSE) << cut;
        EXPECT_FALSE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length)) << cut;
    }
}

TEST_F(VersionResource, FilesWithoutVersionResource) {
    std::ofstream(world.drive_c() + "/notes.txt") << "not an executable";
    // The path of the test program itself, which makes ReadVersionBlock take the table already in
    // memory instead of reading the file.
    const std::u16string self = platform::NativeToWindows(fs::read_symlink("/proc/self/exe").string());
    const struct {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {u"C:\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"C:\\notes.txt", ERROR_BAD_EXE_FORMAT},
        {self, ERROR_RESOURCE_TYPE_NOT_FOUND},  // a resource table without a version block
    };
    for (const auto& c : cases) {
        // Cleared so that an error left by the previous case cannot pass for this one.
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), DWORD(c.error));
        BYTE buffer[256];
        EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof buffer, buffer));
    }
    std::string error;
    const uint16_t v[4] = {1, 2, 3, 4};
    // The text has 17 bytes, fewer than the 30 of the root's key, so the search loop in StampFile
    // never runs and nothing is stamped.
    EXPECT_FALSE(StampFile(world.drive_c() + "/notes.txt", v, v, error));
    EXPECT_NE(error.find("no version resource"), std::string::npos);
}

TEST(VersionBlock, DamagedBlocksAreRefusedWithoutReadingPastThem) {
    platform::version::VersionFields fields;
    fields.companyName = "Velmora Entertainment";
    const std::vector<uint8_t> good = platform::version::BuildVersionBlock(fields);
    // Every byte of the headers and keys set to each of a few values in turn: no query may read
    // outside the block (the sanitizer build checks) and the answers stay consistent.
    for (size_t at = 0; at < good.size(); ++at) {
        // In a length field these values give zero, odd and oversized lengths; in a key they end
        // it early or change its name.
        for (uint8_t byte : {uint8_t(0x00), uint8_t(0x07), uint8_t(0xFF)}) {
            std::vector<uint8_t> block = good;
            block[at] = byte;
            const uint8_t* value = nullptr;
            uint32_t length = 0;
            if (platform::version::FindValue(block.data(), block.size(), u"\\", &value, &length, nullptr)) {
                // The root's value is binary, so length is in bytes and can be added directly; a
                // text length would have to be doubled.
                EXPECT_LE(value + length, block.data() + block.size());
            }
            // The result is ignored because the damage may or may not hide the string; the call is
            // made for the reads it performs.
            platform::version::FindValue(block.data(), block.size(), u"\\StringFileInfo\\040904b0\\CompanyName", &value,
                                         &length, nullptr);
        }
    }
}

TEST(VersionBlock, VersionTexts) {
    const struct {
        const char* text;
        bool ok;
        uint16_t parts[4];
    } cases[] = {
        {"1.15.0.2916", true, {1, 15, 0, 2916}}, {"7", true, {7, 0, 0, 0}},     {"65535.0.0.65535", true, {65535, 0, 0, 65535}},
        {"65536.0.0.0", false, {}},              {"1.2.3.4.5", false, {}},      {"1..2", false, {}},
        {"", false, {}},                         {"1.2.", false, {}},           {"-1.0", false, {}},
    };
    for (const auto& c : cases) {
        // Filled with 9 so that "7" giving {7, 0, 0, 0} proves the missing parts were written as
        // 0.
        uint16_t parts[4] = {9, 9, 9, 9};
        EXPECT_EQ(platform::version::ParseVersionText(c.text, parts), c.ok) << c.text;
        // A refused text leaves the nines in place, so there is nothing to compare.
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(parts, c.parts, sizeof parts)) << c.text;
        }
    }
}

// The start of a 64-bit little-endian ELF file whose section headers are `count` entries of
// `entrySize` bytes at `at`.
std::vector<BYTE> ElfHeader(uint64_t at, uint16_t entrySize, uint16_t count, uint16_t namesIndex) {
    std::vector<BYTE> bytes(64, 0);
    // The literal is split because "\x7fE" would be read as one hex escape. The bytes after the
    // magic mean 64-bit, little-endian and ELF version 1.
    std::memcpy(bytes.data(), "\x7f" "ELF\x02\x01\x01", 7);
    // The four fields are e_shoff, e_shentsize, e_shnum and e_shstrndx.
    std::memcpy(bytes.data() + 0x28, &at, 8);
    std::memcpy(bytes.data() + 0x3A, &entrySize, 2);
    std::memcpy(bytes.data() + 0x3C, &count, 2);
    std::memcpy(bytes.data() + 0x3E, &namesIndex, 2);
    return bytes;
}

// Fills in sh_name, sh_type, sh_offset and sh_size of the 64-byte section header at `header`, and
// leaves its other fields as they are.
void PutSection(std::vector<BYTE>& bytes, size_t header, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    std::memcpy(bytes.data() + header, &name, 4);
    std::memcpy(bytes.data() + header + 4, &type, 4);
    std::memcpy(bytes.data() + header + 24, &offset, 8);
    std::memcpy(bytes.data() + header + 32, &size, 8);
}

TEST(HostileFiles, SizesBeyondTheFileAreRefusedBeforeAnythingIsAllocated) {
    platform::test::ScratchWorld world;
    // 64 bytes: 65535 section headers of 65535 bytes each, which would be 4 GB.
    const std::vector<BYTE> headerCount = ElfHeader(64, 0xFFFF, 0xFFFF, 1);
    ASSERT_EQ(headerCount.size(), 64u);

    // 258 bytes: a names section and a resource section, one of them far larger than the file.
    auto withSections = [](uint64_t namesSize, uint64_t tableSize) {
        // Three headers occupy bytes 64 to 255. The first stays zero, as ELF reserves index 0, the
        // second describes the names and the third the resource table.
        std::vector<BYTE> bytes = ElfHeader(64, 64, 3, 1);
        bytes.resize(64 + 3 * 64, 0);
        const char names[] = "\0.shstrtab\0thalgrim_rsrc";  // 25 bytes with the final NUL
        // The names start at 258 - 25 = 233, inside the third header but past its size field,
        // which ends at 231, so the overlap spares all fields set here. Name offsets 1 and 11
        // select ".shstrtab" and "thalgrim_rsrc".
        PutSection(bytes, 64 + 64, 1, 3 /* SHT_STRTAB */, 256 - 25 + 2, namesSize);
        PutSection(bytes, 64 + 128, 11, 1 /* SHT_PROGBITS */, 64, tableSize);
        bytes.resize(258, 0);
        std::memcpy(bytes.data() + 258 - sizeof names, names, sizeof names);
        return bytes;
    };
    // The names are sound here and only the table's size is wrong, so the expected error differs
    // from that of a broken names section.
    const std::vector<BYTE> table = withSections(25, 0x7FFFFFF0);
    ASSERT_EQ(table.size(), 258u);

    const struct {
        const char* name;
        std::vector<BYTE> bytes;
        DWORD error;
    } cases[] = {
        {"header_count.exe", headerCount, ERROR_BAD_EXE_FORMAT},
        {"table_size.exe", table, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"names_size.exe", withSections(0xFFFFFF, 16), ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        const std::string native = world.drive_c() + "/" + c.name;
        std::ofstream(native, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        const std::u16string path = u"C:\\" + std::u16string(c.name, c.name + std::strlen(c.name));
        platform::ResourceFile file;

        thalgrim::testing::HeapMeter& meter = thalgrim::testing::t_heapMeter;
        // Metering covers just the two reads. The paths are built before it and the checks run
        // after it, so their own allocations do not count.
        meter.Start();
        SetLastError(0);
        const bool read = platform::ReadResourceTableFromFile(native, file);
        // Saved at once, since the next call may set its own error.
        const DWORD readError = GetLastError();
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        const DWORD sizeError = GetLastError();
        meter.Stop();

        EXPECT_FALSE(read) << c.name;
        EXPECT_EQ(readError, c.error) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
        // A damaged table reads as no version resource, as a file without any table does.
        EXPECT_EQ(sizeError, c.error == ERROR_RESOURCE_DATA_NOT_FOUND ? DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND) : c.error)
            << c.name;
        // The limit is 1 MiB, while the smallest oversized claim is 0xFFFFFF bytes, about 16 MB,
        // so allocating by any of the declared sizes would fail here.
        EXPECT_LT(meter.bytes, size_t(1) << 20) << c.name;
    }
}

}  // namespace
