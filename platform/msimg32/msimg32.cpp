#include "platform/msimg32/msimg32.h"

#include <immintrin.h>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/gdi32/gdi32.h"
#include "platform/gdi32/gdi_internal.h"

namespace {

// x * a / 255, rounded to nearest, exact for all bytes.
inline unsigned Mul255(unsigned x, unsigned a) {
    const unsigned t = x * a + 128;
    return (t + (t >> 8)) >> 8;
}

BOOL Refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// One pixel of the blend: s and d are blue, green, red(, alpha); the source already has 3 or 4
// bytes, the destination `dstBytes`.
inline void BlendPixel(const BYTE* s, BYTE* d, int dstBytes, unsigned constant, bool perPixel) {
    // A fully transparent premultiplied pixel leaves the destination as it is.
    if (perPixel && (s[0] | s[1] | s[2] | s[3]) == 0) return;
    const unsigned sb = Mul255(s[0], constant);
    const unsigned sg = Mul255(s[1], constant);
    const unsigned sr = Mul255(s[2], constant);
    const unsigned sa = perPixel ? Mul255(s[3], constant) : constant;
    const unsigned keep = 255 - sa;
    const unsigned b = sb + Mul255(d[0], keep);
    const unsigned g = sg + Mul255(d[1], keep);
    const unsigned r = sr + Mul255(d[2], keep);
    d[0] = BYTE(b > 255 ? 255 : b);
    d[1] = BYTE(g > 255 ? 255 : g);
    d[2] = BYTE(r > 255 ? 255 : r);
    if (dstBytes == 4) {
        const unsigned a = sa + Mul255(d[3], keep);
        d[3] = BYTE(a > 255 ? 255 : a);
    }
}

// The rows below work on four (SSE2, every x86-64 processor) or eight (AVX2, when the processor
// has it) pixels at a time in 16-bit lanes, and give the same bytes as BlendPixel. Mul255 there
// is (t * 257) >> 16 with t = x * a + 128: the same value as (t + (t >> 8)) >> 8 for every
// 16-bit t, in one multiply.
inline __m128i Mul255x8(__m128i x, __m128i a) {
    return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(x, a), _mm_set1_epi16(128)), _mm_set1_epi16(257));
}

// Two pixels in 16-bit lanes: the blended result of source s over destination d.
inline __m128i Over2(__m128i s, __m128i d, __m128i constant, bool scale, bool perPixel) {
    if (scale) s = Mul255x8(s, constant);
    if (!perPixel) {
        // The source alpha is the constant alpha: lanes 3 and 7 take it.
        const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
        s = _mm_or_si128(_mm_andnot_si128(alphaLanes, s), _mm_and_si128(alphaLanes, constant));
    }
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i keep = _mm_sub_epi16(_mm_set1_epi16(255), alpha);
    return _mm_add_epi16(s, Mul255x8(d, keep));  // at most 510: the pack saturates to 255
}

int BlendRow32Sse2(const BYTE* s, BYTE* d, int count, unsigned constantAlpha, bool perPixel) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i constant = _mm_set1_epi16(short(constantAlpha));
    const bool scale = constantAlpha != 255;
    int i = 0;
    for (; i + 4 <= count; i += 4, s += 16, d += 16) {
        const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        if (perPixel) {
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(src, zero)) == 0xFFFF) continue;  // all four transparent
            if (!scale && (_mm_movemask_epi8(_mm_cmpeq_epi8(src, _mm_set1_epi32(int(0xFF000000u)))) & 0x8888) == 0x8888) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), src);  // all four opaque
                continue;
            }
        }
        const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        const __m128i lo = Over2(_mm_unpacklo_epi8(src, zero), _mm_unpacklo_epi8(dst, zero), constant, scale, perPixel);
        const __m128i hi = Over2(_mm_unpackhi_epi8(src, zero), _mm_unpackhi_epi8(dst, zero), constant, scale, perPixel);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
    }
    return i;
}

__attribute__((target("avx2"))) inline __m256i Mul255x16(__m256i x, __m256i a) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(x, a), _mm256_set1_epi16(128)),
                              _mm256_set1_epi16(257));
}

__attribute__((target("avx2"))) inline __m256i Over4(__m256i s, __m256i d, __m256i constant, bool scale,
                                                     bool perPixel) {
    if (scale) s = Mul255x16(s, constant);
    if (!perPixel) {
        const __m256i alphaLanes = _mm256_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0);
        s = _mm256_or_si256(_mm256_andnot_si256(alphaLanes, s), _mm256_and_si256(alphaLanes, constant));
    }
    const __m256i alpha =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m256i keep = _mm256_sub_epi16(_mm256_set1_epi16(255), alpha);
    return _mm256_add_epi16(s, Mul255x16(d, keep));
}

// Unpacking and packing work within each 128-bit half, so the pixels come back in their order.
__attribute__((target("avx2"))) int BlendRow32Avx2(const BYTE* s, BYTE* d, int count, unsigned constantAlpha,
                                                   bool perPixel) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i constant = _mm256_set1_epi16(short(constantAlpha));
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    const bool scale = constantAlpha != 255;
    int i = 0;
    for (; i + 8 <= count; i += 8, s += 32, d += 32) {
        const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        if (perPixel) {
            if (unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(src, zero))) == 0xFFFFFFFFu) continue;
            if (!scale && (unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(src, opaque))) & 0x88888888u) == 0x88888888u) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), src);
                continue;
            }
        }
        const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i lo =
            Over4(_mm256_unpacklo_epi8(src, zero), _mm256_unpacklo_epi8(dst, zero), constant, scale, perPixel);
        const __m256i hi =
            Over4(_mm256_unpackhi_epi8(src, zero), _mm256_unpackhi_epi8(dst, zero), constant, scale, perPixel);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packus_epi16(lo, hi));
    }
    return i;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// A row of 32-bit source pixels over 32-bit destination pixels, unscaled: AVX2 when the
