// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/environment.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/known_folders.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/ansi.h"

// The host's environment block: "NAME=value" strings ended by a null pointer. HostName walks it
// because getenv matches case exactly.
extern char** environ;

namespace {

using platform::KnownFolder;
using platform::KnownFolderPath;

// Maps unit by unit, so the length never changes. The result serves as the key for every name
// comparison here.
std::u16string Upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = platform::ToUpper(c);
    return out;
}

// The world's value of a variable that describes the Windows world, or nullopt for other names.
std::optional<std::u16string> WorldValue(const std::u16string& upperName) {
    // Keys must be written in upper case, as the lookup is exact and callers pass an upper-cased
    // name. The map holds folder ids, not paths, so the path is asked for again on each call.
    static const std::map<std::u16string, KnownFolder> folders = {
        {u"ALLUSERSPROFILE", KnownFolder::ProgramData},    {u"APPDATA", KnownFolder::RoamingAppData},
        {u"LOCALAPPDATA", KnownFolder::LocalAppData},      {u"PROGRAMDATA", KnownFolder::ProgramData},
        {u"PROGRAMFILES", KnownFolder::ProgramFiles},      {u"PROGRAMFILES(X86)", KnownFolder::ProgramFiles},
        {u"PUBLIC", KnownFolder::PublicProfile},           {u"SYSTEMROOT", KnownFolder::Windows},
        {u"WINDIR", KnownFolder::Windows},                 {u"TEMP", KnownFolder::Temp},
        {u"TMP", KnownFolder::Temp},                       {u"USERPROFILE", KnownFolder::UserProfile},
    };
    if (auto it = folders.find(upperName); it != folders.end()) return KnownFolderPath(it->second);
    if (upperName == u"COMMONPROGRAMFILES" || upperName == u"COMMONPROGRAMFILES(X86)") {
        return KnownFolderPath(KnownFolder::ProgramFiles) + u"\\Common Files";
    }
    // Drops the two units of the drive, so that HOMEDRIVE followed by HOMEPATH gives the whole
    // profile path: C:\Users\x is split into C: and \Users\x. The profile path must therefore
    // begin with a drive.
    if (upperName == u"HOMEPATH") return KnownFolderPath(KnownFolder::UserProfile).substr(2);
    if (upperName == u"HOMEDRIVE" || upperName == u"SYSTEMDRIVE") return std::u16string(u"C:");
    if (upperName == u"USERNAME") return platform::UserName();
    if (upperName == u"COMPUTERNAME") return platform::ComputerName();
    if (upperName == u"OS") return std::u16string(u"Windows_NT");
    return std::nullopt;
}

// State shared by the whole process. Both command line lists only grow, and they hold pointers so
// that a growing vector never moves the text that callers point into.
struct Environment {
    // Guards the fields below and also this file's reads and writes of the host environment, where
    // a setenv could otherwise invalidate the text a getenv had just returned.
    std::mutex lock;
    // World variables the program set (a value) or removed (nullopt), by upper-case name.
    std::map<std::u16string, std::optional<std::u16string>> worldOverrides;
    std::vector<std::u16string*> commandLines;  // every command line handed out, kept alive
    std::vector<std::string*> ansiCommandLines;  // ANSI form of commandLines[ansiFor - 1]
    // The size of commandLines when the last ANSI form was made, 0 before the first. A different
    // size means a newer command line has no ANSI form yet.
    size_t ansiFor = 0;
    bool commandLineLoaded = false;
};

Environment& TheEnvironment() {
    static Environment* env = new Environment;  // used from static destructors too
    return *env;
}

// The host variable whose name matches `name` without regard to case (exact match first).
std::optional<std::string> HostName(const std::string& name) {
    if (std::getenv(name.c_str())) return name;
    const std::u16string wanted = Upper(platform::Utf8ToWide(name));
    // With several names that differ only in case, the first in the block wins. The host's own
    // spelling is returned, since getenv and setenv need it.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const size_t eq = text.find('=');
        // Skips entries without a name, including those that begin with '='.
        if (eq == std::string_view::npos || eq == 0) continue;
        if (Upper(platform::Utf8ToWide(text.substr(0, eq))) == wanted) return std::string(text.substr(0, eq));
    }
    return std::nullopt;
}

