/*
 * Checks the environment calls and command-line quoting by calling the public functions and
 * comparing whole strings. Two helpers turn the buffer-and-length calls into values, folding a
 * failure into a marker string, so one comparison covers both text and error. The environment and
 * the command line belong to the whole process, so the tests remove variables they set and put
 * back the host's TEMP. The command-line test replaces the reported line, so it looks at the real
 * one first.
 */
#include "platform/kernel32/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/localmem.h"
#include "platform/shell32/shell32.h"

namespace {

using platform::test::ScratchWorld;

// Returns the value, or "<error N>" with the last error, so an unset variable and an empty one
// compare differently although both calls return 0.
std::u16string Get(const char16_t* name) {
    WCHAR buffer[512];
    // A stale code that the call has to clear: if it left this in place for an empty value, the
    // result would read "<error 57005>" instead of "".
    SetLastError(0xDEAD);
    const DWORD n = GetEnvironmentVariableW(name, buffer, 512);
    if (n == 0 && GetLastError() != 0) return u"<error " + platform::Utf8ToWide(std::to_string(GetLastError())) + u">";
    return std::u16string(buffer, n);
}

// The returned count includes the terminator, so an empty source gives 1 and yields "", while 0
// can only mean failure.
std::u16string Expand(const char16_t* text) {
    WCHAR buffer[512];
    const DWORD n = ExpandEnvironmentStringsW(text, buffer, 512);
    return n ? std::u16string(buffer, n - 1) : u"<error>";
}

TEST(Environment, SetGetRemoveWithoutRegardToCase) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"Thalgrim_Test_Var", u"value one"));
    EXPECT_EQ(Get(u"THALGRIM_TEST_VAR"), u"value one");
    EXPECT_STREQ(std::getenv("Thalgrim_Test_Var"), "value one");  // children inherit it
    ASSERT_TRUE(SetEnvironmentVariableW(u"thalgrim_test_var", u"two"));
    EXPECT_STREQ(std::getenv("Thalgrim_Test_Var"), "two");  // the existing name is kept

    WCHAR small[3];
    // "two" is 3 units and needs 4 with its terminator, so a 3-unit buffer is one short and the
    // needed size comes back instead of the length.
    EXPECT_EQ(GetEnvironmentVariableW(u"Thalgrim_Test_Var", small, 3), 4u);
    EXPECT_EQ(GetEnvironmentVariableW(u"Thalgrim_Test_Var", small, 4 - 1), 4u);

    ASSERT_TRUE(SetEnvironmentVariableW(u"Thalgrim_Test_Var", u""));
    EXPECT_EQ(Get(u"Thalgrim_Test_Var"), u"");  // 0 with ERROR_SUCCESS

    ASSERT_TRUE(SetEnvironmentVariableW(u"Thalgrim_Test_Var", nullptr));
    // 203 is ERROR_ENVVAR_NOT_FOUND.
    EXPECT_EQ(Get(u"Thalgrim_Test_Var"), u"<error 203>");
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableW(u"Thalgrim_Test_Var", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));

    // The ANSI form takes 0xE9 as a single byte for U+00E9, and reading it back gives 4 bytes, not
    // the 5 that UTF-8 would need.
    ASSERT_TRUE(SetEnvironmentVariableA("Thalgrim_Ansi", "caf\xE9"));
    EXPECT_EQ(Get(u"Thalgrim_Ansi"), u"caf\u00E9");
    char ansi[16];
    EXPECT_EQ(GetEnvironmentVariableA("THALGRIM_ANSI", ansi, 16), 4u);
    EXPECT_STREQ(ansi, "caf\xE9");
    SetEnvironmentVariableA("Thalgrim_Ansi", nullptr);
}

