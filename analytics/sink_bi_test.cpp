/*
 * Tests the BI sink. Three tests fill a sink by hand, dispatch it into a recording processor and
 * inspect the request kept there; two others send to a local collector and check what arrived or
 * what was logged. The order of calls matters in all of them: options first, since a message sink
 * keeps those it was made with, then SetType, which makes the message, and only then the fields
 * and the header. The last two tests pin the wire bytes and the URL builders.
 */
#include "analytics/sink_bi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Protocol/bootstrappererror.pb.h"
#include "Protocol/bootstrappersession.pb.h"
#include "Protocol/installreport.pb.h"
#include "Protocol/selfPatch.pb.h"
#include "Protocol/session_generate.pb.h"
#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "analytics/logger.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdp::analytics {
namespace {

using Bootstrapper::test_support::LogCapture;
using test_support::RecordingProcessor;
using test_support::ScopedEndpoints;
using thalgrim::testing::Collector;

constexpr const char* kUrl = "http://127.0.0.1:9/submit/QDRA_APP";

// A BI sink over the five message sinks, as the "BI" factory makes it.
std::shared_ptr<SinkBI> MakeBI() {
    // The URL is fixed when the message sinks are registered, so a test that needs another URL
    // builds another registry. The sink shares ownership, because it needs the registry again at
    // each SetType.
    auto registry = std::make_shared<SinkRegistry>();
    RegisterBIMessageSinks(kUrl, *registry);
    return std::make_shared<SinkBI>(registry);
}

// `protoc --decode` of the bytes with a BI schema file.
std::string Decode(const std::string& type, const std::string& file, const std::string& bytes) {
    return test_support::ProtocDecode(type, THALGRIM_BI_PROTO_DIR, file, bytes);
}

std::vector<std::string> HeaderNames(const thalgrim::testing::HttpReceived& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
}

// A missing name gives names.size(), one past the last position, so a caller has to rule that out
// before using the result as a position. The comparison is case-sensitive.
size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
}

