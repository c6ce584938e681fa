/*
 * Checks the locale detection of both game families, first on whole folder trees and then on the
 * text steps alone. The tree tests rebuild one game folder per case inside a scoped test world,
 * run a detection on it and compare the returned flag and the output string. Where that string is
 * preset to a marker, it also shows that a failed detection leaves it alone. The last two tests
 * need no files: they pass names, raw bytes and configuration lines straight to the matching and
 * parsing functions.
 */
#include "bootstrapper/installed_game_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "legacy/legacy_fixtures_for_tests.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// The unrelated SET line comes first, so a search has to get past it to reach the locale line.
std::string LocaleLine(const std::string& locale) { return "SET textSpeed \"1\"\nSET locale \"" + locale + "\"\n"; }

struct Entry {
    std::string path;  // below the game folder, '/' separated; a trailing '/' makes a folder
    std::string content;
};

// GoogleTest builds a new fixture, and with it a new world, for each TEST_F, but the cases looped
// over inside one test share them. Game therefore starts from an empty folder on each call.
class InstalledGameLocale : public ::testing::Test {
protected:
    // A fresh game folder C:\Game holding the entries.
    std::string Game(const std::vector<Entry>& entries) {
        // Files are created through the native path, while the code under test receives the
        // Windows form returned below.
        const std::string root = world.NativePath(u"C:\\Game");
        // Without this, the folder Data/enGB of one case would still be there for "data file is no
        // folder", which expects no result.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const Entry& entry : entries) {
            const fs::path path = root + "/" + entry.path;
            // back() needs a non-empty path. Only the trailing '/' counts, so "WTF/Config.wtf/"
            // makes a folder that bears a file's name.
            if (entry.path.back() == '/') {
                fs::create_directories(path);
                continue;
            }
            fs::create_directories(path.parent_path());
            // Binary mode keeps newline and NUL bytes as given. The temporary stream closes at the
            // end of the statement, so the file is complete before a detection reads it.
            std::ofstream(path, std::ios::binary) << entry.content;
        }
        return "C:\\Game";
    }
    thalgrim::testing::ScopedWorld world;
};

TEST_F(InstalledGameLocale, TgmFixtureTrees) {
    // Most cases hold two candidates with different locales, so the result tells which step or
    // file won. In "pattern needs the case it names" the value "dede" is no locale line at all,
    // and the search falls through to the folder Data/koKR.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* expected;  // empty: nothing found
    } cases[] = {
        {"run-once before config", {{"WTF/Config.wtf", LocaleLine("frFR")}, {"WTF/runonce.wtf", LocaleLine("deDE")}}, "deDE"},
        {"ranked before unranked", {{"WTF/RunOnce-Extra.wtf", LocaleLine("frFR")}, {"WTF/runonce.wtf", LocaleLine("deDE")}}, "deDE"},
        {"unranked before config", {{"WTF/RunOnce-Extra.wtf", LocaleLine("frFR")}, {"WTF/Config.wtf", LocaleLine("deDE")}}, "frFR"},
        {"expansion first", {{"WTF/runonce-launcher.wtf", LocaleLine("frFR")}, {std::string("WTF/") + kRunOnceFirstExpansion, LocaleLine("itIT")}}, "itIT"},
        {"unknown locale skipped", {{"WTF/runonce-launcher.wtf", LocaleLine("enAU")}, {"WTF/runonce.wtf", LocaleLine("koKR")}}, "koKR"},
        {"pattern needs the case it names", {{"WTF/Config.wtf", LocaleLine("dede")}, {"Data/koKR/", ""}}, "koKR"},
        {"table case", {{"WTF/Config.wtf", LocaleLine("enCN")}}, "enCN"},
        {"file names any case", {{"WTF/CONFIG.WTF", LocaleLine("ptBR")}}, "ptBR"},
        {"a folder is not a file", {{"WTF/Config.wtf/", ""}, {"Data/ruRU/", ""}}, "ruRU"},
        {"empty file", {{"WTF/Config.wtf", ""}}, ""},
        {"no line", {{"WTF/Config.wtf", "SET gxWindow \"1\"\n"}}, ""},
        {"other files ignored", {{"WTF/Launcher.wtf", LocaleLine("deDE")}}, ""},
        {"data folder", {{"Data/koKR/", ""}}, "koKR"},
        {"data folders in table order", {{"Data/deDE/", ""}, {"Data/enGB/", ""}}, "enGB"},
        {"data file is no folder", {{"Data/deDE", "x"}}, ""},
        {"unknown data folder", {{"Data/enAU/", ""}}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Game(c.entries);
        std::string locale = "untouched";
        // The first character of an empty expected text is NUL, so such a case demands false here
        // and the untouched marker below.
        EXPECT_EQ(DetectTgmInstallLocale(folder, locale), *c.expected != '\0');
        EXPECT_EQ(locale, *c.expected ? c.expected : "untouched");
    }
}

