// Access to the program's own resources (layouts, settings, images, font, string table).
#pragma once

#include <windows.h>

namespace ui {

// The locked bytes of the resource `name` of type `type` in `module` (NULL: the program), through
// FindResourceW, SizeofResource, LoadResource and LockResource. Names and types match without
// regard to case. Null and *size 0 when the resource does not exist. The bytes stay valid for
// the life of the process and are never freed. `size` may be null.
const void* LoadResourceData(HMODULE module, const WCHAR* name, const char* type, DWORD* size);

}  // namespace ui
