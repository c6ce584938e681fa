// Archive index lookups and the group merge against plain baselines in the same run: a lookup
// (one block read and its digest check) against a binary search over all keys held in memory,
// and the k-way merge of 64 archive indices against sorting all their entries at once.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "tools/content_builder/archive_index_writer.h"

namespace {

namespace cb = thalgrim::content_builder;

// The MD5 of seed plus position makes the keys repeatable from run to run but leaves them in no
// sorted order. Entry 3 of seed "lookup" has the MD5 of "lookup3" as its key, with the numbers 103
// and 12288.
std::vector<cb::IndexEntry> Entries(size_t count, const std::string& seed) {
    std::vector<cb::IndexEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        const cb::Digest digest = cb::Md5(seed + std::to_string(i));
        entries.push_back(cb::IndexEntry{cb::Bytes(digest.begin(), digest.end()), 100 + i, 4096 * i});
    }
    return entries;
}

// Hands the index its own malloc'd copy, which is not freed here, so the caller's bytes stay
// untouched and can be loaded again.
vmr::intrusive_ptr<vesp::StaticArchiveIndex> Load(const cb::Bytes& bytes) {
    vmr::intrusive_ptr<vesp::StaticArchiveIndex> index(new vesp::StaticArchiveIndex());
    void* buffer = std::malloc(bytes.size());
    std::memcpy(buffer, bytes.data(), bytes.size());
    index->LoadFromMemory(buffer, bytes.size(), vesp::Key(cb::IndexKey(bytes).data(), 16));
    return index;
}

const std::vector<cb::IndexEntry>& LookupEntries() {
    static const auto entries = Entries(100000, "lookup");
    return entries;
}

void BM_ArchiveIndexFind(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the 100000 entries are indexed once, outside the timed loop.
    static const auto index = Load(cb::WriteArchiveIndex(LookupEntries(), {}));
    size_t i = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 100000, so every entry is visited once before any repeats, in
        // scattered order: 7919, 15838, and at the 13th step 102947 % 100000 = 2947.
        const cb::IndexEntry& entry = LookupEntries()[(i += 7919) % LookupEntries().size()];
        vesp::Span location;
        if (index->FindKey(&location, vesp::Key(entry.key.data(), 16)) != vesp::E_SUCCESS) state.SkipWithError("lost");
        benchmark::DoNotOptimize(location);
    }
}
BENCHMARK(BM_ArchiveIndexFind);

void BM_ArchiveIndexFind_Baseline(benchmark::State& state) {
    // Arrays of 16 unsigned bytes compare byte by byte from the front, and lower_bound below
    // relies on this same order. A search over 100000 keys takes about 17 comparisons.
    static const auto sorted = [] {
        std::vector<std::array<uint8_t, 16>> keys;
        for (const auto& entry : LookupEntries()) {
            std::array<uint8_t, 16> key;
            std::memcpy(key.data(), entry.key.data(), 16);
            keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }();
    size_t i = 0;
    for (auto _ : state) {
        // Must use the same stride as BM_ArchiveIndexFind, so that both sides look up the same
        // keys in the same sequence.
        const cb::IndexEntry& entry = LookupEntries()[(i += 7919) % LookupEntries().size()];
        std::array<uint8_t, 16> key;
        std::memcpy(key.data(), entry.key.data(), 16);
        benchmark::DoNotOptimize(std::lower_bound(sorted.begin(), sorted.end(), key));
    }
}
BENCHMARK(BM_ArchiveIndexFind_Baseline);

// The three vectors run in parallel: position a is the same archive in each.
struct MergeInput {
    std::vector<cb::Bytes> indices;
    std::vector<vesp::Key> keys;
    std::vector<cb::GroupArchive> archives;
};

const MergeInput& Archives() {
    static const MergeInput input = [] {
        MergeInput out;
        for (int a = 0; a < 64; ++a) {
            cb::GroupArchive archive;
            // The slash keeps keys distinct across archives: without it, archive 1 entry 11 and
            // archive 11 entry 1 would both hash "merge111".
            archive.entries = Entries(2000, "merge" + std::to_string(a) + "/");
            out.indices.push_back(cb::WriteArchiveIndex(archive.entries, archive.format));
            out.keys.emplace_back(cb::IndexKey(out.indices.back()).data(), 16);
            // Moved last, since the index above is written from these entries.
            out.archives.push_back(std::move(archive));
        }
        return out;
    }();
    return input;
}

void BM_ArchiveGroupMerge(benchmark::State& state) {
    std::vector<vmr::intrusive_ptr<vesp::StaticArchiveIndex>> indices;
    // Raw pointers in the order of the keys; the references in `indices` keep them valid
    // throughout the loop.
    std::vector<vesp::StaticArchiveIndex*> sources;
    for (const cb::Bytes& bytes : Archives().indices) {
        indices.push_back(Load(bytes));
        sources.push_back(indices.back().Get());
    }
    static const vesp::Key groupKey(cb::GroupKey(Archives().archives).data(), 16);
    for (auto _ : state) {
        vesp::StaticArchiveIndexGroup* group = nullptr;
        if (vesp::StaticArchiveIndexGroup::Create(&group, groupKey, Archives().keys.data(), 64, sources.data()) !=
            vesp::E_SUCCESS)
            state.SkipWithError("refused");
        // Goes out of scope inside the loop, so letting go of the group is part of the measured
        // time.
        vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> held(group);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 64 * 2000);
}
BENCHMARK(BM_ArchiveGroupMerge);

// All entries of all archives sorted at once, held in memory: what the merge would cost with
// every index decoded up front and no block checks.
void BM_ArchiveGroupMerge_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        // Pairs sort by key first, then by archive number.
        std::vector<std::pair<std::array<uint8_t, 16>, uint32_t>> all;
        all.reserve(64 * 2000);
        for (uint32_t a = 0; a < 64; ++a)
            for (const auto& entry : Archives().archives[a].entries) {
                std::array<uint8_t, 16> key;
                std::memcpy(key.data(), entry.key.data(), 16);
                all.emplace_back(key, a);
            }
        std::sort(all.begin(), all.end());
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 64 * 2000);
}
BENCHMARK(BM_ArchiveGroupMerge_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN();
