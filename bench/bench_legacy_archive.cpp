// Reading archived files: a 64 MiB file of 16 KiB zlib sectors through ZFileReadFile (the file
// level, the tarvex_read layer, the sector handler and the dispatcher) against pread of the same
// stored sectors and zlib's uncompress of each; and name lookups in the classic hash table and in
// the packed HET table against std::unordered_map<std::string, uint32_t>, reported in lookups/s.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_common.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive_image_for_tests.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/tarvex_api.h"

namespace {

// Times whole-file reads and name lookups, and aborts the process when a checked step fails, so a
// broken run yields no figures. The two read benchmarks share the temporary archive that Big()
// writes: one enters it by its Z: path, the other by its native path with the recorded sector
// offsets. The lookup benchmarks share the 4096 names from LookupNames(). Both fixtures are static
// locals built on first use, and the benchmarks fetch them before their timed loops, so building
// them is not measured.
constexpr uint32_t kSector = 16384;
constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kReadChunk = 1u << 20;

// The archive on disk, with the stored sectors' offsets for the baseline.
struct BigArchive {
    std::string nativePath;
    std::string path;
    // Where the file's stored data begins in the image. The baseline adds it to the sector
    // offsets, so it must agree with the layout BuildArchiveImage produces.
    uint64_t filePosition = 64;
    std::vector<uint32_t> offsets;
};

const BigArchive& Big() {
    static const BigArchive archive = [] {
        BigArchive a;
        // The fixed seed gives the same text, and so the same compressed sizes, on every run.
        std::mt19937 rng(6464);
        static const char* words[] = {"archive ", "sector ", "thalgrim ", "patch ", "the ", "of ", "data ", "\r\n"};
        std::vector<uint8_t> plain;
        plain.reserve(kFileSize);
        while (plain.size() < kFileSize) {
            // The inner bound cuts the last word short, so plain ends at exactly kFileSize bytes
            // and divides into whole sectors.
            const char* w = words[rng() % 8];
            while (*w && plain.size() < kFileSize) plain.push_back(uint8_t(*w++));
        }
        const std::vector<uint16_t> zlib{System_ZComp::MakeMethod(System_ZComp::TYPE_ZLIB)};
        legacy_test::ImageFile file{"Data\\big.bin", legacy_test::StoreSectored(plain, kSector, zlib), kFileSize,
                                    0x80000200u};
        const uint32_t count = kFileSize / kSector;
        // The stored data opens with a table of little-endian 32-bit offsets. The loop includes
        // index count because 4096 sectors need 4097 offsets: the last one marks the end of sector
        // 4095.
        for (uint32_t i = 0; i <= count; ++i) {
            a.offsets.push_back(System_ZFile::LittleEndian::Get32(file.stored.data() + 4 * i));
        }
        const std::vector<uint8_t> image = legacy_test::BuildArchiveImage({file}, 5);
        // mkstemp overwrites the X's in place, so this must be a writable array; afterwards it
        // holds the real path.
        char name[] = "/tmp/bench_legacy_archive_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size())) std::abort();
        close(fd);
        a.nativePath = name;
        a.path = std::string("Z:") + name;
        std::atexit([] { unlink(Big().nativePath.c_str()); });
        return a;
    }();
    return archive;
}

// The archive is opened once, outside the timing, but opening and closing the file inside it are
// part of each iteration. The baseline opens its file just once, before its loop.
void BM_ArchiveReadFile(benchmark::State& state) {
    const BigArchive& big = Big();
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(big.path.c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &handle)) std::abort();
    std::vector<uint8_t> out(kReadChunk);
    for (auto _ : state) {
        HZFILE file = nullptr;
        if (ZFileOpenFile("Data\\big.bin", 0, handle, &file) != 1) std::abort();
        // The read loop stops on a failed call as well as at the end of the file, so the total
        // check is what tells the two apart. The size is 64 chunks of 1 MiB exactly, so the end
        // shows as a call that yields no bytes, not as a short last chunk.
        uint32_t got = 0;
        uint64_t total = 0;
        while (ZFileReadFile(file, out.data(), kReadChunk, &got) && got) total += got;
        if (total != kFileSize) std::abort();
        ZFileCloseFile(file);
        benchmark::DoNotOptimize(out.data());
    }
    ZFileCloseArchive(handle);
    // Throughput counts unpacked bytes, here and in the baseline, so the two rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ArchiveReadFile)->Unit(benchmark::kMillisecond);

// The floor: the same stored sectors read with pread in the same 1 MiB pieces and inflated with
// uncompress (past the type byte).
void BM_ArchiveReadFile_Baseline(benchmark::State& state) {
    const BigArchive& big = Big();
    const int fd = open(big.nativePath.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    std::vector<uint8_t> out(kReadChunk);
    // Holds the stored form of 64 sectors at a time. They fit as long as they average no more than
    // 16384 bytes, which this repetitive text easily meets.
    std::vector<uint8_t> raw(kReadChunk);
    const uint32_t perChunk = kReadChunk / kSector;
    for (auto _ : state) {
        // first takes 0, 64, ... 4032, which makes 64 preads. The last one ends at offsets[4096],
        // the closing entry, so kReadChunk must stay a multiple of kSector and kFileSize a
        // multiple of kReadChunk.
        for (uint32_t first = 0; first < big.offsets.size() - 1; first += perChunk) {
            const uint32_t start = big.offsets[first];
            const uint32_t end = big.offsets[first + perChunk];
            if (pread(fd, raw.data(), end - start, off_t(big.filePosition + start)) != ssize_t(end - start)) std::abort();
            for (uint32_t s = first; s < first + perChunk; ++s) {
                // Offsets count from the start of the stored data while raw starts at this chunk's
                // first sector, hence the subtraction.
                const uint8_t* sector = raw.data() + (big.offsets[s] - start);
                // uncompress takes the capacity here and overwrites it with the unpacked length,
                // so it is set anew for each sector.
                uLongf size = kSector;
                // The type byte is skipped and taken off the length. This expects every sector to
                // be stored as zlib; one kept uncompressed would fail here and abort.
                if (uncompress(out.data() + (s - first) * kSector, &size, sector + 1,
                               uLong(big.offsets[s + 1] - big.offsets[s] - 1)) != Z_OK) {
                    std::abort();
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ArchiveReadFile_Baseline)->Unit(benchmark::kMillisecond);

// ---- lookups ----

constexpr uint32_t kNames = 4096;

// One set of names in three forms: the list that drives the lookups, an archive image holding a
// one-byte file per name, and the baseline's map from name to index.
struct Names {
    std::vector<std::string> names;
    std::vector<uint8_t> image;
    std::unordered_map<std::string, uint32_t> map;
};

const Names& LookupNames() {
    static const Names n = [] {
        Names names;
        std::vector<legacy_test::ImageFile> files;
        for (uint32_t i = 0; i < kNames; ++i) {
            char name[64];
            // Index 40 gives Data\Folder03\file00040.bin, since 40 % 37 is 3. The file number
            // makes every name unique, so the map keeps all 4096 entries.
            std::snprintf(name, sizeof name, "Data\\Folder%02u\\file%05u.bin", i % 37, i);
            names.names.push_back(name);
            names.map.emplace(name, i);
            files.push_back({name, {uint8_t(i)}, 1, 0x80000000u});
        }
        names.image = legacy_test::BuildArchiveImage(files, 3);
        return names;
    }();
    return n;
}

// Keeps an archive open over bytes in memory for the length of a scope. The caller's vector must
// outlive this object, so declare it first, as BM_ClassicLookup does.
struct OpenImage {
    explicit OpenImage(std::vector<uint8_t>& bytes) {
        System_Tarvex::IOStreamRef container;
        if (!legacy_test::OpenMemoryContainer(bytes, &buffer, &container) ||
            !System_ZFile::OpenArchiveFromStream(container, "lookups.tvx", 1, ZFILE_OPEN_LOAD_TABLES, &handle)) {
            std::abort();
        }
    }
    // The destructor body runs before members are destroyed, so the archive closes while buffer
    // still exists.
    ~OpenImage() { ZFileCloseArchive(handle); }
    System_Tarvex::MemoryBuffer buffer;
    uint64_t handle = 0;
};

void BM_ClassicLookup(benchmark::State& state) {
    const Names& n = LookupNames();
    // A private copy, because the shared fixture is const and OpenImage takes a mutable reference.
    std::vector<uint8_t> bytes = n.image;
    OpenImage image(bytes);
    System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(false, image.handle);
    size_t i = 0;
    for (auto _ : state) {
        // The names are asked for in index order, wrapping after 4096. All of them exist, so this
        // measures hits; a negative slot would be a miss and aborts.
        const int64_t slot = System_ZFile::FindHashEntry(record, n.names[i++ % kNames].c_str(), true);
        if (slot < 0) std::abort();
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ClassicLookup);

void BM_ClassicLookup_Baseline(benchmark::State& state) {
    const Names& n = LookupNames();
    size_t i = 0;
    for (auto _ : state) {
        // The key is already a std::string, so the loop pays for hashing and comparing but not for
        // building a key.
        auto it = n.map.find(n.names[i++ % kNames]);
        if (it == n.map.end()) std::abort();
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ClassicLookup_Baseline);

// Builds the two tables by hand instead of opening an archive, so the loop times the name hash and
// the table search without the file layers.
void BM_HetLookup(benchmark::State& state) {
    const Names& n = LookupNames();
    std::vector<System_ZFile::BlockEntry> entries(kNames);
    for (uint32_t i = 0; i < kNames; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        // One-byte files laid end to end: entry 0 sits at 64, entry 5 at 69.
        entries[i].position = 64 + i;
        entries[i].fileSize = entries[i].storedSize = 1;
        entries[i].flags = 0x80000000u;
    }
    System_ZFile::BlockEntryTable bet;
    System_ZFile::HashEntryTable het;
    if (!bet.Build(entries.data(), kNames, 0) || !het.Create(kNames, 64)) std::abort();
    bet.SetTailWidth(56);
    for (uint32_t i = 0; i < kNames; ++i) {
        // Ties the name's hash to block index i. A refused insert aborts, so no lookup runs
        // against a partly filled table.
        if (!het.Insert(System_ZFile::HetNameHash(n.names[i].c_str()), i, &bet)) std::abort();
    }
    size_t i = 0;
    for (auto _ : state) {
        // The name is hashed inside the timed loop because the map's find also hashes its key;
        // moving it out would favour this side.
        const int64_t block = het.Find(System_ZFile::HetNameHash(n.names[i++ % kNames].c_str()), bet);
        if (block < 0) std::abort();
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HetLookup);

// The same map serves as the yardstick for both tables; the separate name gives BM_HetLookup a
// baseline of its own.
void BM_HetLookup_Baseline(benchmark::State& state) { BM_ClassicLookup_Baseline(state); }
BENCHMARK(BM_HetLookup_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
