// The downloader over local nginx, each pair doing the same work in the same way:
// - one large file against libcurl in process, one easy handle whose connection stays open
//   between iterations as the downloader's does, bytes counted and dropped on both sides;
// - many 64 KiB files spread over three servers against libcurl's multi interface in process
//   with 8 transfers at once and at most 2 connections to a server, the downloader's own limit,
//   so both use the same 6 connections; warm connections and bytes dropped on both sides. A
//   second baseline lets libcurl open as many connections as it likes, as
//   `curl -Z --parallel-max 8` does;
// - the same files written to a tmpfs folder against aria2c -j8 writing to a tmpfs folder: both
//   are whole processes started through the shell each iteration (ours is this executable run
//   with --thalgrim_download_to, a network and a downloader of its own), each loading, opening
//   its connections cold and writing every file before it exits;
// - `qdl-tool download` of the large file with its MD5 against `curl -s URL | md5sum`, over
//   http and https: both are processes started through the shell each iteration, both print
//   the digest, and in both the digest runs beside the transfer (md5sum in its own process,
//   the tool's on a thread of its own);
// - n files queued at once on one downloader: the time per file at n (5000 by default) against
//   the time per file at 100 on the same downloader, so the ratio is how the queue grows.
// Defaults keep the brief run short (16 MiB; 100 files); THALGRIM_BENCH_DOWNLOAD_MIB=512,
// THALGRIM_BENCH_DOWNLOAD_FILES=500 and THALGRIM_BENCH_QUEUED_FILES measure other sizes. Every
// small file is one file on the servers under many names, so no size costs disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/curl_baseline.h"
#include "platform/core/world.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/tls_test_support.h"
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
uint64_t QueuedCount() { return FromEnvironment("THALGRIM_BENCH_QUEUED_FILES", 5000); }
constexpr uint64_t kQueuedFloor = 100;
constexpr uint64_t kSmallSize = 64 * 1024;
// Transfers at once of the parallel baselines.
constexpr size_t kParallel = 8;

// The name of the i-th small file; the servers answer every such name with the one small file.
std::string SmallPath(uint64_t i) { return "/s/" + std::to_string(i) + ".bin"; }

