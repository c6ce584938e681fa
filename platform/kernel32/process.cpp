// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/advapi32/security.h"
#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/waitable.h"
#include "platform/core/world.h"
#include "platform/kernel32/ansi.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/program_image_internal.h"
#include "platform/core/spawn_signals.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class ProcessObject : public Waitable {
public:
    ~ProcessObject() override {
        if (pidfd >= 0) ::close(pidfd);
    }
    const char* TypeName() const override { return "Process"; }
    bool IsSignalledLocked(DWORD) const override { return exited; }

    pid_t pid = 0;
    int pidfd = -1;        // owned by the reaper while the process runs
    bool child = false;    // started here: its status is ours to collect
    std::string entered;   // its entry in the world's process register, removed as it is reaped
    // Guarded by WaitLock:
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminated = false;
    DWORD terminateCode = 0;
};

// The reaper: one thread that waits on the pidfd of every running process the layer holds,
// collects each child's status the moment it ends and signals its object.
class Reaper {
public:
    static Reaper& Get() {
        static Reaper* reaper = new Reaper;  // lives to the end of the process
        return *reaper;
    }

    void Watch(std::shared_ptr<ProcessObject> object) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            watched_.push_back(std::move(object));
        }
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    std::shared_ptr<ProcessObject> Find(pid_t pid) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = known_.find(pid);
        if (found == known_.end()) return nullptr;
        auto object = found->second.lock();
        if (!object) known_.erase(found);
        return object;
    }

    void Remember(const std::shared_ptr<ProcessObject>& object) {
        std::lock_guard<std::mutex> guard(lock_);
        known_[object->pid] = object;
    }

private:
    Reaper() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<ProcessObject>> current;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                current = watched_;
            }
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            for (const auto& object : current) fds.push_back(pollfd{object->pidfd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents) Collect(current[i - 1]);
            }
        }
    }

    void Collect(const std::shared_ptr<ProcessObject>& object) {
        DWORD code = 0;
        // While unreaped the child holds its id, so no other process can take the entry's name yet.
        if (!object->entered.empty()) ::unlink(object->entered.c_str());
        if (object->child) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(object->pidfd), &info, WEXITED) != 0) {
                if (errno == EINTR) return;
            }
            if (info.si_code == CLD_EXITED) {
                code = static_cast<DWORD>(info.si_status);
            } else {
                code = 128u + static_cast<DWORD>(info.si_status);  // a signal has no Windows exit code
            }
        }
        object->Update([&] {
            object->exited = true;
            object->exitCode = object->terminated ? object->terminateCode : code;
        });
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = watched_.begin(); it != watched_.end(); ++it) {
            if (*it == object) {
                watched_.erase(it);
                break;
            }
        }
    }

    int wake_ = -1;
    std::mutex lock_;
    std::vector<std::shared_ptr<ProcessObject>> watched_;
    std::map<pid_t, std::weak_ptr<ProcessObject>> known_;
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE handle) {
    return LookupHandleAs<ProcessObject>(handle);
}

bool HasExtension(std::u16string_view path) {
    const size_t slash = path.find_last_of(u"\\/");
    const size_t dot = path.find_last_of(u'.');
    return dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash);
}

std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The world's desktop shell, one object for every handle to it: it never ends.
std::shared_ptr<ProcessObject> DesktopShell() {
    static const std::shared_ptr<ProcessObject> shell = [] {
        auto object = std::make_shared<ProcessObject>();
        object->pid = static_cast<pid_t>(kDesktopShellProcessId);
        return object;
    }();
    return shell;
}

}  // namespace

bool IsDesktopShellProcess(HANDLE process) {
    auto object = LookupHandleAs<ProcessObject>(process);
    return object && object->pid == static_cast<pid_t>(kDesktopShellProcessId);
}

