// qdp::analytics::Logger: one analytics event. It collects sinks (by type name through the
// analytics instance, or ready made), hands every field to every sink in the order of the calls,
// and dispatches the event to its sinks when it is destroyed. Callers write one chained
// expression and let the Logger end with the statement.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/sink.h"

namespace qdp::analytics {

class Logger {
public:
    Logger() = default;
    // With no sink: the warning "No sinks available for dispatch". Otherwise, while an analytics
    // instance exists, every sink's Dispatch in order; without one nothing is dispatched.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The instance's sink of that type; nothing without an instance, an error line for an
    // unknown type.
    Logger& AddSinkType(const std::string& type);
    // The instance's options replace the sink's own when an instance exists.
    void AddSink(std::shared_ptr<Sink> sink);

    Logger& SetType(const std::string& type);
    Logger& SetIntField(const IntField& field);
    Logger& SetInt64Field(const Int64Field& field);
    Logger& SetBoolField(const BoolField& field);
    Logger& SetStringField(const StringField& field);
    Logger& SetCustomVariables(const CustomVariables& variables);
    Logger& SetHeader(const EventHeader& header);

private:
    std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace qdp::analytics
