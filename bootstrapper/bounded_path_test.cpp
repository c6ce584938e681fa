#include "bootstrapper/bounded_path.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeFolderPath, OnlyPlainDrivePathsAreTaken) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"C:\\Program Files\\Quendra", true},
        {"C:\\Games\\", true},
        {"d:/games/quendra", true},
        {"C:\\", true},
        {"", false},
        {"C:", false},
        {"C:Games", false},                     // relative to the drive's current folder
        {"Games\\Quendra", false},              // relative
        {"\\\\server\\share\\Games", false},    // UNC
        {"\\\\?\\C:\\Games", false},            // device path
        {"http://127.0.0.1/Games", false},      // an address
        {"C:\\Games\\..\\Windows", false},
        {"C:\\Games\\.", false},
        {"C:\\Games\\\\Quendra", false},        // empty component
        {"C:\\Games\\Quendra.", false},         // Windows drops the final dot
        {"C:\\Games\\Quendra ", false},         // and the final blank
        {"C:\\Games\\NUL", false},
        {"C:\\Games\\com1.txt", false},
        {"C:\\Games\\a:stream", false},
        {"C:\\Games\\\\", false},
        {"1:\\Games", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Bootstrapper::IsSafeFolderPath(c.path), c.safe) << c.path;
}

}  // namespace