// ---- The world's process register ----
//
// Windows lists a process, under its image's name, from the moment CreateProcess returns. Here
// the image name is there when posix_spawn returns (it returns once the child has executed its
// program), but the child's environment, which tells its world, appears in /proc a moment later.
// So the layer enters every child it starts in the register of its world before the start
// returns: an empty file "<prefix>/processes/<pid>-<start time>", shared by every process of the
// world. A process started by a process of the world is entered by its parent, whatever program
// the parent is. The start time (clock ticks since boot, /proc/PID/stat) tells a later process
// that reuses the id from the one entered.

namespace {

struct ProcessStat {
    DWORD parent = 0;
    DWORD threads = 1;
    std::string start;  // clock ticks after boot, as /proc writes them
};

std::string RegisterFolder() { return world::Prefix() + "/processes"; }

bool ReadStat(const std::string& pidText, ProcessStat& out) {
    std::ifstream stat("/proc/" + pidText + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // After the name: state, ppid, ... num_threads is the 18th field from there, starttime the 20th.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 20) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 20) return false;
    out.parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    out.threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    out.start = fields[19];
    return true;
}

std::string RegisterEntryName(const std::string& pidText, const std::string& start) { return pidText + "-" + start; }

// `image`: the native path of the program a child started from an image runs, written into its
// entry, as /proc names only the image for it; empty for a start by path.
std::string EnterInRegister(pid_t pid, const std::string& image) {
    const std::string pidText = std::to_string(pid);
    ProcessStat stat;
    if (!ReadStat(pidText, stat)) return std::string();
    const std::string folder = RegisterFolder();
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + RegisterEntryName(pidText, stat.start);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string();
    if (!image.empty()) (void)!::write(fd, image.data(), image.size());
    ::close(fd);
    return path;
}

// The native path of the program process `pidText` runs: for one started from an image, the
// program its entry in the register (or its own environment) names, else what /proc names.
bool ProgramPathOf(const std::string& pidText, const ProcessStat& stat, std::string& native) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + pidText + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    native.assign(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (native.size() > deleted.size() && native.compare(native.size() - deleted.size(), deleted.size(), deleted) == 0) {
        native.resize(native.size() - deleted.size());
    }
    if (native.compare(0, 7, "/memfd:") != 0) return true;
    std::ifstream entry(RegisterFolder() + "/" + RegisterEntryName(pidText, stat.start), std::ios::binary);
    std::string named;
    if (entry && std::getline(entry, named, '\0') && !named.empty() && named[0] == '/') {
        native = named;
        return true;
    }
    std::ifstream environ("/proc/" + pidText + "/environ", std::ios::binary);
    const std::string key = std::string(kImagePathVariable) + "=";
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
        if (variable.compare(0, key.size(), key) == 0 && variable.size() > key.size() && variable[key.size()] == '/') {
            native = variable.substr(key.size());
            return true;
        }
    }
    return true;
}

std::set<std::string> ReadRegister() {
    std::set<std::string> names;
    if (DIR* folder = ::opendir(RegisterFolder().c_str())) {
        while (dirent* d = ::readdir(folder)) {
            if (d->d_name[0] >= '0' && d->d_name[0] <= '9') names.insert(d->d_name);
        }
        ::closedir(folder);
    }
    return names;
}

// Entries of processes that have ended and whose parent did not outlive them. The name holds the
// start time, so an entry removed here can never be that of a live process (a later process with
// the same id has another name).
void SweepRegister(const std::set<std::string>& unmatched) {
    for (const std::string& name : unmatched) {
        const size_t dash = name.find('-');
        if (dash == std::string::npos) continue;
        const std::string pidText = name.substr(0, dash);
        struct stat info;
        ProcessStat stat;
        const bool gone = ::stat(("/proc/" + pidText).c_str(), &info) != 0 && errno == ENOENT;
        if (gone || (ReadStat(pidText, stat) && stat.start != name.substr(dash + 1))) {
            ::unlink((RegisterFolder() + "/" + name).c_str());
        }
    }
}

}  // namespace

