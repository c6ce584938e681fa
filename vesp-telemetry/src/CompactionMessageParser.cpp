/*
 * Turns the text fields of two storage maintenance records into their protobuf messages. Each
 * parser here is just a gate and a table of keys and setters handed to the base class, whose Parse
 * finds the key and runs the setter, converting numeric fields from text on the way. The base
 * keeps a pointer to the table instead of copying it, so the tables are static arrays.
 */
#include "vesp-telemetry/src/CompactionMessageParser.h"

#include "vesp-telemetry/src/ValueConversions.h"

namespace vesp {

namespace {

using Compaction = Velmora::Telemetry::Distribution::Vesp::Compaction;
// Keys are the record's spelling, not the message's: "estimate_bytes" fills
// estimated_compaction_bytes.
const FixedFieldParser<Compaction>::Field kCompactionFields[] = {
    {"product", [](Compaction& m, const std::string& v) { m.set_product(v); }},
    {"processing_time", [](Compaction& m, const std::string& v) { m.set_processing_time(ToInt32(v)); }},
    {"estimate_bytes", [](Compaction& m, const std::string& v) { m.set_estimated_compaction_bytes(ToInt64(v)); }},
    {"estimate_ratio", [](Compaction& m, const std::string& v) { m.set_estimated_compaction_ratio(ToFloat(v)); }},
    {"removed_bytes", [](Compaction& m, const std::string& v) { m.set_removed_bytes(ToInt64(v)); }},
    {"removed_ratio", [](Compaction& m, const std::string& v) { m.set_removed_ratio(ToFloat(v)); }},
    {"defrag_available_bytes", [](Compaction& m, const std::string& v) { m.set_available_defrag_bytes(ToInt64(v)); }},
    {"defrag_available_ratio", [](Compaction& m, const std::string& v) { m.set_available_defrag_ratio(ToFloat(v)); }},
};

using Collection = Velmora::Telemetry::Distribution::Vesp::GarbageCollection;
const FixedFieldParser<Collection>::Field kCollectionFields[] = {
    {"product", [](Collection& m, const std::string& v) { m.set_product(v); }},
    {"spans_diff", [](Collection& m, const std::string& v) { m.set_spans_delta(ToInt64(v)); }},
    {"bytes_diff", [](Collection& m, const std::string& v) { m.set_bytes_delta(ToInt64(v)); }},
};

}  // namespace

CompactionMessageParser::CompactionMessageParser() : FixedFieldParser("summary", "defrag", kCompactionFields) {}

// The gate is tested only when its key appears: "action=other" rejects the record, one without
// "action" passes.
GarbageCollectionMessageParser::GarbageCollectionMessageParser()
    : FixedFieldParser("action", "garbage_collection", kCollectionFields) {}

}  // namespace vesp
