/*
 * Exercises the path of a text record through MessageParserRegistry: splitting into key and value
 * fields, picking a parser by level and subsystem, and handing at most one message to the
 * callback. Recording sits at the end of that path and stores what arrives as type name and bytes,
 * which As turns back into a typed message. The tests read the stored messages right after
 * HandleRecord returns, so they rely on the callback having run within that call.
 */
#include "vesp-telemetry/src/MessageParserRegistry.h"

#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>

#include <string>
#include <vector>

#include "vesp-telemetry/proto/DownloadPerformance.pb.h"
#include "vesp-telemetry/proto/TransparentProxy.pb.h"
#include "vesp-telemetry/proto/TruncatedError.pb.h"
#include "vesp-telemetry/proto/Unrecognized.pb.h"

namespace vesp {
namespace {

namespace Vesp = Velmora::Telemetry::Distribution::Vesp;

struct Sent {
    std::string type;
    std::string bytes;
};

// A registry whose callback keeps the type name and encoding of every message.
struct Recording {
    // The callback captures this, so the registry is tied to the address of this Recording. The
    // message is encoded inside the callback, so nothing here depends on how long the referenced
    // message lives.
    explicit Recording(const std::string& context)
        : registry([this](const google::protobuf::MessageLite& m) { sent.push_back({m.GetTypeName(), m.SerializeAsString()}); },
                   context) {}
    std::vector<Sent> sent;
    // Declared after sent, so it is constructed later and destroyed earlier than the vector its
    // callback writes to.
    MessageParserRegistry registry;
};

// The encoding carries no type name, so the caller has to know from Sent::type or from the record
// which M fits. A parse failure is only recorded, and the message is still returned.
template <class M>
M As(const Sent& sent) {
    M message;
    EXPECT_TRUE(message.ParseFromString(sent.bytes));
    return message;
}

TEST(SplitFields, SplitsAtEveryBarThenAtTheFirstEquals) {
    // Empty pieces, a piece with an empty key and a piece without an equals sign all vanish, while
    // "c=" stays with an empty value. Blanks around keys and values are kept.
    const RecordFields expected{{"a", "1"}, {"b", "x=y"}, {"c", ""}, {" d ", " e "}, {"F", "G"}};
    EXPECT_EQ(SplitFields("|a=1||b=x=y|c=|=skipped|nokey|| d = e |F=G|"), expected);
    EXPECT_TRUE(SplitFields("").empty());
    // Without an equals sign the result is a pair of empty strings, not a key with an empty value.
    EXPECT_EQ(SplitField("k=v=w"), RecordField("k", "v=w"));
    EXPECT_EQ(SplitField("none"), RecordField());
}

TEST(MessageParserRegistry, RecordsBecomeAtMostOneMessage) {
    const char* const unrecognized = "Velmora.Telemetry.Distribution.Vesp.Unrecognized";
    // A record whose parser refuses a field, or never becomes ready, sends nothing and does not
    // move on to the fallback. The fallback takes records for which level and subsystem name no
    // other parser, so "INFO" ends there although "info" with the same subsystem does not.
    const struct {
        const char* name;
        const char* record;
        const char* type;  // null: nothing sent
        const char* data;  // an Unrecognized message's data
    } cases[] = {
        {"empty", "", nullptr, nullptr},
        {"level and subsystem only", "level=info|subsystem=qdl_downloader", nullptr, nullptr},
        {"fallback", "level=info|subsystem=Nobody|k=v", unrecognized, "|k=v|"},
        {"a field before level is lost", "k0=v0|level=info|subsystem=Nobody|k=v", unrecognized, "|k=v|"},
        {"INFO in capitals", "level=INFO|subsystem=qdl_downloader|summary=performance|num404=3", unrecognized,
         "|summary=performance|num404=3|"},
        {"source and line never reach a parser", "level=info|source=a.cpp|subsystem=Nobody|line=7|k=v", unrecognized, "|k=v|"},
        {"tls_errors is rejected", "level=info|subsystem=qdl_downloader|summary=tls_errors|num404=3", nullptr, nullptr},
        {"broken is rejected",
         "level=ERROR|subsystem=qdl_downloader|source=a.cpp|line=7|error=broken|status=404|addr=10.0.0.1|host=h|path=/p",
         nullptr, nullptr},
        {"a repeated level restarts the parser", "level=info|subsystem=Nobody|a=1|level=info|b=2", unrecognized, "|b=2|"},
        {"two '=' keep the second", "level=info|subsystem=Nobody|k=a=b", unrecognized, "|k=a=b|"},
        {"not ready is dropped", "level=info|subsystem=qdl_downloader|summary=performance|hostname=h|hostip=i", nullptr, nullptr},
        {"the storage key record goes to the fallback",
         "level=info|subsystem=EncodingTable|action=make_non_resident|key=ab|span={offset=0,size=4}", unrecognized,
         "|action=make_non_resident|key=ab|span={offset=0,size=4}|"},
        {"the fallback summary of the downloader channel",
         "level=info|subsystem=Downloader|summary=fallback|host=h", unrecognized, "|summary=fallback|host=h|"},
        {"performance", "level=info|subsystem=qdl_downloader|summary=performance|hostip=1.2.3.4|num3xx=0|num4xx=2|num404=1|num5xx=0",
         "Velmora.Telemetry.Distribution.Vesp.DownloadPerformance", nullptr},
        {"transparent proxy", "level=WARNING|subsystem=qdl_downloader|source=b.cpp|line=9|pattern=transparentProxy|path=/p|offset=0|size=4|status=200|host_one=a|host_two=b|fallback=1",
         "Velmora.Telemetry.Distribution.Vesp.TransparentProxy", nullptr},
        {"transparent proxy without the gate first", "level=WARNING|subsystem=qdl_downloader|status=200|pattern=transparentProxy",
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A new registry for each case, so sent holds only what this record produced.
        Recording r("product=bts");
        r.registry.HandleRecord(c.record);
        if (!c.type) {
            EXPECT_TRUE(r.sent.empty()) << c.name;
            continue;
        }
        // Fatal, because the next lines index sent[0]; a failure here also ends the remaining
        // cases.
        ASSERT_EQ(r.sent.size(), 1u) << c.name;
        EXPECT_EQ(r.sent[0].type, c.type) << c.name;
        if (c.data) {
            // The context's product goes to its own field, which is why it is absent from the
            // expected data texts.
            const auto m = As<Vesp::Unrecognized>(r.sent[0]);
            EXPECT_EQ(m.data(), c.data) << c.name;
            EXPECT_EQ(m.product(), "bts") << c.name;
        }
    }
}

TEST(MessageParserRegistry, TheContextIsFedLastAndItsProductWins) {
    Recording r("product=Agent|region=eu");
    // The record's "own" is set first and then overwritten by the context's "Agent".
    r.registry.HandleRecord(
        "level=ERROR|subsystem=qdl_downloader|source=a.cpp|line=7|error=truncated|status=404|addr=10.0.0.1|host=h|path=/p|product=own");
    ASSERT_EQ(r.sent.size(), 1u);
    const auto m = As<Vesp::TruncatedError>(r.sent[0]);
    EXPECT_EQ(m.product(), "Agent");
    EXPECT_EQ(m.status(), 404);
    EXPECT_EQ(m.addr(), "10.0.0.1");
    EXPECT_EQ(m.host(), "h");
    EXPECT_EQ(m.path(), "/p");

    // The same registry takes a second record, and nothing from the first may show up in its
    // message.
    r.registry.HandleRecord("level=info|subsystem=Nobody|k=v|product=own");
    ASSERT_EQ(r.sent.size(), 2u);
    const auto u = As<Vesp::Unrecognized>(r.sent[1]);
    EXPECT_EQ(u.product(), "Agent");
    EXPECT_EQ(u.data(), "|k=v|region=eu|");  // other context fields follow the record's
}

TEST(MessageParserRegistry, MalformedUtf8BecomesReplacementCharactersInTheTextFields) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // The literal is split because the hex escape would otherwise take the following "e" as
    // another digit. C3 opens a two-byte sequence that "e" cannot continue.
    Recording rec("product=Ag\xC3" "ent");
    // FF and FE can never occur in UTF-8 and are replaced one by one. ED A0 80 encodes a surrogate
    // and becomes a single replacement character.
    rec.registry.HandleRecord("level=ERROR|subsystem=qdl_downloader|error=truncated|status=404|host=h\xFF\xFEst|path=/\xED\xA0\x80p");
    // A lone continuation byte in the key and a three-byte sequence cut short after two bytes each
    // give one replacement character.
    rec.registry.HandleRecord("level=info|subsystem=Nobody|k\x80=v\xE2\x82");
    ASSERT_EQ(rec.sent.size(), 2u);
    const auto m = As<Vesp::TruncatedError>(rec.sent[0]);
    EXPECT_EQ(m.host(), "h" + r + r + "st");
    EXPECT_EQ(m.path(), "/" + r + "p");
    EXPECT_EQ(m.product(), "Ag" + r + "ent");
    EXPECT_EQ(m.status(), 404);
    const auto u = As<Vesp::Unrecognized>(rec.sent[1]);
    EXPECT_EQ(u.data(), "|k" + r + "=v" + r + "|");
}

}  // namespace
}  // namespace vesp
