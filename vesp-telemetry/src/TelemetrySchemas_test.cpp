// The wire form of the telemetry schemas, the options in their descriptors, and the envelope.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "vesp-telemetry/proto/Compaction.pb.h"
#include "vesp-telemetry/proto/DownloadPerformance.pb.h"
#include "vesp-telemetry/proto/RepairDetails.pb.h"
#include "vesp-telemetry/proto/TransparentProxy.pb.h"
#include "vesp-telemetry/proto/TruncatedError.pb.h"
#include "vesp-telemetry/proto/Unrecognized.pb.h"
#include "vesp-telemetry/proto/telemetry_envelope.pb.h"
#include "vesp-telemetry/proto/telemetry_extensions.pb.h"

namespace {

namespace Vesp = Velmora::Telemetry::Distribution::Vesp;
namespace Telemetry = Velmora::Telemetry;

// Takes integers so that values above 0x7F can be listed without a narrowing error, and builds a
// string that may hold zero bytes, which a plain literal comparison would cut short.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

TEST(TelemetrySchemas, MessagesWriteOnlyTheirPresentFields) {
    Vesp::DownloadPerformance performance;
    performance.set_total_bytes(5);
    // A tag is the field number times 8 plus the wire type: 6 * 8 + 0 = 0x30.
    EXPECT_EQ(performance.SerializeAsString(), Bytes({0x30, 0x05}));  // field 6 alone; there is no field 5
    EXPECT_EQ(Vesp::DownloadPerformance::descriptor()->FindFieldByNumber(5), nullptr);

    Vesp::RepairDetails details;
    // Setting a field to its default still makes it present, so false is written as field 11 with
    // value 0. The parsers depend on this to tell "reported as 0" from "not reported".
    details.set_removed_index_files(false);
    EXPECT_EQ(details.SerializeAsString(), Bytes({0x58, 0x00}));

    Vesp::TruncatedError truncated;
    truncated.set_status(0);
    EXPECT_EQ(truncated.SerializeAsString(), Bytes({0x28, 0x00}));

    // The registry tests compare against this full name, package included.
    EXPECT_EQ(Vesp::Unrecognized().GetTypeName(), "Velmora.Telemetry.Distribution.Vesp.Unrecognized");
}

TEST(TelemetrySchemas, OptionsTravelInTheDescriptors) {
    const google::protobuf::Descriptor* compaction = Vesp::Compaction::descriptor();
    const google::protobuf::FileOptions& file = compaction->file()->options();
    EXPECT_EQ(file.GetExtension(Telemetry::TelemetryFileOptions).telemetry_message(), "Compaction");
    // Extension 77000 holding field 1 "Compaction".
    EXPECT_NE(file.SerializeAsString().find(Bytes({0xC2, 0xCC, 0x25, 0x0C, 0x0A, 0x0A}) + "Compaction"), std::string::npos);

    const google::protobuf::MessageOptions& message = compaction->options();
    EXPECT_TRUE(message.GetExtension(Telemetry::TelemetryMessageOptions).realtime());
    // The first three bytes are the tag of extension 77000, 77000 * 8 + 2 = 616002 as a varint.
    // Then come length 3, the tag of field 100 (800, as A0 06) and the value 1.
    EXPECT_EQ(message.SerializeAsString(), Bytes({0xC2, 0xCC, 0x25, 0x03, 0xA0, 0x06, 0x01}));
    const google::protobuf::MessageOptions& unrecognized = Vesp::Unrecognized::descriptor()->options();
    // Presence is checked first, because an absent option would also read as false.
    ASSERT_TRUE(unrecognized.GetExtension(Telemetry::TelemetryMessageOptions).has_realtime());
    EXPECT_FALSE(unrecognized.GetExtension(Telemetry::TelemetryMessageOptions).realtime());

    const google::protobuf::Descriptor* proxy = Vesp::TransparentProxy::descriptor();
    EXPECT_EQ(proxy->FindFieldByName("server_path")->options().GetExtension(Telemetry::TelemetryFieldOptions).elastic_analyzer(),
              "simple");
    EXPECT_EQ(proxy->FindFieldByName("host_one")->options().GetExtension(Telemetry::TelemetryFieldOptions).elastic_analyzer(),
              "keyword");
    // A field declared without the option must not carry an empty extension.
    EXPECT_FALSE(Vesp::TruncatedError::descriptor()->FindFieldByName("status")->options().HasExtension(
        Telemetry::TelemetryFieldOptions));
    // realtime twice, with different numbers.
    EXPECT_EQ(Telemetry::MessageOptions::descriptor()->FindFieldByName("realtime")->number(), 100);
    EXPECT_EQ(Telemetry::FieldOptions::descriptor()->FindFieldByName("realtime")->number(), 200);
}

TEST(TelemetryEnvelope, WireFormatByteForByte) {
    Telemetry::Envelope envelope;
    // No field is set, so not even an empty context is written.
    EXPECT_EQ(envelope.SerializeAsString(), "");
    auto* program = envelope.mutable_context()->mutable_program();
    program->set_area("dist");
    program->set_product("bts");
    // The lengths nest: area takes 2 + 4 bytes and product 2 + 3, so program is 11 (0x0B); with
    // its own tag and length the context is 13 (0x0D).
    const std::string context = Bytes({0x0A, 0x0D, 0x0A, 0x0B, 0x0A, 0x04, 'd', 'i', 's', 't', 0x12, 0x03, 'b', 't', 's'});
    EXPECT_EQ(envelope.SerializeAsString(), context);
    // Empty strings that were set are written as a tag and length 0, here for fields 2 and 4.
    envelope.set_package("");
    envelope.set_payload("");
    EXPECT_EQ(envelope.SerializeAsString(), context + Bytes({0x12, 0x00, 0x22, 0x00}));

    Telemetry::Envelope flow;
    // Calling the mutable accessor is enough to make the submessage present: tag 0x52 for field
    // 10, then length 0.
    flow.mutable_flow();
    EXPECT_EQ(flow.SerializeAsString(), Bytes({0x52, 0x00}));

    Telemetry::Context_ProgramInfo sdk;
    // Field numbers from 16 up need a tag of two bytes or more: 100 * 8 + 2 = 802 becomes A2 06.
    sdk.mutable_sdk();
    EXPECT_EQ(sdk.SerializeAsString(), Bytes({0xA2, 0x06, 0x00}));

    Telemetry::Context_HostInfo host;
    host.set_field_20("");
    host.set_field_21("");
    // Each element of the repeated field gets its own tag and length, in the order of adding.
    host.add_field_100("a");
    host.add_field_100("b");
    EXPECT_EQ(host.SerializeAsString(), Bytes({0xA2, 0x01, 0x00, 0xAA, 0x01, 0x00, 0xA2, 0x06, 0x01, 'a', 0xA2, 0x06, 0x01, 'b'}));

    Telemetry::Context minusOne;
    // A negative number is sign-extended to 64 bits before encoding, so -1 takes ten bytes after
    // the tag, not five.
    minusOne.set_field_3(-1);
    EXPECT_EQ(minusOne.SerializeAsString(), Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(TelemetryEnvelope, UnknownFlowTypeIsKeptAsAnUnknownField) {
    Telemetry::Envelope_FlowInfo info;
    // Field 1 with value 2, which the enum does not define. Parsing succeeds and the type stays
    // unset, but the value is kept and written out again.
    ASSERT_TRUE(info.ParseFromString(Bytes({0x08, 0x02})));
    EXPECT_FALSE(info.has_type());
    EXPECT_EQ(info.SerializeAsString(), Bytes({0x08, 0x02}));
    EXPECT_TRUE(Telemetry::Envelope_FlowType_IsValid(1));
    EXPECT_FALSE(Telemetry::Envelope_FlowType_IsValid(2));

    Telemetry::Envelope envelope;
    // Tag 0x1A is field 3, the name, and 0x78 is field 15 as a varint. The unknown field survives
    // parsing and writing.
    ASSERT_TRUE(envelope.ParseFromString(Bytes({0x1A, 0x01, 'n', 0x78, 0x05})));  // field 15 is unknown
    EXPECT_EQ(envelope.name(), "n");
    EXPECT_EQ(envelope.SerializeAsString(), Bytes({0x1A, 0x01, 'n', 0x78, 0x05}));
    // Field 4 announces five bytes but only one follows, so parsing must fail.
    EXPECT_FALSE(envelope.ParseFromString(Bytes({0x22, 0x05, 'a'})));  // a length past the end
}

}  // namespace
