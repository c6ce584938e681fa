/*
 * Tests the value conversions and the single parsers directly, without a registry. Feed passes a
 * parser its fields in order through Parse, which answers false when a gate field refuses the
 * record; afterwards IsReady tells whether the message is worth sending and Message shows the
 * typed fields. Unknown keys are accepted and change nothing, so a true answer does not mean that
 * a field was stored. Field order matters where a later value overwrites an earlier one or where a
 * gate has to come first.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesp-telemetry/src/CompactionMessageParser.h"
#include "vesp-telemetry/src/DownloadMessageParser.h"
#include "vesp-telemetry/src/RepairMessageParser.h"
#include "vesp-telemetry/src/UnrecognizedMessageParser.h"
#include "vesp-telemetry/src/ValueConversions.h"

namespace vesp {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Feeds the fields in order; the answer of the first refused one, else true.
template <class Parser>
bool Feed(Parser& parser, const Fields& fields) {
    // Fields after a refused one are not fed, so the parser keeps what it had stored up to that
    // point.
    for (const auto& [key, value] : fields)
        if (!parser.Parse(key, value)) return false;
    return true;
}

TEST(ValueConversions, ReadLikeTheCLibraryAndSaturateOutOfRange) {
    EXPECT_EQ(ToInt32("12abc"), 12);
    EXPECT_EQ(ToInt32("abc"), 0);
    EXPECT_EQ(ToInt32("  -7"), -7);
    EXPECT_EQ(ToInt32("+8"), 8);
    // 99999999999 fits in 64 bits but not in 32, so this reaches the 32-bit limit, while the
    // longer texts below exceed the 64-bit range itself.
    EXPECT_EQ(ToInt32("99999999999"), INT32_MAX);
    EXPECT_EQ(ToInt32("-99999999999"), INT32_MIN);
    EXPECT_EQ(ToInt64("123456789012"), 123456789012LL);
    EXPECT_EQ(ToInt64("99999999999999999999999"), INT64_MAX);
    EXPECT_EQ(ToInt64("-99999999999999999999999"), INT64_MIN);
    EXPECT_FLOAT_EQ(ToFloat("1.5e3"), 1500.0f);
    EXPECT_FLOAT_EQ(ToFloat("x"), 0.0f);
    // 1e300 is a finite double, so the infinity comes from the narrowing to float.
    EXPECT_TRUE(std::isinf(ToFloat("1e300")));
    EXPECT_TRUE(ToBool("true"));
    EXPECT_FALSE(ToBool("True"));
    EXPECT_FALSE(ToBool("1"));
}

TEST(DownloadPerformanceMessageParser, ReadyOnlyWithBytesOrAStatusCount) {
    const struct {
        const char* name;
        // Readiness needs a nonzero total or status count, not mere presence: num404 of 0 and
        // "abc", which reads as 0, leave the parser unready. The gate may come after other fields,
        // as in the tls_errors case, where hostip is accepted first and summary then refuses.
        Fields fields;
        bool accepted, ready;
    } cases[] = {
        {"host names and throughput only", {{"summary", "performance"}, {"hostname", "h"}, {"hostip", "1.2.3.4"}, {"avgthroughput", "9"}}, true, false},
        {"num404 of 0", {{"summary", "performance"}, {"num404", "0"}}, true, false},
        {"num404 of 3", {{"summary", "performance"}, {"num404", "3"}}, true, true},
        {"total bytes abc is present but 0", {{"totalbytes", "abc"}}, true, false},
        {"tls_errors summary rejects", {{"hostip", "1.2.3.4"}, {"summary", "tls_errors"}}, false, false},
        {"fallback summary rejects", {{"summary", "fallback"}}, false, false},
        {"the gate twice is harmless", {{"summary", "performance"}, {"num5xx", "1"}, {"summary", "performance"}}, true, true},
        {"a second gate of another value rejects", {{"summary", "performance"}, {"summary", "repair"}}, false, false},
        {"an unknown key changes nothing", {{"offset", "1"}, {"num3xx", "2"}}, true, true},
    };
    for (const auto& c : cases) {
        DownloadPerformanceMessageParser parser;
        EXPECT_EQ(Feed(parser, c.fields), c.accepted) << c.name;
        // Readiness has no expected value once a field was refused, since such a record is given
        // up.
        if (c.accepted) {
            EXPECT_EQ(parser.IsReady(), c.ready) << c.name;
        }
    }

    DownloadPerformanceMessageParser parser;
    // No summary is fed here: the gate refuses a wrong value but does not demand that the key
    // appear.
    ASSERT_TRUE(Feed(parser, {{"num404", "3"}, {"totalbytes", "12abc"}, {"avgthroughput", "1.5e3"}, {"num404", "4"}}));
    const auto& m = parser.Message();
    EXPECT_EQ(m.error404(), 4);  // a later field overwrites
    // Counts that were not in the record stay absent instead of being reported as 0.
    EXPECT_FALSE(m.has_error3xx() || m.has_error4xx() || m.has_error5xx());
    EXPECT_TRUE(m.has_total_bytes());
    EXPECT_EQ(m.total_bytes(), 12);
    EXPECT_FLOAT_EQ(m.average_throughput(), 1500.0f);
}

TEST(TransparentProxyMessageParser, TheGateMustComeFirstAndStaysOpen) {
    {
        // Unlike the download performance parser, this one refuses an ordinary field that arrives
        // before its gate.
        TransparentProxyMessageParser parser;
        EXPECT_FALSE(parser.Parse("status", "200"));
    }
    TransparentProxyMessageParser parser;
    // Once opened, the gate is not checked again: the later pattern "other" is accepted and the
    // fields already stored remain.
    EXPECT_TRUE(Feed(parser, {{"pattern", "transparentProxy"}, {"path", "/p"}, {"offset", "4"}, {"size", "9"},
                              {"status", "206"}, {"host_one", "a"}, {"host_two", "b"}, {"pattern", "other"},
                              {"fallback", "x"}}));
    const auto& m = parser.Message();
    EXPECT_EQ(m.server_path(), "/p");
    // The status is kept as text here, whereas the truncated error parser converts it to a number.
    EXPECT_EQ(m.status(), "206");
    EXPECT_EQ(m.host_one(), "a");
    EXPECT_EQ(m.host_two(), "b");
    EXPECT_FALSE(m.has_product());
    EXPECT_TRUE(parser.IsReady());
}

TEST(FixedFieldParsers, MapTheirKeysAndGates) {
    {
        TruncatedErrorMessageParser parser;
        // A status of "x" reads as 0 but still counts as present, so it can be told from a record
        // without a status.
        ASSERT_TRUE(Feed(parser, {{"error", "truncated"}, {"status", "x"}, {"addr", "a"}, {"host", "h"}, {"path", "/p"}}));
        EXPECT_TRUE(parser.Message().has_status());
        EXPECT_EQ(parser.Message().status(), 0);
        EXPECT_EQ(parser.Message().addr(), "a");
        TruncatedErrorMessageParser broken;
        EXPECT_FALSE(broken.Parse("error", "broken"));
    }
    {
        RepairSummaryMessageParser parser;
        // "True" is not the exact text "true", so the flag is stored as false and is nevertheless
        // present.
        ASSERT_TRUE(Feed(parser, {{"summary", "repair"}, {"removed_idx", "True"}, {"restored_index", "5"},
                                  {"smaller_than_header", "2"}, {"over_max_size", "3"}}));
        const auto& m = parser.Message();
        EXPECT_TRUE(m.has_removed_index_files());
        EXPECT_FALSE(m.removed_index_files());
        EXPECT_EQ(m.restored_indices(), 5);
        EXPECT_EQ(m.files_smaller_than_header(), 2);
        EXPECT_EQ(m.files_exceeding_max_size(), 3);
        RepairSummaryMessageParser wrong;
        EXPECT_FALSE(wrong.Parse("summary", "defrag"));
    }
    {
        RepairFailureMessageParser parser;
        // This parser has no gate, so summary is just an unknown key and its value cannot refuse
        // the record.
        ASSERT_TRUE(Feed(parser, {{"summary", "anything"}, {"errorcode", "-4"}, {"error", "e"}, {"path", "p"}}));
        EXPECT_EQ(parser.Message().error_code(), -4);
        EXPECT_EQ(parser.Message().error(), "e");
    }
    {
        CompactionMessageParser parser;
        // 10000000000 is beyond the 32-bit range, so the estimate would saturate if it were read
        // with ToInt32.
        ASSERT_TRUE(Feed(parser, {{"summary", "defrag"}, {"estimate_bytes", "10000000000"}, {"removed_ratio", "0.25"},
                                  {"defrag_available_bytes", "7"}, {"processing_time", "12"}}));
        EXPECT_EQ(parser.Message().estimated_compaction_bytes(), 10000000000LL);
        EXPECT_FLOAT_EQ(parser.Message().removed_ratio(), 0.25f);
        EXPECT_EQ(parser.Message().available_defrag_bytes(), 7);
        EXPECT_EQ(parser.Message().processing_time(), 12);
        CompactionMessageParser wrong;
        EXPECT_FALSE(wrong.Parse("summary", "performance"));
    }
    {
        GarbageCollectionMessageParser parser;
        // The deltas are signed, and a negative one must come through unchanged.
        ASSERT_TRUE(Feed(parser, {{"action", "garbage_collection"}, {"spans_diff", "-3"}, {"bytes_diff", "4096"}}));
        EXPECT_EQ(parser.Message().spans_delta(), -3);
        EXPECT_EQ(parser.Message().bytes_delta(), 4096);
        GarbageCollectionMessageParser wrong;
        // The other action of the same log channel is refused at the gate.
        EXPECT_FALSE(wrong.Parse("action", "make_non_resident"));
    }
}

TEST(UnrecognizedMessageParser, KeepsEveryFieldButTheProductAsText) {
    UnrecognizedMessageParser parser;
    // The data field is created by the first ordinary field, so a parser that was fed nothing
    // leaves it absent.
    EXPECT_FALSE(parser.Message().has_data());
    // The product in the middle leaves no gap in the data, and the empty value of b still keeps
    // its equals sign.
    ASSERT_TRUE(Feed(parser, {{"a", "1"}, {"product", "bts"}, {"b", ""}}));
    EXPECT_EQ(parser.Message().data(), "|a=1|b=|");
    EXPECT_EQ(parser.Message().product(), "bts");
    EXPECT_TRUE(parser.IsReady());
}

}  // namespace
}  // namespace vesp
