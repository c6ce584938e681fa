// The fuzz targets that reach files or the registry run in a world of their own, made once for
// the whole run and removed when the run ends.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/core/world.h"

namespace fuzz {

// Points the layer at `prefix` (a fresh scratch world when empty) for the rest of the run and
// removes that world at exit; aborts when no world can be made. Returns the world's prefix.
inline std::string EnterScratchWorld(std::string prefix = std::string()) {
    if (prefix.empty()) prefix = platform::world::MakeScratchPrefix();
    if (prefix.empty()) std::abort();
    platform::world::ResetForTesting(prefix);
    std::atexit([] { platform::world::RemoveTree(platform::world::Prefix()); });
    return platform::world::Prefix();
}

}  // namespace fuzz
