// vesp::MessageParserRegistry: turns one structured record of the "analytic" diagnostics channel
// ("level=info|subsystem=qdl_downloader|summary=performance|...") into at most one telemetry
// message, chosen by the record's level and subsystem, completed with the registry's context
// fields ("product=bts"), and handed to the send callback before HandleRecord returns.
//
// The registry subscribes to nothing itself: its owner forwards the records. It is read-only
// after construction, logs nothing and emits no diagnostics record (the diagnostics core calls
// its sinks under a lock that does not allow re-entry).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesp-telemetry/src/IMessageParser.h"

namespace vesp {

using RecordField = std::pair<std::string, std::string>;
using RecordFields = std::vector<RecordField>;

// One piece of a record: (text before the first '=', text after it); a piece without '=' gives
// two empty texts.
RecordField SplitField(const std::string& piece);
// The fields of a record or context text, split at every '|', in their order; pieces whose key
// is empty (no '=', or '=' first, or empty pieces) are dropped. No trimming, no unescaping.
RecordFields SplitFields(const std::string& text);

class MessageParserRegistry {
public:
    // Receives the finished message for the duration of the call only; never empty.
    using SendCallback = std::function<void(const google::protobuf::MessageLite&)>;

    MessageParserRegistry(const SendCallback& send, const std::string& context);
    MessageParserRegistry(const MessageParserRegistry&) = delete;
    MessageParserRegistry& operator=(const MessageParserRegistry&) = delete;

    // Handles one record: exactly one call of the send callback, made before returning, or none
    // (the record is ignored, rejected by its parser, or not complete). Safe on several threads.
    void HandleRecord(const std::string& record) const;

    const RecordFields& ContextFields() const { return context_; }

private:
    void RegisterParser(const std::string& level, const std::string& subsystem, MessageParserFactory factory);
    // The parser of level + "_" + subsystem, or the fallback's; null when neither makes one.
    std::unique_ptr<IMessageParser> CreateParser(const std::string& level, const std::string& subsystem) const;

    std::unordered_map<std::string, MessageParserFactory> parsers_;
    RecordFields context_;
    SendCallback send_;
};

}  // namespace vesp
