/*
 * Starts a program from a UTF-8 path and reports the outcome through an optional LaunchResult.
 * LaunchProcess checks the path, then takes one of two routes: ShellExecuteExW for ordinary and
 * elevated starts, or a start with the desktop shell's token when an administrator asks for the
 * desktop user's rights. Both routes share the quoting code, and both pass the new process handle
 * to StartMonitor if there is a result, or else close it. The result's status is 2 until a process
 * exists and then becomes 1.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "foundation/file.h"
#include "foundation/process.h"
#include "foundation/process_info.h"
#include "foundation/utf.h"
#include "foundation/utf16_string.h"
#include "platform/kernel32/program_image.h"

namespace Velmora::Process {

// Inside the foundation: the monitor of process_monitor.cpp (takes over the handle).
void StartMonitor(HANDLE process, const LaunchOptions* options, LaunchResult* result);

namespace {

struct WindowsVersion {
    DWORD major = 0, minor = 0;
};

// Leaves 0.0 when the system call fails, so both version checks in LaunchProcess then say no and
// the start is an ordinary one.
WindowsVersion GetWindowsVersion() {
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    WindowsVersion version;
    if (GetVersionExW(&info)) {
        version.major = info.dwMajorVersion;
        version.minor = info.dwMinorVersion;
    }
    return version;
}

// The major number decides first: 6.0 passes for 5.2 because 6 is greater than 5, while 5.1 fails
// on the minor number.
bool AtLeast(const WindowsVersion& v, DWORD major, DWORD minor) {
    return v.major > major || (v.major == major && v.minor >= minor);
}

// The absolute form of a UTF-8 path with Windows separators, at most 260 bytes.
bool AbsolutePath(const char* path, char* out) {
    if (!path || !File::GetFullPath(path, out)) return false;
    for (char* c = out; *c; ++c) {
        if (*c == '/') *c = '\\';
    }
    return true;
}

void CloseIfSet(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

typedef BOOL (*CreateProcessWithTokenFunction)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR,
                                               LPSTARTUPINFOW, LPPROCESS_INFORMATION);
typedef HWND (*GetShellWindowFunction)(void);

// Start as the desktop user: with the token of the desktop shell's process, so that a program
// started by an elevated setup does not inherit administrator rights.
bool LaunchAsDesktopUser(const char* absolutePath, const LaunchOptions* options, LaunchResult* result) {
    std::vector<std::string> all;
    all.push_back(absolutePath);
    all.insert(all.end(), options->arguments.begin(), options->arguments.end());
    std::string line;
    FormCommandLine(all, line);

    HANDLE ownToken = nullptr, shellProcess = nullptr, shellToken = nullptr, primary = nullptr;
    HMODULE advapi = nullptr;
    bool ready = false;
    // The body runs once. Each step needs the one before it; a break leaves ready false, and the
    // handles gained so far are closed at the end.
    do {
        LUID luid;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &ownToken)) break;
        if (!LookupPrivilegeValueW(nullptr, u"SeIncreaseQuotaPrivilege", &luid)) break;
        TOKEN_PRIVILEGES privileges;
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Luid = luid;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (AdjustTokenPrivileges(ownToken, FALSE, &privileges, 0, nullptr, nullptr) != TRUE) break;
        // The window layer may not offer the shell's window; then there is no desktop user to
        // start as.
        static const GetShellWindowFunction getShellWindow = reinterpret_cast<GetShellWindowFunction>(
            GetProcAddress(GetModuleHandleW(u"user32.dll"), "GetShellWindow"));
        HWND shell = getShellWindow ? getShellWindow() : nullptr;
        DWORD shellPid = 0;
        if (!shell || (GetWindowThreadProcessId(shell, &shellPid), shellPid == 0)) break;
        shellProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellPid);
        if (!shellProcess) break;
        if (!OpenProcessToken(shellProcess, TOKEN_DUPLICATE, &shellToken)) break;
        if (!DuplicateTokenEx(shellToken, 0x18B, nullptr, SecurityImpersonation, TokenPrimary, &primary)) break;
        advapi = LoadLibraryW(u"Advapi32.dll");
        if (!advapi) break;
        ready = true;
    } while (false);

    static const CreateProcessWithTokenFunction createWithToken = [] {
        // This reference is not released, so the cached function pointer stays valid after the
        // FreeLibrary below.
        HMODULE module = LoadLibraryW(u"Advapi32.dll");
        return module ? reinterpret_cast<CreateProcessWithTokenFunction>(GetProcAddress(module, "CreateProcessWithTokenW"))
                      : nullptr;
    }();
    bool started = false;
    if (!ready || !createWithToken) {
        if (result) result->error = TOKEN_UNAVAILABLE;
    } else {
        STARTUPINFOW startup;
        std::memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        // The startup structure and the call take writable text, so the desktop name and the
        // command line live in local strings.
        std::u16string desktop = u"winsta0\\default";
        startup.lpDesktop = desktop.data();
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = options->hidden ? SW_HIDE : SW_SHOW;
        String::Utf16String program(absolutePath);
        std::u16string wideLine = String::Utf8ToUtf16String(line.c_str());
        char directory[MAX_PATH] = {};
        const bool haveDirectory = options->workingDirectory && AbsolutePath(options->workingDirectory, directory);
        String::Utf16String wideDirectory(directory);
        PROCESS_INFORMATION info;
        std::memset(&info, 0, sizeof info);
        if (createWithToken(primary, 0, program, wideLine.empty() ? nullptr : wideLine.data(), 0, nullptr,
                            haveDirectory ? wideDirectory.Get() : nullptr, &startup, &info) == TRUE) {
            started = true;
            CloseIfSet(info.hThread);
            if (result) {
                // Status and process ID are set before StartMonitor: the monitor thread's name
                // contains the ID, and a child that ends quickly gets status 0 from that thread,
                // which a later write of 1 would undo.
                result->status = 1;
                result->processId = info.dwProcessId;
                StartMonitor(info.hProcess, options, result);
            } else {
                CloseHandle(info.hProcess);
            }
        } else if (result) {
            result->error = FAILED;
        }
    }
    CloseIfSet(shellProcess);
    CloseIfSet(shellToken);
    CloseIfSet(primary);
    CloseIfSet(ownToken);
    if (advapi) FreeLibrary(advapi);
    return started;
}

}  // namespace

const char* LaunchErrorName(int32_t error) {
    // Indexed by the error code, so the order has to follow the values of the constants, and the
    // limit of 8 below has to grow with the list.
    static const char* const names[] = {"LAUNCH_OK",         "PATH_DOES_NOT_EXIST", "BAD_ARGUMENT", "FAILED",
                                        "TOKEN_UNAVAILABLE", "ACCESS_DENIED",       "TIMED_OUT",    "CANCELED"};
    return error >= 0 && error < 8 ? names[error] : "UNKNOWN";
}

LaunchOptions::LaunchOptions()
    : workingDirectory(nullptr),
      elevation(ELEVATION_NONE),
      waitForExit(false),
      hidden(false),
      timeout(0),
      onExit(nullptr),
      onExitContext(nullptr),
      flags(0),
      image(nullptr) {}

// Quotes a piece so that the usual Windows argument splitting gives it back unchanged. Unless
// always is set, a piece without spaces, tabs or quotes is added as it is, and an empty one adds
// nothing.
void AppendQuotedArgument(const std::string& piece, std::string& out, bool always) {
    if (!always && piece.find_first_of(" \t\"") == std::string::npos) {
        out += piece;
        return;
    }
    out += '"';
    for (size_t i = 0; i < piece.size();) {
        size_t slashes = 0;
        while (i < piece.size() && piece[i] == '\\') ++slashes, ++i;
        if (i == piece.size()) {
            out.append(slashes * 2, '\\');
        } else if (piece[i] == '"') {
            // One backslash before a quote becomes three: two stand for the backslash itself and
            // the third escapes the quote.
            out.append(slashes * 2 + 1, '\\');
            out += '"';
            ++i;
        } else {
            out.append(slashes, '\\');
            out += piece[i++];
        }
    }
    out += '"';
}

// Replaces the old content of out. A line break inside an element separates arguments just as a
// new element does, a run of line breaks counts once, and each piece is quoted on its own. Empty
// elements are dropped.
void FormCommandLine(const std::vector<std::string>& arguments, std::string& out) {
    out.clear();
    for (const std::string& element : arguments) {
        if (!out.empty()) out += ' ';
        if (element.empty()) continue;
        size_t at = 0;
        while (at < element.size()) {
            size_t end = element.find('\n', at);
            if (end == std::string::npos) end = element.size();
            // An element that begins with a line break yields an empty piece here. It adds no
            // text, but the space after it is still written, so --first followed by a line break
            // and --agent has two spaces in between.
            AppendQuotedArgument(element.substr(at, end - at), out);
            at = end;
            while (at < element.size() && element[at] == '\n') ++at;
            if (at < element.size()) out += ' ';
        }
    }
}

namespace {

// Every start of this thread runs the options' image while the scope lives.
class StartImageScope {
public:
    explicit StartImageScope(const LaunchOptions* options) : set_(options && options->image) {
        if (set_) ok_ = PlatformSetStartImage(options->image) == TRUE;
    }
    ~StartImageScope() {
        if (set_) PlatformSetStartImage(nullptr);
    }
    StartImageScope(const StartImageScope&) = delete;
    StartImageScope& operator=(const StartImageScope&) = delete;
    bool Ok() const { return !set_ || ok_; }

private:
    bool set_ = false;
    bool ok_ = false;
};

}  // namespace

bool LaunchProcess(const char* path, const LaunchOptions* options, LaunchResult* result) {
    // Lives until the function returns, so the image applies to both routes and is reset on every
    // return.
    const StartImageScope image(options);
    if (!image.Ok()) {
        if (result) {
            result->status = 2;
            result->error = BAD_ARGUMENT;
            result->systemError = GetLastError();
        }
        return false;
    }
    if (result) {
        result->status = 2;
        result->error = LAUNCH_OK;
    }
    char absolute[MAX_PATH] = {};
    // A folder such as C:\Windows has a valid absolute path but is no file, so it is refused like
    // a missing one.
    if (!AbsolutePath(path, absolute) || File::GetPathType(absolute) != File::KIND_FILE) {
        if (result) result->error = PATH_DOES_NOT_EXIST;
        return false;
    }
    const WindowsVersion version = GetWindowsVersion();
    // Without administrator rights, or on a system before 5.2, a desktop-user request falls
    // through to the ordinary start below.
    if (options && options->elevation == ELEVATION_DESKTOP_USER && AtLeast(version, 5, 2) && IsCurrentUserAdmin()) {
        return LaunchAsDesktopUser(absolute, options, result);
    }

    SHELLEXECUTEINFOW request;
    std::memset(&request, 0, sizeof request);
    request.cbSize = sizeof request;
    // Asks for the process handle, which the monitor needs, and keeps the shell from showing its
    // own error dialogs.
    request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = u"open";
    String::Utf16String file(absolute);
    request.lpFile = file;
    request.nShow = SW_SHOW;
    std::string line;
    // Declared outside the block because request only points at their characters, which must last
    // until ShellExecuteExW returns.
    std::u16string parameters, directory;
    if (options) {
        if (!options->arguments.empty()) {
            FormCommandLine(options->arguments, line);
            parameters = String::Utf8ToUtf16String(line.c_str());
            if (!parameters.empty()) request.lpParameters = parameters.c_str();
        }
        // The runas verb can bring up the elevation prompt; a caller that already has
        // administrator rights keeps open.
        if (options->elevation == ELEVATION_ELEVATED && AtLeast(version, 5, 1) && !IsCurrentUserAdmin()) {
            request.lpVerb = u"runas";
        }
        if (options->flags & LAUNCH_FLAG_FOREGROUND_OWNER) request.hwnd = GetForegroundWindow();
        char folder[MAX_PATH] = {};
        if (options->workingDirectory && AbsolutePath(options->workingDirectory, folder)) {
            directory = String::Utf8ToUtf16String(folder);
            request.lpDirectory = directory.c_str();
        }
        if (options->hidden) request.nShow = SW_HIDE;
    }
    const BOOL ok = ShellExecuteExW(&request);
    if (ok == TRUE && request.hProcess) {
        if (result) {
            result->status = 1;
            result->processId = GetProcessId(request.hProcess);
            StartMonitor(request.hProcess, options, result);
        } else {
            CloseHandle(request.hProcess);
        }
        return true;
    }
    // Read before CloseHandle, which may replace the last error.
    const DWORD systemError = GetLastError();
    if (request.hProcess) CloseHandle(request.hProcess);
    if (result) {
        // A declined elevation prompt is reported here as ACCESS_DENIED, with 1223 as the system
        // error.
        result->error = reinterpret_cast<INT_PTR>(request.hInstApp) == SE_ERR_ACCESSDENIED ? ACCESS_DENIED : FAILED;
        result->systemError = systemError;
    }
    return false;
}

}  // namespace Velmora::Process
