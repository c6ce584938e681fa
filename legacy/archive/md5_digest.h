// Helpers for 16-byte MD5 digests as the archive library shows and compares them.
#pragma once

#include <cstdint>
#include <cstring>

namespace Velmora::MD5Digest {

// 32 upper-case hexadecimal characters and a terminating zero into out (33 bytes).
void ToHex(const uint8_t digest[16], char out[33]);
// Reads 32 characters of either case; a character that is no hex digit counts as 0.
void FromHex(const char* text, uint8_t digest[16]);
inline bool Equal(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }
inline bool NotEqual(const uint8_t a[16], const uint8_t b[16]) { return !Equal(a, b); }

}  // namespace Velmora::MD5Digest
