// The platform-neutral half of the setup's user interface: it follows the worker through the UI
// states, shows one screen per state, runs closures other threads post for the GUI thread and
// carries out the quit and shutdown handshake. Everything that touches the window is behind the
// slots the window shell (ui/window_shell.h) implements.
//
// The worker's state machine lives in the bootstrap application, a library above this one; the
// controller reaches it through WorkerLink, which the process entry adapts, and reaches the
// application's settings, links, registry and analytics through ControllerServices.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "bootstrapper/worker_controller.h"
#include "foundation/queues.h"
#include "ui/progress_zones.h"
#include "ui/widget.h"

namespace ui {
class Selectable;
}

namespace Bootstrapper {

enum UiState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_INSTALL_PROGRESS = 5,
    UISTATE_RUNNING_ERROR = 6,
    UISTATE_SHUTDOWN = 7,
};

// The logged name; state 1 and every value outside the table give "Unknown".
const char* UiStateName(int32_t state);

// Worker states the controller stores into the worker's next state.
constexpr int32_t kWorkerStateCheckEnvironment = 0;
constexpr int32_t kWorkerStateExiting = 13;

// Timings of the controller.
constexpr uint32_t kLauncherSplashDelayMs = 1500;
constexpr uint32_t kBootstrapQuitHoldMs = 1000;
constexpr uint32_t kBootstrapRefreshMs = 100;
constexpr uint32_t kStatusDotPeriodMs = 500;

// Bounds the brace-key resolution: a resource-map entry that maps a key back to itself in braces
// would otherwise recurse without end. No shipped entry chains this deep.
constexpr int kMaxResolveDepth = 8;

// The worker as the controller sees it.
class WorkerLink {
public:
    virtual ~WorkerLink() = default;
    // The next worker state, polled by the worker.
    virtual void SetNextState(int32_t state) = 0;
    virtual bool IsThreadRunning() const = 0;
    // True in setup mode, false in launcher mode.
    virtual bool IsSetupMode() const = 0;
    virtual void CancelUpdates() = 0;
    virtual void SetLocale(const std::string& locale) = 0;
    // The locator's locale text ("enUS").
    virtual std::string LocatorLocale() const = 0;
    // Highest installed agent build of the kind (1 retail, 2 beta); -1 when the agent is missing.
    virtual int32_t GetInstalledAgentVersion(int32_t kindMask) const = 0;
    // Starts the worker thread "Bootstrapper"; false when it did not start.
    virtual bool StartThread() = 0;

    // The install form's hand-over to the worker (GUI thread). The install context exists once
    // the worker waits for the user's configuration; without one the location and shortcut
    // choices go nowhere. The install context keeps them in the install record that the agent
    // client's thread reads, under the lock its request writer takes.
    virtual bool HasInstallContext() const { return false; }
    virtual void SetInstallLocation(const std::string& location) { (void)location; }
    // Desktop shortcuts: "all" when true, "none" when false.
    virtual void SetCreateShortcuts(bool create) { (void)create; }
    // The user confirmed the form: the worker, waiting for the configuration, continues.
    virtual void FinishInstallConfiguration() {}
};

class GuiController;
using WorkerFactory = std::function<std::shared_ptr<WorkerLink>(GuiController&)>;

// What the controller uses of the bootstrap application and of analytics. The defaults do what
// a user interface without the application can do (no resource map, nothing reported); the
// process entry installs the application's own.
class ControllerServices {
public:
    virtual ~ControllerServices() = default;
    // Makes the process-wide settings exist (before the worker thread starts).
    virtual void EnsureSettings() {}
    // Replaces text by its resource-map entry; false when there is none.
    virtual bool MapResource(std::string& text) const;
    virtual bool IsCindralTool() const;
    // The settings carry a game map.
    virtual bool HasGameMap() const;
    // The program carries an "interstitial" layout, shown before the install form.
    virtual bool HasInterstitial() const;
    // Free bytes for the caller at a location (its nearest existing folder); 0 when unknown.
    virtual uint64_t AvailableDiskSpace(const std::string& path) const;
    // The maker's redirect host (the error link's and the application page's).
    virtual std::string RedirectHost() const;
    // The help link for already percent-encoded path segments.
    virtual std::string FormatErrorLink(const std::string& locale, const std::string& errorCode) const;
    // REG_SZ under HKCU "Software\Velmora Entertainment\<subkey>", creating the key.
    virtual void WriteMakerRegistryValue(const std::string& subkey, const std::string& name,
                                         const std::string& value);
    virtual bool OpenInBrowser(const std::string& url);
    virtual void SendPageView(const std::string& page);
    virtual void SendInstallReport(const std::string& step, const std::string& page, int32_t retail,
                                   int32_t beta);
    virtual void ReportError(int32_t kind, const std::string& errorCode, const std::string& additional);
    virtual void EndSession();
    // The error-code text and the localized message of one of the setup's own coded errors;
    // `detail` says what failed (the message's "{message}").
    virtual void DescribeError(int32_t code, const std::string& detail, std::string& codeText,
                               std::string& message) const;
};

