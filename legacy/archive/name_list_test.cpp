/*
 * Checks the name list from text to tables. The first tests feed listfile text and single names
 * straight into ListfileNames, without an archive. The middle ones open fixture archives, acquire
 * the name list and compare its entries, its completeness answer and the warnings on standard
 * error. The last checks the arithmetic for regions with MD5 pieces by worked sizes.
 */
#include "legacy/archive/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using namespace System_ZFile;
using legacy_test::FixturePath;

// Copies the names into strings before returning, because the pointers die with the local
// ListfileNames.
std::vector<std::string> Split(const std::string& text) {
    ListfileNames names;
    LoadListfileFromBuffer(&names, text.data(), int64_t(text.size()));
    return std::vector<std::string>(names.names.begin(), names.names.end());
}

TEST(NameList, ListfileLinesAndTheirQuirks) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("a.txt\r\nb.txt\r\n"), (V{"a.txt", "b.txt"}));
    EXPECT_EQ(Split("a.txt\r\nb.txt"), (V{"a.txt"}));
    // The second line feed is taken as part of the first break, so the blank line yields no empty
    // name.
    EXPECT_EQ(Split("a\n\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(Split("a\nb\n"), (V{"a", "b"}));
    // The byte right after a break is not tested: a second CR starts the next name.
    EXPECT_EQ(Split("a\r\rb\r\n"), (V{"a", "\rb"}));
    EXPECT_EQ(Split(""), V{});
}

TEST(NameList, AddedNamesFillBlocksAndLongNamesAreRefused) {
    ListfileNames names;
    const std::string longest(kMaxListfileNameLength, 'x');
    EXPECT_EQ(AddListfileName(&names, std::string(kMaxListfileNameLength + 1, 'x').c_str()), nullptr);
    EXPECT_EQ(AddListfileName(&names, nullptr), nullptr);
    // Enough names to need a second block; every stored copy stays intact.
    const size_t count = kListfileBlockSize / (longest.size() + 1) + 10;
    for (size_t i = 0; i < count; ++i) ASSERT_NE(AddListfileName(&names, longest.c_str()), nullptr);
    ASSERT_NE(names.head, nullptr);
    ASSERT_NE(names.head->next, nullptr);
    EXPECT_EQ(names.names.size(), count);
    // Comparing whole strings would show a missing terminator or a copy that overlaps its
    // neighbour.
    for (const char* name : names.names) ASSERT_EQ(name, longest);
}

TEST(NameList, ListedNamesMatchTheTables) {
    thalgrim::testing::ScopedWorld world;
    // An empty names list skips the comparison of entries, and a null warning demands that nothing
    // at all is printed. "(listfile)" is expected twice: once as a special name and once from the
    // listfile's own text.
    const struct {
        const char* fixture;
        bool complete;
        std::vector<std::string> names;
        const char* warning;
    } cases[] = {
        {"specials/listfile_standard.tvx", true, {"(listfile)", "(listfile)", "Data\\plain.txt", "Readme.txt"}, nullptr},
        // The last name, without its line break, is dropped: "Readme.txt" stays unmatched.
        {"specials/listfile_no_final_crlf.tvx", false, {"(listfile)", "(listfile)", "Data\\plain.txt"},
         "has an incomplete listfile!\n"},
        {"specials/listfile_unknown_name.tvx", true,
         {"(listfile)", "(listfile)", "Data\\plain.txt", "Readme.txt"},
         "Listfile references unknown file \"Ghost\\\\absent.txt\"!\n"},
        {"specials/listfile_missing_name.tvx", false, {"(listfile)", "(listfile)", "Data\\plain.txt"},
         "has an incomplete listfile!\n"},
        {"reads/variants.tvx", true, {}, nullptr},
    };
    for (const auto& c : cases) {
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(FixturePath(c.fixture).c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &handle));
        ArchiveRecord* record = GetArchivePtr(false, handle);
        // The capture covers only the first acquire, the one that builds the list and prints.
        testing::internal::CaptureStderr();
        EXPECT_EQ(AcquireNameList(record), c.complete) << c.fixture;
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_NE(printed.find(c.warning), std::string::npos) << c.fixture << ": " << printed;
        } else {
            EXPECT_EQ(printed, "") << c.fixture;
        }
        std::vector<std::string> listed;
        for (const auto& e : record->nameList.entries) listed.push_back(e.name);
        if (!c.names.empty()) {
            EXPECT_EQ(listed, c.names) << c.fixture;
        }
        if (std::string(c.fixture) == "reads/variants.tvx") {
            // "(patch_metadata)" is one of the special names, listed first and sorted with the rest.
            EXPECT_NE(std::find(listed.begin(), listed.end(), "(patch_metadata)"), listed.end());
        }
        // A second acquire answers at once; the last release empties the list.
        EXPECT_EQ(AcquireNameList(record), c.complete);
        // Two acquires are open here, so the first release must leave the entries in place.
        ReleaseNameList(record);
        EXPECT_FALSE(record->nameList.entries.empty());
        ReleaseNameList(record);
        EXPECT_TRUE(record->nameList.entries.empty());
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST(NameList, PackedTablesListEveryName) {
    thalgrim::testing::ScopedWorld world;
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(FixturePath("archives/het_bet.tvx").c_str(), 1, 0xC00, &handle));
    ArchiveRecord* record = GetArchivePtr(false, handle);
    // Makes sure the fixture has a HET table, without which the HET builder would have nothing to
    // search.
    ASSERT_NE(record->het, nullptr);
    EXPECT_TRUE(AcquireNameList(record));
    std::vector<std::string> listed;
    for (const auto& e : record->nameList.entries) {
        listed.push_back(e.name);
        // 0xFFFFFFFF marks a name the tables lack, so here every listed name must have been found.
        EXPECT_NE(e.blockIndex, 0xFFFFFFFFu) << e.name;
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "Data\\checked.bin"), listed.end());
    // The HET builder skips "(listfile)", whereas the hash table builder adds it whenever a slot
    // matches.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "(listfile)"), listed.end());
    ReleaseNameList(record);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST(NameList, RegionsWithMd5Pieces) {
    EXPECT_EQ(SizeWithMD5Pieces(4096, 4096), 4112);
    // One byte past a full piece starts a second one: 4097 + 2 x 16 = 4129.
    EXPECT_EQ(SizeWithMD5Pieces(4096, 4097), 4129);
    EXPECT_EQ(SizeWithMD5Pieces(0, 4097), 4097);
    EXPECT_EQ(SizeWithMD5Pieces(4096, 0), 0);
    uint64_t m = 0;
    EXPECT_TRUE(SplitMD5Pieces(&m, 4096, 4112));
    EXPECT_EQ(m, 16u);
    // 4113 rounds up to 2 pieces, leaving 4081 data bytes; those need only one MD5 and rebuild to
    // 4097, so the split is refused.
    EXPECT_FALSE(SplitMD5Pieces(&m, 4096, 4113));
    EXPECT_TRUE(SplitMD5Pieces(&m, 4096, 4129));
    EXPECT_EQ(m, 32u);
    // With no piece size every byte is data, and m must be reset from the 32 of the call before.
    EXPECT_TRUE(SplitMD5Pieces(&m, 0, 99));
    EXPECT_EQ(m, 0u);
}

}  // namespace
