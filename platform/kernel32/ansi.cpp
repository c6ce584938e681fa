/*
 * Converts whole strings between the ANSI code page and UTF-16 through the two code page calls,
 * and copies finished text to a caller's buffer with one template for both character widths.
 */
#include "platform/kernel32/ansi.h"

#include "platform/kernel32/codepage.h"

namespace platform {

std::u16string AnsiToWide(std::string_view ansi) {
    // The conversion call refuses a length of 0 as an invalid parameter, so empty text is answered
    // here.
    if (ansi.empty()) return std::u16string();
    const int size = static_cast<int>(ansi.size());
    std::u16string wide(static_cast<size_t>(size), u'\0');  // one unit per byte is enough
    const int written = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, wide.data(), size);
    // Drops the units not used, as when several UTF-8 bytes make one unit; a failed conversion
    // gives an empty string.
    wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return wide;
}

std::string WideToAnsi(std::u16string_view wide) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string ansi(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, ansi.data(), needed, nullptr, nullptr);
    return ansi;
}

template <class Char>
static DWORD CopyOut(std::basic_string_view<Char> text, Char* buffer, DWORD capacity) {
    const size_t needed = text.size() + 1;
    // "abc" needs 4: capacity 4 returns 3, capacity 3 returns 4. A result below the capacity
    // therefore means the text was copied.
    if (!buffer || needed > capacity) return static_cast<DWORD>(needed);
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

DWORD CopyToBuffer(std::u16string_view text, WCHAR* buffer, DWORD capacity) { return CopyOut(text, buffer, capacity); }

DWORD CopyToBuffer(std::string_view text, CHAR* buffer, DWORD capacity) { return CopyOut(text, buffer, capacity); }

}  // namespace platform
