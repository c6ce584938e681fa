// An analytics event on the thread that reports it (the GUI thread for page views): the Logger,
// the measurement-protocol sink's validation and payload, the request and the posted closure,
// against the least a hand-written hit costs: the same parameters percent-encoded by libcurl and
// appended to one string.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>

#include "analytics/analytics_manager.h"
#include "analytics/http_request.h"
#include "analytics/sink_mp.h"
#include "bench/bench_common.h"

namespace {

// Takes what the sink hands over and drops it, as a queue that is drained elsewhere would.
class DroppingProcessor : public qdp::analytics::RequestProcessor {
public:
    void Post(std::function<void()> closure) override { benchmark::DoNotOptimize(closure); }
    std::shared_ptr<qdp::analytics::http::Request> CreateRequest(const std::string& url, int32_t method) override {
        return std::make_shared<qdp::analytics::http::AnalyticsRequest>(url, method);
    }
};

qdp::analytics::EventHeader Header() {
    qdp::analytics::EventHeader header;
    header.clientId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    header.applicationVersion = "1.15.0.2916";
    header.locale = "enUS";
    header.region = "eu";
    return header;
}

void BM_PageviewEvent(benchmark::State& state) {
    const qdp::analytics::SinkMP::Config config{"UA-1", "host.example", "/APP/bootstrapper", "http://127.0.0.1:9/collect"};
    const qdp::analytics::EventHeader header = Header();
    DroppingProcessor processor;
    for (auto _ : state) {
        qdp::analytics::SinkMP sink(config);
        sink.SetType("pageview");
        sink.SetStringField({"pageview", "/install/language-selection/"});
        sink.SetStringField({"dimension3", "first run"});
        sink.SetHeader(header);
        sink.Dispatch(processor);
    }
}
BENCHMARK(BM_PageviewEvent);

std::string Escaped(CURL* curl, const std::string& text) {
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

void BM_PageviewEvent_Baseline(benchmark::State& state) {
    const qdp::analytics::EventHeader header = Header();
    CURL* curl = curl_easy_init();
    unsigned counter = 1;
    for (auto _ : state) {
        std::string body = "v=1&tid=" + Escaped(curl, "UA-1") + "&cid=" + Escaped(curl, header.clientId) +
                           "&z=" + std::to_string(counter++) + "&an=" + Escaped(curl, "/APP/bootstrapper") +
                           "&av=" + Escaped(curl, header.applicationVersion) + "&ul=" + Escaped(curl, header.locale) +
                           "&cd3=" + Escaped(curl, "first run") + "&t=pageview&dh=" + Escaped(curl, header.region) +
                           "." + Escaped(curl, "host.example") + "&dp=" + Escaped(curl, "/install/language-selection/");
        auto copy = std::make_shared<std::string>(std::move(body));
        benchmark::DoNotOptimize(copy);
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_PageviewEvent_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN();
