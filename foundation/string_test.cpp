/*
 * Checks the string, path and buffer helpers mostly at their edges: full or one-byte buffers, null
 * arguments, limits that fall just short of a match. Several checks compare pointers instead of
 * text, because where a result points is part of what is promised.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/buffer.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/string.h"

namespace {

using namespace Velmora;

TEST(String, CopyAndAppendStayInTheirBuffers) {
    char buf[8];
    // The filler makes untouched bytes visible: after the copy with size 1, the first byte is the
    // terminator and the second must still be x.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(String::Copy(buf, "abc", 1), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');
    // Eight bytes hold seven characters and the terminator, so the text is cut after g.
    EXPECT_EQ(String::Copy(buf, "abcdefghij", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(String::Copy(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(String::Copy(nullptr, "a", 4), 0u);
    EXPECT_EQ(String::Copy(buf, "a", 0), 0u);

    String::Copy(buf, "ab", sizeof buf);
    EXPECT_EQ(String::Append(buf, "cd", sizeof buf), 4u);
    // "abcd" leaves four bytes, which take efg and the terminator. The return value is the length
    // reached, 7, not the length wanted.
    EXPECT_EQ(String::Append(buf, "efghij", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(String::Append(buf, nullptr, sizeof buf), 7u);
    char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within size
    // With no terminator inside the buffer there is no end to append to; the return value equals
    // the size and the contents stay as they were.
    EXPECT_EQ(String::Append(full, "z", sizeof full), 4u);
    EXPECT_EQ(full[3], 'd');
}

TEST(String, ComparesAndSearches) {
    EXPECT_TRUE(String::Equal("abc", "abc"));
    EXPECT_FALSE(String::Equal("abc", nullptr));
    EXPECT_TRUE(String::EqualN("abcX", "abcY", 3));
    EXPECT_TRUE(String::EqualI("Apps", "aPPS"));
    // Eight bytes cover the name and the slash, so the differing x and y are not compared.
    EXPECT_TRUE(String::EqualNI("QUENDRA/x", "quendra/y", 8));
    EXPECT_FALSE(String::EqualI(nullptr, nullptr));
    const char* same = "x";
    EXPECT_EQ(String::CompareI(same, same), 0);
    EXPECT_LT(String::CompareI(nullptr, "a"), 0);
    EXPECT_GT(String::CompareI("a", nullptr), 0);
    // Depends on folding case first: compared raw, a (97) would order after A (65) and the sign
    // would flip.
    EXPECT_LT(String::CompareI("abc", "ABD"), 0);
    EXPECT_EQ(String::CompareI("ABC", "abc"), 0);

    const char* s = "hello world";
    struct FindCase {
        const char* sub;
        size_t n;
        const char* want;
    } finds[] = {
        {"world", 11, s + 6}, {"world", 10, nullptr}, {"", 0, s}, {"o", 5, s + 4},
        {"hello", 3, nullptr},  // n shorter than the needle: no underflow
        {"d", 1000, s + 10},    // n past the terminator: the scan stops there
        {"zz", 1000, nullptr},
    };
    // For "world", found at index 6, n = 11 allows starts 0 to 6 and n = 10 only 0 to 5, so the
    // second search finds nothing.
    for (const FindCase& c : finds) EXPECT_EQ(String::Find(s, c.sub, c.n), c.want) << c.sub << " " << c.n;
    // The cast picks the const overload; a bare nullptr would fit both and not compile.
    EXPECT_EQ(String::Find(static_cast<const char*>(nullptr), "a", 4), nullptr);
    EXPECT_EQ(String::FindChar(s, 'w'), s + 6);
    EXPECT_EQ(String::FindChar(s, 'q'), nullptr);
    EXPECT_EQ(String::FindFirstOf(s, "wo", 11), s + 4);
    // Six bytes reach index 5, one short of the w at index 6.
    EXPECT_EQ(String::FindFirstOf(s, "w", 6), nullptr);
    EXPECT_EQ(String::FindFirstOf(s, "", 11), nullptr);
    EXPECT_EQ(String::FindFirstOf(s, "h", 0), nullptr);
    EXPECT_EQ(String::FindFirstOf("ab", "z", 100), nullptr);

    // The last two bytes are an upper-case accented letter in UTF-8; they must survive, as only
    // ASCII letters are lowered.
    char lower[] = "MiXeD 123 \xC3\x89";
    String::ToLower(lower);
    EXPECT_STREQ(lower, "mixed 123 \xC3\x89");

    char* dup = String::Duplicate("copy me");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "copy me");
    Memory::Free(dup);
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);
}

TEST(Path, Parts) {
    EXPECT_STREQ(Path::GetFileName("C:\\a/b\\file.txt"), "file.txt");
    EXPECT_STREQ(Path::GetFileName("plain"), "plain");
    EXPECT_STREQ(Path::GetFileName(nullptr), "");
    EXPECT_STREQ(Path::GetExtension("dir/file.tar.gz", 0), ".gz");
    EXPECT_STREQ(Path::GetExtension("dir/file.tar.gz", 1), "gz");
    const char* folderDot = "C:\\my.folder\\readme";
    // A dot in a folder name is not an extension. The result must be the path's own terminator,
    // not just some empty string.
    EXPECT_EQ(Path::GetExtension(folderDot, 1), folderDot + std::strlen(folderDot));
    EXPECT_STREQ(Path::GetExtension(nullptr, 0), "");
    const char* mixed = "a/b\\c/d";
    // The limit of 4 covers indexes 0 to 3, so the slash at index 5 is left out. The backslash
    // search below reads the whole path but passes over that slash.
    EXPECT_EQ(Path::FindLastSeparator(mixed, 4), mixed + 3);
    EXPECT_EQ(Path::FindLastBackslash(mixed), mixed + 3);

    char dir[8], name[8];
    Path::Split("noseparator", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "nosepar");
    Path::Split("C:/x/file", dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "C:/x/");
    EXPECT_STREQ(name, "file");
    // A null name buffer of size 0 is accepted, and the folder is cut to three characters and a
    // terminator.
    Path::Split("C:/a/long/dir/f", dir, 4, nullptr, 0);
    EXPECT_STREQ(dir, "C:/");
    Path::Split(nullptr, dir, sizeof dir, name, sizeof name);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "");

    const char* p = "/x/apps/QUENDRA/y/Apps/Quendra";
    // Both results point at the separator in front of the folder pair, at index 2 for the first
    // and 17 for the last, whatever the letter case.
    EXPECT_EQ(Path::FindAppsQuendraPrefix(p), p + 2);
    EXPECT_EQ(Path::FindLastAppsQuendra(p), p + 17);
    EXPECT_EQ(Path::FindAppsQuendraPrefix("/Apps/Quendra"), nullptr);
    EXPECT_EQ(Path::FindLastAppsQuendra("/Apps/Quendr"), nullptr);
}

TEST(Path, SeparatorsAndJoin) {
    // A separator of 0 follows the style already in the path, or a backslash when it has none. An
    // explicit one replaces a trailing separator of the other kind.
    struct Case {
        const char* path;
        size_t size;
        char sep;
        const char* want;
    } adds[] = {
        {"C:\\a", 16, 0, "C:\\a\\"},    {"C:/a", 16, 0, "C:/a/"},       {"a", 16, 0, "a\\"},
        {"C:\\a/", 16, '\\', "C:\\a\\"}, {"C:\\a\\", 16, '\\', "C:\\a\\"}, {"", 16, '/', "/"},
        {"abcd", 5, '/', "abc/"},  // a full buffer loses its last character
        {"ab", 1, '/', "ab"},
    };
    for (const Case& c : adds) {
        char buf[16];
        std::strcpy(buf, c.path);
        Path::AddTrailingSeparator(buf, c.size, c.sep);
        EXPECT_STREQ(buf, c.want) << c.path;
    }

    char p[8] = "a/b/";
    // The returned 4 is not the new length, which is 3.
    EXPECT_EQ(Path::RemoveTrailingSeparator(p), 4u);
    EXPECT_STREQ(p, "a/b");

    char out[32];
    Path::CopyWithForwardSlashes("C:\\a\\b", out, sizeof out);
    EXPECT_STREQ(out, "C:/a/b");
    Path::CopyWithBackslashes("C:/a/b", out, 5);
    EXPECT_STREQ(out, "C:\\a");
    Path::CopyWithBackslashes(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    // The first separator decides the style: one slash followed by two backslashes still gives
    // slashes throughout.
    EXPECT_STREQ(Path::NormalizeSeparators("C:/a\\b\\c", out, sizeof out), "C:/a/b/c");
    EXPECT_STREQ(Path::NormalizeSeparators("x\\y/z", out, sizeof out), "x\\y\\z");
    EXPECT_STREQ(Path::NormalizeSeparators("plain", out, 3), "pl");
    EXPECT_EQ(Path::NormalizeSeparators("a", nullptr, 4), nullptr);
    char inPlace[] = "a/b\\c";
    // Source and destination may be the same buffer.
    EXPECT_STREQ(Path::NormalizeSeparators(inPlace, inPlace, sizeof inPlace), "a/b/c");

    // The base sets the separator style for the whole result, and leading separators of the
    // relative part are dropped. An empty or null base adds no separator of its own.
    struct JoinCase {
        const char* base;
        const char* relative;
        const char* want;
    } joins[] = {
        {"C:\\a\\", "//b", "C:\\a\\b"},
        {"C:\\a", "b/c", "C:\\a\\b\\c"},
        {"/srv/data", "x\\y", "/srv/data/x/y"},
        {"", "/rel/x", "rel/x"},
        {nullptr, "r", "r"},
    };
    for (const JoinCase& j : joins) {
        EXPECT_STREQ(Path::Join(out, sizeof out, j.base, j.relative), j.want) << (j.base ? j.base : "(null)");
    }
    Path::Join(out, 8, "C:\\base", "relative");
    EXPECT_EQ(std::strlen(out), 7u);
}

TEST(Buffers, ResizeKeepsThePrefix) {
    InlineBuffer ib;
    ASSERT_TRUE(ib.Resize(10));
    std::memcpy(ib.Data(), "0123456789", 10);
    // Remembered to tell the built-in storage from other storage: 5000 bytes must move the data
    // away, and shrinking to 4 must bring the prefix back to this same address.
    const uint8_t* inlineStore = ib.Data();
    ASSERT_TRUE(ib.Resize(5000));
    EXPECT_NE(ib.Data(), inlineStore);
    EXPECT_EQ(std::memcmp(ib.Data(), "0123456789", 10), 0);
    ASSERT_TRUE(ib.Resize(4));
    EXPECT_EQ(ib.Data(), inlineStore);
    EXPECT_EQ(std::memcmp(ib.Data(), "0123", 4), 0);

    Buffer b;
    EXPECT_EQ(b.Data(), nullptr);
    ASSERT_TRUE(b.Resize(3));
    std::memcpy(b.Data(), "abc", 3);
    ASSERT_TRUE(b.Resize(2000));
    EXPECT_EQ(std::memcmp(b.Data(), "abc", 3), 0);
    // Resizing to 0 counts as success and returns the buffer to its initial state, with null data.
    ASSERT_TRUE(b.Resize(0));
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
}

}  // namespace
