// Tests of the locator: a fresh world with an E: drive, the process-wide command line and
// settings reset to nothing, the string table loaded, and the geo-IP service unreachable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

#include "bootstrapper/geo_ip.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/settings.h"
#include "testing/world.h"
#include "ui/strings.h"

namespace Bootstrapper::test_support {

namespace fs = std::filesystem;

// The build's string table, loaded once: locale names resolve as the setup resolves them.
inline void LoadStringTable() {
    static const std::string table = [] {
        const char* build = std::getenv("THALGRIM_BUILD_DIR");
        std::ifstream in(std::string(build ? build : ".") + "/resources/STRINGS.BIN", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    static const bool loaded = Strings::LoadFromMemory(table.data(), table.size());
    (void)loaded;
}

inline void ResetCommandLine() {
    InstallerCommandLine& options = g_installerCommandLine;
    options.cmdver = 0;
    for (std::string* text : {&options.locale, &options.region, &options.agentdir, &options.qdradir,
                              &options.setupdir, &options.tomepath, &options.mediadir, &options.processpath,
                              &options.patchurl, &options.gamepath, &options.game}) {
        text->clear();
    }
}

inline void ResetSettings() {
    Settings& settings = Settings::Get();
    settings.DefaultLocale.clear();
    settings.DefaultRegion.clear();
    settings.DetermineLocaleType.clear();
    settings.ProductCode = "tgm";
    settings.ProductUid = "tgm";
    settings.BaseSetupName = "Thalgrim-Setup";
    settings.HasLocaleSpecificUid = false;
    settings.superstrapper = false;
    // The fields above are the document now: nothing reloads them.
    settings.initialized = true;
}

// The fields of the settings that tests change, as one tuple of references.
inline auto SettingsFields(Settings& s) {
    return std::tie(s.DefaultLocale, s.DefaultRegion, s.BaseSetupName, s.ProductUid, s.ClientProductCode,
                    s.DetermineLocaleType, s.ProductCode, s.HasLocaleSpecificUid, s.hasInterstitialScreen,
                    s.IsCindralTool, s.superstrapper, s.IsLauncher, s.resourceMap);
}

// The process-wide settings as they were, put back when it goes: the tests after this one see the
// program's document again.
class SettingsRestorer {
public:
    SettingsRestorer() : saved_(SettingsFields(Settings::Get())), initialized_(Settings::Get().initialized.load()) {}
    ~SettingsRestorer() {
        Settings& settings = Settings::Get();
        SettingsFields(settings) = saved_;
        settings.initialized = initialized_;
    }
    SettingsRestorer(const SettingsRestorer&) = delete;
    SettingsRestorer& operator=(const SettingsRestorer&) = delete;

private:
    using Saved = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                             std::string, bool, bool, bool, bool, bool, std::unordered_map<std::string, std::string>>;
    Saved saved_;
    bool initialized_;
};

class LocatorWorld : public ::testing::Test {
protected:
    void SetUp() override {
        LoadStringTable();
        ResetCommandLine();
        settings_ = std::make_unique<SettingsRestorer>();
        ResetSettings();
        ResetGeoIpForTesting();
        SetGeoIpHost("127.0.0.1:1");  // refused at once: the lookup fails
        fs::create_directories(world.Prefix() + "/drives/e");
    }
    void TearDown() override {
        ResetCommandLine();
        settings_.reset();
        ResetGeoIpForTesting();
    }

    // Native path of a Windows path of this world.
    std::string Native(const std::string& windowsPath) const {
        return world.NativePath(std::u16string(windowsPath.begin(), windowsPath.end()));
    }
    void WriteFile(const std::string& windowsPath, const std::string& content) const {
        const std::string native = Native(windowsPath);
        fs::create_directories(fs::path(native).parent_path());
        std::ofstream(native, std::ios::binary | std::ios::trunc) << content;
    }
    void MakeFolder(const std::string& windowsPath) const { fs::create_directories(Native(windowsPath)); }

    thalgrim::testing::ScopedWorld world;
    std::unique_ptr<SettingsRestorer> settings_;
};

}  // namespace Bootstrapper::test_support
