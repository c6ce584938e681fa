#include "analytics/analytics_manager.h"

#include <atomic>

namespace qdp::analytics {

namespace {
std::atomic<AnalyticsManager*> g_current{nullptr};
}

AnalyticsManager::AnalyticsManager() { g_current.store(this); }

AnalyticsManager::~AnalyticsManager() {
    AnalyticsManager* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

AnalyticsManager* AnalyticsManager::Current() { return g_current.load(); }

void SinkTelemetry::CreateEnvelope(bool, bool, bool) {}

void SinkTelemetry::SetMessage(const google::protobuf::Message&) { hasMessage_ = true; }

void Logger::AddSink(std::unique_ptr<Sink> sink) {
    if (sink) sinks_.push_back(std::move(sink));
}

// No transport exists in this build: the event is dropped with its sinks.
Logger::~Logger() = default;

}  // namespace qdp::analytics

namespace vesp {

MessageParserRegistry::MessageParserRegistry(SendCallback send, std::string context)
    : send_(std::move(send)), context_(std::move(context)) {}

MessageParserRegistry::~MessageParserRegistry() = default;

bool MessageParserRegistry::HandleRecord(const std::string&) {
    ++recordsSeen_;
    return false;
}

}  // namespace vesp
