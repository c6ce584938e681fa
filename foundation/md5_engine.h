// The MD5 message digest (RFC 1321), written once and shared by the base runtime's hash functions
// and the network library's own copy. Header-only on purpose: the network library includes it
// without linking the base runtime.
#pragma once

#include <cstdint>
#include <cstring>

namespace Velmora::Hash::Md5Engine {

// Field order is the one every MD5 context of the program uses.
struct Context {
    // Total input so far in bits. Shifted right by 3 and masked with 63, it also tells how many
    // bytes wait in buffer, so no separate fill count is kept.
    uint64_t bitCount;
    uint32_t state[4];
    // Holds the incomplete last block between calls; only the first (bitCount / 8) % 64 bytes are
    // meaningful.
    uint8_t buffer[64];
};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps below use 4 to
// 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Each byte is widened before its shift, because a byte promoted to int could overflow when
// shifted by 24. Bytes 78 56 34 12 give 0x12345678 on a host of either byte order.
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The four rounds written out step by step (a loop with a round switch costs about half the speed).
// The word and the constant are added first: that sum does not wait for the previous step, so the
// processor overlaps it with the round function.
#define VELMORA_MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += (x) + uint32_t(t);                    \
    (a) += f((b), (c), (d));                     \
    (a) = RotateLeft((a), (s)) + (b)
// Picks bits of y where x is 1 and bits of z where x is 0: with x = 1 the inner y ^ z survives and
// z ^ y ^ z leaves y; with x = 0 only z remains.
#define VELMORA_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// (x & z) | (y & ~z) as a sum: the two halves never share a bit, and both depend on z alone.
#define VELMORA_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define VELMORA_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VELMORA_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Mixes one 64-byte block into state. The block is only read, and it needs no alignment because
// its bytes are copied into m first.
inline void Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The words already lie in memory in the order MD5 wants, so a plain copy equals sixteen
    // LoadLe32 calls.
    std::memcpy(m, block, 64);
#else
    for (int i = 0; i < 16; ++i) m[i] = LoadLe32(block + 4 * i);
#endif
    // The rounds work on copies, because the old state is needed again for the additions at the
    // end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Each step changes only its first variable. Instead of moving values between variables, the
    // argument order turns by one place per step (a, d, c, b), so after four steps the names line
    // up again. The steps must stay in this order, as each reads the result of the one before.
    VELMORA_MD5_STEP(VELMORA_MD5_F, a, b, c, d, m[0], 0xd76aa478, 7);
    VELMORA_MD5_STEP(VELMORA_MD5_F, d, a, b, c, m[1], 0xe8c7b756, 12);
    VELMORA_MD5_STEP(VELMORA_MD5_F, c, d, a, b, m[2], 0x242070db, 17);
    VELMORA_MD5_STEP(VELMORA_MD5_F, b, c, d, a, m[3], 0xc1bdceee, 22);
    VELMORA_MD5_STEP(VELMORA_MD5_F, a, b, c, d, m[4], 0xf57c0faf, 7);
    VELMORA_MD5_STEP(VELMORA_MD5_F, d, a, b, c, m[5], 0x4787c62a, 12);
    VELMORA_MD5_STEP(VELMORA_MD5_F, c, d, a, b, m[6], 0xa8304613, 17);
    VELMORA_MD5_STEP(VELMORA_MD5_F, b, c, d, a, m[7], 0xfd469501, 22);
    VELMORA_MD5_STEP(VELMORA_MD5_F, a, b, c, d, m[8], 0x698098d8, 7);
    VELMORA_MD5_STEP(VELMORA_MD5_F, d, a, b, c, m[9], 0x8b44f7af, 12);
    VELMORA_MD5_STEP(VELMORA_MD5_F, c, d, a, b, m[10], 0xffff5bb1, 17);
    VELMORA_MD5_STEP(VELMORA_MD5_F, b, c, d, a, m[11], 0x895cd7be, 22);
    VELMORA_MD5_STEP(VELMORA_MD5_F, a, b, c, d, m[12], 0x6b901122, 7);
    VELMORA_MD5_STEP(VELMORA_MD5_F, d, a, b, c, m[13], 0xfd987193, 12);
    VELMORA_MD5_STEP(VELMORA_MD5_F, c, d, a, b, m[14], 0xa679438e, 17);
    VELMORA_MD5_STEP(VELMORA_MD5_F, b, c, d, a, m[15], 0x49b40821, 22);

