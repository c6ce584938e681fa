// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/core/path_map.h"

#include <unistd.h>
#include <openssl/evp.h>

#include <mutex>
#include <vector>

#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform {
namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// True when `text` starts with `word` (ASCII, any case) followed by a separator.
bool StartsWithWord(std::u16string_view text, std::u16string_view word) {
    // The size test comes first so that text[word.size()] exists. For the word pipe, "PIPE/x"
    // passes, while "pipe" and "pipes\x" fail.
    if (text.size() <= word.size() || !IsSep(text[word.size()])) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (UpperAscii(text[i]) != UpperAscii(word[i])) return false;
    }
    return true;
}

enum class Kind { Drive, Unc, Pipe, Device };

struct Parsed {
    Kind kind = Kind::Drive;
    bool longForm = false;   // \\?\: names are taken as they are, the long length limit applies
    bool dotDevice = false;  // \\.\C:\...
    char16_t drive = u'C';
    std::u16string uncRoot;  // "\\server\share"
    std::vector<std::u16string> parts;
    bool trailing = false;   // ends with a separator below the root
};

// drive and parts form one value, read and written under lock. While known is false they mean
// nothing until LoadCurrentDirLocked fills them.
struct CurrentDir {
    std::mutex lock;
    bool known = false;
    char16_t drive = u'C';
    std::vector<std::u16string> parts;
};

CurrentDir& TheCurrentDir() {
    static CurrentDir* dir = new CurrentDir;  // used from static destructors too
    return *dir;
}

// Resolves the names of `rest` onto `parts`: empty names and "." vanish, ".." drops the last name
// and stops at the root. Outside the \\?\ form the last name loses its trailing dots and spaces
// and any other name a single trailing dot, as Win32 trims them.
void AppendNames(std::u16string_view rest, bool trim, std::vector<std::u16string>& parts, bool& trailing) {
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && IsSep(rest[i])) ++i;
        if (i >= rest.size()) break;
        size_t j = i;
        while (j < rest.size() && !IsSep(rest[j])) ++j;
        std::u16string name(rest.substr(i, j - i));
        // A name followed by a separator is not the last one, so "Dir \" keeps its space while
        // "File. . " becomes "File".
        const bool last = j == rest.size();
        i = j;
        // The dot names are matched before trimming, so ".. " never climbs: as the last name it is
        // trimmed to nothing and dropped by the empty check below.
        if (name == u".") continue;
        if (name == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (trim) {
            if (last) {
                while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
            } else if (name.size() >= 2 && name.back() == u'.' && name[name.size() - 2] != u'.') {
                name.pop_back();
            }
            if (name.empty()) continue;
        }
        parts.push_back(std::move(name));
    }
    // With no names left the path is a root, and FormatDrive already writes that separator; a
    // trailing one would double it.
    trailing = !rest.empty() && IsSep(rest.back()) && !parts.empty();
}

// Resolves ".." like AppendNames, but only '/' separates, and trailing dots and spaces stay
// because they are part of a Linux name.
void SplitNative(std::string_view path, std::vector<std::string>& parts) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::string_view name = path.substr(i, j - i);
        i = j;
        if (name == ".") continue;
        if (name == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(name);
    }
}

