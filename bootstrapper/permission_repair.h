// The repair of a folder tree's access rights before the setup writes there: earlier installs,
// other accounts or broken tools can leave the platform's folders unreadable, unwritable or with
// read-only files in them.
#pragma once

#include <functional>
#include <string>

namespace Bootstrapper {

// True for a file the repair leaves alone, given its name.
using RepairSkipPredicate = std::function<bool(const char* name)>;

// The default predicate: the extension (the text after the name's last '.', none when a '/' or
// '\' follows the dot), compared without regard to case, is "DS_Store" or "log", or "lock" while
// the legacy library's streaming storage is active.
bool SkipRepairFile(const char* name);

// Checks and repairs the access rights of `path` and of the tree below it to `depth` levels (-1:
// the whole tree; 0: the path alone, unless its rights had to be repaired: a repaired folder is
// always walked completely), clearing the read-only attribute of the files. With `force` every
// entry is repaired even when its check passes. `skip` (the default predicate when empty) names
// files to leave alone. Each repair is logged. True when every repair that was needed succeeded;
// a failure never stops the walk. Never throws.
bool RepairInstallPermissions(const std::string& path, int depth, bool force,
                              const RepairSkipPredicate& skip = RepairSkipPredicate());

}  // namespace Bootstrapper
