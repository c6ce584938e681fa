#include "foundation/utf16_string.h"

#include <cstring>

#include "foundation/memory.h"
#include "foundation/utf.h"

namespace Velmora::String {

Utf16String::Utf16String(const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    capacity_ = length + 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length + 1);
    units_ = inline_;
    if (capacity_ > kInlineUnits) {
        units_ = static_cast<char16_t*>(Memory::AllocateEx(size_t(capacity_) * sizeof(char16_t), 0, "Utf16String", __FILE__, __LINE__));
        if (units_ == nullptr) {
            units_ = inline_;
            capacity_ = kInlineUnits;
            inline_[0] = 0;
            return;
        }
    }
    // One unit per byte at most (four bytes give two units), so the text always fits.
    Utf8ToUtf16(units_, capacity_, text);
}

Utf16String::~Utf16String() {
    if (units_ != inline_) Memory::Free(units_);
}

}  // namespace Velmora::String
