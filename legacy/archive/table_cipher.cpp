/*
 * Hashes names and scrambles tables from one shared array of words. HashString reads the 256-word
 * section its hash type picks, while EncryptBlock and DecryptBlock both run Transform over the
 * fifth section. Nothing is kept between calls, so a buffer must be decrypted from the offset
 * where its encryption began.
 */
#include "legacy/archive/table_cipher.h"

#include <cstring>

#include "legacy/archive/table_cipher_constants.h"

namespace System_ZFile {

namespace C = CipherConstants;

uint32_t HashTableKey() { return C::kHashTableKey; }
uint32_t BlockTableKey() { return C::kBlockTableKey; }

uint32_t HashString(const char* name, uint32_t hashType) {
    const uint32_t* table = C::kTable + 256 * (hashType & 3);
    uint32_t h = C::kHashSeed;
    uint32_t s = C::kSeed;
    if (!name) return h;
    // Bytes are read unsigned so that those above 127 index the map forwards.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        const uint32_t c = C::kCharacterMap[*p];
        h = table[c] ^ (h + s);
        s = s * C::kMultiplier + C::kAddend + c + h;
    }
    return h;
}

namespace {

// The word step shared by both directions; `encrypting` says which word feeds the running sum.
void Transform(void* buffer, size_t byteCount, uint32_t key, bool encrypting) {
    const uint32_t* t4 = C::kTable + 4 * 256;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    const size_t words = byteCount / 4;
    uint32_t k = key;
    uint32_t s = C::kSeed;
    for (size_t i = 0; i < words; ++i) {
        uint32_t in;
        std::memcpy(&in, bytes + 4 * i, 4);  // the format is little-endian, as is the machine
        s += t4[k & 0xFF];
        const uint32_t out = in ^ (k + s);
        k = ((~k << C::kKeyShiftLeft) + C::kKeyAddend) | (k >> C::kKeyShiftRight);
        const uint32_t plain = encrypting ? in : out;
        // The sum takes the plain word in both directions, so decrypting rebuilds the sums that
        // encrypting used; feeding it the scrambled word would garble everything after the first
        // word.
        s = s * C::kMultiplier + C::kAddend + plain;
        std::memcpy(bytes + 4 * i, &out, 4);
    }
}

}  // namespace

void EncryptBlock(void* buffer, size_t byteCount, uint32_t key) { Transform(buffer, byteCount, key, true); }
void DecryptBlock(void* buffer, size_t byteCount, uint32_t key) { Transform(buffer, byteCount, key, false); }

}  // namespace System_ZFile
