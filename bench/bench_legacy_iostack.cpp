// Every read of an archive goes through its file's layer stack: 4 KiB reads of a memory stream
// through the stack's dispatch (memory layer, baseoffset, locking) against copying the same bytes
// directly.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_common.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"

namespace {

constexpr uint32_t kRead = 4096;
constexpr uint32_t kSize = 1u << 20;

std::vector<uint8_t>& Bytes() {
    static std::vector<uint8_t> bytes(kSize, 0x5A);
    return bytes;
}

void BM_LayerStackRead(benchmark::State& state) {
    System_Tarvex::MemoryBuffer buffer{kSize, kSize, Bytes().data()};
    System_Tarvex::IORequest request;
    std::memset(&request, 0, sizeof request);
    request.buffer = &buffer;
    System_Tarvex::IOStreamRef stream;
    if (!System_Tarvex::OpenStream(System_Tarvex::LAYER_MEMORY | System_Tarvex::LAYER_LOCKING, &request, &stream)) {
        std::abort();
    }
    std::vector<uint8_t> out(kRead);
    uint64_t at = 0;
    for (auto _ : state) {
        uint32_t got = 0;
        if (!System_Tarvex::StreamRead(stream, out.data(), at, kRead, &got)) std::abort();
        benchmark::DoNotOptimize(out.data());
        at = (at + kRead) % kSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRead);
}
BENCHMARK(BM_LayerStackRead);

void BM_LayerStackRead_Baseline(benchmark::State& state) {
    std::vector<uint8_t> out(kRead);
    uint64_t at = 0;
    for (auto _ : state) {
        std::memcpy(out.data(), Bytes().data() + at, kRead);
        benchmark::DoNotOptimize(out.data());
        at = (at + kRead) % kSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRead);
}
BENCHMARK(BM_LayerStackRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
