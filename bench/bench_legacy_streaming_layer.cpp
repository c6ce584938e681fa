// Positional reads through the streaming file-system layer: a streamed file whose chunks are all
// present, read through its storage unit and partial file, against a plain file of the same
// bytes read through the same stack (the layer hands that request down unchanged).
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/file.h"
#include "foundation/inode_registry.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "platform/core/test_world.h"
#include "testing/streaming_host.h"

namespace {

namespace File = Velmora::File;
namespace Streaming = Velmora::Streaming;

constexpr uint32_t kRead = 64 * 1024;
constexpr uint64_t kSize = 16ull << 20;

struct Setup {
    platform::test::ScratchWorld world;
    thalgrim::testing::StreamingStorageHost host;
    File::StreamRecord* streamed = nullptr;
    File::StreamRecord* plain = nullptr;

    Setup() {
        // A partial file of exactly the file's size is complete: every read is local.
        std::vector<char> bytes(kSize, 'x');
        for (const char* name : {"/streamed.bin", "/plain.bin"}) {
            std::ofstream(world.drive_c() + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        }
        const char* path = "C:\\streamed.bin";
        auto& item = Streaming::GetStreamingManifest().files[Velmora::Inode::GetInodeNumber(path)];
        item.texts[2] = path;
        item.size = kSize;
        item.present = 1;
        if (!host.Started() || !host.PrecreateUnit(path)) std::abort();
        Streaming::SetStreamingEnabled(true);
        if (!Streaming::PushStreamingLayer()) std::abort();
        if (!File::Open(path, &streamed, File::MODE_READ) || !Streaming::IsStreamed(streamed)) std::abort();
        if (!File::Open("C:\\plain.bin", &plain, File::MODE_READ | File::MODE_OPEN_EXISTING)) std::abort();
    }
};

Setup* g_setup = nullptr;

// At exit, before the file module reports what is still open.
void CloseFiles() {
    File::Close(g_setup->streamed);
    File::Close(g_setup->plain);
    g_setup->host.Stop();
    Streaming::StreamingShutdown();
    delete g_setup;
}

Setup& Files() {
    if (!g_setup) {
        g_setup = new Setup;
        std::atexit(CloseFiles);
    }
    return *g_setup;
}

void Run(benchmark::State& state, File::StreamRecord* record) {
    std::vector<uint8_t> out(kRead);
    uint64_t at = 0;
    for (auto _ : state) {
        if (!File::ReadAt(record, int64_t(at), out.data(), kRead)) std::abort();
        benchmark::DoNotOptimize(out.data());
        at = (at + kRead) % kSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRead);
}

void BM_StreamedPresentRead(benchmark::State& state) { Run(state, Files().streamed); }
void BM_StreamedPresentRead_Baseline(benchmark::State& state) { Run(state, Files().plain); }
BENCHMARK(BM_StreamedPresentRead);
BENCHMARK(BM_StreamedPresentRead_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
