// Action names of layout widgets that no shipped layout uses yet; each one's FNV-1a hash is the
// dispatch value the controller compares.
#pragma once

namespace Bootstrapper {

// Button: the interstitial's continue (hash 0x33A0A8F4).
constexpr const char* kActionContinueInstall = "continue_install";
// Selector: the language choice (hash 0x20B405A4).
constexpr const char* kActionChangeLanguage = "change_language";
// Link: the platform application's page. The name of the historical value 0x2D62F444 is not
// known, so the binding compares with this name's own hash.
constexpr const char* kActionOpenAppPage = "open_app_page";

}  // namespace Bootstrapper
