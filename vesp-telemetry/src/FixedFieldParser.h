// The common form of the telemetry parsers that fill a message of fixed fields from known keys:
// a table of key and setter, and at most one gate field whose value names the kind of record.
#pragma once

#include <cstddef>
#include <string>

#include "vesp-telemetry/src/IMessageParser.h"

namespace vesp {

template <class M>
class FixedFieldParser : public IMessageParser {
public:
    using Setter = void (*)(M& message, const std::string& value);
    struct Field {
        const char* key;
        Setter set;
    };

    // The gate with the right value sets nothing and passes, with any other value it rejects the
    // record; a mapped key sets its field (a later one overwrites); any other key changes nothing.
    bool Parse(const std::string& key, const std::string& value) override {
        if (gateKey_ && key == gateKey_) return value == gateValue_;
        for (size_t i = 0; i < count_; ++i) {
            if (key == fields_[i].key) {
                fields_[i].set(message_, value);
                break;
            }
        }
        return true;
    }
    bool IsReady() const override { return true; }
    const google::protobuf::MessageLite& GetMessage() const override { return message_; }
    const M& Message() const { return message_; }

protected:
    // `gateKey` null: no gate. The table outlives the parser (a static array).
    template <size_t N>
    FixedFieldParser(const char* gateKey, const char* gateValue, const Field (&fields)[N])
        : gateKey_(gateKey), gateValue_(gateValue), fields_(fields), count_(N) {}

    M message_;

private:
    const char* gateKey_;
    const char* gateValue_;
    const Field* fields_;
    size_t count_;
};

}  // namespace vesp
