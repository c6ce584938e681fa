/*
 * Computes FNV-1a and lookup3 hashes over the caller's bytes, keeping nothing between calls. The
 * FNV functions fold in one byte at a time and differ in width, in how the end is found and in
 * case folding. HashLittle2 takes 12-byte blocks through Le32 and Mix, adds the remaining bytes
 * and closes with Final; Lookup3Hash64 runs it with fixed seeds and packs both results. The
 * arithmetic is unsigned, and its wraparound is part of the results.
 */
#include "foundation/hash.h"

namespace Velmora::Hash {

namespace {

constexpr uint32_t kFnv32Basis = 0x811C9DC5u;
constexpr uint32_t kFnv32Prime = 0x01000193u;
constexpr uint64_t kFnv64Basis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnv64Prime = 0x100000001B3ull;

// toupper of the C locale, independent of whatever locale the process runs in.
inline uint8_t AsciiUpper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }

// k must be 1 to 31, since a shift by 32 is undefined; the calls here use 4 to 25.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each step can be undone, so two different states never merge into one. The order of steps and
// the rotation counts define the hash.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

// Assembling single bytes needs no alignment and ignores the host's byte order: 01 02 03 04 gives
// 0x04030201.
inline uint32_t Le32(const uint8_t* k) {
    return uint32_t(k[0]) | (uint32_t(k[1]) << 8) | (uint32_t(k[2]) << 16) | (uint32_t(k[3]) << 24);
}

}  // namespace

uint32_t Fnv1a32(const char* text) {
    uint32_t hash = kFnv32Basis;
    if (text == nullptr) return hash;
    // Unsigned bytes matter here: a signed 0xC3 would be extended to 0xFFFFFFC3 and upset the
    // upper bits.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        hash = (hash ^ *p) * kFnv32Prime;
    }
    return hash;
}

uint64_t Fnv1a64(const void* data, size_t length) {
    uint64_t hash = kFnv64Basis;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kFnv64Prime;
    return hash;
}

uint64_t Fnv1a64Upper(const void* data, size_t length) {
    uint64_t hash = kFnv64Basis;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Folding applies to the hashed value only; the input is left alone, and bytes from 0x80 up
    // are hashed unchanged.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ AsciiUpper(p[i])) * kFnv64Prime;
    return hash;
}

// The byte-at-a-time form of hashlittle2. The word-reading form may read past the end of the input
// within its last word; this one never does and gives the same results on little-endian hosts.
void HashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb) {
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    // The length goes into the start state because a trailing zero byte adds nothing below;
    // otherwise "a" with and without a zero after it would hash alike.
    a = b = c = 0xdeadbeefu + uint32_t(length) + *pc;
    c += *pb;

    // A last block of exactly 12 bytes is left for the switch, so 24 bytes take one Mix and then
    // Final. Zero bytes remain only for empty input.
    while (length > 12) {
        a += Le32(k);
        b += Le32(k + 4);
        c += Le32(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Falls from the last byte down to k[0]: with 6 left, k[5] and k[4] go into b and the other
    // four into a.
    switch (length) {
        case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
        case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
        case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
        case 9: c += k[8]; [[fallthrough]];
        case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
        case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
        case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
        case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
        case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        // Empty input skips Final and returns the start state.
        case 0:
            *pc = c;
            *pb = b;
            return;
    }
    Final(a, b, c);
    *pc = c;
    *pb = b;
}

uint64_t Lookup3Hash64(const void* data, size_t length) {
    uint32_t pc = 2;
    uint32_t pb = 1;
    HashLittle2(data, length, &pc, &pb);
    return uint64_t(pc) + (uint64_t(pb) << 32);
}

}  // namespace Velmora::Hash
