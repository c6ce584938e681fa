// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/shell32/shell_execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/advapi32/security.h"
#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/ansi.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/process.h"

namespace {

using platform::process::SpawnRequest;

// The shell returns its status in the type of an instance handle. The value is only a number to
// compare with 32 and must not be used as a module.
HINSTANCE Code(INT_PTR value) { return reinterpret_cast<HINSTANCE>(value); }
// Callers test for a value above 32. The SE_ERR_ codes end at 31, so 42 cannot be taken for one of
// them.
constexpr INT_PTR kStarted = 42;

// The lengths are compared first, which keeps the index valid for both texts. The comparison goes
// one UTF-16 unit at a time.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (platform::ToLower(a[i]) != platform::ToLower(b[i])) return false;
    }
    return true;
}

// "scheme:..." with a scheme of two or more characters (one letter is a drive).
bool IsUrl(std::u16string_view target) {
    // Only the first colon counts. "C:\a" has it at index 1 and is a drive, "mailto:x" has it at 6
    // and is a URL, and "7z:x" fails because a digit may not come first.
    const size_t colon = target.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) return false;
    for (size_t i = 0; i < colon; ++i) {
        const char16_t c = target[i];
        const bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!alpha && !(i > 0 && other)) return false;
    }
    return true;
}

