#include "ui/utf16.h"

#include <string>

#include "foundation/utf.h"

namespace ui {

// The foundation's decoder: ill-formed sequences become U+FFFD, the text ends at a NUL.
std::u16string Utf8ToUtf16(std::string_view text) {
    return Velmora::String::Utf8ToUtf16String(std::string(text).c_str());
}

}  // namespace ui
