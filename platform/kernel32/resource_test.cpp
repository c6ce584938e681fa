/*
 * Checks the resource calls against the four resources embedded in the test program itself, so the
 * expected names, sizes and contents must agree with what the build packs. One path goes through
 * the Win32 calls to the table in memory, first from a static initialiser and then from the tests.
 * The other reads the same table back from /proc/self/exe and compares the two entry by entry.
 * Those file bytes also serve as the good table that the damage test spoils one field at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include <windows.h>

namespace {

// Read by a static initialiser, before main: the table must already be usable then.
const DWORD g_sizeAtStaticInit = [] {
    HRSRC info = FindResourceW(nullptr, u"SCREEN.TEST.JSON", u"json");
    return info ? SizeofResource(nullptr, info) : DWORD(0);
}();

// The size is passed explicitly, since resource bytes carry no terminator; `info` must be a
// resource that was found.
std::string Bytes(HRSRC info) {
    HGLOBAL loaded = LoadResource(nullptr, info);
    const char* data = static_cast<const char*>(LockResource(loaded));
    return std::string(data, SizeofResource(nullptr, info));
}

TEST(Resources, NamesAndTypesMatchAsWin32Does) {
    struct Case {
        LPCWSTR name;
        LPCWSTR type;
        const char* content;  // null: not found
        DWORD error;
    } cases[] = {
        {u"screen.test.json", u"JSON", "{ \"name\" : \"test\" }\n", 0},
        {u"SCREEN.TEST.JSON", u"json", "{ \"name\" : \"test\" }\n", 0},
        {MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(10), "hello, resources\n", 0},
        {u"#101", MAKEINTRESOURCEW(10), "hello, resources\n", 0},
        {u"GRÖßE", MAKEINTRESOURCEW(77), "hello, resources\n", 0},  // Latin-1 letters fold too
        {u"Empty.bin", u"custom", "", 0},
        {u"missing.json", u"JSON", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"screen.test.json", u"PNG", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(10), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"#0", MAKEINTRESOURCEW(10), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared so that the code left by an earlier case cannot pass for this one's error.
        SetLastError(0);
        HRSRC info = FindResourceW(nullptr, c.name, c.type);
        if (!c.content) {
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(Bytes(info), c.content);
        // Matters for Empty.bin: its size is 0, yet LoadResource gives the address of the table's
        // end, not null.
        EXPECT_NE(LockResource(LoadResource(nullptr, info)), nullptr);
    }
    EXPECT_NE(FindResourceA(nullptr, "screen.TEST.json", "Json"), nullptr);
    EXPECT_NE(FindResourceExW(nullptr, MAKEINTRESOURCEW(77), u"Größe", 0x0407), nullptr);
    EXPECT_EQ(FindResourceExW(nullptr, MAKEINTRESOURCEW(77), u"Größe", 0x0409), nullptr);
    // An address outside the table's entry records is refused before a size is read through it.
    EXPECT_EQ(SizeofResource(nullptr, reinterpret_cast<HRSRC>(const_cast<DWORD*>(&g_sizeAtStaticInit))), 0u);
    EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
}

// The JSON text is 19 characters and a newline; a failed lookup before main would have left 0.
TEST(Resources, TableIsReadableDuringStaticInitialisation) { EXPECT_EQ(g_sizeAtStaticInit, 20u); }

TEST(Resources, ReadsTheTableOfAnExecutableFile) {
    platform::ResourceFile file;
    ASSERT_TRUE(platform::ReadResourceTableFromFile("/proc/self/exe", file));
    const auto own = platform::ProgramResources();
    ASSERT_EQ(file.entries.size(), own.size());
    ASSERT_EQ(own.size(), 4u);
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(file.entries[i].name, own[i].name);
        EXPECT_EQ(file.entries[i].typeId, own[i].typeId);
        ASSERT_EQ(file.entries[i].size, own[i].size);
        EXPECT_EQ(std::memcmp(file.entries[i].data, own[i].data, own[i].size), 0);
    }
    const platform::ResourceEntry* hello = file.Find(u"#101", MAKEINTRESOURCEW(10));
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello->data), hello->size), "hello, resources\n");

    // These 29 bytes are fewer than the 64 the ELF header check reads, so the short read alone
    // refuses the file.
    const std::string text = testing::TempDir() + "/not-elf.txt";
    std::ofstream(text) << "plain text, not an executable";
    SetLastError(0);
    EXPECT_FALSE(platform::ReadResourceTableFromFile(text, file));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_FALSE(platform::ReadResourceTableFromFile(testing::TempDir() + "/absent.exe", file));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Resources, DamagedTablesAreRefusedWhole) {
    const auto own = platform::ProgramResources();
    ASSERT_FALSE(own.empty());
    platform::ResourceFile file;
    ASSERT_TRUE(platform::ReadResourceTableFromFile("/proc/self/exe", file));
    std::vector<platform::ResourceEntry> entries;
    struct Damage {
        size_t at;
        uint32_t value;
    } damages[] = {
        {0, 0x41414141},          // magic
        {8, 2},                   // version
        {12, 0xFFFFFFF0},         // table size beyond the bytes
        {16, 0x10000000},         // entry count beyond the table
        {32 + 16, 0xFFFFFF00},    // first entry's data offset
        {32 + 20, 0x7FFFFFFF},    // first entry's data size
        {32 + 12, 3},             // a name offset inside the header (odd, too)
    };
    // The table size 0xFFFFFFF0 is a multiple of 16, so it passes the alignment check and only the
    // comparison with the available bytes refuses it.
    for (const Damage& d : damages) {
        std::vector<BYTE> bytes = file.bytes;
        std::memcpy(bytes.data() + d.at, &d.value, 4);
        EXPECT_FALSE(platform::ParseResourceTable(bytes.data(), bytes.size(), entries)) << d.at;
        EXPECT_TRUE(entries.empty());
    }
    // One byte short of a header, so the bytes count as padding, which must be zero, and the magic
    // is not.
    EXPECT_FALSE(platform::ParseResourceTable(file.bytes.data(), 31, entries));
}

}  // namespace
