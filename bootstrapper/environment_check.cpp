// STATE_CHECK_ENVIRONMENT: one copy of the setup at a time, usable access rights on the folders
// the setup and the platform write to, and elevation where setup mode needs it.
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "log/log.h"
#include "bootstrapper/permission_repair.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "foundation/process.h"

namespace Bootstrapper {

// Ends in one of three ways: a stored next state, a requested elevated restart, or a coded error
// for a second running copy. The copy check comes first, so a second copy leaves before any folder
// permissions are touched.
void Bootstrap::CheckEnvironment() {
    const InstallerCommandLine& options = g_installerCommandLine;
    const bool relaunched = locator->hasProcessPath;

    if (!relaunched && setupMode && !options.elevated && !Settings::Get().superstrapper) {
        uint32_t count = 0;
        // A count that cannot be taken ends the run just as a running copy would, but without a
        // coded error.
        if (!Velmora::Process::CountOtherProcesses(locator->moduleFileName.c_str(), count)) {
            LogMainError("Failed to check if another instance of bootstrapper is running. Shutting down...");
            nextState.store(STATE_EXITING, std::memory_order_release);
            return;
        }
        if (count > 0) {
            LogMainWarning("Another instance of bootstrapper is running. Shutting down...");
            nextState.store(STATE_EXITING, std::memory_order_release);
            // With a custom platform folder the second copy exits quietly; otherwise the user gets
            // the error, as the exception policy has no recovery for this state.
            if (!locator->customPlatformFolder) throw BootstrapperException(SETUP_ERROR_ALREADY_RUNNING, ErrorDetails());
            return;
        }
    }

    bool elevationNeeded = false;
    for (const auto& [path, depth] : locator->GetPathsToCheck()) {
        LogMainDebug("Checking permissions on path: " + qdra::log::EscapeOutsideText(path) + " depth=" + std::to_string(depth));
        if (CheckPathPermissions(path, depth)) {
            elevationNeeded = true;
            // One path that needs elevation settles the matter, so the paths after it are neither
            // checked nor repaired in this pass.
            break;
        }
    }

    if (!relaunched && setupMode) {
        if (IsStandardUser()) {
            RequestRestart(RESTART_ELEVATE);
            return;
        }
        LogMainDebug("Elevation is unnecessary. The current user is an administrator.");
    }

    // In a first setup run a standard user has already returned above, so elevation is requested
    // here only for a relaunched process or outside setup mode.
    if (elevationNeeded) RequestRestart(RESTART_ELEVATE);
    else nextState.store(STATE_UPDATE_BOOTSTRAPPER, std::memory_order_release);
}

// True means that elevation could help. False covers both a repaired path and one that stays
// broken, so an unrepairable folder is logged and the run goes on.
bool Bootstrap::CheckPathPermissions(const std::string& path, int depth) {
    const bool elevated = g_installerCommandLine.elevated;
    if (RepairInstallPermissions(path, depth, elevated)) return false;
    if (IsStandardUser() && CanElevate() && !elevated) {
        LogMainWarning("Permissions problem detected for path and elevation is required. path=" +
                       qdra::log::EscapeOutsideText(path));
        return true;
    }
    LogMainWarning("Failed to repair file/folder permissions: path=" + qdra::log::EscapeOutsideText(path));
    return false;
}

}  // namespace Bootstrapper
