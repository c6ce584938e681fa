// The telemetry sink: one telemetry message wrapped in a Velmora.Telemetry.Envelope (the sender's
// context, the message's type name as package and name, its encoding as the payload) and POSTed
// over HTTPS to "<telemetry base URL>/data" on the "Analytics" thread. No batching and no retry:
// a message whose request fails is lost.
#pragma once

#include <memory>
#include <string>

#include "analytics/sink.h"

namespace google::protobuf {
class MessageLite;
}
namespace Velmora::Telemetry {
class Envelope;
}

namespace qdp::analytics {

// The telemetry ingestion service's base URL (HTTPS, no path); THALGRIM_TELEMETRY_URL unless
// replaced in-process (tests, the demo).
std::string TelemetryBaseUrl();
void SetTelemetryBaseUrl(const std::string& url);

class SinkTelemetry : public Sink {
public:
    SinkTelemetry();
    ~SinkTelemetry() override;
    SinkTelemetry(const SinkTelemetry&) = delete;
    SinkTelemetry& operator=(const SinkTelemetry&) = delete;

    // A fresh, empty envelope; the creator calls it first.
    void CreateEnvelope();
    // Splits the message's type name at its last '.' into the envelope's package and name (both
    // present, either may be empty) and stores its encoding as the payload. A message that is
    // not initialized leaves the envelope unchanged; one that cannot be serialized leaves the
    // payload absent and writes a debug line.
    void SetMessage(const google::protobuf::MessageLite& message);
    void SetOptions(const SinkOptions& options) override { options_ = options; }
    // When enabled: the context block ("dist", "bts"), the envelope serialized, and its POST
    // posted to the processor. Never waits for the network.
    void Dispatch(RequestProcessor& processor) override;

    // The envelope being built; null before CreateEnvelope.
    const Velmora::Telemetry::Envelope* Envelope() const { return envelope_.get(); }

private:
    std::unique_ptr<Velmora::Telemetry::Envelope> envelope_;
    SinkOptions options_;
};

// The telemetry send callback of the bootstrap application: one sink for the message (enabled,
// no payload logging, no response tracking), added to a Logger that ends at once and so
// dispatches it while an analytics instance exists. Keeps no reference to the message.
void SendTelemetryMessage(const google::protobuf::MessageLite& message);

}  // namespace qdp::analytics
