/*
 * Computes MD5 digests of many byte ranges, sixteen at a time where AVX2 exists and one by one
 * elsewhere. ComputeInLanes hands ranges to lanes and keeps their MD5 states in arrays; RunLanes
 * advances all lanes by the same number of 64-byte chunks. Once a lane has less than a chunk left,
 * FinishRange passes its state to the ordinary engine, which adds the tail and the padding, and
 * the lane takes the next range. Results go straight into the caller's DigestRange entries, so
 * ranges may finish in any order.
 */
#include "qdl_vesp/source/game/encoding/block_digests.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "foundation/md5_engine.h"

namespace vesp {

namespace {

namespace engine = Velmora::Hash::Md5Engine;

// Two groups of eight 32-bit lanes, one AVX2 register each: the two groups' steps interleave, so
// that the processor works on the second group's step while the first one's waits on its
// result (one group alone would wait on each step's chain).
constexpr uint32_t kGroupLanes = 8;
// RunLanes and LANE_STEP spell out the two groups by name (a0 and a1, m0 and m1), so this number
// cannot be changed on its own.
constexpr uint32_t kGroups = 2;
constexpr uint32_t kLanes = kGroupLanes * kGroups;

// The digest of a range whose first `done` bytes (a multiple of 64) the lanes have already run
// into `state`: the rest through the ordinary engine.
void FinishRange(const uint8_t* base, DigestRange& range, const uint32_t state[4], uint32_t done) {
    // Init sets up an empty context, whose state and bit count are then replaced as if the engine
    // had processed the first `done` bytes itself. That holds only for whole chunks, since no
    // partial block is put into the context's buffer.
    engine::Context context;
    engine::Init(&context);
    std::memcpy(context.state, state, sizeof context.state);
    // MD5 padding ends with the message length in bits, so the bytes already run must be counted:
    // 960 bytes give 7680. Widening before the shift keeps large counts from overflowing 32 bits.
    context.bitCount = uint64_t(done) << 3;
    engine::Update(&context, base + range.offset + done, range.size - done);
    engine::Final(&context, range.digest);
}

// AVX2 has no 32-bit rotate, so two shifts are combined. The count must lie between 1 and 31.
#define LANE_ROTATE(x, s) _mm256_or_si256(_mm256_slli_epi32((x), (s)), _mm256_srli_epi32((x), 32 - (s)))
// Selects bits of y where x is set and of z elsewhere, in three operations. LANE_G is the same
// selection with z choosing between x and y.
#define LANE_F(x, y, z) _mm256_xor_si256((z), _mm256_and_si256((x), _mm256_xor_si256((y), (z))))
#define LANE_G(x, y, z) _mm256_xor_si256((y), _mm256_and_si256((z), _mm256_xor_si256((x), (y))))
#define LANE_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256((x), (y)), (z))
// Needs a variable named `ones` with all bits set in the enclosing function; the xor with it
// stands in for a NOT.
#define LANE_I(x, y, z) _mm256_xor_si256((y), _mm256_or_si256((x), _mm256_xor_si256((z), ones)))
// One MD5 step for both groups: a = b + rotate(a + f(b, c, d) + word k + t, s). The arguments a to
// d are name stems to which 0 or 1 is pasted, and m0, m1 and `ones` are taken from the surrounding
// function.
#define LANE_STEP(f, a, b, c, d, k, t, s)                                                                   \
    {                                                                                                      \
        const __m256i constant = _mm256_set1_epi32(static_cast<int>(t));                                   \
        (a##0) = _mm256_add_epi32((a##0), _mm256_add_epi32(m0[k], constant));                              \
        (a##1) = _mm256_add_epi32((a##1), _mm256_add_epi32(m1[k], constant));                              \
        (a##0) = _mm256_add_epi32((a##0), f((b##0), (c##0), (d##0)));                                      \
        (a##1) = _mm256_add_epi32((a##1), f((b##1), (c##1), (d##1)));                                      \
        (a##0) = _mm256_add_epi32(LANE_ROTATE((a##0), (s)), (b##0));                                       \
        (a##1) = _mm256_add_epi32(LANE_ROTATE((a##1), (s)), (b##1));                                       \
    }

// Eight words of each of eight lanes, lane-major, turned to word-major: out[i] holds word i of
// every lane.
__attribute__((target("avx2"))) inline void Transpose(const __m256i r[8], __m256i out[8]) {
    // The unpack instructions work inside each 128-bit half. t0 therefore holds words 0 and 1 of
    // rows 0 and 1 in its low half, and words 4 and 5 in its high half.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Now u0 has word 0 of rows 0 to 3 in the low half and word 4 of the same rows in the high
    // half; u4 has the same for rows 4 to 7.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves, giving word 0 of rows 0 to 7. 0x31 below joins the high
    // halves, so the same pair u0 and u4 also yields word 4.
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// `chunks` 64-byte chunks of each lane's message, from base + offsets[lane], into the lanes'
// states: state[0..3] the first group's a, b, c, d, state[4..7] the second's.
__attribute__((target("avx2"))) void RunLanes(const uint8_t* base, const uint32_t offsets[kLanes], __m256i state[8],
                                              uint32_t chunks) {
    const __m256i ones = _mm256_set1_epi32(-1);
    const uint8_t* lane[kLanes];
    for (uint32_t l = 0; l < kLanes; ++l) lane[l] = base + offsets[l];
    __m256i a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    __m256i a1 = state[4], b1 = state[5], c1 = state[6], d1 = state[7];
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        __m256i m0[16];
        __m256i m1[16];
        __m256i rows[8];
        // A 64-byte chunk is two 32-byte loads per lane: the first half supplies message words 0
        // to 7, the second words 8 to 15. The loads are unaligned because a range may start at any
        // offset. The words need no byte swap, as MD5 and x86 are both little-endian.
        for (uint32_t half = 0; half < 2; ++half) {
            for (uint32_t l = 0; l < kGroupLanes; ++l)
                rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane[l] + 32 * half));
            Transpose(rows, m0 + 8 * half);
            for (uint32_t l = 0; l < kGroupLanes; ++l)
                rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane[kGroupLanes + l] + 32 * half));
            Transpose(rows, m1 + 8 * half);
        }
        for (uint32_t l = 0; l < kLanes; ++l) lane[l] += 64;
        // The state before the chunk is kept because MD5 adds it to the result of the 64 steps.
        const __m256i sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0;
        const __m256i sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
        // The stems shift by one place per step instead of the registers being moved, and after
        // four steps they are back in their first order. This round takes the message words in
        // order.
        LANE_STEP(LANE_F, a, b, c, d, 0, 0xd76aa478, 7);
        LANE_STEP(LANE_F, d, a, b, c, 1, 0xe8c7b756, 12);
        LANE_STEP(LANE_F, c, d, a, b, 2, 0x242070db, 17);
        LANE_STEP(LANE_F, b, c, d, a, 3, 0xc1bdceee, 22);
        LANE_STEP(LANE_F, a, b, c, d, 4, 0xf57c0faf, 7);
        LANE_STEP(LANE_F, d, a, b, c, 5, 0x4787c62a, 12);
        LANE_STEP(LANE_F, c, d, a, b, 6, 0xa8304613, 17);
        LANE_STEP(LANE_F, b, c, d, a, 7, 0xfd469501, 22);
        LANE_STEP(LANE_F, a, b, c, d, 8, 0x698098d8, 7);
        LANE_STEP(LANE_F, d, a, b, c, 9, 0x8b44f7af, 12);
        LANE_STEP(LANE_F, c, d, a, b, 10, 0xffff5bb1, 17);
        LANE_STEP(LANE_F, b, c, d, a, 11, 0x895cd7be, 22);
        LANE_STEP(LANE_F, a, b, c, d, 12, 0x6b901122, 7);
        LANE_STEP(LANE_F, d, a, b, c, 13, 0xfd987193, 12);
        LANE_STEP(LANE_F, c, d, a, b, 14, 0xa679438e, 17);
        LANE_STEP(LANE_F, b, c, d, a, 15, 0x49b40821, 22);

        // For step i of this round, counted from 0, the word is (5i + 1) mod 16: 1, 6, 11, then 16
        // mod 16 = 0.
        LANE_STEP(LANE_G, a, b, c, d, 1, 0xf61e2562, 5);
        LANE_STEP(LANE_G, d, a, b, c, 6, 0xc040b340, 9);
        LANE_STEP(LANE_G, c, d, a, b, 11, 0x265e5a51, 14);
        LANE_STEP(LANE_G, b, c, d, a, 0, 0xe9b6c7aa, 20);
        LANE_STEP(LANE_G, a, b, c, d, 5, 0xd62f105d, 5);
        LANE_STEP(LANE_G, d, a, b, c, 10, 0x02441453, 9);
        LANE_STEP(LANE_G, c, d, a, b, 15, 0xd8a1e681, 14);
        LANE_STEP(LANE_G, b, c, d, a, 4, 0xe7d3fbc8, 20);
        LANE_STEP(LANE_G, a, b, c, d, 9, 0x21e1cde6, 5);
        LANE_STEP(LANE_G, d, a, b, c, 14, 0xc33707d6, 9);
        LANE_STEP(LANE_G, c, d, a, b, 3, 0xf4d50d87, 14);
        LANE_STEP(LANE_G, b, c, d, a, 8, 0x455a14ed, 20);
        LANE_STEP(LANE_G, a, b, c, d, 13, 0xa9e3e905, 5);
        LANE_STEP(LANE_G, d, a, b, c, 2, 0xfcefa3f8, 9);
        LANE_STEP(LANE_G, c, d, a, b, 7, 0x676f02d9, 14);
        LANE_STEP(LANE_G, b, c, d, a, 12, 0x8d2a4c8a, 20);

        // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
        LANE_STEP(LANE_H, a, b, c, d, 5, 0xfffa3942, 4);
        LANE_STEP(LANE_H, d, a, b, c, 8, 0x8771f681, 11);
        LANE_STEP(LANE_H, c, d, a, b, 11, 0x6d9d6122, 16);
        LANE_STEP(LANE_H, b, c, d, a, 14, 0xfde5380c, 23);
        LANE_STEP(LANE_H, a, b, c, d, 1, 0xa4beea44, 4);
        LANE_STEP(LANE_H, d, a, b, c, 4, 0x4bdecfa9, 11);
        LANE_STEP(LANE_H, c, d, a, b, 7, 0xf6bb4b60, 16);
        LANE_STEP(LANE_H, b, c, d, a, 10, 0xbebfbc70, 23);
        LANE_STEP(LANE_H, a, b, c, d, 13, 0x289b7ec6, 4);
        LANE_STEP(LANE_H, d, a, b, c, 0, 0xeaa127fa, 11);
        LANE_STEP(LANE_H, c, d, a, b, 3, 0xd4ef3085, 16);
        LANE_STEP(LANE_H, b, c, d, a, 6, 0x04881d05, 23);
        LANE_STEP(LANE_H, a, b, c, d, 9, 0xd9d4d039, 4);
        LANE_STEP(LANE_H, d, a, b, c, 12, 0xe6db99e5, 11);
        LANE_STEP(LANE_H, c, d, a, b, 15, 0x1fa27cf8, 16);
        LANE_STEP(LANE_H, b, c, d, a, 2, 0xc4ac5665, 23);

        // Here the word is 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
        LANE_STEP(LANE_I, a, b, c, d, 0, 0xf4292244, 6);
        LANE_STEP(LANE_I, d, a, b, c, 7, 0x432aff97, 10);
        LANE_STEP(LANE_I, c, d, a, b, 14, 0xab9423a7, 15);
        LANE_STEP(LANE_I, b, c, d, a, 5, 0xfc93a039, 21);
        LANE_STEP(LANE_I, a, b, c, d, 12, 0x655b59c3, 6);
        LANE_STEP(LANE_I, d, a, b, c, 3, 0x8f0ccc92, 10);
        LANE_STEP(LANE_I, c, d, a, b, 10, 0xffeff47d, 15);
        LANE_STEP(LANE_I, b, c, d, a, 1, 0x85845dd1, 21);
        LANE_STEP(LANE_I, a, b, c, d, 8, 0x6fa87e4f, 6);
        LANE_STEP(LANE_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
        LANE_STEP(LANE_I, c, d, a, b, 6, 0xa3014314, 15);
        LANE_STEP(LANE_I, b, c, d, a, 13, 0x4e0811a1, 21);
        LANE_STEP(LANE_I, a, b, c, d, 4, 0xf7537e82, 6);
        LANE_STEP(LANE_I, d, a, b, c, 11, 0xbd3af235, 10);
        LANE_STEP(LANE_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
        LANE_STEP(LANE_I, b, c, d, a, 9, 0xeb86d391, 21);

        a0 = _mm256_add_epi32(a0, sa0);
        b0 = _mm256_add_epi32(b0, sb0);
        c0 = _mm256_add_epi32(c0, sc0);
        d0 = _mm256_add_epi32(d0, sd0);
        a1 = _mm256_add_epi32(a1, sa1);
        b1 = _mm256_add_epi32(b1, sb1);
        c1 = _mm256_add_epi32(c1, sc1);
        d1 = _mm256_add_epi32(d1, sd1);
    }
    state[0] = a0;
    state[1] = b0;
    state[2] = c0;
    state[3] = d0;
    state[4] = a1;
    state[5] = b1;
    state[6] = c1;
    state[7] = d1;
}

#undef LANE_STEP
#undef LANE_I
#undef LANE_H
#undef LANE_G
#undef LANE_F
#undef LANE_ROTATE

// Each lane takes the next range when its own is done: the lanes run together for as many chunks
// as the shortest unfinished range still has, then the finished ranges get their tails and their
// lanes the next ranges. A lane without a range reads a busy lane's bytes and is ignored.
__attribute__((target("avx2"))) void ComputeInLanes(const uint8_t* base, DigestRange* ranges, uint32_t count) {
    // One row per state word and one column per lane, so half a row loads as one register. The
    // aligned loads and stores need 32-byte alignment, and the second group keeps it by starting 8
    // * 4 = 32 bytes into the row.
    alignas(32) uint32_t state[4][kLanes];
    alignas(32) uint32_t offset[kLanes] = {};
    uint32_t done[kLanes] = {};
    // Index of the range a lane is working on, or -1 when it is idle.
    int32_t lane_range[kLanes];
    uint32_t next = 0;
    // Gives a lane the next range of at least one chunk, or marks it idle when none is left. Short
    // ranges met on the way are finished here and never occupy a lane.
    auto fill = [&](uint32_t lane) {
        // Ranges shorter than one chunk go straight to the engine.
        while (next < count && ranges[next].size < 64) {
            const uint32_t initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
            FinishRange(base, ranges[next++], initial, 0);
        }
        if (next == count) {
            lane_range[lane] = -1;
            return;
        }
        lane_range[lane] = static_cast<int32_t>(next);
        offset[lane] = ranges[next].offset;
        done[lane] = 0;
        state[0][lane] = 0x67452301;
        state[1][lane] = 0xEFCDAB89;
        state[2][lane] = 0x98BADCFE;
        state[3][lane] = 0x10325476;
        ++next;
    };
    for (uint32_t lane = 0; lane < kLanes; ++lane) fill(lane);
    for (;;) {
        // Stays at ~0u only if no lane is busy, which ends the loop. A real chunk count cannot
        // reach that value, being a 32-bit size divided by 64.
        uint32_t chunks = ~0u;
        uint32_t active = kLanes;
        for (uint32_t lane = 0; lane < kLanes; ++lane) {
            if (lane_range[lane] < 0) continue;
            // With ranges of 1000 and 70000 bytes the counts are 15 and 1093, so all lanes run 15
            // chunks. The first lane then has 1000 - 960 = 40 bytes left for the engine, while the
            // second goes on from byte 960.
            chunks = std::min(chunks, (ranges[lane_range[lane]].size - done[lane]) / 64);
            active = lane;
        }
        if (chunks == ~0u) break;
        if (chunks > 0) {
            // An idle lane reads what a busy one reads, never beyond it.
            for (uint32_t lane = 0; lane < kLanes; ++lane) {
                // Set again before each run, because the offsets of idle lanes advance with the
                // others below and the busy lane they followed may have finished or moved to
                // another range.
                if (lane_range[lane] < 0) offset[lane] = offset[active];
            }
            __m256i lanes[8];
            for (uint32_t g = 0; g < kGroups; ++g) {
                for (int i = 0; i < 4; ++i)
                    lanes[4 * g + i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[i] + kGroupLanes * g));
            }
            RunLanes(base, offset, lanes, chunks);
            for (uint32_t g = 0; g < kGroups; ++g) {
                for (int i = 0; i < 4; ++i)
                    _mm256_store_si256(reinterpret_cast<__m256i*>(state[i] + kGroupLanes * g), lanes[4 * g + i]);
            }
            for (uint32_t lane = 0; lane < kLanes; ++lane) {
                done[lane] += 64 * chunks;
                offset[lane] += 64 * chunks;
            }
        }
        for (uint32_t lane = 0; lane < kLanes; ++lane) {
            if (lane_range[lane] < 0) continue;
            DigestRange& range = ranges[lane_range[lane]];
            // A remainder of 0 also goes to FinishRange, since a range of exactly 64 bytes still
            // needs its padding block. Lanes that pass this check hold at least one more chunk,
            // and so do those refilled below, so the next pass makes progress.
            if (range.size - done[lane] >= 64) continue;
            // Gathers this lane's column of the state table before fill overwrites it with the
            // starting values of the next range.
            const uint32_t own[4] = {state[0][lane], state[1][lane], state[2][lane], state[3][lane]};
            FinishRange(base, range, own, done[lane]);
            fill(lane);
        }
    }
}

}  // namespace

bool BlockDigestLanesAvailable() {
    // The processor is asked once, on the first call; later calls reuse the answer.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

void ComputeBlockDigestsOneByOne(const uint8_t* base, DigestRange* ranges, uint32_t count) {
    const uint32_t initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    for (uint32_t i = 0; i < count; ++i) FinishRange(base, ranges[i], initial, 0);
}

void ComputeBlockDigests(const uint8_t* base, DigestRange* ranges, uint32_t count) {
    // A single range would leave fifteen lanes idle, so it goes to the engine directly. This check
    // must come before ComputeInLanes, whose AVX2 instructions would fault on a processor without
    // them.
    if (count >= 2 && BlockDigestLanesAvailable()) {
        ComputeInLanes(base, ranges, count);
    } else {
        ComputeBlockDigestsOneByOne(base, ranges, count);
    }
}

}  // namespace vesp
