/*
 * Runs ShellExecuteExW and FindExecutableA inside a scratch world and checks what they report
 * against what was really started. Execute makes the call, waits for the started program to end
 * and returns the result codes; the test then reads the records left by the argv-echo helper,
 * which show the arguments and elevation that arrived. World settings such as admin,
 * elevation_prompt and shell_opener steer each outcome. The FindExecutable tests start nothing:
 * they write class keys to the registry and look at the path returned.
 */
#include "platform/shell32/shell_execute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/sync.h"
#include "testing/helper_programs.h"

namespace {

using platform::test::ScratchWorld;
using thalgrim::testing::HelperPath;
using thalgrim::testing::HelperWindowsPath;
using thalgrim::testing::ReadEchoRecords;

// instance is hInstApp as a number: above 32 on success, otherwise an SE_ERR_ code. error is 0
// whenever ok is true.
struct Outcome {
    BOOL ok;
    INT_PTR instance;
    DWORD error;
};

// Waits for the child to exit before returning, so a test may call ReadEchoRecords straight
// afterwards without racing the helper.
Outcome Execute(const char16_t* verb, const std::u16string& file, const char16_t* parameters = nullptr) {
    SHELLEXECUTEINFOW info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS is what makes hProcess come back; the wait below needs it, and the
    // handle is then ours to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters;
    info.nShow = SW_SHOW;
    const BOOL ok = ShellExecuteExW(&info);
    // Read at once, before another call can replace the thread's last error.
    const DWORD error = ok ? 0 : GetLastError();
    if (ok) {
        EXPECT_NE(info.hProcess, nullptr);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
    }
    return {ok, reinterpret_cast<INT_PTR>(info.hInstApp), error};
}

TEST(ShellExecute, RunasGoesThroughTheSimulatedPrompt) {
    const struct {
        const char* conf;
        const char16_t* verb;
        bool started;
        bool elevated;
    } cases[] = {
        {"admin = 0\nelevation_prompt = decline\n", u"runas", false, false},
        {"admin = 0\nelevation_prompt = accept\n", u"runas", true, true},
        {"admin = 1\nelevation_prompt = decline\n", u"runas", true, true},  // already elevated: no prompt
        {"admin = 0\n", u"open", true, false},
    };
    for (const auto& c : cases) {
        ScratchWorld world(c.conf);
        // The quotes group words: the helper must receive two arguments, one and two three, with
        // the quotes removed.
        const Outcome outcome = Execute(c.verb, HelperWindowsPath("argv-echo"), u"one \"two three\"");
        EXPECT_EQ(outcome.ok, c.started ? TRUE : FALSE) << c.conf;
        const auto records = ReadEchoRecords();
        if (!c.started) {
            EXPECT_EQ(outcome.instance, SE_ERR_ACCESSDENIED);
            EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_CANCELLED));
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_GT(outcome.instance, 32);
        // ASSERT rather than EXPECT, since records[0] below would index an empty vector.
        ASSERT_EQ(records.size(), 1u) << c.conf;
        EXPECT_EQ(records[0].elevated, c.elevated) << c.conf;
        EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"one", "two three"}));
    }
}

TEST(ShellExecute, UrlsAndDocumentsGoToTheConfiguredOpener) {
    ScratchWorld world;
    std::ofstream(world.drive_c() + "/notes.txt") << "x";
    EXPECT_EQ(Execute(u"open", u"https://example.com/a?b=c").instance, SE_ERR_NOASSOC) << "no opener by default";
    platform::world::Set("shell_opener", HelperPath("argv-echo"));
    // The space and the quote in the URL must neither split the argument nor be dropped on the way
    // to the opener.
    EXPECT_TRUE(Execute(u"open", u"https://example.com/a b\"c").ok);
    // A null verb must act like open, and the opener must get the host path under drive_c, not the
    // C: path.
    EXPECT_TRUE(Execute(nullptr, u"C:\\notes.txt").ok);
    const auto records = ReadEchoRecords();
    // Two, not three: the call made before an opener was set must not have started anything.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"https://example.com/a b\"c"})) << "one argument, as given";
    EXPECT_EQ(records[1].arguments, (std::vector<std::string>{world.drive_c() + "/notes.txt"}));
    // With an opener configured, a missing file must still be reported as missing instead of being
    // handed over.
    const Outcome missing = Execute(u"open", u"C:\\missing.txt");
    EXPECT_EQ(missing.instance, SE_ERR_FNF);
    EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Execute(u"print", HelperWindowsPath("argv-echo")).instance, SE_ERR_NOASSOC);
}

TEST(FindExecutable, ReadsTheClassOfTheExtension) {
    ScratchWorld world("admin = 1\n");
    std::ofstream(world.drive_c() + "/page.html") << "";
    // Filled beforehand so that the empty string expected after the failed lookup proves the call
    // cleared the buffer.
    char result[MAX_PATH] = "unchanged";
    EXPECT_EQ(reinterpret_cast<INT_PTR>(FindExecutableA("C:\\page.html", nullptr, result)), SE_ERR_NOASSOC);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(reinterpret_cast<INT_PTR>(FindExecutableA("C:\\none.html", nullptr, result)), SE_ERR_FNF);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".html", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    // Size in bytes, terminator included: (8 + 1) units of 2 bytes = 18.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"TestHTML"), 18);
    RegCloseKey(key);
    const std::u16string command = u"\"" + HelperWindowsPath("argv-echo") + u"\" \"%1\"";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"TestHTML\\shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);
    EXPECT_GT(reinterpret_cast<INT_PTR>(FindExecutableA("C:\\page.html", nullptr, result)), 32);
    // Only the program path is expected: the quotes and the "%1" argument of the command are
    // stripped.
    EXPECT_EQ(platform::Utf8ToWide(result), HelperWindowsPath("argv-echo"));
}

TEST(FindExecutable, AClassStoredWithoutTerminatorAndOfOddLengthIsReadOnlyAsStored) {
    ScratchWorld world("admin = 1\n");
    std::ofstream(world.drive_c() + "/page.odd") << "";
    // Stores exactly size bytes, adding no terminator. A failed ASSERT leaves only this lambda,
    // not the test.
    const auto store = [](const char16_t* path, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    };
    // "TestOdd" without its terminator and with one stray byte after it: the byte is no unit of
    // the class's name, and nothing after the stored bytes is read as one (the sanitizer builds
    // see a read or write past them).
    const std::string odd = std::string(reinterpret_cast<const char*>(u"TestOdd"), 14) + "X";
    // 15 bytes: 7 units of 2 bytes, plus the stray one.
    store(u".odd", odd.data(), static_cast<DWORD>(odd.size()));
    const std::u16string command = u"\"" + HelperWindowsPath("argv-echo") + u"\" \"%1\"";
    // size() * 2 leaves the terminator out here too, so the command must also be read by its
    // stored length.
    store(u"TestOdd\\shell\\open\\command", command.data(), static_cast<DWORD>(command.size() * 2));
    char result[MAX_PATH] = "unchanged";
    EXPECT_GT(reinterpret_cast<INT_PTR>(FindExecutableA("C:\\page.odd", nullptr, result)), 32);
    EXPECT_EQ(platform::Utf8ToWide(result), HelperWindowsPath("argv-echo"));
}

}  // namespace