std::string RealWorkingDirectory() {
    std::string buffer(4096, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) return "/";
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

void LoadCurrentDirLocked(CurrentDir& dir) {
    if (dir.known) return;
    dir.known = true;
    dir.drive = u'C';
    dir.parts.clear();
    const std::u16string real = NativeToWindows(RealWorkingDirectory());
    if (real.size() >= 3 && real[0] != kHostDriveLetter) {
        dir.drive = real[0];
        bool trailing = false;
        // Starts after "D:\" with trimming off, because these names come from a real Linux folder
        // and "x." must stay "x.".
        AppendNames(std::u16string_view(real).substr(3), false, dir.parts, trailing);
    }
}

// Hands out copies, so that names are resolved without the lock. The mutex is not recursive, so
// code that holds it must not call this, nor Parse on a relative path.
void CurrentDirParts(char16_t& drive, std::vector<std::u16string>& parts) {
    CurrentDir& dir = TheCurrentDir();
    std::lock_guard<std::mutex> guard(dir.lock);
    LoadCurrentDirLocked(dir);
    drive = dir.drive;
    parts = dir.parts;
}

// Finds the form of the path and resolves its names into out. Two leading separators are tested
// first, then a full drive path; only what remains needs the current directory, so the other forms
// never take its lock. Names are checked later, by ParseDrivePath.
bool Parse(std::u16string_view path, Parsed& out) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (path.find(u'\0') != std::u16string_view::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (path.size() > kMaxLongPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        if (path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') && IsSep(path[3])) {
            out.longForm = path[2] == u'?';
            const std::u16string_view rest = path.substr(4);
            // The drive must be the whole first name: \\?\C: and \\?\C:\a match, while \\?\C:a has
            // no drive-relative meaning and ends as Device.
            if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':' && (rest.size() == 2 || IsSep(rest[2]))) {
                out.kind = Kind::Drive;
                out.dotDevice = !out.longForm;
                out.drive = UpperAscii(rest[0]);
                AppendNames(rest.substr(2), !out.longForm, out.parts, out.trailing);
            } else if (!out.longForm && StartsWithWord(rest, u"pipe")) {
                out.kind = Kind::Pipe;
            } else if (out.longForm && StartsWithWord(rest, u"UNC")) {
                out.kind = Kind::Unc;
            } else {
                out.kind = Kind::Device;
            }
            return true;
        }
        out.kind = Kind::Unc;
        std::u16string_view rest = path.substr(2);
        std::u16string root = u"\\\\";
        // Server and share go into the root, not into parts, which keeps ".." below the share:
        // \\server\share\a\..\..\b leaves only b in parts. Without a share the loop stops early
        // and the root is the server alone.
        for (int level = 0; level < 2; ++level) {
            size_t start = 0;
            while (start < rest.size() && IsSep(rest[start])) ++start;
            size_t end = start;
            while (end < rest.size() && !IsSep(rest[end])) ++end;
            if (end == start) break;
            if (level == 1) root += u'\\';
            root.append(rest.substr(start, end - start));
            rest = rest.substr(end);
        }
        out.uncRoot = root;
        AppendNames(rest, true, out.parts, out.trailing);
        if (out.parts.empty() && !rest.empty() && IsSep(rest.back())) out.trailing = true;
        return true;
    }
    out.kind = Kind::Drive;
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == u':' && IsSep(path[2])) {
        out.drive = UpperAscii(path[0]);
        AppendNames(path.substr(3), true, out.parts, out.trailing);
        return true;
    }
    char16_t cwdDrive;
    std::vector<std::u16string> cwdParts;
    CurrentDirParts(cwdDrive, cwdParts);
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
        // Only one current directory is kept; on another drive, C:name starts at its root.
        out.drive = UpperAscii(path[0]);
        // With C:\a current, C:b becomes C:\a\b, while D:x leaves parts empty and becomes D:\x.
        if (out.drive == cwdDrive) out.parts = std::move(cwdParts);
        AppendNames(path.substr(2), true, out.parts, out.trailing);
    } else if (IsSep(path[0])) {
        out.drive = cwdDrive;
        AppendNames(path.substr(1), true, out.parts, out.trailing);
    } else {
        out.drive = cwdDrive;
        out.parts = std::move(cwdParts);
        AppendNames(path, true, out.parts, out.trailing);
    }
    return true;
}

std::u16string FormatDrive(const Parsed& p) {
    std::u16string text;
    text += p.drive;
    text += u":\\";
    for (size_t i = 0; i < p.parts.size(); ++i) {
        if (i) text += u'\\';
        text += p.parts[i];
    }
    if (p.trailing) text += u'\\';
    return text;
}

// Sees one name at a time, without drive or separators, so a colon here is always an error, as in
// file:stream.
bool ValidName(std::u16string_view name) {
    for (char16_t c : name) {
        if (c < 0x20) return false;
        switch (c) {
        case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
            return false;
        default:
            break;
        }
    }
    return !HasUnpairedSurrogate(name);
}

