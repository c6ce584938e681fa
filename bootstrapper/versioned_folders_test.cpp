/*
 * Builds real folder trees inside a scoped test world and checks which build number and executable
 * path a search returns for different kind masks and for folders it has to refuse. The fixture
 * creates the launcher and its folders, then runs a fresh search per call and hands back both
 * results. The name parser is also tested on its own, with no folders on disk. Case tables run in
 * loops, so each failure message carries the mask or name that identifies its row.
 */
#include "bootstrapper/versioned_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// C:\Quendra\Agent.exe with versioned folders beside it; each listed folder holds Agent.exe
// unless its name ends in '-' (the '-' is dropped: a folder without the executable).
class VersionedFolders : public ::testing::Test {
protected:
    // Adds to whatever is already under the root, so a test that calls this repeatedly must clear
    // the tree between cases. Folder names must not be empty, because back() is read from each.
    void Make(const std::vector<std::string>& folders) {
        const std::string root = world.NativePath(u"C:\\Quendra");
        fs::create_directories(root);
        std::ofstream(root + "/Agent.exe") << "launcher";
        for (std::string folder : folders) {
            const bool empty = folder.back() == '-';
            if (empty) folder.pop_back();
            fs::create_directories(root + "/" + folder);
            if (!empty) std::ofstream(root + "/" + folder + "/Agent.exe") << "agent";
        }
    }
    // The path is returned as a std::string, a copy that outlives the local search object.
    std::pair<int32_t, std::string> Search(int32_t mask) {
        VersionedFolderSearch search(mask);
        search.Run("C:\\Quendra\\Agent.exe");
        return {search.BestBuild(), search.BestPath()};
    }
    thalgrim::testing::ScopedWorld world;
};

TEST_F(VersionedFolders, MasksChooseTheKinds) {
    Make({"Agent.1200", "Agent.beta.1300"});
    const struct {
        int32_t mask;
        int32_t build;
        const char* path;
    } cases[] = {
        {1, 1200, "C:\\Quendra\\Agent.1200\\Agent.exe"},
        {0, 1200, "C:\\Quendra\\Agent.1200\\Agent.exe"},
        {2, 1300, "C:\\Quendra\\Agent.beta.1300\\Agent.exe"},
        {3, 1300, "C:\\Quendra\\Agent.beta.1300\\Agent.exe"},
        {4, 1300, "C:\\Quendra\\Agent.beta.1300\\Agent.exe"},  // no ptr folder: the second pass takes any kind
        {-1, 1300, "C:\\Quendra\\Agent.beta.1300\\Agent.exe"},
    };
    for (const auto& c : cases) {
        const auto [build, path] = Search(c.mask);
        EXPECT_EQ(build, c.build) << c.mask;
        EXPECT_EQ(path, c.path) << c.mask;
    }
}

TEST_F(VersionedFolders, FoldersThatDoNotCount) {
    const struct {
        std::vector<std::string> folders;
        int32_t build;
    } cases[] = {
        {{"Agent.beta.1300"}, 1300},                         // mask 1 finds nothing, then any kind
        {{"Agent.1400-", "Agent.1200"}, 1200},               // no executable
        {{"Agent.x", "Agent.1400.old", "Agent.ptr.9.9"}, -1},  // no pattern match
        {{"agent.1500", "Agent.700"}, 700},                  // the pattern is case-sensitive
        {{"Agent.99999999999", "Agent.5"}, 5},               // beyond 32 bits: refused, not wrapped
        {{"Other.1800", "Agent1900"}, -1},                   // another program, no dot
    };
    for (const auto& c : cases) {
        // Leftovers would change later cases: Agent.700 from the fourth row would beat the Agent.5
        // expected in the fifth.
        fs::remove_all(world.NativePath(u"C:\\Quendra"));
        Make(c.folders);
        EXPECT_EQ(Search(1).first, c.build) << c.folders.front();
    }
}

TEST_F(VersionedFolders, BaseNameIsALiteral) {
    // A name full of pattern characters matches only itself.
    const std::string root = world.NativePath(u"C:\\Q");
    fs::create_directories(root + "/A+(x).1200");
    std::ofstream(root + "/A+(x).1200/A+(x).exe") << "agent";
    // This folder has the higher build and holds the right executable, so only its folder name can
    // keep it from winning.
    fs::create_directories(root + "/AA(x).1300");
    std::ofstream(root + "/AA(x).1300/A+(x).exe") << "agent";
    VersionedFolderSearch search(1);
    search.Run("C:\\Q\\A+(x).exe");
    EXPECT_EQ(search.BestBuild(), 1200);
    VersionedFolderSearch none(1);
    none.Run(nullptr);
    EXPECT_EQ(none.BestBuild(), -1);
    EXPECT_STREQ(none.BestPath(), "");
}

// The kind is reported even when the number is refused: "Agent.2147483648" is one above the
// largest int32_t, so it gives -1 but still kRelease. The channel word matches in upper case too,
// and leading zeros are dropped, so "0099" gives 99.
TEST(VersionedFolderNames, OnlyTheWholeNameCounts) {
    const struct {
        const char* base;
        const char* name;
        int32_t build;
        int32_t kind;
    } cases[] = {
        {"Agent", "Agent.1234", 1234, VersionedFolderSearch::kRelease},
        {"Agent", "Agent.BETA.0099", 99, VersionedFolderSearch::kBeta},
        {"Agent", "Agent.ptr.7", 7, VersionedFolderSearch::kPtr},
        {"Agent", "Agent.1234\n", -1, VersionedFolderSearch::kRelease},  // a line break after the digits
        {"Agent", "Agent.1234x", -1, VersionedFolderSearch::kRelease},
        {"Agent", "Agent.2147483648", -1, VersionedFolderSearch::kRelease},
        {"Agent(x64)", "Agent(x64).5", 5, VersionedFolderSearch::kRelease},
        {"Agent", "Other.5", -1, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value that no row expects, so a parser that leaves the kind unwritten fails
        // the check.
        int32_t kind = -7;
        EXPECT_EQ(VersionedFolderSearch::ParseFolderName(c.base, c.name, &kind), c.build) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

}  // namespace
}  // namespace Bootstrapper
