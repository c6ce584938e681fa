// The network library's hot paths against their baselines: the chunked decoder, which copies
// each payload byte once, against a plain memcpy of the same payload (16 KiB chunks, the body fed
// in the fetcher's 64 KiB receives); host selection, run for every fetch, against a bare scan for
// the fastest usable host of the same servers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_dl2/async/standard_dispatcher.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/fetcher/chunked_decoder.h"
#include "qdl_dl2/net/resolver.h"

namespace {

// The payload is 64 chunks of 16384 bytes, 1 MiB in all, and both decode benchmarks report their
// throughput against that size.
constexpr size_t kChunkSize = 16384;
constexpr size_t kChunks = 64;
constexpr size_t kReceiveSize = 65536;

// Holds the same bytes twice: `payload` plain, and `coded` in HTTP chunked framing. The decoder
// reads the second and the memcpy baseline the first.
struct Body {
    std::string coded;
    std::vector<char> payload;

    Body() : payload(kChunkSize * kChunks) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
        char line[32];
        for (size_t c = 0; c < kChunks; ++c) {
            // The chunk size line is hexadecimal, so 16384 becomes "4000" and CRLF, 6 bytes. With
            // the CRLF after the data a chunk takes 16392 bytes, so 64 KiB receives don't line up
            // with chunks: the first one ends inside the fourth chunk's data.
            std::snprintf(line, sizeof line, "%zx\r\n", kChunkSize);
            coded += line;
            coded.append(payload.data() + c * kChunkSize, kChunkSize);
            coded += "\r\n";
        }
        // A zero-length chunk and an empty trailer end the coding; this is what lets the decoder
        // report that it is done.
        coded += "0\r\n\r\n";
    }
};

// Built on first use and then shared read-only, so neither benchmark times the construction.
const Body& TheBody() {
    static const Body body;
    return body;
}

