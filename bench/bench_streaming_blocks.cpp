// Every range of a streamed file stored with block checks is checked block by block: the body's
// digests compared and its block bytes moved together. Against it, hashing the same blocks and
// copying them out once, the cost that the check cannot avoid.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_common.h"
#include "foundation/md5.h"
#include "legacy/streaming/transport.h"

namespace {

constexpr int32_t kBlock = 16384;
constexpr int32_t kBlocks = 64;

const std::string& Body() {
    static const std::string body = [] {
        std::string out;
        std::string block(kBlock, '\0');
        for (int32_t b = 0; b < kBlocks; ++b) {
            for (int32_t i = 0; i < kBlock; ++i) block[size_t(i)] = char((b * 131 + i * 7) & 0xff);
            uint8_t digest[16];
            Velmora::Hash::MD5(digest, block.data(), kBlock);
            char hex[33];
            for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            out += block;
            out.append(hex, 32);
        }
        return out;
    }();
    return body;
}

void BM_StreamBlockCheck(benchmark::State& state) {
    std::string body;
    body.reserve(Body().size());
    for (auto _ : state) {
        body.assign(Body());
        if (!Velmora::Streaming::Transport::VerifyBlocks(body, kBlock)) std::abort();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}
BENCHMARK(BM_StreamBlockCheck);

void BM_StreamBlockCheck_Baseline(benchmark::State& state) {
    std::string body;
    body.reserve(Body().size());
    std::string out(size_t(kBlock) * kBlocks, '\0');
    for (auto _ : state) {
        body.assign(Body());
        for (int32_t b = 0; b < kBlocks; ++b) {
            const char* block = body.data() + size_t(b) * (kBlock + 32);
            uint8_t digest[16];
            Velmora::Hash::MD5(digest, block, kBlock);
            benchmark::DoNotOptimize(digest);
            std::memcpy(&out[size_t(b) * kBlock], block, kBlock);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}
BENCHMARK(BM_StreamBlockCheck_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
