// The controller's tests' stand-ins: a worker whose thread runs a script, services that record,
// a controller whose window slots record, and the fixtures over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/world.h"
#include "ui/folder_picker.h"
#include "ui/gui_controller.h"
#include "ui/strings.h"
#include "ui/ui_test_support.h"
#include "ui/window_shell.h"

namespace Bootstrapper::controller_test {

// The worker stand-in: its thread runs a script, then reports done as the real worker does.
class FakeWorker : public WorkerLink {
public:
    explicit FakeWorker(WorkerController& c) : controller(c) {}
    ~FakeWorker() override {
        if (thread.joinable()) thread.join();
    }
    void SetNextState(int32_t state) override { next.store(state); }
    bool IsThreadRunning() const override { return running.load(); }
    bool IsSetupMode() const override { return setupMode; }
    void CancelUpdates() override { ++cancels; }
    void SetLocale(const std::string& locale) override { locales.push_back(locale); }
    std::string LocatorLocale() const override { return "enUS"; }
    int32_t GetInstalledAgentVersion(int32_t) const override { return -1; }
    bool StartThread() override {
        if (refuseStart) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // as CreateThread reports a thread it cannot make
            return false;
        }
        started = true;
        running = true;
        thread = std::thread([this] {
            if (script) script(*this);
            running = false;
            controller.MarkWorkerDone();
        });
        return true;
    }
    // The install context's hand-over, recorded in order ("location D:\\x", "shortcuts 0", "finish").
    bool HasInstallContext() const override { return installContext; }
    void SetInstallLocation(const std::string& location) override { installCalls.push_back("location " + location); }
    void SetCreateShortcuts(bool create) override { installCalls.push_back(create ? "shortcuts 1" : "shortcuts 0"); }
    void FinishInstallConfiguration() override { installCalls.push_back("finish"); }
    // Waits until the controller stores the exiting state.
    void WaitForExit() {
        while (next.load() != kWorkerStateExiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    WorkerController& controller;
    std::atomic<int32_t> next{-1};
    std::atomic<bool> running{false};
    bool setupMode = true;
    bool refuseStart = false;
    bool started = false;
    int cancels = 0;
    std::vector<std::string> locales;
    bool installContext = true;
    std::vector<std::string> installCalls;
    std::function<void(FakeWorker&)> script;
    std::thread thread;
};

// Services that record what the controller reports and opens.
struct RecordingServices : ControllerServices {
    std::string RedirectHost() const override { return "help.test"; }
    bool MapResource(std::string& text) const override {
        if (text == "Loop") {
            text = "{Loop}";
            return true;
        }
        // Two of the shipped settings' entries, so that captured screens show the product's texts.
        if (text == "Install_Header" || text == "Game_Required_Space_Description") {
            text = "{" + text + "_Tgm}";
            return true;
        }
        return false;
    }
    bool IsCindralTool() const override { return cindralTool; }
    bool HasGameMap() const override { return gameMap; }
    bool HasInterstitial() const override { return interstitial; }
    uint64_t AvailableDiskSpace(const std::string& path) const override {
        spaceAsked.push_back(path);
        return freeSpace;
    }
    void SendInstallReport(const std::string& step, const std::string&, int32_t, int32_t) override {
        installReports.push_back(step);
    }
    bool OpenInBrowser(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    void SendPageView(const std::string& page) override { pageViews.push_back(page); }
    void ReportError(int32_t kind, const std::string& code, const std::string&) override {
        errors.push_back(std::to_string(kind) + ":" + code);
    }
    void EndSession() override { ++sessionsEnded; }
    void DescribeError(int32_t code, const std::string& detail, std::string& codeText,
                       std::string& message) const override {
        ControllerServices::DescribeError(code, detail, codeText, message);
        message = "Whoops! Looks like something broke. " + detail;  // as the setup's text for 2000 reads
        described.push_back(detail);
    }
    bool cindralTool = false, gameMap = false, interstitial = false;
    uint64_t freeSpace = 52613349376;  // 49 GB: the captured screens show the same text on every machine
    mutable std::vector<std::string> spaceAsked;
    std::vector<std::string> installReports;
    mutable std::vector<std::string> described;
    std::vector<std::string> opened, pageViews, errors;
    int sessionsEnded = 0;
};

// A controller whose slots record instead of touching a window.
class RecordingController : public GuiController {
public:
    explicit RecordingController(bool setupMode = true)
        : GuiController([setupMode](GuiController& c) {
              auto w = std::make_shared<FakeWorker>(c);
              w->setupMode = setupMode;
              return w;
          }) {}
    FakeWorker& Fake() { return static_cast<FakeWorker&>(*worker); }
    void FitWindowToScreen() override { ++fits; }
    // The window shell's picker, without an owner window.
    bool ChooseFolder(std::string& path, const std::string& folderName) override {
        return PickInstallFolder(nullptr, path, folderName);
    }
    void UpdateBootstrapScreen() override {}
    void ShowErrorScreen() override { RefreshErrorTexts(); }
    void Repaint() override {}
    void ShowMessageBox() override { ++boxes; }
    void Quit() override { ++quits; }
    void SetWindowTitle() override { ++titles; }
    void RequestQuit() override { HandleQuitRequest(); }
    void BeginDrag(float, float) override { ++drags; }
    void Minimize() override { ++minimizes; }
    int fits = 0, boxes = 0, quits = 0, titles = 0, drags = 0, minimizes = 0;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::testing::AddEmbeddedFont();
        Strings::SetLocale("enUS");
        SetControllerServices(&services);
    }
    void TearDown() override {
        SetControllerServices(nullptr);
        Strings::SetLocale("enUS");
    }
    ::thalgrim::testing::ScopedWorld world{"screen_width = 1280\nscreen_height = 800\nuser32.x11 = 0\n"};
    RecordingServices services;
};

class ShellTest : public ControllerTest {
protected:
    // Runs the shell with a worker script; the script runs on the worker thread.
    int RunShell(std::function<void(FakeWorker&)> script, std::function<void(Win32App&)> before = nullptr) {
        Win32App app([&](GuiController& c) {
            auto w = std::make_shared<FakeWorker>(c);
            w->script = script;
            fake = w.get();
            return w;
        });
        app_ = &app;
        if (before) before(app);
        const int code = app.Run();
        started = fake->started;
        app_ = nullptr;
        return code;
    }
    FakeWorker* fake = nullptr;
    Win32App* app_ = nullptr;
    bool started = false;
};

}  // namespace Bootstrapper::controller_test