TEST_F(InstalledGameLocale, RunOnceOrderingIsStableWhateverTheListing) {
    // The five ranked names come first, whatever their case. "RunOnce-B.wtf" stays ahead of
    // "RunOnce-A.wtf" because unranked names keep the order of the list below and are not sorted
    // by name.
    const std::vector<std::string> expected = {kRunOnceFirstExpansion, kRunOnceSecondExpansion, "RunOnce-Launcher.wtf",
                                               "runonce-installer.wtf", "RUNONCE.wtf", "RunOnce-B.wtf",
                                               "RunOnce-A.wtf"};
    std::vector<std::string> names = {"RunOnce-B.wtf", "RUNONCE.wtf", "runonce-installer.wtf", kRunOnceSecondExpansion,
                                      "RunOnce-A.wtf", "RunOnce-Launcher.wtf", kRunOnceFirstExpansion};
    // The comparison treats two unranked names as equivalent, so only a stable sort gives them a
    // defined order.
    std::stable_sort(names.begin(), names.end(), CompareRunOnceFiles);
    EXPECT_EQ(names, expected);
    // Positions 0 to 4 hold the ranked names, so this swaps just the last two, and the second sort
    // must leave "RunOnce-A.wtf" at position 5.
    std::reverse(names.begin() + 5, names.end());  // unranked names keep their own order
    std::stable_sort(names.begin(), names.end(), CompareRunOnceFiles);
    EXPECT_EQ(names[5], "RunOnce-A.wtf");
    // Neither name is ranked, so neither comes before the other. The next check covers a ranked
    // name against itself, which must also give false for a valid sort order.
    EXPECT_FALSE(CompareRunOnceFiles("RunOnce-A.wtf", "RunOnce-B.wtf"));
    EXPECT_FALSE(CompareRunOnceFiles("runonce.wtf", "runonce.wtf"));
}

TEST_F(InstalledGameLocale, PyxFixtureTrees) {
    // Entry paths use '/', the constants '\'. Only the first backslash is replaced, which is
    // enough for "Data\Locales"; a constant with none would make replace throw.
    const std::string asset = std::string(kPyxLocaleAssetFolder).replace(std::string(kPyxLocaleAssetFolder).find('\\'), 1, "/");
    const std::string core = std::string(kPyxCoreArchive).replace(std::string(kPyxCoreArchive).find('\\'), 1, "/");
    // The core file of the unreadable case holds the bare bytes of a product locale text for ptBR.
    // Expecting esMX proves that such text counts only as an archive's entry, not as the file's
    // own content.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* expected;
    } cases[] = {
        {"asset file", {{asset + "/ptBR" + kPyxLocaleAssetExtension, "x"}}, "ptBR"},
        {"assets in table order", {{asset + "/plPL" + kPyxLocaleAssetExtension, "x"}, {asset + "/deDE" + kPyxLocaleAssetExtension, "x"}}, "deDE"},
        {"other extension", {{asset + "/deDE.txt", "x"}}, ""},
        {"asset folder is no file", {{asset + "/deDE" + kPyxLocaleAssetExtension + "/", ""}}, ""},
        // A core archive that is no archive: the asset files decide.
        {"unreadable core archive", {{core, std::string("\xFF\xFE" "p\0t\0b\0r\0", 10)}, {asset + "/esMX" + kPyxLocaleAssetExtension, "x"}}, "esMX"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Game(c.entries);
        std::string locale = "untouched";
        EXPECT_EQ(DetectPyxInstallLocale(folder, locale), *c.expected != '\0');
        EXPECT_EQ(locale, *c.expected ? c.expected : "untouched");
    }
}

