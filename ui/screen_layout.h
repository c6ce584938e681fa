// Screen layouts: JSON resources "screen.<name>.json" (type "JSON") turned into ui::Screen
// objects of widgets. A layout is {"screen": [ {"<type>": {properties}}, ... ]} in drawing order.
#pragma once

#include <memory>
#include <string>

#include "ui/selection.h"
#include "ui/widget.h"

namespace ui {

// A new screen named "screen.<name>", never null: empty when the layout is missing or unreadable.
// For "language" the panel "panel" is filled with the string table's locales, each name drawn in
// a face that can show it. The caller owns the screen.
Screen* LoadScreen(const std::string& name);

// Fills `screen` from a layout text. Malformed JSON or a document without a "screen" array leaves
// it empty, silently. Elements that are not objects, name no known type, or whose type member is
// not an object are skipped; a key with a value of the wrong kind is ignored. A selectable naming
// a selector the layout does not define logs "Reference to undefined selector id: <id>" on "Main".
void BuildScreen(Screen& screen, const std::string& layoutText);

// The bytes of the resource `resourceName` + ".json" of type "JSON"; empty when there is none.
std::string LoadScreenJson(const std::string& resourceName);

// True when the program carries "screen.interstitial.json" (type "JSON").
bool InterstitialScreenExists();

// The radio button factory, for the language panel's template (null for a template that is not
// an object).
RadioButton* MakeRadioButton(const json::Object& properties);

}  // namespace ui
