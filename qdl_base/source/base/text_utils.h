// Allocation-free number, hex and case-insensitive text routines of the network library. None
// keeps state; none writes a terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdl {

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', else -1.
int HexDigitValue(char c);
// '0'-'9', 'a'-'f' and 'A'-'F'.
inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
// The six C white-space characters: space, tab, line feed, vertical tab, form feed, carriage
// return (no locale).
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal digits of value at out (room for 20 needed); returns the count ("0" for zero).
size_t FormatU64(char* out, uint64_t value);
// As FormatU64 within [out, end); 0 and no usable text when the digits do not fit.
size_t FormatU64N(char* out, char* end, uint64_t value);
// Lower-case hex digits without prefix (room for 16 needed); returns the count ("0" for zero).
size_t FormatU64Hex(char* out, uint64_t value);
size_t FormatU64HexN(char* out, char* end, uint64_t value);

// Reads the leading decimal digits of text (no sign, no spaces) into *value and returns how many
// characters it used. 0 with *value 0 when the text does not start with a digit, or when the
// number does not fit in 64 bits (outside input, such as a length header, is never wrapped into
// a small wrong number).
size_t ParseU64(uint64_t* value, const char* text);
// The same within at most count characters.
size_t ParseU64N(uint64_t* value, const char* text, size_t count);

// Two lower-case hex digits per byte at out; returns the characters written (2 * count).
size_t BytesToHex(const void* bytes, size_t count, char* out);
// True when every character of [begin, end) is a hex digit (true for an empty range).
bool IsHexString(const char* begin, const char* end);
// One byte per pair of hex digits of [begin, end); returns the bytes written, 0 when a digit is
// invalid or the count of digits is odd.
size_t HexToBytes(const char* begin, void* out, const char* end);

// Compares with A-Z folded to a-z, other bytes as signed 8-bit values: negative, 0 or positive.
int StrCaseCmp(const char* a, const char* b);
// The same over at most n characters; 0 for n = 0.
int StrNCaseCmp(const char* a, const char* b, size_t n);

}  // namespace qdl
