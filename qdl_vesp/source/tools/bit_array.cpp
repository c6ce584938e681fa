/*
 * Writes, searches and combines bits in byte buffers that the caller owns, most significant bit
 * first, so bit 0 is 0x80 of byte 0. Ranges are half-open: last is not part of them. Nothing here
 * knows how long a buffer is, so the caller must keep indexes inside it. Short ranges go bit by
 * bit, while longer ones treat the middle as whole bytes.
 */
#include "qdl_vesp/include/tools/vesp/bit_array.h"

#include <cstring>

namespace vesp::BitArray {

namespace {

// The bits of one byte from bit index from (0..7) to the end of the byte.
uint8_t HeadMask(uint64_t from) { return static_cast<uint8_t>(0xFFu >> (from & 7)); }
// The bits of one byte before bit index to (1..7).
uint8_t TailMask(uint64_t to) { return static_cast<uint8_t>(0xFFu << (8 - (to & 7))); }

}  // namespace

void SetBit(uint8_t* bits, uint64_t i, bool value) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (i & 7));
    if (value) {
        bits[i >> 3] |= mask;
    } else {
        bits[i >> 3] &= static_cast<uint8_t>(~mask);
    }
}

void SetRange(uint8_t* bits, uint64_t first, uint64_t last, bool value) {
    if (first >= last) return;
    if (last - first < 8) {
        for (uint64_t i = first; i < last; ++i) SetBit(bits, i, value);
        return;
    }
    // With at least 8 bits to write, a partial first byte is never also the last. For 3 to 20 this
    // writes the low 5 bits of byte 0, all of byte 1 and the top 4 bits of byte 2.
    uint64_t byte = first >> 3;
    const uint64_t endByte = last >> 3;
    if (first & 7) {
        const uint8_t mask = HeadMask(first);
        bits[byte] = value ? (bits[byte] | mask) : (bits[byte] & static_cast<uint8_t>(~mask));
        ++byte;
    }
    if (endByte > byte) std::memset(bits + byte, value ? 0xFF : 0x00, endByte - byte);
    // When last is a multiple of 8, endByte may lie just past the buffer and must not be touched.
    if (last & 7) {
        const uint8_t mask = TailMask(last);
        bits[endByte] = value ? (bits[endByte] | mask) : (bits[endByte] & static_cast<uint8_t>(~mask));
    }
}

uint64_t FindBit(const uint8_t* bits, uint64_t first, uint64_t last, bool value) {
    if (first >= last) return last;
    if (last - first <= 8) {
        for (uint64_t i = first; i < last; ++i) {
            if (GetBit(bits, i) == value) return i;
        }
        return last;
    }
    uint64_t i = first;
    // More than 8 bits are left here, so stepping to the byte boundary cannot pass last.
    for (; i & 7; ++i) {
        if (GetBit(bits, i) == value) return i;
    }
    // Whole bytes without the bit sought are skipped at once.
    const uint8_t skip = value ? 0x00 : 0xFF;
    while (i + 8 <= last && bits[i >> 3] == skip) i += 8;
    for (; i < last; ++i) {
        if (GetBit(bits, i) == value) return i;
    }
    return last;
}

void AndBits(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t bytes) {
    for (size_t k = 0; k < bytes; ++k) dst[k] = a[k] & b[k];
}

void OrBits(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t bytes) {
    for (size_t k = 0; k < bytes; ++k) dst[k] = a[k] | b[k];
}

}  // namespace vesp::BitArray
