/*
 * Exercises the path calls against a scratch world whose drive C is a real host folder. The tests
 * create folders and files there through std::filesystem, call the Win32 functions, and compare
 * Windows paths, lengths and error codes, or map a result back to a native path and look at the
 * disk. The current directory carries over from one call to the next within a test, so the order
 * of the calls matters.
 */
#include "platform/kernel32/path.h"
#include "platform/kernel32/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/path_map.h"
#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"

namespace {

namespace fs = std::filesystem;
using platform::test::ScratchWorld;

// GoogleTest builds a new fixture object for each test, so each gets its own world_, gone when the
// test ends.
class KernelPath : public ::testing::Test {
protected:
    ScratchWorld world_;
};

std::u16string CurrentDir() {
    WCHAR buffer[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    return std::u16string(buffer, n);
}

TEST_F(KernelPath, SetCurrentDirectoryChecksTheFolder) {
    fs::create_directories(world_.drive_c() + "/Games/Thalgrim");
    std::ofstream(world_.drive_c() + "/Games/file.txt") << "x";
    // Between them the rows reach a missing last folder, a missing parent, a plain file, an absent
    // drive and a name with a forbidden character.
    const struct { const char16_t* path; DWORD error; } refused[] = {
        {u"C:\\Games\\Missing", ERROR_FILE_NOT_FOUND},
        {u"C:\\Missing\\Deeper", ERROR_PATH_NOT_FOUND},
        {u"C:\\Games\\file.txt", ERROR_DIRECTORY},
        {u"D:\\", ERROR_PATH_NOT_FOUND},
        {u"C:\\Games\\a|b", ERROR_INVALID_NAME},
    };
    for (const auto& k : refused) {
        SetLastError(0);
        EXPECT_FALSE(SetCurrentDirectoryW(k.path)) << platform::WideToUtf8(k.path);
        EXPECT_EQ(GetLastError(), k.error) << platform::WideToUtf8(k.path);
    }
    // None of the refused calls may have moved the current directory.
    EXPECT_EQ(CurrentDir(), u"C:\\");
    ASSERT_TRUE(SetCurrentDirectoryW(u"c:/games/../Games"));
    EXPECT_EQ(CurrentDir(), u"C:\\Games");
    // Relative, so it only works because the call above made C:\Games current.
    ASSERT_TRUE(SetCurrentDirectoryA("Thalgrim\\"));
    EXPECT_EQ(CurrentDir(), u"C:\\Games\\Thalgrim");
    char ansi[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, ansi), 17u);
    EXPECT_STREQ(ansi, "C:\\Games\\Thalgrim");
}

TEST_F(KernelPath, BufferRulesOfTheQueries) {
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    WCHAR buffer[MAX_PATH] = {u'#'};
    // Too small: the size needed, terminator included, and the buffer untouched.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), 4u);
    // Three units hold "C:\" but not its terminator, so four are asked for.
    EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 4u);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(GetCurrentDirectoryW(4, buffer), 3u);

    LPWSTR filePart = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"dir\\name.txt", MAX_PATH, buffer, &filePart), 15u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\dir\\name.txt");
    // "C:\dir\" takes seven units, so the name starts at index 7.
    EXPECT_EQ(filePart, buffer + 7);
    EXPECT_EQ(GetFullPathNameW(u"dir\\sub\\", MAX_PATH, buffer, &filePart), 11u);
    EXPECT_EQ(filePart, nullptr);
    // The path is 15 units long, so a buffer of 15 has no room for the terminator.
    EXPECT_EQ(GetFullPathNameW(u"dir\\name.txt", 15, buffer, &filePart), 16u);
    EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buffer, nullptr), 0u);
    char ansi[MAX_PATH];
    LPSTR ansiPart = nullptr;
    // \xE9 is one byte in the ANSI code page used here, giving 3 + 2 + 4 = 9 bytes.
    EXPECT_EQ(GetFullPathNameA("x\\caf\xE9", MAX_PATH, ansi, &ansiPart), 9u);
    EXPECT_STREQ(ansi, "C:\\x\\caf\xE9");
    EXPECT_STREQ(ansiPart, "caf\xE9");
}

TEST_F(KernelPath, FixedFoldersExistInThePrefix) {
    WCHAR buffer[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buffer);
    ASSERT_GT(n, 0u);
    const std::u16string temp(buffer, n);
    EXPECT_EQ(temp.back(), u'\\');
    std::string native;
    ASSERT_TRUE(platform::WindowsToNative(temp, native));
    EXPECT_TRUE(fs::is_directory(native)) << native;
    EXPECT_EQ(native.rfind(world_.drive_c() + "/Users/", 0), 0u) << native;

    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 5), 20u);
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\System32");
    EXPECT_TRUE(fs::is_directory(world_.drive_c() + "/Windows/System32"));
}

TEST_F(KernelPath, ModuleFileNameIsTheExecutableInWindowsForm) {
    WCHAR buffer[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    ASSERT_GT(n, 3u);
    const std::u16string path(buffer, n);
    EXPECT_EQ(path.substr(0, 3), u"Z:\\");  // built outside the world's drives
    std::string native;
    ASSERT_TRUE(platform::WindowsToNative(path, native));
    // Mapping the Windows path back must lead to the very file the kernel reports.
    EXPECT_EQ(fs::path(native), fs::read_symlink("/proc/self/exe"));

    // Too small: truncated, terminated, nSize returned, ERROR_INSUFFICIENT_BUFFER.
    WCHAR small[6] = {};
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), path.substr(0, 5));
    // n units leave no room for the terminator, yet the return value is n as in the full copy
    // below; the last error tells them apart.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, n), n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, n + 1), n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    char ansi[1024];
    // Equal to n only while each character of the path takes one ANSI byte.
    EXPECT_EQ(GetModuleFileNameA(nullptr, ansi, 1024), n);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buffer, 1024), n);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), buffer, 1024), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
