// The localized string table: the program's user-visible texts in fifteen locales, loaded once
// from the resource "STRINGS.BIN" (type "STRINGS") before the process entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Bootstrapper {

class Strings {
public:
    // Builds the table from the program's resource, then makes the user-interface locale (from
    // GetUserDefaultLangID) current. A missing or malformed resource gives the safe empty table:
    // every key localizes to "{key}", every locale query answers "enUS". Runs from a static
    // initialiser; may be called again (tests).
    static void Load();
    // As Load, from table bytes the caller keeps alive for as long as the table is used. False
    // when the bytes are not a valid table (the safe empty table is then in place).
    static bool LoadFromMemory(const void* data, size_t size);

    // The current locale's value of the key, or "{key}" when the table has no such key.
    static std::string Localize(const std::string& key);
    // Makes the locale that `name` resolves to current (see ResolveLocale).
    static void SetLocale(const char* name);
    // The code of the locale for `name`: the locale of that code (case-sensitive), else the
    // alias's locale, else the user-interface locale when there is one, else "enUS".
    static std::string ResolveLocale(const char* name);
    // The region tag of the locale ResolveLocale picks: "CN" for zhCN, else empty.
    static std::string GetLocaleRegion(const char* name);
    // The first face of the locale's font list that is installed (ui::IsFontInstalled), or empty
    // when the locale (looked up exactly, no alias) has no list or none of its faces is installed.
    static std::string GetLocaleFontFace(const char* code);
    // The byte count as a localized size text: units of 1000 up to TB, three significant digits,
    // the locale's decimal comma ("1,50 MB").
    static std::string FormatByteSize(uint64_t bytes);
    // The key's value used as printf format for the arguments, cut to 1023 bytes. The arguments
    // must match the conversions of the key's enUS text (the table guarantees every locale has
    // the same conversions).
    static std::string FormatLocalized(const char* key, ...);
    // The locale chosen from the Windows language id (an exact id beats a primary-language
    // match), or empty when none matches.
    static std::string GetUserInterfaceLocale();

    // The current locale's code.
    static const std::string& CurrentLocale();
    // The user-interface locale chosen at load.
    static const std::string& UserInterfaceLocale();
    // The locale codes in record order, and their native display names.
    static const std::vector<std::string>& LocaleCodes();
    static const std::map<std::string, std::string>& DisplayNames();
    // Whether the current locale writes a decimal comma.
    static bool UsesDecimalComma();
};

}  // namespace Bootstrapper

namespace ui {

// True when a font family of that name (UTF-8; at most 31 UTF-16 characters are compared) is
// installed: EnumFontFamiliesExW with DEFAULT_CHARSET on the screen's device context calls back
// at least once. Fonts the program added from memory are private and do not count.
bool IsFontInstalled(const std::string& face);
// Reads the list of installed fonts that the first IsFontInstalled would read (the language
// screen asks for a face of every language): done while the thread would wait anyway.
void PrepareFontChecks();

}  // namespace ui
