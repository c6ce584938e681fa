/*
 * Checks tree removal, the files-then-folders walk and wildcard matching. The folder tests build
 * their trees through the host's file system, call the code under test with C: paths and look at
 * the result from the host side again. The matcher is tested twice: against a table of chosen
 * cases, and against a simple recursive matcher on millions of short random strings, where the two
 * must agree every time.
 */
#include "foundation/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/string.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;
namespace fs = std::filesystem;

class Directories : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return world_.drive_c() + "/" + relative; }
    // Makes the parent folders as needed, so the order of Put calls does not matter.
    void Put(const std::string& relative) const {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative)) << relative;
    }
    platform::test::ScratchWorld world_;
};

TEST_F(Directories, TreeRemovalKeepsTheReadOnlyFileAndNeverFollowsLinks) {
    Put("tree/a.txt");
    Put("tree/keep/deeper/locked.txt");
    Put("tree/keep/deeper/other.txt");
    Put("tree/gone/b.txt");
    Put("outside/target.txt");
    fs::create_directory_symlink(Native("outside"), Native("tree/gone/link"));
    // With all three write bits gone the file counts as read-only, so its deletion fails and the
    // folders above it must stay.
    fs::permissions(Native("tree/keep/deeper/locked.txt"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(RemoveDirectoryRecursive("C:\\tree"));
    EXPECT_TRUE(fs::exists(Native("tree/keep/deeper/locked.txt")));
    EXPECT_FALSE(fs::exists(Native("tree/keep/deeper/other.txt")));
    EXPECT_FALSE(fs::exists(Native("tree/a.txt")));
    // One locked file does not stop the removal: its sibling and this whole branch still go,
    // although the call returns false.
    EXPECT_FALSE(fs::exists(Native("tree/gone")));
    EXPECT_TRUE(fs::exists(Native("outside/target.txt"))) << "the link went, not what it points to";
    EXPECT_FALSE(RemoveDirectoryRecursive("C:\\tree\\a.txt")) << "not a folder";
    // Giving back the owner's write bit is enough for a second call to finish what the first one
    // left.
    fs::permissions(Native("tree/keep/deeper/locked.txt"), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(RemoveDirectoryRecursive("C:/tree"));
    EXPECT_FALSE(fs::exists(Native("tree")));
}

TEST_F(Directories, FilesComeBeforeFolders) {
    Put("walk/z.txt");
    Put("walk/sub/in.txt");
    Put("walk/a.txt");
    fs::create_directory(Native("walk/empty"));
    std::vector<std::string> seen;
    // The walk passes its data pointer on as entry.context. The lambda must stay without captures,
    // because DirectoryVisitor is a plain function pointer.
    auto visit = [](const DirectoryEntry& entry) {
        static_cast<std::vector<std::string>*>(entry.context)->push_back(std::string(entry.isDirectory ? "D " : "F ") + entry.name);
        return true;
    };
    ASSERT_TRUE(ForEachDirectoryEntry("C:\\walk", visit, &seen));
    // Files come first even though sub was created before a.txt, and in.txt is missing because the
    // walk does not go down into folders.
    EXPECT_EQ(seen, (std::vector<std::string>{"F a.txt", "F z.txt", "D empty", "D sub"}));
    auto stop = [](const DirectoryEntry&) { return false; };
    EXPECT_FALSE(ForEachDirectoryEntry("C:\\walk", stop, nullptr));
    EXPECT_FALSE(ForEachDirectoryEntry("C:\\nowhere", visit, &seen));
}

TEST(Wildcards, MatchTable) {
    // For "abcabd" against "*ab?", the star first takes nothing and "abc" fits, but text is left
    // over. The star then grows until it holds "abc", and "abd" fits to the end.
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "*", true},          {"", "", true},         {"a", "", false},          {"", "?", false},
        {"a", "*A", true},        {"Setup.LOG", "*.log", true}, {"ab", "a?", true}, {"a", "a?", false},
        {"a*b", "a\\*b", true},   {"axb", "a\\*b", false}, {"a\\", "a\\", true},     {"abcab", "*ab", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", "*a*a*a*a*a*b", false},                  {"x.y.z", "*.z", true},
        {"a\\b", "a\\\\b", true},  {"ab", "a\\", false},  {"a?", "a\\?", true},  {"ab", "a\\?", false},
        {"abc", "**a***c", true}, {"abcabd", "*ab?", true}, {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*pp", false}, {"", "\\", false},
        // Names that made the backtracking matcher stall for seconds.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", "*a*a*a*a*a*a*a*b", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*b", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", "*?*?*?*?*?*?*?*b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Velmora::String::WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
}

// The matcher the program used before the single-backtrack one: plain recursion over every split.
// It is the reference for what each name and pattern must give.
bool BacktrackingMatch(const char* text, const char* pattern) {
    auto same = [](char a, char b) { return a == b || Velmora::String::AsciiLower(a) == Velmora::String::AsciiLower(b); };
    while (*pattern) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            for (; *text; ++text) {
                if (BacktrackingMatch(text, pattern)) return true;
            }
            // The text is used up here and the rest of the pattern starts with something other
            // than a star, so this gives false.
            return BacktrackingMatch(text, pattern);
        }
        if (!*text) return false;
        if (*pattern == '?') {
            ++pattern;
            ++text;
            continue;
        }
        char literal = *pattern;
        if (literal == '\\' && pattern[1] != '\0') literal = *++pattern;
        if (!same(*text, literal)) return false;
        ++pattern;
        ++text;
    }
    return *text == '\0';
}

TEST(Wildcards, SameAnswersAsTheBacktrackingMatcher) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kCases = 200000;  // the instrumented build is about ten times slower
#else
    constexpr int kCases = 3000000;
#endif
    // Few letters, both cases, a byte above ASCII and the pattern's own characters in the text,
    // so that matches, near misses and escapes all come up often.
    static const char kTextBytes[] = {'a', 'A', 'b', '.', '*', '?', '\\', '\xC3'};
    // The star is listed twice, so it comes up in two of nine draws and exercises the backtracking
    // more often.
    static const char kPatternBytes[] = {'a', 'A', 'b', '.', '*', '*', '?', '\\', '\xC3'};
    // A fixed seed gives the same cases on every run, so a failure can be repeated.
    std::mt19937 random(24);
    int matched = 0;
    // Lengths reach 12 and 9, which leaves room for the terminator and keeps the recursive
    // matcher's work small.
    char text[16], pattern[12];
    for (int i = 0; i < kCases; ++i) {
        const int textLength = int(random() % 13), patternLength = int(random() % 10);
        for (int k = 0; k < textLength; ++k) text[k] = kTextBytes[random() % sizeof kTextBytes];
        for (int k = 0; k < patternLength; ++k) pattern[k] = kPatternBytes[random() % sizeof kPatternBytes];
        text[textLength] = pattern[patternLength] = '\0';
        const bool expected = BacktrackingMatch(text, pattern);
        matched += expected;
        ASSERT_EQ(Velmora::String::WildcardMatch(text, pattern), expected) << '"' << text << "\" ~ \"" << pattern << '"';
    }
    // With 3000000 cases, more than 60000 must match.
    EXPECT_GT(matched, kCases / 50);  // the cases are not all misses
}

}  // namespace
