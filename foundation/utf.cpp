/*
 * Converts text between UTF-8 and UTF-16, and checks or repairs UTF-8. Reading rests on the
 * bounded DecodeUtf8, which takes one sequence per call and reports how many bytes to step over;
 * writing goes through EncodeUtf8. Malformed input leaves the decoder as U+FFFD, so the checking
 * and repairing functions look at the raw bytes again to tell it from a real U+FFFD. The
 * fixed-buffer converters report a full output through their result, while the string forms grow.
 */
#include "foundation/utf.h"

namespace Velmora::String {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes no terminator, and out needs room for four bytes. The value is not checked: a surrogate
// takes the three-byte branch, and callers pass at most 0x10FFFF. Example: 0x20AC gives E2 82 AC.
inline size_t EncodeUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

// available must be at least 1, because the lead byte is read before any bound is checked.
size_t DecodeUtf8(const char* text, size_t available, uint32_t* codePoint) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t cp;
    // The smallest value that needs this length. E0 80 AE decodes to 0x2E, below 0x800, so it is
    // refused as overlong instead of becoming a dot.
    uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte, C0/C1 (always overlong) or a lead of a value past U+10FFFF.
        *codePoint = kReplacement;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        // The terminator is not a continuation byte, so a cut-short sequence stops before it.
        if (i >= available || !IsContinuation(s[i])) {
            *codePoint = kReplacement;
            // Only the bytes before the mismatch are taken, so the offending byte is decoded
            // afresh: E2 2F gives U+FFFD and then the slash.
            return i;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Surrogate values (ED A0..BF) pass as single units, as the wide calls take them.
    *codePoint = (cp < minimum || cp > 0x10FFFF) ? kReplacement : cp;
    // An overlong or too large sequence that is complete is taken whole: F4 90 80 80 gives one
    // U+FFFD for four bytes.
    return length;
}

size_t DecodeUtf8(const char* text, uint32_t* codePoint) { return DecodeUtf8(text, SIZE_MAX, codePoint); }

namespace {

// A sequence DecodeUtf8 took as malformed, or an encoded surrogate; an encoded U+FFFD itself is
// well-formed.
bool IsIllFormed(const char* at, size_t taken, uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return true;
    if (cp != kReplacement) return false;
    // Testing taken first keeps the reads of at[1] and at[2] inside the sequence, since all three
    // bytes were then decoded.
    return !(taken == 3 && static_cast<unsigned char>(at[0]) == 0xEF &&
             static_cast<unsigned char>(at[1]) == 0xBF && static_cast<unsigned char>(at[2]) == 0xBD);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t taken = DecodeUtf8(text.data() + at, text.size() - at, &cp);
        if (IsIllFormed(text.data() + at, taken, cp)) return false;
        at += taken;
    }
    return true;
}

std::string ValidUtf8(const std::string& text) {
    const char* const begin = text.c_str();
    const size_t size = text.size();
    // Mostly ASCII and valid: find the first byte that needs a look before copying anything.
    size_t at = 0;
    while (at < size && static_cast<unsigned char>(begin[at]) < 0x80) ++at;
    if (at == size) return text;
    std::string out(begin, at);
    out.reserve(size + 8);
    while (at < size) {
        const unsigned char byte = static_cast<unsigned char>(begin[at]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));  // a NUL byte included: the string goes on
            ++at;
            continue;
        }
        uint32_t cp = 0;
        // The std::string's terminator (and an inner NUL) ends a cut-short sequence.
        const size_t taken = DecodeUtf8(begin + at, &cp);
        if (IsIllFormed(begin + at, taken, cp)) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(begin + at, taken);
        }
        at += taken;
    }
    return out;
}

