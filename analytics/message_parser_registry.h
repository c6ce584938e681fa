// Turns structured "analytic" diagnostics records into telemetry messages for one product
// ("product=bts" or "product=Agent").
//
// INTERIM until the telemetry record parsers land: no parser is registered, so no record
// produces a message.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace vesp {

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
