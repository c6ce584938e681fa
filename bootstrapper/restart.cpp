// The setup's restart of itself: a newer setup from the setup install folder, the executable that
// was started first, or the same executable elevated.
#include <memory>

#include "analytics/bootstrapper_events.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/worker_controller.h"
#include "foundation/code_signature.h"
#include "foundation/process.h"
#include "foundation/verified_program.h"
#include "log/log.h"

namespace Bootstrapper {

void Bootstrap::RequestRestart(int32_t reason) {
    LogMainDebug(std::string("Restart triggered with reason: ") + RestartReasonName(reason));
    restartReason = reason;
    RequestState(STATE_TRIGGER_RESTART);
}

void Bootstrap::TriggerRestart() {
    InstallerCommandLine commandLine(g_installerCommandLine);
    commandLine.Set(commandLine.cmdverHandle, 1);

    locator->DetectInstallMedia();
    if (locator->installSource != 1) {
        const std::string tome = locator->GetTomePath();
        if (!tome.empty()) commandLine.Set(commandLine.tomepathHandle, tome);
        const std::string media = locator->GetMediaFolder();
        if (!media.empty()) commandLine.Set(commandLine.mediadirHandle, media);
    }
    if (!sessionHash.empty()) commandLine.Set(commandLine.sessionHandle, sessionHash);
    if (!metadata.empty()) commandLine.Set(commandLine.metadataHandle, metadata);
    commandLine.Set(commandLine.modeHandle, std::string(setupMode ? "setup" : "launcher"));
    if (!g_installerCommandLine.installpath.empty())
        commandLine.Set(commandLine.installpathHandle, g_installerCommandLine.installpath);
    if (!locator->locale.empty()) commandLine.Set(commandLine.localeHandle, locator->locale);
    if (!locator->initialRegion.empty()) commandLine.Set(commandLine.regionHandle, locator->initialRegion);

    std::string executable;
    bool elevate = false;
    switch (restartReason) {
    case RESTART_RUN_SETUP:
        executable = locator->GetInstalledSetupPath();
        commandLine.Set(commandLine.processpathHandle,
                        locator->processPath.empty() ? locator->modulePath : locator->processPath);
        break;
    case RESTART_RUN_ORIGINAL:
        executable = locator->processPath.empty() ? locator->modulePath : locator->processPath;
        break;
    case RESTART_ELEVATE:
        if (!g_installerCommandLine.elevated && CanElevate()) {
            commandLine.Set(commandLine.elevatedHandle, true);
            if (controller) controller->stayInvisible.store(true, std::memory_order_release);
            executable = locator->modulePath;
            elevate = true;
        } else if (!IsSecondaryLogonEnabled()) {
            throw BootstrapperException(SETUP_ERROR_SECONDARY_LOGON_DISABLED, ErrorDetails());
        } else if (Settings::Get().IsCindralTool) {
            throw BootstrapperException(SETUP_ERROR_RUN_AS_ADMINISTRATOR, ErrorDetails());
        } else {
            throw BootstrapperException(SETUP_ERROR_LOG_IN_AS_ADMINISTRATOR, ErrorDetails());
        }
        break;
    default:
        break;  // no executable: the start fails below
    }

    if (!Respawn(executable, commandLine, elevate)) {
        if (elevate && !IsSecondaryLogonEnabled()) throw BootstrapperException(SETUP_ERROR_SECONDARY_LOGON_DISABLED, ErrorDetails());
        throw BootstrapperException(SETUP_ERROR_RESTART, ErrorDetails());
    }
    nextState.store(STATE_EXITING, std::memory_order_release);
}

bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate) {
    // Nothing is started whose signature does not check out: the new setup may have come from
    // the network. An ordinary start (the installed setup, in a folder every user may change)
    // runs the checked copy, so nothing put there after the check is started. An elevated start
    // runs this very program again from the folder its user started it from, where it keeps its
    // place (the portable layout and the media beside it).
    std::unique_ptr<Velmora::Process::VerifiedProgram> pinned;
    Velmora::Process::SignatureCheckResult check;
    std::string startPath = path;
    if (!elevate) {
        pinned = std::make_unique<Velmora::Process::VerifiedProgram>(path.c_str());
        check = pinned->Check();
        startPath = pinned->Path();
    } else {
        check = Velmora::Process::VerifyFileSignature(path.c_str());
    }
    if (check.status != 0) {
        LogMainError("Velmora code signature check failed on '" + qdra::log::EscapeOutsideText(path) +
                     "', not launching. Error=" +
                     std::to_string(check.status) + " OS err details1=" + std::to_string(check.trustResult) +
                     " OS err details2=" + std::to_string(check.systemError));
        return false;
    }
    Velmora::Process::LaunchOptions options;
    options.elevation = elevate ? Velmora::Process::ELEVATION_ELEVATED : Velmora::Process::ELEVATION_NONE;
    commandLine.ToArguments(options.arguments);
    LogMainInfo("Respawning bootstrapper: path=" + qdra::log::EscapeOutsideText(path) + " elevate=" + (elevate ? "1" : "0") +
                " arguments=" + FormatArgumentList(options.arguments));
    Velmora::Process::LaunchResult result;
    const bool started = Velmora::Process::LaunchProcess(startPath.c_str(), &options, &result);
    if (started && pinned) pinned->Keep();  // the new setup runs from it
    return started;
}

}  // namespace Bootstrapper
