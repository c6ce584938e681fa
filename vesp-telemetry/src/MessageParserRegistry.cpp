/*
 * Splits a diagnostics record into fields, picks a parser by level and subsystem, feeds it the
 * remaining fields and passes the finished message to a callback. The constructor fills the parser
 * table and splits the context once; after that, records only read them. Each record gets its own
 * parser, so nothing gathered from one record reaches the next.
 */
#include "vesp-telemetry/src/MessageParserRegistry.h"

#include "foundation/utf.h"
#include "vesp-telemetry/src/CompactionMessageParser.h"
#include "vesp-telemetry/src/DownloadMessageParser.h"
#include "vesp-telemetry/src/RepairMessageParser.h"
#include "vesp-telemetry/src/UnrecognizedMessageParser.h"

namespace vesp {

namespace {

// Level, subsystem and at least one more field. Pieces without a key are not counted, as
// SplitFields has already dropped them.
constexpr size_t kMinimumFields = 3;
constexpr const char* kFallbackLevel = "any";
constexpr const char* kFallbackSubsystem = "unrecognized";

// The match is exact and case-sensitive: "info" with "MorlDefrag" gives "info_MorlDefrag".
std::string DispatchKey(const std::string& level, const std::string& subsystem) { return level + "_" + subsystem; }

template <class Parser>
MessageParserFactory Factory() {
    return [] { return std::unique_ptr<IMessageParser>(new Parser()); };
}

}  // namespace

RecordField SplitField(const std::string& piece) {
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) return {};
    // Only the first '=' separates, so "path=/a?b=c" gives "path" and "/a?b=c".
    return {piece.substr(0, equals), piece.substr(equals + 1)};
}

// For example, "a=1||=2|b" yields the single field ("a", "1").
RecordFields SplitFields(const std::string& text) {
    RecordFields fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        const size_t end = bar == std::string::npos ? text.size() : bar;
        RecordField field = SplitField(text.substr(start, end - start));
        if (!field.first.empty()) fields.push_back(std::move(field));
        // Tested after the piece is stored, so the text behind the last '|' is kept too.
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return fields;
}

MessageParserRegistry::MessageParserRegistry(const SendCallback& send, const std::string& context)
    : context_(SplitFields(Velmora::String::ValidUtf8(context))), send_(send) {
    RegisterParser("info", "MorlDefrag", Factory<CompactionMessageParser>());
    RegisterParser("info", "qdl_downloader", Factory<DownloadPerformanceMessageParser>());
    RegisterParser("WARNING", "qdl_downloader", Factory<TransparentProxyMessageParser>());
    RegisterParser("ERROR", "qdl_downloader", Factory<TruncatedErrorMessageParser>());
    RegisterParser("info", "GarbageCollection", Factory<GarbageCollectionMessageParser>());
    RegisterParser("info", "MORLRepair", Factory<RepairSummaryMessageParser>());
    RegisterParser("ERROR", "ContainerRepair", Factory<RepairFailureMessageParser>());
    RegisterParser(kFallbackLevel, kFallbackSubsystem, Factory<UnrecognizedMessageParser>());
}

void MessageParserRegistry::RegisterParser(const std::string& level, const std::string& subsystem,
                                           MessageParserFactory factory) {
    // Registering the same level and subsystem again replaces the earlier factory.
    parsers_[DispatchKey(level, subsystem)] = std::move(factory);
}

std::unique_ptr<IMessageParser> MessageParserRegistry::CreateParser(const std::string& level,
                                                                    const std::string& subsystem) const {
    auto found = parsers_.find(DispatchKey(level, subsystem));
    if (found == parsers_.end()) found = parsers_.find(DispatchKey(kFallbackLevel, kFallbackSubsystem));
    // Calling an empty std::function would throw, so an empty factory counts as no parser.
    if (found == parsers_.end() || !found->second) return nullptr;
    return found->second();
}

// Works on locals and a parser of its own, so concurrent calls share only the table, the context
// and the callback, which may itself be entered from several threads at once.
void MessageParserRegistry::HandleRecord(const std::string& record) const {
    // Every value may end in a text field, whose readers take well-formed UTF-8 only. The
    // separators are ASCII, so a record made valid splits into valid keys and values.
    const RecordFields fields = SplitFields(Velmora::String::ValidUtf8(record));
    if (fields.size() < kMinimumFields) return;
    std::string level;
    std::string subsystem;
    std::unique_ptr<IMessageParser> parser;
    // Payload counts only once both level and subsystem are known. In
    // "level=info|summary=performance|subsystem=qdl_downloader" the summary arrives while there is
    // no parser and is skipped.
    for (const auto& [key, value] : fields) {
        if (key == "level") {
            level = value;
            // A new parser drops what the previous one had gathered.
            if (!subsystem.empty()) parser = CreateParser(level, subsystem);
        } else if (key == "subsystem") {
            subsystem = value;
            if (!level.empty()) parser = CreateParser(level, subsystem);
        } else if (key == "source" || key == "line") {
            // These two never reach a parser, so they cannot trip a gate such as the proxy
            // parser's.
            continue;
        } else if (parser && !parser->Parse(key, value)) {
            return;
        }
    }
    if (!parser || !parser->IsReady()) return;
    // After the record's own fields, so the context's product is the one sent.
    for (const auto& [key, value] : context_) parser->Parse(key, value);
    // The message belongs to the parser, which is destroyed on return, so a callback that needs it
    // longer must copy it.
    if (send_) send_(parser->GetMessage());
}

}  // namespace vesp
