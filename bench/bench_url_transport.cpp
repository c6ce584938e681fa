// The URL transport downloading a large body over loopback, against the curl command-line tool
// fetching the same URL from the same server (output discarded). 256 MiB by default, to keep the
// brief run short; THALGRIM_BENCH_URL_GIB=1 downloads 1 GiB.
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

uint64_t BodySize() {
    const char* gib = std::getenv("THALGRIM_BENCH_URL_GIB");
    return gib != nullptr && std::atoi(gib) > 0 ? (uint64_t{1} << 30) : (uint64_t{256} << 20);
}

struct Peer {
    thalgrim::testing::ScopedWorld world;
    platform::testing_http::LoopbackHttpServer server;
    std::string url;
    Peer() {
        platform::testing_http::Reply reply;
        reply.syntheticSize = BodySize();
        server.Serve("/large", reply);
        if (server.Start()) url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/large";
    }
};

Peer& ThePeer() {
    static Peer peer;
    return peer;
}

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
    for (auto _ : state) {
        Discard sink;
        if (!Velmora::URL::SendRequest(peer.url.c_str(), &sink)) return state.SkipWithError("not sent");
        sink.Wait();
        if (sink.result != Velmora::URL::URL_RESULT_OK || sink.bytes != BodySize())
            return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

void BM_UrlTransportDownload_Baseline(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (peer.url.empty()) return state.SkipWithError("no loopback server");
    const std::string command = "curl -s -f -o /dev/null '" + peer.url + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed or is missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

BENCHMARK(BM_UrlTransportDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UrlTransportDownload_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

THALGRIM_BENCH_MAIN()
