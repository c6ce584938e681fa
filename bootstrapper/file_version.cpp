/*
 * Reads an executable's version resource through the Windows version API and unpacks its two
 * 32-bit words into four parts. The caller's structure is written only after every check has
 * passed.
 */
#include "bootstrapper/file_version.h"

#include <windows.h>

#include <vector>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/utf16_string.h"

namespace Bootstrapper {

namespace {
// VS_FIXEDFILEINFO is thirteen 32-bit fields, 52 bytes; a shorter block must not be read through
// that type.
constexpr UINT kFixedFileInfoSize = 52;
}

std::string FileVersion::ToString() const {
    // Four signed parts of at most 11 characters, three dots and the terminator need 48 bytes.
    char text[64];
    Velmora::String::Format(text, sizeof text, "%d.%d.%d.%d", major, minor, build, revision);
    return text;
}

bool ReadFileVersion(const char* path, FileVersion* version) {
    if (!version || !path || !*path) return false;
    if (Velmora::File::GetPathType(path) != Velmora::File::KIND_FILE) return false;
    Velmora::String::Utf16String wide(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide, &handle);
    if (size == 0) return false;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(wide, handle, size, data.data())) return false;
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), u"\\", &value, &length) || !value || length < kFixedFileInfoSize) return false;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    // For 1.15 the upper word is 0x0001000F: the shift gives 1 and the mask gives 15.
    version->major = static_cast<int32_t>(info->dwFileVersionMS >> 16);
    version->minor = static_cast<int32_t>(info->dwFileVersionMS & 0xFFFF);
    version->build = static_cast<int32_t>(info->dwFileVersionLS >> 16);
    version->revision = static_cast<int32_t>(info->dwFileVersionLS & 0xFFFF);
    return true;
}

bool ReadFileVersion(const std::string& path, FileVersion* version) { return ReadFileVersion(path.c_str(), version); }

}  // namespace Bootstrapper