int Utf8ToUtf16(char16_t* out, size_t capacity, const char* text) {
    if (text == nullptr) text = "";
    size_t n = 0;
    // In the run test below, subtracting 1u wraps a NUL to the largest unsigned value, so one
    // comparison lets through 0x01 to 0x7F and stops at NUL and multi-byte leads alike.
    for (;;) {
        // Paths and texts are mostly ASCII: copy such runs without decoding.
        while (n < capacity && static_cast<unsigned char>(*text) - 1u < 0x7Fu) out[n++] = char16_t(*text++);
        if (*text == 0) {
            if (n >= capacity) return 1;
            out[n] = 0;
            return 0;
        }
        uint32_t cp;
        const size_t taken = DecodeUtf8(text, &cp);
        if (cp < 0x10000) {
            if (n >= capacity) return 1;
            out[n++] = char16_t(cp);
        } else {
            // Both units are stored or neither, so no half pair is left at the end. U+1F600
            // becomes 0xF600, then D83D and DE00.
            if (n + 2 > capacity) return 1;
            cp -= 0x10000;
            out[n++] = char16_t(0xD800 + (cp >> 10));
            out[n++] = char16_t(0xDC00 + (cp & 0x3FF));
        }
        text += taken;
    }
}

int Utf16ToUtf8(char* out, size_t size, const char16_t* units, int length, size_t* bytesWritten) {
    size_t n = 0;
    int result = 0;
    // One byte is kept for the terminator, so the output is terminated whatever happens.
    const size_t room = size > 0 ? size - 1 : 0;
    const bool counted = length >= 0;
    size_t i = 0;
    for (;;) {
        if (counted && i >= size_t(length)) {
            result = -1;
            break;
        }
        const char16_t unit = units ? units[i] : char16_t(0);
        if (unit == 0) {
            if (size == 0) {
                result = 1;
                break;
            }
            // n is at most size - 1 here, so the terminator fits. A zero unit ends counted input
            // as well, with result 0.
            out[n++] = 0;
            if (bytesWritten) *bytesWritten = n;
            return 0;
        }
        uint32_t cp = unit;
        size_t used = 1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (counted && i + 1 >= size_t(length)) {
                result = -1;
                break;
            }
            // In terminated input this reads the terminator at worst, because unit itself is not
            // zero.
            const char16_t low = units[i + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                used = 2;
            }
        }
        char bytes[4];
        const size_t len = EncodeUtf8(cp, bytes);
        if (n + len > room) {
            result = int(len);
            break;
        }
        for (size_t k = 0; k < len; ++k) out[n++] = bytes[k];
        i += used;
    }
    if (size > 0) out[n] = 0;
    if (bytesWritten) *bytesWritten = n;
    return result;
}

int Utf16ToUtf8Simple(char* out, size_t size, const char16_t* units) {
    return Utf16ToUtf8(out, size, units, -1, nullptr);
}

// Differs from Utf16ToUtf8 on counted input: a zero unit is kept as a NUL byte, and a high
// surrogate as the last unit is encoded as its own value.
std::string Utf16ToUtf8String(const char16_t* units, long length) {
    std::string out;
    if (units == nullptr) return out;
    char bytes[4];
    for (long i = 0; length < 0 ? units[i] != 0 : i < length; ++i) {
        uint32_t cp = units[i];
        const bool more = length < 0 ? units[i + 1] != 0 : i + 1 < length;
        if (cp >= 0xD800 && cp <= 0xDBFF && more && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
            ++i;
        }
        // EncodeUtf8 has filled bytes before append runs, whatever order the arguments are
        // evaluated in.
        out.append(bytes, EncodeUtf8(cp, bytes));
    }
    return out;
}

std::u16string Utf8ToUtf16String(const char* text) {
    std::u16string out;
    if (text == nullptr) return out;
    while (*text) {
        uint32_t cp;
        // At least one byte is taken and the terminator is not, so the loop moves on and meets the
        // NUL.
        text += DecodeUtf8(text, &cp);
        if (cp < 0x10000) {
            out.push_back(char16_t(cp));
        } else {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

}  // namespace Velmora::String
