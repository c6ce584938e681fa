/*
 * Fans one event out to its sinks. Sinks are added first, each setter then forwards to the sinks
 * held at that moment, and the destructor passes them the processor of the analytics instance. The
 * instance is looked up anew on every add and again at the end, so what happens depends on whether
 * it exists at those moments. The process-wide event header also lives here and is put to its
 * defaults during static initialization.
 */
#include "analytics/logger.h"

#include "analytics/analytics_manager.h"
#include "analytics/bootstrapper_events.h"
#include "analytics/log_sources.h"

namespace qdp::analytics {

namespace {

// Being constexpr, the sources are ready before any dynamic initializer runs, so they can be used
// from one.
constexpr qdra::log::LogSource g_analyticsLog("Analytics");
constexpr qdra::log::LogSource g_measurementLog("Analytics_MP");
// Exists for the event processor; nothing writes to it.
[[maybe_unused]] constexpr qdra::log::LogSource g_processorLog("AnalyticsEventProcessor");

// Null entries may be in the list; this check is what lets the callers take a plain reference.
template <class Call>
void ForEachSink(const std::vector<std::shared_ptr<Sink>>& sinks, Call call) {
    for (const auto& sink : sinks) {
        if (sink) call(*sink);
    }
}

}  // namespace

const qdra::log::LogSource& AnalyticsLog() { return g_analyticsLog; }
const qdra::log::LogSource& MeasurementLog() { return g_measurementLog; }

Logger::~Logger() {
    if (sinks_.empty()) {
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_WARNING) << "No sinks available for dispatch";
        return;
    }
    if (Analytics* instance = CurrentAnalytics()) {
        ForEachSink(sinks_, [instance](Sink& sink) { sink.Dispatch(*instance->processor); });
    }
}

Logger& Logger::AddSinkType(const std::string& type) {
    Analytics* instance = CurrentAnalytics();
    if (!instance) return *this;
    std::shared_ptr<Sink> sink = instance->sinkTypes->Create(type);
    if (!sink) {
        // The type is escaped so that a line break in it cannot split the log line.
        QDRA_LOG(AnalyticsLog(), qdra::log::LEVEL_ERROR)
            << "Unable to set sink type on logger, sink type unknown. type=" << qdra::log::EscapeOutsideText(type);
        return *this;
    }
    AddSink(std::move(sink));
    return *this;
}

void Logger::AddSink(std::shared_ptr<Sink> sink) {
    // Options are handed over only here, so a sink added while no instance exists keeps its own.
    if (Analytics* instance = CurrentAnalytics()) {
        if (sink) sink->SetOptions(instance->options);
    }
    sinks_.push_back(std::move(sink));
}

Logger& Logger::SetType(const std::string& type) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetType(type); });
    return *this;
}

Logger& Logger::SetIntField(const IntField& field) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetIntField(field); });
    return *this;
}

Logger& Logger::SetInt64Field(const Int64Field& field) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetInt64Field(field); });
    return *this;
}

Logger& Logger::SetBoolField(const BoolField& field) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetBoolField(field); });
    return *this;
}

Logger& Logger::SetStringField(const StringField& field) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetStringField(field); });
    return *this;
}

Logger& Logger::SetCustomVariables(const CustomVariables& variables) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetCustomVariables(variables); });
    return *this;
}

Logger& Logger::SetHeader(const EventHeader& header) {
    ForEachSink(sinks_, [&](Sink& sink) { sink.SetHeader(header); });
    return *this;
}

}  // namespace qdp::analytics

namespace Bootstrapper::Analytics {

namespace {

struct HeaderReset {
    HeaderReset() { ResetEventHeader(); }
};

}  // namespace

// A function-local static is built on first use, so a static initializer in another file can call
// this at any time. It takes no lock; that is left to the caller.
qdp::analytics::EventHeader& EventHeaderStorage() {
    static qdp::analytics::EventHeader header;
    return header;
}

qdp::analytics::EventHeader GetEventHeader() {
    // The session start writes the header on the worker thread while the GUI thread may copy it.
    std::lock_guard<std::mutex> guard(StateLock());
    return EventHeaderStorage();
}

// Takes no lock itself, so once other threads use the header the caller must hold StateLock().
void ResetEventHeader() { EventHeaderStorage() = qdp::analytics::EventHeader(); }

namespace {
const HeaderReset g_headerReset;
}

}  // namespace Bootstrapper::Analytics