TEST(SinkBI, ABootstrapperErrorWithTheDefaultHeaderIsOnePost) {
    thalgrim::testing::ScopedWorld world;
    Collector collector;
    collector.SetReply(200, "XYZ");
    ScopedEndpoints endpoints(collector);
    ::testing::internal::CaptureStdout();
    {
        // The inner scope ends the manager before anything is checked. The test has no wait of its
        // own, so the post has to be complete once this scope is left.
        AnalyticsManager manager;
        Logger()
            .AddSinkType("BI")
            .SetType("BootstrapperError")
            .SetStringField({"error_message", "Exceeded maximum exception count"})
            .SetHeader(Bootstrapper::Analytics::GetEventHeader());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the reply body "XYZ" goes nowhere
    const auto journal = collector.Records();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].target, "/submit/QDRA_APP");
    const auto names = HeaderNames(journal[0]);
    // With a missing name counted as names.size(), this proves that the type header is there. The
    // next check then covers ir-exchange as well: if it were missing, its index would be the size
    // and not less.
    ASSERT_LT(IndexOf(names, "irrh-x-proto-message-type"), names.size());
    EXPECT_LT(IndexOf(names, "ir-exchange"), IndexOf(names, "irrh-x-proto-message-type"));
    EXPECT_EQ(journal[0].Header("ir-exchange"), "BIAPI");
    EXPECT_EQ(journal[0].Header("irrh-x-proto-message-type"), "QDRA.BI.BootstrapperError");
    EXPECT_EQ(journal[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(journal[0].Header("User-Agent"), "Bootstrapper/1.15.0.2916");
    const std::string decoded = Decode("QDRA.BI.BootstrapperError", "bootstrappererror.proto", journal[0].body);
    // No session id is set in this test; the number, 2^32 - 1, comes in with the default header.
    EXPECT_NE(decoded.find("session_id: 4294967295"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("error_message: \"Exceeded maximum exception count\""), std::string::npos) << decoded;
}

// Each case fills a fresh sink and parses the body back. The has_ accessors tell a field that was
// never written from one written as zero, which the plain getters cannot do.
TEST(SinkBI, FieldsReachTheMessageByExactNameAndType) {
    const struct {
        const char* name;
        const char* type;
        std::function<void(SinkBI&)> fill;
        std::function<void(const std::string& bytes)> check;
    } cases[] = {
        {"install report with no retail agent", "BootstrapperInstallReport",
         [](SinkBI& s) {
             s.SetIntField({"retail_agent_version", -1});
             s.SetIntField({"beta_agent_version", 5});
             // The schema spells the name this way and the field is found by its name, so a
             // corrected spelling here would not reach the message.
             s.SetBoolField({"is_bootstapper_setup", true});
             s.SetStringField({"step", "agent"});
         },
         [](const std::string& bytes) {
             QDRA::BI::BootstrapperInstallReport m;
             ASSERT_TRUE(m.ParseFromString(bytes));
             EXPECT_FALSE(m.has_retail_agent_version());
             EXPECT_EQ(m.beta_agent_version(), 5);
             EXPECT_TRUE(m.is_bootstapper_setup());
             EXPECT_EQ(m.step(), "agent");
         }},
        {"session: the corrected spelling is no field, a wrong type is none", "BootstrapperSession",
         [](SinkBI& s) {
             s.SetBoolField({"is_bootstrapper_setup", true});
             // The message has a field of this name, but not a string one, so the string setter
             // leaves it unset.
             s.SetStringField({"bootstrapper_version", "7"});
             s.SetIntField({"Game_uid", 1});
             s.SetBoolField({"is_igr_mode", true});
             // The literal is in two pieces because a hex escape takes every hex digit that
             // follows it: joined, \xFFDE would be read as one escape.
             s.SetStringField({"game_locale", "de\xFF" "DE"});  // malformed UTF-8 becomes U+FFFD
         },
         [](const std::string& bytes) {
             QDRA::BI::BootstrapperSession m;
             ASSERT_TRUE(m.ParseFromString(bytes));
             EXPECT_TRUE(m.unknown_fields().empty());
             EXPECT_FALSE(m.has_bootstrapper_version());
             EXPECT_FALSE(m.has_game_uid());
             EXPECT_TRUE(m.is_igr_mode());
             EXPECT_EQ(m.game_locale(), "de\xEF\xBF\xBD" "DE");
         }},
        {"error with a timestamp", "BootstrapperError",
         [](SinkBI& s) {
             s.SetInt64Field({"timestamp", 1700000000123456});
             s.SetInt64Field({"session_id", 5});  // only the timestamp comes through this setter
             s.SetIntField({"bootstrapper_version", 2916});
         },
         [](const std::string& bytes) {
             QDRA::BI::BootstrapperError m;
             ASSERT_TRUE(m.ParseFromString(bytes));
             EXPECT_EQ(m.timestamp(), 1700000000123456u);
             EXPECT_EQ(m.session_id(), 4294967295u);
             EXPECT_EQ(m.bootstrapper_version(), 2916);
         }},
        {"self patch has no field 3", "BootstrapperSelfPatch",
         [](SinkBI& s) {
             s.SetIntField({"old_version", 2915});
             s.SetIntField({"new_version", 2916});
         },
         [](const std::string& bytes) {
             QDRA::BI::BootstrapperSelfPatch m;
             ASSERT_TRUE(m.ParseFromString(bytes));
             EXPECT_FALSE(m.has_mfil_url());
             // Field 3 with wire type 2 has the tag (3 << 3) | 2 = 26, or 1A. The search covers
             // value bytes too, so the case needs values without that byte: as varints, 2915 is E3
             // 16 and 2916 is E4 16.
             EXPECT_EQ(bytes.find('\x1a'), std::string::npos);  // the tag of field 3
             EXPECT_EQ(m.new_version(), 2916);
         }},
    };
    for (const auto& c : cases) {
        auto sink = MakeBI();
        // No message exists yet to hold the value, and it is not kept for the one that SetType
        // makes next.
        sink->SetStringField({"step", "before the type: lost"});
        sink->SetType(c.type);
        c.fill(*sink);
        sink->SetHeader(EventHeader());
        RecordingProcessor processor;
        sink->Dispatch(processor);
        // A failure here ends the whole test, as Body(0) needs a request. An ASSERT inside a check
        // only leaves that check, and the loop goes on.
        ASSERT_EQ(processor.requests.size(), 1u) << c.name;
        c.check(processor.Body(0));
        // The error case never sets step itself, so a step in its body could only be the value
        // given before SetType.
        if (std::string(c.type) == "BootstrapperError") {
            QDRA::BI::BootstrapperError m;
            ASSERT_TRUE(m.ParseFromString(processor.Body(0)));
            EXPECT_FALSE(m.has_step()) << c.name;
        }
    }
}

TEST(SinkBI, RequestHeadersAndTheSentLine) {
    LogCapture log;
    auto sink = MakeBI();
    sink->SetOptions({true, true, false});
    sink->SetType("SessionGenerate");
    // Protobuf's text form writes this line break as a backslash and an n. The real breaks it puts
    // after each field have to appear in the log as the same two characters, so that one report
    // stays one line.
    sink->SetStringField({"uuid", "ABC\nline"});
    sink->SetHeader(EventHeader());
    RecordingProcessor processor;
    sink->Dispatch(processor);
    ASSERT_EQ(processor.requests.size(), 1u);
    const auto& headers = processor.requests[0]->Headers();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Pairs expected = {
        {"Content-Type", "text/plain"}, {"ir-exchange", "BIAPI"}, {"irrh-x-proto-message-type", "QDRA.BI.SessionGenerate"}};
    // Compared as a list of pairs, so an additional header or another order fails too.
    EXPECT_EQ(Pairs(headers.begin(), headers.end()), expected);
    EXPECT_EQ(processor.requests[0]->Url(), kUrl);
    // The text form, one log line whatever the message holds.
    EXPECT_EQ(log.Text(),
              "D [Analytics] Analytics request sent. type=QDRA.BI.SessionGenerate, packet=session_id: 4294967295\\n"
              "uuid: \"ABC\\nline\"\\n\n");

    // Without logPayload the line ends after the type.
    log.Take();
    auto quiet = MakeBI();
    quiet->SetType("SessionGenerate");
    quiet->Dispatch(processor);
    EXPECT_EQ(log.Text(), "D [Analytics] Analytics request sent. type=QDRA.BI.SessionGenerate\n");
    EXPECT_EQ(processor.Body(1), "");  // an empty report is 0 bytes
}

TEST(SinkBI, NoMessageSinkOrDisabledSendsNothing) {
    LogCapture log;
    RecordingProcessor processor;
    // None of these names has a factory, the second because case counts. The setters and Dispatch
    // then have to work without a message sink.
    for (const char* type : {"GA", "bootstrappererror", ""}) {
        auto sink = MakeBI();
        sink->SetType(type);
        sink->SetStringField({"step", "x"});
        sink->Dispatch(processor);
    }
    auto disabled = MakeBI();
    disabled->SetOptions({false, false, false});
    disabled->SetType("BootstrapperError");
    disabled->Dispatch(processor);
    // A second SetType starts a fresh message.
    auto retyped = MakeBI();
    retyped->SetType("BootstrapperError");
    retyped->SetStringField({"step", "first"});
    retyped->SetType("BootstrapperError");
    retyped->Dispatch(processor);
    // All sinks above share the processor, so a count of one shows that only the last sent a
    // report. Its empty body shows that step went away with the first message.
    ASSERT_EQ(processor.requests.size(), 1u);
    EXPECT_EQ(processor.Body(0), "");
    EXPECT_EQ(log.Text(), "D [Analytics] Analytics request sent. type=QDRA.BI.BootstrapperError\n");
}

TEST(SinkBI, TrackedResponsesAndRedirectsThatAreNotFollowed) {
    Collector second;
    Collector collector;
    collector.RedirectTo(second.Url("/submit/QDRA_APP"));
    LogCapture log;
    const std::string redirecting = BISubmissionUrl(collector.Host());
    const std::string closed = BISubmissionUrl("127.0.0.1:" + std::to_string(Collector::ClosedPort()));
    {
        // The processor outlives each sink of the loop, so the posted work cannot depend on the
        // sink. It is destroyed before the log is read, and by then both results have to be there.
        AnalyticsEventProcessor processor;
        for (const std::string& url : {redirecting, closed}) {
            auto registry = std::make_shared<SinkRegistry>();
            RegisterBIMessageSinks(url, *registry);
            SinkBI sink(registry);
            sink.SetOptions({true, false, true});
            sink.SetType("BootstrapperError");
            sink.Dispatch(processor);
        }
    }
    EXPECT_TRUE(second.Records().empty());
    EXPECT_EQ(collector.Records().size(), 1u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("D [Analytics] Analytics response received. result_code=302, type=QDRA.BI.BootstrapperError, url=" +
                        redirecting + "\n"),
              std::string::npos)
        << text;
    // An address where nothing answers is logged as 0, which is not an HTTP status.
    EXPECT_NE(text.find("D [Analytics] Analytics response received. result_code=0, type=QDRA.BI.BootstrapperError, url=" +
                        closed + "\n"),
              std::string::npos)
        << text;
}

TEST(BIReportSchemas, WireForm) {
    EXPECT_EQ(QDRA::BI::BootstrapperError().SerializeAsString(), "");
    QDRA::BI::SessionGenerate largest;
    // With all 64 bits set the varint is as long as it gets: nine bytes carry seven bits each, 63
    // in all, and the tenth holds the last one, 01. The tag 08 is field 1 as a varint.
    largest.set_session_id(~0ull);
    const std::string bytes = largest.SerializeAsString();
    ASSERT_EQ(bytes.size(), 11u);  // the tag and a ten-byte varint
    EXPECT_EQ(bytes[0], '\x08');
    EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 0x01);
    // Both matter: the setters find the field by its name, a reader of the bytes by its number.
    EXPECT_EQ(QDRA::BI::BootstrapperInstallReport::descriptor()->FindFieldByName("is_bootstapper_setup")->number(), 6);
    EXPECT_EQ(QDRA::BI::BootstrapperSelfPatch().GetTypeName(), "QDRA.BI.BootstrapperSelfPatch");
}

// Port 3724 is added only when the host brings none. The colons inside the brackets of an IPv6
// literal do not count as a port, so [::1] gets the default as well.
TEST(BISubmissionUrl, PortUnlessTheHostNamesOne) {
    EXPECT_EQ(BISubmissionUrl("bi.example"), "http://bi.example:3724/submit/QDRA_APP");
    EXPECT_EQ(BISubmissionUrl("127.0.0.1:8080"), "http://127.0.0.1:8080/submit/QDRA_APP");
    EXPECT_EQ(BISubmissionUrl("[::1]"), "http://[::1]:3724/submit/QDRA_APP");
    EXPECT_EQ(CollectionUrl("127.0.0.1:81"), "http://127.0.0.1:81/collect");
}

}  // namespace
}  // namespace qdp::analytics
