// The network library's hot paths against their baselines: the chunked decoder, which copies
// each payload byte once, against a plain memcpy of the same payload (16 KiB chunks, the body fed
// in the fetcher's 64 KiB receives).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_dl2/fetcher/chunked_decoder.h"

namespace {

constexpr size_t kChunkSize = 16384;
constexpr size_t kChunks = 64;
constexpr size_t kReceiveSize = 65536;

struct Body {
    std::string coded;
    std::vector<char> payload;

    Body() : payload(kChunkSize * kChunks) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
        char line[32];
        for (size_t c = 0; c < kChunks; ++c) {
            std::snprintf(line, sizeof line, "%zx\r\n", kChunkSize);
            coded += line;
            coded.append(payload.data() + c * kChunkSize, kChunkSize);
            coded += "\r\n";
        }
        coded += "0\r\n\r\n";
    }
};

const Body& TheBody() {
    static const Body body;
    return body;
}

void BM_ChunkedDecode(benchmark::State& state) {
    const Body& body = TheBody();
    std::vector<char> out(body.payload.size());
    for (auto _ : state) {
        qdl::HTTPChunkedDecoder decoder;
        size_t at = 0, produced = 0;
        while (!decoder.IsDone() && at < body.coded.size()) {
            size_t inSize = std::min(kReceiveSize, body.coded.size() - at);
            size_t outSize = out.size() - produced;
            if (!decoder.Decode(body.coded.data() + at, &inSize, out.data() + produced, &outSize, false)) {
                state.SkipWithError("decode failed");
                return;
            }
            at += inSize;
            produced += outSize;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.payload.size()));
}
BENCHMARK(BM_ChunkedDecode);

void BM_ChunkedDecode_Baseline(benchmark::State& state) {
    const Body& body = TheBody();
    std::vector<char> out(body.payload.size());
    for (auto _ : state) {
        for (size_t at = 0; at < body.payload.size(); at += kChunkSize) std::memcpy(out.data() + at, body.payload.data() + at, kChunkSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.payload.size()));
}
BENCHMARK(BM_ChunkedDecode_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
