/*
 * Converts text between UTF-8 and UTF-16 and maps the case of single UTF-16 units. Each conversion
 * is a loop over two steps: a decoder takes one scalar value from the input and advances the
 * index, and an appender writes that value in the other encoding. The decoders report ill-formed
 * input through a flag beside the U+FFFD they return; the lenient conversions ignore the flag,
 * while the strict ones and the surrogate test stop at it. The case functions work by ranges and
 * fixed offsets, and keep no state.
 */
#include "platform/core/unicode.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `text[i]`, advancing `i` past it. An ill-formed sequence yields
// kReplacement and advances over its maximal well-formed prefix (at least one byte), which is the
// replacement practice Unicode recommends and Windows follows.
char32_t DecodeUtf8(std::string_view text, size_t& i, bool& ok) {
    // The caller guarantees i < text.size(). C0 and C1 could start only overlong forms and F5 and
    // up only values above U+10FFFF, so like stray continuation bytes they fall to the last branch
    // and consume one byte.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    ok = true;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        ++i;
        ok = false;
        return kReplacement;
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, then 0x82, then
    // 0x20AC, the euro sign.
    size_t pos = i + 1;
    for (int k = 0; k < extra; ++k, ++pos) {
        if (pos >= text.size()) {
            i = pos;
            ok = false;
            return kReplacement;
        }
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (c < lo || c > hi) {
            // The offending byte is not consumed, since it may start a character of its own: E2 82
            // 41 gives one U+FFFD and then 'A'.
            i = pos;
            ok = false;
            return kReplacement;
        }
        value = (value << 6) | (c & 0x3F);
    }
    i = pos;
    return value;
}

// Values from U+10000 up become a surrogate pair of ten bits each: U+1F600 leaves 0xF600, whose
// halves 0x3D and 0x200 give D83D DE00. The decoders never return a surrogate value, so the
// one-unit branch cannot write half a pair.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// The length follows from the value's size, so the output is never overlong: U+00E9 takes two
// bytes, C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one scalar value from UTF-16; an unpaired surrogate yields kReplacement.
char32_t DecodeUtf16(std::u16string_view text, size_t& i, bool& ok) {
    const char16_t c = text[i++];
    ok = true;
    if (c < 0xD800 || c > 0xDFFF) return c;
    // The size test comes before text[i] is read, as a high surrogate may be the last unit. When
    // no low surrogate follows, just the high one is consumed and the next unit is decoded by
    // itself.
    if (c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        const char16_t low = text[i++];
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (low - 0xDC00);
    }
    ok = false;
    return kReplacement;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view utf8) {
    std::u16string out;
    // An upper bound: no sequence yields more UTF-16 units than it has bytes, and four bytes make
    // two units.
    out.reserve(utf8.size());
    bool ok;
    for (size_t i = 0; i < utf8.size();) AppendUtf16(out, DecodeUtf8(utf8, i, ok));
    return out;
}

std::string WideToUtf8(std::u16string_view wide) {
    std::string out;
    // Just a starting size, since one unit can need three bytes.
    out.reserve(wide.size());
    bool ok;
    for (size_t i = 0; i < wide.size();) AppendUtf8(out, DecodeUtf16(wide, i, ok));
    return out;
}

bool Utf8ToWideStrict(std::string_view utf8, std::u16string& out) {
    out.clear();
    out.reserve(utf8.size());
    bool ok;
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = DecodeUtf8(utf8, i, ok);
        // Tests the flag and not the value, because a U+FFFD properly encoded in the input is
        // valid text.
        if (!ok) return false;
        AppendUtf16(out, cp);
    }
    return true;
}

bool WideToUtf8Strict(std::u16string_view wide, std::string& out) {
    out.clear();
    out.reserve(wide.size());
    bool ok;
    for (size_t i = 0; i < wide.size();) {
        const char32_t cp = DecodeUtf16(wide, i, ok);
        if (!ok) return false;
        AppendUtf8(out, cp);
    }
    return true;
}

// Order matters: D83D DE00 is a pair and gives false, DE00 D83D gives true.
bool HasUnpairedSurrogate(std::u16string_view wide) {
    bool ok;
    for (size_t i = 0; i < wide.size();) {
        DecodeUtf16(wide, i, ok);
        if (!ok) return true;
    }
    return false;
}

size_t WideLength(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace platform

namespace platform {

char16_t ToUpper(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c < 0x100) {
        // 0xF7 is the division sign, which sits among the small letters without being one.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
        // The capital of U+00FF lies outside Latin-1, in the next block; ToLower has the matching
        // case for 0x178.
        if (c == 0xFF) return 0x178;
        return c;
    }
    if (c < 0x180) {
        // Latin Extended-A pairs upper/lower on even/odd, shifted by one in 0x139..0x148 and
        // 0x179..0x17E; 0x130, 0x131, 0x138, 0x149 and 0x17F have no simple partner here.
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
            // Small letters are odd here: 0x101 becomes 0x100. In the shifted ranges below they
            // are even: 0x13A becomes 0x139.
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        }
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        }
        return c;
    }
    // 0x3C2, the final sigma, is left alone: 32 less is 0x3A2, which is no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    // This row lies 80 from its capitals, not 32: 0x450 becomes 0x400.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

char16_t ToLower(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x100) {
        // 0xD7 is the multiplication sign, skipped as 0xF7 is in ToUpper.
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
        return c;
    }
    if (c < 0x180) {
        if (c == 0x178) return 0xFF;
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
            return (c & 1) ? c : static_cast<char16_t>(c + 1);
        }
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        }
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    return c;
}

}  // namespace platform