// The caller must hold env.lock. World names are settled first and never fall through to the host,
// so a TEMP set in the host's shell does not show here; the program sees the world's folder or its
// own override.
std::optional<std::u16string> LookupLocked(Environment& env, const std::u16string& name) {
    const std::u16string upper = Upper(name);
    if (auto world = WorldValue(upper)) {
        // An override of nullopt is returned as it is and means that the program removed the
        // variable.
        if (auto it = env.worldOverrides.find(upper); it != env.worldOverrides.end()) return it->second;
        return world;
    }
    const auto host = HostName(platform::WideToUtf8(name));
    if (!host) return std::nullopt;
    const char* value = std::getenv(host->c_str());
    if (!value) return std::nullopt;
    return platform::Utf8ToWide(value);
}

// For callers that do not hold the lock. The mutex is not recursive, so code already holding it,
// such as Set, must use LookupLocked.
std::optional<std::u16string> Lookup(const std::u16string& name) {
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    return LookupLocked(env, name);
}

// A '=' would end the name early in a "NAME=value" entry, and setenv refuses such names as well as
// empty ones.
bool ValidName(const std::u16string& name) {
    return !name.empty() && name.find(u'=') == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
}

// A value of nullopt removes the variable; an empty string is a value like any other. Existence
// check, override and host change happen under one lock, so other threads using these functions
// see either the old state or the new one.
BOOL Set(const std::u16string& name, const std::optional<std::u16string>& value) {
    if (!ValidName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    // Removing a variable that is not there is an error, also when it is a world variable already
    // removed.
    if (!value && !LookupLocked(env, name)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return FALSE;
    }
    const std::u16string upper = Upper(name);
    // Stored for removals too: without the nullopt entry the next lookup would find the world's
    // value again.
    if (WorldValue(upper)) env.worldOverrides[upper] = value;
    // The host environment changes too, so that child processes inherit the change.
    const std::string hostName = HostName(platform::WideToUtf8(name)).value_or(platform::WideToUtf8(name));
    // hostName is the spelling the host already uses, if there is one. Setting "path" thus changes
    // an existing PATH instead of adding a second variable beside it.
    if (value) {
        ::setenv(hostName.c_str(), platform::WideToUtf8(*value).c_str(), 1);
    } else {
        ::unsetenv(hostName.c_str());
    }
    return TRUE;
}

// Replaces %NAME% in one pass from left to right. Inserted values are not scanned again, so a
// value containing %X% stays literal. Lookup takes the lock for each name, so the caller must not
// hold it.
std::u16string Expand(std::u16string_view source) {
    std::u16string out;
    size_t i = 0;
    while (i < source.size()) {
        const size_t open = source.find(u'%', i);
        if (open == std::u16string_view::npos) {
            out.append(source.substr(i));
            break;
        }
        out.append(source.substr(i, open - i));
        // A '%' without a partner is copied together with the rest of the text.
        const size_t close = source.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out.append(source.substr(open));
            break;
        }
        const std::u16string name(source.substr(open + 1, close - open - 1));
        // "%%" has an empty name and is kept as two percent signs.
        const auto value = name.empty() ? std::nullopt : Lookup(name);
        if (value) {
            out += *value;
        } else {
            // An unknown name keeps both its percent signs, and the closing one is used up: in
            // "%NOPE%TEMP%", with NOPE unset, TEMP has only a single '%' left and the text comes
            // out unchanged.
            out.append(source.substr(open, close - open + 1));
        }
        i = close + 1;
    }
    return out;
}

// Returns the units needed with the terminator, whether or not anything was copied. For "abcde"
// that is 6: a size of 5 leaves dst untouched, and the caller sees the failure by a result greater
// than its size.
DWORD ExpandResult(const std::u16string& expanded, LPWSTR dst, DWORD size) {
    const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
    if (dst && needed <= size) {
        expanded.copy(dst, expanded.size());
        dst[expanded.size()] = 0;
    }
    return needed;
}

// A name without a slash was typed as a bare command and is kept so; anything else is a host path
// and is given its Windows form.
std::u16string ProgramArgument(const std::string& argv0) {
    if (argv0.find('/') == std::string::npos) return platform::Utf8ToWide(argv0);
    return platform::NativeToWindows(argv0);
}