// Three nginx servers with the same files.
struct Servers {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::NginxServer nginx[3];
    std::vector<std::string> bases;
    Servers() {
        if (thalgrim::testing::NginxServer::Executable().empty()) return;
        for (int s = 0; s < 3; ++s) {
            if (s == 0) nginx[s].AddPatternFile("large.bin", LargeSize());
            nginx[s].AddPatternFile("small.bin", kSmallSize);
            nginx[s].AddServerConfig("location ~ ^/s/[0-9]+\\.bin$ { rewrite ^ /small.bin break; }\n");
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

// Counts the bytes of one download; with a folder, also writes them to a file there.
class Counter : public qdl::DownloadSink {
public:
    void Init(uint64_t, const qdl::DownloadRequest&) override {}
    bool Begin(uint64_t, const qdl::DownloadResource&) override {
        if (!file.empty()) fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        return file.empty() || fd >= 0;
    }
    bool Content(uint64_t, const qdl::DownloadContent& content) override {
        bytes += content.size;
        if (fd >= 0 && ::write(fd, content.data, content.size) != static_cast<ssize_t>(content.size)) return false;
        return true;
    }
    void End(uint64_t, qdl::DownloadError error) override {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::lock_guard<std::mutex> held(*lock);
        if (error != qdl::DOWNLOAD_OK || bytes != expected) ++*failures;
        // Only the last end wakes the waiting thread: the libcurl baseline wakes no one per file.
        if (--*remaining == 0) done->notify_all();
    }
    std::string file;
    int fd = -1;
    uint64_t bytes = 0;
    uint64_t expected = 0;
    std::mutex* lock = nullptr;
    std::condition_variable* done = nullptr;
    uint64_t* remaining = nullptr;
    uint64_t* failures = nullptr;
};

// A network with its thread and a downloader over the first `serverCount` servers.
class Engine {
public:
    explicit Engine(size_t serverCount)
        : Engine(std::vector<std::string>(TheServers().bases.begin(),
                                          TheServers().bases.begin() +
                                              static_cast<std::ptrdiff_t>(std::min(serverCount, TheServers().bases.size()))),
                 serverCount) {}
    // Over the servers at these base URLs, which must be `serverCount`.
    Engine(const std::vector<std::string>& bases, size_t serverCount) {
        if (bases.size() < serverCount) return;
        if (qdl::CreateStandardNetwork(&m_network, qdl::StandardNetworkParams{}) != qdl::NET_OK) return;
        qdl::Dispatcher* dispatcher = m_network->GetDispatcher();
        m_thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        qdl::StandardDownloaderParams params;
        params.network = m_network.get();
        params.protocols = 1;
        params.disableProxy = true;
        params.statFile.clear();
        if (qdl::CreateStandardDownloader(&m_downloader, params) != qdl::DOWNLOAD_OK) return;
        std::shared_ptr<qdl::DownloadServerSet> set;
        m_downloader->GetServerSet(&set, nullptr);
        for (size_t s = 0; s < serverCount; ++s) {
            qdl::ServerParams server;
            server.url = qdl::URL(bases[s].c_str());
            uint32_t hosts = 0;
            qdl::DownloadError error = qdl::DOWNLOAD_OK;
            Wait([&](qdl::Action&& done) { set->AddServer(server, &hosts, &error, std::move(done)); });
        }
        m_ready = true;
    }

    ~Engine() {
        if (m_downloader) Wait([&](qdl::Action&& done) { m_downloader->Shutdown(std::move(done)); });
        if (m_network) {
            m_network->GetDispatcher()->Post(qdl::MakeAction([this] { m_downloader.reset(); }));
            m_network->ShutdownAndWait();
        }
        if (m_thread.joinable()) m_thread.join();
    }

    bool Ready() const { return m_ready; }

    // Downloads every path at once; with a folder, each into a file there. False when one failed.
    bool Run(const std::vector<std::string>& paths, uint64_t size, const std::string& folder = std::string()) {
        std::mutex lock;
        std::condition_variable done;
        uint64_t remaining = paths.size();
        uint64_t failures = 0;
        std::vector<vmr::intrusive_ptr<Counter>> sinks;
        sinks.reserve(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            vmr::intrusive_ptr<Counter> sink(new Counter());
            if (!folder.empty()) sink->file = folder + "/" + std::to_string(i) + ".bin";
            sink->expected = size;
            sink->lock = &lock;
            sink->done = &done;
            sink->remaining = &remaining;
            sink->failures = &failures;
            qdl::DownloadRequest request;
            request.path = qdl::URL::FromPath(paths[i].c_str());
            m_downloader->Download(request, sink.Get(), nullptr, qdl::Action());
            sinks.push_back(sink);
        }
        std::unique_lock<std::mutex> held(lock);
        done.wait(held, [&] { return remaining == 0; });
        return failures == 0;
    }

private:
    template <class Start>
    static void Wait(Start start) {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        start(qdl::MakeAction([&] {
            std::lock_guard<std::mutex> held(m);
            finished = true;
            cv.notify_all();
        }));
        std::unique_lock<std::mutex> held(m);
        cv.wait(held, [&] { return finished; });
    }

    std::shared_ptr<qdl::Network> m_network;
    std::thread m_thread;
    std::shared_ptr<qdl::Downloader> m_downloader;
    bool m_ready = false;
};

std::vector<std::string> SmallPaths(uint64_t count) {
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < count; ++i) paths.push_back(SmallPath(i));
    return paths;
}

// The small files' URLs, spread over the three servers in turn.
std::vector<std::string> SmallUrls() {
    std::vector<std::string> urls;
    const Servers& servers = TheServers();
    for (uint64_t i = 0; i < FileCount(); ++i) urls.push_back(servers.bases[i % 3] + SmallPath(i));
    return urls;
}

// A tmpfs folder for the written files, emptied and removed at the end.
struct TmpfsFolder {
    std::string path;
    TmpfsFolder() {
        std::string pattern = "/dev/shm/thalgrim-bench-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TmpfsFolder() {
        if (!path.empty()) platform::world::RemoveTree(path);
    }
};

// nginx over TLS with a throwaway CA, serving the large file.
struct TlsServer {
    std::unique_ptr<qdl::test_support::TestCertificates> certificates;
    thalgrim::testing::NginxServer nginx;
    std::string base;
    TlsServer() {
        if (thalgrim::testing::NginxServer::Executable().empty()) return;
        certificates = std::make_unique<qdl::test_support::TestCertificates>();
        const std::string server = certificates->MakeServer("server", {"localhost"});
        nginx.EnableTls(server + ".pem", server + ".key");
        nginx.AddPatternFile("large.bin", LargeSize());
        if (nginx.Start()) base = nginx.Url("", "localhost");
    }
};

TlsServer& TheTlsServer() {
    static TlsServer server;
    return server;
}

// The shell command's standard output; empty when it failed.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    if (::pclose(pipe) != 0) text.clear();
    return text;
}

// The large file's MD5 from md5sum over the served file itself.
const std::string& LargeMd5() {
    static const std::string digest = [] {
        const std::string text = Output("md5sum '" + TheServers().nginx[0].Folder() + "/html/large.bin'");
        return text.size() >= 32 ? text.substr(0, 32) : std::string();
    }();
    return digest;
}

// Runs the command once per iteration; it must print the large file's MD5.
void DigestLoop(benchmark::State& state, const std::string& command) {
    if (LargeMd5().empty()) return state.SkipWithError("no nginx or no md5sum");
    for (auto _ : state) {
        if (Output(command).find(LargeMd5()) == std::string::npos) return state.SkipWithError("wrong or no digest");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeSize()));
}

