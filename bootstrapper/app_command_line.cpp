/*
 * Binds each option name of the platform application to the member that holds its value. The
 * constructor registers them all, so an object is ready to parse or write as soon as it exists.
 */
#include "bootstrapper/app_command_line.h"

namespace Bootstrapper {

namespace {

// T follows from the variable's type, so a bool member gets a bool formatter. The formatter is
// given the member's address, which is tied to this one object; hence the class forbids copying.
template <typename T>
std::shared_ptr<ArgumentFormatter<T>> MakeHandle(const char* name, T* variable) {
  return std::make_shared<ArgumentFormatter<T>>(name, variable);
}

}  // namespace

AppCommandLine::AppCommandLine() { RegisterOptions(); }

void AppCommandLine::RegisterOptions() {
  // The assignment's result is passed on, so the member and the registration share one formatter.
  Register(gamepathHandle = MakeHandle("gamepath", &gamepath));
  Register(gameHandle = MakeHandle("game", &game));
  Register(installlocaleHandle = MakeHandle("installlocale", &installlocale));
  Register(installregionHandle = MakeHandle("installregion", &installregion));
  Register(majorinstallverHandle = MakeHandle("majorinstallver", &majorinstallver));
  Register(diskinstallHandle = MakeHandle("diskinstall", &diskinstall));
  Register(encryptedHandle = MakeHandle("encrypted", &encrypted));
  Register(installHandle = MakeHandle("install", &install));
  Register(torrentinstallHandle = MakeHandle("torrentinstall", &torrentinstall));
  Register(setlanguageHandle = MakeHandle("setlanguage", &setlanguage));
  Register(setregionHandle = MakeHandle("setregion", &setregion));
  Register(detectedRegionHandle = MakeHandle("detected-region", &detectedRegion));
  Register(detectedCountryHandle = MakeHandle("detected-country", &detectedCountry));
  Register(tomepathHandle = MakeHandle("tomepath", &tomepath));
}

}  // namespace Bootstrapper
