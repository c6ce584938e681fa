#include "foundation/held_program.h"

#include <windows.h>

#include <string>

#include "foundation/path.h"
#include "foundation/utf.h"
#include "platform/kernel32/program_image.h"

namespace Velmora::Process {

namespace {

constexpr uint32_t kStatusFailed = 4;

// An open handle, or null with GetLastError() set.
void* OpenHeld(const std::u16string& path, DWORD access, DWORD share, DWORD flags) {
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Replaces `path` with its folder; false above a drive's root (C:\), at a share's root
// (\\server\share) and for a name without a folder: none of those can be renamed.
bool ParentFolder(std::string& path) {
    size_t cut = path.find_last_of("\\/");
    while (cut != std::string::npos && cut > 1 && Path::IsSeparator(path[cut - 1])) --cut;  // doubled separators
    if (cut == std::string::npos || cut == 0) return false;
    std::string parent = path.substr(0, cut);
    if (parent.size() == 2 && parent[1] == ':') return false;
    if (parent.size() >= 2 && Path::IsSeparator(parent[0]) && Path::IsSeparator(parent[1])) {
        // \\server\share and above: the share itself stays where it is.
        const size_t server = parent.find_first_of("\\/", 2);
        if (server == std::string::npos || parent.find_first_of("\\/", server + 1) == std::string::npos) return false;
    }
    path = std::move(parent);
    return true;
}

}  // namespace

HeldProgram::HeldProgram(const char* path) {
    if (!path || !path[0]) {
        check_ = VerifyFileSignature(path);
        return;
    }
    // Readers (the check, the start) are welcome; writers, deleters and renamers are not.
    file_ = OpenHeld(String::Utf8ToUtf16String(path), GENERIC_READ, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    DWORD holdError = file_ ? 0 : GetLastError();
    // Every folder above it may change inside, but none may move away with the checked file in
    // it, as no folder with an open file below it may on Windows.
    std::string folder = path;
    while (holdError == 0 && ParentFolder(folder)) {
        void* held = OpenHeld(String::Utf8ToUtf16String(folder.c_str()), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
        if (!held) {
            // A folder further up that this user may not even list is passed over; the program's
            // own folder, and any folder held open against us, must be held.
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED && !folders_.empty()) continue;
            holdError = error;
            break;
        }
        folders_.push_back(held);
    }
    if (holdError == 0) {
        // Copied through the open that holds the file: the image is the file as it was opened.
        image_ = PlatformOpenProgramImage(file_);
        if (!image_) holdError = GetLastError();
    }
    if (holdError == 0) {
        check_ = VerifyImageSignature(path, image_);
        if (check_.status != 0) Release();
        return;
    }
    // Nothing to start from: the file's own check says what is wrong with it, if anything.
    Release();
    check_ = VerifyFileSignature(path);
    if (check_.status == 0) check_ = {kStatusFailed, 0, holdError};
}

HeldProgram::~HeldProgram() { Release(); }

void HeldProgram::Release() {
    if (image_) CloseHandle(image_);
    image_ = nullptr;
    if (file_) CloseHandle(file_);
    file_ = nullptr;
    for (void* folder : folders_) CloseHandle(folder);
    folders_.clear();
}

}  // namespace Velmora::Process
