// The setup's own command line: the options with which a user or a previous copy of the setup
// starts it. One process-wide instance is parsed at start-up and read-only afterwards; a relaunch
// works on a copy.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/command_line.h"

namespace Bootstrapper {

class InstallerCommandLine final : public CommandLine {
 public:
  // Every option registered, every variable at its default.
  InstallerCommandLine();
  // A complete new instance with its own formatters, carrying the source's values, given options
  // and pass-through arguments. Changing the copy never changes the source.
  InstallerCommandLine(const InstallerCommandLine& other);
  InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;
  ~InstallerCommandLine() override = default;

  // Handles of the options the setup sets itself when it relaunches.
  std::shared_ptr<ArgumentFormatter<int>> cmdverHandle;
  std::shared_ptr<ArgumentFormatter<bool>> elevatedHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> localeHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> regionHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> mediadirHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> metadataHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> modeHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> processpathHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> sessionHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> tomepathHandle;
  std::shared_ptr<ArgumentFormatter<std::string>> installpathHandle;

  // The value record. "lang" and "locale" are two names of the one variable locale.
  int cmdver = 0;
  std::string locale;
  std::string region;
  std::string agentdir;
  std::string qdradir;
  std::string clientdir;
  std::string setupdir;
  std::string tomepath;
  std::string mediadir;
  std::string processpath;
  std::string patchurl;
  bool elevated = false;
  int error = 0;
  int agenterror = 0;
  bool forceupdate = false;
  int transport = 2;
  int crashdelay = 0;
  std::string session;
  std::string metadata;
  std::string mode;
  std::string gamepath;
  std::string game;
  bool selectlang = false;
  std::string installpath;

 private:
  void RegisterOptions();
};

// The process-wide command line of this run, filled by the process entry before any window or
// thread exists.
extern InstallerCommandLine g_installerCommandLine;

}  // namespace Bootstrapper
