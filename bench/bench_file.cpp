// The file API's hot paths beside the host's own calls on the same files: positional reads and
// writes of 1 MiB blocks (the archive and patch layers move data this way) against pread and
// pwrite, Copy of a 200 MiB file against `cp`, and wildcard matching on patterns that make a
// backtracking matcher try every split of the name, against fnmatch.
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;

constexpr uint32_t kBlock = 1 << 20;
// The read and write loops wrap their block number at this count, so offsets stay inside the 16
// MiB file.
constexpr int64_t kFileBlocks = 16;
// A whole multiple of kBlock, which lets the source be written in exactly 200 full blocks. The ll
// suffix keeps the products with the iteration count in 64 bits.
constexpr int64_t kCopyBytes = 200ll << 20;

// One scratch drive shared by the whole program and made on first use. Files put under drive_c()
// by their native path are the ones the file API opens under C:\.
platform::test::ScratchWorld& World() {
    static platform::test::ScratchWorld world;  // removed, with its 216 MiB, at exit
    return world;
}

// A 16 MiB file of the drive, made once; both forms of each pair read and write it.
const std::string& DataFile() {
    static const std::string native = [] {
        const std::string path = World().drive_c() + "/data.bin";
        std::vector<char> block(kBlock, 'x');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int64_t i = 0; i < kFileBlocks; ++i) {
            // A short or failed write ends the program, since a truncated file would make later
            // reads fail for reasons unrelated to the code measured.
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        ::close(fd);
        return path;
    }();
    return native;
}

void BM_ReadAt(benchmark::State& state) {
    // Called for its side effect: the file must exist before the MODE_OPEN_EXISTING open below.
    DataFile();
    StreamRecord* stream = nullptr;
    if (!Open("C:\\data.bin", &stream, MODE_READ | MODE_SHARE_READ | MODE_OPEN_EXISTING)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(kBlock);
    int64_t block = 0;
    for (auto _ : state) {
        // Each call names its own offset, so no seek is needed. With 16 blocks, the 17th read
        // wraps round to offset 0 and the 18th is at 1 MiB.
        if (!ReadAt(stream, (block++ % kFileBlocks) * kBlock, buffer.data(), kBlock)) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    Close(stream);
}
BENCHMARK(BM_ReadAt);

void BM_ReadAt_Baseline(benchmark::State& state) {
    const int fd = ::open(DataFile().c_str(), O_RDONLY);
    std::vector<char> buffer(kBlock);
    int64_t block = 0;
    for (auto _ : state) {
        // Walks the same offsets as BM_ReadAt, and anything short of a full block counts as a
        // failure.
        if (::pread(fd, buffer.data(), kBlock, (block++ % kFileBlocks) * kBlock) != kBlock) state.SkipWithError("pread");
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    ::close(fd);
}
BENCHMARK(BM_ReadAt_Baseline);

// Overwrites the blocks in place, so the file keeps its 16 MiB and the read benchmarks work in
// whatever order they are run.
void BM_WriteAt(benchmark::State& state) {
    DataFile();
    StreamRecord* stream = nullptr;
    if (!Open("C:\\data.bin", &stream, MODE_READ | MODE_WRITE | MODE_SHARE_READ | MODE_SHARE_WRITE | MODE_OPEN_EXISTING)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(kBlock, 'w');
    int64_t block = 0;
    for (auto _ : state) {
        if (!WriteAt(stream, (block++ % kFileBlocks) * kBlock, buffer.data(), kBlock)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    Close(stream);
}
BENCHMARK(BM_WriteAt);

void BM_WriteAt_Baseline(benchmark::State& state) {
    // Opened without O_TRUNC, so the file keeps its length for the other benchmarks.
    const int fd = ::open(DataFile().c_str(), O_RDWR);
    std::vector<char> buffer(kBlock, 'w');
    int64_t block = 0;
    for (auto _ : state) {
        if (::pwrite(fd, buffer.data(), kBlock, (block++ % kFileBlocks) * kBlock) != kBlock) state.SkipWithError("pwrite");
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    ::close(fd);
}
BENCHMARK(BM_WriteAt_Baseline);

const std::string& CopySource() {
    static const std::string native = [] {
        const std::string path = World().drive_c() + "/copy-source.bin";
        std::vector<char> block(kBlock);
        // Bytes 0, 7, 14 and so on, repeating every 256, so the source is not a run of zeros that
        // a file system might store sparsely.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int64_t done = 0; done < kCopyBytes; done += kBlock) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        ::close(fd);
        return path;
    }();
    return native;
}

void BM_Copy(benchmark::State& state) {
    CopySource();
    for (auto _ : state) {
        Request copy(OP_COPY);
        copy.path = "C:\\copy-source.bin";
        copy.secondPath = "C:\\copy-target.bin";
        // The target is left over from the previous iteration, so every copy after the first has
        // to replace it.
        copy.overwrite = 1;
        StackRef current;
        GetCurrentStack(current);
        if (!DispatchRequest(current, copy)) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
    // Removed after the loop, outside the timing, so that 200 MiB does not stay on the drive for
    // the rest of the run.
    Delete("C:\\copy-target.bin");
}
// Fixed at three, as each iteration writes 200 MiB; otherwise the library would choose the count.
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The time includes starting a shell and the cp process, small beside copying 200 MiB. As in
// BM_Copy, later iterations overwrite the target. The quotes keep a path with spaces in one piece.
void BM_Copy_Baseline(benchmark::State& state) {
    const std::string command = "cp '" + CopySource() + "' '" + World().drive_c() + "/cp-target.bin'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
    ::unlink((World().drive_c() + "/cp-target.bin").c_str());
}
BENCHMARK(BM_Copy_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3);

// Patterns that make a backtracking matcher try every split of the name: 40 characters under
// four stars, and 80 under seven.
const char* const kPathologicalText = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac";
// The text has no b, so the match must fail, and a naive matcher learns that only after trying
// every placement of the letters.
const char* const kPathologicalPattern = "*a*a*a*a*b";
const std::string kLongText = std::string(79, 'a') + "c";
// Seven letters to place among 79 gives about 2.9 billion combinations for a matcher that tries
// them all, while one that only goes back to the latest star needs at most about 80 times 16
// steps.
const char* const kSevenStars = "*a*a*a*a*a*a*a*b";

void BM_WildcardMatch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Velmora::String::WildcardMatch(kPathologicalText, kPathologicalPattern));
}
BENCHMARK(BM_WildcardMatch);

void BM_WildcardMatch_Baseline(benchmark::State& state) {
    // fnmatch takes the pattern first, the reverse of WildcardMatch. FNM_CASEFOLD, a GNU
    // extension, makes it ignore case.
    for (auto _ : state) benchmark::DoNotOptimize(::fnmatch(kPathologicalPattern, kPathologicalText, FNM_CASEFOLD));
}
BENCHMARK(BM_WildcardMatch_Baseline);

void BM_WildcardMatchSevenStars(benchmark::State& state) {
    // The result goes through DoNotOptimize because nothing else uses it, and an unused call could
    // be dropped.
    for (auto _ : state) benchmark::DoNotOptimize(Velmora::String::WildcardMatch(kLongText.c_str(), kSevenStars));
}
BENCHMARK(BM_WildcardMatchSevenStars);

void BM_WildcardMatchSevenStars_Baseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::fnmatch(kSevenStars, kLongText.c_str(), FNM_CASEFOLD));
}
BENCHMARK(BM_WildcardMatchSevenStars_Baseline);

}  // namespace

int main(int argc, char** argv) { return thalgrim::bench::Main(argc, argv); }
