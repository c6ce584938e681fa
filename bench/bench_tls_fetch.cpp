// The HTTP fetcher over the TLS network downloading one large file from nginx over https on
// loopback, against the curl tool fetching the same URL with the same CA (output discarded).
// Time is wall time; each also reports its CPU time per MiB. 16 MiB by default, to keep the
// brief run short; THALGRIM_BENCH_FETCH_MIB=512 measures the 512 MiB download.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_common.h"
#include "platform/crypt32/code_signing.h"
#include "platform/core/world.h"
#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/tls_network.h"
#include "testing/nginx_server.h"
#include "testing/world.h"

namespace {

// The variable is read again on each call, so it must keep its value for the whole run: the served
// file gets its size once, and later calls give the size the downloads are checked against. Unset,
// non-numeric, zero and negative values fall back to 16 MiB. A value of 512 gives 512 << 20 =
// 536870912 bytes.
uint64_t BodySize() {
    const char* mib = std::getenv("THALGRIM_BENCH_FETCH_MIB");
    if (mib != nullptr && std::atoi(mib) > 0) return uint64_t(std::atoi(mib)) << 20;
    return uint64_t{16} << 20;
}

// User and system time added up, in seconds. RUSAGE_SELF covers every thread of this process;
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double CpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// To be called after the timed loop, when the iteration count is final, with a reading taken
// earlier for the same who. Five downloads of 16 MiB make 80 MiB, so 0.4 s of CPU time reports as
// 5 ms per MiB.
void ReportCpu(benchmark::State& state, double before, int who = RUSAGE_SELF) {
    const double mib = double(state.iterations() * BodySize()) / double(1 << 20);
    state.counters["cpu_ms_per_MiB"] = benchmark::Counter((CpuSeconds(who) - before) * 1000.0 / mib);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// nginx over TLS with a throwaway CA, which the world's CA setting names.
struct Server {
    std::string pki = platform::world::MakeScratchPrefix();
    std::unique_ptr<thalgrim::testing::ScopedWorld> world;
    thalgrim::testing::NginxServer nginx;
    // Stays empty unless every step of the constructor succeeded; the benchmarks test it to decide
    // whether to skip.
    std::string url;
    std::string ca;
    Server() {
        if (thalgrim::testing::NginxServer::Executable().empty() || pki.empty()) return;
        ca = pki + "/ca.pem";
        platform::signing::Identity authority;
        authority.commonName = "Thalgrim Bench CA";
        authority.certificateAuthority = true;
        platform::signing::Identity server;
        server.commonName = "localhost";
        server.codeSigning = false;
        server.serverAuth = true;
        // Has to match the host name put into the URL below, since the client checks the
        // certificate against the host it asked for.
        server.dnsNames = {"localhost"};
        std::string error;
        // The order matters: the second call signs the server's certificate with the CA files that
        // the first one writes, and is not tried if the first fails.
        if (!platform::signing::MakeCertificate(authority, "", "", ca, pki + "/ca.key", error) ||
            !platform::signing::MakeCertificate(server, ca, pki + "/ca.key", pki + "/server.pem", pki + "/server.key", error)) {
            return;
        }
        world = std::make_unique<thalgrim::testing::ScopedWorld>("net.ca_bundle = " + ca + "\n");
        nginx.EnableTls(pki + "/server.pem", pki + "/server.key");
        nginx.AddPatternFile("large.bin", BodySize());
        if (nginx.Start()) url = nginx.Url("/large.bin", "localhost");
    }
    // The scratch tree goes last, because the server's certificate files and the CA named by the
    // world's setting lie in it. The world is reset by hand since members are destroyed only after
    // this body, when the tree is already gone.
    ~Server() {
        nginx.Stop();
        world.reset();
        if (!pki.empty()) platform::world::RemoveTree(pki);
    }
};

// Built on the first call, before the caller's timed loop, then shared by both benchmarks until
// the process exits.
Server& TheServer() {
    static Server server;
    return server;
}

// Counts the bytes and lets another thread wait for the end of the fetch. The byte count is
// updated without the lock, so it is to be read only after Wait has returned.
class Discard : public qdl::FetchSink {
public:
    void Init(uint64_t, const qdl::FetchRequest&) override {}
    void Issue(uint64_t, const qdl::FetchResource&) override {}
    bool Begin(uint64_t, const qdl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t count) override {
        bytes += count;
        return true;
    }
    void End(uint64_t, qdl::FetchError e) override {
        std::lock_guard<std::mutex> held(lock);
        result = e;
        ended = true;
        // Notified with the lock still held, so that Wait cannot return and let the loop destroy
        // the sink while this call is using the condition variable.
        changed.notify_all();
    }
    void Release() override {
        std::lock_guard<std::mutex> held(lock);
        released = true;
        changed.notify_all();
    }
    // The fetcher may hold its reference a little beyond End.
    void Wait() {
        std::unique_lock<std::mutex> held(lock);
        // Both flags are needed, in whichever order they come; testing them first also covers
        // callbacks that ran before the wait began.
        changed.wait(held, [this] { return ended && released; });
    }
    uint64_t bytes = 0;
    qdl::FetchError result = qdl::FETCH_ERR_FAILURE;
    qdl::FetchError slot = qdl::FETCH_OK;
    bool ended = false, released = false;
    std::mutex lock;
    std::condition_variable changed;
};

void BM_HttpsFetch(benchmark::State& state) {
    Server& server = TheServer();
    if (server.url.empty()) return state.SkipWithError("no nginx");
    std::shared_ptr<qdl::Network> network;
    if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != qdl::NET_OK)
        return state.SkipWithError("no network");
    qdl::Dispatcher* dispatcher = network->GetDispatcher();
    // Runs the dispatcher's work until RunOne returns false.
    std::thread thread([dispatcher] {
        while (dispatcher->RunOne()) {
        }
    });
    // Runs f on the dispatcher's thread and blocks until it has finished. The action refers to
    // locals of this call, so returning earlier would leave it with dangling references. Calling
    // it from the dispatcher's own thread would deadlock.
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
    std::shared_ptr<qdl::Network> tls;
    qdl::TLSNetworkParams tlsParams;
    // Each layer is handed a raw pointer to the one below, so the shared pointers here must
    // outlive the layers above them, which fixes the teardown order: fetcher, TLS network, plain
    // network.
    tlsParams.network = network.get();
    qdl::CreateTLSNetwork(&tls, tlsParams);
    std::shared_ptr<qdl::Fetcher> fetcher;
    qdl::HTTPFetcherParams params;
    params.network = tls.get();
    params.statFile.clear();
    on([&] { qdl::CreateHTTPFetcher(&fetcher, params); });
    qdl::FetchRequest request;
    request.type = qdl::FETCH_REQ_GET;
    request.resource.url = qdl::URL(server.url.c_str());
    const double before = CpuSeconds();
    bool failed = false;
    for (auto _ : state) {
        Discard sink;
        on([&] { fetcher->Fetch(request, &sink, sink.slot, qdl::Action()); });
        sink.Wait();
        // The length is compared too, so a short body reported as a success still fails the run.
        if (sink.result != qdl::FETCH_OK || sink.bytes != BodySize()) {
            failed = true;
            // Leaves the loop instead of returning: the thread is still joinable, and destroying
            // it in that state would terminate the program.
            break;
        }
    }
    if (!failed) ReportCpu(state, before);
    // Taken down on the dispatcher's thread, the fetcher before the network it uses.
    on([&] {
        fetcher->Shutdown();
        fetcher.reset();
        tls.reset();
    });
    network->ShutdownAndWait();
    thread.join();
    if (failed) state.SkipWithError("fetch failed");
}

void BM_HttpsFetch_Baseline(benchmark::State& state) {
    Server& server = TheServer();
    if (server.url.empty()) return state.SkipWithError("no nginx");
    // With -f an HTTP error gives a non-zero exit status, so an error page is not timed as a
    // download.
    const std::string command = "curl -s -f --cacert '" + server.ca + "' -o /dev/null '" + server.url + "'";
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed or is missing");
    }
    ReportCpu(state, before, RUSAGE_CHILDREN);
}

// Wall time is used because the work happens on another thread or in a child process, which the
// benchmark thread's own CPU clock does not see.
BENCHMARK(BM_HttpsFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsFetch_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

THALGRIM_BENCH_MAIN();
