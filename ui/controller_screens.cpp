// The controller's screens: loading and caching, what changes on a screen when it becomes
// active, the language and error screens, the links and the per-state analytics reports.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "foundation/string.h"
#include "log/log.h"
#include "ui/gui_controller.h"
#include "ui/screen_layout.h"
#include "ui/selection.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/widgets.h"

namespace Bootstrapper {
namespace {


// Guards screen loading and the screen cache; taken after the controller lock, never before.
CRITICAL_SECTION& ScreenLock() {
    // A critical section must be initialised once before use, and the first callers may be on
    // different threads; call_once makes the others wait. It is not deleted, so it lasts as long
    // as the process.
    static CRITICAL_SECTION section;
    static std::once_flag once;
    std::call_once(once, [] { InitializeCriticalSection(&section); });
    return section;
}

// Gives null for a null screen, an unknown id and a widget of another type alike, so callers need
// one test and a layout may leave a widget out.
template <class T>
T* FindAs(ui::Screen* screen, const std::string& id) {
    return screen ? dynamic_cast<T*>(screen->Find(id)) : nullptr;
}

void SetVisible(ui::Screen& screen, const char* id, bool visible) {
    if (ui::Layer* widget = screen.Find(id)) widget->visible = visible;
}

// The whole percent the install screen shows for an overall progress: truncated, and held to
// 0 to 100; a progress that is no finite number shows 0 (and an empty bar).
int ShownPercent(float overall) {
    // Tested before the clamp, since std::clamp hands a NaN through and converting that to int is
    // undefined.
    if (!std::isfinite(overall)) return 0;
    // Clamped before the cast, so the value fits an int: 0.559 gives 55.9 and shows 55, and 1.2
    // gives 120 and shows 100.
    return static_cast<int>(std::clamp(static_cast<double>(overall) * 100.0, 0.0, 100.0));
}

}  // namespace

// The lock is held from the lookup through loading and binding, so two threads cannot load the
// same screen twice or see one half set up. The map owns the screens; the returned pointer is
// valid as long as its entry stays there.
ui::Screen* GuiController::GetScreen(const std::string& name) {
    EnterCriticalSection(&ScreenLock());
    auto found = screens.find(name);
    if (found != screens.end()) {
        ui::Screen* screen = found->second.get();
        LeaveCriticalSection(&ScreenLock());
        return screen;
    }
    std::unique_ptr<ui::Screen> loaded(ui::LoadScreen(name));
    // A screen that fails to load is cached as an empty one, so callers never get null, and later
    // calls return the same empty screen without another try.
    if (!loaded) loaded = std::make_unique<ui::Screen>();
    ui::Screen* screen = loaded.get();
    screens.emplace(name, std::move(loaded));
    if (name == "language") {
        if (auto* panel = FindAs<ui::RadioButtonPanel>(screen, "panel"))
            panel->selector.changeCallback = [this](ui::Selectable* s) { OnLanguageSelected(s); };
    }
    BindActions(*screen);
    LeaveCriticalSection(&ScreenLock());
    return screen;
}

// Changes to texts and visibility come before Refresh, because Refresh is what turns a source text
// into the displayed one. The screen becomes the active one after that, and the window is fitted
// last.
void GuiController::ShowScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    if (name == "language") {
        if (auto* button = FindAs<ui::Selectable>(screen, Strings::CurrentLocale())) button->SetSelected(true);
    } else if (name == "splash") {
        if (ui::Layer* note = screen->Find("game_required_space_description"))
            note->visible = note->visible && RequiredSpaceNoteAllowed(worker && worker->IsSetupMode());
        const bool korean = Velmora::String::EqualI(Strings::CurrentLocale().c_str(), "koKR");
        SetVisible(*screen, "uninstall_instructions_header", korean);
        SetVisible(*screen, "uninstall_instructions_border", korean);
        SetVisible(*screen, "uninstall_instructions_description", korean);
        if (korean) {
            if (auto* description = FindAs<ui::Label>(screen, "uninstall_instructions_description"))
                description->sourceText = "{Uninstall_Description_Win}";
        }
    }
    SetVisible(*screen, "mac_close_button", false);
    SetVisible(*screen, "mac_minimize_button", false);
    screen->Refresh();
    activeScreenName = name;
    activeScreen = screen;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "Active screen changed: " << name;
    if (name == "language") GetControllerServices().SendPageView("/install/language-selection/");
    FitWindowToScreen();
}

// The error code marks what the screen shows: while it is unchanged nothing is touched and the
// result is false. Otherwise the texts are rebuilt, and lookChanges is raised along with the true
// result.
bool GuiController::RefreshErrorTexts() {
    // Called with the controller lock held.
    if (shownErrorCode == errorCodeText) return false;
    // GetScreen takes the screen lock while the controller lock is held, which is the permitted
    // order.
    ui::Screen* screen = GetScreen("error");
    if (auto* text = FindAs<ui::Label>(screen, "error_text")) text->displayedText = errorMessage;
    if (auto* link = FindAs<ui::Link>(screen, "error_link")) {
        // The joiner is the locale's own ("%s: %s" in English; French sets a space before the colon).
        link->displayedText =
            Strings::FormatLocalized("Error_Link_Format", Strings::Localize("Error_Link_Label").c_str(), errorCodeText.c_str());
        const std::string locale = worker ? worker->LocatorLocale() : Strings::CurrentLocale();
        // Both path segments are encoded: the code text may be the agent's own text.
        link->resolvedUrl =
            GetControllerServices().FormatErrorLink(EncodePathSegment(locale), EncodePathSegment(errorCodeText));
    }
    shownErrorCode = errorCodeText;
    ++lookChanges;
    return true;
}

