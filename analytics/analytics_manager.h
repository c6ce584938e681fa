// The analytics manager, its events and sinks, and the telemetry parser registry, as the worker
// uses them.
//
// INTERIM until the analytics subsystem lands: this build has no analytics transport, so nothing
// is ever sent. A logger dispatches to no endpoint and the parser registry recognises no record.
// The names and ownership are the real ones, so the worker's code does not change when the real
// classes replace these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qdp::analytics {

// The instance through which analytics loggers dispatch; held by the worker for its lifetime.
class AnalyticsManager {
public:
    AnalyticsManager();
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;
    // The manager made last and still alive, or null.
    static AnalyticsManager* Current();
};

class Sink {
public:
    virtual ~Sink() = default;
};

// A telemetry sink carrying one message in an envelope.
class SinkTelemetry : public Sink {
public:
    SinkTelemetry() = default;
    void CreateEnvelope(bool first, bool second, bool third);
    void SetMessage(const google::protobuf::Message& message);
    bool HasMessage() const { return hasMessage_; }

private:
    bool hasMessage_ = false;
};

// One analytics event; dispatches to its sinks when destroyed. In this build dispatching sends
// nothing.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    void AddSink(std::unique_ptr<Sink> sink);

private:
    std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace qdp::analytics

namespace vesp {

// Turns structured "analytic" diagnostics records into telemetry messages for one product
// ("product=bts" or "product=Agent"). In this build no parser is registered, so no record
// produces a message.
class MessageParserRegistry {
public:
    using SendCallback = std::function<void(const google::protobuf::Message&)>;
    MessageParserRegistry(SendCallback send, std::string context);
    ~MessageParserRegistry();
    MessageParserRegistry(const MessageParserRegistry&) = delete;
    MessageParserRegistry& operator=(const MessageParserRegistry&) = delete;

    // Parses one record of the "analytic" channel on the calling thread; false when no parser
    // matched (always, in this build).
    bool HandleRecord(const std::string& record);
    const std::string& Context() const { return context_; }
    size_t RecordsSeen() const { return recordsSeen_; }

private:
    SendCallback send_;
    std::string context_;
    size_t recordsSeen_ = 0;
};

}  // namespace vesp
