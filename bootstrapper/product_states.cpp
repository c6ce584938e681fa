// The work of the states after the environment check: the setup's own update and the agent's
// extraction (through the two content-system products), then the agent and client states, which
// talk to the agent through the agent manager.
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/crash_reporter_config.h"
#include "bootstrapper/file_version.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/vesp_product.h"
#include "bootstrapper/worker_controller.h"
#include "analytics/bootstrapper_events.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/settings.h"
#include "ui/folder_picker.h"
#include "ui/progress_zones.h"

#include <algorithm>
#include <cctype>

namespace Bootstrapper {

namespace {


// The length check comes first, so one counter can index both texts. The casts matter because
// tolower is undefined for negative values, which bytes above 0x7F become where char is signed.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string ToLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The platform folder with "Quendra" appended, one separator between them.
std::string PlatformInstallFolder(const std::string& platformFolder) {
    std::string joined;
    // When CombinePath reports failure the name is appended by hand, so the caller gets a folder
    // either way.
    if (CombinePath(platformFolder, "Quendra", joined)) return joined;
    return platformFolder + "\\Quendra";
}

}  // namespace

// Turns a product's error into the setup's own exception. Every case throws, the default included,
// so control never returns to the caller. The message becomes the file or directory named in the
// error's details, is dropped where the error takes no details, and is kept as it is for a value
// not listed.
void Bootstrap::RaiseProductError(int32_t productError, const std::string& message) {
    switch (productError) {
    case VespProduct::PRODUCT_BAD_DATA:
    case VespProduct::PRODUCT_EMPTY_FILE: throw BootstrapperException(SETUP_ERROR_PATCH_INFORMATION, ErrorDetails());
    case VespProduct::PRODUCT_NETWORK_UNAVAILABLE: throw BootstrapperException(SETUP_ERROR_PATCH_SERVICE_UNREACHABLE, ErrorDetails());
    case VespProduct::PRODUCT_UPDATE_FAILED:
    case VespProduct::PRODUCT_CONTENT_ERROR: throw BootstrapperException(SETUP_ERROR_CONTENT, ErrorDetails());
    case VespProduct::PRODUCT_FILE_ERROR: throw BootstrapperException(SETUP_ERROR_WRITE_FILE, {{"file", message}});
    case VespProduct::PRODUCT_CREATE_DIRECTORY_FAILED: throw BootstrapperException(SETUP_ERROR_CREATE_DIRECTORY, {{"directory", message}});
    case VespProduct::PRODUCT_UNSUPPORTED_LOCATION: throw BootstrapperException(SETUP_ERROR_DIRECTORY_NOT_PERMITTED, {{"directory", message}});
    case VespProduct::PRODUCT_DISK_FULL: throw BootstrapperException(SETUP_ERROR_DISK_FULL, ErrorDetails());
    default: throw BootstrapperException(SETUP_ERROR_UNEXPECTED, {{"message", message}});
    }
}

// Fetches the setup's builds when a self-update is wanted, installs a newer one, and then either
// moves on to the agent or asks for a restart into the newer setup.
void Bootstrap::UpdateBootstrapper() {
    WorkerController* gui = controller;
    // The installed setup's build as it is after an update ran (the locator's value was read
    // before it); -1 while no update ran.
    int32_t installedAfterUpdate = -1;
    if (selfUpdateWanted) {
        RegisterTelemetry("product=bts");
        // Set before the first request, so it stays set when the fetch or the update fails on the
        // way.
        selfUpdateAttempted = true;
        LogMainDebug("Checking patch service for bootstrapper updates.");
        // The fraction of the versions fetch is ignored: the bar stays at 0 until Update reports
        // real progress.
        setupProduct->FetchVersions([gui](const float&) { if (gui) gui->SetProgress(ZONE_REPLACESETUP, 0.0f); });
        if (setupProduct->Descriptor().version >= setupProduct->remoteVersion) {
            LogMainInfo("We are currently up to date.");
        } else if (SameTextIgnoringCase(locator->moduleFolder, locator->GetSetupInstallFolder())) {
            LogMainWarning("We need to patch but are running from the patching location. Continuing without patching.");
            // Returning here also passes over the restart check below, where the newer remote
            // build would ask for a restart although nothing was installed.
            nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
            return;
        } else {
            const bool updated =
                setupProduct->Update([gui](const float& f) { if (gui) gui->SetProgress(ZONE_REPLACESETUP, f); });
            FileVersion version;
            // The build is the fourth part of the file version: 1.15.0.2917 gives 2917. An
            // unreadable file gives 0 and not -1, so the run still counts as having tried an
            // update and the remote build is ignored below.
            installedAfterUpdate = ReadFileVersion(locator->GetInstalledSetupPath(), &version) ? version.revision : 0;
            if (updated && installedAfterUpdate > 0) Analytics::SendSelfPatch(installedAfterUpdate);
        }
    }
    // After an update only the file that is really installed counts: an update that did not
    // finish leaves the remote build unavailable to restart into.
    const int32_t newestBuild = installedAfterUpdate >= 0
                                    ? installedAfterUpdate
                                    : std::max(setupProduct->remoteVersion, std::max(0, locator->GetInstalledSetupBuild()));
    // Strictly newer, so a setup of the same build is not started again and again. Outside setup
    // mode a newer build never causes a restart.
    if (setupMode && newestBuild > kSetupBuildNumber) {
        RequestRestart(RESTART_RUN_SETUP);
        return;
    }
    nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
}

// Picks one of three ways: a missing agent is downloaded, a present one is taken as it is outside
// setup mode, and in setup mode it is compared with the remote build first.
void Bootstrap::ExtractAgent() {
    WorkerController* gui = controller;
    FileVersion version;
    // Both must hold: an executable whose version can be read, and an installed version other than
    // 0.
    const bool present = ReadFileVersion(locator->agentExecutablePath, &version) && locator->GetInstalledAgentVersion(-1) != 0;
    RegisterTelemetry("product=Agent");
    bool download = false;
    if (!present) {
        LogMainInfo("Agent is missing. Will download Agent.");
        download = true;
    } else if (!setupMode) {
        agentReady = true;
    } else {
        agentProduct->FetchVersions([](const float&) {});
        if (agentProduct->Descriptor().version < agentProduct->remoteVersion) {
            LogMainInfo("The installed agent is older than the one remotely available. Will download Agent.");
            download = true;
        } else {
            LogMainInfo("Agent is currently up to date.");
            agentReady = true;
        }
    }
    if (download) {
        // A remote version of 0 means that no versions were fetched yet. That is the missing
        // agent's way here; the outdated agent's way has already fetched them.
        if (agentProduct->remoteVersion == 0)
            agentProduct->FetchVersions([gui](const float&) { if (gui) gui->SetProgress(ZONE_INSTALLAGENT, 0.0f); });
        agentReady = agentProduct->Update([gui](const float& f) { if (gui) gui->SetProgress(ZONE_INSTALLAGENT, f); });
        if (agentReady) ConfigureCrashReporter(locator->agentFolder, kSetupBuildNumber);
        // Read by UpdateAgent once the agent has been started and checked.
        agentUpdateWanted = true;
    }
    // Restarts elevated only when the value could not be removed and this run has no elevation
    // yet. An already elevated run goes on despite the failure, which keeps it from asking for
    // elevation endlessly.
    if (!RemoveAgentDebuggerValue() && IsStandardUser() && !g_installerCommandLine.elevated) {
        LogMainInfo("Elevation required: Restarting to fix Image File Execution options.");
        RequestRestart(RESTART_ELEVATE);
        return;
    }
    nextState.store(STATE_START_AGENT, std::memory_order_release);
}

void Bootstrap::StartAgent() {
    agentManager->Start(g_installerCommandLine.transport, sessionHash);
    // Whose agent answers is settled in the next state, before any work is given to it.
    nextState.store(STATE_CHECK_AGENT, std::memory_order_release);
}

void Bootstrap::CheckAgent() {
    // The normal way on is stored first and replaced below when the agent belongs to someone else.
    nextState.store(STATE_UPDATE_AGENT, std::memory_order_release);
    const std::string agentUser = agentManager->GetAgentUserId();
    // An agent that reports no user is treated like one of this user.
    if (agentUser.empty() || agentUser == GetCurrentUserSid()) return;
    LogMainWarning("Agent is running as another user. We can't safely perform work with agent. Shutting down...");
    nextState.store(STATE_EXITING, std::memory_order_release);
    // With a custom platform folder the run just exits; otherwise the user is shown the error. The
    // exit state is stored before the throw, so it holds in both cases.
    if (!locator->customPlatformFolder) throw BootstrapperException(SETUP_ERROR_PLATFORM_IN_USE, ErrorDetails());
}

void Bootstrap::UpdateAgent() {
    if (agentUpdateWanted && !agentUpdateDone) {
        // Marked before the call, so an update that throws is not tried a second time.
        agentUpdateDone = true;
        agentManager->UpdateAgent(controller);
    }
    nextState.store(STATE_CHECK_CLIENT, std::memory_order_release);
}

// The order of the questions matters: a running update is followed even if a game session is
// active, and a session holds back an update that is merely wanted.
void Bootstrap::CheckClient() {
    if (agentManager->IsClientInstalled(controller)) {
        if (agentManager->IsClientUpdateActive()) {
            LogMainDebug("An update is in progress. Transitioning to update state to track the update.");
            nextState.store(STATE_UPDATE_CLIENT, std::memory_order_release);
        } else if (agentManager->IsGameSessionActive()) {
            nextState.store(STATE_LAUNCH_CLIENT, std::memory_order_release);
        } else {
            nextState.store(clientUpdateWanted ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT, std::memory_order_release);
        }
        return;
    }
    // The first pass without a client goes through CheckUnregisteredClient, which sets the flag
    // and comes back here. The second pass installs, so the two states cannot alternate forever.
    nextState.store(unregisteredClientChecked ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT, std::memory_order_release);
}

void Bootstrap::UpdateClient() {
    if (!clientUpdateDone) {
        // The branch is changed before UpdateClient runs, so the update works on the new branch.
        // This needs an install path on the command line.
        if (!g_installerCommandLine.installpath.empty() && !agentManager->GetClientBranch().empty()) {
            LogMainInfo("Beta branch detected on client, setting to retail branch");
            agentManager->agentClient->ChangeBranch(agentManager->productUid, "");
        }
        clientUpdateDone = true;
        agentManager->UpdateClient(controller);
    } else {
        LogMainDebug("Already updated client. Skipping update");
    }
    nextState.store(STATE_LAUNCH_CLIENT, std::memory_order_release);
}

void Bootstrap::LaunchClient() {
    if (controller) controller->SetProgress(ZONE_DONE, 0.0f);
    if (setupMode && !Settings::Get().superstrapper)
        agentManager->LaunchClientForInstall(controller);
    else
        agentManager->LaunchClient(controller);
    if (controller) controller->SetProgress(ZONE_DONE, 1.0f);
    nextState.store(STATE_EXITING, std::memory_order_release);
}

// Outside setup mode the folder stays empty and patch instructions are sent. With a custom
// platform folder, clientdir wins over the default folder below it.
void Bootstrap::CheckUnregisteredClient() {
    std::string folder;
    if (setupMode) {
        if (locator->customPlatformFolder) {
            folder = g_installerCommandLine.clientdir.empty() ? PlatformInstallFolder(locator->platformFolder) : g_installerCommandLine.clientdir;
        } else if (Settings::Get().IsCindralTool) {
            folder = locator->ExecutableFolder();
        }
    }
    if (!folder.empty())
        agentManager->SendInstallDirInstructions(controller, folder);
    else
        agentManager->SendPatchInstructions(controller, Settings::Get().ClientProductCode);
    unregisteredClientChecked = true;
    nextState.store(STATE_CHECK_CLIENT, std::memory_order_release);
}

void Bootstrap::InstallClient() {
    const std::string locale = locator->locale;
    const std::string region = ToLower(locator->GetRegion());
    std::string tomePath;
    // Stays empty unless the setup archive has a path and really contains platform files.
    if (locator->SetupArchiveHasPlatformFiles() && !locator->setupArchivePath.empty()) tomePath = locator->setupArchivePath;
    std::string installLocation = g_installerCommandLine.installpath;
    // The custom folder overrides the install path of the command line: D:\Apps gives
    // D:\Apps\Quendra.
    if (locator->customPlatformFolder) installLocation = PlatformInstallFolder(locator->platformFolder);
    const std::string patchUrl = locator->GetPatchUrl("patch");
    // The portable layout alone asks for shortcuts: its flag doubles as the shortcut choice.
    agentManager->InstallClient(controller, patchUrl, Settings::Get().ClientProductCode, locale, region, locator->customPlatformFolder,
                                installLocation, tomePath);
    // A fresh install also passes through UpdateClient before the launch.
    nextState.store(STATE_UPDATE_CLIENT, std::memory_order_release);
}

}  // namespace Bootstrapper