// The process-wide services; the defaults until SetControllerServices (null restores them).
ControllerServices& GetControllerServices();
void SetControllerServices(ControllerServices* services);

// Percent-encodes every byte outside the unreserved set, for one URL path segment.
std::string EncodePathSegment(const std::string& text);

class GuiController : public WorkerController, public std::enable_shared_from_this<GuiController> {
public:
    // Creates the worker through the factory (null: no worker, as in tests of the screens).
    explicit GuiController(const WorkerFactory& makeWorker = WorkerFactory());
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // ---- slots ----
    virtual ProgressZone GetProgressZone();
    virtual void FitWindowToScreen() = 0;
    virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
    virtual void UpdateBootstrapScreen() = 0;
    virtual void ShowErrorScreen() = 0;
    virtual void Repaint() = 0;
    virtual void ShowMessageBox() = 0;
    virtual void Quit() = 0;
    virtual void SetWindowTitle() = 0;
    virtual void RequestQuit() = 0;
    virtual void BeginDrag(float x, float y) = 0;
    virtual void Minimize() = 0;

    // ---- GUI thread ----
    void Tick();
    void HandleQuitRequest();
    void SetUiState(int32_t state);
    void UpdateStatusText();
    // The install screen's bar, zone text and percentage (install-progress state).
    void UpdateInstallScreen();
    ui::Screen* GetScreen(const std::string& name);
    void ShowScreen(const std::string& name);
    void BindActions(ui::Screen& screen);
    void OnEnterKey();
    void OpenErrorLink();
    void OnLanguageSelected(ui::Selectable* button);
    void ConfirmLanguage();
    void OpenAppPageLink();
    void ReportUiState();
    // Fills the error screen's texts when the code changed; true when it did.
    bool RefreshErrorTexts();
    // The language and error screens change only for input, a closure or a new state: between
    // them the window rests, and nothing on it is looked at again.
    bool StandsStill() const { return uiState == UISTATE_RUNNING_LANGUAGE || uiState == UISTATE_RUNNING_ERROR; }
    // ---- the install form (ui/install_form.cpp) ----
    // The worker's proposal; held back while an interstitial waits for its confirmation.
    void ShowInstallScreen(const InstallScreenInfo& info) override;
    // Fills the form now and asks for the install-form state (a non-empty folder name).
    void ApplyInstallScreen(const InstallScreenInfo& info);
    // `setupMode` allows the required-space note.
    void FillInstallForm(ui::Screen& screen, const InstallScreenInfo& info, bool setupMode);
    void UpdateInstallFormStatus(ui::Screen& screen, int32_t locationError, bool setupMode);
    // The install button (and Enter): the shortcut choice, then the worker continues.
    void SubmitInstallForm();
    // The change link: the folder picker, and a picked location to the worker.
    void ChangeInstallLocation();
    // The interstitial's continue button: applies the held proposal.
    void ContinueInterstitial();
    // Whether the note that the game needs more space may show (the one rule, for the screen's
    // first showing and for every refill).
    bool RequiredSpaceNoteAllowed(bool setupMode) const;

    // The brace-key resolver of every layout text and image name.
    static std::string ResolveText(const std::string& text);

    // ---- any thread ----
    void SetProgress(int32_t zone, float fraction) override;
    void PostClosure(std::function<void()> closure) { closureQueue.Push(std::move(closure)); }
    // The worker's error hand-over, on the GUI thread (the worker posts it as a closure): stores
    // the three fields under the controller lock.
    void SetError(const std::string& code, const std::string& message, bool messageBox) override;
    float GetProgress() const { return progress.load(std::memory_order_relaxed); }
    int32_t GetUiState() const { return uiState; }
    WorkerLink* Worker() const { return worker.get(); }

    // ---- members; the shared flags (quit, done, requested state, invisible, waiting) and the
    // closure queue come from WorkerController ----
    std::shared_ptr<WorkerLink> worker;
    std::atomic<int32_t> progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> progress{0.0f};
    std::string errorCodeText;     // under the controller lock
    std::string errorMessage;      // under the controller lock
    bool messageBoxOnError = false;  // under the controller lock
    std::string statusText;
    std::string folderName;
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens;
    ui::Screen* activeScreen = nullptr;
    std::string activeScreenName;
    int32_t uiState = UISTATE_RUNNING_INVISIBLE;
    uint32_t startTime = 0;
    uint32_t quitTime = 0;
    CRITICAL_SECTION lock;
    std::function<void()> pendingInstallAction;  // under the controller lock
    bool interstitialConfirmed = false;           // under the controller lock
    uint32_t splashDelay = 0;
    // The error code text the error screen shows now.
    std::string shownErrorCode;
    // Counts what may have changed the active screen's look (GUI thread): a new state, closures
    // run, refilled error texts, every tick of a screen that does not stand still, and every
    // message the window gets. The painter looks at the screen again only when it moved.
    uint64_t lookChanges = 0;

private:
    bool ErrorPresent();
    void ShutdownStep();
    static std::string ResolveAt(const std::string& text, int depth);
};

// The controller's millisecond clock (32 bits, wrapping; differences are taken unsigned).
uint32_t ControllerMilliseconds();

}  // namespace Bootstrapper
