// A whole containerless update into an empty folder, as the setup runs it (the update object over
// the installation table, its own network and downloader), from nginx on loopback, against
// fetching the same archive bytes with curl into /dev/null plus md5sum of the installed result.
// The build is THALGRIM_BENCH_UPDATE_MIB MiB of files of 16 MiB (64 by default, so that a run of
// every benchmark stays short; 1024 for the full measure), nine in ten of their 16 KiB pages random
// and the tenth zeros, every file in zlib blocks of 16 KiB (one page each), all of them in archives, written by the
// content-builder program in a child process so that its memory is not this process's. After
// the run the peak resident memory of this process (getrusage) is printed: the update's peak,
// with the benchmark's own few megabytes; and each side's processor time (user and system, of
// every thread, and of the child processes for the baseline) per GiB of the build.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_vesp/include/game/vesp/containerless_client_update.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/source/user/tools/first_error_for_tests.h"
#include "testing/nginx_server.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileSize = 16u << 20;

uint64_t BuildSize() {
    const char* text = std::getenv("THALGRIM_BENCH_UPDATE_MIB");
    const long long mib = text ? std::atoll(text) : 0;
    return (mib > 0 ? static_cast<uint64_t>(mib) : 64u) << 20;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The product folder's files, the build written by the content builder and served by nginx.
struct Served {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::NginxServer nginx;
    std::string table;                // the installation table
    std::vector<std::string> objects;  // URLs of the archives and loose objects
    std::string error;

    Served() {
        if (thalgrim::testing::NginxServer::Executable().empty()) {
            error = "no nginx";
            return;
        }
        const std::string source = Native("source");
        std::mt19937_64 random(11);
        std::vector<uint64_t> block(kFileSize / 8);
        for (uint64_t i = 0; i * kFileSize < BuildSize(); ++i) {
            fs::create_directories(source + "/Data/" + std::to_string(i % 4));
            std::ofstream out(source + "/Data/" + std::to_string(i % 4) + "/part" + std::to_string(i) + ".bin",
                              std::ios::binary);
            for (size_t w = 0; w < block.size(); ++w) block[w] = (w / 2048) % 10 != 9 ? random() : 0;
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kFileSize));
        }
        if (!nginx.Start()) {
            error = "nginx did not start: " + nginx.Error();
            return;
        }
        const std::string root = nginx.Folder() + "/html";
        const std::string server = "http://127.0.0.1:" + std::to_string(nginx.Port());
        if (!Run(std::string("'") + THALGRIM_CONTENT_BUILDER + "' build '" + source + "' '" + root + "' --server " +
                 server + " --per-archive 4 --encoding Z > /dev/null")) {
            error = "the content builder failed";
            return;
        }
        std::ifstream in(root + "/installation.psv");
        table.assign(std::istreambuf_iterator<char>(in), {});
        // Every object the update fetches its files from: the archives and any loose file.
        for (const auto& entry : fs::recursive_directory_iterator(root + "/tpr/thalgrim/data")) {
            if (!entry.is_regular_file() || entry.path().extension() == ".index") continue;
            if (entry.file_size() < (1u << 20)) continue;  // the tables
            objects.push_back(server + "/" + fs::relative(entry.path(), root).generic_string());
        }
    }
    std::string Native(const std::string& relative) const { return world.NativePath(u"C:\\") + "/" + relative; }
};

Served& TheBuild() {
    static Served served;
    return served;
}

// User and system time of this process's threads (RUSAGE_SELF) or of its waited-for children.
struct Cpu {
    double user = 0;
    double system = 0;
};
Cpu CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
            static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6};
}
Cpu operator-(const Cpu& a, const Cpu& b) { return {a.user - b.user, a.system - b.system}; }
Cpu& operator+=(Cpu& a, const Cpu& b) {
    a.user += b.user;
    a.system += b.system;
    return a;
}

void ReportCpu(benchmark::State& state, const Cpu& cpu) {
    const double gib = static_cast<double>(state.iterations() * BuildSize()) / static_cast<double>(1ull << 30);
    state.counters["cpu_s_per_GiB"] = (cpu.user + cpu.system) / gib;
    state.counters["user_s_per_GiB"] = cpu.user / gib;
    state.counters["sys_s_per_GiB"] = cpu.system / gib;
}

bool UpdateOnce(const Served& served) {
    vesp::InstallationInfo info;
    std::istringstream in(served.table);
    if (!info.Load(in)) return false;
    vesp::test::FirstErrorReporter errors;
    vesp::ContainerlessUpdateParams params;
    params.sourcePath = params.targetPath = "C:/game";
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    params.reporter = &errors;
    std::unique_ptr<vesp::IContainerLessClientUpdate> update(vesp::CreateContainerlessUpdate(params));
    if (!update) return false;
    update->Start();
    update->WaitUntilEnded();
    bool succeeded = false;
    (void)update->IsRunning(&succeeded);
    return succeeded;
}

void BM_ContainerlessUpdate(benchmark::State& state) {
    Served& served = TheBuild();
    if (!served.error.empty()) return state.SkipWithError(served.error.c_str());
    Cpu cpu;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(served.Native("game"));
        fs::create_directories(served.Native("game"));
        const Cpu before = CpuSeconds(RUSAGE_SELF);
        state.ResumeTiming();
        if (!UpdateOnce(served)) return state.SkipWithError("the update failed");
        cpu += CpuSeconds(RUSAGE_SELF) - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BuildSize()));
    ReportCpu(state, cpu);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ContainerlessUpdate_Baseline(benchmark::State& state) {
    Served& served = TheBuild();
    if (!served.error.empty()) return state.SkipWithError(served.error.c_str());
    std::string fetch = "curl -s -f";
    for (const std::string& url : served.objects) fetch += " '" + url + "'";
    fetch += " > /dev/null";
    // md5sum of what an update leaves: the product's files (the source tree holds the same bytes).
    const std::string digest = "find '" + served.Native("source") + "' -type f -exec md5sum {} + > /dev/null";
    const Cpu before = CpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (!Run(fetch)) return state.SkipWithError("curl failed or is missing");
        if (!Run(digest)) return state.SkipWithError("md5sum failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BuildSize()));
    ReportCpu(state, CpuSeconds(RUSAGE_CHILDREN) - before);
}

BENCHMARK(BM_ContainerlessUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ContainerlessUpdate_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

THALGRIM_BENCH_MAIN()
