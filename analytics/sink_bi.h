// The BI sink, sink type "BI": one analytics event as one QDRA.BI report, chosen by the event's
// type name, filled from its fields and header, serialized in the protobuf binary encoding and
// POSTed to the BI submission service with the exchange headers.
#pragma once

#include <memory>
#include <string>

#include "analytics/sink.h"

namespace google::protobuf {
class Message;
}

namespace qdp::analytics {

class SinkRegistry;

// Checks, serializes and posts one message; the base of every ProtobufSink.
class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(std::string url) : url_(std::move(url)) {}
    void Dispatch(RequestProcessor& processor) override;

    virtual bool IsMessageInitialized() const = 0;
    // The message's bytes into out; false when it cannot be serialized.
    virtual bool SerializeMessage(std::string& out) const = 0;
    virtual std::string GetMessageTypeName() const = 0;
    virtual std::string GetMessageDebugString() const = 0;
    virtual bool ShouldTrackResponse() const = 0;
    virtual bool ShouldLogPayload() const = 0;

private:
    std::string url_;
};

// Fills one message of the generated class T: a field reaches it when its name is a field of T
// of the setter's type (strings, 32-bit integers, flags; the 64-bit setter fills "timestamp").
template <class T>
class ProtobufSink : public ProtobufSinkDispatcher {
public:
    explicit ProtobufSink(std::string url) : ProtobufSinkDispatcher(std::move(url)) {}

    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetIntField(const IntField& field) override;
    void SetInt64Field(const Int64Field& field) override;
    void SetBoolField(const BoolField& field) override;
    void SetStringField(const StringField& field) override;
    void SetHeader(const EventHeader& header) override;

    bool IsMessageInitialized() const override { return message_.IsInitialized(); }
    bool SerializeMessage(std::string& out) const override { return message_.SerializeToString(&out); }
    std::string GetMessageTypeName() const override { return message_.GetTypeName(); }
    std::string GetMessageDebugString() const override { return message_.DebugString(); }
    bool ShouldTrackResponse() const override { return options_.trackResponse; }
    bool ShouldLogPayload() const override { return options_.logPayload; }

    const T& Message() const { return message_; }

private:
    T message_;
    SinkOptions options_;
};

class SinkBI : public Sink {
public:
    explicit SinkBI(std::shared_ptr<SinkRegistry> registry) : registry_(std::move(registry)) {}

    // A message sink made before keeps the options it was given.
    void SetOptions(const SinkOptions& options) override { options_ = options; }
    // A fresh message sink for the type (none for a name without a factory).
    void SetType(const std::string& type) override;
    void SetIntField(const IntField& field) override;
    void SetInt64Field(const Int64Field& field) override;
    void SetBoolField(const BoolField& field) override;
    void SetStringField(const StringField& field) override;
    void SetHeader(const EventHeader& header) override;
    void Dispatch(RequestProcessor& processor) override;

private:
    std::shared_ptr<Sink> messageSink_;
    SinkOptions options_;
    std::shared_ptr<SinkRegistry> registry_;
};

std::shared_ptr<Sink> MakeSinkBI(std::shared_ptr<SinkRegistry> registry);

// Registers the five message sinks under their type names, each posting to `url`; a name
// already present keeps its factory.
void RegisterBIMessageSinks(const std::string& url, SinkRegistry& registry);

}  // namespace qdp::analytics
