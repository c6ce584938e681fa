/*
 * Checks the mapping in both directions, the pipe socket paths and the current directory against a
 * scratch prefix held by the fixture. Tables of inputs go through one function at a time, and a
 * failing row prints its path. The helper Native turns result and error code into one string, so a
 * row needs a single comparison. The current directory belongs to the whole process, so cases that
 * expect a relative path to resolve to a given place set it first.
 */
#include "platform/core/path_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"

namespace {

using platform::test::ScratchWorld;

// Gives the native path or "error N". The last error is cleared first, so a failure that sets none
// shows as "error 0" and not as an older code.
std::string Native(std::u16string_view path, std::u16string* windows = nullptr) {
    std::string native;
    SetLastError(0);
    if (!platform::WindowsToNative(path, native, windows)) return "error " + std::to_string(GetLastError());
    return native;
}

std::string Show(std::u16string_view text) { return platform::WideToUtf8(text); }

class PathMap : public ::testing::Test {
protected:
    ScratchWorld world_;
};

TEST_F(PathMap, EveryFormOfOnePathNamesTheSameFile) {
    ASSERT_TRUE(platform::SetCurrentDirectoryPath(u"C:\\a"));
    const std::string expected = world_.drive_c() + "/a/b";
    // With C:\a current, b, C:b and .\b resolve onto that directory, \a\b takes only its drive,
    // and ..\a\b goes up to the root and down again.
    const std::u16string forms[] = {
        u"C:\\a\\b", u"c:/a/b", u"\\\\?\\C:\\a\\b", u"b", u"C:b", u"\\a\\b", u"C:\\\\a//b",
        u"C:/a\\./x/..\\b", u"\\\\.\\C:\\a\\b", u".\\b", u"..\\a\\b",
    };
    for (const auto& form : forms) {
        std::u16string windows;
        EXPECT_EQ(Native(form, &windows), expected) << Show(form);
        EXPECT_EQ(windows, u"C:\\a\\b") << Show(form);
    }
    EXPECT_EQ(platform::NativeToWindows(expected), u"C:\\a\\b");
    // The reverse mapping drops a trailing slash, while WindowsToNative keeps one.
    EXPECT_EQ(platform::NativeToWindows(expected + "/"), u"C:\\a\\b");
}

TEST_F(PathMap, DotDotStopsAtTheDriveRoot) {
    ASSERT_TRUE(platform::SetCurrentDirectoryPath(u"C:\\a"));
    const std::string c = world_.drive_c();
    // Surplus ".." names are dropped at the root instead of failing. In C:\a\..\b\..\.. the last
    // one finds nothing to remove, which leaves the drive's folder with no trailing slash.
    const struct { std::u16string path; std::string native; } cases[] = {
        {u"C:\\..\\..\\etc\\passwd", c + "/etc/passwd"},
        {u"C:\\a\\..\\..\\..", c},
        {u"..\\..\\..\\x", c + "/x"},
        {u"C:..\\..\\x", c + "/x"},
        {u"\\\\?\\C:\\..\\x", c + "/x"},
        {u"/../../x", c + "/x"},
        {u"D:\\..\\x", world_.prefix() + "/drives/d/x"},
        {u"C:\\a\\..\\b\\..\\..", c},
    };
    for (const auto& k : cases) EXPECT_EQ(Native(k.path), k.native) << Show(k.path);
}

TEST_F(PathMap, NamesAreTrimmedAsWin32DoesAndKeepTheirCase) {
    const std::string c = world_.drive_c();
    const struct { std::u16string path; std::string native; std::u16string windows; } cases[] = {
        {u"C:\\Dir\\File. . ", c + "/Dir/File", u"C:\\Dir\\File"},
        {u"C:\\Dir.\\File", c + "/Dir/File", u"C:\\Dir\\File"},
        {u"C:\\Dir\\", c + "/Dir/", u"C:\\Dir\\"},
        {u"C:\\Dir \\", c + "/Dir /", u"C:\\Dir \\"},
        {u"C:\\...\\x", c + "/.../x", u"C:\\...\\x"},
        {u"\\\\?\\C:\\File.", c + "/File.", u"C:\\File."},
        {u"c:\\", c, u"C:\\"},
        {u"C:\\Gr\u00FC\u00DFe", c + "/Gr\xC3\xBC\xC3\x9F" "e", u"C:\\Gr\u00FC\u00DFe"},
    };
    for (const auto& k : cases) {
        std::u16string windows;
        EXPECT_EQ(Native(k.path, &windows), k.native) << Show(k.path);
        EXPECT_EQ(windows, k.windows) << Show(k.path);
    }
}

TEST_F(PathMap, RefusedPathsFailWithWin32Errors) {
    // One unit over kMaxComponent, while the whole path, 3 + 256 = 259 units, would still fit
    // kMaxShortPath.
    const std::u16string longName(256, u'n');
    // The explicit length 8 keeps the text after the embedded NUL, which a plain literal would
    // lose. 1:\x has no drive letter, so it is read as a relative path and its first name is
    // refused for the colon.
    const struct { std::u16string path; DWORD error; } cases[] = {
        {u"", ERROR_PATH_NOT_FOUND},
        {u"C:\\a<b", ERROR_INVALID_NAME},
        {u"C:\\a>b", ERROR_INVALID_NAME},
        {u"C:\\a\"b", ERROR_INVALID_NAME},
        {u"C:\\a|b", ERROR_INVALID_NAME},
        {u"C:\\dir\\*.txt", ERROR_INVALID_NAME},
        {u"C:\\dir\\file?", ERROR_INVALID_NAME},
        {u"C:\\file:stream", ERROR_INVALID_NAME},
        {u"C:\\tab\there", ERROR_INVALID_NAME},
        {std::u16string(u"C:\\nul\0x", 8), ERROR_INVALID_NAME},
        {u"C:\\\xD800x", ERROR_INVALID_NAME},
        {u"1:\\x", ERROR_INVALID_NAME},
        {u"C:\\" + longName, ERROR_FILENAME_EXCED_RANGE},
        {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
        {u"//server/share", ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share\\x", ERROR_BAD_NETPATH},
        {u"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
        {u"\\\\?\\Volume{0}\\x", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\pipe\\name", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& k : cases) EXPECT_EQ(Native(k.path), "error " + std::to_string(k.error)) << Show(k.path);
}

TEST_F(PathMap, MaxPathAppliesOutsideTheLongForm) {
    // head is 3 + 200 + 1 = 204 units, so 55 more reach 259. Two names are needed, because a
    // single one filling the path would have 256 units and break the limit per name first.
    const std::u16string head = u"C:\\" + std::u16string(200, u'a') + u"\\";
    const std::u16string fits = head + std::u16string(platform::kMaxShortPath - head.size(), u'b');
    ASSERT_EQ(fits.size(), platform::kMaxShortPath);
    EXPECT_NE(Native(fits).rfind("error", 0), 0u);
    EXPECT_EQ(Native(fits + u"b"), "error 206");
    EXPECT_NE(Native(u"\\\\?\\" + fits + u"b").rfind("error", 0), 0u);
    // Only the resolved form counts: a long input that resolves short is fine.
    std::u16string detour = u"C:\\x";
    // The input grows to 4 + 100 * 5 = 504 units, yet resolves to the four of C:\x.
    for (int i = 0; i < 100; ++i) detour += u"\\y\\..";
    EXPECT_EQ(Native(detour), world_.drive_c() + "/x");
}

TEST_F(PathMap, NativePathsOutsideTheDrivesGetTheHostDrive) {
    EXPECT_EQ(platform::NativeToWindows("/usr/bin/env"), u"Z:\\usr\\bin\\env");
    EXPECT_EQ(platform::NativeToWindows("/"), u"Z:\\");
    EXPECT_EQ(Native(u"Z:\\usr\\bin\\env"), "/usr/bin/env");
    EXPECT_EQ(Native(u"z:\\"), "/");
    EXPECT_EQ(Native(u"Z:\\..\\etc"), "/etc");
    // drives/z is not a drive: Z: is the host root; drives/C is no drive either (folders are
    // lower-case).
    std::u16string hostForm = u"Z:" + platform::Utf8ToWide(world_.prefix()) + u"\\drives\\z\\x";
    for (char16_t& c : hostForm) c = c == u'/' ? u'\\' : c;
    EXPECT_EQ(platform::NativeToWindows(world_.prefix() + "/drives/z/x"), hostForm);
    std::u16string back = platform::NativeToWindows(world_.prefix() + "/drives/C/x");
    EXPECT_EQ(back[0], u'Z');
    // The ".." moves from folder d to folder c before the drive is picked, so the resolved names
    // decide, not the first drive folder in the text.
    EXPECT_EQ(platform::NativeToWindows(world_.prefix() + "/drives/d/../c/./x//y"), u"C:\\x\\y");
    // Round trip through the host drive lands on the same file.
    EXPECT_EQ(Native(platform::NativeToWindows(world_.drive_c() + "/q")), world_.drive_c() + "/q");
}

TEST_F(PathMap, FullPathNamesAreLexical) {
    ASSERT_TRUE(platform::SetCurrentDirectoryPath(u"C:\\work"));
    const struct { std::u16string in, out; } cases[] = {
        {u"x\\..\\y", u"C:\\work\\y"},
        {u"D:x", u"D:\\x"},
        {u"C:\\dir\\*.txt", u"C:\\dir\\*.txt"},
        {u"\\\\server\\share\\a\\..\\..\\b", u"\\\\server\\share\\b"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        {u"\\\\.\\pipe\\Some\\Name", u"\\\\.\\pipe\\Some\\Name"},
        {u"\\\\.\\c:\\a\\..\\b", u"\\\\.\\C:\\b"},
    };
    for (const auto& k : cases) {
        std::u16string full;
        ASSERT_TRUE(platform::FullWindowsPath(k.in, full)) << Show(k.in);
        EXPECT_EQ(full, k.out) << Show(k.in);
    }
}

TEST_F(PathMap, PipesAreSocketsInThePrefix) {
    std::string socket;
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\ProgramData\\Quendra\\Agent.exe.1120.pipe", socket));
    EXPECT_EQ(socket, world_.prefix() + "/pipes/programdata\\quendra\\agent.exe.1120.pipe");
    ASSERT_TRUE(platform::PipeSocketPath(u"//./PIPE/Name", socket));
    EXPECT_EQ(socket, world_.prefix() + "/pipes/name");
    // Dot parts are refused wherever they stand, also between '/' separators. \\.\pipes\x fails
    // because a separator must follow pipe directly.
    const struct { std::u16string path; DWORD error; } bad[] = {
        {u"\\\\.\\pipe\\", ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\..", ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\a/../../x", ERROR_INVALID_NAME},
        {u"\\\\.\\pipes\\x", ERROR_INVALID_NAME},
        {u"C:\\pipe\\x", ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\a\\.\\b", ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\x\\..", ERROR_INVALID_NAME},
    };
    for (const auto& k : bad) {
        // Cleared so that the code left by the previous row cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(platform::PipeSocketPath(k.path, socket)) << Show(k.path);
        EXPECT_EQ(GetLastError(), k.error) << Show(k.path);
    }
}

TEST_F(PathMap, LongPipeNamesFoldToAShortSocketName) {
    // 200 characters do not fit a socket path: the name folds to its hash, case-insensitively,
    // and another name folds elsewhere.
    const std::u16string name = u"\\\\.\\pipe\\" + std::u16string(200, u'p');
    std::string socket, again, upper, other;
    ASSERT_TRUE(platform::PipeSocketPath(name, socket));
    ASSERT_TRUE(platform::PipeSocketPath(name, again));
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\" + std::u16string(200, u'P'), upper));
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\" + std::u16string(199, u'p') + u"q", other));
    EXPECT_LE(socket.size(), platform::kMaxSocketPath);
    EXPECT_EQ(socket.rfind(world_.prefix() + "/pipes/#", 0), 0u) << socket;
    // 7 is the length of "/pipes/", and 33 that of '#' with its 32 digits.
    EXPECT_EQ(socket.size(), world_.prefix().size() + 7 + 33);
    EXPECT_EQ(socket, again);
    EXPECT_EQ(socket, upper);
    EXPECT_NE(socket, other);
    // A short name that looks folded is folded too, so it cannot take a long name's socket.
    std::string marked;
    // Uses the folded file name itself as a pipe name. It would fit, but its leading '#' sends it
    // through the hash again, which gives other digits.
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\" + platform::Utf8ToWide(socket.substr(socket.rfind('/') + 1)), marked));
    EXPECT_NE(marked, socket);
    // Either separator names the same pipe, as Win32 reads `\\.\` paths.
    std::string slashed, backslashed;
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\ProgramData\\Quendra\\Agent/Agent.exe.pipe", slashed));
    ASSERT_TRUE(platform::PipeSocketPath(u"\\\\.\\pipe\\ProgramData\\Quendra\\Agent\\Agent.exe.pipe", backslashed));
    EXPECT_EQ(slashed, backslashed);
}

TEST_F(PathMap, CurrentDirectoryStartsFromTheRealOneInsideAPrefixDrive) {
    EXPECT_EQ(platform::CurrentDirectory(), u"C:\\");  // the test runs outside the scratch prefix
    ASSERT_TRUE(platform::SetCurrentDirectoryPath(u"c:/Games/./Thalgrim/"));
    EXPECT_EQ(platform::CurrentDirectory(), u"C:\\Games\\Thalgrim");
    ASSERT_TRUE(platform::SetCurrentDirectoryPath(u".."));
    EXPECT_EQ(platform::CurrentDirectory(), u"C:\\Games");
    // 259 units map, but the current directory needs room for its trailing '\'.
    const std::u16string longest = u"C:\\" + std::u16string(250, u'd') + u"\\eeeee";
    ASSERT_EQ(longest.size(), platform::kMaxShortPath);
    EXPECT_FALSE(platform::SetCurrentDirectoryPath(longest));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(platform::SetCurrentDirectoryPath(longest.substr(0, longest.size() - 1)));

    // Started inside a drive folder, the process begins there.
    const std::string real = std::filesystem::current_path();
    std::filesystem::create_directories(world_.drive_c() + "/Start Here");
    std::filesystem::current_path(world_.drive_c() + "/Start Here");
    // The directory set above is remembered; without the reset the real one would not be read
    // again.
    platform::ResetCurrentDirectory();
    EXPECT_EQ(platform::CurrentDirectory(), u"C:\\Start Here");
    std::filesystem::current_path(real);
}

}  // namespace
