// The ANSI side of the text conversions: through the system's code page, as the wide calls see it.
#include <windows.h>

#include <cstring>
#include <string>

#include "foundation/utf.h"

namespace Velmora::String {

int AnsiToUtf8(char* out, const char* text) {
    if (out == nullptr) return -1;
    out[0] = 0;
    if (text == nullptr || *text == 0) return 0;
    // A single-byte code page gives at most one unit per byte, plus the terminator.
    const size_t length = std::strlen(text);
    if (length >= 0x7FFFFFFF) return -1;
    std::u16string wide(length + 1, u'\0');
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), int(wide.size()));
    if (units <= 0) return -1;
    return Utf16ToUtf8(out, kAnsiOutSize, wide.data(), -1, nullptr);
}

}  // namespace Velmora::String
