#include <gtest/gtest.h>

#include "bootstrapper/locator.h"
#include "bootstrapper/locator_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "foundation/file.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"

namespace Bootstrapper {
namespace {

using test_support::LocatorWorld;
namespace fs = std::filesystem;

class InstallMedia : public LocatorWorld {};

TEST_F(InstallMedia, Detection) {
    const struct {
        std::vector<std::string> files;  // in the media folder E:\Media
        const char* tomepath;
        int installSource;
        bool disc;
        int tomeKind;
        const char* tomePath;
    } cases[] = {
        {{"Installer Tome 1.TVX", "Installer Tome 1.TVXE"}, "", 0, false, 2, "E:\\Media\\Installer Tome 1.TVXE"},
        {{"Installer Tome 1.TVX"}, "", 0, false, 1, "E:\\Media\\Installer Tome 1.TVX"},
        {{"disc.id", "Installer Tome 1.TVX"}, "", 0, true, 1, ""},
        {{}, "", 1, false, 0, ""},
        {{}, "E:\\Elsewhere\\Installer Tome 1.TVXE", 1, false, 1, "E:\\Elsewhere\\Installer Tome 1.TVXE"},
        {{"installer tome 1.tvxe"}, "E:\\Media\\installer tome 1.tvxe", 0, false, 2, "E:\\Media\\installer tome 1.tvxe"},
        {{"Other.TVXE"}, "E:\\Media\\Other.TVXE", 0, false, 1, "E:\\Media\\Other.TVXE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files.size()) + " files, tomepath " + c.tomepath);
        fs::remove_all(Native("E:\\Media"));
        MakeFolder("E:\\Media");
        for (const std::string& file : c.files) WriteFile("E:\\Media\\" + file, "tome");
        g_installerCommandLine.mediadir = "E:\\Media";
        g_installerCommandLine.tomepath = c.tomepath;
        Locator locator;
        EXPECT_EQ(locator.tomeKind, 0);
        locator.DetectInstallMedia();
        EXPECT_TRUE(locator.mediaDetected);
        EXPECT_EQ(locator.installSource, c.installSource);
        EXPECT_EQ(locator.discInstall, c.disc);
        EXPECT_EQ(locator.tomeKind, c.tomeKind);
        EXPECT_EQ(locator.tomePath, c.tomePath);
        EXPECT_EQ(locator.GetMediaFolder(), "E:\\Media");
    }
}

TEST_F(InstallMedia, DetectedOnceInTheExecutableFolder) {
    g_installerCommandLine.processpath = "E:\\Kit\\Thalgrim-Setup.exe";
    Locator locator;
    EXPECT_EQ(locator.GetFoundTomePath(), "");
    locator.DetectInstallMedia();
    EXPECT_EQ(locator.GetMediaFolder(), "E:\\Kit\\");
    EXPECT_EQ(locator.installSource, 1);
    // Media that appear later change nothing of the detection; the found tome is looked for
    // while none has been found.
    WriteFile("E:\\Kit\\Installer Tome 1.TVX", "tome");
    locator.DetectInstallMedia();
    EXPECT_EQ(locator.installSource, 1);
    EXPECT_EQ(locator.tomePath, "");
    EXPECT_EQ(locator.GetFoundTomePath(), "E:\\Kit\\Installer Tome 1.TVX");
    EXPECT_EQ(locator.GetTomePath(), "E:\\Kit\\Installer Tome 1.TVX");

    g_installerCommandLine.tomepath = "E:\\Missing\\Installer Tome 1.TVX";
    Locator given;
    EXPECT_EQ(given.GetTomePath(), "E:\\Missing\\Installer Tome 1.TVX");
    EXPECT_EQ(given.GetFoundTomePath(), "E:\\Kit\\Installer Tome 1.TVX");
}

TEST_F(InstallMedia, MajorInstallVersion) {
    const struct {
        const char* setupDb;  // null: no file
        const char* expected;
    } cases[] = {
        {"locale=enUS\nmajorinstallver = 7\n", "7"},
        {"expansion=3\nmajorinstallver=7\n", "3"},
        {"locale=enUS\r\nmajorinstallver = 7\r\n", "7\r"},
        {"majorinstallver =   12 beta\n", "12 beta"},
        {"locale=enUS\n", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setupDb ? c.setupDb : "(none)");
        fs::remove_all(Native("E:\\Media"));
        MakeFolder("E:\\Media");
        if (c.setupDb) WriteFile("E:\\Media\\Setup.db", c.setupDb);
        g_installerCommandLine.mediadir = "E:\\Media";
        Locator locator;
        EXPECT_EQ(locator.GetMajorInstallVersion(), c.expected);
    }
    // A file without the value is read again on the next request; a found value is kept.
    WriteFile("E:\\Media\\Setup.db", "locale=enUS\n");
    Locator locator;
    EXPECT_EQ(locator.GetMajorInstallVersion(), "");
    WriteFile("E:\\Media\\Setup.db", "majorinstallver=5\n");
    EXPECT_EQ(locator.GetMajorInstallVersion(), "5");
    WriteFile("E:\\Media\\Setup.db", "majorinstallver=6\n");
    EXPECT_EQ(locator.GetMajorInstallVersion(), "5");
}

// Files named like the setup archive and the tome that are no archives fail to open, nothing is
// kept or logged, and the questions asked of the archive answer no.
TEST_F(InstallMedia, SetupArchiveThatDoesNotOpen) {
    const struct {
        std::vector<std::string> files;
    } cases[] = {
        {{}},
        {{"E:\\Kit\\SetupWin.tvx"}},
        {{"E:\\Kit\\Installer Tome 1.TVX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.empty() ? "(none)" : c.files.front());
        fs::remove_all(Native("E:\\Kit"));
        for (const std::string& file : c.files) WriteFile(file, "TVX\x1a not really an archive");
        g_installerCommandLine.processpath = "E:\\Kit\\Thalgrim-Setup.exe";
        test_support::LogCapture log;
        Locator locator;
        EXPECT_EQ(locator.OpenSetupArchive(), 0u);
        EXPECT_EQ(locator.setupArchive, 0u);
        EXPECT_EQ(locator.setupArchivePath, "");
        EXPECT_FALSE(locator.SetupArchiveHasPlatformFiles());
        EXPECT_EQ(log.Text().find("Setup archive"), std::string::npos) << log.Text();
        std::string text = "untouched";
        EXPECT_FALSE(Locator::ReadLocaleFromArchive(locator.setupArchive, text));
        EXPECT_EQ(text, "untouched");
    }
    // The failure is the archive library's, in the thread's error record.
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->chain, nullptr);
    EXPECT_EQ(record->chain->category, kZFileErrorCategory);
}

// The setup archive beside the executable, or inside the installer tome: it opens, is kept, and
// its locale file is read; the nested one stays usable after the tome and its entry are closed.
TEST_F(InstallMedia, SetupArchiveOpensBesideTheExecutableOrInsideTheTome) {
    const struct {
        const char* file;      // in E:\Kit
        const char* fixture;   // setup/<fixture>.tvx
        const char* logged;
    } cases[] = {
        {"E:\\Kit\\SetupWin.tvx", "SetupWin", "Setup archive (SetupWin.tvx) opened at E:\\Kit\\SetupWin.tvx"},
        {"E:\\Kit\\Installer Tome 1.TVX", "Installer Tome 1", "Setup archive (SetupWin.tvx) opened from within "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(Native("E:\\Kit"));
        const std::vector<uint8_t> bytes = legacy_test::ReadFixture(std::string("setup/") + c.fixture + ".tvx");
        ASSERT_FALSE(bytes.empty());
        WriteFile(c.file, std::string(bytes.begin(), bytes.end()));
        g_installerCommandLine.processpath = "E:\\Kit\\Thalgrim-Setup.exe";
        test_support::LogCapture log;
        Locator locator;
        // The locale file of the archive decides the initial locale (no file beside the executable).
        EXPECT_EQ(locator.initialLocale, "frFR");
        const uint64_t archive = locator.OpenSetupArchive();
        ASSERT_NE(archive, 0u);
        EXPECT_EQ(locator.OpenSetupArchive(), archive);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        std::string text;
        EXPECT_TRUE(Locator::ReadLocaleFromArchive(archive, text));
        EXPECT_EQ(text, "frFR");
        // The platform files lie in a folder of their own inside the setup archive.
        EXPECT_TRUE(locator.SetupArchiveHasPlatformFiles());
    }
}

}  // namespace
}  // namespace Bootstrapper
