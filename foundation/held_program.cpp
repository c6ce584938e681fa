#include "foundation/held_program.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "foundation/path.h"
#include "foundation/utf.h"

namespace Velmora::Process {

namespace {

constexpr uint32_t kStatusFailed = 4;

// An open handle, or null with GetLastError() set.
void* OpenHeld(const std::u16string& path, DWORD access, DWORD share, DWORD flags) {
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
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
    if (file_) {
        char folder[MAX_PATH * 3] = {};
        Path::Split(path, folder, sizeof folder, nullptr, 0);
        Path::RemoveTrailingSeparator(folder);
        const size_t length = std::strlen(folder);
        const bool driveRoot = length == 2 && folder[1] == ':';
        if (length > 0 && !driveRoot) {
            // The folder may change inside, but not move away with the checked file in it.
            folder_ = OpenHeld(String::Utf8ToUtf16String(folder), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               FILE_FLAG_BACKUP_SEMANTICS);
            if (!folder_) holdError = GetLastError();
        }
    }
    check_ = VerifyFileSignature(path);
    if (holdError != 0) {
        Release();
        if (check_.status == 0) check_ = {kStatusFailed, 0, holdError};
    }
}

HeldProgram::~HeldProgram() { Release(); }

void HeldProgram::Release() {
    if (file_) CloseHandle(file_);
    if (folder_) CloseHandle(folder_);
    file_ = nullptr;
    folder_ = nullptr;
}

}  // namespace Velmora::Process
