// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/version/version.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/kernel32/file_internal.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/resource.h"
#include "platform/version/version_block.h"

namespace {

// The file of the running program: its table is in memory with the program already, and the
// file holds the same bytes (a running program's file cannot be written, only replaced, and a
// replaced one is another file). Reading it again would copy every resource it carries.
bool IsRunningProgram(const std::string& native) {
    struct stat file, self;
    return ::stat(native.c_str(), &file) == 0 && ::stat("/proc/self/exe", &self) == 0 && file.st_dev == self.st_dev &&
           file.st_ino == self.st_ino;
}

// The version block of the executable at a Windows path, copied out of its resource table.
bool ReadVersionBlock(LPCWSTR path, std::vector<BYTE>& block) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Names are found without regard to case, as every file call finds them.
    platform::file::Resolved resolved;
    if (!platform::file::Resolve(path, resolved)) return false;
    platform::ResourceFile file;
    if (IsRunningProgram(resolved.native)) {
        file.entries = platform::ProgramResources();
    } else if (!platform::ReadResourceTableFromFile(resolved.native, file)) {
        // An executable without any table has no version resource either.
        if (GetLastError() == ERROR_RESOURCE_DATA_NOT_FOUND && file.entries.empty()) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
        return false;
    }
    for (const platform::ResourceEntry& entry : file.entries) {
        if (entry.typeId != 16) continue;  // RT_VERSION, whatever its name (normally #1)
        if (!platform::version::IsVersionBlock(entry.data, entry.size, nullptr)) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return false;
        }
        block.assign(entry.data, entry.data + entry.size);
        return true;
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    if (PLATFORM_FAULT("GetFileVersionInfoSizeW")) return 0;
    std::vector<BYTE> block;
    if (!ReadVersionBlock(lptstrFilename, block)) return 0;
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData) {
    if (PLATFORM_FAULT("GetFileVersionInfoW")) return FALSE;
    if (!lpData || dwLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> block;
    if (!ReadVersionBlock(lptstrFilename, block)) return FALSE;
    const size_t count = std::min<size_t>(dwLen, block.size());
    std::memcpy(lpData, block.data(), count);
    if (count < block.size() && count >= 2) {
        // The block now ends at the buffer's end: its readers never look past it.
        const WORD length = static_cast<WORD>(count);
        std::memcpy(lpData, &length, 2);
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (lplpBuffer) *lplpBuffer = nullptr;
    if (puLen) *puLen = 0;
    if (!pBlock || !lpSubBlock || !lplpBuffer) return FALSE;
    const BYTE* block = static_cast<const BYTE*>(pBlock);
    WORD rootLength;
    std::memcpy(&rootLength, block, 2);
    const BYTE* value = nullptr;
    uint32_t length = 0;
    if (!platform::version::FindValue(block, rootLength, lpSubBlock, &value, &length, nullptr)) return FALSE;
    *lplpBuffer = const_cast<BYTE*>(value);
    if (puLen) *puLen = length;
    return TRUE;
}

PLATFORM_EXPORT("version.dll", GetFileVersionInfoSizeW);
PLATFORM_EXPORT("version.dll", GetFileVersionInfoW);
PLATFORM_EXPORT("version.dll", VerQueryValueW);
