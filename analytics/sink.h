// One analytics event's records and the interface of the sinks that turn an event into a
// request: the sink options, the typed fields, the custom variables, and the event header that
// every sink of an event receives (with its one process-wide instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qdp::analytics {

class RequestProcessor;

struct SinkOptions {
    bool enabled = true;         // the sink sends its event only when set
    bool logPayload = false;     // the BI sinks write each report's text form to the log
    bool trackResponse = false;  // the sinks log the result of each request
};

struct IntField {
    std::string name;
    int32_t value = 0;
};

struct Int64Field {
    std::string name;
    int64_t value = 0;
};

struct BoolField {
    std::string name;
    bool value = false;
};

struct StringField {
    std::string name;
    std::string value;
};

struct CustomVariable {
    int32_t index = 0;
    std::string name;
    int32_t scope = 0;
    std::string value;
};

// Built and handed to every sink; no sink sends them.
struct CustomVariables {
    std::string name = "custom_variables";
    std::vector<CustomVariable> variables;
};

struct EventHeader {
    bool igrMode = false;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    // Before a session starts: the low 32 bits set, the high ones clear.
    uint64_t sessionId = 0x00000000FFFFFFFFull;
    uint64_t userId = 0;  // sent as the measurement-protocol user id when not 0
    uint64_t seedBase = 0;
    std::string applicationVersion;
    std::string locale;
    std::string region;
    std::string reservedText;
    std::string clientId;  // the measurement-protocol client id
};

// The base of every sink: each operation does nothing unless a sink overrides it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const SinkOptions&) {}
    virtual void SetType(const std::string&) {}
    virtual void SetIntField(const IntField&) {}
    virtual void SetInt64Field(const Int64Field&) {}
    virtual void SetBoolField(const BoolField&) {}
    virtual void SetStringField(const StringField&) {}
    virtual void SetCustomVariables(const CustomVariables&) {}
    virtual void SetHeader(const EventHeader&) {}
    // Builds the event's request and posts its sending to `processor`; never waits for the network.
    virtual void Dispatch(RequestProcessor&) {}
};

}  // namespace qdp::analytics

namespace Bootstrapper::Analytics {

// A copy of the process-wide event header, taken under StateLock() (bootstrapper_events.h).
qdp::analytics::EventHeader GetEventHeader();
// Applies the defaults of a fresh EventHeader; the static initializer calls it.
void ResetEventHeader();
// The process-wide header itself, for the session functions that fill it under StateLock().
qdp::analytics::EventHeader& EventHeaderStorage();

}  // namespace Bootstrapper::Analytics
