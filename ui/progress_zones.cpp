#include "ui/progress_zones.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kZoneCount = 13;

constexpr const char* kZoneNames[kZoneCount] = {
    "ZONE_NONE",
    "ZONE_VERSIONCHECK",
    "ZONE_REPLACESETUP",
    " ZONE_INSTALLAGENT",
    "ZONE_UPDATEAGENT",
    "ZONE_UPDATECLIENT",
    "ZONE_INSTALLCLIENT_DISC_START",
    "ZONE_INSTALLCLIENT_DISC",
    "ZONE_UPDATECLIENT_DISC",
    "ZONE_INSTALLCLIENT_WEB_START",
    "ZONE_INSTALLCLIENT_WEB",
    "ZONE_UPDATECLIENT_WEB",
    "ZONE_DONE",
};

// Zone z runs from boundary z - 1 to boundary z; the two "_START" zones run the bar back to 0.
constexpr float kBoundaries[kZoneCount] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                           0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

constexpr const char* kStatusKeys[kZoneCount] = {
    "",                   // none
    "Checking_Version",   // version check
    "Downloading_Setup",  // replace setup
    "Updating_Agent",     // install agent
    "Updating_Agent",     // update agent
    "Updating_Client",    // update client
    "",                   // disc start
    "Installing_Client",  // disc install
    "Updating_Client",    // disc update
    "",                   // web start
    "Installing_Client",  // web install
    "Updating_Client",    // web update
    "Launching_Client",   // done
};

bool InTable(int32_t zone) { return zone >= 0 && zone < kZoneCount; }

}  // namespace

const char* ZoneName(int32_t zone) { return InTable(zone) ? kZoneNames[zone] : "Unknown"; }

float OverallProgress(int32_t zone, float fraction) {
    if (zone <= ZONE_NONE || zone >= kZoneCount) return 0.0f;
    const float from = kBoundaries[zone - 1];
    const float to = kBoundaries[zone];
    return from + (to - from) * fraction;
}

const char* ZoneStatusKey(int32_t zone) { return InTable(zone) ? kStatusKeys[zone] : nullptr; }

}  // namespace Bootstrapper
