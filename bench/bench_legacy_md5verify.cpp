// Reads of files in archives with MD5 pieces check every 4 KiB block they touch: block reads
// through the md5verify layer over a container in memory against hashing the same bytes
// directly, the cost that the check cannot avoid.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/md5.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"
#include "legacy/iostack/md5verify_layer.h"
#include "legacy/iostack/tarvex_read.h"

namespace {

// Times block reads that are checked against stored digests. Image() lays out 1 MiB of data
// followed by 256 digests of 16 bytes, and both benchmarks walk its blocks in order and wrap at
// the end. One reads through a handler with the verify layer inserted over a memory container; the
// other copies, hashes and compares by hand. A failed read or a digest mismatch aborts.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 256;
constexpr uint32_t kSize = kBlock * kBlocks;

// The data, then one MD5 per block.
std::vector<uint8_t>& Image() {
    static std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes(kSize + 16 * kBlocks);
        // The product wraps at 32 bits and its top byte is kept: i = 1 gives 0x9E, i = 2 gives
        // 0x3C.
        for (uint32_t i = 0; i < kSize; ++i) bytes[i] = uint8_t(i * 2654435761u >> 24);
        for (uint32_t b = 0; b < kBlocks; ++b) {
            // Block 3, bytes 12288 to 16383, has its digest at 1048576 + 48 = 1048624.
            Velmora::Hash::MD5(&bytes[kSize + 16 * b], &bytes[size_t(b) * kBlock], kBlock);
        }
        return bytes;
    }();
    return image;
}

void BM_Md5VerifiedBlockRead(benchmark::State& state) {
    // Points straight at the static image, so nothing is copied and the bytes outlive the stream.
    System_Tarvex::MemoryBuffer buffer{uint32_t(Image().size()), uint32_t(Image().size()), Image().data()};
    System_Tarvex::IORequest request;
    std::memset(&request, 0, sizeof request);
    request.buffer = &buffer;
    System_Tarvex::IOStreamRef container;
    if (!System_Tarvex::OpenStream(System_Tarvex::LAYER_MEMORY | System_Tarvex::LAYER_NO_BASEOFFSET, &request,
                                   &container)) {
        std::abort();
    }
    auto file = std::make_unique<System_Tarvex::IOStream>();
    // Both sizes cover the data alone; the digests lie beyond the file's end, in the container.
    file->entry.storedSize = kSize;
    file->entry.fileSize = kSize;
    file->handler = new System_Tarvex::IOHandler(file.get(), container, 0);
    // Must come before the first read, and the loop reads through file->handler as it stands after
    // this call.
    if (!System_Tarvex::InsertMD5Verify(file.get(), kBlock, 0)) std::abort();
    std::vector<uint8_t> out(kBlock);
    uint32_t block = 0;
    for (auto _ : state) {
        // Reads are whole and block-aligned, so each one needs a single digest.
        if (!file->handler->PerformRead(out.data(), uint64_t(block) * kBlock, kBlock)) std::abort();
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % kBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    // The handler was made with new and given file's address, so it is deleted here, before file
    // goes out of scope.
    delete file->handler;
}
BENCHMARK(BM_Md5VerifiedBlockRead);

void BM_Md5VerifiedBlockRead_Baseline(benchmark::State& state) {
    std::vector<uint8_t> out(kBlock);
    uint32_t block = 0;
    for (auto _ : state) {
        // Copies first and hashes the copy, so the bytes checked are the ones handed out.
        std::memcpy(out.data(), &Image()[size_t(block) * kBlock], kBlock);
        uint8_t md5[16];
        Velmora::Hash::MD5(md5, out.data(), kBlock);
        if (std::memcmp(md5, &Image()[kSize + 16 * block], 16) != 0) std::abort();
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % kBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Md5VerifiedBlockRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
