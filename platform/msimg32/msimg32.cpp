#include "platform/msimg32/msimg32.h"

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
        for (int x = x0; x < x1; ++x) {
            const int sx = unscaled ? xoriginSrc + (x - xoriginDest)
                                    : xoriginSrc + int(int64_t(x - xoriginDest) * wSrc / wDest);
            const BYTE* s = srcRow + size_t(sx) * srcBytes;
            BYTE* d = dstRow + size_t(x) * dstBytes;
            // A fully transparent premultiplied pixel leaves the destination as it is.
            if (perPixel && (s[0] | s[1] | s[2] | s[3]) == 0) continue;
            unsigned sb, sg, sr, sa;
            if (perPixel) {
                sb = Mul255(s[0], constant);
                sg = Mul255(s[1], constant);
                sr = Mul255(s[2], constant);
                sa = Mul255(s[3], constant);
            } else {
                sb = Mul255(s[0], constant);
                sg = Mul255(s[1], constant);
                sr = Mul255(s[2], constant);
                sa = constant;
            }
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
    }
    return TRUE;
}
