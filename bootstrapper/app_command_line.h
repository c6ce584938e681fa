// The command line handed to the platform application: which game to install or launch, and how.
// The launch flows build one per launch, set its options, parse the setup's pass-through
// arguments into it (so a user can give the platform application's options to the setup), and
// write it out.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/command_line.h"

namespace Bootstrapper {

class AppCommandLine final : public CommandLine {
 public:
  AppCommandLine();
  AppCommandLine(const AppCommandLine&) = delete;
  AppCommandLine& operator=(const AppCommandLine&) = delete;
  ~AppCommandLine() override = default;

  std::shared_ptr<ArgumentFormatter<std::string>> gamepathHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> gameHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> installlocaleHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> installregionHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> majorinstallverHandle;
  std::shared_ptr<ArgumentFormatter<bool>> diskinstallHandle;
  std::shared_ptr<ArgumentFormatter<bool>> encryptedHandle;
  std::shared_ptr<ArgumentFormatter<bool>> installHandle;
  std::shared_ptr<ArgumentFormatter<bool>> torrentinstallHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> setlanguageHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> setregionHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> tomepathHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> detectedCountryHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> detectedRegionHandle;

  std::string gamepath;
  std::string game;
  std::string installlocale;
  std::string installregion;
  std::string majorinstallver;
  bool diskinstall = false;
  bool encrypted = false;
  bool install = false;
  bool torrentinstall = false;
  std::string setlanguage;
  std::string setregion;
  std::string tomepath;
  std::string detectedCountry;
  std::string detectedRegion;

 private:
  void RegisterOptions();
};

}  // namespace Bootstrapper
