// The URL transport downloading a large body over loopback, against the curl command-line tool
// fetching the same URL from the same server (output discarded), and against libcurl in this
// process (one easy handle, a write callback that discards). Each reports its page faults per
// download ("faults": minor and major, of this process or, for the tool, of the child).
// 16 MiB by default, to keep the brief run short; THALGRIM_BENCH_URL_MIB=N downloads N MiB and
// THALGRIM_BENCH_URL_GIB=1 one GiB.
#include <curl/curl.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_common.h"
#include "foundation/url_transport.h"
#include "platform/testing_http/loopback_http_server.h"
#include "testing/world.h"

namespace {

// The GiB variable wins over the MiB one, and any positive value of it means exactly one GiB. The
// environment is read on each call, so it must not change during the run: the server's reply is
// sized once, and the totals are compared with later calls.
uint64_t BodySize() {
    const char* gib = std::getenv("THALGRIM_BENCH_URL_GIB");
    if (gib != nullptr && std::atoi(gib) > 0) return uint64_t{1} << 30;
    const char* mib = std::getenv("THALGRIM_BENCH_URL_MIB");
    if (mib != nullptr && std::atoi(mib) > 0) return uint64_t(std::atoi(mib)) << 20;
    return uint64_t{16} << 20;
}

// A running total since the process began, so callers subtract an earlier reading. For
// RUSAGE_CHILDREN it includes only children that have been waited for, as std::system does.
long Faults(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Page faults per iteration, as a counter of the benchmark.
void ReportFaults(benchmark::State& state, long before, int who) {
    // Needs the final iteration count, hence the call after the loop: 4500 faults over 3 downloads
    // report as 1500.
    state.counters["faults"] = benchmark::Counter(double(Faults(who) - before) / double(state.iterations()));
}

// The world is declared before the server, so it is constructed first and destroyed last. The URL
// stays empty when the server does not start, and the benchmarks skip on that.
struct Peer {
    thalgrim::testing::ScopedWorld world;
    platform::testing_http::LoopbackHttpServer server;
    std::string url;
    Peer() {
        platform::testing_http::Reply reply;
        reply.syntheticSize = BodySize();
        server.Serve("/large", reply);
        // The port is asked for only once the server has started.
        if (server.Start()) url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/large";
    }
};

// Created on first use and shared by the three benchmarks, which call it before their first fault
// reading so that its set-up is not counted.
Peer& ThePeer() {
    static Peer peer;
    return peer;
}

// Counts the body and lets the benchmark block until the transfer completes. The count has no lock
// of its own and is to be read after Wait.
class Discard : public Velmora::URL::DownloadCallback {
public:
    bool OnData(const void*, uint32_t length) override {
        bytes += length;
        return true;
    }
    void OnComplete(Velmora::URL::DownloadResult r) override {
        std::lock_guard<std::mutex> held(lock);
        result = r;
        finished = true;
        // Notified under the lock, so the waiter cannot return and destroy this object before the
        // call is done.
        done.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> held(lock);
        done.wait(held, [this] { return finished; });
    }
    uint64_t bytes = 0;
    Velmora::URL::DownloadResult result = Velmora::URL::URL_RESULT_FAILED;
    bool finished = false;
    std::mutex lock;
    std::condition_variable done;
};

void BM_UrlTransportDownload(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (peer.url.empty()) return state.SkipWithError("no loopback server");
    const long before = Faults(RUSAGE_SELF);
    for (auto _ : state) {
        // A new sink for each download starts with a zero count and an unfinished state.
        Discard sink;
        // A request that was not accepted returns before Wait, which ends only with a call to
        // OnComplete.
        if (!Velmora::URL::SendRequest(peer.url.c_str(), &sink)) return state.SkipWithError("not sent");
        sink.Wait();
        if (sink.result != Velmora::URL::URL_RESULT_OK || sink.bytes != BodySize())
            return state.SkipWithError("download failed");
    }
    ReportFaults(state, before, RUSAGE_SELF);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

void BM_UrlTransportDownload_Baseline(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (peer.url.empty()) return state.SkipWithError("no loopback server");
    const std::string command = "curl -s -f -o /dev/null '" + peer.url + "'";
    const long before = Faults(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed or is missing");
    }
    ReportFaults(state, before, RUSAGE_CHILDREN);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// Has to return the full size it was given; libcurl takes any other number as a write error and
// aborts the transfer.
size_t CountBytes(char*, size_t size, size_t count, void* total) {
    *static_cast<uint64_t*>(total) += size * count;
    return size * count;
}

void BM_UrlTransportDownload_BaselineLibcurl(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (peer.url.empty()) return state.SkipWithError("no loopback server");
    // One handle serves all iterations, so libcurl can keep its connection open between downloads,
    // while the command-line tool starts afresh each time.
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return state.SkipWithError("no libcurl handle");
    uint64_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, peer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CountBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    // Turns HTTP statuses of 400 and above into an error, as -f does for the tool.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals, which are unsafe in a process with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const long before = Faults(RUSAGE_SELF);
    for (auto _ : state) {
        // The callback only adds, so the total must be cleared before each transfer for the size
        // check to hold.
        bytes = 0;
        if (curl_easy_perform(easy) != CURLE_OK || bytes != BodySize()) {
            state.SkipWithError("libcurl download failed");
            // Breaks instead of returning, so that the handle is still cleaned up below.
            break;
        }
    }
    ReportFaults(state, before, RUSAGE_SELF);
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// A fixed count keeps large bodies from being repeated many times. Wall time is used because a
// transfer is largely waiting, or runs in a child process.
BENCHMARK(BM_UrlTransportDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UrlTransportDownload_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UrlTransportDownload_BaselineLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

THALGRIM_BENCH_MAIN()
