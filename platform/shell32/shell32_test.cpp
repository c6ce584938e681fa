/*
 * Checks the folder, admin and command-line calls through their public functions. The folder and
 * admin tests first build a ScratchWorld from a few configuration lines, so the answers follow
 * from that text and that world's own C: drive, not from the host. Folder results are also mapped
 * back to native paths to see what the calls did on disk. The command-line tests need no world and
 * compare the returned array with lists written by hand.
 */
#include "platform/shell32/shell32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/path_map.h"
#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/localmem.h"
#include "platform/kernel32/path.h"

namespace {

namespace fs = std::filesystem;
using platform::test::ScratchWorld;

TEST(KnownFolders, WindowsFormPathsThatExistOnFirstUse) {
    // The fixed user name lets the table below spell out whole paths.
    ScratchWorld world("user_name = tester\n");
    const struct { int csidl; const char16_t* path; } cases[] = {
        {CSIDL_COMMON_APPDATA, u"C:\\ProgramData"},
        {CSIDL_PROGRAM_FILES, u"C:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)"},
        {CSIDL_APPDATA, u"C:\\Users\\tester\\AppData\\Roaming"},
        {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, u"C:\\Users\\tester\\AppData\\Local"},
        {CSIDL_PERSONAL, u"C:\\Users\\tester\\Documents"},
        {CSIDL_PROFILE, u"C:\\Users\\tester"},
        {CSIDL_DESKTOPDIRECTORY, u"C:\\Users\\tester\\Desktop"},
        {CSIDL_COMMON_DESKTOPDIRECTORY, u"C:\\Users\\Public\\Desktop"},
        {CSIDL_WINDOWS, u"C:\\Windows"},
        {CSIDL_SYSTEM, u"C:\\Windows\\System32"},
    };
    // Each path must be a directory straight after the call. Just one case passes
    // CSIDL_FLAG_CREATE, so the others show that creation does not depend on it.
    for (const auto& k : cases) {
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathW(nullptr, k.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << k.csidl;
        EXPECT_EQ(std::u16string(path), k.path);
        std::string native;
        ASSERT_TRUE(platform::WindowsToNative(path, native));
        EXPECT_TRUE(fs::is_directory(native)) << native;
    }
    char ansi[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, ansi), S_OK);
    EXPECT_STREQ(ansi, "C:\\ProgramData");

    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
    // This folder is missing from the table on purpose: an earlier call without the flag would
    // have created it, and the check below could not tell who did.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS | CSIDL_FLAG_DONT_VERIFY, nullptr, 0, path), S_OK);
    EXPECT_FALSE(fs::exists(world.drive_c() + "/Users/Public/Documents"));
}

TEST(KnownFolders, AFolderThatCannotBeMadeIsAnError) {
    ScratchWorld world;
    // The stream is a temporary, closed at the end of this statement, so a plain file already
    // holds the folder's name when the call runs.
    std::ofstream(world.drive_c() + "/ProgramData") << "a file in the way";
    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path),
              HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
}

TEST(KnownFolders, UserNameFallsBackWhenItIsNoFolderName) {
    // A slash would split the name into two path parts, so the profile falls back to "User".
    ScratchWorld world("user_name = a/b\n");
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\User");
}

TEST(IsUserAnAdmin, ComesFromTheWorldNotTheRealUser) {
    {
        // The inner scope ends this world before the next one is set up.
        ScratchWorld world;  // CI runs as root; the default is still a standard user
        EXPECT_FALSE(IsUserAnAdmin());
    }
    ScratchWorld admin("admin = 1\n");
    EXPECT_TRUE(IsUserAnAdmin());
}

struct SplitCase {
    const char16_t* line;
    std::vector<std::u16string> args;
};

TEST(CommandLineToArgvW, DocumentedRules) {
    // The literals are escaped twice. The fifth line really reads prog a\\\"b c d: three
    // backslashes and a quote give one backslash and a literal quote, so the argument is a\"b.
    const SplitCase cases[] = {
        {u"prog a b c", {u"prog", u"a", u"b", u"c"}},
        {u"prog \"a b c\" d e", {u"prog", u"a b c", u"d", u"e"}},
        {u"prog \"ab\\\"c\" \"\\\\\" d", {u"prog", u"ab\"c", u"\\", u"d"}},
        {u"prog a\\\\\\b d\"e f\"g h", {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
        {u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
        {u"prog a\\\\\\\\\"b c\" d e", {u"prog", u"a\\\\b c", u"d", u"e"}},
        {u"prog \"C:\\Temp\\\\\" next", {u"prog", u"C:\\Temp\\", u"next"}},
        {u"prog \"C:\\Temp\\\" next", {u"prog", u"C:\\Temp\" next"}},
        {u"prog \"\" x", {u"prog", u"", u"x"}},
        {u"prog\ta\t\tb   ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\Game\\Setup.exe\" /silent", {u"C:\\Program Files\\Game\\Setup.exe", u"/silent"}},
        {u"C:\\dir\\prog.exe\\\"x y", {u"C:\\dir\\prog.exe\\\"x", u"y"}},  // no escapes in the name
        {u"  a b", {u"", u"a", u"b"}},  // leading blanks: empty program name
    };
    for (const auto& k : cases) {
        int argc = -1;
        LPWSTR* argv = CommandLineToArgvW(k.line, &argc);
        ASSERT_NE(argv, nullptr);
        // The strings are copied here because the single LocalFree below releases them together
        // with the array.
        std::vector<std::u16string> got(argv, argv + argc);
        EXPECT_EQ(got, k.args) << platform::WideToUtf8(k.line);
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(LocalFree(argv), nullptr);
    }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheProgramAndNullCountFails) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(u"", &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 1);
    WCHAR self[1024];
    // The returned length excludes the terminator, so it serves as the string's length.
    const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
    EXPECT_EQ(std::u16string(argv[0]), std::u16string(self, n));
    LocalFree(argv);
    // Clearing the error first proves that the code read below was set by this call.
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"prog", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
