// Building and tearing down the worker: its parts, the mode and the first state, the routing of
// the network library's diagnostics into the run's log and the telemetry parsers, the locale
// switch and the cancellation of running updates.
#include <algorithm>
#include <cctype>

#include "analytics/analytics_manager.h"
#include "analytics/bootstrapper_events.h"
#include "analytics/sink_telemetry.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/crash_reporter_config.h"
#include "bootstrapper/localized_text_table.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/product_config_parser.h"
#include "bootstrapper/run_time_settings.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/vesp_product.h"
#include "bootstrapper/worker_controller.h"
#include "log/log.h"
#include "qdl_base/source/base/diag.h"
#include "ui/strings.h"
#include "vesp-telemetry/src/MessageParserRegistry.h"

namespace Bootstrapper {

namespace {


std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string WithoutExtension(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

TelemetryRegistryHolder::TelemetryRegistryHolder() = default;
TelemetryRegistryHolder::~TelemetryRegistryHolder() = default;

Bootstrap::Bootstrap(WorkerController* controllerIn) : controller(controllerIn) {
    const InstallerCommandLine& options = g_installerCommandLine;

    locator = std::make_shared<Locator>();
    agentManager = std::make_unique<AgentManager>(locator);
    ApplyRunTimeSettings(agentManager->agentSettings);
    analytics = std::make_shared<qdp::analytics::AnalyticsManager>();
    Analytics::SetSessionServices({&GetOrCreateUserUuid, [] { return Settings::Get().superstrapper; }});
    telemetryRegistry = std::make_unique<TelemetryRegistryHolder>();

    const bool relaunched = locator->hasProcessPath;
    if (!options.mode.empty()) {
        setupMode = Lower(options.mode) != "launcher";
    } else if (!relaunched) {
        setupMode = !Settings::Get().IsLauncher;
    } else {
        setupMode = Lower(WithoutExtension(locator->ExecutableFileName())).find("setup") != std::string::npos;
    }

    selfUpdateWanted = !relaunched && (options.forceupdate || setupMode);
    if (relaunched && setupMode && options.cmdver <= 1) selfUpdateWanted = true;
    agentUpdateWanted = setupMode;
    clientUpdateWanted = setupMode;

    InitializeErrorTexts(Strings::CurrentLocale());
    ConfigureCrashReporter(locator->agentFolder, kSetupBuildNumber);

    const std::string initialLocale = locator->initialLocale;
    if (!initialLocale.empty()) {
        Strings::SetLocale(initialLocale.c_str());
        SetLocale(initialLocale);
    }

    sinkRegistered_ = qdl::Diag::AddSink(this, nullptr, &Bootstrap::OnDiagnosticsRecord);

    const Settings& settings = Settings::Get();
    // The region is not waited for here, on the window's thread: a known one goes into the
    // products now, a missing one is looked up by the worker thread's first step (not from
    // here: the lookup's network library would be loaded while the window is being made, and
    // the loader holds the window's thread up meanwhile) and applied once the worker needs it.
    auto raise = [](VespProduct::ErrorCode code, const std::string& message) { RaiseProductError(code, message); };

    ProductDescriptor setupDescriptor;
    setupDescriptor.productCode = "bts";
    setupDescriptor.branch = settings.ProductCode;
    setupDescriptor.version = std::max(kSetupBuildNumber, locator->GetInstalledSetupBuild());
    setupDescriptor.installPath = locator->setupInstallFolder;
    setupDescriptor.needsProductConfig = false;
    setupProduct = std::make_unique<VespProduct>(setupDescriptor, nullptr, raise);

    ProductDescriptor agentDescriptor;
    agentDescriptor.productCode = "agent";
    agentDescriptor.version = locator->GetInstalledAgentVersion(1);
    agentDescriptor.installPath = locator->agentFolder;
    agentDescriptor.needsProductConfig = true;
    agentProduct = std::make_unique<VespProduct>(agentDescriptor, CreateJsonProductConfigParser(), raise);
    if (!locator->region.empty()) ApplyRegion(locator->region);  // no lookup runs for a known region

    const bool askLanguage = initialLocale.empty() || (options.selectlang && !relaunched && options.cmdver == 0);
    nextState.store(askLanguage ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT, std::memory_order_release);
}

void Bootstrap::ApplyRegion(const std::string& region) {
    const Settings& settings = Settings::Get();
    setupProduct->SetRegion(region, settings.ProductCode, std::string());
    agentProduct->SetRegion(region, region, Lower(region) == "us" ? std::string() : std::string("us"));
    regionApplied_ = true;
}

std::string Bootstrap::ResolveRegion() {
    const std::string region = locator->GetRegion();
    if (!regionApplied_) ApplyRegion(region);
    return region;
}

Bootstrap::~Bootstrap() {
    setupProduct.reset();
    agentProduct.reset();
    if (workerThread) {
        Velmora::Thread::WaitForThread(workerThread);
        Velmora::Thread::ReleaseThreadRecord(workerThread);
        workerThread = nullptr;
    }
    agentManager.reset();
    SettingsAccessor::Destroy();
    LogMainInfo("Bootstrapper work completed. Shutting down.");
    ReleaseErrorTexts();
    if (sinkRegistered_) qdl::Diag::RemoveSink(this, nullptr);
    qdra::log::ShutdownLogging();
}

void Bootstrap::SetLocale(const std::string& locale) {
    if (locator && locale != locator->locale) {
        locator->ChangeLocale(locale);
        // The patch address is rebuilt from the new locale, but one given with `patchurl` is the
        // tester's choice and survives the switch.
        if (!g_installerCommandLine.patchurl.empty()) locator->patchUrl = g_installerCommandLine.patchurl;
    }
    SetErrorTextLocale(locale);
}

void Bootstrap::CancelUpdates() {
    WakeIdleLoop();  // the GUI has just stored its quit
    if (!running.load(std::memory_order_acquire)) return;
    if (setupProduct) setupProduct->CancelAll();
    if (agentProduct) agentProduct->CancelAll();
    if (agentManager) agentManager->CancelConnecting();
}

// Runs on whichever thread emitted the record, under the diagnostics lock: it must neither log
// through the diagnostics core nor add or remove sinks.
void Bootstrap::OnDiagnosticsRecord(void* context, int level, const char* channel, const char* text) {
    Bootstrap* self = static_cast<Bootstrap*>(context);
    const std::string channelName = channel ? channel : "";
    const std::string message = text ? text : "";
    if (Lower(channelName) == "analytic") {
        if (!self || !self->telemetryRegistry) return;
        std::lock_guard<std::mutex> guard(self->telemetryRegistry->lock);
        if (self->telemetryRegistry->registry) self->telemetryRegistry->registry->HandleRecord(message);
        return;
    }
    const size_t prefixEnd = message.find("] ");
    const std::string body = prefixEnd == std::string::npos ? message : message.substr(prefixEnd + 2);
    int logLevel = qdra::log::LEVEL_DEBUG;
    if (level >= qdra::log::LEVEL_INFO && level <= qdra::log::LEVEL_FATAL) logLevel = level;
    { qdra::log::LogLine(GetMainLogSource(), logLevel) << channelName << " - " << body; }
    if (level == qdra::log::LEVEL_FATAL) qdra::log::FatalBreak();
}

void Bootstrap::RegisterTelemetry(const std::string& tag) {
    auto replacement = std::make_unique<vesp::MessageParserRegistry>(
        [this](const google::protobuf::MessageLite& message) { SendTelemetryMessage(message); }, tag);
    std::unique_ptr<vesp::MessageParserRegistry> old;
    {
        std::lock_guard<std::mutex> guard(telemetryRegistry->lock);
        old = std::move(telemetryRegistry->registry);
        telemetryRegistry->registry = std::move(replacement);
    }
    old.reset();  // outside the lock, like every destruction the holder hands out
}

void Bootstrap::SendTelemetryMessage(const google::protobuf::MessageLite& message) {
    qdp::analytics::SendTelemetryMessage(message);
}

}  // namespace Bootstrapper
