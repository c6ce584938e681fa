// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/errno_map.h"
#include "platform/core/known_folders.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/ansi.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/program_image_internal.h"

namespace {

std::u16string Wide(LPCWSTR text) { return std::u16string(text, platform::WideLength(text)); }

// The ANSI form of a successful wide call, under the same buffer rule.
DWORD AnsiResult(const std::u16string& wide, LPSTR buffer, DWORD size) {
    // Converts first, so the length returned and the size needed count ANSI bytes, not UTF-16
    // units.
    return platform::CopyToBuffer(platform::WideToAnsi(wide), buffer, size);
}

// Empty when OwnProgramPath gives nothing, rather than the mapping of an empty path.
std::u16string ExecutablePath() {
    const std::string native = platform::process::OwnProgramPath();
    return native.empty() ? std::u16string() : platform::NativeToWindows(native);
}

// Buffer rule of GetModuleFileName, which differs from CopyToBuffer: a short buffer gets as much
// text as fits. With five characters, size 6 stores them all and returns 5; size 5 stores four and
// a terminator and also returns 5, so success has to set the last error too.
template <class Char>
DWORD Truncated(std::basic_string_view<Char> text, Char* buffer, DWORD size) {
    if (text.size() < size) {
        text.copy(buffer, text.size());
        buffer[text.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(text.size());
    }
    // A size of 0 writes nothing, so the buffer may then be null; size - 1 would wrap around.
    if (size > 0) {
        text.copy(buffer, size - 1);
        buffer[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// The program is the only module with a file: NULL or its own handle.
bool IsProgramModule(HMODULE module) {
    if (!module) return true;
    // Kept and put back so that the check leaves the caller's last error alone.
    const DWORD saved = GetLastError();
    const bool program = module == GetModuleHandleW(nullptr);
    SetLastError(saved);
    return program;
}

// Creates the folder when missing, before its path is reported; a failure gives 0. For
// "C:\Windows", size 11 is enough and returns 10, while size 10 returns 11.
UINT KnownFolderInto(platform::KnownFolder folder, WCHAR* buffer, UINT size) {
    if (!platform::EnsureKnownFolder(folder)) return 0;
    return platform::CopyToBuffer(platform::KnownFolderPath(folder), buffer, size);
}

UINT KnownFolderIntoAnsi(platform::KnownFolder folder, CHAR* buffer, UINT size) {
    if (!platform::EnsureKnownFolder(folder)) return 0;
    return AnsiResult(platform::KnownFolderPath(folder), buffer, size);
}

}  // namespace

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return platform::CopyToBuffer(platform::CurrentDirectory(), lpBuffer, nBufferLength);
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    return AnsiResult(platform::CurrentDirectory(), lpBuffer, nBufferLength);
}

// Resolves the path, requires an existing folder on the host, and only then stores the Windows
// form, so a failed check leaves the current directory as it was.
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string native;
    std::u16string windows;
    if (!platform::WindowsToNative(Wide(lpPathName), native, &windows)) return FALSE;
    struct stat info;
    if (::stat(native.c_str(), &info) != 0) {
        // ENOENT does not say which part is missing, so the parent is looked at to choose between
        // the two Win32 errors.
        if (errno == ENOENT) {
            while (native.size() > 1 && native.back() == '/') native.pop_back();
            // The trailing slashes had to go first, or "/a/b/" would give itself as the parent; as
            // "/a/b" it gives "/a/".
            const std::string parent = native.substr(0, native.find_last_of('/') + 1);
            struct stat up;
            const bool parentIsFolder = ::stat(parent.c_str(), &up) == 0 && S_ISDIR(up.st_mode);
            // "D:\" is three units long. The host folder above it may exist, but an absent drive
            // must still report ERROR_PATH_NOT_FOUND.
            const bool driveRoot = windows.size() <= 3;  // a drive whose folder does not exist
            SetLastError(parentIsFolder && !driveRoot ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        } else {
            platform::SetLastErrorFromErrno(errno);
        }
        return FALSE;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    return platform::SetCurrentDirectoryPath(windows) ? TRUE : FALSE;
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string wide = platform::AnsiToWide(lpPathName);
    return SetCurrentDirectoryW(wide.c_str());
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full;
    if (!platform::FullWindowsPath(Wide(lpFileName), full)) return 0;
    const DWORD result = platform::CopyToBuffer(full, lpBuffer, nBufferLength);
    // CopyToBuffer returns a length below nBufferLength only when it has written the text;
    // otherwise it returns the size needed, and *lpFilePart is left untouched.
    if (lpFilePart && result < nBufferLength) {
        const size_t sep = full.find_last_of(u"\\/");
        // In "C:\dir\name.txt" the last separator is at 6, so the name starts at 7. "C:\dir\sub\"
        // has nothing after its last separator and gives null.
        const bool endsWithName = sep != std::u16string::npos && sep + 1 < full.size();
        *lpFilePart = endsWithName ? lpBuffer + sep + 1 : nullptr;
    }
    return result;
}

DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full;
    if (!platform::FullWindowsPath(platform::AnsiToWide(lpFileName), full)) return 0;
    // The separator is searched in the converted text, as a character may take more than one ANSI
    // byte and wide offsets would then be wrong.
    const std::string ansi = platform::WideToAnsi(full);
    const DWORD result = platform::CopyToBuffer(ansi, lpBuffer, nBufferLength);
    if (lpFilePart && result < nBufferLength) {
        // '\' is the same byte in every supported ANSI code page.
        const size_t sep = ansi.find_last_of("\\/");
        const bool endsWithName = sep != std::string::npos && sep + 1 < ansi.size();
        *lpFilePart = endsWithName ? lpBuffer + sep + 1 : nullptr;
    }
    return result;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (!platform::EnsureKnownFolder(platform::KnownFolder::Temp)) return 0;
    // The backslash is added before copying, so it counts in the length and in the size needed.
    return platform::CopyToBuffer(platform::KnownFolderPath(platform::KnownFolder::Temp) + u"\\", lpBuffer,
                                  nBufferLength);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    if (!platform::EnsureKnownFolder(platform::KnownFolder::Temp)) return 0;
    return AnsiResult(platform::KnownFolderPath(platform::KnownFolder::Temp) + u"\\", lpBuffer, nBufferLength);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!IsProgramModule(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // A null buffer is accepted only with nSize 0, where Truncated writes nothing.
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string path = ExecutablePath();
    return Truncated(std::u16string_view(path), lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (!IsProgramModule(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Converted before cutting, so nSize and the result count ANSI bytes.
    const std::string path = platform::WideToAnsi(ExecutablePath());
    return Truncated(std::string_view(path), lpFilename, nSize);
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return KnownFolderInto(platform::KnownFolder::Windows, lpBuffer, uSize);
}

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return KnownFolderIntoAnsi(platform::KnownFolder::Windows, lpBuffer, uSize);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return KnownFolderInto(platform::KnownFolder::System, lpBuffer, uSize);
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return KnownFolderIntoAnsi(platform::KnownFolder::System, lpBuffer, uSize);
}
