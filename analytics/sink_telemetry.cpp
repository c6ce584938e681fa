#include "analytics/sink_telemetry.h"

namespace qdp::analytics {

void SinkTelemetry::CreateEnvelope(bool, bool, bool) {}

void SinkTelemetry::SetMessage(const google::protobuf::Message&) { hasMessage_ = true; }

}  // namespace qdp::analytics
