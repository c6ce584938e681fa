// The downloader over local nginx: one large file against the curl tool fetching the same URL;
// and many small files spread over three servers against curl's parallel mode and aria2c -j8 on
// the same URLs. Defaults keep the run short on a busy machine (16 MiB; 100 files of 64 KiB);
// THALGRIM_BENCH_DOWNLOAD_MIB=512 and THALGRIM_BENCH_DOWNLOAD_FILES=500 measure the full sizes.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/net/network.h"
#include "testing/nginx_server.h"
#include "testing/world.h"

namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text != nullptr && std::atoll(text) > 0) return static_cast<uint64_t>(std::atoll(text));
    return fallback;
}

uint64_t LargeSize() { return FromEnvironment("THALGRIM_BENCH_DOWNLOAD_MIB", 16) << 20; }
uint64_t FileCount() { return FromEnvironment("THALGRIM_BENCH_DOWNLOAD_FILES", 100); }
constexpr uint64_t kSmallSize = 64 * 1024;

std::string SmallName(uint64_t i) { return "small" + std::to_string(i) + ".bin"; }

// Three nginx servers with the same files.
struct Servers {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::NginxServer nginx[3];
    std::vector<std::string> bases;
    Servers() {
        if (thalgrim::testing::NginxServer::Executable().empty()) return;
        for (int s = 0; s < 3; ++s) {
            if (s == 0) nginx[s].AddPatternFile("large.bin", LargeSize());
            for (uint64_t i = 0; i < FileCount(); ++i) nginx[s].AddPatternFile(SmallName(i), kSmallSize);
            if (!nginx[s].Start()) {
                bases.clear();
                return;
            }
            bases.push_back(nginx[s].Url(""));
        }
    }
};

Servers& TheServers() {
    static Servers servers;
    return servers;
}

class Counter : public qdl::DownloadSink {
public:
    void Init(uint64_t, const qdl::DownloadRequest&) override {}
    bool Begin(uint64_t, const qdl::DownloadResource&) override { return true; }
    bool Content(uint64_t, const qdl::DownloadContent& content) override {
        bytes += content.size;
        return true;
    }
    void End(uint64_t, qdl::DownloadError error) override {
        std::lock_guard<std::mutex> held(*lock);
        if (error != qdl::DOWNLOAD_OK || bytes != expected) ++*failures;
        --*remaining;
        done->notify_all();
    }
    uint64_t bytes = 0;
    uint64_t expected = 0;
    std::mutex* lock = nullptr;
    std::condition_variable* done = nullptr;
    uint64_t* remaining = nullptr;
    uint64_t* failures = nullptr;
};

