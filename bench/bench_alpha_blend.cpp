// AlphaBlend of a whole 738 x 468 frame (the error and language screens' size), premultiplied
// 32-bit source with per-pixel alpha over a 32-bit destination, against pixman's OVER of the same
// two pictures (a8r8g8b8 over a8r8g8b8, over the very same pixels): the same arithmetic on all
// four channels, done by the library X servers and compositors blend with. The source has every
// alpha value, so no run of transparent or opaque pixels shortens the work.
#include <pixman.h>

#include <cstring>
#include <vector>

#include <windows.h>

#include "bench/bench_common.h"
#include "ui/ui_test_support.h"

namespace {

constexpr int kWidth = 738;
constexpr int kHeight = 468;

struct Surfaces {
    Surfaces() : src(kWidth, kHeight), dst(kWidth, kHeight), srcBits(src.bits), dstBits(dst.bits), srcDc(src.dc), dstDc(dst.dc) {
        uint32_t seed = 7;
        for (size_t i = 0; i < kBytes; i += 4) {
            seed = seed * 1103515245u + 12345u;
            const unsigned alpha = (seed >> 16) & 0xFF;
            for (int c = 0; c < 3; ++c) srcBits[i + c] = BYTE(((seed >> (c * 5)) & 0xFF) * alpha / 255);
            srcBits[i + 3] = BYTE(alpha);
            dstBits[i] = dstBits[i + 1] = dstBits[i + 2] = BYTE(seed >> 8), dstBits[i + 3] = 255;
        }
    }
    static constexpr size_t kBytes = size_t(kWidth) * kHeight * 4;
    ui::testing::Canvas src, dst;  // 32-bit top-down DIB sections, each in its memory context
    BYTE* srcBits;
    BYTE* dstBits;
    HDC srcDc, dstDc;
};

Surfaces& Shared() {
    static Surfaces s;
    return s;
}

void BM_AlphaBlendFrame(benchmark::State& state) {
    Surfaces& s = Shared();
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    for (auto _ : state) {
        AlphaBlend(s.dstDc, 0, 0, kWidth, kHeight, s.srcDc, 0, 0, kWidth, kHeight, blend);
        benchmark::DoNotOptimize(s.dstBits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Surfaces::kBytes));
}
BENCHMARK(BM_AlphaBlendFrame);

void BM_AlphaBlendFrame_Baseline(benchmark::State& state) {
    Surfaces& s = Shared();
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight,
                                                   reinterpret_cast<uint32_t*>(s.srcBits), kWidth * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight,
                                                   reinterpret_cast<uint32_t*>(s.dstBits), kWidth * 4);
    if (!src || !dst) state.SkipWithError("pixman could not wrap the frames");
    for (auto _ : state) {
        if (!src || !dst) break;
        pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(s.dstBits);
        benchmark::ClobberMemory();
    }
    if (src) pixman_image_unref(src);
    if (dst) pixman_image_unref(dst);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Surfaces::kBytes));
}
BENCHMARK(BM_AlphaBlendFrame_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
