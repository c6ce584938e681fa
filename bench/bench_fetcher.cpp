// The HTTP fetcher downloading one large file from nginx on loopback, against libcurl in this
// process fetching the same URL from the same server, both keeping their connection between
// iterations and dropping the bytes; and the same over https, the fetcher on the TLS network
// against libcurl trusting the same throwaway CA. Each reports the CPU time per MiB of this
// process ("cpu_ms_per_MiB"). 16 MiB by default, to
// keep the brief run short; THALGRIM_BENCH_FETCH_MIB=512 measures the 512 MiB download.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/curl_baseline.h"
#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/tls_network.h"
#include "qdl_dl2/net/tls_test_support.h"
#include "testing/nginx_server.h"
#include "testing/world.h"

namespace {

// The environment is read again on every call, so the file served, the size check and the reported
// figures agree only while the variable stays unchanged. An unset, zero, negative or non-numeric
// value gives 16 MiB; "512" gives 512 << 20 = 536870912 bytes.
uint64_t BodySize() {
    const char* mib = std::getenv("THALGRIM_BENCH_FETCH_MIB");
    // The cast comes before the shift because an int would overflow from 2048 MiB up.
    if (mib != nullptr && std::atoi(mib) > 0) return uint64_t(std::atoi(mib)) << 20;
    return uint64_t{16} << 20;
}

// User and system time of all threads of this process, so the dispatcher thread's work is counted
// while a separate server process is not. The microseconds may add up to more than a second: 1.7 s
// user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the CpuSeconds() value read just before the loop, and must run after the loop has
// finished, when iterations() is the full count. Five iterations of 16 MiB are 80 MiB, so 0.04 s
// of CPU time comes out as 40 / 80 = 0.5 ms per MiB.
void ReportCpu(benchmark::State& state, double before) {
    const double mib = double(state.iterations() * BodySize()) / double(1 << 20);
    state.counters["cpu_ms_per_MiB"] = benchmark::Counter((CpuSeconds() - before) * 1000.0 / mib);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// The url stays empty when nginx is not installed or does not start, and both loops take an empty
// url as the sign to skip. Members are destroyed in reverse, so nginx goes before the world it was
// started in.
struct Server {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::NginxServer nginx;
    std::string url;
    Server() {
        if (thalgrim::testing::NginxServer::Executable().empty()) return;
        nginx.AddPatternFile("large.bin", BodySize());
        if (nginx.Start()) url = nginx.Url("/large.bin");
    }
};

// Built on first use, so a run filtered to other benchmarks never starts this server. The callers
// evaluate it before entering their loop, which keeps the start-up out of the measurement.
Server& TheServer() {
    static Server server;
    return server;
}

// nginx over TLS with a throwaway CA, which the world's CA setting names.
struct TlsServer {
    // Both pointers stay null when there is no nginx, so users must check them. The declaration
    // order matters at exit: nginx is destroyed first, then the world, then the certificates that
    // both were set up with.
    std::unique_ptr<qdl::test_support::TestCertificates> certificates;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world;
    thalgrim::testing::NginxServer nginx;
    std::string url;
    TlsServer() {
        if (thalgrim::testing::NginxServer::Executable().empty()) return;
        certificates = std::make_unique<qdl::test_support::TestCertificates>();
        const std::string server = certificates->MakeServer("server", {"localhost"});
        // The world can only be made here, since its settings text needs the CA path that the
        // certificates provide.
        world = std::make_unique<thalgrim::testing::ScopedWorld>("net.ca_bundle = " + certificates->CaPem() + "\n");
        nginx.EnableTls(server + ".pem", server + ".key");
        nginx.AddPatternFile("large.bin", BodySize());
        // The certificate was made for "localhost", so the URL must use that host name for name
        // verification to match.
        if (nginx.Start()) url = nginx.Url("/large.bin", "localhost");
    }
};

TlsServer& TheTlsServer() {
    static TlsServer server;
    return server;
}

// Counts the bytes, drops them and records the outcome. It lives on the benchmark's stack for one
// iteration, so Wait has to return before it goes out of scope; otherwise the fetcher would call
// into a dead object.
class Discard : public qdl::FetchSink {
public:
    void Init(uint64_t, const qdl::FetchRequest&) override {}
    void Issue(uint64_t, const qdl::FetchResource&) override {}
    bool Begin(uint64_t, const qdl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t count) override {
        // Added without the lock: the total is read only after Wait, and the lock End takes makes
        // the additions before it visible to the waiting thread.
        bytes += count;
        return true;
    }
    void End(uint64_t, qdl::FetchError e) override {
        std::lock_guard<std::mutex> held(lock);
        result = e;
        finished = true;
        // Notifying under the lock matters: the waiter cannot wake, return and destroy the
        // condition variable while this call is still using it. The same holds in Release.
        done.notify_all();
    }
    void Release() override {
        std::lock_guard<std::mutex> held(lock);
        released = true;
        done.notify_all();
    }
    // The fetcher may hold its reference a little beyond End.
    void Wait() {
        std::unique_lock<std::mutex> held(lock);
        // Testing flags rather than counting wake-ups means a fetch that finished before Wait was
        // called is not missed, and that End and Release may come in either order.
        done.wait(held, [this] { return finished && released; });
    }
    uint64_t bytes = 0;
    // Starts as a failure, so only an End that reports success lets the iteration pass.
    qdl::FetchError result = qdl::FETCH_ERR_FAILURE;
    qdl::FetchError slot = qdl::FETCH_OK;
    bool finished = false, released = false;
    std::mutex lock;
    std::condition_variable done;
};

// Fetches the URL once per iteration, over the TLS network when asked.
void FetchLoop(benchmark::State& state, const std::string& url, bool tls) {
    if (url.empty()) return state.SkipWithError("no nginx");
    std::shared_ptr<qdl::Network> network;
    if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != qdl::NET_OK)
        return state.SkipWithError("no network");
    qdl::Dispatcher* dispatcher = network->GetDispatcher();
    // Pumps the network's dispatcher until RunOne returns false; the join at the end depends on
    // the shutdown bringing that about.
    std::thread thread([dispatcher] {
        while (dispatcher->RunOne()) {
        }
    });
    // Runs f on the dispatcher thread and blocks until it has finished, which is what makes
    // capturing locals by reference valid. Calling it from the dispatcher thread itself would
    // deadlock, as the posted action could never run.
    auto on = [&](auto f) {
        std::mutex m;
        std::condition_variable cv;
        bool ran = false;
        dispatcher->Post(qdl::MakeAction([&] {
            f();
            std::lock_guard<std::mutex> held(m);
            ran = true;
            cv.notify_all();
        }));
        std::unique_lock<std::mutex> held(m);
        cv.wait(held, [&] { return ran; });
    };
    std::shared_ptr<qdl::Network> tlsNetwork;
    if (tls) {
        qdl::TLSNetworkParams tlsParams;
        tlsParams.network = network.get();
        qdl::CreateTLSNetwork(&tlsNetwork, tlsParams);
    }
    std::shared_ptr<qdl::Fetcher> fetcher;
    qdl::HTTPFetcherParams params;
    params.network = tls ? tlsNetwork.get() : network.get();
    params.statFile.clear();
    on([&] { qdl::CreateHTTPFetcher(&fetcher, params); });
    qdl::FetchRequest request;
    request.type = qdl::FETCH_REQ_GET;
    request.resource.url = qdl::URL(url.c_str());
    // Read after the set-up, so creating the networks and the fetcher is not charged to the
    // download, though the first connection is.
    const double before = CpuSeconds();
    bool failed = false;
    for (auto _ : state) {
        Discard sink;
        // This waits only for the Fetch call to return; the transfer goes on afterwards and
        // sink.Wait() covers the rest.
        on([&] { fetcher->Fetch(request, &sink, sink.slot, qdl::Action()); });
        sink.Wait();
        if (sink.result != qdl::FETCH_OK || sink.bytes != BodySize()) {
            failed = true;
            // Leaves the loop instead of returning, because the teardown below must still run:
            // destroying a std::thread that was not joined terminates the process.
            break;
        }
    }
    if (!failed) ReportCpu(state, before);
    // Users go before what they use: the fetcher, then the TLS network it may run on, and last the
    // plain network beneath. This step needs the dispatcher still running, so it precedes the
    // network's shutdown.
    on([&] {
        fetcher->Shutdown();
        fetcher.reset();
        tlsNetwork.reset();
    });
    network->ShutdownAndWait();
    thread.join();
    if (failed) state.SkipWithError("fetch failed");
}

void CurlLoop(benchmark::State& state, const std::string& url, const std::string& caFile) {
    if (url.empty()) return state.SkipWithError("no nginx");
    // Made once outside the loop, so the connection can be kept between iterations.
    thalgrim::bench::CurlParallel curl(1, caFile);
    const std::vector<std::string> urls = {url};
    const double before = CpuSeconds();
    for (auto _ : state) {
        // Returning from inside the loop is fine here, unlike in FetchLoop, since there is no
        // thread to join.
        if (!curl.Run(urls, BodySize())) return state.SkipWithError("libcurl download failed");
    }
    ReportCpu(state, before);
}

void BM_HttpFetch(benchmark::State& state) { FetchLoop(state, TheServer().url, false); }

void BM_HttpFetch_Baseline(benchmark::State& state) { CurlLoop(state, TheServer().url, ""); }

void BM_HttpsFetch(benchmark::State& state) { FetchLoop(state, TheTlsServer().url, true); }

void BM_HttpsFetch_Baseline(benchmark::State& state) {
    TlsServer& server = TheTlsServer();
    // Without nginx there are no certificates; the empty path is then never used, because the url
    // is empty too and CurlLoop skips.
    CurlLoop(state, server.url, server.certificates ? server.certificates->CaPem() : std::string());
}

// Wall time is used because the benchmark's own thread mostly sleeps while the dispatcher thread
// works. The count is fixed at five, so each benchmark moves 80 MiB at the default size.
BENCHMARK(BM_HttpFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpFetch_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsFetch_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

THALGRIM_BENCH_MAIN()