// A downloader over the first `serverCount` servers; runs `paths` at once per iteration.
void DownloadLoop(benchmark::State& state, size_t serverCount, const std::vector<std::string>& paths, uint64_t size) {
    Servers& servers = TheServers();
    if (servers.bases.size() < serverCount) return state.SkipWithError("no nginx");
    std::shared_ptr<qdl::Network> network;
    if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != qdl::NET_OK) {
        return state.SkipWithError("no network");
    }
    qdl::Dispatcher* dispatcher = network->GetDispatcher();
    std::thread thread([dispatcher] {
        while (dispatcher->RunOne()) {
        }
    });
    qdl::StandardDownloaderParams params;
    params.network = network.get();
    params.protocols = 1;
    params.disableProxy = true;
    params.statFile.clear();
    std::shared_ptr<qdl::Downloader> downloader;
    if (qdl::CreateStandardDownloader(&downloader, params) != qdl::DOWNLOAD_OK) {
        network->ShutdownAndWait();
        thread.join();
        return state.SkipWithError("no downloader");
    }
    std::shared_ptr<qdl::DownloadServerSet> set;
    downloader->GetServerSet(&set, nullptr);
    for (size_t s = 0; s < serverCount; ++s) {
        qdl::ServerParams server;
        server.url = qdl::URL(servers.bases[s].c_str());
        uint32_t hosts = 0;
        qdl::DownloadError error = qdl::DOWNLOAD_OK;
        std::mutex m;
        std::condition_variable cv;
        bool added = false;
        set->AddServer(server, &hosts, &error, qdl::MakeAction([&] {
            std::lock_guard<std::mutex> held(m);
            added = true;
            cv.notify_all();
        }));
        std::unique_lock<std::mutex> held(m);
        cv.wait(held, [&] { return added; });
    }
    bool failed = false;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable done;
        uint64_t remaining = paths.size();
        uint64_t failures = 0;
        std::vector<vmr::intrusive_ptr<Counter>> sinks;
        for (const std::string& path : paths) {
            vmr::intrusive_ptr<Counter> sink(new Counter());
            sink->expected = size;
            sink->lock = &lock;
            sink->done = &done;
            sink->remaining = &remaining;
            sink->failures = &failures;
            qdl::DownloadRequest request;
            request.path = qdl::URL::FromPath(path.c_str());
            downloader->Download(request, sink.Get(), nullptr, qdl::Action());
            sinks.push_back(sink);
        }
        std::unique_lock<std::mutex> held(lock);
        done.wait(held, [&] { return remaining == 0; });
        if (failures != 0) {
            failed = true;
            break;
        }
    }
    if (!failed) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * paths.size() * size));
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    downloader->Shutdown(qdl::MakeAction([&] {
        std::lock_guard<std::mutex> held(m);
        stopped = true;
        cv.notify_all();
    }));
    {
        std::unique_lock<std::mutex> held(m);
        cv.wait(held, [&] { return stopped; });
    }
    dispatcher->Post(qdl::MakeAction([&] { downloader.reset(); }));
    network->ShutdownAndWait();
    thread.join();
    if (failed) state.SkipWithError("download failed");
}

std::vector<std::string> SmallPaths() {
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < FileCount(); ++i) paths.push_back(SmallName(i));
    return paths;
}

// The small files' URLs, spread over the three servers in turn.
std::vector<std::string> SmallUrls() {
    std::vector<std::string> urls;
    const Servers& servers = TheServers();
    for (uint64_t i = 0; i < FileCount(); ++i) urls.push_back(servers.bases[i % 3] + "/" + SmallName(i));
    return urls;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_DownloadLarge(benchmark::State& state) { DownloadLoop(state, 1, {"large.bin"}, LargeSize()); }

void BM_DownloadLarge_Baseline(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.empty()) return state.SkipWithError("no nginx");
    const std::string command = "curl -s -f -o /dev/null '" + servers.bases[0] + "/large.bin'";
    for (auto _ : state) {
        if (!Run(command)) return state.SkipWithError("curl failed or is missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeSize()));
}

void BM_DownloadMany(benchmark::State& state) { DownloadLoop(state, 3, SmallPaths(), kSmallSize); }

void BM_DownloadMany_Baseline(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.size() < 3) return state.SkipWithError("no nginx");
    const std::string list = servers.world.Prefix() + "/curl-urls.txt";
    {
        std::ofstream out(list);
        for (const std::string& url : SmallUrls()) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string command = "curl -s -f --parallel --parallel-max 8 -K '" + list + "'";
    for (auto _ : state) {
        if (!Run(command)) return state.SkipWithError("curl failed or is missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

void BM_DownloadMany_BaselineAria2(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.size() < 3) return state.SkipWithError("no nginx");
    const std::string folder = servers.world.Prefix() + "/aria2";
    const std::string list = servers.world.Prefix() + "/aria2-urls.txt";
    {
        std::ofstream out(list);
        for (const std::string& url : SmallUrls()) out << url << "\n";
    }
    const std::string command = "aria2c -q -j8 --allow-overwrite=true --auto-file-renaming=false --file-allocation=none -d '" +
                                folder + "' -i '" + list + "'";
    for (auto _ : state) {
        if (!Run(command)) return state.SkipWithError("aria2c failed or is missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

BENCHMARK(BM_DownloadLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadLarge_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany_BaselineAria2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

THALGRIM_BENCH_MAIN()
