// AlphaBlend of a whole 738 x 468 frame (the error and language screens' size), premultiplied
// 32-bit source with per-pixel alpha over a 32-bit destination, against the same blend written
// as the straightforward loop over pixels and channels. The source has every alpha value, so no
// run of transparent or opaque pixels shortens the work.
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

inline unsigned Mul255(unsigned x, unsigned a) {
    const unsigned t = x * a + 128;
    return (t + (t >> 8)) >> 8;
}

void BM_AlphaBlendFrame_Baseline(benchmark::State& state) {
    Surfaces& s = Shared();
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) {
            const BYTE* sp = s.srcBits + size_t(y) * kWidth * 4;
            BYTE* dp = s.dstBits + size_t(y) * kWidth * 4;
            for (int x = 0; x < kWidth; ++x, sp += 4, dp += 4) {
                const unsigned keep = 255 - sp[3];
                for (int c = 0; c < 4; ++c) {
                    const unsigned v = sp[c] + Mul255(dp[c], keep);
                    dp[c] = BYTE(v > 255 ? 255 : v);
                }
            }
        }
        benchmark::DoNotOptimize(s.dstBits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Surfaces::kBytes));
}
BENCHMARK(BM_AlphaBlendFrame_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
