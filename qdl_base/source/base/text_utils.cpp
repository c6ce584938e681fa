/*
 * Converts between numbers, bytes and text in buffers the caller owns, and compares text without
 * regard to ASCII case. The formatting functions share one template that collects digits backwards
 * and then reverses them, and the parsing and comparing functions without a length call the
 * bounded ones with SIZE_MAX. Failures are reported through the returned count, as 0.
 */
#include "qdl_base/source/base/text_utils.h"

#include <algorithm>
#include <cstdint>

namespace qdl {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The base is a template argument so that the division by it compiles to a multiplication: the
// diagnostics core formats a number or two into every message.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// A null end means that the caller vouches for the room and no fit is checked.
template <unsigned base>
size_t FormatBase(char* out, char* end, uint64_t value) {
    // UINT64_MAX has 20 decimal digits and 16 hex digits, so 20 is enough for both bases.
    char digits[20];
    size_t count = 0;
    if constexpr (base == 10) {
        // Two digits a step, from the least significant end (as digits[] is read backwards).
        while (value >= 100) {
            // For 12345, 45 gives index 90 and stores '5', '4'; 123 then stores '3', '2', and the
            // 1 left over is stored below. Read backwards, that is "12345".
            const unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            digits[count++] = kDigitPairs[pair + 1];
            digits[count++] = kDigitPairs[pair];
        }
        if (value >= 10) {
            const unsigned pair = static_cast<unsigned>(value) * 2;
            digits[count++] = kDigitPairs[pair + 1];
            digits[count++] = kDigitPairs[pair];
        } else {
            digits[count++] = static_cast<char>('0' + value);
        }
    } else {
        // Runs at least once, so zero still gives "0".
        do {
            digits[count++] = kHexDigits[value % base];
            value /= base;
        } while (value != 0);
    }
    // Checked before anything is written, so out is untouched when the digits do not fit.
    if (end && static_cast<size_t>(end - out) < count) return 0;
    // Produced from the least significant end; written out most significant first.
    for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

signed char Fold(char c) {
    // Made explicitly signed, so the order of bytes above 0x7f does not depend on the compiler's
    // char type.
    const signed char s = static_cast<signed char>(c);
    return (s >= 'A' && s <= 'Z') ? static_cast<signed char>(s - 'A' + 'a') : s;
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t FormatU64(char* out, uint64_t value) { return FormatBase<10>(out, nullptr, value); }
// The test of out < end comes first because a negative end - out, cast to size_t, would look like
// a huge buffer.
size_t FormatU64N(char* out, char* end, uint64_t value) { return out < end ? FormatBase<10>(out, end, value) : 0; }
size_t FormatU64Hex(char* out, uint64_t value) { return FormatBase<16>(out, nullptr, value); }
size_t FormatU64HexN(char* out, char* end, uint64_t value) { return out < end ? FormatBase<16>(out, end, value) : 0; }

size_t ParseU64N(uint64_t* value, const char* text, size_t count) {
    uint64_t result = 0;
    size_t used = 0;
    // The count is tested before the character is read. With SIZE_MAX the terminating NUL ends the
    // loop, as it is not a digit.
    while (used < count && text[used] >= '0' && text[used] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[used] - '0');
        // Tests for overflow without causing it. After 1844674407370955161 a digit 5 has the limit
        // 1844674407370955161 and passes; a digit 6 has the limit 1844674407370955160 and is
        // refused.
        if (result > (UINT64_MAX - digit) / 10) {
            *value = 0;  // too large: no number, so the caller's error path applies
            return 0;
        }
        result = result * 10 + digit;
        ++used;
    }
    *value = result;
    return used;
}

size_t ParseU64(uint64_t* value, const char* text) { return ParseU64N(value, text, SIZE_MAX); }

size_t BytesToHex(const void* bytes, size_t count, char* out) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 0xF];
    }
    return 2 * count;
}

bool IsHexString(const char* begin, const char* end) {
    return std::all_of(begin, end, [](char c) { return HexDigitValue(c) >= 0; });
}

size_t HexToBytes(const char* begin, void* out, const char* end) {
    const size_t digits = static_cast<size_t>(end - begin);
    // All digits are checked before the first byte is written, so bad input leaves out unchanged.
    if (digits % 2 != 0 || !IsHexString(begin, end)) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < digits / 2; ++i) {
        bytes[i] = static_cast<unsigned char>(HexDigitValue(begin[2 * i]) << 4 | HexDigitValue(begin[2 * i + 1]));
    }
    return digits / 2;
}

int StrNCaseCmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const signed char ca = Fold(a[i]);
        const signed char cb = Fold(b[i]);
        // Also covers both texts ending together, where -cb is 0. If only b ends, the next line
        // returns, so neither text is read past its NUL.
        if (ca == 0) return -cb;
        if (ca != cb) return ca - cb;
    }
    return 0;
}

int StrCaseCmp(const char* a, const char* b) { return StrNCaseCmp(a, b, SIZE_MAX); }

}  // namespace qdl