// Parses a drive path and checks its names and length (the errors of WindowsToNative).
bool ParseDrivePath(std::u16string_view path, Parsed& parsed, std::u16string& windows) {
    if (!Parse(path, parsed)) return false;
    switch (parsed.kind) {
    case Kind::Drive: break;
    case Kind::Unc: SetLastError(ERROR_BAD_NETPATH); return false;
    case Kind::Pipe:
    case Kind::Device: SetLastError(ERROR_FILE_NOT_FOUND); return false;
    }
    for (const auto& name : parsed.parts) {
        if (!ValidName(name)) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        if (name.size() > kMaxComponent) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
    }
    windows = FormatDrive(parsed);
    // The resolved text is measured, not the input: a long path full of ".." can pass, and a short
    // relative one can fail under a deep current directory.
    if (windows.size() > (parsed.longForm ? kMaxLongPath : kMaxShortPath)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

}  // namespace

std::string DriveFolder(char16_t letter) {
    if (!IsLetter(letter)) return std::string();
    const char16_t upper = UpperAscii(letter);
    if (upper == kHostDriveLetter) return "/";
    return world::Prefix() + "/drives/" + static_cast<char>(upper - u'A' + 'a');
}

bool IsPipePath(std::u16string_view path) {
    return path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && path[2] == u'.' && IsSep(path[3]) &&
           StartsWithWord(path.substr(4), u"pipe");
}

bool FullWindowsPath(std::u16string_view path, std::u16string& full) {
    Parsed parsed;
    if (!Parse(path, parsed)) return false;
    switch (parsed.kind) {
    case Kind::Drive:
        if (parsed.longForm) {
            full.assign(path);
        } else {
            full = (parsed.dotDevice ? u"\\\\.\\" : u"") + FormatDrive(parsed);
        }
        break;
    case Kind::Unc:
        if (parsed.longForm) {
            full.assign(path);
        } else {
            full = parsed.uncRoot;
            for (const auto& name : parsed.parts) full += u'\\' + name;
            if (parsed.trailing) full += u'\\';
        }
        break;
    case Kind::Pipe:
    case Kind::Device:
        full.assign(path);
        break;
    }
    // Parse limited only the input; joining a relative path to the current directory can still
    // exceed the limit. full is already overwritten then.
    if (full.size() > kMaxLongPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// The outputs are written only after ParseDrivePath succeeds, and by then no ".." is left among
// the names added below the drive's folder.
bool WindowsToNative(std::u16string_view path, std::string& native, std::u16string* windows) {
    Parsed parsed;
    std::u16string form;
    if (!ParseDrivePath(path, parsed, form)) return false;
    native = DriveFolder(parsed.drive);
    if (!parsed.parts.empty()) {
        if (native == "/") native.clear();
        for (const auto& name : parsed.parts) {
            native += '/';
            native += WideToUtf8(name);
        }
        if (parsed.trailing) native += '/';
    }
    if (windows) *windows = std::move(form);
    return true;
}

// Compares whole names, so a prefix /w does not match /work. With that prefix, /w/drives/c/x
// splits into w, drives, c and x; n is 1, first becomes 3 and the result is C:\x. A trailing slash
// is lost in the split.
std::u16string NativeToWindows(std::string_view native) {
    std::string absolute;
    if (native.empty() || native[0] != '/') {
        absolute = RealWorkingDirectory();
        absolute += '/';
    }
    absolute.append(native);
    std::vector<std::string> parts;
    SplitNative(absolute, parts);
    std::vector<std::string> prefix;
    SplitNative(world::Prefix(), prefix);

    char16_t drive = kHostDriveLetter;
    size_t first = 0;
    const size_t n = prefix.size();
    // The size test must come first: std::equal reads n names from parts, and parts[n] and parts[n
    // + 1] are read after it. The letter range ends before 'z', so drives/z stays on the host
    // drive.
    if (parts.size() >= n + 2 && std::equal(prefix.begin(), prefix.end(), parts.begin()) && parts[n] == "drives" &&
        parts[n + 1].size() == 1 && parts[n + 1][0] >= 'a' && parts[n + 1][0] < 'z') {
        drive = static_cast<char16_t>(u'A' + (parts[n + 1][0] - 'a'));
        first = n + 2;
    }
    std::u16string text;
    text += drive;
    text += u":\\";
    for (size_t i = first; i < parts.size(); ++i) {
        if (i > first) text += u'\\';
        text += Utf8ToWide(parts[i]);
    }
    return text;
}

namespace {

constexpr char kFoldedPipeMark = '#';

// kFoldedPipeMark and 32 hex digits: the first 128 bits of the SHA-256 of the case-folded name.
std::string FoldedPipeName(const std::string& name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(name.data(), name.size(), digest, &size, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out(1, kFoldedPipeMark);
    // Sixteen bytes give 32 digits, so a folded name is 33 bytes long whatever the input.
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

bool PipeSocketPath(std::u16string_view pipePath, std::string& socketPath) {
    if (!IsPipePath(pipePath)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Four units for the prefix, four for the word and one separator; IsPipePath has checked that
    // they are there.
    std::u16string name(pipePath.substr(9));  // after "\\.\pipe\"
    if (name.empty() || name == u"." || name == u".." || HasUnpairedSurrogate(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Win32 reads a `\\.\` name with either separator: "a/b" is the pipe "a\b".
    for (char16_t& c : name) {
        if (c < 0x20) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        if (c == u'/') c = u'\\';
        // Lower-casing comes before the hash, so names that differ only in case share a socket
        // even when folded.
        c = ToLower(c);
    }
    // No part of the name may be "." or "..": Win32 would resolve them, this mapping does not.
    for (size_t begin = 0; begin <= name.size();) {
        size_t end = name.find(u'\\', begin);
        if (end == std::u16string::npos) end = name.size();
        const std::u16string_view part = std::u16string_view(name).substr(begin, end - begin);
        if (part == u"." || part == u"..") {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        begin = end + 1;
    }
    const std::string folder = world::Prefix() + "/pipes/";
    std::string file = WideToUtf8(name);
    // A socket path holds kMaxSocketPath bytes, a pipe name up to 256 characters: a name that
    // does not fit (and one that looks like a folded name) becomes kFoldedPipeMark and the hex
    // digits of its SHA-256, which no unfolded name can be.
    if (folder.size() + file.size() > kMaxSocketPath || file[0] == kFoldedPipeMark) file = FoldedPipeName(file);
    std::string path = folder + file;
    // A folded name takes 33 bytes, so this fails once the folder with its last slash is over 74
    // bytes.
    if (path.size() > kMaxSocketPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    socketPath = std::move(path);
    return true;
}

std::u16string CurrentDirectory() {
    Parsed parsed;
    CurrentDirParts(parsed.drive, parsed.parts);
    return FormatDrive(parsed);
}

bool SetCurrentDirectoryPath(std::u16string_view path) {
    Parsed parsed;
    std::u16string form;
    // Must finish before the lock below is taken, since a relative path locks the same mutex.
    if (!ParseDrivePath(path, parsed, form)) return false;
    // Win32 keeps the current directory with a trailing '\' inside MAX_PATH.
    if (form.size() - (parsed.trailing ? 1 : 0) > MAX_PATH - 2) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    CurrentDir& dir = TheCurrentDir();
    std::lock_guard<std::mutex> guard(dir.lock);
    // Marking the value known stops the next read from replacing it with the real working
    // directory, which this call leaves unchanged.
    dir.known = true;
    dir.drive = parsed.drive;
    dir.parts = std::move(parsed.parts);
    return true;
}

void ResetCurrentDirectory() {
    CurrentDir& dir = TheCurrentDir();
    std::lock_guard<std::mutex> guard(dir.lock);
    // drive may keep its old value, because LoadCurrentDirLocked sets it again once known is
    // false.
    dir.known = false;
    dir.parts.clear();
}

}  // namespace platform
