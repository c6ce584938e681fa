/*
 * Collects a record's fields into one text, except the product, and refuses none.
 */
#include "vesp-telemetry/src/UnrecognizedMessageParser.h"

namespace vesp {

bool UnrecognizedMessageParser::Parse(const std::string& key, const std::string& value) {
    if (key == "product") {
        message_.set_product(value);
        return true;
    }
    std::string* data = message_.mutable_data();
    // The opening bar is written once, so a=1 then b=2 gives "|a=1|b=2|".
    if (data->empty()) data->push_back('|');
    data->append(key).append(1, '=').append(value).append(1, '|');
    return true;
}

}  // namespace vesp