// Native path of a shell target, relative ones against lpDirectory when given.
bool MapTarget(std::u16string target, LPCWSTR directory, std::string& native) {
    // A target that starts with a drive or a separator ignores the directory, and so does
    // "C:a.txt". With the directory D:\Work, "a.txt" becomes D:\Work\a.txt. Without a directory
    // the relative target is mapped as it stands.
    const bool relative = !(target.size() >= 2 && target[1] == u':') && !(target.size() >= 1 && (target[0] == u'\\' || target[0] == u'/'));
    if (relative && directory && *directory) {
        std::u16string dir = directory;
        // back() needs a non-empty string, which the *directory test above ensures.
        if (dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
        target = dir + target;
    }
    return platform::WindowsToNative(target, native);
}

// Returns the process handle, or null with error set; error is left alone on success. The opener
// is also argument zero, so the target reaches it as its first real argument, whole even if it
// contains spaces.
HANDLE StartOpener(const std::string& target, DWORD& error) {
    const std::string opener = platform::world::Value("shell_opener");
    if (opener.empty()) {
        error = ERROR_NO_ASSOCIATION;
        return nullptr;
    }
    SpawnRequest request;
    request.program = opener;
    request.arguments = {opener, target};
    HANDLE process = platform::process::Spawn(request, nullptr);
    // Read straight after Spawn, before another call can replace the thread's last error.
    if (!process) error = GetLastError();
    return process;
}

// Fills in both places where callers look for a failure, and returns false so that a caller can
// report and leave in one statement.
bool Fail(SHELLEXECUTEINFOW* info, INT_PTR code, DWORD error) {
    info->hInstApp = Code(code);
    SetLastError(error);
    return false;
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    // Comes before the argument checks, so the pointer can still be null here.
    if (PLATFORM_FAULT("ShellExecuteExW")) {
        if (pExecInfo) pExecInfo->hInstApp = Code(SE_ERR_ACCESSDENIED);
        return FALSE;
    }
    // The size is checked before any other field is touched. A structure of the wrong size is left
    // unchanged, hInstApp included.
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SHELLEXECUTEINFOW* info = pExecInfo;
    // Cleared first, so the failures below leave no old handle for the caller to close.
    info->hProcess = nullptr;
    // A missing verb and an empty one both mean open.
    const std::u16string verb = info->lpVerb ? info->lpVerb : u"";
    const bool runas = EqualNoCase(verb, u"runas");
    if (!verb.empty() && !runas && !EqualNoCase(verb, u"open")) return Fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    if (!info->lpFile || !*info->lpFile) return Fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    const std::u16string file = info->lpFile;

    HANDLE process = nullptr;
    DWORD error = 0;
    std::string native;
    struct stat st;
    // The URL test comes first because a URL is not a file that stat could find. The next
    // condition fills native and then st, so the branches after it can rely on both.
    if (IsUrl(file)) {
        process = StartOpener(platform::WideToUtf8(file), error);
    } else if (!MapTarget(file, info->lpDirectory, native) || ::stat(native.c_str(), &st) != 0) {
        return Fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    } else if (S_ISDIR(st.st_mode) || !platform::process::IsRunnableProgram(native)) {
        process = StartOpener(native, error);  // a folder or a document: its associated program
    } else {
        SpawnRequest request;
        request.program = native;
        // Argument zero is the program's own path. The parameters hold no program name, hence the
        // false given to SplitCommandLine; FindExecutableW passes true for a full command line.
        request.arguments.push_back(native);
        if (info->lpParameters) {
            for (std::string& arg : platform::process::SplitCommandLine(info->lpParameters, false)) {
                request.arguments.push_back(std::move(arg));
            }
        }
        // A bad working folder fails here, before the elevation prompt is consulted. A null or
        // empty one leaves the request's directory unset.
        if (info->lpDirectory && *info->lpDirectory &&
            !platform::process::ResolveFolder(info->lpDirectory, request.directory)) {
            return Fail(info, SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
        }
        // A process that is already an administrator is not prompted. The prompt counts as
        // accepted unless the world's setting says otherwise.
        if (runas && !platform::security::ProcessIsAdministrator()) {
            // The elevation prompt, answered by the simulated world.
            if (!platform::world::Flag("elevation_prompt", true)) {
                return Fail(info, SE_ERR_ACCESSDENIED, ERROR_CANCELLED);
            }
            request.elevate = true;
        }
        process = platform::process::Spawn(request, nullptr);
        if (!process) error = GetLastError();
    }
    if (!process) {
        // hInstApp can express only a few causes, so other errors become SE_ERR_FNF, while
        // GetLastError keeps the exact one. Running out of memory, for example, gives code 8 with
        // ERROR_NOT_ENOUGH_MEMORY.
        const INT_PTR code = error == ERROR_NO_ASSOCIATION ? SE_ERR_NOASSOC
                             : error == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED
                             : error == ERROR_NOT_ENOUGH_MEMORY ? SE_ERR_OOM
                                                                : SE_ERR_FNF;
        return Fail(info, code, error);
    }
    info->hInstApp = Code(kStarted);
    // With the flag, the handle passes to the caller, who must close it. Otherwise it is closed
    // here, which does not stop the program, and hProcess stays null.
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process;
    } else {
        CloseHandle(process);
    }
    return TRUE;
}

// Converts the texts, lets ShellExecuteExW do the work and copies its results back. The two
// structures are separate types, so each form checks its own size.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Null stays null, so a missing field is not turned into an empty text. The returned pointer
    // leads into store, which must live on unchanged until the call is over.
    auto wide = [](LPCSTR text, std::u16string& store) -> LPCWSTR {
        if (!text) return nullptr;
        store = platform::AnsiToWide(text);
        return store.c_str();
    };
    std::u16string verb, file, parameters, directory, klass;
    SHELLEXECUTEINFOW info;
    // Fields that are not copied below stay zero; ShellExecuteExW reads none of them.
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = pExecInfo->fMask;
    info.hwnd = pExecInfo->hwnd;
    info.lpVerb = wide(pExecInfo->lpVerb, verb);
    info.lpFile = wide(pExecInfo->lpFile, file);
    info.lpParameters = wide(pExecInfo->lpParameters, parameters);
    info.lpDirectory = wide(pExecInfo->lpDirectory, directory);
    info.nShow = pExecInfo->nShow;
    info.lpClass = wide(pExecInfo->lpClass, klass);
    const BOOL ok = ShellExecuteExW(&info);
    // Copied after a failure too, because hInstApp then carries the error code.
    pExecInfo->hInstApp = info.hInstApp;
    pExecInfo->hProcess = info.hProcess;
    return ok;
}

