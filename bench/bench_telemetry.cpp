// A telemetry record on the thread that emits it (a download thread, under the diagnostics
// lock): the registry's split and dispatch, the parser, the envelope and the request of the
// telemetry sink, against the least the same message costs by hand: the fields found with
// string searches, set on the message directly, wrapped and serialized.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "analytics/analytics_manager.h"
#include "analytics/http_request.h"
#include "analytics/sink_telemetry.h"
#include "bench/bench_common.h"
#include "vesp-telemetry/proto/TruncatedError.pb.h"
#include "vesp-telemetry/proto/telemetry_envelope.pb.h"
#include "vesp-telemetry/src/MessageParserRegistry.h"

namespace {

const std::string kRecord =
    "level=ERROR|subsystem=qdl_downloader|source=http_fetcher.cpp|line=412|error=truncated|status=404|"
    "addr=10.0.0.1|host=cdn.example|path=/tpr/thalgrim/data/ab/cd/abcdef0123456789";

// Takes what the sink hands over and drops it, as a queue that is drained elsewhere would.
class DroppingProcessor : public qdp::analytics::RequestProcessor {
public:
    void Post(std::function<void()> closure) override { benchmark::DoNotOptimize(closure); }
    std::shared_ptr<qdp::analytics::http::Request> CreateRequest(const std::string& url, int32_t method) override {
        return std::make_shared<qdp::analytics::http::AnalyticsRequest>(url, method);
    }
};

void BM_TelemetryRecord(benchmark::State& state) {
    DroppingProcessor processor;
    const vesp::MessageParserRegistry registry(
        [&processor](const google::protobuf::MessageLite& message) {
            qdp::analytics::SinkTelemetry sink;
            sink.CreateEnvelope();
            sink.SetMessage(message);
            sink.Dispatch(processor);
        },
        "product=bts");
    for (auto _ : state) registry.HandleRecord(kRecord);
}

std::string Value(const std::string& record, const std::string& key) {
    const size_t at = record.find("|" + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size() + 2;
    return record.substr(start, record.find('|', start) - start);
}

void BM_TelemetryRecord_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        Velmora::Telemetry::Distribution::Vesp::TruncatedError message;
        message.set_status(std::atoi(Value(kRecord, "status").c_str()));
        message.set_addr(Value(kRecord, "addr"));
        message.set_host(Value(kRecord, "host"));
        message.set_path(Value(kRecord, "path"));
        message.set_product("bts");
        Velmora::Telemetry::Envelope envelope;
        envelope.set_package("Velmora.Telemetry.Distribution.Vesp");
        envelope.set_name("TruncatedError");
        envelope.set_payload(message.SerializeAsString());
        envelope.mutable_context()->mutable_program()->set_area("dist");
        envelope.mutable_context()->mutable_program()->set_product("bts");
        auto request = std::make_shared<qdp::analytics::http::AnalyticsRequest>("https://t.example/data", qdp::analytics::HTTP_POST);
        const std::string body = envelope.SerializeAsString();
        request->SetBody(body.data(), body.size(), "application/octet-stream");
        benchmark::DoNotOptimize(request);
    }
}

}  // namespace

BENCHMARK(BM_TelemetryRecord);
BENCHMARK(BM_TelemetryRecord_Baseline);

THALGRIM_BENCH_MAIN();
