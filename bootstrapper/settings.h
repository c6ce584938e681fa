// The settings document of this setup build: the JSON resource "SETTINGS.JSON" (type "JSON")
// carried in the executable. It names the product codes and uids the setup works with, the base
// name of the setup executable, how an installed game's locale is detected, optional defaults and
// mode switches, and a table redirecting user-interface resources and string keys. One build may
// serve several games: then a `game_map` holds one settings object per game, chosen by the
// option `game`.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "json/elements.h"

namespace Bootstrapper {

class Settings {
public:
    // Where the document's text comes from: by default the program's own resource (empty when
    // there is none).
    using DocumentSource = std::function<std::string()>;

    // The process-wide settings, loaded first while they are not loaded yet (every call loads
    // again until one load succeeds; concurrent first calls load once, one after the other).
    // Always returns the object, loaded or not. Never throws.
    static Settings& Get();

    // An empty settings object reading its document from `source` (the process-wide one reads
    // the resource). Not copyable.
    explicit Settings(DocumentSource source = DocumentSource());
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Loads when not loaded yet, serialised with every other call on this object.
    void EnsureLoaded();

    // Logs "Initializing settings", reads and parses the document, and on success sets
    // `initialized` and logs "Successfully initialized settings"; otherwise logs "Failed to parse
    // settings" (error level) and leaves `initialized` clear, with whatever fields were stored.
    // Catches every exception.
    void Initialize();

    // Parses one settings object into the fields; true when no required key was missing. With a
    // `game_map` member, parses the member the option `game` selects instead (see the .cpp).
    // Throws json::Exception "Bad cast" when `game_map` or `resource_map` is no object or a
    // `resource_map` value is no string.
    bool Parse(const json::Object& object);

    // The member `name` as an object into `out`; false when absent. Throws json::Exception "Bad
    // cast" when present with another type.
    static bool TryGetObject(const json::Object& object, const std::string& name, json::Object& out);
    // The member `name` when it is a string; otherwise logs "Missing Setting: <name>" (info) and
    // returns false with `out` unchanged.
    static bool RequireString(const json::Object& object, const std::string& name, std::string& out);

    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string ClientProductCode;
    std::string DetermineLocaleType;
    std::string ProductCode;
    bool HasLocaleSpecificUid = false;
    bool hasInterstitialScreen = false;  // the layout "screen.interstitial.json" is carried
    bool IsCindralTool = false;
    bool superstrapper = false;  // the document holds a `game_map`
    bool IsLauncher = false;
    std::atomic<bool> initialized{false};
    std::unordered_map<std::string, std::string> resourceMap;

private:
    DocumentSource source_;
    std::mutex loadLock_;
};

// Derived values of the settings that several parts of the setup need. Holds no data.
class SettingsAccessor {
public:
    // The single instance, made by the first call (the first call comes from the main thread
    // while the user interface is built); Destroy deletes it.
    static SettingsAccessor* Instance();
    static void Destroy();

    std::string GetProductUid() const;
    std::string GetProductCode() const;
    // BaseSetupName + ".exe".
    std::string GetSetupExecutableName() const;
    // Runs the installed-game locale detection that DetermineLocaleType names ("tgm" or "pyx",
    // exactly) on the game's folder; false without detection for any other value.
    bool DetectInstalledGameLocale(const std::string& gameFolder, std::string& locale) const;
    // Replaces `text` by its resource-map entry and returns true; false (text unchanged) when
    // the map has none.
    bool MapResource(std::string& text) const;
};

}  // namespace Bootstrapper
