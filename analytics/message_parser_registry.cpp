/*
 * Stores the callback and context, counts each record without looking at its text, and reports it
 * as unmatched.
 */
#include "analytics/message_parser_registry.h"

namespace vesp {

MessageParserRegistry::MessageParserRegistry(SendCallback send, std::string context)
    : send_(std::move(send)), context_(std::move(context)) {}

MessageParserRegistry::~MessageParserRegistry() = default;

bool MessageParserRegistry::HandleRecord(const std::string&) {
    ++recordsSeen_;
    return false;
}

}  // namespace vesp
