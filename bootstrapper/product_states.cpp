// The work of the states after the environment check: the setup's own update and the agent's
// extraction (through the two content-system products), then the agent and client states.
//
// The agent and client states are INTERIM until the agent manager's flows land with the agent
// client: the start of the agent fails as it fails without an agent, so no later state is ever
// reached in this build, and each of them says so if it is.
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

#include <algorithm>
#include <cctype>

namespace Bootstrapper {

namespace {

constexpr int32_t ZONE_REPLACESETUP = 2;
constexpr int32_t ZONE_INSTALLAGENT = 3;

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

[[noreturn]] void NotInThisBuild(const char* what) {
    throw BootstrapperException(2000, {{"message", std::string(what) + " needs the agent client, which this build lacks"}});
}

}  // namespace

void Bootstrap::RaiseProductError(int32_t productError, const std::string& message) {
    switch (productError) {
    case VespProduct::PRODUCT_BAD_DATA:
    case VespProduct::PRODUCT_EMPTY_FILE: throw BootstrapperException(41, ErrorDetails());
    case VespProduct::PRODUCT_NETWORK_UNAVAILABLE: throw BootstrapperException(40, ErrorDetails());
    case VespProduct::PRODUCT_UPDATE_FAILED:
    case VespProduct::PRODUCT_CONTENT_ERROR: throw BootstrapperException(74, ErrorDetails());
    case VespProduct::PRODUCT_FILE_ERROR: throw BootstrapperException(52, {{"file", message}});
    case VespProduct::PRODUCT_CREATE_DIRECTORY_FAILED: throw BootstrapperException(50, {{"directory", message}});
    case VespProduct::PRODUCT_UNSUPPORTED_LOCATION: throw BootstrapperException(15, {{"directory", message}});
    case VespProduct::PRODUCT_DISK_FULL: throw BootstrapperException(12, ErrorDetails());
    default: throw BootstrapperException(2000, {{"message", message}});
    }
}

void Bootstrap::UpdateBootstrapper() {
    WorkerController* gui = controller;
    if (selfUpdateWanted) {
        RegisterTelemetry("product=bts");
        selfUpdateAttempted = true;
        LogMainDebug("Checking patch service for bootstrapper updates.");
        setupProduct->FetchVersions([gui](const float&) { if (gui) gui->SetProgress(ZONE_REPLACESETUP, 0.0f); });
        if (setupProduct->Descriptor().version >= setupProduct->remoteVersion) {
            LogMainInfo("We are currently up to date.");
        } else if (SameTextIgnoringCase(locator->moduleFolder, locator->GetSetupInstallFolder())) {
            LogMainWarning("We need to patch but are running from the patching location. Continuing without patching.");
            nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
            return;
        } else {
            setupProduct->Update([gui](const float& f) { if (gui) gui->SetProgress(ZONE_REPLACESETUP, f); });
            FileVersion version;
            if (ReadFileVersion(locator->GetInstalledSetupPath(), &version)) Analytics::SendSelfPatch(version.revision);
        }
    }
    if (setupMode && std::max(setupProduct->remoteVersion, std::max(0, locator->GetInstalledSetupBuild())) > kSetupBuildNumber) {
        RequestRestart(RESTART_RUN_SETUP);
        return;
    }
    nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
}

void Bootstrap::ExtractAgent() {
    WorkerController* gui = controller;
    FileVersion version;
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
        if (agentProduct->remoteVersion == 0)
            agentProduct->FetchVersions([gui](const float&) { if (gui) gui->SetProgress(ZONE_INSTALLAGENT, 0.0f); });
        agentReady = agentProduct->Update([gui](const float& f) { if (gui) gui->SetProgress(ZONE_INSTALLAGENT, f); });
        if (agentReady) ConfigureCrashReporter(locator->agentFolder, kSetupBuildNumber);
        agentUpdateWanted = true;
    }
    if (!RemoveAgentDebuggerValue() && IsStandardUser() && !g_installerCommandLine.elevated) {
        LogMainInfo("Elevation required: Restarting to fix Image File Execution options.");
        RequestRestart(RESTART_ELEVATE);
        return;
    }
    nextState.store(STATE_START_AGENT, std::memory_order_release);
}

void Bootstrap::StartAgent() {
    agentManager->Start(g_installerCommandLine.transport, sessionHash);
    nextState.store(STATE_CHECK_AGENT, std::memory_order_release);
}

void Bootstrap::CheckAgent() { NotInThisBuild("Checking the agent"); }
void Bootstrap::UpdateAgent() { NotInThisBuild("Updating the agent"); }
void Bootstrap::CheckClient() { NotInThisBuild("Checking the client"); }
void Bootstrap::UpdateClient() { NotInThisBuild("Updating the client"); }
void Bootstrap::LaunchClient() { NotInThisBuild("Launching the client"); }
void Bootstrap::CheckUnregisteredClient() { NotInThisBuild("Checking for an unregistered client"); }
void Bootstrap::InstallClient() { NotInThisBuild("Installing the client"); }

}  // namespace Bootstrapper
