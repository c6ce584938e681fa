/*
 * Tests the measurement-protocol sink through the bodies it sends and the warnings it logs. Tests
 * that need no answer dispatch into a recording processor, whose request list also shows when
 * nothing was sent; the last one sends to local HTTP peers. The counter in the payload is shared
 * by all sinks of the process, so its first value can be seen only in a fresh child process, and
 * elsewhere it is masked or compared with its neighbour. The warnings are compared as whole log
 * texts, which makes an additional line a failure.
 */
#include "analytics/sink_mp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/http_peer.h"

namespace qdp::analytics {
namespace {

using Bootstrapper::test_support::LogCapture;
using test_support::RecordingProcessor;
using thalgrim::testing::HttpPeer;

const SinkMP::Config kConfig{"UA-1", "host.example", "/APP/bootstrapper", "http://127.0.0.1:9/collect"};

// Brings client id cid-1, version 1.15.0.2916 and language enUS into the expected payloads. It
// carries no user id, so uid appears only where a case sets one.
EventHeader Header(const std::string& region = "eu") { return test_support::SessionHeader(region); }

// The part of a payload after the cache-buster, which changes from payload to payload.
std::string AfterCounter(const std::string& payload) {
    // The pattern takes in the & on both sides, so only a complete z parameter is replaced: &z=17&
    // becomes &z=N&.
    return std::regex_replace(payload, std::regex("&z=[0-9]+&"), "&z=N&");
}

// The child prints the body to stderr because that is the stream EXPECT_EXIT matches. It has to
// flush first, since _Exit does not promise to write out buffered output.
TEST(SinkMPDeathTest, FirstPageviewOfTheProcess) {
    // This style runs the test binary again for the child instead of only forking. A forked child
    // would inherit the counter as earlier tests left it, and z=1 would depend on the test order.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the cache-buster starts there.
    EXPECT_EXIT(
        {
            SinkMP sink(kConfig);
            sink.SetType("pageview");
            sink.SetStringField({"pageview", "/install/language-selection/"});
            sink.SetHeader(Header());
            RecordingProcessor processor;
            sink.Dispatch(processor);
            std::fprintf(stderr, "body<%s>\n", processor.Body(0).c_str());
            std::fflush(stderr);
            std::_Exit(0);  // no exit handlers: the child owns none of the test run's state
        },
        ::testing::ExitedWithCode(0),
        "body<v=1&tid=UA-1&cid=cid-1&z=1&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS"
        "&t=pageview&dh=eu.host.example&dp=%2Finstall%2Flanguage-selection%2F>");
}

TEST(SinkMP, PayloadsOfEachHitType) {
    // Each case puts at most one entry into the dimensions and one into the metrics. The sink
    // keeps them in unordered maps, so with two of a kind the expected text would depend on their
    // order.
    const struct {
        const char* name;
        std::function<void(SinkMP&)> fill;
        const char* payload;  // with the counter as z=N
    } cases[] = {
        {"page view with title",
         [](SinkMP& s) {
             s.SetType("pageview");
             // A space becomes %20, not a plus sign, and the slashes are encoded too, giving
             // %2Fa%20b%2F.
             s.SetStringField({"pageview", "/a b/"});
             s.SetStringField({"title", "T&T"});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&t=pageview&dh=eu.host.example"
         "&dp=%2Fa%20b%2F&dt=T%26T"},
        {"event with value 0 and a label",
         [](SinkMP& s) {
             s.SetType("event");
             s.SetStringField({"category", "install"});
             s.SetStringField({"action", "start now"});
             s.SetStringField({"label", "x"});
             // Has to go out as ev=0, since only -1 stands for a missing value.
             s.SetIntField({"value", 0});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&t=event&ec=install&ea=start%20now"
         "&el=x&ev=0"},
        {"event without value or label",
         [](SinkMP& s) {
             s.SetType("event");
             s.SetStringField({"category", "c"});
             s.SetStringField({"action", "a"});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&t=event&ec=c&ea=a"},
        {"screen view sends cd without an index",
         [](SinkMP& s) {
             s.SetType("screenview");
             s.SetStringField({"screen", "Main Menu"});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&t=screenview&cd=Main%20Menu"},
        {"custom dimension and user agent override",
         [](SinkMP& s) {
             s.SetType("screenview");
             s.SetStringField({"screen", "s"});
             s.SetStringField({"dimension3", "a b"});
             s.SetStringField({"Dimension4", "dropped: the pattern is case-sensitive"});
             // The prefix is right, but the pattern accepts only the digits 1 to 9, so there is no
             // index and nothing is stored.
             s.SetStringField({"dimension0", "dropped: no index"});
             s.SetStringField({"user_agent_override", "Agent/1 (x)"});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&ua=Agent%2F1%20%28x%29"
         "&cd3=a%20b&t=screenview&cd=s"},
        {"flag dimension and metric",
         [](SinkMP& s) {
             s.SetType("screenview");
             s.SetStringField({"screen", "s"});
             s.SetBoolField({"dimension2", true});
             // Metrics have their own prefix and their own map, so a metric and a dimension could
             // share an index.
             s.SetIntField({"metric4", 7});
             s.SetIntField({"unrelated", 9});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&cd2=1&cm4=7&t=screenview&cd=s"},
        {"dimension10 is index 1",
         [](SinkMP& s) {
             s.SetType("screenview");
             s.SetStringField({"screen", "s"});
             // The captured digits end before the 0, so the value goes out as cd1 and would
             // collide with a dimension1.
             s.SetStringField({"dimension10", "v"});
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&cd1=v&t=screenview&cd=s"},
        {"a region from outside cannot add parameters",
         [](SinkMP& s) {
             s.SetType("pageview");
             s.SetStringField({"pageview", "/p/"});
             // The & and = have to come out as %26 and %3D. Left as they are, they would end the
             // dh parameter early and add a second t to the hit.
             EventHeader header = Header("eu&t=event");
             header.userId = 42;
             s.SetHeader(header);
         },
         "v=1&tid=UA-1&cid=cid-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.15.0.2916&ul=enUS&uid=42&t=pageview"
         "&dh=eu%26t%3Devent.host.example&dp=%2Fp%2F"},
    };
    for (const auto& c : cases) {
        SinkMP sink(kConfig);
        // Set before the fill, so that a case can replace it with a header of its own.
        sink.SetHeader(Header());
        c.fill(sink);
        RecordingProcessor processor;
        sink.Dispatch(processor);
        ASSERT_EQ(processor.requests.size(), 1u) << c.name;
        EXPECT_EQ(AfterCounter(processor.Body(0)), c.payload) << c.name;
        EXPECT_EQ(processor.requests[0]->Url(), kConfig.collectionUrl) << c.name;
        EXPECT_EQ(processor.requests[0]->Method(), "POST") << c.name;
        // Creating a request and posting it are separate steps, so both are counted.
        EXPECT_EQ(processor.posted.size(), 1u) << c.name;
    }
}

TEST(SinkMP, ValidationWarnsAndSendsNothing) {
    // Validate stops at the first failure, so a case has to supply whatever the earlier checks ask
    // for. The page case, for example, can leave the region in place, because the page is checked
    // first.
    const struct {
        const char* name;
        std::function<void(SinkMP&)> fill;
        const char* warning;
    } cases[] = {
        {"no type", [](SinkMP&) {}, "no protocol has not been specified."},
        {"unknown type", [](SinkMP& s) { s.SetType("PageView"); }, "no protocol has not been specified."},
        {"no client id",
         [](SinkMP& s) {
             s.SetType("event");
             EventHeader header = Header();
             header.clientId.clear();
             s.SetHeader(header);
         },
         "[Header] missing client id"},
        {"no version",
         [](SinkMP& s) {
             s.SetType("event");
             EventHeader header = Header();
             header.applicationVersion.clear();
             s.SetHeader(header);
         },
         "[Header] missing application version"},
        {"no category", [](SinkMP& s) { s.SetType("event"); }, "[Event] missing category"},
        {"no action",
         [](SinkMP& s) {
             s.SetType("event");
             s.SetStringField({"category", "c"});
         },
         "[Event] missing action"},
        {"no page", [](SinkMP& s) { s.SetType("pageview"); }, "[Pageview] missing page"},
        {"no region",
         [](SinkMP& s) {
             s.SetType("pageview");
             s.SetStringField({"pageview", "/p/"});
             s.SetHeader(Header(""));
         },
         "[Pageview] missing region"},
        {"no screen", [](SinkMP& s) { s.SetType("screenview"); }, "[Screenview] missing screen"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SinkMP sink(kConfig);
        sink.SetHeader(Header());
        c.fill(sink);
        RecordingProcessor processor;
        sink.Dispatch(processor);
        EXPECT_TRUE(processor.requests.empty()) << c.name;
        // Compared as a whole, so a second warning would fail as well.
        EXPECT_EQ(log.Text(), std::string("W [Analytics_MP] Pre-dispatch validation failed: ") + c.warning + "\n") << c.name;
    }
    // Without a tracking id or application name in the configuration.
    for (const auto& [config, warning] :
         {std::pair{SinkMP::Config{"", "h", "/APP/bootstrapper", "u"}, "[Header] missing tracking id"},
          std::pair{SinkMP::Config{"UA-1", "h", "", "u"}, "[Header] missing application name"},
          std::pair{SinkMP::Config{"UA-1", "", "/APP/bootstrapper", "u"}, "[Pageview] missing host"}}) {
        // These values come only from the configuration, and no setter can supply them later. The
        // event itself is complete, so the warning can be due to nothing else.
        LogCapture log;
        SinkMP sink(config);
        sink.SetType("pageview");
        sink.SetStringField({"pageview", "/p/"});
        sink.SetHeader(Header());
        RecordingProcessor processor;
        sink.Dispatch(processor);
        EXPECT_TRUE(processor.requests.empty()) << warning;
        EXPECT_EQ(log.Text(), std::string("W [Analytics_MP] Pre-dispatch validation failed: ") + warning + "\n");
    }
}

// An empty region stops page views only.
TEST(SinkMP, EmptyRegionFailsPageviewsOnly) {
    for (const char* type : {"event", "screenview"}) {
        SinkMP sink(kConfig);
        sink.SetType(type);
        // Both types get the fields of both. Those that do not belong to the hit are stored but
        // neither checked nor written.
        sink.SetStringField({"category", "c"});
        sink.SetStringField({"action", "a"});
        sink.SetStringField({"screen", "s"});
        sink.SetHeader(Header(""));
        RecordingProcessor processor;
        sink.Dispatch(processor);
        EXPECT_EQ(processor.requests.size(), 1u) << type;
    }
}

TEST(SinkMP, ADuplicateIndexKeepsTheFirstValue) {
    LogCapture log;
    SinkMP sink(kConfig);
    sink.SetType("screenview");
    sink.SetStringField({"screen", "s"});
    sink.SetStringField({"dimension3", "a b"});
    // Dropped with a warning, while the first value stays. The warning shows the parameter in its
    // encoded form, &cd3=a%20b, because dimensions are encoded when they are set.
    sink.SetStringField({"dimension3", "second"});
    sink.SetIntField({"metric5", 1});
    sink.SetIntField({"metric5", 2});
    sink.SetHeader(Header());
    RecordingProcessor processor;
    sink.Dispatch(processor);
    ASSERT_EQ(processor.requests.size(), 1u);
    EXPECT_NE(processor.Body(0).find("&cd3=a%20b&cm5=1&t=screenview"), std::string::npos) << processor.Body(0);
    // The warnings come from the setters and not from Dispatch, so they appear in the order of the
    // calls.
    EXPECT_EQ(log.Text(),
              "W [Analytics_MP] A value is already set for dimension at index 3, keeping existing value. "
              "existing_value=&cd3=a%20b\n"
              "W [Analytics_MP] A value is already set for metric at index 5, keeping existing value. "
              "existing_value=&cm5=1\n");
}

TEST(SinkMP, CounterAdvancesPerPayloadAndDisabledSinksSendNothing) {
    auto payloadCounter = [](const std::string& body) {
        // The match holds iterators into body, so body has to outlive it. It does, as the lambda
        // only has a reference to the caller's string and returns a number.
        const std::smatch match = [&] {
            std::smatch m;
            std::regex_search(body, m, std::regex("&z=([0-9]+)&"));
            return m;
        }();
        return std::stoul(match[1].str());
    };
    auto send = [](bool enabled, RecordingProcessor& processor) {
        SinkMP sink(kConfig);
        sink.SetOptions({enabled, false, false});
        sink.SetType("screenview");
        sink.SetStringField({"screen", "s"});
        sink.SetHeader(Header());
        sink.Dispatch(processor);
    };
    LogCapture log;
    RecordingProcessor processor;
    send(true, processor);
    send(false, processor);
    SinkMP invalid(kConfig);  // dropped before its payload: takes no number
    invalid.Dispatch(processor);
    send(true, processor);
    ASSERT_EQ(processor.requests.size(), 2u);
    // Compares two neighbours instead of fixed numbers, because other tests in this process may
    // have moved the counter. A difference of one shows that neither the disabled nor the invalid
    // sink in between took a number.
    EXPECT_EQ(payloadCounter(processor.Body(1)), payloadCounter(processor.Body(0)) + 1);
    // The disabled sink returns before any check and logs nothing, so the one line is from the
    // sink without a type.
    EXPECT_EQ(log.Text(), "W [Analytics_MP] Pre-dispatch validation failed: no protocol has not been specified.\n");
}

// trackResponse: the status of each answer is logged, 0 when nothing answered.
TEST(SinkMP, TrackedResponsesAreLogged) {
    HttpPeer collector;
    collector.Serve("/collect", HttpPeer::Bytes("", 204));
    // Started only to obtain a port and then stopped, so that nothing listens there when the
    // second hit is sent.
    HttpPeer gone;
    const std::uint16_t closedPort = gone.Port();
    gone.Stop();
    LogCapture log;
    {
        // The processor is destroyed at the end of this scope, before the log is read. The test
        // has no other wait, so both results have to be logged by then.
        AnalyticsEventProcessor processor;
        for (const std::string& url : {"http://127.0.0.1:" + std::to_string(collector.Port()) + "/collect",
                                      "http://127.0.0.1:" + std::to_string(closedPort) + "/collect"}) {
            SinkMP sink({"UA-1", "host.example", "/APP/bootstrapper", url});
            // Enabled, without payload logging, with response tracking. Without the last flag no
            // callback is attached and neither line would appear.
            sink.SetOptions({true, false, true});
            sink.SetType("screenview");
            sink.SetStringField({"screen", "s"});
            sink.SetHeader(Header());
            sink.Dispatch(processor);
        }
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("D [Analytics_MP] Analytics response received. result_code=204, url=http://127.0.0.1:" +
                        std::to_string(collector.Port()) + "/collect\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("D [Analytics_MP] Analytics response received. result_code=0, url=http://127.0.0.1:" +
                        std::to_string(closedPort) + "/collect\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace qdp::analytics
