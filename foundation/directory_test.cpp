#include "foundation/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;
namespace fs = std::filesystem;

class Directories : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return world_.drive_c() + "/" + relative; }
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
    fs::permissions(Native("tree/keep/deeper/locked.txt"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(RemoveDirectoryRecursive("C:\\tree"));
    EXPECT_TRUE(fs::exists(Native("tree/keep/deeper/locked.txt")));
    EXPECT_FALSE(fs::exists(Native("tree/keep/deeper/other.txt")));
    EXPECT_FALSE(fs::exists(Native("tree/a.txt")));
    EXPECT_FALSE(fs::exists(Native("tree/gone")));
    EXPECT_TRUE(fs::exists(Native("outside/target.txt"))) << "the link went, not what it points to";
    EXPECT_FALSE(RemoveDirectoryRecursive("C:\\tree\\a.txt")) << "not a folder";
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
    auto visit = [](const DirectoryEntry& entry) {
        static_cast<std::vector<std::string>*>(entry.context)->push_back(std::string(entry.isDirectory ? "D " : "F ") + entry.name);
        return true;
    };
    ASSERT_TRUE(ForEachDirectoryEntry("C:\\walk", visit, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"F a.txt", "F z.txt", "D empty", "D sub"}));
    auto stop = [](const DirectoryEntry&) { return false; };
    EXPECT_FALSE(ForEachDirectoryEntry("C:\\walk", stop, nullptr));
    EXPECT_FALSE(ForEachDirectoryEntry("C:\\nowhere", visit, &seen));
}

TEST(Wildcards, MatchTable) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "*", true},          {"", "", true},         {"a", "", false},          {"", "?", false},
        {"a", "*A", true},        {"Setup.LOG", "*.log", true}, {"ab", "a?", true}, {"a", "a?", false},
        {"a*b", "a\\*b", true},   {"axb", "a\\*b", false}, {"a\\", "a\\", true},     {"abcab", "*ab", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", "*a*a*a*a*a*b", false},                  {"x.y.z", "*.z", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Velmora::String::WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
}

}  // namespace
