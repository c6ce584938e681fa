/*
 * Decides whether an outside name may be placed under a folder by splitting it at the chosen
 * separators and testing each piece on its own. IsSafe does the splitting and hands each component
 * to IsSafeComponent, which checks its ending and its bytes, then the device names, then the
 * encoding. One refused component refuses the whole name, and nothing is repaired or kept between
 * calls.
 */
#include "foundation/relative_name.h"
#include "foundation/utf.h"

#include <cstdint>

namespace Velmora::RelativeName {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `upper` must already be in capitals, since only `text` is folded, and only its ASCII letters.
bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (Upper(text[i]) != upper[i]) return false;
    }
    return true;
}

// Windows maps the base name (before the first '.', trailing spaces dropped) onto a device.
bool IsDeviceName(std::string_view component) {
    // Without a dot, find returns npos and the whole component is the base; "aux.tar.gz" gives
    // "aux".
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    if (EqualsUpper(base, "CON") || EqualsUpper(base, "PRN") || EqualsUpper(base, "AUX") ||
        EqualsUpper(base, "NUL") || EqualsUpper(base, "CONIN$") || EqualsUpper(base, "CONOUT$")) {
        return true;
    }
    if (base.size() < 4 || !(EqualsUpper(base.substr(0, 3), "COM") || EqualsUpper(base.substr(0, 3), "LPT"))) {
        return false;
    }
    // The port's number: a digit 0-9, or the superscript one, two or three (U+00B9, U+00B2,
    // U+00B3), which Windows takes for the digit.
    const std::string_view number = base.substr(3);
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    // Each superscript is two bytes in UTF-8, so it never reaches the one-byte test above. "COM10"
    // also has two bytes left, matches none of these and is an ordinary name.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}


}  // namespace

bool IsSafeComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == '.' || component.back() == ' ') return false;
    for (const char c : component) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the `< 0x20` test,
        // refusing all non-ASCII names.
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        switch (c) {
            case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
                return false;
            default:
                break;
        }
    }
    return !IsDeviceName(component) && Velmora::String::IsValidUtf8(component);
}

bool IsSafe(std::string_view name, Separators separators) {
    if (name.empty()) return false;
    const auto isSeparator = [separators](char c) {
        switch (separators) {
            case Separators::kSlash: return c == '/';
            case Separators::kBackslash: return c == '\\';
            case Separators::kEither: return c == '/' || c == '\\';
        }
        return false;
    };
    size_t start = 0;
    // The loop runs one step past the end so that the last component is checked too. For "a/", i =
    // 1 checks "a" and i = 2 checks the empty rest, which is refused.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSeparator(name[i])) continue;
        if (!IsSafeComponent(name.substr(start, i - start))) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace Velmora::RelativeName
