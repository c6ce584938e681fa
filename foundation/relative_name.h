// Velmora::RelativeName: whether a name that came from outside (a manifest entry, an archive's
// file name, a folder an agent hands over) stays inside the folder it is placed under, as Windows
// would resolve it. Windows drops a final '.' or ' ' of a component, turns device names into
// devices wherever they stand, treats ':' as a stream or drive separator and "." / ".." as
// navigation; any such name is refused rather than repaired.
#pragma once

#include <string_view>

namespace Velmora::RelativeName {

// Which characters separate the components of a name.
enum class Separators {
    kSlash,      // content manifests: '/' only; a '\' is refused
    kBackslash,  // archive file names: '\' only; a '/' is refused
    kEither,     // names Windows code builds: '/' or '\'
};

// True when `name` (UTF-8) is a non-empty relative name whose every component is safe: not empty
// (so no leading, doubled or trailing separator), not "." or "..", no final '.' or ' ', not a
// reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM or LPT with a
// superscript 1, 2 or 3, with or without an extension, in any case), and no ':', control
// character or one of < > " | ? *. Invalid UTF-8 is refused.
bool IsSafe(std::string_view name, Separators separators);

// One component (no separator allowed), by the same rules.
bool IsSafeComponent(std::string_view component);

}  // namespace Velmora::RelativeName
