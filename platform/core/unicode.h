// UTF-8 <-> UTF-16 conversion for the layer's own use: every place where a Win32 wide string
// meets a host (UTF-8) string goes through here.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. Each ill-formed subsequence (stray continuation byte, truncated or overlong
// sequence, encoded surrogate, value above U+10FFFF) becomes one U+FFFD. Never fails.
std::u16string Utf8ToWide(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD. Never fails.
std::string WideToUtf8(std::u16string_view wide);

// As above, but false (and `out` unspecified) at the first ill-formed sequence.
bool Utf8ToWideStrict(std::string_view utf8, std::u16string& out);
bool WideToUtf8Strict(std::u16string_view wide, std::string& out);

// True when `wide` holds an unpaired surrogate.
bool HasUnpairedSurrogate(std::u16string_view wide);

// Length of a null-terminated wide string (0 for null).
size_t WideLength(const char16_t* text);

}  // namespace platform

namespace platform {

// Simple case mapping of one UTF-16 unit, as the layer's case-insensitive comparisons use it:
// ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic. Units without a single-unit
// counterpart (U+00DF, U+0149, ...) map to themselves.
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);

}  // namespace platform
