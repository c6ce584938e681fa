#include <gtest/gtest.h>
#include <sys/stat.h>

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
    return thalgrim::testing::RunHelper("share-probe", std::u16string(path) + u" " + access + u" " + share);
}

TEST(FileShareBetweenProcesses, AnotherProcessOpenThatConflictsFailsWithSharingViolation) {
    platform::test::ScratchWorld world;
    std::ofstream(world.drive_c() + "/held.bin") << "x";
    HANDLE holder = CreateFileW(u"C:\\held.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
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
    EXPECT_EQ(Probe(u"C:\\held.bin", u"r", u"rwd"), DWORD(ERROR_SHARING_VIOLATION));
    // The records lie far beyond the data: the file keeps its length.
    struct stat st;
    ASSERT_EQ(::stat((world.drive_c() + "/held.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    CloseHandle(holder);
    EXPECT_EQ(Probe(u"C:\\held.bin", u"r", u"-"), 0u);
}

}  // namespace
