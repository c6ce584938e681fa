// The fallback parser: a record of a kind no other parser names keeps its fields as text.
#pragma once

#include "vesp-telemetry/proto/Unrecognized.pb.h"
#include "vesp-telemetry/src/IMessageParser.h"

namespace vesp {

// "product" fills the product; every other field is appended to the data as "key=value|",
// the data starting with "|".
class UnrecognizedMessageParser : public IMessageParser {
public:
    bool Parse(const std::string& key, const std::string& value) override;
    bool IsReady() const override { return true; }
    const google::protobuf::MessageLite& GetMessage() const override { return message_; }
    const Velmora::Telemetry::Distribution::Vesp::Unrecognized& Message() const { return message_; }

private:
    Velmora::Telemetry::Distribution::Vesp::Unrecognized message_;
};

}  // namespace vesp