// The product locale inside the game's core archive comes before the asset files.
TEST_F(InstalledGameLocale, ProductLocaleFromTheCoreArchive) {
    // The fixture's product locale is deDE, while the asset file added below says esMX, so the
    // result shows which source was used. An empty fixture stops the test here and not with a
    // misleading locale later.
    const std::vector<uint8_t> archive = legacy_test::ReadFixture("setup/Core.tvx");
    ASSERT_FALSE(archive.empty());
    const std::string asset = std::string(kPyxLocaleAssetFolder).replace(std::string(kPyxLocaleAssetFolder).find('\\'), 1, "/");
    const std::string core = std::string(kPyxCoreArchive).replace(std::string(kPyxCoreArchive).find('\\'), 1, "/");
    const std::string folder = Game({{core, std::string(archive.begin(), archive.end())},
                                     {asset + "/esMX" + kPyxLocaleAssetExtension, "x"}});
    std::string locale;
    EXPECT_TRUE(DetectPyxInstallLocale(folder, locale));
    EXPECT_EQ(locale, "deDE");
}

TEST(KnownLocale, MatchesWithoutCaseAndAnswersAsTheTableWrites) {
    // plPL is known only to the "pyx" table and enCN only to the "tgm" one, so each is tried
    // against both. The candidate "deDE " shows that blanks are not trimmed before the comparison.
    const struct {
        const LocaleTable* table;
        const char* candidate;
        const char* expected;
    } cases[] = {
        {&kPyxLocales, "ptbr", "ptBR"}, {&kPyxLocales, "PLPL", "plPL"}, {&kPyxLocales, "enCN", ""},
        {&kTgmLocales, "encn", "enCN"}, {&kTgmLocales, "plPL", ""},      {&kTgmLocales, "enAU", ""},
        {&kTgmLocales, "", ""},         {&kTgmLocales, "deDE ", ""},
    };
    for (const auto& c : cases) {
        std::string locale = "untouched";
        EXPECT_EQ(MatchKnownLocale(*c.table, c.candidate, locale), *c.expected != '\0') << c.candidate;
        EXPECT_EQ(locale, *c.expected ? c.expected : "untouched") << c.candidate;
    }
}

TEST(KnownLocale, ProductLocaleTextAndConfigLines) {
    // Texts with NUL bytes need an explicit length: 2 bytes of mark and 4 characters of 2 bytes
    // make 10. The literal is split after the mark because a following "d" would otherwise be read
    // as part of the hex escape.
    const struct {
        std::string data;
        const char* expected;  // after matching the "pyx" table; empty: none
    } product[] = {
        {std::string("\xFF\xFE" "p\0t\0b\0r\0", 10), "ptBR"},
        {std::string("\xFF\xFE" "d\0e\0D\0E\0\r\0\n\0", 14), "deDE"},
        {std::string("\xFF\xFE" "d\0e\0D\0", 8), ""},      // three characters
        {std::string("\xFF\xFE" "d\0e\0D\0E", 9), ""},     // the fourth is cut short
        {"esMX\r\n", "esMX"},
        {"plP", ""},
        {std::string("\xFF\xFE", 2), ""},
    };
    for (const auto& c : product) {
        std::string locale;
        const std::string candidate = ProductLocaleCandidate(c.data.data(), c.data.size());
        EXPECT_EQ(MatchKnownLocale(kPyxLocales, candidate, locale) ? locale : "", c.expected) << candidate;
    }
    // A null pointer gives an empty text even when the size claims 4 bytes.
    EXPECT_EQ(ProductLocaleCandidate(nullptr, 4), "");

    // In the last case 9 characters, the NUL and 17 more characters make 27, so the locale line
    // lies within the given length and only the NUL hides it.
    const struct {
        std::string text;
        const char* expected;
    } lines[] = {
        {"SET locale \"deDE\"", "deDE"},
        {"SET\tlocale   \"frFR\"\r\n", "frFR"},
        {"SET locale \"dede\"", ""},
        {"SETlocale \"deDE\"", ""},
        {"SET locale \"enAU\"\nSET locale \"deDE\"", ""},  // the first line decides
        {std::string("SET x \"1\"\0SET locale \"deDE\"", 27), ""},  // the text ends at a NUL
    };
    for (const auto& c : lines) {
        std::string locale;
        EXPECT_EQ(FindLocaleInConfigText(c.text.data(), c.text.size(), locale) ? locale : "", c.expected) << c.text;
    }
}

}  // namespace
}  // namespace Bootstrapper