TEST(Environment, WindowsWorldVariablesComeFromTheWorld) {
    ScratchWorld world("user_name = tester\ncomputer_name = buildbox\n");
    const char* hostTemp = std::getenv("TEMP");
    // Copied now, because the setenv below may invalidate the pointer getenv returned. Later
    // hostTemp is tested for null only, which tells an unset TEMP from an empty one.
    const std::string savedTemp = hostTemp ? hostTemp : "";
    ::setenv("TEMP", "/tmp", 1);  // a host value in Linux form is not what the program sees
    EXPECT_EQ(Get(u"TEMP"), u"C:\\Users\\tester\\AppData\\Local\\Temp");
    EXPECT_EQ(Get(u"appdata"), u"C:\\Users\\tester\\AppData\\Roaming");
    EXPECT_EQ(Get(u"ProgramData"), u"C:\\ProgramData");
    EXPECT_EQ(Get(u"ProgramFiles(x86)"), u"C:\\Program Files (x86)");
    EXPECT_EQ(Get(u"USERPROFILE"), u"C:\\Users\\tester");
    // HOMEPATH carries no drive letter, unlike USERPROFILE.
    EXPECT_EQ(Get(u"HOMEPATH"), u"\\Users\\tester");
    // The world was given "buildbox"; the variable reports it in upper case.
    EXPECT_EQ(Get(u"COMPUTERNAME"), u"BUILDBOX");
    EXPECT_EQ(Get(u"windir"), u"C:\\Windows");

    ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", u"C:\\Scratch"));
    EXPECT_EQ(Get(u"tmp"), u"C:\\Scratch");
    // Removing a world variable hides it rather than bringing the world's value back; that takes
    // the reset below.
    ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", nullptr));
    EXPECT_EQ(Get(u"TMP"), u"<error 203>");
    platform::ResetWorldVariablesForTesting();
    EXPECT_EQ(Get(u"TMP"), u"C:\\Users\\tester\\AppData\\Local\\Temp");
    if (hostTemp) {
        ::setenv("TEMP", savedTemp.c_str(), 1);
    } else {
        ::unsetenv("TEMP");
    }
}

TEST(Environment, ExpandReplacesSetVariablesOnly) {
    ScratchWorld world;
    ASSERT_TRUE(SetEnvironmentVariableW(u"THALGRIM_X", u"ex"));
    // In the fourth case the second % closes the unset name, so the text after it is not read as
    // the start of %THALGRIM_X%.
    const struct { const char16_t* in; std::u16string out; } cases[] = {
        {u"%ProgramData%\\Quendra", u"C:\\ProgramData\\Quendra"},
        {u"a%thalgrim_x%b%THALGRIM_X%", u"aexbex"},
        {u"%THALGRIM_UNSET%\\x", u"%THALGRIM_UNSET%\\x"},
        {u"%THALGRIM_UNSET%THALGRIM_X%", u"%THALGRIM_UNSET%THALGRIM_X%"},
        {u"100% sure", u"100% sure"},
        {u"%%", u"%%"},
        {u"", u""},
    };
    for (const auto& k : cases) EXPECT_EQ(Expand(k.in), k.out) << platform::WideToUtf8(k.in);
    WCHAR small[4];
    // "%THALGRIM_X%yz" expands to "exyz", 4 units plus the terminator.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%THALGRIM_X%yz", small, 4), 5u);  // needed, with terminator
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%THALGRIM_X%yz", nullptr, 0), 5u);
    SetEnvironmentVariableW(u"THALGRIM_X", nullptr);
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
    WCHAR* line = GetCommandLineW();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line, GetCommandLineW());  // one string for the process
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(argc, 1);
    // The program's path in the Windows form, on whichever drive the world active at the first
    // call mapped it to.
    EXPECT_EQ(std::u16string(argv[0]).substr(1, 2), u":\\") << platform::WideToUtf8(argv[0]);
    LocalFree(argv);

    // Chosen for the quoting rules: backslashes count as escapes only before a quote, so those at
    // the end of an argument or ahead of an inner quote are the hard ones.
    const std::vector<std::u16string> args = {
        u"plain", u"with space", u"", u"quote\"inside", u"trailing\\", u"C:\\Program Files\\",
        u"\\\\server\\\"x\"", u"tab\there", u"a\\\\\\\"b",
    };
    std::u16string built = u"C:\\prog.exe";
    for (const auto& arg : args) built += u" " + platform::QuoteArgument(arg);
    platform::SetCommandLineForTesting(built);
    EXPECT_EQ(std::u16string(GetCommandLineW()), built);
    // Comparing with UTF-8 holds here because each argument is plain ASCII.
    EXPECT_EQ(std::string(GetCommandLineA()), platform::WideToUtf8(built));
    argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // Nine arguments and the program name make 10.
    ASSERT_EQ(argc, static_cast<int>(args.size() + 1));
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::u16string(argv[i + 1]), args[i]) << i;
    EXPECT_EQ(LocalFree(argv), nullptr);
}

}  // namespace
