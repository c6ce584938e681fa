/*
 * Exercises the settings loader and its accessor, both on the program's own document and on JSON
 * texts handed in through the constructor. Cases that need the load's log lines build a Settings
 * object of their own and go through Load, because an object that has loaded once writes no such
 * lines again. Others use the process-wide object, so a value changed there is put back before the
 * test ends. The accessor holds no data and is made on demand, which is why tests can destroy it
 * when they finish.
 */
#include "bootstrapper/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/world_environment.h"

THALGRIM_TEST_WORLD("");

namespace Bootstrapper {
namespace {

// Holds just the four keys that the selected settings object must have; leaving one out fails the
// load, as the ProductCode case below shows.
constexpr const char* kComplete = R"({"BaseSetupName":"Thalgrim-Setup","ProductUid":"tgm","ClientProductCode":"Qdp","ProductCode":"tgm"})";

// Loads `documents` one after the other through EnsureLoaded, returning the captured log.
std::string Load(Settings& settings) {
    // The capture has to exist before the call, or the load's lines would miss it. For settings
    // that are already loaded, the call reads nothing.
    test_support::LogCapture capture;
    settings.EnsureLoaded();
    return capture.Take();
}

// Sets the global `game` option for one scope and puts the former value back on exit, so that one
// case's choice does not leak into the next or into another test.
class GameOption {
public:
    // `saved_` is filled in the initialiser list, before the body overwrites the global.
    explicit GameOption(const std::string& game) : saved_(g_installerCommandLine.game) { g_installerCommandLine.game = game; }
    ~GameOption() { g_installerCommandLine.game = saved_; }

private:
    std::string saved_;
};

TEST(Settings, CarriedDocumentLoads) {
    // The load's lines from an object of its own over the program's document: the process-wide
    // one loads only once, perhaps in an earlier test.
    Settings fresh;
    const std::string log = Load(fresh);
    EXPECT_TRUE(fresh.initialized);
    Settings& settings = Settings::Get();
    EXPECT_NE(log.find("I [Main] Initializing settings\n"), std::string::npos) << log;
    EXPECT_NE(log.find("I [Main] Successfully initialized settings\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Missing Setting: "), std::string::npos) << log;
    EXPECT_TRUE(settings.initialized);
    EXPECT_EQ(settings.BaseSetupName, "Thalgrim-Setup");
    EXPECT_EQ(settings.ClientProductCode, "Qdp");
    EXPECT_EQ(settings.ProductCode, "tgm");
    EXPECT_EQ(settings.ProductUid, "tgm");
    EXPECT_EQ(settings.DetermineLocaleType, "tgm");
    EXPECT_TRUE(settings.HasLocaleSpecificUid);
    EXPECT_FALSE(settings.superstrapper || settings.IsLauncher || settings.IsCindralTool || settings.hasInterstitialScreen);
    EXPECT_EQ(settings.resourceMap.size(), 5u);

    SettingsAccessor* accessor = SettingsAccessor::Instance();
    EXPECT_EQ(accessor->GetSetupExecutableName(), "Thalgrim-Setup.exe");
    const struct {
        std::string in, out;
        bool mapped;
    } names[] = {
        {"WINDOW_BACKGROUND", "tgm_background.png", true},
        {"Install_Header", "{Install_Header_Tgm}", true},
        {"install_header", "install_header", false},  // keys are exact
        {"Other", "Other", false},
    };
    for (const auto& n : names) {
        std::string text = n.in;
        EXPECT_EQ(accessor->MapResource(text), n.mapped) << n.in;
        EXPECT_EQ(text, n.out);
    }
    // Removes the instance that Instance() made above; the next call to Instance() makes a new
    // one.
    SettingsAccessor::Destroy();
}

TEST(Settings, MissingRequiredKeyLogsAndLoadsAgainOnTheNextCall) {
    std::vector<std::string> documents = {
        R"({"BaseSetupName":"Thalgrim-Setup","ProductUid":"tgm","ClientProductCode":"Qdp","IsLauncher":true,"DefaultRegion":7})",
        kComplete,
    };
    size_t reads = 0;
    // The index stops at the last document: the first read gives the incomplete text, the second
    // and any later one the complete text. `reads` still counts each call, which is what the final
    // check relies on.
    Settings settings([&] { return documents[std::min(reads++, documents.size() - 1)]; });
    std::string log = Load(settings);
    EXPECT_NE(log.find("I [Main] Missing Setting: ProductCode\n"), std::string::npos) << log;
    EXPECT_NE(log.find("E [Main] Failed to parse settings\n"), std::string::npos) << log;
    EXPECT_FALSE(settings.initialized);
    // A failed load is not rolled back: fields stored before or after the missing key was noticed
    // stay set.
    EXPECT_EQ(settings.BaseSetupName, "Thalgrim-Setup");  // present keys are kept
    EXPECT_TRUE(settings.IsLauncher);
    EXPECT_EQ(settings.DefaultRegion, "");  // wrong type counts as absent

    log = Load(settings);
    EXPECT_NE(log.find("Successfully initialized settings"), std::string::npos) << log;
    EXPECT_TRUE(settings.initialized);
    Load(settings);
    EXPECT_EQ(reads, 2u);  // loaded: no third read
}

// The outer ProductCode is there to show that a `game_map` replaces its surroundings: the expected
// codes come from the selected member alone.
TEST(Settings, GameMapSelectsByTheGameOption) {
    const std::string document = R"({"game_map":{
        "tgm":{"BaseSetupName":"T","ProductUid":"tgm","ClientProductCode":"Qdp","ProductCode":"tgm"},
        "pyx":{"BaseSetupName":"P","ProductUid":"pyx","ClientProductCode":"Qdp","ProductCode":"pyx","IsCindralTool":true}},
        "ProductCode":"ignored"})";
    const struct {
        const char* game;
        const char* productCode;  // null: the load fails
        bool noUidLine;
    } cases[] = {
        {"pyx_dede", "pyx", false},
        {"tgm_en_us", nullptr, false},  // cut at the last underscore: "tgm_en" is not in the map
        {"pyx", "pyx", false},
        {"", "tgm", true},  // the first member
        {"zzz", nullptr, false},
    };
    for (const auto& c : cases) {
        GameOption option(c.game);
        // A new object for each case, since fields stored by an earlier load would otherwise
        // remain and hide a failed selection.
        Settings settings([&] { return document; });
        const std::string log = Load(settings);
        // Set by the presence of `game_map` itself, so it holds even when the option selects no
        // member.
        EXPECT_TRUE(settings.superstrapper) << c.game;
        EXPECT_EQ(settings.initialized, c.productCode != nullptr) << c.game;
        EXPECT_EQ(settings.ProductCode, c.productCode ? c.productCode : "") << c.game;
        // The line belongs to an empty option, where the first member is taken and the load still
        // succeeds. An unknown name such as "zzz" fails without it.
        EXPECT_EQ(log.find("E [Main] No required UID specified for settings") != std::string::npos, c.noUidLine) << log;
        if (c.productCode && std::string(c.productCode) == "pyx") {
            EXPECT_TRUE(settings.IsCindralTool);
        }
    }
}

