/*
 * Reads and writes the maker's values under the current user's key. ReadMakerRegistryValue does
 * the general read, and ReadUserUuid builds on it by turning the stored type into text. Paths go
 * through the narrow registry calls, value names and text through the wide ones after conversion
 * from UTF-8. The registry calls return their status directly, so each failure copies it into the
 * thread's last error.
 */
#include "foundation/registry.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utf.h"

namespace Velmora::Registry {
namespace {

// Ends in a backslash so that a subkey can be appended directly. Its 31 characters leave 228 for
// the subkey in a kKeyPathSize buffer.
constexpr char kMakerKey[] = "Software\\Velmora Entertainment\\";
constexpr char kErrorSubkey[] = "Velmora Error";
constexpr char kUserUuidName[] = "UserUUID";
constexpr uint32_t kUuidReadSize = 8192;

}  // namespace

void BuildMakerKeyPath(const char* subkey, char* out) {
    std::snprintf(out, kKeyPathSize, "%s%s", kMakerKey, subkey ? subkey : "");
}

bool ReadMakerRegistryValue(const char* subkey, const char* name, uint32_t* type, void* data, uint32_t size,
                            uint32_t* length) {
    *type = REG_DWORD;
    *length = 0;
    char path[kKeyPathSize];
    BuildMakerKeyPath(subkey, path);
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    const std::u16string wideName = String::Utf8ToUtf16String(name);
    DWORD valueType = REG_DWORD, valueLength = size;
    status = RegQueryValueExW(key, wideName.c_str(), nullptr, &valueType, static_cast<LPBYTE>(data), &valueLength);
    RegCloseKey(key);
    // A buffer that is too small still yields the type and the full byte length, so the caller can
    // learn the size needed even though the call returns false.
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        *type = valueType;
        *length = valueLength;
    }
    if (status != ERROR_SUCCESS) {
        // Set after RegCloseKey, so closing the key cannot disturb the status the caller reads.
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    return true;
}

bool ReadUserUuid(char* out) {
    std::vector<unsigned char> buffer(kUuidReadSize, 0);
    uint32_t type = 0, length = 0;
    if (!ReadMakerRegistryValue(kErrorSubkey, kUserUuidName, &type, buffer.data(), kUuidReadSize, &length)) {
        return false;
    }
    if (type == REG_SZ) {
        // Up to the first NUL character or the stored length, whichever comes first.
        const char16_t* units = reinterpret_cast<const char16_t*>(buffer.data());
        // The registry does not promise a terminator, and WriteUserUuid stores none, so the scan
        // is bounded by the length: 72 bytes give at most 36 units. An odd last byte is ignored.
        int count = 0;
        while (count < static_cast<int>(length / 2) && units[count] != 0) ++count;
        std::u16string text(units, static_cast<size_t>(count));
        String::Utf16ToUtf8Simple(out, kUserUuidSize, text.c_str());
    } else if (type == REG_DWORD) {
        uint32_t value = 0;
        // The buffer starts zeroed, so a stored value shorter than four bytes reads its missing
        // bytes as 0.
        std::memcpy(&value, buffer.data(), sizeof value);
        std::snprintf(out, kUserUuidSize, "%u", value);
    }
    return true;
}

bool WriteUserUuid(const char* id) {
    const std::u16string wide = String::Utf8ToUtf16String(id);
    char path[kKeyPathSize];
    BuildMakerKeyPath(kErrorSubkey, path);
    HKEY key = nullptr;
    // Opens the key or creates it when missing, so the first write needs no setup, unlike the
    // read, which fails without the key.
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    const std::u16string name = String::Utf8ToUtf16String(kUserUuidName);
    status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.data()),
                            static_cast<DWORD>(wide.size() * sizeof(char16_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    return true;
}

}  // namespace Velmora::Registry
