// The content library's hot paths against their plain baselines in the same run: the PSV reader
// over a table of 20,000 rows against a bare getline-and-split, and the file digest over a
// 32 MiB file against OpenSSL's MD5 of the same file read with the same chunk size.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "platform/core/test_world.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"

namespace {

// Built once, outside the measured work of later passes. The hex cells are padded to 32 digits,
// the 16 bytes their column type declares; row 1 has 7919, which is 1eef in hex. The largest
// product, 19999 * 104729 = 2094475271, still fits in an int, so a much larger row count would
// overflow.
const std::string& VersionsText() {
    static const std::string text = [] {
        std::string out = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4|VersionsName!STRING:0\r\n";
        char row[160];
        for (int i = 0; i < 20000; ++i) {
            std::snprintf(row, sizeof row, "r%05d|%032x|%032x|%d|1.%d.0\r\n", i, i * 7919, i * 104729, i, i);
            out += row;
        }
        return out;
    }();
    return text;
}

void BM_PsvVersions(benchmark::State& state) {
    for (auto _ : state) {
        vesp::VersionInfo table;
        // The stream copies the text in every pass; the baseline does the same, so that cost is in
        // both results.
        std::istringstream in(VersionsText());
        if (!table.Load(in)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(table.Rows().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(VersionsText().size()));
}
BENCHMARK(BM_PsvVersions);

// The least a reader can do: lines split at '|' into strings, no types, no checks.
void BM_PsvVersions_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream in(VersionsText());
        std::vector<std::vector<std::string>> rows;
        std::string line;
        // The header counts as a row here, making 20001, and the carriage return stays in the last
        // cell because getline removes only the newline.
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            size_t start = 0;
            for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
                cells.push_back(line.substr(start, bar - start));
            }
            // The loop stores only cells that end at a bar, so the rest of the line is added here:
            // "a|b" gives "a" in the loop and "b" here, and "a|" ends with an empty cell.
            cells.push_back(line.substr(start));
            rows.push_back(std::move(cells));
        }
        benchmark::DoNotOptimize(rows.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(VersionsText().size()));
}
BENCHMARK(BM_PsvVersions_Baseline);

constexpr size_t kFileSize = 32u << 20;

// One file for both digests, in a world of the benchmark's own.
const std::string& DigestFile() {
    // Declared before the path, whose initializer needs the world's drive. Being static, it keeps
    // the file available to both benchmarks.
    static platform::test::ScratchWorld world;
    static const std::string native = [] {
        const std::string path = world.drive_c() + "/digest.bin";
        // Local to the initializer, so the stream is flushed and closed before the path is
        // returned and the file is read.
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        // The file size must be a multiple of the block, or the last write would overshoot: 32 MiB
        // takes 32 blocks of 1 MiB.
        for (size_t written = 0; written < kFileSize; written += block.size()) out << block;
        return path;
    }();
    return native;
}

void BM_FileMd5(benchmark::State& state) {
    // Called only to make sure the file exists; the digest then opens it by its Windows path,
    // while the baseline uses the native one.
    DigestFile();
    uint8_t digest[16];
    for (auto _ : state) {
        if (vesp::MD5Util::FileMd5(digest, "C:/digest.bin", vesp::MD5Util::KEY_CHUNK_SIZE, nullptr) != vesp::E_SUCCESS) {
            state.SkipWithError("digest failed");
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FileMd5)->Unit(benchmark::kMillisecond);

void BM_FileMd5_Baseline(benchmark::State& state) {
    const std::string& path = DigestFile();
    // Allocated once, outside the loop, with the same chunk size as the digest it is compared
    // with.
    std::vector<char> chunk(vesp::MD5Util::KEY_CHUNK_SIZE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "rb");
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        // The count returned by fread is what gets hashed, so a short last chunk adds no stale
        // bytes; a count of 0 ends the loop.
        for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) EVP_DigestUpdate(context, chunk.data(), n);
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        std::fclose(file);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FileMd5_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

THALGRIM_BENCH_MAIN()
