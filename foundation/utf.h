// Conversions between UTF-8, the program's text, and UTF-16 (char16_t), the text of the wide Win32
// calls. Decoding never reads past the terminator and never turns malformed UTF-8 into ASCII:
// overlong forms, stray continuation bytes, cut-short sequences and values above U+10FFFF each
// become U+FFFD, so a separator or a dot cannot be smuggled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::String {

// Decodes the terminated UTF-8 text into at most capacity units. 0 when complete with the
// terminator stored; 1 when the output filled first (then unterminated). A null text is empty.
int Utf8ToUtf16(char16_t* out, size_t capacity, const char* text);

// Encodes UTF-16 units (length in units, or -1 for terminated input) into out (size bytes).
//  0: the terminator was written;
//  >0: the output filled first; the value is the byte length of the sequence that did not fit;
//  -1: a counted input ended without a terminator, or with a high surrogate as its last unit.
// out is terminated in every case when size is at least 1; bytesWritten (optional) counts the
// terminator only for the result 0. A surrogate without its partner is encoded as its own value.
int Utf16ToUtf8(char* out, size_t size, const char16_t* units, int length, size_t* bytesWritten);
// The same for terminated input, without a count.
int Utf16ToUtf8Simple(char* out, size_t size, const char16_t* units);

// Text in the ANSI code page (Windows-1252 unless the platform setting names another) to UTF-8
// in out, a path buffer of 260 bytes. The result is Utf16ToUtf8's (0 when complete); -1 with an
// empty out when the text cannot be converted. A null text gives an empty out and 0.
constexpr size_t kAnsiOutSize = 260;
int AnsiToUtf8(char* out, const char* text);

// Whole-string forms for callers without a fixed buffer.
std::string Utf16ToUtf8String(const char16_t* units, long length);
std::u16string Utf8ToUtf16String(const char* text);

// Decodes one UTF-8 sequence at text (not the terminator) into *codePoint and returns the bytes
// it took (at least 1); malformed input gives U+FFFD.
size_t DecodeUtf8(const char* text, uint32_t* codePoint);
// The same within the first `available` bytes: a sequence cut short by the end is malformed.
size_t DecodeUtf8(const char* text, size_t available, uint32_t* codePoint);

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form, no encoded
// surrogate, nothing past U+10FFFF. NUL bytes are well-formed.
bool IsValidUtf8(std::string_view text);

// The text as well-formed UTF-8, for fields whose readers refuse anything else (protobuf text
// fields): each malformed sequence, and each encoded surrogate, becomes U+FFFD; NUL bytes and
// every well-formed sequence stay as they are, so valid text comes back unchanged.
std::string ValidUtf8(const std::string& text);

}  // namespace Velmora::String
