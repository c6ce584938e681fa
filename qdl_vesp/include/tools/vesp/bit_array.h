// Bit arrays over plain bytes, most significant bit first: bit i is in byte i >> 3 under the mask
// 0x80 >> (i & 7). Tag bitmaps, entry masks and the decoder's zlib slot pool are kept this way.
// Ranges are [first, last); the caller provides bytes for every bit named.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::BitArray {

inline bool GetBit(const uint8_t* bits, uint64_t i) { return (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }
void SetBit(uint8_t* bits, uint64_t i, bool value);
void SetRange(uint8_t* bits, uint64_t first, uint64_t last, bool value);
// The first bit of [first, last) equal to value, or last when there is none.
uint64_t FindBit(const uint8_t* bits, uint64_t first, uint64_t last, bool value);
void AndBits(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t bytes);
void OrBits(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t bytes);

}  // namespace vesp::BitArray