std::string ToolCommand(const std::string& base, const std::string& environment) {
    return environment + "'" QDL_TOOL "' download --server " + base + " --path /large.bin 2>/dev/null";
}

void BM_ToolDownloadMd5(benchmark::State& state) {
    if (TheServers().bases.empty()) return state.SkipWithError("no nginx");
    DigestLoop(state, ToolCommand(TheServers().bases[0], ""));
}

void BM_ToolDownloadMd5_Baseline(benchmark::State& state) {
    if (TheServers().bases.empty()) return state.SkipWithError("no nginx");
    DigestLoop(state, "curl -s -f '" + TheServers().bases[0] + "/large.bin' | md5sum");
}

void BM_ToolDownloadMd5Https(benchmark::State& state) {
    const TlsServer& tls = TheTlsServer();
    if (tls.base.empty()) return state.SkipWithError("no nginx");
    DigestLoop(state, ToolCommand(tls.base, "SSL_CERT_FILE='" + tls.certificates->CaPem() + "' "));
}

void BM_ToolDownloadMd5Https_Baseline(benchmark::State& state) {
    const TlsServer& tls = TheTlsServer();
    if (tls.base.empty()) return state.SkipWithError("no nginx");
    DigestLoop(state, "curl -s -f --cacert '" + tls.certificates->CaPem() + "' '" + tls.base + "/large.bin' | md5sum");
}

void BM_DownloadLarge(benchmark::State& state) {
    Engine engine(1);
    if (!engine.Ready()) return state.SkipWithError("no nginx or no downloader");
    for (auto _ : state) {
        if (!engine.Run({"/large.bin"}, LargeSize())) return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeSize()));
}

