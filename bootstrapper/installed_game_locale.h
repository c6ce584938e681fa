// The language of a game that is already installed, for a setup that finds no locale elsewhere.
// Two detections exist, one per game family; the settings' DetermineLocaleType chooses one:
// "tgm" reads the game's own configuration files and language folders, "pyx" the product locale
// file of another of the maker's games. Nothing is logged and nothing throws: a missing folder,
// file or archive entry, an unreadable file or a text naming no known locale only makes a step
// find nothing, and the next step runs. The output locale is written only on success.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace Bootstrapper {

// The known locales of a family, in search order.
using LocaleTable = std::array<const char*, 15>;
extern const LocaleTable kTgmLocales;
extern const LocaleTable kPyxLocales;

// Names of the "tgm" family's files and folders.
inline constexpr const char* kTgmConfigFolder = "WTF";
inline constexpr const char* kTgmRunOncePattern = "RunOnce*.wtf";
inline constexpr const char* kTgmConfigPattern = "Config*.wtf";
inline constexpr const char* kTgmDataFolder = "Data";
// The run-once files of the game's two latest expansions come before the launcher's and the
// installer's. The game names them "runonce-<expansion code>.wtf".
inline constexpr const char* kRunOnceFirstExpansion = "runonce-tx2.wtf";
inline constexpr const char* kRunOnceSecondExpansion = "runonce-tx1.wtf";

// The layout of the "pyx" game: its core data archive (holding "ProductLocale.txt"), and its
// locale asset files "<asset folder>\<locale><extension>", each relative to the game folder.
inline constexpr const char* kPyxCoreArchive = "Data\\Core.tvx";
inline constexpr const char* kPyxProductLocaleEntry = "ProductLocale.txt";
inline constexpr const char* kPyxLocaleAssetFolder = "Data\\Locales";
inline constexpr const char* kPyxLocaleAssetExtension = ".tvx";

// The first entry of the table equal to candidate without regard to case, written as the table
// writes it; false when none is.
bool MatchKnownLocale(const LocaleTable& table, const std::string& candidate, std::string& locale);

// "tgm": run-once files by priority, then configuration files in listing order, then a folder
// "Data\<locale>" in table order. True with the locale when a step finds one.
bool DetectTgmInstallLocale(const std::string& gameFolder, std::string& locale);
// "pyx": the core archive's "ProductLocale.txt", then a locale asset file in table order.
bool DetectPyxInstallLocale(const std::string& gameFolder, std::string& locale);

// ---- the steps ----

// The known locale of the first locale line in a configuration file's text, searched up to its
// first NUL byte.
bool FindLocaleInConfigText(const char* text, size_t length, std::string& locale);
// The locale text of a "ProductLocale.txt": the first 4 characters after a UTF-16 little-endian
// byte-order mark (FF FE), converted to UTF-8, else the first 4 bytes; shorter data gives less.
std::string ProductLocaleCandidate(const void* data, size_t size);

// The files of gameFolder\WTF that match pattern ('*', '?', '\' escapes, case-insensitive),
// ordered by `before` (stably) when given, else as the folder lists them; the first one whose
// locale line names a known locale gives the result.
using FileNameOrdering = bool (*)(const std::string& first, const std::string& second);
bool FindLocaleInWtfFiles(const std::string& gameFolder, const char* pattern, std::string& locale,
                          FileNameOrdering before = nullptr);
// Whether run-once file `first` comes before `second`: names in the priority table by rank, all
// of them before every other name.
bool CompareRunOnceFiles(const std::string& first, const std::string& second);
// The locale of the first line SET locale "xxYY" of folder\fileName, when it is a known one.
bool ReadLocaleFromConfigFile(const std::string& folder, const std::string& fileName, std::string& locale);
// The first locale of the "tgm" table with a folder gameFolder\Data\<locale>.
bool FindLocaleDataFolder(const std::string& gameFolder, std::string& locale);
// The locale of the core archive's "ProductLocale.txt": 4 UTF-16 characters after a
// little-endian byte-order mark, else 4 bytes.
bool ReadProductLocaleFromArchive(const std::string& gameFolder, std::string& locale);
// The first locale of the "pyx" table whose asset file exists.
bool FindLocaleAssetFile(const std::string& gameFolder, std::string& locale);

}  // namespace Bootstrapper
