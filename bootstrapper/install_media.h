// The legacy install media that the locator (bootstrapper/locator.h) inspects: an installation
// disc, an installer tome and the setup archive. Its operations are the locator's; these are the
// names and the text rule they share.
#pragma once

#include <string>

namespace Bootstrapper {

// Marker file of an installation disc, in the media folder.
inline constexpr const char* kDiscMarkerFile = "disc.id";
// The installer tomes: plain (kind 1) and encrypted (kind 2).
inline constexpr const char* kPlainTomeName = "Installer Tome 1.TVX";
inline constexpr const char* kEncryptedTomeName = "Installer Tome 1.TVXE";
// The setup archive, a file of its own or an entry inside the tome.
inline constexpr const char* kSetupArchiveName = "SetupWin.tvx";
// Text file of the media folder holding the major install version.
inline constexpr const char* kMediaSettingsFile = "Setup.db";
// Name prefix under which the setup archive holds the platform application's files.
inline constexpr const char* kPlatformFilesPrefix = "Quendra";

// The value of the first "expansion = ..." or "majorinstallver = ..." in a media settings text:
// everything after the equals sign and the blanks after it, to the end of that line (a carriage
// return before the line feed stays). False (value unchanged) when there is none.
bool FindMajorInstallVersion(const std::string& text, std::string& value);

}  // namespace Bootstrapper