    // The second round takes word (5i + 1) mod 16 at step i: 1, 6, 11, then 16 mod 16 = 0.
    VELMORA_MD5_STEP(VELMORA_MD5_G, a, b, c, d, m[1], 0xf61e2562, 5);
    VELMORA_MD5_STEP(VELMORA_MD5_G, d, a, b, c, m[6], 0xc040b340, 9);
    VELMORA_MD5_STEP(VELMORA_MD5_G, c, d, a, b, m[11], 0x265e5a51, 14);
    VELMORA_MD5_STEP(VELMORA_MD5_G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
    VELMORA_MD5_STEP(VELMORA_MD5_G, a, b, c, d, m[5], 0xd62f105d, 5);
    VELMORA_MD5_STEP(VELMORA_MD5_G, d, a, b, c, m[10], 0x02441453, 9);
    VELMORA_MD5_STEP(VELMORA_MD5_G, c, d, a, b, m[15], 0xd8a1e681, 14);
    VELMORA_MD5_STEP(VELMORA_MD5_G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
    VELMORA_MD5_STEP(VELMORA_MD5_G, a, b, c, d, m[9], 0x21e1cde6, 5);
    VELMORA_MD5_STEP(VELMORA_MD5_G, d, a, b, c, m[14], 0xc33707d6, 9);
    VELMORA_MD5_STEP(VELMORA_MD5_G, c, d, a, b, m[3], 0xf4d50d87, 14);
    VELMORA_MD5_STEP(VELMORA_MD5_G, b, c, d, a, m[8], 0x455a14ed, 20);
    VELMORA_MD5_STEP(VELMORA_MD5_G, a, b, c, d, m[13], 0xa9e3e905, 5);
    VELMORA_MD5_STEP(VELMORA_MD5_G, d, a, b, c, m[2], 0xfcefa3f8, 9);
    VELMORA_MD5_STEP(VELMORA_MD5_G, c, d, a, b, m[7], 0x676f02d9, 14);
    VELMORA_MD5_STEP(VELMORA_MD5_G, b, c, d, a, m[12], 0x8d2a4c8a, 20);

    // The third round takes word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    VELMORA_MD5_STEP(VELMORA_MD5_H, a, b, c, d, m[5], 0xfffa3942, 4);
    VELMORA_MD5_STEP(VELMORA_MD5_H, d, a, b, c, m[8], 0x8771f681, 11);
    VELMORA_MD5_STEP(VELMORA_MD5_H, c, d, a, b, m[11], 0x6d9d6122, 16);
    VELMORA_MD5_STEP(VELMORA_MD5_H, b, c, d, a, m[14], 0xfde5380c, 23);
    VELMORA_MD5_STEP(VELMORA_MD5_H, a, b, c, d, m[1], 0xa4beea44, 4);
    VELMORA_MD5_STEP(VELMORA_MD5_H, d, a, b, c, m[4], 0x4bdecfa9, 11);
    VELMORA_MD5_STEP(VELMORA_MD5_H, c, d, a, b, m[7], 0xf6bb4b60, 16);
    VELMORA_MD5_STEP(VELMORA_MD5_H, b, c, d, a, m[10], 0xbebfbc70, 23);
    VELMORA_MD5_STEP(VELMORA_MD5_H, a, b, c, d, m[13], 0x289b7ec6, 4);
    VELMORA_MD5_STEP(VELMORA_MD5_H, d, a, b, c, m[0], 0xeaa127fa, 11);
    VELMORA_MD5_STEP(VELMORA_MD5_H, c, d, a, b, m[3], 0xd4ef3085, 16);
    VELMORA_MD5_STEP(VELMORA_MD5_H, b, c, d, a, m[6], 0x04881d05, 23);
    VELMORA_MD5_STEP(VELMORA_MD5_H, a, b, c, d, m[9], 0xd9d4d039, 4);
    VELMORA_MD5_STEP(VELMORA_MD5_H, d, a, b, c, m[12], 0xe6db99e5, 11);
    VELMORA_MD5_STEP(VELMORA_MD5_H, c, d, a, b, m[15], 0x1fa27cf8, 16);
    VELMORA_MD5_STEP(VELMORA_MD5_H, b, c, d, a, m[2], 0xc4ac5665, 23);

    // The fourth round takes word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    VELMORA_MD5_STEP(VELMORA_MD5_I, a, b, c, d, m[0], 0xf4292244, 6);
    VELMORA_MD5_STEP(VELMORA_MD5_I, d, a, b, c, m[7], 0x432aff97, 10);
    VELMORA_MD5_STEP(VELMORA_MD5_I, c, d, a, b, m[14], 0xab9423a7, 15);
    VELMORA_MD5_STEP(VELMORA_MD5_I, b, c, d, a, m[5], 0xfc93a039, 21);
    VELMORA_MD5_STEP(VELMORA_MD5_I, a, b, c, d, m[12], 0x655b59c3, 6);
    VELMORA_MD5_STEP(VELMORA_MD5_I, d, a, b, c, m[3], 0x8f0ccc92, 10);
    VELMORA_MD5_STEP(VELMORA_MD5_I, c, d, a, b, m[10], 0xffeff47d, 15);
    VELMORA_MD5_STEP(VELMORA_MD5_I, b, c, d, a, m[1], 0x85845dd1, 21);
    VELMORA_MD5_STEP(VELMORA_MD5_I, a, b, c, d, m[8], 0x6fa87e4f, 6);
    VELMORA_MD5_STEP(VELMORA_MD5_I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
    VELMORA_MD5_STEP(VELMORA_MD5_I, c, d, a, b, m[6], 0xa3014314, 15);
    VELMORA_MD5_STEP(VELMORA_MD5_I, b, c, d, a, m[13], 0x4e0811a1, 21);
    VELMORA_MD5_STEP(VELMORA_MD5_I, a, b, c, d, m[4], 0xf7537e82, 6);
    VELMORA_MD5_STEP(VELMORA_MD5_I, d, a, b, c, m[11], 0xbd3af235, 10);
    VELMORA_MD5_STEP(VELMORA_MD5_I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
    VELMORA_MD5_STEP(VELMORA_MD5_I, b, c, d, a, m[9], 0xeb86d391, 21);

    // Adding to the old state, modulo 2^32, chains this block to all the blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VELMORA_MD5_STEP
#undef VELMORA_MD5_F
#undef VELMORA_MD5_G
#undef VELMORA_MD5_H
#undef VELMORA_MD5_I

inline void Init(Context* ctx) {
    ctx->bitCount = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
}

// Tops up a partly filled buffer first, then hashes whole blocks in place, then keeps the rest for
// the next call. The digest therefore doesn't depend on how the input was split. With 60 bytes
// waiting and 10 more coming, 4 complete the block and 6 go to the start of the buffer.
inline void Update(Context* ctx, const void* data, uint32_t length) {
    // Returning early also keeps a null data pointer with length 0 away from memcpy.
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Must be read before bitCount is advanced, or it would give the fill level after this call.
    size_t used = size_t(ctx->bitCount >> 3) & 63;
    // Widened before the shift; in 32 bits a length of 512 MiB or more would lose its top bits.
    ctx->bitCount += uint64_t(length) << 3;
    size_t left = length;
    if (used != 0) {
        const size_t room = 64 - used;
        // An exact fit does not return here: the block is full and has to be transformed.
        if (left < room) {
            std::memcpy(ctx->buffer + used, in, left);
            return;
        }
        std::memcpy(ctx->buffer + used, in, room);
        Transform(ctx->state, ctx->buffer);
        in += room;
        left -= room;
    }
    // Whole blocks go straight from the caller's bytes.
    while (left >= 64) {
        Transform(ctx->state, in);
        in += 64;
        left -= 64;
    }
    if (left != 0) std::memcpy(ctx->buffer, in, left);
}

// Pads the message to 56 bytes past a block boundary and appends the 8-byte bit count, which
// completes the last block. The context's count and state are changed by this.
inline void Final(Context* ctx, uint8_t digest[16]) {
    uint8_t count[8];
    // Saved before the padding goes in, because Update adds the padding's length to bitCount as
    // well.
    for (int i = 0; i < 8; ++i) count[i] = uint8_t(ctx->bitCount >> (8 * i));
    static const uint8_t kPadding[64] = {0x80};
    const size_t used = size_t(ctx->bitCount >> 3) & 63;
    // The padding is 1 to 64 bytes long, so the 0x80 marker always fits. With 3 bytes waiting it
    // is 53, and 3 + 53 + 8 = 64; with 60 waiting there is no room left for the count, so it is
    // 60, and 60 + 60 + 8 = 128.
    const uint32_t padLength = uint32_t(used < 56 ? 56 - used : 120 - used);
    Update(ctx, kPadding, padLength);
    Update(ctx, count, 8);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx->state[i]);
}

}  // namespace Velmora::Hash::Md5Engine
