// UTF-8 to UTF-16 for the user interface's Win32 calls (names, texts).
#pragma once

#include <string>
#include <string_view>

namespace ui {

// Converts UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD. Never throws except bad_alloc.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace ui
