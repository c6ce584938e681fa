// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/shell32/folder_chooser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/kernel32.h"
#include "platform/kernel32/process.h"
#include "platform/user32/user32.h"
#include "platform/user32/user32_internal.h"

namespace platform::shell32 {
namespace {

namespace driver = platform::user32::driver;

struct Answer {
    bool pick = false;
    std::string path;  // UTF-8 Windows path when picked
};

struct DialogState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<driver::FolderDialogRecord> records;
    std::deque<Answer> pending;  // answers given before their dialog opened
    int openIndex = -1;
    std::optional<Answer> openAnswer;
};

DialogState& Dialogs() {
    static DialogState* state = new DialogState();
    return *state;
}

bool Give(Answer answer) {
    DialogState& s = Dialogs();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.openIndex >= 0 && !s.openAnswer)
            s.openAnswer = std::move(answer);
        else
            s.pending.push_back(std::move(answer));
    }
    s.changed.notify_all();
    return true;
}

// The host's folder chooser is for a person at a display: windows are shown there and no test
// drives the world through the control socket.
bool HostChooserWanted() {
    return user32::display::Wanted() && !platform::world::Flag("user32.control_socket", false);
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

// zenity's exit status for an error before any dialog shows, such as an option its dialog kind
// does not take.
constexpr DWORD kChooserRefused = 255;

// Runs the chooser once with the calling thread's messages flowing (the owner's input withheld);
// its exit status, or -1 when it could not start. `output` is what it printed, at most 64 KiB.
long RunChooserOnce(platform::process::SpawnRequest request, HWND owner, std::string& output) {
    output.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    request.stdoutFd = fds[1];
    HANDLE process = platform::process::Spawn(request, nullptr);
    ::close(fds[1]);
    if (!process) {
        ::close(fds[0]);
        return -1;
    }
    user32::RunModalLoop([&] { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; },
                         [&] { WaitForSingleObject(process, 5); }, owner);
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) TerminateProcess(process, 1);  // the program quits
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    char chunk[4096];
    ssize_t n = 0;
    while (output.size() < 65536 && (n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, size_t(n));
    ::close(fds[0]);
    return long(code);
}

// Runs zenity in folder mode as a child (an argument vector, never a shell command line) and
// reads the folder it prints. False when it is not installed, fails or is cancelled. The chooser
// is modal and attached to the owner's window on the display, with the dialog's title and OK
// label; a zenity whose folder chooser refuses an OK label is run again without one.
bool RunHostChooser(const driver::FolderDialogRecord& record, const std::u16string& startFolder,
                    std::u16string& picked) {
    const std::string zenity = FindOnPath("zenity");
    if (zenity.empty()) return false;
    unsigned long ownerId = 0;
    if (record.owner) {
        user32::Manager& manager = user32::TheManager();
        std::lock_guard<std::mutex> guard(manager.lock);
        if (user32::Window* owner = user32::FindLocked(record.owner)) ownerId = user32::display::NativeWindowId(*owner);
    }
    std::string native;
    if (!startFolder.empty() && platform::WindowsToNative(startFolder, native) && native.back() != '/') native += '/';
    auto request = [&](bool okLabel) {
        platform::process::SpawnRequest r;
        r.program = zenity;
        r.arguments = {zenity, "--file-selection", "--directory", "--modal"};
        if (!record.title.empty()) r.arguments.push_back("--title=" + record.title);
        if (okLabel) r.arguments.push_back("--ok-label=" + record.okLabel);
        if (ownerId != 0) r.arguments.push_back("--attach=" + std::to_string(ownerId));
        if (!native.empty()) r.arguments.push_back("--filename=" + native);
        // The chooser goes to the display the windows are on.
        const char* env = std::getenv("DISPLAY");
        const std::string display = platform::world::Value("user32.display", env ? env : "");
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::string(*entry).rfind("DISPLAY=", 0) != 0) r.environment.emplace_back(*entry);
        }
        r.environment.push_back("DISPLAY=" + display);
        return r;
    };
    const bool okLabel = !record.okLabel.empty();
    std::string output;
    long code = RunChooserOnce(request(okLabel), record.owner, output);
    if (okLabel && code == long(kChooserRefused) && output.empty()) code = RunChooserOnce(request(false), record.owner, output);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (code != 0 || output.empty() || output.front() != '/' || output.find('\n') != std::string::npos) return false;
    picked = platform::NativeToWindows(output);
    return true;
}

}  // namespace

bool RunFolderDialog(const driver::FolderDialogRecord& record, const std::u16string& startFolder,
                     std::u16string& picked) {
    DialogState& s = Dialogs();
    int index = 0;
    bool answered = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        index = int(s.records.size());
        s.records.push_back(record);
        s.openIndex = index;
        s.openAnswer.reset();
        if (!s.pending.empty()) {
            s.openAnswer = std::move(s.pending.front());
            s.pending.pop_front();
        }
        answered = s.openAnswer.has_value();
    }
    s.changed.notify_all();

    Answer answer;
    if (!answered && HostChooserWanted()) {
        std::u16string chosen;
        answer.pick = RunHostChooser(record, startFolder, chosen);
        if (answer.pick) answer.path = platform::WideToUtf8(chosen);
    } else {
        const auto limit = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::max<long long>(0, platform::world::Number("user32.message_box_ms", 0)));
        user32::RunModalLoop(
            [&] {
                std::lock_guard<std::mutex> guard(s.lock);
                return s.openAnswer.has_value() || std::chrono::steady_clock::now() >= limit;
            },
            [&] {
                std::unique_lock<std::mutex> guard(s.lock);
                s.changed.wait_for(guard, std::chrono::milliseconds(2), [&] { return s.openAnswer.has_value(); });
            },
            record.owner);
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.openAnswer) answer = *s.openAnswer;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (index < int(s.records.size())) s.records[size_t(index)].answer = answer.pick ? "pick " + answer.path : "cancel";
        s.openIndex = -1;
        s.openAnswer.reset();
    }
    s.changed.notify_all();
    if (!answer.pick) return false;
    picked = platform::Utf8ToWide(answer.path);
    return true;
}

}  // namespace platform::shell32

namespace platform::user32::driver {

std::vector<FolderDialogRecord> FolderDialogs() {
    auto& s = platform::shell32::Dialogs();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.records;
}

void ClearFolderDialogs() {
    auto& s = platform::shell32::Dialogs();
    std::lock_guard<std::mutex> guard(s.lock);
    s.records.clear();
    s.pending.clear();
    s.openIndex = -1;
    s.openAnswer.reset();
}

bool AnswerFolderDialog(const std::string& path) { return platform::shell32::Give({true, path}); }
bool CancelFolderDialog() { return platform::shell32::Give({false, std::string()}); }

bool WaitForFolderDialogs(size_t count, unsigned timeoutMs) {
    auto& s = platform::shell32::Dialogs();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return s.records.size() >= count; });
}

}  // namespace platform::user32::driver
