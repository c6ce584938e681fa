/*
 * Checks where the setup finds its folders, locale, region, patch address and installed versions.
 * The tests that vary these inputs prepare a private Windows disk, the process-wide command line
 * and the settings, then build a Locator and compare its fields and getters. The inputs must be in
 * place before the Locator is built, because its constructor already fills in the folders, the
 * initial locale and the initial region. Options, settings and geo-IP state are globals: the
 * fixture resets them around each test, but inside a table loop each row has to undo or overwrite
 * what the row before it left.
 */
#include "bootstrapper/locator.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>
#include <vector>

#include "bootstrapper/locator_test_support.h"
#include "bootstrapper/system_functions.h"
#include "legacy/tarvex_api.h"
#include "platform/core/path_map.h"
#include "testing/http_peer.h"

namespace Bootstrapper {
namespace {

using test_support::LocatorWorld;
namespace fs = std::filesystem;

class LocatorTest : public LocatorWorld {};

// Each row gives the executable's path, the two folder options and the disk's contents, then the
// expected folders. The rows show the precedence: qdradir wins, then a portable layout around the
// executable, then the folder under ProgramData. agentdir replaces the agent folder alone, so D:\P
// with F:\A still puts Setup in D:\P.
TEST_F(LocatorTest, Folders) {
    const struct {
        const char* processPath;
        const char* qdradir;
        const char* agentdir;
        // Created on the disk before the Locator is built. A marker counts only as a file, so the
        // same name listed under folders must not select the portable layout.
        std::vector<std::string> files, folders;
        const char* platform;
        const char* agent;
        const char* setup;
        // True whenever the platform folder is not the default one, whether an option or a
        // portable layout moved it.
        bool custom;
    } cases[] = {
        {"D:\\Downloads\\Thalgrim-Setup.exe", "", "", {}, {}, "C:\\ProgramData\\Quendra",
         "C:\\ProgramData\\Quendra\\Agent", "C:\\ProgramData\\Quendra\\Setup", false},
        {"E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe", "", "", {"E:\\Kit\\.agent.db"}, {},
         "E:/Kit/Apps/Quendra", "E:/Kit/Apps/Quendra/Agent", "E:/Kit/Apps/Quendra/Setup", true},
        // The layout is found whatever the case of its folder names.
        {"E:\\Kit\\apps\\QUENDRA\\Setup\\Thalgrim-Setup.exe", "", "", {"E:\\Kit\\.agent.db"}, {},
         "E:/Kit/apps/QUENDRA", "E:/Kit/apps/QUENDRA/Agent", "E:/Kit/apps/QUENDRA/Setup", true},
        // Without the marker file (or with a folder of its name) the default folder is used...
        {"E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe", "", "", {}, {}, "C:\\ProgramData\\Quendra",
         "C:\\ProgramData\\Quendra\\Agent", "C:\\ProgramData\\Quendra\\Setup", false},
        {"E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe", "", "", {}, {"E:\\Kit\\.agent.db"},
         "C:\\ProgramData\\Quendra", "C:\\ProgramData\\Quendra\\Agent", "C:\\ProgramData\\Quendra\\Setup", false},
        // ...unless the layout's folder exists below the cut path.
        {"E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe", "", "", {}, {"E:\\Kit\\Apps\\Quendra\\Apps\\Quendra"},
         "E:/Kit/Apps/Quendra/Apps/Quendra", "E:/Kit/Apps/Quendra/Apps/Quendra/Agent",
         "E:/Kit/Apps/Quendra/Apps/Quendra/Setup", true},
        {"E:\\Kit\\Thalgrim-Setup.exe", "", "", {}, {"E:\\Kit\\Apps\\Quendra"}, "E:/Kit/Apps/Quendra",
         "E:/Kit/Apps/Quendra/Agent", "E:/Kit/Apps/Quendra/Setup", true},
        {"D:\\Downloads\\Thalgrim-Setup.exe", "D:\\P", "", {}, {}, "D:\\P", "D:\\P\\Agent", "D:\\P\\Setup", true},
        {"D:\\Downloads\\Thalgrim-Setup.exe", "D:\\P", "F:\\A", {}, {}, "D:\\P", "F:\\A", "D:\\P\\Setup", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processPath) + " qdradir=" + c.qdradir + " files=" + std::to_string(c.files.size()) +
                     " folders=" + std::to_string(c.folders.size()));
        // Rows create entries only below this folder. Without the removal, the marker file of the
        // third row would still be there for the fourth, which expects the default folder because
        // the marker is missing.
        fs::remove_all(Native("E:\\Kit"));
        for (const std::string& file : c.files) WriteFile(file, "");
        for (const std::string& folder : c.folders) MakeFolder(folder);
        g_installerCommandLine.processpath = c.processPath;
        g_installerCommandLine.qdradir = c.qdradir;
        g_installerCommandLine.agentdir = c.agentdir;
        Locator locator;
        EXPECT_EQ(locator.platformFolder, c.platform);
        EXPECT_EQ(locator.agentFolder, c.agent);
        EXPECT_EQ(locator.setupFolder, c.setup);
        // The separator before Agent.exe follows the style of the agent folder:
        // E:/Kit/Apps/Quendra/Agent continues with a slash, F:\A with a backslash. Portable
        // folders are spelled with slashes, the default and the given ones with backslashes.
        EXPECT_EQ(locator.agentExecutablePath, std::string(c.agent) + (c.agent[1] == ':' && c.agent[2] == '/' ? "/" : "\\") + "Agent.exe");
        EXPECT_EQ(locator.customPlatformFolder, c.custom);
        EXPECT_TRUE(locator.hasProcessPath);
    }
}

TEST_F(LocatorTest, ExecutableAndPathsToCheck) {
    Locator own;  // no processpath: this test program's own file
    EXPECT_FALSE(own.hasProcessPath);
    EXPECT_FALSE(own.modulePath.empty());
    EXPECT_EQ(own.ExecutableFolder(), own.moduleFolder);
    // moduleFolder has no trailing separator, unlike processFolder below, which keeps it. Code
    // that joins a file name to ExecutableFolder() therefore meets both forms.
    EXPECT_EQ(own.moduleFolder + "\\" + own.moduleFileName, own.modulePath);
    EXPECT_EQ(own.GetSetupVersion(), "1.15.0.2916");
    // Vectors are compared element by element, so the order of the paths is checked as well as the
    // pairs.
    const std::vector<std::pair<std::string, int>> expected = {{"C:\\ProgramData\\Quendra", -1},
                                                               {"C:\\ProgramData\\Velmora Entertainment", 2}};
    EXPECT_EQ(own.GetPathsToCheck(), expected);
    // The setup reads its archives without repair.
    EXPECT_EQ(ZFileGetGlobalOptions()->noRepair, 1);

    // The option is read when a Locator is built, so a second one is needed to see it. The test
    // writes no file at this path: folder and name come from splitting the text.
    g_installerCommandLine.processpath = "D:\\Downloads\\Thalgrim-Setup.exe";
    Locator relaunched;
    EXPECT_EQ(relaunched.processFolder, "D:\\Downloads\\");
    EXPECT_EQ(relaunched.processExecutableName, "Thalgrim-Setup.exe");
    EXPECT_EQ(relaunched.ExecutableFolder(), "D:\\Downloads\\");
    EXPECT_EQ(relaunched.ExecutableFileName(), "Thalgrim-Setup.exe");
}

TEST_F(LocatorTest, PortableLayoutOfACopiedExecutable) {
    // The dump tool copied into the layout is the running executable: GetModuleFileNameW names it.
    WriteFile("E:\\Kit\\.agent.db", "");
    const std::string copy = Native("E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe");
    // copy_file does not create missing parent folders, and the marker above has only brought
    // E:\Kit into being.
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(THALGRIM_LOCATORDUMP, copy);
    const std::string output = world.Prefix() + "/dump.txt";
    // CreateProcessW gets no application name, so it takes the program from the first quoted part
    // of this string. It may also write into the buffer, which is why the string is not const. The
    // output path is widened byte by byte, which holds for ASCII paths only.
    std::u16string command = u"\"" + platform::NativeToWindows(copy) + u"\" \"" + std::u16string(output.begin(), output.end()) +
                             u"\" --region=EU --dump-patch-url=agent";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    // The dump file is complete only once the child has ended, so the wait has to come before the
    // read.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    std::ifstream in(output);
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each expected text ends with its line break, so a longer value such as
    // E:/Kit/Apps/Quendra/Agent cannot pass for the platform folder. If the child wrote no file,
    // the dump is empty and every search fails.
    for (const char* line : {"modulePath=E:\\Kit\\Apps\\Quendra\\Setup\\Thalgrim-Setup.exe\n",
                             "platformFolder=E:/Kit/Apps/Quendra\n", "customPlatformFolder=true\n",
                             "agentFolder=E:/Kit/Apps/Quendra/Agent\n", "setupInstallFolder=E:/Kit/Apps/Quendra/Setup/tgm_2\n",
                             "initialRegion=EU\n"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "in:\n" << dump;
    }
    // The region given as EU appears in lower case in the host name.
    EXPECT_NE(dump.find("patchUrl=http://eu." + GetPatchServiceDomain() + ":1119/agent\n"), std::string::npos) << dump;
}

// The rows fix the order of the sources: the option, Launcher.db, the default locale, the game's
// Data folder, the registry. A source without a valid locale is passed over: "deDE" followed by a
// line break, "deD" and "en" all count as nothing.
TEST_F(LocatorTest, InitialLocale) {
    const struct {
        const char* option;
        const char* launcherDb;      // next to the executable; null: none
        const char* gameLauncherDb;  // in the folder of `gamepath`; null: none
        // When set, the Launcher.db of the game folder wins over the one next to the executable:
        // with deDE and koKR present the result is koKR, and without the flag it is deDE.
        bool superstrapper;
        const char* archive;         // a file "SetupWin.tvx" next to the executable (not a readable archive)
        const char* defaultLocale;
        const char* gameDataLocale;  // a folder Data\<locale> of the installed "tgm" game
        const char* registry;        // null: none
        const char* expected;
    } cases[] = {
        {"", "deDE", nullptr, false, nullptr, "", nullptr, nullptr, "deDE"},
        {"", "deDE\n", nullptr, false, nullptr, "", nullptr, nullptr, ""},
        {"", "deDE\n", nullptr, false, nullptr, "itIT", nullptr, nullptr, "itIT"},
        {"", "deD", nullptr, false, nullptr, "", nullptr, "frFR", "frFR"},
        {"esES", "deDE", nullptr, false, nullptr, "itIT", nullptr, "frFR", "esES"},
        {"", "deDE", nullptr, false, nullptr, "itIT", nullptr, "frFR", "deDE"},
        {"", nullptr, "koKR", true, nullptr, "", nullptr, nullptr, "koKR"},
        {"", "deDE", "koKR", true, nullptr, "", nullptr, nullptr, "koKR"},
        {"", "deDE", "koKR", false, nullptr, "", nullptr, nullptr, "deDE"},
        {"", nullptr, nullptr, false, "junk", "itIT", nullptr, nullptr, "itIT"},
        {"", nullptr, nullptr, false, nullptr, "itIT", "ruRU", "frFR", "itIT"},
        {"", nullptr, nullptr, false, nullptr, "", "ruRU", "frFR", "ruRU"},
        {"", nullptr, nullptr, false, nullptr, "", nullptr, "en", ""},
        {"", nullptr, nullptr, false, nullptr, "", nullptr, "frFR", "frFR"},
        // Names resolve through the string table: an alias gives its locale.
        {"enCN", nullptr, nullptr, false, nullptr, "", nullptr, nullptr, "zhCN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("option=") + c.option + " launcher=" + (c.launcherDb ? c.launcherDb : "-") +
                     " default=" + c.defaultLocale + " registry=" + (c.registry ? c.registry : "-"));
        fs::remove_all(Native("E:\\Kit"));
        fs::remove_all(Native("E:\\Game"));
        HKEY key = nullptr;
        // The registry outlives the folder removal above, so a locale written for one row would
        // remain a last source for the later ones. If the key cannot be opened, there is no value
        // to delete.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Launcher", 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(key, u"Locale");
            RegCloseKey(key);
        }
        g_installerCommandLine.processpath = "E:\\Kit\\Thalgrim-Setup.exe";
        g_installerCommandLine.locale = c.option;
        g_installerCommandLine.gamepath = "E:\\Game";
        Settings::Get().superstrapper = c.superstrapper;
        Settings::Get().DefaultLocale = c.defaultLocale;
        Settings::Get().DetermineLocaleType = "tgm";
        MakeFolder("E:\\Game");
        if (c.launcherDb) WriteFile("E:\\Kit\\Launcher.db", c.launcherDb);
        if (c.gameLauncherDb) WriteFile("E:\\Game\\Launcher.db", c.gameLauncherDb);
        if (c.archive) WriteFile("E:\\Kit\\SetupWin.tvx", c.archive);
        if (c.gameDataLocale) MakeFolder(std::string("E:\\Game\\Data\\") + c.gameDataLocale);
        if (c.registry) WriteMakerRegistryValue("Launcher", "Locale", c.registry);
        Locator locator;
        EXPECT_EQ(locator.initialLocale, c.expected);
        // Zero means no archive is open. The junk file must leave it so, and the search for a
        // locale must still go on to the default.
        EXPECT_EQ(locator.setupArchive, 0u);
    }
}

// The option comes before the default region, and that before the locale. The locale counts only
// as zhCN, with a processpath and with cmdver 0, and then gives CN. A code may have eight
// characters at most: ABCDEFG8 is taken, ABCDEFGHI is refused.
TEST_F(LocatorTest, InitialRegion) {
    const struct {
        const char* option;
        const char* defaultRegion;
        const char* locale;
        bool processPath;
        int cmdver;
        const char* expected;
    } cases[] = {
        {"EU", "KR", "", false, 0, "EU"},
        {"", "KR", "zhCN", true, 0, "KR"},
        {"", "", "zhCN", true, 0, "CN"},
        {"", "", "zhCN", true, 1, ""},
        {"", "", "zhCN", false, 0, ""},
        {"", "", "deDE", true, 0, ""},
        // A region goes into the patch service's host name: anything but letters and digits is
        // refused and the next source asked.
        {"evil.example/x?", "KR", "", false, 0, "KR"},
        {"", "a b", "", false, 0, ""},
        {"ABCDEFGHI", "", "", false, 0, ""},
        {"ABCDEFG8", "", "", false, 0, "ABCDEFG8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + "/" + c.defaultRegion + "/" + c.locale + "/" + std::to_string(c.cmdver));
        g_installerCommandLine.region = c.option;
        g_installerCommandLine.locale = c.locale;
        g_installerCommandLine.cmdver = c.cmdver;
        g_installerCommandLine.processpath = c.processPath ? "D:\\Downloads\\Thalgrim-Setup.exe" : "";
        Settings::Get().DefaultRegion = c.defaultRegion;
        Locator locator;
        EXPECT_EQ(locator.initialRegion, c.expected);
        // The current region starts out as the initial one, even when that is empty.
        EXPECT_EQ(locator.region, c.expected);
    }
}

TEST_F(LocatorTest, RegionFromGeoIp) {
    thalgrim::testing::HttpPeer peer;
    SetGeoIpHost("127.0.0.1:" + std::to_string(peer.Port()));
    thalgrim::testing::HttpReply reply;
    reply.status = 204;
    // The answer is carried by this header, and the 204 reply has no body. The lower-case value
    // comes back from GetRegion as EU.
    reply.headers = {{"X-Geoip-Region", "eu"}};
    peer.Serve("/geoip", reply);
    Locator locator;
    // Building the Locator leaves the region empty; the looked-up region shows only in the getters
    // below.
    EXPECT_EQ(locator.region, "");
    EXPECT_EQ(locator.GetPatchUrl("agent"), "http://eu." + GetPatchServiceDomain() + ":1119/agent");
    EXPECT_EQ(locator.GetRegion(), "EU");

    // A failed lookup gives US.
    ResetGeoIpForTesting();
    // The peer is still running, so the host has to change for the lookup to fail.
    SetGeoIpHost("127.0.0.1:1");
    Locator unreachable;
    EXPECT_EQ(unreachable.GetRegion(), "US");
    EXPECT_EQ(unreachable.GetPatchUrl("bts"), "http://us." + GetPatchServiceDomain() + ":1119/bts");
}

TEST_F(LocatorTest, PatchUrlAndProductUid) {
    g_installerCommandLine.region = "EU";
    Settings::Get().HasLocaleSpecificUid = true;
    Locator locator;
    EXPECT_EQ(locator.GetPatchUrl("agent"), "http://eu." + GetPatchServiceDomain() + ":1119/agent");
    EXPECT_EQ(locator.GetPatchUrl("bts"), "http://eu." + GetPatchServiceDomain() + ":1119/bts");
    // The uid is the product uid, an underscore and the locale in lower case, here tgm and deDE.
    locator.ChangeLocale("deDE");
    EXPECT_EQ(locator.GetProductInstallUid(), "tgm_dede");
    // Kept until the locale changes to another value.
    Settings::Get().ProductUid = "other";
    locator.ChangeLocale("deDE");
    EXPECT_EQ(locator.GetProductInstallUid(), "tgm_dede");
    locator.ChangeLocale("frFR");
    EXPECT_EQ(locator.GetProductInstallUid(), "other_frfr");
    // The switch is read when the uid is next worked out, so the change of locale has to follow
    // it.
    Settings::Get().HasLocaleSpecificUid = false;
    locator.ChangeLocale("enUS");
    EXPECT_EQ(locator.GetProductInstallUid(), "other");

    // A given address replaces scheme, host and port, and only the product is appended, so the EU
    // region set above does not show in it.
    g_installerCommandLine.patchurl = "http://a:1/b";
    Locator given;
    EXPECT_EQ(given.GetPatchUrl("agent"), "http://a:1/b/agent");
    // A locale change drops even the given address.
    given.ChangeLocale("deDE");
    EXPECT_EQ(given.GetPatchUrl("agent"), "http://eu." + GetPatchServiceDomain() + ":1119/agent");
}

TEST_F(LocatorTest, InstalledSetup) {
    g_installerCommandLine.processpath = "D:\\Downloads\\Thalgrim-Setup.exe";
    // The product code is put in lower case for the folder name, so TGM gives tgm_2.
    Settings::Get().ProductCode = "TGM";
    Locator locator;
    EXPECT_EQ(locator.GetSetupInstallFolder(), "C:\\ProgramData\\Quendra\\Setup\\tgm_2");
    EXPECT_EQ(locator.GetInstalledSetupPath(), "C:\\ProgramData\\Quendra\\Setup\\tgm_2\\Thalgrim-Setup.exe");
    // Build 0 stands both for a missing file and, below, for a file without a version resource;
    // callers cannot tell the two apart.
    EXPECT_EQ(locator.GetInstalledSetupBuild(), 0);
    WriteFile("C:\\ProgramData\\Quendra\\Setup\\tgm_2\\Thalgrim-Setup.exe", "no version resource");
    EXPECT_EQ(locator.GetInstalledSetupBuild(), 0);

    // With this flag a fixed name takes the place of the product code in the folder. A new Locator
    // is built so that nothing the first one worked out is reused.
    Settings::Get().superstrapper = true;
    Locator several;
    EXPECT_EQ(several.GetSetupInstallFolder(), "C:\\ProgramData\\Quendra\\Setup\\super.strapper_2");
}

// One Locator is asked after each change to the disk, so the answer must not be kept from an
// earlier call. It is -1 without Agent.exe, 0 with only the outer one, and otherwise the highest
// number among the Agent.N folders that hold an executable: 4321 here, since 9999 is empty.
TEST_F(LocatorTest, InstalledAgentVersion) {
    Locator locator;
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), -1);
    WriteFile("C:\\ProgramData\\Quendra\\Agent\\Agent.exe", "launcher");
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), 0);
    WriteFile("C:\\ProgramData\\Quendra\\Agent\\Agent.1234\\Agent.exe", "agent");
    WriteFile("C:\\ProgramData\\Quendra\\Agent\\Agent.4321\\Agent.exe", "agent");
    MakeFolder("C:\\ProgramData\\Quendra\\Agent\\Agent.9999");  // no executable inside
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), 4321);
}

