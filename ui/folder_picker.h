// The install form's folder picker: the system's folder dialog (the file dialog object in folder
// mode), or the older folder browser when that object cannot be made. The platform's folder
// name is appended to whatever folder the user picks.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace Bootstrapper {

// The longest install location the form hands on, in bytes of UTF-8 (the 261-byte buffers of the
// join and of everything downstream).
constexpr size_t kMaxInstallLocation = 260;

// `first`, exactly one separator, then `second` without its leading separators, with the
// separators unified in the style of the first. False when the result would be longer than
// kMaxInstallLocation: a location that does not fit is refused, never cut.
bool CombinePath(const std::string& first, const std::string& second, std::string& joined);

// Shows the folder dialog owned by `owner`. True when the user picked a folder: `location` then
// holds that folder (its parent when it does not exist) joined with `folderName`. False when the
// user cancelled, the dialog failed or the join would not fit; the fallback dialog empties
// `location` before it is shown, so callers pass a copy.
bool PickInstallFolder(HWND owner, std::string& location, const std::string& folderName);

}  // namespace Bootstrapper