void BM_ChunkedDecode(benchmark::State& state) {
    const Body& body = TheBody();
    std::vector<char> out(body.payload.size());
    for (auto _ : state) {
        // A decoder carries its progress through one body, so each iteration needs a fresh one.
        qdl::HTTPChunkedDecoder decoder;
        size_t at = 0, produced = 0;
        while (!decoder.IsDone() && at < body.coded.size()) {
            size_t inSize = std::min(kReceiveSize, body.coded.size() - at);
            size_t outSize = out.size() - produced;
            // Both sizes go in as the room available and come back as the bytes consumed and
            // produced, which is why the positions below advance by them and not by the amounts
            // offered.
            if (!decoder.Decode(body.coded.data() + at, &inSize, out.data() + produced, &outSize, false)) {
                state.SkipWithError("decode failed");
                return;
            }
            at += inSize;
            produced += outSize;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts payload bytes, not the slightly longer coded text, so the rate compares directly with
    // the baseline's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.payload.size()));
}
BENCHMARK(BM_ChunkedDecode);

void BM_ChunkedDecode_Baseline(benchmark::State& state) {
    const Body& body = TheBody();
    std::vector<char> out(body.payload.size());
    for (auto _ : state) {
        for (size_t at = 0; at < body.payload.size(); at += kChunkSize) std::memcpy(out.data() + at, body.payload.data() + at, kChunkSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.payload.size()));
}
BENCHMARK(BM_ChunkedDecode_Baseline);

// Every host name gives two addresses on the third byte of its index.
class TwoAddressResolver : public qdl::NetworkResolver {
public:
    explicit TwoAddressResolver(std::shared_ptr<qdl::Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
    void SetDispatcher(const std::shared_ptr<qdl::Dispatcher>&) override {}
    void Resolve(const qdl::ResolveRequest& request, qdl::ResolvedAddressList* list, qdl::NetError* result,
                 qdl::Action&& done) override {
        for (uint8_t last = 1; last <= 2; ++last) {
            qdl::NetAddress address;
            address.family = qdl::NET_ADDR_INET4;
            address.address[0] = 127;
            address.address[2] = static_cast<uint8_t>(request.host[0]);
            address.address[3] = last;
            address.port = 80;
            list->push_back({address, std::string()});
        }
        *result = qdl::NET_OK;
        // The completion is queued, not called from here, so a caller sees the result only once
        // the dispatcher is polled.
        m_dispatcher->Post(std::move(done));
    }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

private:
    std::shared_ptr<qdl::Dispatcher> m_dispatcher;
};

// Four servers of two measured hosts each, as a content set usually is.
struct Servers {
    std::shared_ptr<qdl::StandardDispatcher> dispatcher = std::make_shared<qdl::StandardDispatcher>();
    // Passed to the set by address; being declared before `set`, it is destroyed after it.
    qdl::PenaltyParams penalty;
    std::shared_ptr<qdl::StandardDownloadServerSet> set;
    std::vector<qdl::detail::DlHostInfo*> hosts;
    qdl::DownloadRequest request;
    const uint64_t now = 1000000000000ull;

    Servers() {
        qdl::StandardDownloadServerSetParams params;
        params.dispatcher = dispatcher;
        params.resolver = std::make_shared<TwoAddressResolver>(dispatcher);
        params.penaltyParams = &penalty;
        set = std::make_shared<qdl::StandardDownloadServerSet>(params);
        for (const char* url : {"http://a.test", "http://b.test", "http://c.test", "http://d.test"}) {
            qdl::ServerParams server;
            server.url = qdl::URL(url);
            set->AddServer(server);
        }
        // Runs the queued resolver completions until none are left, because the loop below needs
        // the host lists filled.
        while (dispatcher->Poll()) {
        }
        double rate = 1000.0;
        for (const auto& server : set->Servers()) {
            for (auto& host : server->hosts) {
                // Each host gets a distinct rate, rising by 250 in list order: eight hosts run
                // from 1000 to 2750. The last one is therefore the single fastest, which both
                // benchmarks check for.
                host.meter.elapsed = 3000000000;
                // The update time equals the `now` given to the selection, so no measurement has
                // any age.
                host.meter.rate = rate;
                host.meter.lastUpdate = now;
                rate += 250.0;
                // These pointers refer into the set's own host lists and stay good only while
                // those lists are not changed.
                hosts.push_back(&host);
            }
        }
        request.path = qdl::URL::FromPath("data/ab/cd/abcdef0123456789");
        request.size = 4096;
    }
};

Servers& TheServers() {
    static Servers servers;
    return servers;
}

void BM_SelectHosts(benchmark::State& state) {
    Servers& servers = TheServers();
    // Its four slots match the 4 passed to the selection.
    qdl::detail::DlHostInfo* out[4];
    uint32_t count = 0, total = 0;
    for (auto _ : state) {
        servers.set->SelectHosts(servers.request, servers.now, out, &count, &total, 4, false, nullptr, 0);
        benchmark::DoNotOptimize(out[0]);
    }
    // Checked once after the timed loop, on the last iteration's result: exactly one host, the
    // 2750 one.
    if (count != 1 || out[0] != servers.hosts.back()) state.SkipWithError("not the fastest host");
}
BENCHMARK(BM_SelectHosts);

// The least any selection does: one pass over the hosts for the usable one of the highest rate.
void BM_SelectHosts_Baseline(benchmark::State& state) {
    Servers& servers = TheServers();
    qdl::detail::DlHostInfo* best = nullptr;
    for (auto _ : state) {
        best = nullptr;
        for (qdl::detail::DlHostInfo* host : servers.hosts) {
            // The first usable host with at most 3 active fetches is taken, then replaced by any
            // such host that is at least as fast, so a tie goes to the later one.
            if (host->usable && host->activeFetches <= 3 && (!best || host->meter.rate >= best->meter.rate)) best = host;
        }
        benchmark::DoNotOptimize(best);
    }
    if (best != servers.hosts.back()) state.SkipWithError("not the fastest host");
}
BENCHMARK(BM_SelectHosts_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