TEST_F(LocatorTest, LazyValuesFromSeveralThreads) {
    g_installerCommandLine.region = "KR";
    Settings::Get().HasLocaleSpecificUid = true;
    Locator locator;
    // Set directly, before the threads start and before a getter has used the locale.
    locator.locale = "koKR";
    std::vector<std::thread> threads;
    std::vector<std::string> urls(8), uids(8), folders(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of vectors that keep their size, so the results need no lock.
        threads.emplace_back([&, i] {
            urls[i] = locator.GetPatchUrl("agent");
            uids[i] = locator.GetProductInstallUid();
            folders[i] = locator.GetInstalledSetupPath();
            locator.GetInstalledAgentVersion(2);
        });
    }
    // The results may be read only after all threads have ended.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(urls[i], "http://kr." + GetPatchServiceDomain() + ":1119/agent");
        EXPECT_EQ(uids[i], "tgm_kokr");
        EXPECT_EQ(folders[i], "C:\\ProgramData\\Quendra\\Setup\\tgm_2\\Thalgrim-Setup.exe");
    }
}

// Needs no disk or settings, so it does without the fixture. The accepted length is one to eight
// characters, with both ends of the range tested from outside by the empty text and nine letters.
TEST(LocatorRegionCode, OnlyLettersAndDigits) {
    for (const char* good : {"EU", "us", "CN", "SG", "a1", "ABCDEFGH"}) EXPECT_TRUE(IsSafeRegionCode(good)) << good;
    for (const char* bad : {"", "ABCDEFGHI", "evil.example/x?", "e u", "eu.", "-", "é"}) {
        EXPECT_FALSE(IsSafeRegionCode(bad)) << bad;
    }
}

}  // namespace
}  // namespace Bootstrapper
