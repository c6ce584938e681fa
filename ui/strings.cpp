/*
 * Serves localized texts from a binary table and formats numbers and sizes with them. Loading
 * validates and indexes the table bytes, or falls back to an empty state, then chooses the
 * user-interface locale and makes it current. Lookups share one State: a key gives an index, and
 * the current locale's offset table turns that index into a text. The State points into the table
 * bytes, so they must outlive it, and it has no lock, so a reload or locale change must not
 * overlap other calls. Font queries ask Windows which listed face is installed.
 */
#include "ui/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "ui/resource_data.h"
#include "ui/utf16.h"

namespace Bootstrapper {
namespace {

constexpr size_t kHeaderSize = 0x1C;
constexpr size_t kRecordSize = 16;
constexpr size_t kAliasSize = 8;
constexpr size_t kFormatBuffer = 1024;

struct LocaleRecord {
    const uint8_t* bytes;       // the 16-byte record in the resource
    const uint8_t* valueTable;  // its value table
    std::string code;
    std::string region;
    bool decimalComma;
    unsigned firstLanguageId;
    unsigned languageIdCount;
};

// Both `locales` and `current` hold pointers into `records`, so that vector must not grow once
// they are set, and a copied State would still point into its source. The language ids are
// pointers into `data` and need those bytes alive.
struct State {
    const uint8_t* data = nullptr;  // the locked resource; not copied
    size_t size = 0;
    unsigned keyCount = 0;
    std::vector<LocaleRecord> records;
    const LocaleRecord* current = nullptr;
    std::map<std::string, unsigned> keyIndex;
    std::map<std::string, std::string> aliases;
    std::map<std::string, std::vector<std::string>> fonts;
    std::map<std::string, const LocaleRecord*> locales;
    std::string currentLocale;
    std::string userInterfaceLocale;
    std::vector<std::string> localeCodes;
    std::map<std::string, std::string> displayNames;
    std::vector<const char*> languageIds;
};

void LoadInto(State& s, const void* data, size_t size, bool* valid);

// The table, loaded on first use: whichever static initialiser asks first finds it loaded.
State& TheState() {
    // The lambda hands its own State to LoadInto, because calling TheState() from inside this
    // initialiser would re-enter it. LoadInto and the helpers below it must therefore keep working
    // on the State they are given.
    static State* state = [] {
        auto* s = new State;  // read by static destructors of other units too
        DWORD size = 0;
        const void* data = ui::LoadResourceData(nullptr, u"STRINGS.BIN", "STRINGS", &size);
        LoadInto(*s, data, size, nullptr);
        return s;
    }();
    return *state;
}

// Reads byte by byte, low byte first, so the address needs no alignment: 34 12 gives 0x1234. The
// caller checks the bounds.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// The NUL-terminated string at `offset`, or null when it does not end inside the table.
const char* StringAt(const uint8_t* data, size_t size, size_t offset) {
    if (offset >= size) return nullptr;
    const void* end = std::memchr(data + offset, 0, size - offset);
    return end ? reinterpret_cast<const char*>(data + offset) : nullptr;
}

// The printf conversions of a value ("%%" included), in order; false for a '%' that starts no
// conversion, for "%n" and for '*' (an argument the caller does not pass).
bool Conversions(const char* text, std::string& out) {
    // The text of each conversion is kept whole, flags and width included, so "%5d" and "%d" count
    // as different. For "(%d%%)" the result is "%d", a separator, "%%" and a separator.
    out.clear();
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        const char* start = p++;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        // These prefixes are taken as a unit; the loop below would accept the I, stop at the digit
        // and make the conversion look invalid.
        if (std::strncmp(p, "I64", 3) == 0 || std::strncmp(p, "I32", 3) == 0) {
            p += 3;
        } else {
            while (*p && std::strchr("hlLzjtI", *p)) ++p;
        }
        // The end of the text is tested first because strchr also finds the terminating NUL and
        // would accept a lone '%' at the end.
        if (*p == '\0' || !std::strchr("diouxXeEfgGcsp%", *p)) return false;
        out.append(start, size_t(p - start + 1));
        out.push_back('\x1f');
    }
    return true;
}

void Reset(State& s) { s = State(); }

// Validates and indexes the table; false leaves the safe empty table.
bool Index(State& s, const uint8_t* data, size_t size) {
    if (!data || size < kHeaderSize || std::memcmp(data, "Str\0", 4) != 0 || U32(data + 4) != 1) return false;
    const size_t languageIdsAt = U32(data + 0x08);
    const size_t namesAt = U32(data + 0x0C);
    const size_t fontsAt = U32(data + 0x10);
    const size_t keyCount = U32(data + 0x14);
    const size_t localeCount = U16(data + 0x18);
    const size_t aliasCount = U16(data + 0x1A);
    const size_t keyOffsetsAt = kHeaderSize + kRecordSize * localeCount + kAliasSize * aliasCount;
    // The records and aliases lie before the key offsets, so this one bound covers them too, and
    // the loops below read them without further checks. With 15 locales, 3 aliases and 37 keys the
    // offsets start at 28 + 240 + 24 = 292 and end at 366.
    if (keyCount > 0xFFFF || keyOffsetsAt + 2 * keyCount > size) return false;
    s.data = data;
    s.size = size;
    s.keyCount = unsigned(keyCount);

    // Language ids: as many strings as the records own; each record's range must lie inside.
    unsigned entries = 0;
    // Byte 14 of a record is its language id count, read here before the records themselves are
    // parsed below.
    for (size_t i = 0; i < localeCount; ++i) entries += data[kHeaderSize + kRecordSize * i + 14];
    size_t at = languageIdsAt;
    for (unsigned i = 0; i < entries; ++i) {
        const char* id = StringAt(data, size, at);
        if (!id) return false;
        s.languageIds.push_back(id);
        at += std::strlen(id) + 1;
    }
    at = namesAt;
    for (size_t i = 0; i < localeCount; ++i) {
        const uint8_t* rec = data + kHeaderSize + kRecordSize * i;
        LocaleRecord record{};
        record.bytes = rec;
        const size_t tableAt = U32(rec);
        if (tableAt + 2 * keyCount > size) return false;
        record.valueTable = data + tableAt;
        const void* codeEnd = std::memchr(rec + 4, 0, 8);
        if (!codeEnd) return false;
        record.code.assign(reinterpret_cast<const char*>(rec + 4));
        // A four-character code has its NUL at byte 8, which leaves bytes 9 to 11 for the region.
        // Byte 11 must be zero to end it, so a region has at most two characters.
        if (record.code.size() == 4 && rec[11] == 0) record.region.assign(reinterpret_cast<const char*>(rec + 9));
        record.decimalComma = rec[12] != 0;
        record.firstLanguageId = rec[13];
        record.languageIdCount = rec[14];
        if (record.firstLanguageId + record.languageIdCount > entries) return false;
        for (size_t k = 0; k < keyCount; ++k) {
            // Value offsets count from the start of the locale's own table, not from the start of
            // the data. Checking them here is what lets Localize build a string without a bounds
            // check.
            if (!StringAt(data, size, tableAt + U16(record.valueTable + 2 * k))) return false;
        }
        const char* name = StringAt(data, size, at);
        if (!name) return false;
        at += std::strlen(name) + 1;
        s.records.push_back(record);
        s.displayNames.emplace(record.code, name);
    }
    // A separate pass, because addresses taken while the loop above was still appending would
    // dangle as soon as the vector reallocated.
    for (const LocaleRecord& record : s.records) {
        if (s.locales.count(record.code)) continue;  // the first record of a code wins
        s.locales[record.code] = &record;
        s.localeCodes.push_back(record.code);
    }
    for (size_t i = 0; i < aliasCount; ++i) {
        const char* alias = reinterpret_cast<const char*>(data + kHeaderSize + kRecordSize * localeCount + kAliasSize * i);
        // Alias and target are four bytes each with no NUL between them, hence the explicit
        // lengths.
        s.aliases[std::string(alias, 4)] = std::string(alias + 4, 4);
    }
    for (size_t k = 0; k < keyCount; ++k) {
        const char* key = StringAt(data, size, U16(data + keyOffsetsAt + 2 * k));
        if (!key) return false;
        s.keyIndex.emplace(key, unsigned(k));
    }
    at = fontsAt;
    // Each entry is a locale code followed by its faces. An empty string ends the faces, and an
    // empty code ends the whole list.
    while (true) {
        const char* code = StringAt(data, size, at);
        if (!code) return false;
        at += std::strlen(code) + 1;
        if (*code == '\0') break;
        std::vector<std::string> faces;
        while (true) {
            const char* face = StringAt(data, size, at);
            if (!face) return false;
            at += std::strlen(face) + 1;
            if (*face == '\0') break;
            faces.emplace_back(face);
        }
        s.fonts[code] = std::move(faces);
    }
    // Values are printf formats: every locale must have the enUS conversions of each key, and the
    // byte-size units exactly one "%s".
    auto english = s.locales.find("enUS");
    // Holds the enUS conversions by key index. Without an enUS locale they stay empty, and the
    // last loop then accepts only values that have no conversions.
    std::vector<std::string> reference(keyCount);
    for (size_t k = 0; k < keyCount; ++k) {
        if (english == s.locales.end()) break;
        const LocaleRecord& r = *english->second;
        if (!Conversions(reinterpret_cast<const char*>(r.valueTable + U16(r.valueTable + 2 * k)), reference[k])) return false;
    }
    for (const char* unit : {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"}) {
        auto found = s.keyIndex.find(unit);
        // FormatByteSize passes exactly one string to these keys, so any other conversion would
        // read a wrong argument.
        if (found != s.keyIndex.end() && english != s.locales.end() && reference[found->second] != "%s\x1f") return false;
    }
    for (const LocaleRecord& r : s.records) {
        for (size_t k = 0; k < keyCount; ++k) {
            std::string signature;
            if (!Conversions(reinterpret_cast<const char*>(r.valueTable + U16(r.valueTable + 2 * k)), signature)) return false;
            if (english != s.locales.end() && signature != reference[k]) return false;
            if (english == s.locales.end() && !signature.empty()) return false;  // nothing to check against
        }
    }
    return true;
}

// The record for a name, in the order code, alias, user-interface locale, "enUS"; null (with the
// code in `code`) when the table has no such locale.
const LocaleRecord* FindLocaleRecord(const State& s, const char* name, std::string& code) {
    // Null is treated as an empty name and, like an unknown one, normally ends at the fallback
    // below.
    const std::string wanted = name ? name : "";
    auto found = s.locales.find(wanted);
    if (found != s.locales.end()) {
        code = found->first;
        return found->second;
    }
    auto alias = s.aliases.find(wanted);
    if (alias != s.aliases.end()) {
        auto target = s.locales.find(alias->second);
        if (target != s.locales.end()) {
            code = target->first;
            return target->second;
        }
    }
    // During a load the user-interface locale is still empty, so this gives "enUS". The code is
    // set even when the table lacks that locale, which is how an empty table still answers "enUS".
    code = !s.userInterfaceLocale.empty() ? s.userInterfaceLocale : std::string("enUS");
    auto fallback = s.locales.find(code);
    return fallback == s.locales.end() ? nullptr : fallback->second;
}

// An exact id returns at once, while a primary-language match is only remembered, so a later exact
// entry still beats it. For id 0x0816 the primary language is 0x0816 & 0x3FF = 0x16, which matches
// an entry "0016" but not "0416". Among primary matches the first one counts.
std::string UserInterfaceLocaleOf(const State& s) {
    const LANGID id = GetUserDefaultLangID();
    const unsigned primary = id & 0x3FF;
    std::string remembered;
    for (const LocaleRecord& record : s.records) {
        for (unsigned i = 0; i < record.languageIdCount; ++i) {
            const unsigned entry = unsigned(std::strtoul(s.languageIds[record.firstLanguageId + i], nullptr, 16)) & 0xFFFF;
            if (entry == id) return record.code;
            if (entry < 0x400 && entry == primary && remembered.empty()) remembered = record.code;
        }
    }
    return remembered;
}

void SetLocaleIn(State& s, const char* name) {
    std::string code;
    s.current = FindLocaleRecord(s, name, code);
    s.currentLocale = code;
}

// A failed Index leaves the State half filled, hence the second Reset. The user-interface locale
// is resolved after that and stored before SetLocaleIn, because FindLocaleRecord falls back to it.
// The first Reset also clears the previous choice, so it cannot leak into this load.
void LoadInto(State& s, const void* data, size_t size, bool* valid) {
    Reset(s);
    const bool ok = Index(s, static_cast<const uint8_t*>(data), size);
    if (!ok) Reset(s);
    if (valid) *valid = ok;
    std::string code;
    FindLocaleRecord(s, UserInterfaceLocaleOf(s).c_str(), code);
    s.userInterfaceLocale = code;
    SetLocaleIn(s, code.c_str());
}

std::string VFormat(const char* format, va_list args) {
    char buffer[kFormatBuffer];
    // The format is a table value whose conversions the loader checked against enUS.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
    // Only an error gives an empty text; a result longer than the buffer comes back cut, still
    // ended by a NUL.
    if (n < 0) return std::string();
    return std::string(buffer);
}

}  // namespace

void Strings::Load() {
    DWORD size = 0;
    const void* data = ui::LoadResourceData(nullptr, u"STRINGS.BIN", "STRINGS", &size);
    LoadFromMemory(data, size);
}

bool Strings::LoadFromMemory(const void* data, size_t size) {
    bool valid = false;
    LoadInto(TheState(), data, size, &valid);
    return valid;
}

// The key's index selects a 16-bit offset in the current locale's table, and the text starts that
// far from the table's beginning. With an empty table `current` is null, so the braces form is
// returned.
std::string Strings::Localize(const std::string& key) {
    const State& s = TheState();
    auto found = s.keyIndex.find(key);
    if (!s.current || found == s.keyIndex.end()) return "{" + key + "}";
    const uint8_t* table = s.current->valueTable;
    return std::string(reinterpret_cast<const char*>(table + U16(table + 2 * found->second)));
}

void Strings::SetLocale(const char* name) { SetLocaleIn(TheState(), name); }

std::string Strings::ResolveLocale(const char* name) {
    std::string code;
    FindLocaleRecord(TheState(), name, code);
    return code;
}

std::string Strings::GetLocaleRegion(const char* name) {
    std::string code;
    const LocaleRecord* record = FindLocaleRecord(TheState(), name, code);
    return record ? record->region : std::string();
}

std::string Strings::GetLocaleFontFace(const char* code) {
    const State& s = TheState();
    auto found = s.fonts.find(code ? code : "");
    if (found == s.fonts.end()) return std::string();
    // The list order is the preference: the search stops at the first installed face.
    for (const std::string& face : found->second) {
        if (ui::IsFontInstalled(face)) return face;
    }
    return std::string();
}

std::string Strings::FormatByteSize(uint64_t bytes) {
    static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    double value = double(bytes);
    int unit = 0;
    // The unit is settled before rounding, so 999999 stays in kilobytes as 999.999 and is shown as
    // "1000". Terabytes are the last unit, so larger counts just get longer numbers.
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%.2f", value);
    const size_t n = std::strlen(number);
    // Cuts the two-decimal text by its length. "1.50" has four characters and stays; "12.35" loses
    // its last digit and becomes "12.3"; "999.00" loses its last three characters and becomes
    // "999".
    if (n == 5) {
        number[4] = '\0';
    } else if (n >= 6) {
        number[n - 3] = '\0';
    }
    // The decimal comma goes into the number only: a unit text stays as written, even one that
    // holds a full stop.
    if (UsesDecimalComma()) {
        for (char* p = number; *p; ++p) {
            if (*p == '.') *p = ',';
        }
    }
    return FormatLocalized(kUnits[unit], number);
}

std::string Strings::FormatLocalized(const char* key, ...) {
    const std::string format = Localize(key ? key : "");
    va_list args;
    va_start(args, key);
    // The lookup is tested again because the braces form contains the caller's key, and a '%' in
    // it must not be read as a conversion.
    std::string text = TheState().current && TheState().keyIndex.count(key ? key : "") ? VFormat(format.c_str(), args) : format;
    va_end(args);
    return text;
}

std::string Strings::GetUserInterfaceLocale() { return UserInterfaceLocaleOf(TheState()); }

// These references lead into the shared State, so a reload changes what they show, and SetLocale
// does so for the current code. Copy a value that has to outlast either.
const std::string& Strings::CurrentLocale() { return TheState().currentLocale; }
const std::string& Strings::UserInterfaceLocale() { return TheState().userInterfaceLocale; }
const std::vector<std::string>& Strings::LocaleCodes() { return TheState().localeCodes; }
const std::map<std::string, std::string>& Strings::DisplayNames() { return TheState().displayNames; }
bool Strings::UsesDecimalComma() {
    const State& s = TheState();
    return s.current && s.current->decimalComma;
}

namespace {
// The table is loaded before the process entry (by the first static initialiser that needs it,
// at the latest by this one), as the program's other static state expects.
struct LoadAtStart {
    LoadAtStart() { TheState(); }
} g_loadAtStart;
}  // namespace

}  // namespace Bootstrapper

namespace ui {

namespace {
int CALLBACK NoteFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;  // one face is enough
}
}  // namespace

void PrepareFontChecks() { IsFontInstalled(std::string()); }  // any family will do

bool IsFontInstalled(const std::string& face) {
    LOGFONTW logfont{};
    logfont.lfCharSet = DEFAULT_CHARSET;
    const std::u16string wide = Utf8ToUtf16(face);
    // The struct starts zeroed and the last element is left alone, so the name stays terminated
    // even when a longer one is cut.
    for (size_t i = 0; i < wide.size() && i < LF_FACESIZE - 1; ++i) logfont.lfFaceName[i] = wide[i];
    // The screen's device context (GetDC(NULL) on Windows; CreateDCW needs no window here).
    HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    if (!screen) return false;
    bool found = false;
    // An empty name enumerates the installed families, so it reports true as soon as there is one.
    EnumFontFamiliesExW(screen, &logfont, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
    DeleteDC(screen);
    return found;
}

}  // namespace ui
