// Conversions between the ANSI code page and UTF-16 for the layer's *A functions (internal: not
// part of <windows.h>).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/win32_types.h"

namespace platform {

// ANSI (GetACP) text to UTF-16 and back; characters without an ANSI byte become '?'.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

// The Win32 buffer rule of GetCurrentDirectory, GetTempPath, GetEnvironmentVariable and the
// like: when `text` and its terminator fit `capacity` units, copies them and returns the length
// without the terminator; otherwise leaves the buffer alone and returns the size needed, with the
// terminator.
DWORD CopyToBuffer(std::u16string_view text, WCHAR* buffer, DWORD capacity);
DWORD CopyToBuffer(std::string_view text, CHAR* buffer, DWORD capacity);

}  // namespace platform
