/*
 * Looks up a resource by name and type and returns a pointer to its bytes in place, without
 * copying them.
 */
#include "ui/resource_data.h"

#include "ui/utf16.h"

namespace ui {

const void* LoadResourceData(HMODULE module, const WCHAR* name, const char* type, DWORD* size) {
    // Set first, so that the early returns below all leave the caller with 0 bytes.
    if (size) *size = 0;
    if (!name || !type) return nullptr;
    const std::u16string wideType = Utf8ToUtf16(type);
    HRSRC info = FindResourceW(module, name, wideType.c_str());
    if (!info) return nullptr;
    const DWORD bytes = SizeofResource(module, info);
    HGLOBAL loaded = LoadResource(module, info);
    if (!loaded) return nullptr;
    const void* data = LockResource(loaded);
    if (!data) return nullptr;
    if (size) *size = bytes;
    return data;
}

}  // namespace ui