// The screen is fetched before the controller lock is taken, and the code is copied under it, so
// neither the report nor the browser start holds up other threads. The report is sent even for an
// empty code; the browser needs a code and a URL.
void GuiController::OpenErrorLink() {
    auto* link = FindAs<ui::Link>(GetScreen("error"), "error_link");
    if (!link) return;
    EnterCriticalSection(&lock);
    const std::string code = errorCodeText;
    LeaveCriticalSection(&lock);
    GetControllerServices().ReportError(1, code, "");
    if (!code.empty() && !link->resolvedUrl.empty()) GetControllerServices().OpenInBrowser(link->resolvedUrl);
}

// A button that is not selected is ignored, so a change that reports a deselection does not set
// its locale. The locale and the font face are changed before Refresh, which reads both.
void GuiController::OnLanguageSelected(ui::Selectable* button) {
    if (!button || !button->selected) return;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_DEBUG) << "Selected language: " << button->value;
    Strings::SetLocale(button->value.c_str());
    ui::RefreshFontFace();
    SetWindowTitle();
    if (activeScreen) activeScreen->Refresh();
}

void GuiController::ConfirmLanguage() {
    SetUiState(UISTATE_RUNNING_BOOTSTRAP);
    const std::string locale = Strings::CurrentLocale();
    GetControllerServices().WriteMakerRegistryValue("Launcher", "Locale", locale);
    // The worker gets the locale before its next state, so the environment check does not start
    // with the old one. The registry value is written with or without a worker.
    if (worker) {
        worker->SetLocale(locale);
        worker->SetNextState(kWorkerStateCheckEnvironment);
    }
}

void GuiController::OpenAppPageLink() {
    const std::string locale = worker ? worker->LocatorLocale() : Strings::CurrentLocale();
    GetControllerServices().OpenInBrowser("https://" + GetControllerServices().RedirectHost() + "/App/" +
                                          EncodePathSegment(locale) + "/setup/app");
}

// Widgets are looked up on the active screen at each call, and missing ones are skipped. The bar
// gets the progress as a fraction and the label a whole percent: 0.5 fills half and shows 50. In
// ZONE_DONE the bar is hidden and the label announces the launch.
void GuiController::UpdateInstallScreen() {
    ui::Screen* screen = activeScreen;
    const float overall = GetProgress();
    auto* bar = FindAs<ui::Progress>(screen, "install_progress");
    auto* percent = FindAs<ui::Label>(screen, "install_progress_text");
    auto* zoneText = FindAs<ui::Label>(screen, "install_zone_text");
    if (bar) bar->fraction = std::isfinite(overall) ? overall : 0.0f;
    if (GetProgressZone() == ZONE_DONE) {
        if (zoneText) zoneText->displayedText.clear();
        if (bar) bar->visible = false;
        if (percent) percent->displayedText = Strings::Localize("Launching_Client");
    } else {
        if (zoneText) zoneText->displayedText = statusText;
        if (percent)
            percent->displayedText =
                Strings::FormatLocalized("Installing_App", ShownPercent(overall));
    }
}

// Called for the current uiState; states without a case send nothing. The interstitial sends its
// conversion report just when there is a game map, then the common one in either case.
void GuiController::ReportUiState() {
    ControllerServices& services = GetControllerServices();
    switch (uiState) {
    case UISTATE_RUNNING_INTERSTITIAL:
        if (services.HasGameMap())
            services.SendInstallReport("install-conversion-interstitial", "install/conversion/interstitial", -1, -1);
        services.SendInstallReport("install-qdra", "install/qdra", -1, -1);
        break;
    case UISTATE_RUNNING_INSTALL_INIT:
        // Without a worker both version numbers are reported as -1, the value the other install
        // reports pass too.
        services.SendInstallReport("install-landing", "install/landing",
                                   worker ? worker->GetInstalledAgentVersion(1) : -1,
                                   worker ? worker->GetInstalledAgentVersion(2) : -1);
        break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
        services.SendInstallReport("install-qdra", "install/qdra", -1, -1);
        break;
    case UISTATE_RUNNING_ERROR: {
        // The lock covers the copy of the code alone; the report goes out after its release. It
        // passes 0 as its first argument, where OpenErrorLink passes 1.
        EnterCriticalSection(&lock);
        const std::string code = errorCodeText;
        LeaveCriticalSection(&lock);
        services.ReportError(0, code, "");
        break;
    }
    case UISTATE_SHUTDOWN:
        services.EndSession();
        break;
    default:
        break;
    }
}

}  // namespace Bootstrapper
