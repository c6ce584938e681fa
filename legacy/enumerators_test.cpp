/*
 * Checks the enumerators through the public open, Next and close calls, against a fixture archive
 * and a folder made on the spot. Enumerate runs a whole enumeration and returns its results as one
 * list, ending code included, so that the tests can compare complete sequences. The
 * ArchiveEnumerator fixture opens the archive afresh for each test and closes it afterwards.
 */
#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using legacy_test::FixturePath;
using legacy_test::Last;
using namespace Velmora::Tarvex;

// Names paired with the result code Next returned for them.
typedef std::vector<std::pair<std::string, uint32_t>> Results;

// Every result of an enumeration up to and including the one that ends it (name empty there).
Results Enumerate(ZFileArchiveHandle archive, const char* root, uint32_t flags, uint32_t bufferSize = 260) {
    Results out;
    Enumerator* e = nullptr;
    EXPECT_TRUE(ZFileOpenArchiveEnumerator(root, flags, archive, &e)) << Last().message;
    if (!e) return out;
    std::vector<char> buffer(bufferSize);
    // Bounds the loop, so an enumeration that never ends fails the comparison instead of hanging
    // the test.
    for (int guard = 0; guard < 100; ++guard) {
        const uint32_t r = e->Next(buffer.data(), bufferSize);
        if (r == ENUM_FILE || r == ENUM_FOLDER || r == ENUM_DELETION_MARKER) {
            out.emplace_back(buffer.data(), r);
            continue;
        }
        out.emplace_back("", r);
        // One more call shows that the enumeration is over after ENUM_NAME_TOO_LONG.
        if (r == ENUM_NAME_TOO_LONG) out.emplace_back("", e->Next(buffer.data(), bufferSize));
        break;
    }
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(e));
    return out;
}

class ArchiveEnumerator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZFileOpenArchive(FixturePath("enumeration/tree.tvx").c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &handle_))
            << Last().message;
    }
    void TearDown() override { ZFileCloseArchive(handle_); }
    thalgrim::testing::ScopedWorld world_;
    ZFileArchiveHandle handle_ = 0;
};

TEST_F(ArchiveEnumerator, FoldersAreReportedOnceAndSubFoldersOnlyWhenRecursive) {
    // In these flags 0x1 is recursion, 0x2 files, 0x4 folders and 0x8 deletion markers; the
    // results are 2 for a file, 3 a folder, 4 a marker and 0 the end. The roots also cover a
    // missing trailing separator, a '/' and a different case.
    struct Case {
        const char* root;
        uint32_t flags;
        Results want;
    } cases[] = {
        {"sub\\", 0x6, {{"a.txt", 2}, {"d", 3}, {"", 0}}},
        {"sub", 0x7, {{"a.txt", 2}, {"d", 3}, {"d\\b.txt", 2}, {"d\\e", 3}, {"d\\e\\c.txt", 2}, {"", 0}}},
        {"SUB/d", 0x2, {{"b.txt", 2}, {"", 0}}},
        {"sub\\", 0x5, {{"d", 3}, {"d\\e", 3}, {"", 0}}},
        {"mark\\", 0x2, {{"kept.txt", 2}, {"", 0}}},
        {"mark\\", 0xA, {{"gone.txt", 4}, {"kept.txt", 2}, {"", 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Enumerate(handle_, c.root, c.flags), c.want) << c.root << " flags " << c.flags;
    }
}

TEST_F(ArchiveEnumerator, FlagsWithoutFilesOrFoldersAreRefused) {
    // Starts non-null so that the test can see the failing call clear it.
    Enumerator* e = reinterpret_cast<Enumerator*>(1);
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("sub\\", ENUM_RECURSIVE, handle_, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(Last().code, 87u);
    EXPECT_EQ(Last().message, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
    // Valid flags do not help without an archive.
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("sub\\", 0x6, 0, &e));
}

TEST_F(ArchiveEnumerator, ANameFillingTheBufferEndsTheEnumeration) {
    // "a.txt" is 5 characters: a 5-byte buffer has no room for its terminator.
    EXPECT_EQ(Enumerate(handle_, "sub\\", 0x2, 5), (Results{{"", 6}, {"", 0}}));
    // Six bytes take the five characters and the terminator.
    EXPECT_EQ(Enumerate(handle_, "sub\\", 0x2, 6), (Results{{"a.txt", 2}, {"", 0}}));
    // A folder too long for the buffer, likewise.
    EXPECT_EQ(Enumerate(handle_, "sub\\d\\", 0x4, 1), (Results{{"", 6}, {"", 0}}));
}

TEST_F(ArchiveEnumerator, BlockOrderFollowsThePlacementOfTheFiles) {
    const legacy_test::Record record = legacy_test::FixtureRecord("enumeration", "enumeration/tree.tvx");
    std::vector<std::string> want;
    for (const std::string& name : legacy_test::SplitList(record.at("block_order"))) {
        // Left out because the flags below do not ask for deletion markers.
        if (name != "mark\\gone.txt") want.push_back(name);
    }
    Results got = Enumerate(handle_, nullptr, ENUM_BLOCK_ORDER | ENUM_RECURSIVE | ENUM_FILES);
    // Stops the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (std::pair<std::string, uint32_t>("", 0)));
    got.pop_back();
    std::vector<std::string> names;
    for (const auto& [name, result] : got) {
        if (name[0] != '(') names.push_back(name);  // the special files come last, where they lie
    }
    EXPECT_EQ(names, want);
    // List order is the listfile's, sorted by name without regard to case.
    std::vector<std::string> listed;
    for (const auto& [name, result] : Enumerate(handle_, nullptr, ENUM_RECURSIVE | ENUM_FILES)) {
        // The empty name is the closing entry, which is still in this list.
        if (!name.empty() && name[0] != '(') listed.push_back(name);
    }
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(listed, sorted);
    // The two orders must differ in this archive; if they matched, the block-order check would
    // prove nothing.
    EXPECT_NE(listed, want);
}

TEST(OnDiskEnumerator, FilesThenFoldersInByteOrder) {
    thalgrim::testing::ScopedWorld world;
    // The process id keeps simultaneous runs out of each other's folder, and leftovers under the
    // same name are removed first.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("l4-enum-folder-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "pack" / "a" / "z");
    std::ofstream(root / "pack" / "top.txt") << "t";
    std::ofstream(root / "pack" / "a" / "one.txt") << "1";
    std::ofstream(root / "pack" / "a" / "z" / "two.txt") << "2";
    ZFileArchiveHandle folder = 0;
    ASSERT_TRUE(ZFileOpenArchive(("Z:" + root.string()).c_str(), 1, 0, &folder)) << Last().message;
    EXPECT_EQ(Enumerate(folder, "pack", 0x6), (Results{{"top.txt", 2}, {"a", 3}, {"", 0}}));
    // A folder is followed by its own files, then by its subfolders.
    EXPECT_EQ(Enumerate(folder, "pack\\", 0x7),
              (Results{{"top.txt", 2}, {"a", 3}, {"a\\one.txt", 2}, {"a\\z", 3}, {"a\\z\\two.txt", 2}, {"", 0}}));
    // Files are passed over without a result, yet the folders are still entered.
    EXPECT_EQ(Enumerate(folder, "pack", 0x5), (Results{{"a", 3}, {"a\\z", 3}, {"", 0}}));
    Enumerator* e = nullptr;
    // Start fails because the folder does not exist, and the open fails with it.
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("missing", 0x6, folder, &e));
    ZFileCloseArchive(folder);
    std::filesystem::remove_all(root);
}

}  // namespace
