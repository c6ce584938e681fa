// locatordump [OUTPUT-FILE] [--option[=value]...]
//
// Constructs the setup's locator from the given setup options (as "Thalgrim-Setup.exe" takes
// them) and prints one "name=value" line per value it found, to OUTPUT-FILE (a native path) when
// the first argument is not an option, else to the standard output. `--dump-patch-url=CODE` also
// prints the patch address of product CODE (which may ask the geo-IP service for the region).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string outputFile;
    if (!arguments.empty() && arguments.front().rfind("--", 0) != 0) {
        outputFile = arguments.front();
        arguments.erase(arguments.begin());
    }
    std::string patchProduct;
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (it->rfind("--dump-patch-url=", 0) == 0) {
            patchProduct = it->substr(17);
            it = arguments.erase(it);
        } else {
            ++it;
        }
    }
    Bootstrapper::g_installerCommandLine.Parse(arguments);

    Bootstrapper::Locator locator;
    locator.DetectInstallMedia();
    std::ostringstream out;
    const auto line = [&out](const char* name, const std::string& value) { out << name << '=' << value << '\n'; };
    line("modulePath", locator.modulePath);
    line("moduleFolder", locator.moduleFolder);
    line("moduleFileName", locator.moduleFileName);
    line("processPath", locator.processPath);
    line("processFolder", locator.processFolder);
    line("platformFolder", locator.platformFolder);
    line("customPlatformFolder", locator.customPlatformFolder ? "true" : "false");
    line("agentFolder", locator.agentFolder);
    line("setupFolder", locator.setupFolder);
    line("agentExecutablePath", locator.agentExecutablePath);
    line("setupInstallFolder", locator.GetSetupInstallFolder());
    line("installedSetupPath", locator.GetInstalledSetupPath());
    line("installedSetupBuild", std::to_string(locator.GetInstalledSetupBuild()));
    line("installedAgentVersion", std::to_string(locator.GetInstalledAgentVersion(1)));
    line("initialLocale", locator.initialLocale);
    line("initialRegion", locator.initialRegion);
    for (const auto& [path, depth] : locator.GetPathsToCheck()) line("pathToCheck", path + " (depth " + std::to_string(depth) + ")");
    line("installSource", std::to_string(locator.installSource));
    line("discInstall", locator.discInstall ? "true" : "false");
    line("mediaFolder", locator.GetMediaFolder());
    line("tomePath", locator.GetTomePath());
    line("tomeKind", std::to_string(locator.tomeKind));
    line("majorInstallVersion", locator.GetMajorInstallVersion());
    line("setupArchivePath", locator.setupArchivePath);
    line("setupArchiveHasPlatformFiles", locator.SetupArchiveHasPlatformFiles() ? "true" : "false");
    if (!patchProduct.empty()) line("patchUrl", locator.GetPatchUrl(patchProduct));

    if (outputFile.empty()) {
        std::cout << out.str();
        return 0;
    }
    std::ofstream file(outputFile, std::ios::trunc);
    file << out.str();
    return file ? 0 : 1;
}
