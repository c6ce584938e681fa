// The telemetry sink: one telemetry message in an envelope.
//
// INTERIM until the telemetry envelope and its sink land: the message is taken and nothing is
// sent; its Dispatch does nothing.
#pragma once

#include "analytics/sink.h"

namespace google::protobuf {
class Message;
}

namespace qdp::analytics {

class SinkTelemetry : public Sink {
public:
    SinkTelemetry() = default;
    void CreateEnvelope(bool first, bool second, bool third);
    void SetMessage(const google::protobuf::Message& message);
    bool HasMessage() const { return hasMessage_; }

private:
    bool hasMessage_ = false;
};

}  // namespace qdp::analytics