// processor has it, then SSE2, the last pixels one by one.
void BlendRow32(const BYTE* s, BYTE* d, int count, unsigned constantAlpha, bool perPixel) {
    int done = HasAvx2() ? BlendRow32Avx2(s, d, count, constantAlpha, perPixel) : 0;
    done += BlendRow32Sse2(s + size_t(done) * 4, d + size_t(done) * 4, count - done, constantAlpha, perPixel);
    s += size_t(done) * 4;
    d += size_t(done) * 4;
    for (int i = done; i < count; ++i, s += 4, d += 4) BlendPixel(s, d, 4, constantAlpha, perPixel);
}

// A row of 24-bit (opaque) source pixels over 32-bit destination pixels, unscaled. With the
// full constant alpha the source replaces the destination and the alpha becomes 255.
void BlendRow24(const BYTE* s, BYTE* d, int count, unsigned constantAlpha) {
    if (constantAlpha != 255) {
        for (int i = 0; i < count; ++i, s += 3, d += 4) BlendPixel(s, d, 4, constantAlpha, false);
        return;
    }
    for (int i = 0; i < count; ++i, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
    }
}

}  // namespace

BOOL AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc, int xoriginSrc,
                int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn) {
    if (PLATFORM_FAULT("AlphaBlend")) return FALSE;
    std::lock_guard<std::recursive_mutex> guard(platform::gdi::Lock());
    platform::gdi::Dc* destDc = platform::gdi::LookupDc(hdcDest);
    platform::gdi::Dc* srcDc = platform::gdi::LookupDc(hdcSrc);
    if (!destDc || !srcDc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (ftn.BlendOp != AC_SRC_OVER || wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0) return Refuse();
    platform::gdi::Surface src;
    if (!platform::gdi::SurfaceOf(hdcSrc, src)) return Refuse();
    if (xoriginSrc < 0 || yoriginSrc < 0 || int64_t(xoriginSrc) + wSrc > src.width ||
        int64_t(yoriginSrc) + hSrc > src.height) {
        return Refuse();
    }
    const bool perPixel = (ftn.AlphaFormat & AC_SRC_ALPHA) != 0;
    if (perPixel && src.bitsPerPixel != 32) return Refuse();
    if (src.bitsPerPixel != 24 && src.bitsPerPixel != 32) return Refuse();
    platform::gdi::Surface dst;
    if (!platform::gdi::SurfaceOf(hdcDest, dst)) {
        return TRUE;  // the screen context has no pixels here: drawing to it shows nothing
    }
    if (dst.bitsPerPixel != 24 && dst.bitsPerPixel != 32) return TRUE;
    if (dst.bits == src.bits) {
        const bool apart = int64_t(xoriginDest) + wDest <= xoriginSrc || int64_t(xoriginSrc) + wSrc <= xoriginDest ||
                           int64_t(yoriginDest) + hDest <= yoriginSrc || int64_t(yoriginSrc) + hSrc <= yoriginDest;
        if (!apart) return Refuse();
    }
    if (wDest == 0 || hDest == 0 || wSrc == 0 || hSrc == 0) return TRUE;

    const unsigned constant = ftn.SourceConstantAlpha;
    const int srcBytes = src.bitsPerPixel / 8;
    const int dstBytes = dst.bitsPerPixel / 8;
    const int x0 = xoriginDest < 0 ? 0 : xoriginDest;
    const int y0 = yoriginDest < 0 ? 0 : yoriginDest;
    const int x1 = int(std::min<int64_t>(int64_t(xoriginDest) + wDest, dst.width));
    const int y1 = int(std::min<int64_t>(int64_t(yoriginDest) + hDest, dst.height));
    const bool unscaled = wSrc == wDest && hSrc == hDest;
    for (int y = y0; y < y1; ++y) {
        const int sy = unscaled ? yoriginSrc + (y - yoriginDest) : yoriginSrc + int(int64_t(y - yoriginDest) * hSrc / hDest);
        const BYTE* srcRow = src.Row(sy);
        BYTE* dstRow = dst.Row(y);
        if (unscaled && dstBytes == 4 && x0 < x1) {
            // The window's frames and every image and text blit take this path.
            const BYTE* s = srcRow + size_t(xoriginSrc + (x0 - xoriginDest)) * srcBytes;
            BYTE* d = dstRow + size_t(x0) * 4;
            if (srcBytes == 4) {
                BlendRow32(s, d, x1 - x0, constant, perPixel);
            } else {
                BlendRow24(s, d, x1 - x0, constant);
            }
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            const int sx = unscaled ? xoriginSrc + (x - xoriginDest)
                                    : xoriginSrc + int(int64_t(x - xoriginDest) * wSrc / wDest);
            BlendPixel(srcRow + size_t(sx) * srcBytes, dstRow + size_t(x) * dstBytes, dstBytes, constant, perPixel);
        }
    }
    return TRUE;
}
