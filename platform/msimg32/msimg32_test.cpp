/*
 * Tests AlphaBlend on small in-memory bitmaps: refused arguments, hand-worked pixels, row order
 * with stretching and clipping, then pseudo-random rows compared with a scalar model. A Surface
 * pairs a DIB section with a memory context, so a test writes source bytes directly, blends
 * through the contexts and reads the destination bytes back. DocumentedOver is the model and
 * shares no code with the blend it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <windows.h>

namespace {

// Owns the bitmap and its context. The bits pointer leads into the bitmap's own memory, so it is
// valid only as long as the Surface lives.
struct Surface {
    Surface(int width, int height, int bpp, bool topDown = true) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height makes the DIB top-down, with the top row first in memory.
        info.bmiHeader.biHeight = topDown ? -height : height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = WORD(bpp);
        info.bmiHeader.biCompression = BI_RGB;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        dc = CreateCompatibleDC(nullptr);
        // AlphaBlend finds its pixels through the context, so the bitmap stays selected for the
        // life of the Surface.
        SelectObject(dc, bitmap);
        // DIB rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 4 words
        // or 16 bytes a row.
        bytes = size_t(((width * bpp + 31) / 32) * 4) * height;
    }
    ~Surface() {
        // The context goes first, because a bitmap should not be deleted while it is selected into
        // one.
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    // Writes four-byte pixels, so it suits 32-bit surfaces only.
    void Fill(BYTE b, BYTE g, BYTE r, BYTE a) {
        for (size_t i = 0; i + 3 < bytes; i += 4) {
            bits[i] = b, bits[i + 1] = g, bits[i + 2] = r, bits[i + 3] = a;
        }
    }
    HBITMAP bitmap;
    HDC dc;
    BYTE* bits = nullptr;
    size_t bytes;
};

BLENDFUNCTION Blend(BYTE constant, BYTE format) { return BLENDFUNCTION{AC_SRC_OVER, 0, constant, format}; }

TEST(AlphaBlend, RefusedCasesReturnFalseAndLeaveTheDestination) {
    Surface dst(8, 8, 32), src32(4, 4, 32), src24(4, 4, 24);
    dst.Fill(9, 9, 9, 9);
    src32.Fill(200, 100, 50, 255);
    std::memset(src24.bits, 0x80, src24.bytes);
    const std::vector<BYTE> before(dst.bits, dst.bits + dst.bytes);
    // The fields sw and sh are the source size, dw and dh the destination size; the destination
    // origin is 0,0 throughout.
    struct Case {
        const char* what;
        HDC src;
        int sx, sy, sw, sh, dw, dh;
        BLENDFUNCTION blend;
    } cases[] = {
        {"source beyond the right edge", src32.dc, 1, 0, 4, 4, 4, 4, Blend(255, AC_SRC_ALPHA)},
        {"source above the top", src32.dc, 0, -1, 4, 4, 4, 4, Blend(255, AC_SRC_ALPHA)},
        {"source larger than the bitmap (small button images)", src32.dc, 0, 0, 5, 5, 5, 5, Blend(255, 0)},
        {"negative source width", src32.dc, 0, 0, -2, 4, 4, 4, Blend(255, AC_SRC_ALPHA)},
        {"negative destination height", src32.dc, 0, 0, 4, 4, 4, -4, Blend(255, AC_SRC_ALPHA)},
        {"per-pixel alpha on a 24-bit source", src24.dc, 0, 0, 4, 4, 4, 4, Blend(255, AC_SRC_ALPHA)},
        {"an operation other than AC_SRC_OVER", src32.dc, 0, 0, 4, 4, 4, 4, BLENDFUNCTION{1, 0, 255, 0}},
    };
    for (const Case& c : cases) {
        // Clears the code left by the previous case, which would otherwise satisfy the check
        // below.
        SetLastError(0);
        EXPECT_FALSE(AlphaBlend(dst.dc, 0, 0, c.dw, c.dh, c.src, c.sx, c.sy, c.sw, c.sh, c.blend)) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
        EXPECT_EQ(std::vector<BYTE>(dst.bits, dst.bits + dst.bytes), before) << c.what;
    }
    EXPECT_TRUE(AlphaBlend(dst.dc, 0, 0, 4, 4, src24.dc, 0, 0, 4, 4, Blend(255, 0))) << "24-bit, no per-pixel alpha";
}

// In the second case the source alpha 128 keeps 127/255 of the destination: 200 * 127 / 255 rounds
// to 100, so blue is 100 + 100 = 200 and alpha 128 + 127 = 255. In the last case the source's own
// alpha 7 is ignored: the constant 128 gives blue 128, and green keeps 100 * 127 / 255, rounded to
// 50.
TEST(AlphaBlend, PremultipliedOverWithConstantAlpha) {
    struct Case {
        BYTE src[4];  // b, g, r, a (premultiplied)
        BYTE dst[4];
        BYTE constant;
        BYTE format;
        BYTE want[4];
    } cases[] = {
        {{100, 50, 25, 128}, {0, 0, 0, 0}, 255, AC_SRC_ALPHA, {100, 50, 25, 128}},
        {{100, 50, 25, 128}, {200, 200, 200, 255}, 255, AC_SRC_ALPHA, {200, 150, 125, 255}},  // 100 + 200*127/255
        {{255, 255, 255, 255}, {10, 20, 30, 40}, 255, AC_SRC_ALPHA, {255, 255, 255, 255}},
        {{0, 0, 0, 0}, {10, 20, 30, 40}, 255, AC_SRC_ALPHA, {10, 20, 30, 40}},
        {{200, 200, 200, 200}, {0, 0, 0, 0}, 178, AC_SRC_ALPHA, {140, 140, 140, 140}},        // 200*178/255 = 139.6
        {{255, 0, 0, 7}, {0, 100, 0, 0}, 128, 0, {128, 50, 0, 128}},                          // constant alpha only
    };
    // A single pixel is too short for the vector loops, so these cases check the one-pixel blend.
    for (const Case& c : cases) {
        Surface dst(1, 1, 32), src(1, 1, 32);
        std::memcpy(dst.bits, c.dst, 4);
        std::memcpy(src.bits, c.src, 4);
        ASSERT_TRUE(AlphaBlend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, Blend(c.constant, c.format)));
        EXPECT_EQ(std::vector<BYTE>(dst.bits, dst.bits + 4), std::vector<BYTE>(c.want, c.want + 4));
    }
}

TEST(AlphaBlend, BottomUpRowsClippingAndNearestStretch) {
    Surface src(2, 2, 32, false), dst(4, 4, 32, true);
    // Bottom-up: the first row in memory is the bottom row.
    const BYTE bottom[8] = {1, 1, 1, 255, 2, 2, 2, 255};
    const BYTE top[8] = {3, 3, 3, 255, 4, 4, 4, 255};
    std::memcpy(src.bits, bottom, 8);
    // One row of two 32-bit pixels is 8 bytes, so the top row starts at offset 8.
    std::memcpy(src.bits + 8, top, 8);
    ASSERT_TRUE(AlphaBlend(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, Blend(255, AC_SRC_ALPHA)));
    // Each destination coordinate maps to x * 2 / 4, rounded down: 0, 0, 1, 1. The values 3 and 4
    // come out on top although they are last in the source's memory.
    const BYTE want[4][4] = {{3, 3, 4, 4}, {3, 3, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2}};
    for (int y = 0; y < 4; ++y) {
        // Comparing blue is enough here, since each source pixel is opaque with three equal colour
        // bytes.
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.bits[(y * 4 + x) * 4], want[y][x]) << x << "," << y;
    }
    // Partly outside the destination: clipped, not refused.
    EXPECT_TRUE(AlphaBlend(dst.dc, -1, 3, 2, 2, src.dc, 0, 0, 2, 2, Blend(255, AC_SRC_ALPHA)));
}

// The documented blend of one premultiplied pixel, written from the header's words: the rows of
// a blit go through the vector path four pixels at a time, and each must give these bytes.
void DocumentedOver(const BYTE* s, BYTE* d, int dstBytes, unsigned constant, bool perPixel) {
    // Since 255 is odd there is never an exact half, and adding 127 rounds to nearest: 200 * 178 =
    // 35600, plus 127 is 35727, and dividing gives 140.
    auto scale = [](unsigned x, unsigned a) { return (x * a + 127) / 255; };  // x·a/255 to nearest
    unsigned src[4];
    for (int c = 0; c < 3; ++c) src[c] = scale(s[c], constant);
    src[3] = perPixel ? scale(s[3], constant) : constant;
    // The sum can pass 255 when a colour exceeds its alpha, as with a constant alpha over
    // unrelated colours, hence the clamp. A 24-bit destination has no alpha byte to write.
    for (int c = 0; c < dstBytes; ++c) d[c] = BYTE(std::min(255u, src[c] + scale(d[c], 255 - src[3])));
}

TEST(AlphaBlend, EveryRowLengthAndAlphaMatchesTheDocumentedFormula) {
    // The fixed seed makes a failure repeat with the same bytes.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // Takes higher bits, as the lowest bits of such a generator repeat after short cycles.
        return BYTE(seed >> 16);
    };
    struct Mode {
        int srcBpp, dstBpp;
        BYTE format;
    } modes[] = {{32, 32, AC_SRC_ALPHA}, {32, 32, 0}, {24, 32, 0}, {32, 24, AC_SRC_ALPHA}};
    for (const Mode& mode : modes) {
        // 255 skips the scaling of the source and permits the opaque shortcut; 0 must leave the
        // destination unchanged.
        for (BYTE constant : {BYTE(255), BYTE(254), BYTE(128), BYTE(1), BYTE(0)}) {
            // These widths reach every mix of eight-pixel, four-pixel and single steps: 15, for
            // example, is 8 + 4 + 3.
            for (int width = 1; width <= 19; ++width) {
                // The destination is two pixels wider and the blend starts at x = 1, leaving a
                // column on either side that shows any write outside the rectangle.
                Surface src(width, 3, mode.srcBpp), dst(width + 2, 3, mode.dstBpp);
                const int srcStride = int(src.bytes / 3), dstStride = int(dst.bytes / 3);
                for (size_t i = 0; i < src.bytes; ++i) src.bits[i] = next();
                if (mode.srcBpp == 32) {
                    // Premultiplied, with runs of transparent and of opaque pixels among the rest.
                    for (int p = 0; p < width * 3; ++p) {
                        BYTE* px = src.bits + (p / width) * srcStride + (p % width) * 4;
                        // Runs of four pixels, counted on across rows: 0 to 3 transparent, 4 to 7
                        // opaque, 8 to 11 with their random alpha, then again.
                        const int kind = (p / 4) % 3;
                        px[3] = kind == 0 ? 0 : kind == 1 ? 255 : px[3];
                        // Rounding down keeps each colour at or below its alpha, as premultiplied
                        // pixels require.
                        for (int c = 0; c < 3; ++c) px[c] = BYTE(px[c] * px[3] / 255);
                    }
                }
                for (size_t i = 0; i < dst.bytes; ++i) dst.bits[i] = next();
                // Starts as a copy of the destination, so the side columns and row padding are
                // expected to stay as they were. It must be taken before AlphaBlend changes the
                // bits.
                std::vector<BYTE> want(dst.bits, dst.bits + dst.bytes);
                const int sb = mode.srcBpp / 8, db = mode.dstBpp / 8;
                for (int y = 0; y < 3; ++y) {
                    for (int x = 0; x < width; ++x) {
                        DocumentedOver(src.bits + y * srcStride + x * sb, want.data() + y * dstStride + (x + 1) * db, db,
                                       constant, mode.format != 0);
                    }
                }
                ASSERT_TRUE(AlphaBlend(dst.dc, 1, 0, width, 3, src.dc, 0, 0, width, 3, Blend(constant, mode.format)));
                ASSERT_EQ(std::vector<BYTE>(dst.bits, dst.bits + dst.bytes), want)
                    << "source " << mode.srcBpp << " bits, destination " << mode.dstBpp << " bits, constant "
                    << int(constant) << ", format " << int(mode.format) << ", width " << width;
            }
        }
    }
}

}  // namespace
