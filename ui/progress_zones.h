// Progress zones: the step the worker is in, and where that step lies on the overall bar.
#pragma once

#include <cstdint>

namespace Bootstrapper {

enum ProgressZone : int32_t {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_DONE = 12,
};

// The logged name; "Unknown" for a value outside the table. Zone 3 keeps its historical
// leading blank, which log readers match on.
const char* ZoneName(int32_t zone);

// Overall progress from + (to - from) * fraction for the zone's row; the fraction is not clamped.
// A zone outside the table counts as 0 progress instead of reading past the boundaries.
float OverallProgress(int32_t zone, float fraction);

// The string-table key of the status line for a zone; "" for the zones that show no text, null
// for a value outside the table (the status line then keeps what it had).
const char* ZoneStatusKey(int32_t zone);

}  // namespace Bootstrapper
