/*
 * Works out the language of an installed game from the files in its folder. Each of the two games
 * has a detection function that tries its sources in a fixed order and stops at the first one
 * yielding a locale the game knows. Text read from files goes through MatchKnownLocale, which
 * accepts only entries of that game's table and returns the table's spelling. The output string is
 * written only on success, so a source that fails leaves it untouched for the next one and for the
 * caller.
 */
#include "bootstrapper/installed_game_locale.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bootstrapper/bounded_path.h"
#include "bootstrapper/text_pattern.h"
#include "bootstrapper/whole_file.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/utf.h"
#include "legacy/tarvex_api.h"

namespace Bootstrapper {

// The order matters: FindLocaleDataFolder returns the first entry whose folder exists, so with
// both enGB and enUS present the answer is enGB.
const LocaleTable kTgmLocales = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enCN", "enTW",
                                 "esES", "esMX", "frFR", "itIT", "ptBR", "ptPT", "ruRU"};
// Differs from the other table in having enSG and plPL but neither enCN nor enTW.
// FindLocaleAssetFile tries the entries in this order.
const LocaleTable kPyxLocales = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enSG", "esES",
                                 "esMX", "frFR", "itIT", "plPL", "ptBR", "ptPT", "ruRU"};

namespace {

// Matches a line such as SET locale "deDE"; group 1 is the code between the quotes, two lower-case
// and two upper-case letters.
const TextPattern& LocaleLinePattern() {
    static const TextPattern pattern("SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"");
    return pattern;
}

// A file name and its place in the reading order; rank 0 is read first.
struct RunOnceRank {
    std::string name;  // lower case
    int rank;
};

// Built on the first comparison, kept for the process.
const std::vector<RunOnceRank>& RunOncePriorities() {
    static const std::vector<RunOnceRank> table = [] {
        std::vector<RunOnceRank> ranks;
        const char* names[] = {kRunOnceFirstExpansion, kRunOnceSecondExpansion, "runonce-launcher.wtf",
                               "runonce-installer.wtf", "runonce.wtf"};
        // The bound must equal the number of names above, whose order gives the ranks.
        for (int rank = 0; rank < 5; ++rank) {
            std::string name = names[rank];
            for (char& c : name) c = Velmora::String::AsciiLower(c);
            ranks.push_back({name, rank});
        }
        return ranks;
    }();
    return table;
}

// Ignores case by lowering the name as the table's names were lowered. Returns -1 for a name the
// table does not hold.
int RunOnceRankOf(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = Velmora::String::AsciiLower(c);
    for (const RunOnceRank& entry : RunOncePriorities()) {
        if (entry.name == lower) return entry.rank;
    }
    return -1;
}

// Context of one directory enumeration: the callback reads the pattern, which is only borrowed
// from the caller, and appends the names that match.
struct Listing {
    const char* pattern;
    std::vector<std::string> names;
};

bool CollectMatchingFile(const Velmora::File::DirectoryEntry& entry) {
    auto* listing = static_cast<Listing*>(entry.context);
    if (!entry.isDirectory && Velmora::String::WildcardMatch(entry.name, listing->pattern)) {
        listing->names.emplace_back(entry.name);
    }
    return true;
}

bool IsExistingFolder(const std::string& path) {
    return !path.empty() && Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_DIRECTORY;
}

bool IsExistingFile(const std::string& path) {
    return !path.empty() && Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_FILE;
}

}  // namespace

// Compares whole strings without regard to case and hands back the table's spelling, so "DEDE"
// becomes "deDE". Leaves the output alone when nothing matches.
bool MatchKnownLocale(const LocaleTable& table, const std::string& candidate, std::string& locale) {
    for (const char* known : table) {
        if (Velmora::String::EqualI(known, candidate.c_str())) {
            locale = known;
            return true;
        }
    }
    return false;
}

// Ranked names come before unranked ones, and lower ranks first: runonce-installer.wtf (3)
// precedes runonce.wtf (4). Two unranked names, or two of equal rank, give false both ways round,
// as the strict ordering that sorting requires demands.
bool CompareRunOnceFiles(const std::string& first, const std::string& second) {
    const int a = RunOnceRankOf(first);
    if (a < 0) return false;
    const int b = RunOnceRankOf(second);
    return b < 0 || a < b;
}

bool FindLocaleInConfigText(const char* text, size_t length, std::string& locale) {
    if (!text) return false;
    std::string candidate;
    // The search stops at the first NUL or at the given length. Only the first matching line
    // counts: if its code is not in the table, later lines are not tried.
    if (!LocaleLinePattern().FindFirst(text, strnlen(text, length), 1, candidate)) return false;
    return MatchKnownLocale(kTgmLocales, candidate, locale);
}

bool ReadLocaleFromConfigFile(const std::string& folder, const std::string& fileName, std::string& locale) {
    std::string path;
    if (!JoinBoundedPath(path, folder, fileName)) return false;
    std::string text;
    if (!ReadWholeFile(path, text) || text.empty()) return false;
    return FindLocaleInConfigText(text.c_str(), text.size(), locale);
}

// Tries every matching file of the config folder until one names a known locale; a file that
// cannot be read or has no such line is passed over.
bool FindLocaleInWtfFiles(const std::string& gameFolder, const char* pattern, std::string& locale,
                          FileNameOrdering before) {
    std::string folder;
    if (!JoinBoundedPath(folder, gameFolder, kTgmConfigFolder)) return false;
    Listing listing{pattern, {}};
    Velmora::File::EnumerateDirectory(folder.c_str(), &listing, &CollectMatchingFile, 0);
    // Stable, so files the ordering holds equal stay in the order the enumeration gave them.
    // Without an ordering that order is used as it is.
    if (before) std::stable_sort(listing.names.begin(), listing.names.end(), before);
    for (const std::string& name : listing.names) {
        if (ReadLocaleFromConfigFile(folder, name, locale)) return true;
    }
    return false;
}

// Goes by the existence of a folder named after a locale; what the folder holds is not looked at.
bool FindLocaleDataFolder(const std::string& gameFolder, std::string& locale) {
    std::string data;
    if (!JoinBoundedPath(data, gameFolder, kTgmDataFolder)) return false;
    for (const char* known : kTgmLocales) {
        if (IsExistingFolder(JoinedPath(data, known))) {
            locale = known;
            return true;
        }
    }
    return false;
}

// Run-once files come first, in their ranked order, then the config files, and last the mere
// presence of a locale's data folder.
bool DetectTgmInstallLocale(const std::string& gameFolder, std::string& locale) {
    return FindLocaleInWtfFiles(gameFolder, kTgmRunOncePattern, locale, &CompareRunOnceFiles) ||
           FindLocaleInWtfFiles(gameFolder, kTgmConfigPattern, locale) || FindLocaleDataFolder(gameFolder, locale);
}

// Takes at most four characters from the start of the entry, as UTF-16 when it begins with the
// little-endian byte order mark FF FE and as plain bytes otherwise. Null data gives an empty
// string; the result is only a candidate until matched against the table.
std::string ProductLocaleCandidate(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!bytes) return std::string();
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        char16_t units[4] = {};
        // The size is at least 2 here, so the subtraction cannot wrap. Ten bytes give (10 - 2) / 2
        // = 4 units; five bytes give 1, and the odd last byte is dropped.
        const size_t count = std::min<size_t>((size - 2) / 2, 4);
        for (size_t i = 0; i < count; ++i) {
            // The low byte comes first: 64 00 becomes 0x0064, the letter d.
            units[i] = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
        }
        return Velmora::String::Utf16ToUtf8String(units, static_cast<long>(count));
    }
    return std::string(reinterpret_cast<const char*>(bytes), std::min<size_t>(size, 4));
}