TEST(Settings, BadDocumentsFailTheLoad) {
    // The first two texts carry the required keys, so their failure comes from `resource_map`
    // alone. The rest cover a map of the wrong type, a map with no member to select, cut-off JSON
    // and no text at all. The casts that throw are caught inside Initialize, so Load returns
    // normally for each.
    const char* documents[] = {
        R"({"BaseSetupName":"T","ProductUid":"u","ClientProductCode":"Qdp","ProductCode":"p","resource_map":{"A":"x","B":3}})",
        R"({"BaseSetupName":"T","ProductUid":"u","ClientProductCode":"Qdp","ProductCode":"p","resource_map":["A"]})",
        R"({"game_map":"tgm"})",
        R"({"game_map":{}})",
        R"({"BaseSetupName":"T",)",
        "",
    };
    for (const char* document : documents) {
        Settings settings([&] { return std::string(document); });
        const std::string log = Load(settings);
        EXPECT_FALSE(settings.initialized) << document;
        EXPECT_NE(log.find("E [Main] Failed to parse settings"), std::string::npos) << document;
    }
}

// The threads that do not get the lock first wait for it, then find `initialized` set and skip the
// read; a count above 1 would mean the check was made outside the lock.
TEST(Settings, ConcurrentFirstCallsLoadOnce) {
    std::atomic<int> reads{0};
    Settings settings([&] {
        ++reads;
        return std::string(kComplete);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { settings.EnsureLoaded(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads.load(), 1);
    EXPECT_TRUE(settings.initialized);
}

TEST(Settings, LocaleDetectionRunsOnlyForItsExactType) {
    // The carried document names "tgm"; another spelling of it runs no detection.
    Settings& settings = Settings::Get();
    // This is the process-wide object, and CarriedDocumentLoads expects "tgm" in it, so the value
    // is restored below whatever order the tests run in.
    const std::string saved = settings.DetermineLocaleType;
    settings.DetermineLocaleType = "TGM";
    std::string locale = "unchanged";
    EXPECT_FALSE(SettingsAccessor::Instance()->DetectInstalledGameLocale("C:\\Games\\Thalgrim", locale));
    EXPECT_EQ(locale, "unchanged");
    settings.DetermineLocaleType = saved;
    SettingsAccessor::Destroy();
}

}  // namespace
}  // namespace Bootstrapper