void BM_DownloadLarge_Baseline(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.empty()) return state.SkipWithError("no nginx");
    thalgrim::bench::CurlParallel curl(1);
    const std::vector<std::string> urls = {servers.bases[0] + "/large.bin"};
    for (auto _ : state) {
        if (!curl.Run(urls, LargeSize())) return state.SkipWithError("libcurl download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeSize()));
}

void BM_DownloadMany(benchmark::State& state) {
    Engine engine(3);
    if (!engine.Ready()) return state.SkipWithError("no nginx or no downloader");
    const std::vector<std::string> paths = SmallPaths(FileCount());
    for (auto _ : state) {
        if (!engine.Run(paths, kSmallSize)) return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

void DownloadManyWithCurl(benchmark::State& state, long maxPerHost) {
    if (TheServers().bases.size() < 3) return state.SkipWithError("no nginx");
    thalgrim::bench::CurlParallel curl(kParallel, std::string(), maxPerHost);
    const std::vector<std::string> urls = SmallUrls();
    for (auto _ : state) {
        if (!curl.Run(urls, kSmallSize)) return state.SkipWithError("libcurl download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

// 8 transfers at once, at most as many connections to one server as the downloader's fetcher
// opens (2), so both sides move the files over the same 6 connections.
void BM_DownloadMany_Baseline(benchmark::State& state) {
    DownloadManyWithCurl(state, static_cast<long>(qdl::HTTPFetcherParams().maxConnectionsPerHost));
}

// What `curl -Z --parallel-max 8` does: 8 transfers, as many connections to a server as it likes.
void BM_DownloadMany_BaselineCurlUnlimited(benchmark::State& state) { DownloadManyWithCurl(state, 0); }

// The path of this executable, run again as the downloading process of BM_DownloadManyToFiles.
std::string& SelfPath() {
    static std::string path;
    return path;
}

void BM_DownloadManyToFiles(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.size() < 3) return state.SkipWithError("no nginx");
    TmpfsFolder folder;
    if (folder.path.empty()) return state.SkipWithError("no tmpfs folder");
    std::string command = "'" + SelfPath() + "' --thalgrim_download_to='" + folder.path + "' --thalgrim_files=" +
                          std::to_string(FileCount());
    for (int s = 0; s < 3; ++s) command += " '" + servers.bases[s] + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("the downloading process failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

void BM_DownloadManyToFiles_BaselineAria2(benchmark::State& state) {
    Servers& servers = TheServers();
    if (servers.bases.size() < 3) return state.SkipWithError("no nginx");
    TmpfsFolder folder;
    if (folder.path.empty()) return state.SkipWithError("no tmpfs folder");
    const std::string list = servers.world.Prefix() + "/aria2-urls.txt";
    {
        std::ofstream out(list);
        for (const std::string& url : SmallUrls()) out << url << "\n";
    }
    const std::string command = "aria2c -q -j8 --allow-overwrite=true --auto-file-renaming=false --file-allocation=none -d '" +
                                folder.path + "' -i '" + list + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("aria2c failed or is missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileCount() * kSmallSize));
}

// Per-file seconds of `count` files queued at once, `rounds` times over, as the iteration's time.
void QueuedPerFile(benchmark::State& state, uint64_t count, uint64_t rounds) {
    Engine engine(1);
    if (!engine.Ready()) return state.SkipWithError("no nginx or no downloader");
    const std::vector<std::string> paths = SmallPaths(count);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        for (uint64_t round = 0; round < rounds; ++round) {
            if (!engine.Run(paths, kSmallSize)) return state.SkipWithError("download failed");
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(elapsed.count() / static_cast<double>(count * rounds));
    }
    state.counters["files"] = static_cast<double>(count);
}

void BM_QueuedPerFile(benchmark::State& state) { QueuedPerFile(state, QueuedCount(), 1); }
// The same downloader at 100 files, ten times over so the figure is not one short run's.
void BM_QueuedPerFile_Baseline(benchmark::State& state) { QueuedPerFile(state, kQueuedFloor, 10); }

BENCHMARK(BM_DownloadLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadLarge_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadMany_BaselineCurlUnlimited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadManyToFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadManyToFiles_BaselineAria2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolDownloadMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolDownloadMd5_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolDownloadMd5Https)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolDownloadMd5Https_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QueuedPerFile)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_QueuedPerFile_Baseline)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

// `--thalgrim_download_to=FOLDER --thalgrim_files=N BASE...`: this executable as the downloading
// process of BM_DownloadManyToFiles, the small files over the servers at BASE into FOLDER.
int DownloadFilesProcess(int argc, char** argv) {
    const std::string folder = argv[1] + std::strlen("--thalgrim_download_to=");
    const uint64_t count = std::strtoull(argv[2] + std::strlen("--thalgrim_files="), nullptr, 10);
    const std::vector<std::string> bases(argv + 3, argv + argc);
    Engine engine(bases, bases.size());
    if (!engine.Ready()) return 1;
    return engine.Run(SmallPaths(count), kSmallSize, folder) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strncmp(argv[1], "--thalgrim_download_to=", 23) == 0 &&
        std::strncmp(argv[2], "--thalgrim_files=", 17) == 0) {
        return DownloadFilesProcess(argc, argv);
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    SelfPath() = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string(argv[0]);
    return thalgrim::bench::Main(argc, argv);
}