bool ReadProductLocaleFromArchive(const std::string& gameFolder, std::string& locale) {
    std::string path;
    if (!JoinBoundedPath(path, gameFolder, kPyxCoreArchive, 261) || !IsExistingFile(path)) return false;
    ZFileArchiveHandle archive = 0;
    if (!ZFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
    void* data = nullptr;
    uint32_t size = 0;
    bool found = false;
    if (ZFileReadWholeFile(kPyxProductLocaleEntry, &data, archive, &size, 0)) {
        const std::string candidate = ProductLocaleCandidate(data, size);
        found = !candidate.empty() && MatchKnownLocale(kPyxLocales, candidate, locale);
        // The candidate is a copy, so the buffer can be freed whether or not it matched.
        Velmora::Memory::FreeEx(data, 0, nullptr);
    }
    // Reached whether or not the entry could be read, so the archive does not stay open.
    ZFileCloseArchive(archive);
    return found;
}

// Looks for a file named after a locale plus the fixed extension. A path too long to join just
// skips that entry and the search goes on.
bool FindLocaleAssetFile(const std::string& gameFolder, std::string& locale) {
    std::string folder;
    if (!JoinBoundedPath(folder, gameFolder, kPyxLocaleAssetFolder)) return false;
    for (const char* known : kPyxLocales) {
        std::string path;
        if (JoinBoundedPath(path, folder, std::string(known) + kPyxLocaleAssetExtension) && IsExistingFile(path)) {
            locale = known;
            return true;
        }
    }
    return false;
}

// The locale recorded in the core archive takes precedence; the asset files are consulted only
// when that is missing or not in the table.
bool DetectPyxInstallLocale(const std::string& gameFolder, std::string& locale) {
    return ReadProductLocaleFromArchive(gameFolder, locale) || FindLocaleAssetFile(gameFolder, locale);
}

}  // namespace Bootstrapper
