// Layout widgets name what they do with an action string; a newly loaded screen's actions are
// bound here to controller operations, by the FNV-1a hash of the string.
#include "foundation/hash.h"
#include "ui/gui_controller.h"
#include "ui/screen_actions.h"
#include "ui/selection.h"
#include "ui/widgets.h"

namespace Bootstrapper {
namespace {

// The widget class a row expects; BindActions confirms it with a dynamic_cast before it sets a
// callback.
enum class Kind { kFrame, kButton, kLink, kSelector };

// The lambdas capture nothing, so they convert to plain function pointers and get the controller
// as an argument when the widget fires.
struct ActionRow {
    const char* name;
    Kind kind;
    void (*run)(GuiController&);
};

// Frames get the drag row separately: their callback carries the pointer position.
const ActionRow kActions[] = {
    {"exit", Kind::kButton, [](GuiController& c) { c.RequestQuit(); }},
    {"minimize", Kind::kButton, [](GuiController& c) { c.Minimize(); }},
    {"install", Kind::kButton, [](GuiController& c) { c.SubmitInstallForm(); }},
    {"change_qdra", Kind::kLink, [](GuiController& c) { c.ChangeInstallLocation(); }},
    {"click_error_link", Kind::kLink, [](GuiController& c) { c.OpenErrorLink(); }},
    {"selected_language", Kind::kButton, [](GuiController& c) { c.ConfirmLanguage(); }},
    {kActionContinueInstall, Kind::kButton, [](GuiController& c) { c.ContinueInterstitial(); }},
    {kActionOpenAppPage, Kind::kLink, [](GuiController& c) { c.OpenAppPageLink(); }},
};

}  // namespace

// Goes through the screen's widgets once and gives those with a known action a callback into this
// controller. An unknown action matches no row and leaves the widget without one.
void GuiController::BindActions(ui::Screen& screen) {
    static const uint32_t drag = Velmora::Hash::Fnv1a32("drag");
    static const uint32_t changeLanguage = Velmora::Hash::Fnv1a32(kActionChangeLanguage);
    GuiController* controller = this;  // outlives its screens: it destroys them first
    for (ui::Layer* widget : screen.widgets) {
        if (widget->action.empty()) continue;
        const uint32_t hash = Velmora::Hash::Fnv1a32(widget->action.c_str());
        if (hash == drag) {
            // A drag action on a widget that is not a Frame binds nothing, and the continue keeps
            // it from reaching the table.
            if (auto* frame = dynamic_cast<ui::Frame*>(widget))
                frame->moveCallback = [controller](float x, float y) { controller->BeginDrag(x, y); };
            continue;
        }
        if (hash == changeLanguage) {
            if (auto* selector = dynamic_cast<ui::Selector*>(widget))
                selector->changeCallback = [controller](ui::Selectable* s) { controller->OnLanguageSelected(s); };
            continue;
        }
        for (const ActionRow& row : kActions) {
            if (Velmora::Hash::Fnv1a32(row.name) != hash) continue;
            // Copied out so that the callback captures the function pointer by value and does not
            // refer to the loop's row.
            auto run = row.run;
            if (row.kind == Kind::kButton) {
                if (auto* button = dynamic_cast<ui::Button*>(widget))
                    button->clickCallback = [controller, run](ui::Button*) { run(*controller); };
            } else if (row.kind == Kind::kLink) {
                if (auto* link = dynamic_cast<ui::Link*>(widget))
                    link->clickCallback = [controller, run](ui::Link*) { run(*controller); };
            }
            break;
        }
    }
}

// Enter acts on two screens, compared by short name without the "screen." prefix that LoadScreen
// puts into Screen::name; on others it does nothing.
void GuiController::OnEnterKey() {
    if (!activeScreen) return;
    if (activeScreenName == "error") {
        RequestQuit();
    } else if (activeScreenName == "splash") {
        auto* install = dynamic_cast<ui::Button*>(activeScreen->Find("install_button"));
        // Enter runs the same operation as the "install" action, so a missing or disabled button
        // has to block it here as well.
        if (install && install->state != ui::Button::kDisabled) SubmitInstallForm();
    }
}

}  // namespace Bootstrapper
