// Velmora::String::Utf16String: the temporary UTF-16 copy of a UTF-8 text made before every wide
// Win32 call that takes a path or a text. Short texts stay inline.
#pragma once

#include <cstdint>

namespace Velmora::String {

class Utf16String {
public:
    static constexpr uint32_t kInlineUnits = 300;

    // Converts text (null counts as empty). Capacity is the UTF-8 byte length plus 1, which is
    // always enough; when the heap store cannot be had the string is empty.
    explicit Utf16String(const char* text);
    ~Utf16String();
    Utf16String(const Utf16String&) = delete;
    Utf16String& operator=(const Utf16String&) = delete;

    const char16_t* Get() const { return units_; }
    operator const char16_t*() const { return units_; }
    uint32_t Capacity() const { return capacity_; }

private:
    uint32_t capacity_;
    char16_t* units_;
    char16_t inline_[kInlineUnits];
};

}  // namespace Velmora::String
