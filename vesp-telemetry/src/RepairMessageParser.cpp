/*
 * Describes the two repair messages as tables that pair a record's key with a function storing its
 * value. The constructors hand a table and an optional gate to FixedFieldParser, which does the
 * parsing. Numbers pass through ToInt32 and so saturate, and a text that is not a number is stored
 * as 0.
 */
#include "vesp-telemetry/src/RepairMessageParser.h"

#include "vesp-telemetry/src/ValueConversions.h"

namespace vesp {

namespace {

using Details = Velmora::Telemetry::Distribution::Vesp::RepairDetails;
// Key and field names differ in places: restored_index fills restored_indices, and removed_idx is
// a flag that only the exact text "true" sets to true.
const FixedFieldParser<Details>::Field kDetailsFields[] = {
    {"product", [](Details& m, const std::string& v) { m.set_product(v); }},
    {"deleted_keys", [](Details& m, const std::string& v) { m.set_deleted_keys(ToInt32(v)); }},
    {"overlapped_spans", [](Details& m, const std::string& v) { m.set_overlapped_spans(ToInt32(v)); }},
    {"smaller_than_header", [](Details& m, const std::string& v) { m.set_files_smaller_than_header(ToInt32(v)); }},
    {"over_max_size", [](Details& m, const std::string& v) { m.set_files_exceeding_max_size(ToInt32(v)); }},
    {"overlapped_records", [](Details& m, const std::string& v) { m.set_overlapped_records(ToInt32(v)); }},
    {"unrecognized_records", [](Details& m, const std::string& v) { m.set_unrecognized_records(ToInt32(v)); }},
    {"short_records", [](Details& m, const std::string& v) { m.set_short_records(ToInt32(v)); }},
    {"restored_records", [](Details& m, const std::string& v) { m.set_restored_records(ToInt32(v)); }},
    {"restored_index", [](Details& m, const std::string& v) { m.set_restored_indices(ToInt32(v)); }},
    {"removed_idx", [](Details& m, const std::string& v) { m.set_removed_index_files(ToBool(v)); }},
};

using Failure = Velmora::Telemetry::Distribution::Vesp::RepairFailure;
// "error" is the text and "errorcode" the number; they are separate keys with separate fields.
const FixedFieldParser<Failure>::Field kFailureFields[] = {
    {"product", [](Failure& m, const std::string& v) { m.set_product(v); }},
    {"path", [](Failure& m, const std::string& v) { m.set_path(v); }},
    {"error", [](Failure& m, const std::string& v) { m.set_error(v); }},
    {"errorcode", [](Failure& m, const std::string& v) { m.set_error_code(ToInt32(v)); }},
};

}  // namespace

// A summary with another value, such as "defrag", makes Parse return false.
RepairSummaryMessageParser::RepairSummaryMessageParser() : FixedFieldParser("summary", "repair", kDetailsFields) {}

// Null for key and value means no gate, so no value of summary refuses the record.
RepairFailureMessageParser::RepairFailureMessageParser() : FixedFieldParser(nullptr, nullptr, kFailureFields) {}

}  // namespace vesp
