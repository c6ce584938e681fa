// Tests of the locator: a fresh world with an E: drive, the process-wide command line and
// settings reset to nothing, the string table loaded, and the geo-IP service unreachable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

class LocatorWorld : public ::testing::Test {
protected:
    void SetUp() override {
        LoadStringTable();
        ResetCommandLine();
        ResetSettings();
        ResetGeoIpForTesting();
        SetGeoIpHost("127.0.0.1:1");  // refused at once: the lookup fails
        fs::create_directories(world.Prefix() + "/drives/e");
    }
    void TearDown() override {
        ResetCommandLine();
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
};

}  // namespace Bootstrapper::test_support