namespace {

// Returns the unnamed value of a key below HKEY_CLASSES_ROOT. A missing key, a value that is not
// text and an empty value all give an empty string, which callers treat as no association.
std::u16string DefaultValue(const std::u16string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::u16string();
    DWORD type = 0, size = 0;
    std::u16string value;
    // The first query asks only for the type and the size in bytes. Fewer than 2 bytes cannot hold
    // a whole unit.
    if (RegQueryValueExW(opened, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2) {
        // Room for every stored byte, an odd last one too; the text is what precedes the first
        // 0 unit, or all the whole units when the value was stored without a terminator.
        value.assign((size + 1) / 2, u'\0');
        if (RegQueryValueExW(opened, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) ==
            ERROR_SUCCESS) {
            // For 7 stored bytes the buffer has 4 units and 3 whole ones are kept. If no 0 unit is
            // found, find returns npos and the minimum on the next line leaves the length alone.
            value.resize(std::min<size_t>(value.size(), size / 2));
            value.resize(std::min(value.size(), value.find(u'\0')));
        } else {
            value.clear();
        }
    }
    RegCloseKey(opened);
    return value;
}

}  // namespace

HINSTANCE FindExecutableW(LPCWSTR lpFile, LPCWSTR lpDirectory, LPWSTR lpResult) {
    if (PLATFORM_FAULT("FindExecutableW")) return Code(SE_ERR_NOASSOC);
    if (!lpResult) return Code(SE_ERR_OOM);
    *lpResult = 0;
    std::string native;
    struct stat st;
    // The tests run left to right: a null name is never mapped, and stat sees only a path that was
    // mapped. After this check st is filled in.
    if (!lpFile || !MapTarget(lpFile, lpDirectory, native) || ::stat(native.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Code(SE_ERR_FNF);
    }
    std::u16string program;
    if (!S_ISDIR(st.st_mode) && platform::process::IsRunnableProgram(native)) {
        program = platform::NativeToWindows(native);
    } else {
        const std::u16string file = lpFile;
        const size_t dot = file.find_last_of(u'.');
        const size_t slash = file.find_last_of(u"\\/");
        // The dot must come after the last separator. In C:\my.dir\readme the dot is at 5 and the
        // separator at 9, so there is no extension; notes.txt has no separator and gives ".txt".
        if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) {
            // Two lookups: the extension names a class, and the class's open command names the
            // program. An empty class stops here, as the second key would otherwise start with a
            // backslash.
            const std::u16string klass = DefaultValue(file.substr(dot));
            const std::u16string command = klass.empty() ? std::u16string() : DefaultValue(klass + u"\\shell\\open\\command");
            if (!command.empty()) {
                const std::vector<std::string> words = platform::process::SplitCommandLine(command, true);
                program = platform::Utf8ToWide(words[0]);
            }
        }
    }
    // The buffer holds 260 units with the terminator, so a path of 259 still fits and one of 260
    // is refused. lpResult was emptied at the start and stays so.
    if (program.empty() || program.size() >= MAX_PATH) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return Code(SE_ERR_NOASSOC);
    }
    std::memcpy(lpResult, program.c_str(), (program.size() + 1) * sizeof(WCHAR));
    return Code(kStarted);
}

// Runs the wide form into a local buffer and converts the result. A null file is passed on as null
// and so ends as SE_ERR_FNF.
HINSTANCE FindExecutableA(LPCSTR lpFile, LPCSTR lpDirectory, LPSTR lpResult) {
    if (!lpResult) return Code(SE_ERR_OOM);
    *lpResult = 0;
    const std::u16string file = lpFile ? platform::AnsiToWide(lpFile) : std::u16string();
    const std::u16string directory = lpDirectory ? platform::AnsiToWide(lpDirectory) : std::u16string();
    WCHAR result[MAX_PATH] = {};
    HINSTANCE code = FindExecutableW(lpFile ? file.c_str() : nullptr, lpDirectory ? directory.c_str() : nullptr, result);
    // Only a success has a path to convert; after an error lpResult keeps the empty string set
    // above.
    if (reinterpret_cast<INT_PTR>(code) > 32) {
        std::string ansi = platform::WideToAnsi(result);
        // One wide unit can need several ANSI bytes, so a path that fitted as wide text may be too
        // long here. It is cut to 259 bytes, which leaves room for the terminator.
        if (ansi.size() >= MAX_PATH) ansi.resize(MAX_PATH - 1);
        std::memcpy(lpResult, ansi.c_str(), ansi.size() + 1);
    }
    return code;
}
