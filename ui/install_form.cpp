// The install form on the "splash" screen: the worker's proposed location with its change link,
// the space needed and free, the note about the game's space, one notice line, the shortcut
// check box and the install button. An interstitial layout, when the program carries one, is
// confirmed before the form is shown.
#include "log/log.h"
#include "ui/gui_controller.h"
#include "ui/selection.h"
#include "ui/strings.h"
#include "ui/widgets.h"

namespace Bootstrapper {
namespace {

// What the agent's verdict on a location means for the form.
enum LocationKind { kUsable = 0, kSpace = 1, kLocation = 2, kOther = 3 };

LocationKind Classify(int32_t error, const char** notice) {
    *notice = nullptr;
    switch (error) {
    case 0:
        return kUsable;
    case 801:
        *notice = "Notice_InsufficientSpace";
        return kSpace;
    case 800:
    case 804:
    case 805:
    case 806:
        *notice = "Notice_InvalidInstallFolder";
        return kLocation;
    case 808:
        *notice = "Notice_InvalidFolderName";
        return kLocation;
    default:
        return kOther;  // the agent's own meaning; the location is unusable, without a notice
    }
}

template <class T>
T* FindAs(ui::Screen& screen, const char* id) {
    return dynamic_cast<T*>(screen.Find(id));
}

// The text stays when the screen is refreshed as it becomes active: the refresh translates the
// source text again.
void SetText(ui::Label* label, const std::string& source, const std::string& shown) {
    if (!label) return;
    label->sourceText = source;
    label->displayedText = shown;
}

}  // namespace

bool GuiController::RequiredSpaceNoteAllowed(bool setupMode) const {
    const ControllerServices& services = GetControllerServices();
    return setupMode && !services.IsCindralTool() && !services.HasGameMap();
}

void GuiController::ShowInstallScreen(const InstallScreenInfo& info) {
    if (GetControllerServices().HasInterstitial()) {
        EnterCriticalSection(&lock);
        if (!interstitialConfirmed) {
            pendingInstallAction = [this, info] { ApplyInstallScreen(info); };
            if (uiState < UISTATE_RUNNING_INTERSTITIAL)
                requestedUiState.store(UISTATE_RUNNING_INTERSTITIAL, std::memory_order_release);
            LeaveCriticalSection(&lock);
            return;
        }
        LeaveCriticalSection(&lock);
    }
    ApplyInstallScreen(info);
}

void GuiController::ApplyInstallScreen(const InstallScreenInfo& info) {
    EnterCriticalSection(&lock);
    folderName = info.folderName;
    ui::Screen* screen = GetScreen("splash");
    FillInstallForm(*screen, info, worker && worker->IsSetupMode());
    if (!folderName.empty() && uiState < UISTATE_RUNNING_INSTALL_INIT)
        requestedUiState.store(UISTATE_RUNNING_INSTALL_INIT, std::memory_order_release);
    LeaveCriticalSection(&lock);
}

void GuiController::FillInstallForm(ui::Screen& screen, const InstallScreenInfo& info, bool setupMode) {
    SetText(FindAs<ui::Label>(screen, "qdra_install_location"), info.displayLocation, info.displayLocation);
    const std::string required = Strings::FormatByteSize(info.requiredSpace);
    const std::string available = Strings::FormatByteSize(GetControllerServices().AvailableDiskSpace(info.location));
    const std::string space = Strings::FormatLocalized("Install_Space_Requirements", required.c_str(), available.c_str());
    SetText(FindAs<ui::Label>(screen, "qdra_install_space"), space, space);
    UpdateInstallFormStatus(screen, info.locationError, setupMode);
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_DEBUG) << "UpdateInstallStatus";
}

void GuiController::UpdateInstallFormStatus(ui::Screen& screen, int32_t locationError, bool setupMode) {
    const char* notice = nullptr;
    const LocationKind kind = Classify(locationError, &notice);
    auto* error = FindAs<ui::Label>(screen, "install_form_error");
    if (notice) SetText(error, std::string("{") + notice + "}", Strings::Localize(notice));
    if (error) error->visible = notice != nullptr;
    if (auto* space = FindAs<ui::Status>(screen, "qdra_install_space")) space->alternate = kind == kSpace;
    if (auto* location = FindAs<ui::Status>(screen, "qdra_install_location")) location->alternate = kind == kLocation;
    if (ui::Layer* note = screen.Find("game_required_space_description"))
        note->visible = kind == kUsable && RequiredSpaceNoteAllowed(setupMode);
    if (auto* install = FindAs<ui::Button>(screen, "install_button")) {
        if (kind != kUsable)
            install->state = ui::Button::kDisabled;
        else if (install->state == ui::Button::kDisabled)
            install->state = ui::Button::kUp;
    }
}

void GuiController::SubmitInstallForm() {
    ui::Screen* screen = GetScreen("splash");
    auto* box = FindAs<ui::Checkbox>(*screen, "qdra_shortcut_checkbox");
    const bool shortcuts = box && box->selected;
    if (!worker) return;
    if (worker->HasInstallContext()) worker->SetCreateShortcuts(shortcuts);
    worker->FinishInstallConfiguration();
}

void GuiController::ChangeInstallLocation() {
    EnterCriticalSection(&lock);
    auto* shown = FindAs<ui::Label>(*GetScreen("splash"), "qdra_install_location");
    std::string location = shown ? shown->displayedText : std::string();
    const std::string name = folderName;
    LeaveCriticalSection(&lock);
    // The dialog is modal and runs its own message loop: never under the lock.
    if (!ChooseFolder(location, name)) return;
    if (worker && worker->HasInstallContext()) worker->SetInstallLocation(location);
}

void GuiController::ContinueInterstitial() {
    EnterCriticalSection(&lock);
    interstitialConfirmed = true;
    const std::function<void()> action = pendingInstallAction;  // it stays stored
    LeaveCriticalSection(&lock);
    if (action) action();
}

}  // namespace Bootstrapper
