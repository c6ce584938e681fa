// The setup's process entry: the arguments become the global installer command line, then the
// window shell with its GUI controller runs on this stack until its window is gone. The worker
// object of the bootstrap application is created by the controller, through the adapter below.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analytics/bootstrapper_events.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "log/log.h"
#include "ui/window_shell.h"

namespace Bootstrapper {
namespace {

// The worker as the controller sees it.
class BootstrapWorker : public WorkerLink {
public:
    explicit BootstrapWorker(WorkerController& controller) : worker_(std::make_unique<Bootstrap>(&controller)) {}
    void SetNextState(int32_t state) override { worker_->RequestState(static_cast<Bootstrap::State>(state)); }
    bool IsThreadRunning() const override { return worker_->running.load(); }
    bool IsSetupMode() const override { return worker_->setupMode; }
    void CancelUpdates() override { worker_->CancelUpdates(); }
    void SetLocale(const std::string& locale) override { worker_->SetLocale(locale); }
    std::string LocatorLocale() const override {
        auto locator = worker_->GetLocator();
        return locator ? locator->locale : std::string();
    }
    int32_t GetInstalledAgentVersion(int32_t kindMask) const override {
        auto locator = worker_->GetLocator();
        return locator ? locator->GetInstalledAgentVersion(kindMask) : -1;
    }
    bool StartThread() override { return worker_->StartThread(); }
    bool HasInstallContext() const override { return worker_->agentManager && worker_->agentManager->HasInstallContext(); }
    void SetInstallLocation(const std::string& location) override {
        if (worker_->agentManager) worker_->agentManager->SetInstallLocation(location);
    }
    void SetCreateShortcuts(bool create) override {
        if (worker_->agentManager) worker_->agentManager->SetCreateShortcuts(create);
    }
    void FinishInstallConfiguration() override {
        if (worker_->agentManager) worker_->agentManager->FinishInstallConfiguration();
    }

private:
    std::unique_ptr<Bootstrap> worker_;
};

// The bootstrap application's settings, links, registry and analytics for the controller.
class ApplicationServices : public ControllerServices {
public:
    void EnsureSettings() override { SettingsAccessor::Instance(); }
    bool MapResource(std::string& text) const override { return SettingsAccessor::Instance()->MapResource(text); }
    bool IsCindralTool() const override { return Settings::Get().IsCindralTool; }
    bool HasGameMap() const override { return Settings::Get().superstrapper; }
    bool HasInterstitial() const override { return Settings::Get().hasInterstitialScreen; }
    uint64_t AvailableDiskSpace(const std::string& path) const override { return GetAvailableDiskSpace(path); }
    std::string RedirectHost() const override { return GetErrorLinkHost(); }
    std::string FormatErrorLink(const std::string& locale, const std::string& errorCode) const override {
        return Bootstrapper::FormatErrorLink(locale, errorCode);
    }
    void WriteMakerRegistryValue(const std::string& subkey, const std::string& name,
                                 const std::string& value) override {
        Bootstrapper::WriteMakerRegistryValue(subkey, name, value);
    }
    void SendPageView(const std::string& page) override { Analytics::SendPageView(page); }
    void SendInstallReport(const std::string& step, const std::string& page, int32_t retail,
                           int32_t beta) override {
        Analytics::SendInstallReport(step, page, retail, beta);
    }
    void ReportError(int32_t kind, const std::string& errorCode, const std::string& additional) override {
        Analytics::ReportError(kind, errorCode, additional);
    }
    void EndSession() override { Analytics::EndSession(); }
    void DescribeError(int32_t code, const std::string& detail, std::string& codeText,
                       std::string& message) const override {
        const BootstrapperException error(code, ErrorDetails{{"message", detail}});
        codeText = ErrorCodeText(error);
        message = ErrorDescription(error);
    }
};

}  // namespace
}  // namespace Bootstrapper

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    using namespace Bootstrapper;
    {
        std::vector<std::string> arguments;
        SplitProcessArguments(arguments);
        g_installerCommandLine.Parse(arguments);
    }
    static ApplicationServices services;
    SetControllerServices(&services);
    int exitCode = 0;
    {
        Win32App app([](GuiController& controller) { return std::make_shared<BootstrapWorker>(controller); });
        app.instance = instance;
        exitCode = app.Run();
        if (!app.loopEnded) {
            // The window class or the window could not be made: the process ends at once, before
            // any worker thread exists and without tearing the worker down.
            std::_Exit(exitCode);
        }
    }
    SetControllerServices(nullptr);
    return exitCode;
}

// The entry shim: the C runtime has already kept argv for the process's argument vector.
int main() { return WinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOWDEFAULT); }