// Rebuilds one Windows command line from the host's separate arguments, which /proc lists with a
// NUL after each. Two NULs in a row are an empty argument and must be kept. If the file cannot be
// read, the line is empty.
std::u16string BuildCommandLine() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::u16string line;
    size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        // The last argument may lack its NUL; it then runs to the end of the data.
        if (end == std::string::npos) end = raw.size();
        const std::string arg = raw.substr(start, end - start);
        start = end + 1;
        if (first) {
            // The program name is taken up to the next quote, without escapes.
            const std::u16string program = ProgramArgument(arg);
            // An empty program name is quoted as well, or the first real argument would be taken
            // for the program.
            const bool blank = program.empty() || program.find_first_of(u" \t") != std::u16string::npos;
            line += blank ? u"\"" + program + u"\"" : program;
            first = false;
        } else {
            line += u' ';
            line += platform::QuoteArgument(platform::Utf8ToWide(arg));
        }
    }
    return line;
}

// The caller must hold env.lock. The line is built on first use, and the newest entry counts, so
// one set by SetCommandLineForTesting replaces the real one.
std::u16string* CurrentCommandLine(Environment& env) {
    if (!env.commandLineLoaded) {
        env.commandLineLoaded = true;
        env.commandLines.push_back(new std::u16string(BuildCommandLine()));
    }
    return env.commandLines.back();
}

}  // namespace

namespace platform {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are special there only before a quote, so C:\dir is returned as it is, while "a b\"
// needs its last backslash doubled to keep it from escaping the closing quote.
std::u16string QuoteArgument(const std::u16string& argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) return argument;
    std::u16string out = u"\"";
    // Length of the current run of backslashes, held back until the next character shows whether
    // it must be doubled.
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Each pending backslash is doubled and one more escapes the quote: one backslash
            // before a quote becomes three.
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, u'\\');  // before the closing quote, each one doubled
    out += u'"';
    return out;
}

// Forgets the overrides only. What Set wrote to the host environment stays, so names outside the
// world's list keep their changed values.
void ResetWorldVariablesForTesting() {
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    env.worldOverrides.clear();
}

// Appends instead of replacing, so pointers handed out earlier remain valid. The new size also
// makes GetCommandLineA convert again.
void SetCommandLineForTesting(const std::u16string& commandLine) {
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    env.commandLineLoaded = true;
    env.commandLines.push_back(new std::u16string(commandLine));
}

}  // namespace platform

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto value = Lookup(std::u16string(lpName, platform::WideLength(lpName)));
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // An empty value can give the same result of 0 as a missing one; clearing the last error lets
    // the caller tell them apart.
    if (value->empty()) SetLastError(ERROR_SUCCESS);
    return platform::CopyToBuffer(*value, lpBuffer, nSize);
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The value is converted to ANSI before it is copied, so nSize and the result count bytes, not
    // UTF-16 units.
    const auto value = Lookup(platform::AnsiToWide(lpName));
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (value->empty()) SetLastError(ERROR_SUCCESS);
    return platform::CopyToBuffer(platform::WideToAnsi(*value), lpBuffer, nSize);
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::u16string> value;
    // A null lpValue leaves the optional empty, which Set takes as removal; "" sets an empty
    // value.
    if (lpValue) value = std::u16string(lpValue, platform::WideLength(lpValue));
    return Set(std::u16string(lpName, platform::WideLength(lpName)), value);
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::u16string> value;
    if (lpValue) value = platform::AnsiToWide(lpValue);
    return Set(platform::AnsiToWide(lpName), value);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return ExpandResult(Expand(std::u16string_view(lpSrc, platform::WideLength(lpSrc))), lpDst, nSize);
}

DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Converted before measuring, because the two lengths can differ: with UTF-8 as the ANSI page
    // a euro sign needs 4 bytes with its terminator, but only 2 units.
    const std::string expanded = platform::WideToAnsi(Expand(platform::AnsiToWide(lpSrc)));
    const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
    if (lpDst && needed <= nSize) {
        expanded.copy(lpDst, expanded.size());
        lpDst[expanded.size()] = 0;
    }
    return needed;
}

// Hands out the stored buffer itself, not a copy. Later calls return the same pointer while the
// command line is unchanged, so anything the program writes into it remains visible.
LPWSTR GetCommandLineW(void) {
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    return CurrentCommandLine(env)->data();
}

LPSTR GetCommandLineA(void) {
    Environment& env = TheEnvironment();
    std::lock_guard<std::mutex> guard(env.lock);
    const std::u16string* wide = CurrentCommandLine(env);
    // Converts once for each command line, so repeated calls return the same pointer. Edits made
    // to the wide buffer after that do not reach the ANSI text.
    if (env.ansiFor != env.commandLines.size()) {
        env.ansiCommandLines.push_back(new std::string(platform::WideToAnsi(*wide)));
        env.ansiFor = env.commandLines.size();
    }
    return env.ansiCommandLines.back()->data();
}
