/*
 * Runs the browser hand-over in a simulated Windows world where a helper program records the
 * arguments it was started with. The tests choose whether the world has a shell opener, an HTML
 * association or neither, call OpenInBrowser and compare the records with the expected argument.
 * Decoding and quoting are also tested directly, without starting a program. Several tests count
 * the temporary HTML files to show that none remains.
 */
#include "foundation/browser.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/time.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using thalgrim::testing::HelperPath;
using thalgrim::testing::HelperWindowsPath;
using thalgrim::testing::ReadEchoRecords;
using thalgrim::testing::ScopedWorld;
using Velmora::URL::OpenInBrowser;

// The opener and the browser are started, not waited for: wait for their records.
std::vector<thalgrim::testing::EchoRecord> RecordsAfterStart(size_t count) {
    const uint64_t deadline = Velmora::Time::GetMilliseconds() + 30000;  // a loaded machine may take seconds to start a child
    while (ReadEchoRecords().size() < count && Velmora::Time::GetMilliseconds() < deadline) Sleep(10);
    // Read again after the wait, so on a timeout the caller gets the short list and its size check
    // fails.
    return ReadEchoRecords();
}

size_t TempHtmlFiles(const ScopedWorld& world) {
    size_t count = 0;
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA answers with a Windows path, which the world maps to one that
    // directory_iterator can walk.
    for (const auto& entry : fs::directory_iterator(world.NativePath(platform::Utf8ToWide(temp)))) {
        // rfind with position 0 matches only at the start of the name, the fixed part that
        // FindHtmlBrowser gives its files.
        if (entry.path().filename().string().rfind("TempHTMLFile", 0) == 0) ++count;
    }
    return count;
}

TEST(DecodeFileUrl, PercentEscapes) {
    const struct {
        const char* url;
        const char* decoded;
    } cases[] = {
        {"file:///C:/a%20b.txt", "file:///C:/a b.txt"},
        {"file:///C:/x%4", "file:///C:/x"},
        {"file:///C:/x%", "file:///C:/x"},
        {"file:///%41%62c", "file:///Abc"},
        {"file:///%g1", "file:///\x01"},
    };
    // In "%g1" the 'g' counts as 0, so the byte is 16 * 0 + 1 = 1; "%4" at the end lacks a second
    // digit and cuts the text there.
    for (const auto& c : cases) {
        char out[64];
        Velmora::URL::DecodeFileUrl(c.url, out);
        EXPECT_STREQ(out, c.decoded) << c.url;
    }
}

TEST(OpenInBrowser, FileUrlReachesTheOpenerDecoded) {
    ScopedWorld world("shell_opener = " + HelperPath("argv-echo") + "\n");
    ASSERT_TRUE(OpenInBrowser("file:///C:/a%20b.txt"));
    const auto records = RecordsAfterStart(1);
    ASSERT_EQ(records.size(), 1u);
    // The space arrives decoded and the path is still one argument, as the opener receives the
    // target whole.
    EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"file:///C:/a b.txt"}));
    EXPECT_EQ(TempHtmlFiles(world), 0u);
}

TEST(OpenInBrowser, OnlyWebAndFileLinksAreHandedOn) {
    ScopedWorld world("shell_opener = " + HelperPath("argv-echo") + "\n");
    // The drive path shows why the scheme is compared up to its colon: "C:" is a program's
    // location, not a link.
    for (const char* url : {"javascript:alert(1)", "C:\\Windows\\System32\\cmd.exe", "mailto:x@y", "", "ftp://h/"}) {
        EXPECT_FALSE(OpenInBrowser(url)) << url;
    }
    EXPECT_FALSE(OpenInBrowser(nullptr));
    EXPECT_TRUE(OpenInBrowser("HTTPS://example.com/"));
    // The refused links came first, so a single record means that only the upper-case HTTPS link
    // started the opener.
    EXPECT_EQ(RecordsAfterStart(1).size(), 1u);
}

TEST(OpenInBrowser, WithoutAnHtmlProgramNothingIsLeftBehind) {
    ScopedWorld world;  // no opener, no association
    EXPECT_FALSE(OpenInBrowser("https://example.com/help"));
    EXPECT_FALSE(OpenInBrowser("file:///C:/a.txt")) << "a file URL never falls back";
    EXPECT_EQ(TempHtmlFiles(world), 0u);
    EXPECT_TRUE(ReadEchoRecords().empty());
}

TEST(OpenInBrowser, FallsBackToTheRegisteredBrowserWithOneArgument) {
    ScopedWorld world("admin = 1\n");  // the association is written under the local machine
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".html", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: eight letters and a NUL, two bytes each,
    // make 18.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"TestHTML"), 18);
    RegCloseKey(key);
    // This is the command FindExecutableA resolves for .html files; with no shell opener in this
    // world, the web link has to take the fallback route.
    const std::u16string command = u"\"" + HelperWindowsPath("argv-echo") + u"\" %1";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"TestHTML\\shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);

    // Unencoded, the quote would end the argument and let --evil through as an option of its own.
    ASSERT_TRUE(OpenInBrowser("https://example.com/a b\" --evil"));
    const auto records = RecordsAfterStart(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"https://example.com/a%20b%22%20--evil"}));
    // Backslashes before the closing quote stay what they were.
    ASSERT_TRUE(OpenInBrowser("https://example.com/x\\\\"));
    // Records add up within one world, so the second start is awaited as a count of two and read
    // at index 1.
    const auto more = RecordsAfterStart(2);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[1].arguments, (std::vector<std::string>{"https://example.com/x\\\\"}));
    EXPECT_EQ(TempHtmlFiles(world), 0u);
}

TEST(OpenInBrowser, TheBrowserArgumentSplitsBackIntoTheUrl) {
    // Backslashes before the closing quote stay backslashes and never escape it.
    const struct {
        const char* url;
        const char* argument;
    } cases[] = {
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://example.com/\\", "https://example.com/\\"},
        {"https://example.com/\\\\", "https://example.com/\\\\"},
        {"https://example.com/\\\\\\\" --evil", "https://example.com/\\\\\\%22%20--evil"},
    };
    for (const auto& c : cases) {
        // The words around the argument are probes: CommandLineToArgvW parses the first word by
        // the rules for a program name, and "last" would be swallowed if the closing quote were
        // escaped.
        const std::string line = "browser " + Velmora::URL::QuotedArgument(c.url) + " last";
        int count = 0;
        LPWSTR* split = CommandLineToArgvW(platform::Utf8ToWide(line).c_str(), &count);
        ASSERT_NE(split, nullptr);
        // In the last case the quote has become %22, so the three backslashes no longer stand
        // before a quote and must come back as three.
        ASSERT_EQ(count, 3) << line;
        EXPECT_EQ(platform::WideToUtf8(split[1]), c.argument) << line;
        EXPECT_EQ(platform::WideToUtf8(split[2]), "last") << line;
        LocalFree(split);
    }
}

}  // namespace
