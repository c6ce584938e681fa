/*
 * Loads the setup's settings from a JSON document, by default a resource, and hands them out.
 * Settings::Get returns one shared object and tries the load on each call until one succeeds;
 * after that a call costs only a flag check. Parse fills the fields, going down into one game's
 * object first when the document has a game_map. SettingsAccessor answers from that same shared
 * object. A failed load is logged and not thrown, so a caller may receive settings that are not
 * fully filled.
 */
#include "bootstrapper/settings.h"

#include <windows.h>

#include "bootstrapper/installed_game_locale.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/main_log.h"
#include "json/member_readers.h"
#include "json/reader.h"
#include "ui/resource_data.h"

namespace Bootstrapper {

namespace {

std::string ResourceText(const char16_t* name) {
    DWORD size = 0;
    const void* data = ui::LoadResourceData(nullptr, name, "JSON", &size);
    // Built from pointer and size, so the resource needs no terminating zero; a missing resource
    // gives an empty text.
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

std::string CarriedDocument() { return ResourceText(u"SETTINGS.JSON"); }

bool InterstitialScreenCarried() {
    DWORD size = 0;
    return ui::LoadResourceData(nullptr, u"screen.interstitial.json", "JSON", &size) != nullptr;
}

SettingsAccessor* g_accessor = nullptr;

}  // namespace

Settings& Settings::Get() {
    // The language builds this static once even if several threads arrive together. Loading is
    // kept out of the construction so that it can be repeated after a failure.
    static Settings settings;
    settings.EnsureLoaded();
    return settings;
}

// An empty function as source falls back to the carried resource.
Settings::Settings(DocumentSource source) : source_(source ? std::move(source) : DocumentSource(&CarriedDocument)) {}

void Settings::EnsureLoaded() {
    // Pairs with the release store in Initialize: a thread that sees true here also sees the
    // fields Parse wrote before it.
    if (initialized.load(std::memory_order_acquire)) return;
    // A failed load is repeated by the next caller; two threads never load at once.
    std::lock_guard<std::mutex> guard(loadLock_);
    // Asked again under the lock, since another thread may have finished the load while this one
    // waited. The mutex already gives the ordering, so relaxed is enough.
    if (!initialized.load(std::memory_order_relaxed)) Initialize();
}

void Settings::Initialize() {
    LogMainInfo("Initializing settings");
    bool parsed = false;
    // An exception from the source, the reader or a cast in Parse ends as a failed load and does
    // not reach the caller of Get.
    try {
        json::Object document;
        json::Reader::Read(document, source_());
        parsed = Parse(document);
    } catch (...) {
        parsed = false;
    }
    if (parsed) {
        initialized.store(true, std::memory_order_release);
        LogMainInfo("Successfully initialized settings");
    } else {
        LogMainError("Failed to parse settings");
    }
}

bool Settings::TryGetObject(const json::Object& object, const std::string& name, json::Object& out) {
    const json::Object::const_iterator member = object.Find(name);
    // False means only that the member is absent; a member of another type is left to
    // CastToObject.
    if (member == object.End()) return false;
    out = member->element.CastToObject();
    return true;
}

bool Settings::RequireString(const json::Object& object, const std::string& name, std::string& out) {
    if (json::TryGetString(object, name, out)) return true;
    LogMainInfo("Missing Setting: " + name);
    return false;
}

bool Settings::Parse(const json::Object& object) {
    json::Object gameMap;
    if (TryGetObject(object, "game_map", gameMap)) {
        // One setup for several games: the option `game` (tgm_enus selects tgm) picks the object.
        superstrapper = true;
        std::string game = g_installerCommandLine.game;
        // Cuts at the last underscore, so "a_b_enus" gives "a_b"; a name without one is kept
        // whole.
        const size_t underscore = game.rfind('_');
        if (underscore != std::string::npos) game.resize(underscore);
        // With no game named, the error is logged but the load goes on with the first object of
        // the map; only an empty map fails here.
        if (game.empty()) {
            LogMainError("No required UID specified for settings");
            if (gameMap.Empty()) return false;
            game = gameMap.Begin()->name;
        }
        const json::Object::const_iterator selected = gameMap.Find(game);
        if (selected == gameMap.End() || !selected->element.IsObject()) return false;
        // The game's object is read as a complete document of its own: settings that stand beside
        // game_map are not looked at.
        return Parse(selected->element.CastToObject());
    }

    // The results of these six reads are ignored, so a missing one does not fail the load.
    json::TryGetBool(object, "HasLocaleSpecificUid", HasLocaleSpecificUid);
    json::TryGetBool(object, "IsCindralTool", IsCindralTool);
    json::TryGetBool(object, "IsLauncher", IsLauncher);
    json::TryGetString(object, "DefaultLocale", DefaultLocale);
    json::TryGetString(object, "DefaultRegion", DefaultRegion);
    json::TryGetString(object, "DetermineLocaleType", DetermineLocaleType);
    bool complete = true;
    // Unlike &&, the &= still makes the call after a miss, so one run logs every missing required
    // setting.
    complete &= RequireString(object, "BaseSetupName", BaseSetupName);
    complete &= RequireString(object, "ProductUid", ProductUid);
    complete &= RequireString(object, "ClientProductCode", ClientProductCode);
    complete &= RequireString(object, "ProductCode", ProductCode);

    json::Object resources;
    if (TryGetObject(object, "resource_map", resources)) {
        for (json::Object::const_iterator it = resources.Begin(); it != resources.End(); ++it) {
            // If a name occurs twice, the later value replaces the earlier one.
            resourceMap[it->name] = it->element.CastToString().Value();
        }
    }
    hasInterstitialScreen = InterstitialScreenCarried();
    return complete;
}

SettingsAccessor* SettingsAccessor::Instance() {
    if (!g_accessor) g_accessor = new SettingsAccessor();
    return g_accessor;
}

// Pointers handed out by Instance are invalid after this; the next Instance call creates a new
// object. Calling it with none created is harmless, as deleting null does nothing.
void SettingsAccessor::Destroy() {
    delete g_accessor;
    g_accessor = nullptr;
}

std::string SettingsAccessor::GetProductUid() const { return Settings::Get().ProductUid; }
std::string SettingsAccessor::GetProductCode() const { return Settings::Get().ProductCode; }
std::string SettingsAccessor::GetSetupExecutableName() const { return Settings::Get().BaseSetupName + ".exe"; }

// For a type other than these two, an empty one included, the result is false and the locale stays
// as passed in.
bool SettingsAccessor::DetectInstalledGameLocale(const std::string& gameFolder, std::string& locale) const {
    const std::string& type = Settings::Get().DetermineLocaleType;
    if (type == "pyx") return DetectPyxInstallLocale(gameFolder, locale);
    if (type == "tgm") return DetectTgmInstallLocale(gameFolder, locale);
    return false;
}

// The text is both key and result, and changes only on a hit. The lookup is a single step: with A
// mapped to B and B to C, A becomes B.
bool SettingsAccessor::MapResource(std::string& text) const {
    const Settings& settings = Settings::Get();
    if (settings.resourceMap.empty()) return false;
    const auto entry = settings.resourceMap.find(text);
    if (entry == settings.resourceMap.end()) return false;
    text = entry->second;
    return true;
}

}  // namespace Bootstrapper