bool IsProcessHandle(HANDLE handle) {
    auto object = LookupHandle(handle);
    return object && dynamic_cast<ProcessObject*>(object.get()) != nullptr;
}

std::vector<std::string> SplitCommandLine(std::u16string_view line, bool programFirst) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    if (programFirst) {
        std::u16string program;
        if (i < n && line[i] == u'"') {
            ++i;
            while (i < n && line[i] != u'"') program += line[i++];
            if (i < n) ++i;
        } else {
            while (i < n && !blank(line[i])) program += line[i++];
        }
        out.push_back(WideToUtf8(program));
    }
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == u'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == u'\\') ++slashes, ++i;
                if (i < n && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
            } else if (line[i] == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes: one literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        out.push_back(WideToUtf8(arg));
    }
    return out;
}

bool ResolveProgram(std::u16string_view windowsPath, std::string& native) {
    if (!WindowsToNative(windowsPath, native)) return false;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
        file::SetErrorForPath(errno, native);
        return false;
    }
    if (S_ISDIR(st.st_mode) || !IsRunnableProgram(native)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool IsRunnableProgram(const std::string& native) {
    struct stat st;
    if (::stat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (::access(native.c_str(), X_OK) == 0) return true;
    const size_t dot = native.find_last_of('.');
    const size_t slash = native.find_last_of('/');
    if (!S_ISREG(st.st_mode) || dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = native.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".exe") return false;
    const mode_t execute = ((st.st_mode & S_IRUSR) ? S_IXUSR : 0) | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                           ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
    return ::chmod(native.c_str(), (st.st_mode & 07777) | execute) == 0 && ::access(native.c_str(), X_OK) == 0;
}

bool ResolveFolder(std::u16string_view windowsPath, std::string& native) {
    struct stat st;
    if (!WindowsToNative(windowsPath, native) || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

namespace {

// A start by path: posix_spawn; its error number, 0 once the child runs the program.
int SpawnPath(const SpawnRequest& request, char* const* argv, char* const* envp, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
    if (request.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdoutFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    platform::ResetChildSignals(&attributes);
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

// A start from a sealed image: the child executes the image's descriptor itself (execveat with
// an empty path), so no name is looked up again between the check and the start. Its error
// number, 0 once the child runs the image; a failed child has been collected.
int SpawnImage(int imageFd, const SpawnRequest& request, char* const* argv, char* const* envp, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    sigset_t all, none, previous;
    sigfillset(&all);
    sigemptyset(&none);
    // No handler of this process may run in the child before it has reset them all.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0) {
        // The child: only calls that are safe after fork, until the program replaces it.
        ::close(report[0]);
        struct sigaction standard;
        std::memset(&standard, 0, sizeof standard);
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
        int error = 0;
        if (!request.directory.empty() && ::chdir(request.directory.c_str()) != 0) error = errno;
        if (error == 0 && request.stdoutFd >= 0 && ::dup2(request.stdoutFd, STDOUT_FILENO) < 0) error = errno;
        if (error == 0) {
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::syscall(SYS_execveat, imageFd, "", argv, envp, AT_EMPTY_PATH);
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return forkError;
    }
    // The report's end closes as the program replaces the child; an error number comes first
    // when it could not.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error) && error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    return 0;
}

}  // namespace

HANDLE Spawn(const SpawnRequest& request, DWORD* processId) {
    std::vector<std::string> environment = request.environment;
    if (environment.empty()) {
        for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
    }
    // The child lives in this world; elevation travels as the marker.
    const std::shared_ptr<ProgramImage> image = ThreadStartImage();
    if (image && request.program != image->native) {
        SetLastError(ERROR_ACCESS_DENIED);  // this thread starts its image's program only
        return nullptr;
    }
    std::vector<std::string> drop = {"PLATFORM_PREFIX", kImagePathVariable};
    if (request.elevate || request.dropElevation || request.unelevated) drop.push_back(security::kElevatedMarker);
    std::vector<std::string> env;
    for (const std::string& entry : environment) {
        bool dropped = false;
        for (const std::string& name : drop) dropped = dropped || EnvName(entry) == name;
        if (!dropped) env.push_back(entry);
    }
    env.push_back("PLATFORM_PREFIX=" + world::Prefix());
    if (request.elevate) env.push_back(std::string(security::kElevatedMarker) + "=1");
    if (request.unelevated && !request.elevate) env.push_back(std::string(security::kElevatedMarker) + "=0");
    if (image) env.push_back(std::string(kImagePathVariable) + "=" + image->native);

    std::vector<char*> argv, envp;
    for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = image ? SpawnImage(image->fd, request, argv.data(), envp.data(), pid)
                         : SpawnPath(request, argv.data(), envp.data(), pid);
    if (rc != 0) {
        SetLastError(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : Win32ErrorFromErrno(rc));
        return nullptr;
    }
    auto object = std::make_shared<ProcessObject>();
    object->pid = pid;
    object->child = true;
    object->pidfd = PidfdOpen(pid);  // the child cannot be reaped (nor its id reused) before this
    if (object->pidfd < 0) {
        // Without a pidfd the child cannot be watched; wait for it here rather than leave a zombie.
        int status = 0;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // Entered before the start returns, so that a process list taken next shows it in this world.
    object->entered = EnterInRegister(pid, image ? image->native : std::string());
    Reaper::Get().Remember(object);
    Reaper::Get().Watch(object);
    if (processId) *processId = static_cast<DWORD>(pid);
    return InsertHandle(object);
}

}  // namespace platform::process

using namespace platform;
using namespace platform::process;

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    (void)lpProcessAttributes, (void)lpThreadAttributes, (void)bInheritHandles, (void)lpStartupInfo;
    if (PLATFORM_FAULT("CreateProcessW")) return FALSE;
    if (!lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) {
        SetLastError(ERROR_NOT_SUPPORTED);  // a host process cannot start suspended or debugged here
        return FALSE;
    }
    const std::u16string line = lpCommandLine ? std::u16string(lpCommandLine) : std::u16string();
    std::vector<std::string> words = SplitCommandLine(line, true);
    std::u16string program = lpApplicationName ? std::u16string(lpApplicationName) : Utf8ToWide(words[0]);
    SpawnRequest request;
    if (!ResolveProgram(program, request.program)) {
        const DWORD error = GetLastError();
        if (lpApplicationName || HasExtension(program) || error != ERROR_FILE_NOT_FOUND) return FALSE;
        program += u".exe";
        if (!ResolveProgram(program, request.program)) return FALSE;
    }
    request.arguments.push_back(request.program);
    for (size_t i = 1; i < words.size(); ++i) request.arguments.push_back(words[i]);
    if (lpCurrentDirectory && !ResolveFolder(lpCurrentDirectory, request.directory)) return FALSE;
    if (lpEnvironment) {
        if (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) {
            for (const char16_t* at = static_cast<const char16_t*>(lpEnvironment); *at; at += WideLength(at) + 1) {
                request.environment.push_back(WideToUtf8(at));
            }
        } else {
            for (const char* at = static_cast<const char*>(lpEnvironment); *at; at += std::strlen(at) + 1) {
                request.environment.push_back(WideToUtf8(AnsiToWide(at)));
            }
        }
    }
    DWORD pid = 0;
    HANDLE process = Spawn(request, &pid);
    if (!process) return FALSE;
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = pid;
    lpProcessInformation->dwThreadId = pid;  // a host process's main thread has the process's id
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (PLATFORM_FAULT("GetExitCodeProcess")) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (IsCurrentProcessHandle(hProcess)) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto object = LookupProcess(hProcess);
    if (!object) return FALSE;
    std::lock_guard<std::mutex> guard(WaitLock());
    *lpExitCode = object->exitCode;
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    if (IsCurrentProcessHandle(Process)) return GetCurrentProcessId();
    auto object = LookupProcess(Process);
    return object ? static_cast<DWORD>(object->pid) : 0;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    (void)dwDesiredAccess, (void)bInheritHandle;  // access rights are not modelled
    if (PLATFORM_FAULT("OpenProcess")) return nullptr;
    if (dwProcessId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwProcessId == kDesktopShellProcessId) return InsertHandle(DesktopShell());
    if (auto known = Reaper::Get().Find(static_cast<pid_t>(dwProcessId))) return InsertHandle(known);
    const int fd = process::PidfdOpen(static_cast<pid_t>(dwProcessId));
    if (fd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ProcessObject>();
    object->pid = static_cast<pid_t>(dwProcessId);
    object->pidfd = fd;
    Reaper::Get().Remember(object);
    Reaper::Get().Watch(object);
    return InsertHandle(object);
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (PLATFORM_FAULT("TerminateProcess")) return FALSE;
    if (IsCurrentProcessHandle(hProcess)) ::_exit(static_cast<int>(uExitCode));
    auto object = LookupProcess(hProcess);
    if (!object) return FALSE;
    {
        std::lock_guard<std::mutex> guard(WaitLock());
        if (object->exited) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        object->terminated = true;
        object->terminateCode = uExitCode;
    }
    if (::syscall(SYS_pidfd_send_signal, object->pidfd, SIGKILL, nullptr, 0) != 0) {
        std::lock_guard<std::mutex> guard(WaitLock());
        object->terminated = false;
        if (errno == ESRCH) return TRUE;  // it ended meanwhile
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// ---- Toolhelp ----

namespace {

struct SnapshotEntry {
    DWORD pid;
    DWORD parent;
    DWORD threads;
    std::string name;  // UTF-8
};

class SnapshotObject : public KernelObject {
public:
    const char* TypeName() const override { return "Snapshot"; }
    std::vector<SnapshotEntry> entries;
    size_t next = 0;
    std::mutex lock;
};

// The entry of a process whose status line is read: its name from the executable it runs.
bool ReadEntry(const char* pidText, const ProcessStat& stat, SnapshotEntry& entry) {
    std::string path;
    if (!ProgramPathOf(pidText, stat, path)) return false;
    entry.name = path.substr(path.find_last_of('/') + 1);
    entry.pid = static_cast<DWORD>(std::strtoul(pidText, nullptr, 10));
    entry.parent = stat.parent;
    entry.threads = stat.threads;
    return true;
}

// Each simulated world is a machine of its own: a snapshot lists the processes that live in the
// same world (the same PLATFORM_PREFIX), so programs of parallel test worlds never see each other.
// A process is of this world when it is this process, when the world's register holds it, or,
// for a process the layer did not start (the first program of a world, started by a script),
// when its environment names the world.
bool InThisWorld(const char* pidText, const ProcessStat& stat, std::set<std::string>& unmatched) {
    // This process belongs to its world whatever its start-up environment said (/proc shows the
    // environment as the process began, not a prefix a test set since).
    if (std::strtoul(pidText, nullptr, 10) == static_cast<unsigned long>(::getpid())) return true;
    if (unmatched.erase(RegisterEntryName(pidText, stat.start))) return true;
    std::ifstream environ(std::string("/proc/") + pidText + "/environ", std::ios::binary);
    if (!environ) return false;
    static const std::string key = "PLATFORM_PREFIX=";
    std::string variable;
    std::string prefix;
    bool found = false;
    bool any = false;
    while (std::getline(environ, variable, '\0')) {
        any = true;
        if (variable.compare(0, key.size(), key) == 0) {
            prefix = variable.substr(key.size());
            found = true;
        }
    }
    // A process whose environment is not readable yet (it is still being started) names no world;
    // the register answers for those the layer starts.
    if (!any) return false;
    const char* ours = std::getenv("PLATFORM_PREFIX");
    if (!found) return !ours || !*ours;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix == world::Prefix() || (ours && prefix == ours);
}

template <class Entry, class Fill>
BOOL Step(HANDLE snapshot, Entry* out, bool first, Fill fill) {
    auto object = LookupHandleAs<SnapshotObject>(snapshot);
    if (!object) return FALSE;
    if (!out || out->dwSize < sizeof(Entry)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(object->lock);
    if (first) object->next = 0;
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const SnapshotEntry& entry = object->entries[object->next++];
    out->cntUsage = 0;
    out->th32ProcessID = entry.pid;
    out->th32DefaultHeapID = 0;
    out->th32ModuleID = 0;
    out->cntThreads = entry.threads;
    out->th32ParentProcessID = entry.parent;
    out->pcPriClassBase = 8;
    out->dwFlags = 0;
    fill(entry, out);
    return TRUE;
}

void FillWide(const SnapshotEntry& entry, PROCESSENTRY32W* out) {
    std::u16string name = Utf8ToWide(entry.name);
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    std::memcpy(out->szExeFile, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
}

void FillAnsi(const SnapshotEntry& entry, PROCESSENTRY32* out) {
    std::string name = WideToAnsi(Utf8ToWide(entry.name));
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    std::memcpy(out->szExeFile, name.c_str(), name.size() + 1);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    (void)th32ProcessID;  // only meaningful for module and heap lists
    if (PLATFORM_FAULT("CreateToolhelp32Snapshot")) return INVALID_HANDLE_VALUE;
    if (!(dwFlags & TH32CS_SNAPPROCESS) || (dwFlags & (TH32CS_SNAPHEAPLIST | TH32CS_SNAPMODULE))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // The register is read first: a child entered before this call is then found below.
    std::set<std::string> unmatched = ReadRegister();
    auto snapshot = std::make_shared<SnapshotObject>();
    while (dirent* d = ::readdir(proc)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        ProcessStat stat;
        SnapshotEntry entry;
        if (ReadStat(d->d_name, stat) && InThisWorld(d->d_name, stat, unmatched) && ReadEntry(d->d_name, stat, entry)) {
            snapshot->entries.push_back(std::move(entry));
        }
    }
    ::closedir(proc);
    SweepRegister(unmatched);
    return InsertHandle(snapshot);
}

BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Step(hSnapshot, lppe, true, FillWide); }
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Step(hSnapshot, lppe, false, FillWide); }
BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return Step(hSnapshot, lppe, true, FillAnsi); }
BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return Step(hSnapshot, lppe, false, FillAnsi); }

PLATFORM_EXPORT("kernel32.dll", CreateToolhelp32Snapshot);
PLATFORM_EXPORT("kernel32.dll", Process32FirstW);
PLATFORM_EXPORT("kernel32.dll", Process32NextW);
PLATFORM_EXPORT("kernel32.dll", Process32First);
PLATFORM_EXPORT("kernel32.dll", Process32Next);

// ---- The image of a process ----

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize) {
    if (PLATFORM_FAULT("QueryFullProcessImageNameW")) return FALSE;
    if (!lpExeName || !lpdwSize || dwFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only the Win32 form exists here
        return FALSE;
    }
    const DWORD pid = GetProcessId(hProcess);
    if (pid == 0) return FALSE;
    // Another world is another machine: its processes are not this world's to inspect.
    const std::string pidText = std::to_string(pid);
    ProcessStat stat;
    std::set<std::string> unmatched = ReadRegister();
    if (!ReadStat(pidText, stat) || !InThisWorld(pidText.c_str(), stat, unmatched)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string native;
    if (!ProgramPathOf(pidText, stat, native)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::u16string windows = NativeToWindows(native);
    if (windows.size() + 1 > *lpdwSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpExeName, windows.c_str(), (windows.size() + 1) * sizeof(WCHAR));
    *lpdwSize = static_cast<DWORD>(windows.size());
    return TRUE;
}

PLATFORM_EXPORT("kernel32.dll", QueryFullProcessImageNameW);
