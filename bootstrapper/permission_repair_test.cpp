/*
 * Runs the repair on a small folder tree inside a test world and compares three things: the log
 * text, the rights left on disk and the returned result. The fixture builds the tree through
 * native paths, while the repair and its log lines use the Windows spelling of the same folders.
 * Every test gets its own fixture and tree, but the runs within one test follow each other on the
 * same tree, so their order matters.
 */
#include "bootstrapper/permission_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bootstrapper/log_capture_for_tests.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// C:\Platform holding a locked folder (no rights at all) with a file in it, and read-only files:
// data.bin, .DS_Store and setup.log. Here the read-only attribute is the owner's write right, so a
// read-only file fails the access check and the rights' repair makes it writable: its line is the
// file permissions' one.
class PermissionRepair : public ::testing::Test {
protected:
    void SetUp() override {
        root = world.NativePath(u"C:\\Platform");
        fs::create_directories(root + "/locked");
        fs::create_directories(root + "/open/deeper");
        for (const char* file : {"data.bin", ".DS_Store", "setup.log", "locked/inner.txt", "open/deeper/deep.bin"}) {
            // The stream is a temporary, so the file is written and closed before the next line
            // takes its write right away.
            std::ofstream(root + "/" + file) << "bytes";
            fs::permissions(root + "/" + file, fs::perms::owner_write, fs::perm_options::remove);
        }
        // Locked last: without rights on the folder an ordinary user could no longer create
        // inner.txt in it.
        fs::permissions(root + "/locked", fs::perms::none, fs::perm_options::replace);
    }
    void TearDown() override {
        // A folder without owner rights cannot be emptied, so they are given back here. The error
        // code overload keeps a failure from throwing out of the teardown.
        std::error_code ignored;
        fs::permissions(root + "/locked", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Looks at the owner's write bit instead of opening the file, so the answer does not depend on
    // which user runs the test.
    bool Writable(const char* file) const {
        return (fs::status(root + "/" + file).permissions() & fs::perms::owner_write) != fs::perms::none;
    }
    std::string Run(const std::string& path, int depth, bool force, bool* result) {
        // The capture lives only for this call, so the returned text holds the lines of this one
        // repair.
        test_support::LogCapture capture;
        *result = RepairInstallPermissions(path, depth, force);
        return capture.Take();
    }
    // The newline ties the match to the end of a log line, so extra text behind the expected words
    // fails it.
    static bool Has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

    thalgrim::testing::ScopedWorld world;
    std::string root;
};

TEST_F(PermissionRepair, WholeTreeRepairsTheLockedFolderAndReadOnlyFiles) {
    bool result = false;
    const std::string log = Run("C:\\Platform", -1, false, &result);
    EXPECT_TRUE(result) << log;
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the folder permissions of 'C:\\Platform\\locked'")) << log;
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\data.bin'")) << log;
    // The file can be reached only once its folder has been repaired, so this also shows that a
    // folder is handled before its contents.
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\locked\\inner.txt'")) << log;
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\open\\deeper\\deep.bin'")) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    // Searches for the bare name, so a line of another wording about the skipped file would fail
    // too.
    EXPECT_EQ(log.find("DS_Store"), std::string::npos) << log;
    EXPECT_EQ(log.find("setup.log"), std::string::npos) << log;
    EXPECT_TRUE(Writable("data.bin") && Writable("locked/inner.txt") && Writable("locked"));
    EXPECT_FALSE(Writable(".DS_Store"));  // excluded: left exactly as it was
    EXPECT_FALSE(Writable("setup.log"));
    std::ofstream(root + "/locked/new.txt") << "usable again";
    EXPECT_TRUE(fs::exists(root + "/locked/new.txt"));
}

TEST_F(PermissionRepair, DepthLimitsTheWalkUnlessAFolderWasRepaired) {
    bool result = false;
    std::string log = Run("C:\\Platform", 0, false, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(log, "");  // the root passes its check: its entries are not visited
    EXPECT_FALSE(Writable("data.bin"));

    log = Run("C:\\Platform", 1, false, &result);  // the root's entries: the locked folder is walked whole
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\locked\\inner.txt'")) << log;
    // Depth 1 ends at data.bin, locked and open. The folder open passes its check, so deep.bin,
    // three levels down, is not reached.
    EXPECT_FALSE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\open\\deeper\\deep.bin'")) << log;

    fs::permissions(root, fs::perms::owner_write, fs::perm_options::remove);  // the root itself needs a repair now
    log = Run("C:\\Platform", 0, false, &result);
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the folder permissions of 'C:\\Platform'")) << log;
    // Depth is 0 again, yet the repaired root lifts the limit for the whole tree, even below
    // folders that pass their own check.
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\open\\deeper\\deep.bin'")) << log;
}

TEST_F(PermissionRepair, ForceRepairsEveryEntry) {
    bool result = false;
    const std::string log = Run("C:\\Platform", -1, true, &result);
    EXPECT_TRUE(result);
    // The three folders have all their rights, so only force can give them a line.
    for (const char* line : {"folder permissions of 'C:\\Platform'", "folder permissions of 'C:\\Platform\\open'",
                             "folder permissions of 'C:\\Platform\\open\\deeper'", "file permissions of 'C:\\Platform\\data.bin'",
                             "file permissions of 'C:\\Platform\\open\\deeper\\deep.bin'"}) {
        EXPECT_TRUE(Has(log, std::string("I [Main] Successfully repaired the ") + line)) << line << "\n" << log;
    }
}

TEST_F(PermissionRepair, RootThatIsAFileAndSkipPredicates) {
    bool result = false;
    std::string log = Run("C:\\Platform\\data.bin", 0, false, &result);
    EXPECT_TRUE(result);
    EXPECT_TRUE(Has(log, "I [Main] Successfully repaired the file permissions of 'C:\\Platform\\data.bin'")) << log;
    EXPECT_FALSE(Writable("open/deeper/deep.bin"));

    EXPECT_TRUE(RepairInstallPermissions("C:\\Platform", -1, false, [](const char* name) { return std::string(name) == "deep.bin"; }));
    EXPECT_FALSE(Writable("open/deeper/deep.bin"));
    EXPECT_TRUE(Writable("setup.log"));  // a predicate of the caller's replaces the default

    // "x.log.bin" counts by its last dot, "log" has no dot, and in "a.b/c" a slash follows the
    // dot.
    const struct {
        const char* name;
        bool skipped;
    } names[] = {{".DS_Store", true}, {"a.ds_store", true}, {"setup.LOG", true}, {"x.log.bin", false},
                 {"x.lock", false},   {"log", false},       {"a.b/c", false},   {"", false}};
    for (const auto& n : names) EXPECT_EQ(SkipRepairFile(n.name), n.skipped) << n.name;
}

}  // namespace
}  // namespace Bootstrapper
