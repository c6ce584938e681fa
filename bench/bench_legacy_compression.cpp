// Archive reads decode every sector through the compression dispatcher: 16 KiB zlib sectors through
// Decompress (type byte, arena-backed inflate, no heap per sector) against zlib's own uncompress
// on the same sectors; and the zero-run unpacker.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_common.h"
#include "legacy/compression/compression.h"

namespace {

// Times the unpacking of 16 KiB sectors that were packed beforehand. Data() builds 64 text sectors
// and 64 sparse ones once through Compress, and the benchmarks walk round them by index, so a run
// does not keep decoding one input. The dispatcher gets sectors with their type byte, while plain
// zlib gets the same streams without it. A failed pack or unpack aborts the process.
constexpr uint32_t kSector = 16384;
constexpr int kSectors = 64;

// typed[i] and raw[i] come from the same text, so the two zlib benchmarks inflate identical
// streams; sparse[i] holds unrelated data.
struct Sectors {
    std::vector<std::vector<uint8_t>> typed;  // type byte, then the zlib stream
    std::vector<std::vector<uint8_t>> raw;    // the zlib stream alone
    std::vector<std::vector<uint8_t>> sparse;
};

// Text-like sectors, compressed by zlib at its default level with the window the dispatcher uses.
const Sectors& Data() {
    static const Sectors sectors = [] {
        Sectors s;
        // A fixed seed makes the sectors repeat from run to run. Text and sparse sectors draw from
        // this one generator, so changing how many numbers either takes alters the sectors that
        // follow.
        std::mt19937 rng(16384);
        static const char* words[] = {"archive ", "sector ", "thalgrim ", "patch ", "the ", "of ", "data ", "\r\n"};
        for (int i = 0; i < kSectors; ++i) {
            std::vector<uint8_t> plain;
            while (plain.size() < kSector) {
                const char* w = words[rng() % 8];
                while (*w && plain.size() < kSector) plain.push_back(uint8_t(*w++));
            }
            std::vector<uint8_t> out(kSector);
            // Goes in as the room in out and comes back as the packed length.
            uint32_t size = kSector;
            uint8_t needs = 0;
            const uint16_t method = System_ZComp::MakeMethod(System_ZComp::TYPE_ZLIB);
            if (!System_ZComp::Compress(out.data(), &size, &needs, plain.data(), kSector, 1, &method)) std::abort();
            // Drops the unused tail, because the benchmarks pass the vector's size as the length
            // of the packed data.
            out.resize(size);
            s.typed.push_back(out);
            // Leaves out the type byte, which uncompress would not accept as the start of a zlib
            // stream.
            s.raw.emplace_back(out.begin() + 1, out.end());
            std::vector<uint8_t> zeros(kSector, 0);
            // At most 40 bytes of the 16384 end up non-zero: positions may repeat and a drawn
            // value may itself be 0.
            for (int j = 0; j < 40; ++j) zeros[rng() % kSector] = uint8_t(rng());
            std::vector<uint8_t> packed(kSector);
            // The text sector's Compress call left its own packed length here, so the capacity has
            // to be restored.
            size = kSector;
            const uint16_t sparse = System_ZComp::MakeMethod(System_ZComp::TYPE_SPARSE);
            if (!System_ZComp::Compress(packed.data(), &size, &needs, zeros.data(), kSector, 1, &sparse)) std::abort();
            packed.resize(size);
            s.sparse.push_back(packed);
        }
        return s;
    }();
    return sectors;
}

void BM_ZlibSector(benchmark::State& state) {
    const Sectors& s = Data();
    std::vector<uint8_t> out(kSector);
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& sector = s.typed[i++ % kSectors];
        // Set again on every pass because Decompress takes it by pointer, as the room available in
        // out.
        uint32_t size = kSector;
        if (!System_ZComp::Decompress(out.data(), &size, sector.data(), uint32_t(sector.size()))) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the 16 KiB written, not the packed bytes read, so rates compare with the baseline
    // whatever the compression ratio.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_ZlibSector);

void BM_ZlibSector_Baseline(benchmark::State& state) {
    const Sectors& s = Data();
    std::vector<uint8_t> out(kSector);
    size_t i = 0;
    for (auto _ : state) {
        // Steps through the sectors in the same order as BM_ZlibSector, so both loops meet the
        // same mix of stream sizes.
        const std::vector<uint8_t>& sector = s.raw[i++ % kSectors];
        uLongf size = kSector;
        if (uncompress(out.data(), &size, sector.data(), uLong(sector.size())) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_ZlibSector_Baseline);

void BM_SparseSector(benchmark::State& state) {
    const Sectors& s = Data();
    std::vector<uint8_t> out(kSector);
    size_t i = 0;
    for (auto _ : state) {
        // These sectors are nearly all zeros, so the result shows the cost of long runs, not of
        // dense data.
        const std::vector<uint8_t>& sector = s.sparse[i++ % kSectors];
        uint32_t size = kSector;
        if (!System_ZComp::Decompress(out.data(), &size, sector.data(), uint32_t(sector.size()))) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_SparseSector);

// The unpacker's floor: writing the same 16 KiB of output, mostly zeros, without decoding.
void BM_SparseSector_Baseline(benchmark::State& state) {
    const Sectors& s = Data();
    std::vector<uint8_t> out(kSector);
    // All zeros, without the scattered other bytes: a memcpy of fixed length costs the same
    // whatever the values.
    std::vector<uint8_t> plain(kSector, 0);
    size_t i = 0;
    for (auto _ : state) {
        // The packed sector is picked but not decoded, which keeps the loop's indexing the same as
        // in BM_SparseSector.
        const std::vector<uint8_t>& sector = s.sparse[i++ % kSectors];
        std::memcpy(out.data(), plain.data(), kSector);
        benchmark::DoNotOptimize(sector.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_SparseSector_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
