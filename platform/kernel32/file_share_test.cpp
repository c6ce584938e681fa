/*
 * Holds a file or folder open in the test process and runs the share-probe helper on the same
 * path, so that the expected codes come from a conflict between two processes. Two small wrappers
 * build the helper's argument string, and the exit code they return is the Win32 error that each
 * check compares. The holder's handle has to stay open while the refused probes run, because
 * closing it gives up the share locks. Probes after the close show that the same names can be
 * opened, moved or removed again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/test_world.h"
#include "platform/kernel32/file.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/sync.h"
#include "testing/helper_programs.h"

namespace {


// Runs share-probe on the path with the given letters and returns its exit code (the open's
// error, 0 when it opened).
DWORD Probe(const char16_t* path, const char16_t* access, const char16_t* share) {
    // The parts are joined by single blanks without quoting, which is why the paths in these tests
    // contain none.
    return thalgrim::testing::RunHelper("share-probe", std::u16string(path) + u" " + access + u" " + share);
}

TEST(FileShareBetweenProcesses, AnotherProcessOpenThatConflictsFailsWithSharingViolation) {
    platform::test::ScratchWorld world;
    std::ofstream(world.drive_c() + "/held.bin") << "x";
    HANDLE holder = CreateFileW(u"C:\\held.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The holder locks "uses read" (byte 0 of the six), "denies write" (4) and "denies delete"
    // (5). A probe with w tests byte 4 and one with d tests byte 5, so both fail. One that does
    // not share reading tests byte 0 and fails too.
    struct Case {
        const char16_t* access;
        const char16_t* share;
        DWORD result;
        const char* why;
    } cases[] = {
        {u"r", u"rw", 0, "reads what the holder shares, shares what the holder uses"},
        {u"w", u"rw", ERROR_SHARING_VIOLATION, "writes, which the holder does not share"},
        {u"r", u"w", ERROR_SHARING_VIOLATION, "does not share the reading the holder does"},
        {u"d", u"rwd", ERROR_SHARING_VIOLATION, "deletes, which the holder does not share"},
    };
    for (const Case& c : cases) EXPECT_EQ(Probe(u"C:\\held.bin", c.access, c.share), c.result) << c.why;
    CloseHandle(holder);
    EXPECT_EQ(Probe(u"C:\\held.bin", u"rw", u"-"), 0u) << "nothing holds it any more";

    // A write-only holder that shares nothing (its records sit on a descriptor of their own).
    holder = CreateFileW(u"C:\\held.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The probe shares all three uses, so only the holder's own denial of reading can refuse it.
    EXPECT_EQ(Probe(u"C:\\held.bin", u"r", u"rwd"), DWORD(ERROR_SHARING_VIOLATION));
    // The records lie far beyond the data: the file keeps its length.
    struct stat st;
    ASSERT_EQ(::stat((world.drive_c() + "/held.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    CloseHandle(holder);
    EXPECT_EQ(Probe(u"C:\\held.bin", u"r", u"-"), 0u);
}

// Runs share-probe with a verb (delete, rmdir, move NEW, copy NEW) on the path.
DWORD ProbeVerb(const char16_t* path, const std::u16string& verb) {
    // The verb carries its own operand, as in "move C:\held.exe", so the path given first is the
    // source.
    return thalgrim::testing::RunHelper("share-probe", std::u16string(path) + u" " + verb);
}

TEST(FileShareBetweenProcesses, AHeldFileIsNeitherDeletedRenamedNorReplacedByAnotherProcess) {
    platform::test::ScratchWorld world;
    std::ofstream(world.drive_c() + "/held.exe") << "checked";
    std::ofstream(world.drive_c() + "/other.exe") << "planted";
    const std::string held = world.drive_c() + "/held.exe";
    // Reads through the host's file system, outside the share rules, so it works while the holder
    // is open.
    auto content = [&] {
        std::ifstream in(held, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        DWORD share;
        DWORD result;
        const char* why;
    } holders[] = {
        {FILE_SHARE_READ, ERROR_SHARING_VIOLATION, "held without delete sharing"},
        {FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION, "held sharing writes but not delete"},
    };
    for (const Case& c : holders) {
        HANDLE holder = CreateFileW(u"C:\\held.exe", GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ProbeVerb(u"C:\\held.exe", u"delete"), c.result) << c.why;
        EXPECT_EQ(ProbeVerb(u"C:\\other.exe", u"move C:\\held.exe"), c.result) << "renamed over: " << c.why;
        EXPECT_EQ(ProbeVerb(u"C:\\held.exe", u"move C:\\moved.exe"), c.result) << "renamed away: " << c.why;
        EXPECT_EQ(ProbeVerb(u"C:\\other.exe", u"copy C:\\held.exe"), c.result) << "copied over: " << c.why;
        // The same two files serve every attempt and both holders, so a single move or copy that
        // got through would show here as "planted" or as an empty string.
        EXPECT_EQ(content(), "checked") << c.why;
        CloseHandle(holder);
    }
    // An open that shares delete lets the name go, as on Windows.
    HANDLE sharing = CreateFileW(u"C:\\held.exe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ProbeVerb(u"C:\\held.exe", u"move C:\\moved.exe"), 0u);
    CloseHandle(sharing);
    // Nothing holds either name any more.
    EXPECT_EQ(ProbeVerb(u"C:\\other.exe", u"move C:\\moved.exe"), 0u);
    // The move above replaced the existing moved.exe, so this deletes what began as other.exe.
    EXPECT_EQ(ProbeVerb(u"C:\\moved.exe", u"delete"), 0u);
}

TEST(FileShareBetweenProcesses, AFolderWithAHandleThatDeniesDeleteStaysWhereItIs) {
    platform::test::ScratchWorld world;
    std::filesystem::create_directories(world.drive_c() + "/Agent");
    // A folder can be opened by CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS. Delete is left
    // out of the share mode, and that alone refuses the rmdir, the move and the delete open below.
    HANDLE folder = CreateFileW(u"C:\\Agent", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ProbeVerb(u"C:\\Agent", u"rmdir"), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ProbeVerb(u"C:\\Agent", u"move C:\\Elsewhere"), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Probe(u"C:\\Agent", u"rf", u"rw"), 0u) << "a reader that shares what the handle uses";
    EXPECT_EQ(Probe(u"C:\\Agent", u"df", u"rwd"), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(std::filesystem::is_directory(world.drive_c() + "/Agent"));
    CloseHandle(folder);
    EXPECT_EQ(ProbeVerb(u"C:\\Agent", u"move C:\\Elsewhere"), 0u);
    EXPECT_EQ(ProbeVerb(u"C:\\Elsewhere", u"rmdir"), 0u);
}

}  // namespace
