/*
 * Ties the setup's option names to the member variables that receive their values. RegisterOptions
 * does this for both constructors, so a copy gets formatters that write to its own variables, and
 * only then takes over the source's values, given names and pass-through arguments.
 */
#include "bootstrapper/installer_command_line.h"

namespace Bootstrapper {

InstallerCommandLine g_installerCommandLine;

namespace {

template <typename T>
std::shared_ptr<ArgumentFormatter<T>> MakeHandle(const char* name, T* variable) {
  return std::make_shared<ArgumentFormatter<T>>(name, variable);
}

}  // namespace

InstallerCommandLine::InstallerCommandLine() { RegisterOptions(); }

// The base is default-constructed on purpose: copied registrations would still point at the
// source's variables. A new option needs its variable copied here as well as its registration, or
// a relaunch would lose the value.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : CommandLine() {
  RegisterOptions();
  cmdver = other.cmdver;
  locale = other.locale;
  region = other.region;
  agentdir = other.agentdir;
  qdradir = other.qdradir;
  clientdir = other.clientdir;
  setupdir = other.setupdir;
  tomepath = other.tomepath;
  mediadir = other.mediadir;
  processpath = other.processpath;
  patchurl = other.patchurl;
  elevated = other.elevated;
  error = other.error;
  agenterror = other.agenterror;
  forceupdate = other.forceupdate;
  transport = other.transport;
  crashdelay = other.crashdelay;
  session = other.session;
  metadata = other.metadata;
  mode = other.mode;
  gamepath = other.gamepath;
  game = other.game;
  selectlang = other.selectlang;
  installpath = other.installpath;
  // Only the names are entered, since the values were copied above.
  for (const auto& given : other.GivenOptions()) EnterGiven(given.first);
  AppendPassThrough(other.PassThroughArguments());
}

void InstallerCommandLine::RegisterOptions() {
  AddOption("agentdir", &agentdir);
  AddOption("agenterror", &agenterror);
  AddOption("qdradir", &qdradir);
  AddOption("clientdir", &clientdir);
  AddOption("crashdelay", &crashdelay);
  AddOption("error", &error);
  AddOption("forceupdate", &forceupdate);
  AddOption("game", &game);
  AddOption("gamepath", &gamepath);
  // "locale" below is bound to the same variable, so whichever of the two is parsed last sets the
  // value for both.
  AddOption("lang", &locale);
  AddOption("patchurl", &patchurl);
  AddOption("setupdir", &setupdir);
  AddOption("selectlang", &selectlang);
  AddOption("transport", &transport);

  // The assignment yields the handle, so the member and the registration share one formatter.
  Register(cmdverHandle = MakeHandle("cmdver", &cmdver));
  Register(elevatedHandle = MakeHandle("elevated", &elevated));
  Register(localeHandle = MakeHandle("locale", &locale));
  Register(mediadirHandle = MakeHandle("mediadir", &mediadir));
  Register(metadataHandle = MakeHandle("metadata", &metadata));
  Register(modeHandle = MakeHandle("mode", &mode));
  Register(processpathHandle = MakeHandle("processpath", &processpath));
  Register(regionHandle = MakeHandle("region", &region));
  Register(sessionHandle = MakeHandle("session", &session));
  Register(tomepathHandle = MakeHandle("tomepath", &tomepath));
  Register(installpathHandle = MakeHandle("installpath", &installpath));
}

}  // namespace Bootstrapper
