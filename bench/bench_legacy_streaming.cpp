// Reads of a streamed file whose chunks are all on disk go through the storage unit, which finds
// the next missing run before it reads: 64 KiB reads through StorageUnit::FetchData against the
// same reads straight from the partial file, the cost that the unit cannot avoid.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/file.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/streaming/storage_unit.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::Storage;

constexpr uint64_t kChunk = 16384;
constexpr uint64_t kSize = 256 * kChunk;  // 4 MiB
constexpr uint64_t kRead = 4 * kChunk;

platform::test::ScratchWorld& World() {
    static platform::test::ScratchWorld world;
    return world;
}

// A unit over a partial file whose every chunk was written (so each read tests the bits); given
// back, with the storage shut down, before the world goes.
struct UnitHolder {
    StorageUnit* unit;
    ~UnitHolder() {
        ReleaseStorageUnit(1);
        StorageWriterEnded();  // no writer runs here
        StorageShutdown();
    }
};

StorageUnit& Unit() {
    static UnitHolder holder{[] {
        World();
        if (!Velmora::File::CreateDirectory("C:\\bench", false)) std::abort();
        if (!InstallStorageRegistry(::CreateEventW(nullptr, FALSE, FALSE, nullptr))) std::abort();
        Velmora::File::StackRef stack;
        Velmora::File::GetCurrentStack(stack);
        PartialFile* file = PartialFile::Open(stack, "C:\\bench\\stream.bin", kSize, 1);
        if (!file) std::abort();
        std::vector<uint8_t> bytes(kSize, 0x5a);
        if (!file->WriteChunks(bytes.data(), 0, int32_t(kSize))) std::abort();
        StorageUnit* u = GetStorageUnit(1, true);
        u->SetSize(kSize);
        u->SetBackingStore(file);
        u->SetCacheSource(new CacheSource());
        return u;
    }()};
    return *holder.unit;
}

void BM_StreamedLocalRead(benchmark::State& state) {
    StorageUnit& unit = Unit();
    std::vector<uint8_t> out(kRead);
    uint64_t at = 0;
    for (auto _ : state) {
        uint64_t amount = kRead;
        if (!unit.FetchData(at + 100, &amount, out.data())) std::abort();
        benchmark::DoNotOptimize(out.data());
        at = (at + kRead) % (kSize - kRead);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRead));
}
BENCHMARK(BM_StreamedLocalRead);

void BM_StreamedLocalRead_Baseline(benchmark::State& state) {
    PartialFileBase* file = Unit().GetBackingStore();
    std::vector<uint8_t> out(kRead);
    uint64_t at = 0;
    for (auto _ : state) {
        if (!file->Read(out.data(), at + 100, kRead)) std::abort();
        benchmark::DoNotOptimize(out.data());
        at = (at + kRead) % (kSize - kRead);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRead));
}
BENCHMARK(BM_StreamedLocalRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
