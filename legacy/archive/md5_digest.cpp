/*
 * Turns 16-byte digests into hexadecimal text and back, high nibble first, so that ToHex output
 * read by FromHex gives the same digest.
 */
#include "legacy/archive/md5_digest.h"

namespace Velmora::MD5Digest {

void ToHex(const uint8_t digest[16], char out[33]) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    out[32] = '\0';
}

namespace {
uint8_t Nibble(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 0;
}
}  // namespace

// Reads exactly 32 characters and looks for no terminator, so text must hold at least that many.
void FromHex(const char* text, uint8_t digest[16]) {
    for (int i = 0; i < 16; ++i) digest[i] = uint8_t(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
}

}  // namespace Velmora::MD5Digest
