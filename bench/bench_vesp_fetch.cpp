// The containerless update's receive-and-decode path against plain in-memory work in the same
// run: a 4 MiB zlib-framed object delivered to the download sink in 16 KiB chunks, then decoded
// and verified through the two 4 KiB blocks, against the same chunks copied into one buffer,
// decoded in one decoder call and hashed whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/decoder.h"
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"

namespace {

namespace cu = vesp_ContainerlessUpdate;
namespace fx = vesp::fixtures;

// Decoded size of the object, from which both benchmarks report their throughput; the frame that
// is delivered has its own, different length.
constexpr size_t kSize = 4u << 20;
constexpr uint32_t kChunk = 16384;

const std::string& Content() {
    static const std::string content = fx::Sample(kSize, 5);
    return content;
}

// Cuts the content into slices of 256 KiB, each compressed as its own block: 4 MiB gives 16
// blocks.
const std::string& Frame() {
    static const std::string frame = [] {
        std::vector<fx::Block> blocks;
        for (size_t at = 0; at < kSize; at += 256 * 1024) blocks.push_back(fx::Zlib(Content().substr(at, 256 * 1024)));
        return fx::Frame(blocks);
    }();
    return frame;
}

// The key is the MD5 of the decoded content, not of the frame, so it can only be checked after
// decoding.
vesp::Key ContentKey() {
    const std::string digest = fx::Md5(Content());
    return vesp::Key(reinterpret_cast<const uint8_t*>(digest.data()), 16);
}

void BM_FetchDecodeVerify(benchmark::State& state) {
    const std::string& frame = Frame();
    const vesp::Key key = ContentKey();
    vesp::ContainerlessUpdateParams params;
    // Shared by all iterations, while the memory and the sink are made new for each.
    vesp::ContainerlessUpdateState update(params);
    for (auto _ : state) {
        // Declared before the sink, which is given its address, so it is destroyed after the sink
        // pointer.
        cu::MemoryHolder memory;
        vmr::intrusive_ptr<cu::DownloadDataSink> sink(new cu::DownloadDataSink(nullptr, key));
        sink->SetMemoryDestination(&memory);
        qdl::DownloadRequest request;
        // The sink is driven in the order Init, Begin, Content for each chunk, End, with the same
        // id 1 throughout.
        sink->Init(1, request);
        qdl::DownloadResource resource;
        resource.id = 1;
        resource.size = frame.size();
        resource.totalSize = frame.size();
        sink->Begin(1, resource);
        for (size_t at = 0; at < frame.size(); at += kChunk) {
            qdl::DownloadContent content;
            content.data = reinterpret_cast<const uint8_t*>(frame.data()) + at;
            // The last chunk carries only what is left of the frame, and `data` points straight
            // into the frame without a copy here.
            content.size = static_cast<uint32_t>(std::min<size_t>(kChunk, frame.size() - at));
            content.offset = at;
            sink->Content(1, content);
        }
        sink->End(1, qdl::DOWNLOAD_OK);
        // Goes in as the expected decoded size and is compared again after the call, so a changed
        // length counts as a failure.
        uint64_t size = kSize;
        if (cu::DecodeAndVerify(update, *sink, &size, true, key) != vesp::E_SUCCESS || size != kSize) {
            state.SkipWithError("decoding failed");
        }
        benchmark::DoNotOptimize(memory.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_FetchDecodeVerify)->Unit(benchmark::kMillisecond);

void BM_FetchDecodeVerify_Baseline(benchmark::State& state) {
    const std::string& frame = Frame();
    const vesp::Key key = ContentKey();
    std::vector<uint8_t> raw(frame.size());
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        // Copies in the same chunks as the sink receives, so both sides bring the data in by equal
        // steps.
        for (size_t at = 0; at < frame.size(); at += kChunk) {
            std::memcpy(raw.data() + at, frame.data() + at, std::min<size_t>(kChunk, frame.size() - at));
        }
        vesp::Decoder decoder(nullptr, 0);
        uint32_t in = static_cast<uint32_t>(raw.size());
        uint32_t room = static_cast<uint32_t>(out.size());
        decoder.Process(raw.data(), &in, out.data(), &room, vesp::DECODE_FINAL);
        uint8_t digest[16];
        // Hashes the `room` bytes that Process reported; a short or wrong result then shows in the
        // size or digest comparison below.
        qdl_md5(digest, out.data(), room);
        if (room != kSize || std::memcmp(digest, key.data, 16) != 0) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_FetchDecodeVerify_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

THALGRIM_BENCH_MAIN()
