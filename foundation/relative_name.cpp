#include "foundation/relative_name.h"

#include <cstdint>

namespace Velmora::RelativeName {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (Upper(text[i]) != upper[i]) return false;
    }
    return true;
}

// Windows maps the base name (before the first '.', trailing spaces dropped) onto a device.
bool IsDeviceName(std::string_view component) {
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
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

bool IsSafeComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == '.' || component.back() == ' ') return false;
    for (const char c : component) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        switch (c) {
            case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
                return false;
            default:
                break;
        }
    }
    return !IsDeviceName(component) && IsValidUtf8(component);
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
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSeparator(name[i])) continue;
        if (!IsSafeComponent(name.substr(start, i - start))) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace Velmora::RelativeName
