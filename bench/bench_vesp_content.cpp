// The content library's lookups and patching against their plain baselines in the same run: an
// encoding-table content-key lookup (halving search, one 4 KiB page read and its MD5) against a
// page copy and MD5 alone, and a 4 MiB binary patch applied through query handlers against a
// plain copy of the new file, the floor of any patcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/bs_patch.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/source/game/encoding/encoding_fixtures_for_tests.h"
#include "qdl_vesp/source/game/patch/bs_patch_fixtures_for_tests.h"

namespace {

using vesp::test::Bytes;

constexpr int kPages = 64;
constexpr int kEntriesPerPage = 100;  // 100 x 38 bytes in a 4 KiB page

vesp::Key PageKey(int page, int entry) {
    Bytes bytes(16, 0);
    bytes[0] = static_cast<uint8_t>(page);
    bytes[1] = static_cast<uint8_t>(entry);
    bytes[15] = 1;
    return vesp::Key(bytes.data(), 16);
}

const Bytes& TableBytes() {
    static const Bytes bytes = [] {
        vesp::test::EncodingFixture fixture;
        fixture.eSpecs = {"z"};
        for (int p = 0; p < kPages; ++p) {
            std::vector<vesp::test::EncodingFixture::CE> page;
            for (int e = 0; e < kEntriesPerPage; ++e) page.push_back({PageKey(p, e), 1000, {vesp::test::EKey(1)}});
            fixture.cePages.push_back(page);
        }
        fixture.ePages = {{{vesp::test::EKey(1), 0, 10}}};
        return fixture.Build();
    }();
    return bytes;
}

vmr::intrusive_ptr<vesp::MemoryBufferHandler> HandlerOf(const Bytes& bytes) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return vmr::intrusive_ptr<vesp::MemoryBufferHandler>(new vesp::MemoryBufferHandler(copy, bytes.size()));
}

void BM_EncodingLookup(benchmark::State& state) {
    auto handler = HandlerOf(TableBytes());
    std::unique_ptr<vesp::EncodingTable> table;
    if (vesp::EncodingTable::Create(&table, handler.Get(), vesp::Key(Bytes(16, 0xEE).data(), 16), vesp::Key()) !=
        vesp::E_SUCCESS) {
        state.SkipWithError("table refused");
        return;
    }
    // Keys in a rotation longer than the result cache, so every lookup reads its page.
    std::vector<vesp::Key> keys;
    for (int i = 0; i < 97; ++i) keys.push_back(PageKey((i * 7) % kPages, (i * 13) % kEntriesPerPage));
    size_t next = 0;
    for (auto _ : state) {
        vesp::Key ekey;
        uint64_t size = 0;
        uint32_t count = 0;
        if (table->GetEKeys(keys[next], &size, &ekey, 1, &count) != vesp::E_SUCCESS) state.SkipWithError("lookup");
        benchmark::DoNotOptimize(ekey);
        next = (next + 1) % keys.size();
    }
}
BENCHMARK(BM_EncodingLookup);

// What any lookup must do: bring the page in and hash it.
void BM_EncodingLookup_Baseline(benchmark::State& state) {
    const Bytes& bytes = TableBytes();
    std::vector<uint8_t> page(4096);
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(page.data(), bytes.data() + bytes.size() / 2 - 4096 + (next % 8) * 16, page.size());
        uint8_t digest[16];
        qdl_md5(digest, page.data(), static_cast<uint32_t>(page.size()));
        benchmark::DoNotOptimize(digest);
        ++next;
    }
}
BENCHMARK(BM_EncodingLookup_Baseline);

const vesp::test::BsPatchCase& PatchCase() {
    static const vesp::test::BsPatchCase c = vesp::test::MakeCase(4 << 20, 4 << 20, 42, false, 1);
    return c;
}

void BM_BsPatch(benchmark::State& state) {
    const auto& c = PatchCase();
    auto old = HandlerOf(c.oldFile);
    auto patch = HandlerOf(c.patch);
    auto out = HandlerOf(Bytes(c.newFile.size()));
    for (auto _ : state) {
        vesp::BsPatchInputFile oldInput(old.Get(), vesp::Key());
        vesp::BsPatchInputFile patchInput(patch.Get(), vesp::Key());
        vesp::BsPatchOutputFile output(out.Get(), vesp::Key());
        if (vesp::BsPatch(oldInput, patchInput, output, vesp::kBsPatchChunkSize, vesp::kBsPatchReadAheadSize).status !=
            vesp::E_SUCCESS) {
            state.SkipWithError("patch failed");
        }
    }
    if (std::memcmp(out->Buffer(), c.newFile.data(), c.newFile.size()) != 0) state.SkipWithError("wrong output");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.newFile.size()));
}
BENCHMARK(BM_BsPatch)->Unit(benchmark::kMillisecond);

// No C library of this patch format is packaged, so the baseline is the floor of any patcher: the
// new file's bytes copied whole, in memory, into an output of its size.
void BM_BsPatch_Baseline(benchmark::State& state) {
    const auto& c = PatchCase();
    Bytes output(c.newFile.size());
    for (auto _ : state) {
        std::memcpy(output.data(), c.newFile.data(), c.newFile.size());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.newFile.size()));
}
BENCHMARK(BM_BsPatch_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

THALGRIM_BENCH_MAIN()
