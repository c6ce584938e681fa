/*
 * Turns a protobuf message into a POST in two steps: SetMessage fills the envelope, then Dispatch
 * adds the program context, serializes the whole and hands the request to the processor. The
 * outcome is logged later, from the callback of the posted work. SendTelemetryMessage runs the
 * whole sequence for one message through a short-lived Logger. The base URL is process-wide state
 * behind a mutex, and Dispatch reads it once per request.
 */
#include "analytics/sink_telemetry.h"

#include <mutex>

#include "analytics/analytics_manager.h"
#include "analytics/log_sources.h"
#include "analytics/logger.h"
#include "vesp-telemetry/proto/telemetry_envelope.pb.h"

namespace qdp::analytics {

namespace {

constexpr const char* kDataPath = "/data";
constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kProgramArea = "dist";
// The setup's own product code, also for the records of the agent's update.
constexpr const char* kProgramProduct = "bts";

// A function-local static is built on first use, so a caller running during static initialization
// still finds the lock ready; BaseUrl() relies on the same rule.
std::mutex& BaseUrlLock() {
    static std::mutex lock;
    return lock;
}

std::string& BaseUrl() {
    static std::string url = THALGRIM_TELEMETRY_URL;
    return url;
}

// "Bootstrapper" and the version with nothing between: the ingestion service's own form, which
// replaces the default user agent of the other analytics requests.
const std::string& TelemetryUserAgent() {
    static const std::string agent = std::string("Bootstrapper") + THALGRIM_SETUP_VERSION;
    return agent;
}

}  // namespace

std::string TelemetryBaseUrl() {
    std::lock_guard<std::mutex> guard(BaseUrlLock());
    // Returns a copy made while the lock is held; a reference would let callers read the string
    // during a replacement.
    return BaseUrl();
}

void SetTelemetryBaseUrl(const std::string& url) {
    std::lock_guard<std::mutex> guard(BaseUrlLock());
    BaseUrl() = url;
}

SinkTelemetry::SinkTelemetry() = default;
// Defined here because unique_ptr needs the complete Envelope type to delete it, and the header
// only declares that type.
SinkTelemetry::~SinkTelemetry() = default;

void SinkTelemetry::CreateEnvelope() { envelope_ = std::make_unique<Velmora::Telemetry::Envelope>(); }

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& message) {
    if (!envelope_) CreateEnvelope();
    if (!message.IsInitialized()) return;
    const std::string type = message.GetTypeName();
    const size_t dot = type.rfind('.');
    const std::string name = dot == std::string::npos ? type : type.substr(dot + 1);
    envelope_->set_package(dot == std::string::npos ? std::string() : type.substr(0, dot));
    envelope_->set_name(name);
    std::string payload;
    if (!message.SerializeToString(&payload)) {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG) << "Unable to serialize message: " << name;
        return;
    }
    envelope_->set_payload(std::move(payload));
}

void SinkTelemetry::Dispatch(RequestProcessor& processor) {
    // Leaves before the context is added, so a disabled sink's envelope keeps only what SetMessage
    // stored.
    if (!options_.enabled) return;
    if (!envelope_) CreateEnvelope();
    Velmora::Telemetry::Context_ProgramInfo* program = envelope_->mutable_context()->mutable_program();
    program->set_area(kProgramArea);
    program->set_product(kProgramProduct);
    // Only the package goes into the log lines as the type, so messages of one package read alike
    // there.
    const std::string type = envelope_->package();
    std::string body;
    if (!envelope_->SerializeToString(&body)) {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG) << "Telemetry envelope invalid for message: " << type;
        return;
    }
    // Plain concatenation: a base that ends in '/' yields "//data". Replacing the base URL later
    // does not touch this request.
    const std::string url = TelemetryBaseUrl() + kDataPath;
    std::shared_ptr<http::Request> request = processor.CreateRequest(url, HTTP_POST);
    if (!request) return;
    request->DisableRedirects();
    request->SetHeader("User-Agent", TelemetryUserAgent());
    request->SetBody(body.data(), body.size(), kContentType);
    // The request counts as sent once it has gone out; one the TLS layer refused, or that could
    // not be made at all, is a warning instead.
    const http::ResponseCallback tracked = options_.trackResponse ? ResponseLogCallback(type, url) : nullptr;
    // Captures by value, because the callback runs from posted work that can outlast this call and
    // the sink.
    const http::ResponseCallback callback = [type, url, tracked](const std::shared_ptr<const http::Response>& response) {
        const int failure = response ? response->GetTransferError() : 0;
        if (failure != 0) {
            QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_WARNING)
                << (http::IsTlsRefusal(failure) ? "Analytics request refused by TLS, not sent. type="
                                                : "Analytics request could not be sent. type=")
                << type << ", url=" << qdra::log::EscapeOutsideText(url) << ", transfer error=" << failure;
            return;
        }
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_DEBUG) << "Analytics request sent. type=" << type;
        if (tracked) tracked(response);
    };
    // The copied shared_ptr keeps the request alive until the posted work has run.
    processor.Post([request, callback] { request->Execute(callback); });
}

void SendTelemetryMessage(const google::protobuf::MessageLite& message) {
    auto sink = std::make_shared<SinkTelemetry>();
    sink->CreateEnvelope();
    SinkOptions options;
    options.enabled = true;
    options.logPayload = false;
    options.trackResponse = false;
    sink->SetOptions(options);
    sink->SetMessage(message);
    Logger logger;
    logger.AddSink(std::move(sink));
}

}  // namespace qdp::analytics
