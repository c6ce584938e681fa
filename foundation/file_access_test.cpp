/*
 * Runs the access check and the repair on paths inside a ScopedWorld. The tests set and read mode
 * bits on the native path through std::filesystem, while the code under test gets the Windows path
 * of the same file.
 */
#include "foundation/file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using thalgrim::testing::ScopedWorld;

// The mask leaves only the nine read, write and execute bits, so set-ID or sticky bits cannot
// upset a comparison.
fs::perms Bits(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(FileAccess, MissingPathFailsTheCheckAndEveryRepairStage) {
    ScopedWorld world;
    EXPECT_FALSE(Velmora::File::CheckAccess("C:\\nothing\\here"));
    EXPECT_FALSE(Velmora::File::RepairAccess("C:\\nothing\\here"));
}

TEST(FileAccess, ReadAndExecuteOnlyFolderIsRepairedByTheGrantAlone) {
    ScopedWorld world;
    const std::string parent = world.NativePath(u"C:\\Platform");
    const std::string folder = world.NativePath(u"C:\\Platform\\Logs");
    fs::create_directories(folder);
    fs::permissions(parent, fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The folder starts at mode 0555 and must fail here, or the repair's success would prove
    // nothing; afterwards 0775 is expected.
    EXPECT_FALSE(Velmora::File::CheckAccess("C:\\Platform\\Logs")) << "decided by the mode, even for root";
    EXPECT_TRUE(Velmora::File::RepairAccess("C:\\Platform\\Logs"));
    EXPECT_TRUE(Velmora::File::CheckAccess("C:\\Platform\\Logs"));
    // The grant merged rights into what was there; a reset would have dropped the others' bits.
    EXPECT_EQ(Bits(folder), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
}

TEST(FileAccess, DataFileNeedsReadAndWriteOnly) {
    ScopedWorld world;
    const std::string file = world.NativePath(u"C:\\data.bin");
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes.
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(Velmora::File::CheckAccess("C:\\data.bin")) << "execute on a data file counts as read";
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_FALSE(Velmora::File::CheckAccess("C:\\data.bin"));
    EXPECT_TRUE(Velmora::File::RepairAccess("C:\\data.bin"));
    EXPECT_EQ(Bits(file) & fs::perms::owner_exec, fs::perms::none) << "a data file never becomes executable";
}

}  // namespace
