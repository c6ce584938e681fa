// vesp::IMessageParser: turns the payload fields of one structured diagnostics record into one
// telemetry message. A parser lives for one record and owns the message it fills.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace vesp {

class IMessageParser {
public:
    virtual ~IMessageParser() = default;
    // Stores what the field says into the message; false rejects the whole record.
    virtual bool Parse(const std::string& key, const std::string& value) = 0;
    // True when the message gathered so far may be sent.
    virtual bool IsReady() const = 0;
    // The parser's own message, valid while the parser lives.
    virtual const google::protobuf::MessageLite& GetMessage() const = 0;
};

// Makes a fresh parser with an empty message; may give none.
using MessageParserFactory = std::function<std::unique_ptr<IMessageParser>()>;

}  // namespace vesp
