// The permission repair walks the whole platform folder on every run of the setup: its walk over
// a tree that needs no repair (the usual case) beside the host's own walk that learns the same of
// every entry, its kind and read-only state with lstat(2) and its access with access(2).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_common.h"
#include "bootstrapper/permission_repair.h"
#include "platform/core/test_world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;

const std::string& Tree() {
    static platform::test::ScratchWorld world;
    static const std::string root = [] {
        const std::string path = world.drive_c() + "/Tree";
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = path + "/folder" + std::to_string(f) + "/sub";
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder + "/file" + std::to_string(i) + ".bin") << "x";
        }
        return path;
    }();
    return root;
}

void BM_RepairWalk(benchmark::State& state) {
    Tree();
    for (auto _ : state) {
        if (!Bootstrapper::RepairInstallPermissions("C:\\Tree", -1, false)) state.SkipWithError("repair failed");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 2));
}
BENCHMARK(BM_RepairWalk)->Unit(benchmark::kMillisecond);

void BM_RepairWalk_Baseline(benchmark::State& state) {
    const std::string root = Tree();
    for (auto _ : state) {
        size_t ok = ::access(root.c_str(), R_OK | W_OK | X_OK) == 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct stat st;
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            const int mode = S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
            ok += ::access(entry.path().c_str(), mode) == 0 && (st.st_mode & S_IWUSR) != 0;
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 2));
}
BENCHMARK(BM_RepairWalk_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return thalgrim::bench::Main(argc, argv); }
