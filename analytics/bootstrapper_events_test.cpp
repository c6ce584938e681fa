/*
 * Checks the setup's events by what reaches a local collector. RunEvents performs a sequence of
 * calls in a fresh session and returns the received requests in order. The tests first compare the
 * list of kinds, which fixes both number and order, and then look into single bodies: BI bodies
 * are parsed as protobuf messages, measurement-protocol bodies are searched as text. Because the
 * kinds are asserted first, the fixed indexes used afterwards are valid.
 */
#include "analytics/bootstrapper_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Protocol/bootstrappererror.pb.h"
#include "Protocol/bootstrappersession.pb.h"
#include "Protocol/installreport.pb.h"
#include "Protocol/selfPatch.pb.h"
#include "Protocol/session_generate.pb.h"
#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/collector.h"
#include "testing/world.h"

namespace Bootstrapper::Analytics {
namespace {

using thalgrim::testing::Collector;
using thalgrim::testing::HttpReceived;

// One request the collector received: "GA" or the BI report's message name, and the body.
struct Sent {
    // Either "GA" or the message name without its package, so tests can compare short names.
    std::string kind;
    std::string body;
};

// Runs the events against a local collector with a fresh session state, the user id "USER-1"
// and the game mapping as given; what arrived, in posting order.
std::vector<Sent> RunEvents(const std::function<void()>& events, bool gameMap = false) {
    thalgrim::testing::ScopedWorld world;
    Collector collector;
    qdp::analytics::test_support::ScopedEndpoints endpoints(collector);
    // Set before the reset, which keeps the services and clears everything else.
    SetSessionServices({[] { return std::string("USER-1"); }, [gameMap] { return gameMap; }});
    ResetSessionState();
    {
        // The block matters: destroying the manager waits for the posted requests, so the records
        // read below are complete.
        qdp::analytics::AnalyticsManager manager;
        events();
    }
    // The session state is process-wide, so the stub callbacks and the stored header are removed
    // before the next test runs.
    SetSessionServices({});
    ResetSessionState();
    std::vector<Sent> sent;
    for (const HttpReceived& record : collector.Records()) {
        if (record.target == "/collect") {
            sent.push_back({"GA", record.body});
        } else {
            const std::string type = record.Header("irrh-x-proto-message-type");
            // Keeps what follows the last dot: "QDRA.BI.SessionGenerate" would give
            // "SessionGenerate". Without a dot, rfind returns npos, adding 1 wraps to 0, and the
            // whole name is kept.
            sent.push_back({type.substr(type.rfind('.') + 1), record.body});
        }
    }
    return sent;
}

std::vector<std::string> Kinds(const std::vector<Sent>& sent) {
    std::vector<std::string> kinds;
    for (const Sent& s : sent) kinds.push_back(s.kind);
    return kinds;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros work only in functions returning void. A body
// that does not parse fails the test, but the function still returns a message.
template <class M>
M As(const Sent& sent) {
    M message;
    EXPECT_TRUE(message.ParseFromString(sent.body));
    return message;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Kinds_ = std::vector<std::string>;

// The empty client id makes the header fall back to the user id, so "USER-1" is expected both as
// the uuid of the BI events and as the cid of the page view.
TEST(SetupEvents, SessionStartInSetupMode) {
    const auto sent = RunEvents([] {
        SetClientId("");
        BeginSession(true, "enUS", "eu", "123", false, true, "uid");
    });
    ASSERT_EQ(Kinds(sent), (Kinds_{"SessionGenerate", "GA", "BootstrapperSession"}));
    const auto generated = As<QDRA::BI::SessionGenerate>(sent[0]);
    EXPECT_EQ(generated.uuid(), "USER-1");
    EXPECT_EQ(generated.session_id(), 123u);
    // A timestamp in seconds or milliseconds would lie far below this bound.
    EXPECT_GT(generated.timestamp(), 1600000000000000u);  // microseconds since 1970
    EXPECT_TRUE(Contains(sent[1].body, "&cid=USER-1&")) << sent[1].body;
    EXPECT_TRUE(Contains(sent[1].body, "&t=pageview&dh=eu.host.example&dp=%2Fsetup-start%2F")) << sent[1].body;
    const auto session = As<QDRA::BI::BootstrapperSession>(sent[2]);
    EXPECT_EQ(session.step(), "setup-start");
    EXPECT_EQ(session.session_id(), 123u);
    EXPECT_EQ(session.uuid(), "USER-1");
    EXPECT_EQ(session.game_uid(), "uid");
    EXPECT_EQ(session.game_locale(), "enUS");
    EXPECT_EQ(session.bootstrapper_version(), 2916);
    // Presence is checked apart from the value, so a false flag has to be sent explicitly and not
    // left out.
    EXPECT_TRUE(session.has_is_igr_mode());
    EXPECT_FALSE(session.is_igr_mode());
}

// The rows combine the mode word with the session number. " 42x" shows that blanks and trailing
// text are tolerated, while the empty text and the twenty nines, which exceed 64 bits, both end as
// the all-ones number.
TEST(SetupEvents, SessionStepsByModeAndSessionNumber) {
    const struct {
        const char* name;
        bool setupMode, gameMap;
        const char* number;
        uint64_t sessionId;
        Kinds_ kinds;
        const char* start;
        const char* stop;
    } cases[] = {
        {"launcher mode sends no page views", false, false, "", ~0ull,
         {"BootstrapperSession", "BootstrapperSession"}, "launcher-start", "launcher-stop"},
        {"setup mode", true, false, " 42x", 42, {"GA", "BootstrapperSession", "GA", "BootstrapperSession"},
         "setup-start", "setup-stop"},
        {"a game mapping makes a conversion", true, true, "99999999999999999999", ~0ull,
         {"GA", "BootstrapperSession", "GA", "BootstrapperSession"}, "conversion-start", "conversion-stop"},
    };
    for (const auto& c : cases) {
        const auto sent = RunEvents(
            [&c] {
                SetClientId("cid-9");
                // Passes true for igrMode and "deDE" as locale; EndSession takes no arguments, so
                // finding both in the stop event proves that they were stored.
                BeginSession(false, "deDE", "eu", c.number, true, c.setupMode, "g");
                EndSession();
            },
            c.gameMap);
        ASSERT_EQ(Kinds(sent), c.kinds) << c.name;
        // The start and stop halves are equally long and each ends with its BI event: four kinds
        // put the start at index 1, two kinds at index 0.
        const auto start = As<QDRA::BI::BootstrapperSession>(sent[c.kinds.size() / 2 - 1]);
        const auto stop = As<QDRA::BI::BootstrapperSession>(sent.back());
        EXPECT_EQ(start.step(), c.start) << c.name;
        EXPECT_EQ(stop.step(), c.stop) << c.name;
        EXPECT_EQ(start.session_id(), c.sessionId) << c.name;
        EXPECT_EQ(stop.session_id(), c.sessionId) << c.name;
        EXPECT_TRUE(stop.is_igr_mode()) << c.name;
        EXPECT_EQ(stop.game_locale(), "deDE") << c.name;
        if (c.setupMode) {
            EXPECT_TRUE(Contains(sent[0].body, "&cid=cid-9&")) << sent[0].body;
            // With a page view in each half, index 2 is the one for the stop step.
            EXPECT_TRUE(Contains(sent[2].body, std::string("&dp=%2F") + c.stop + "%2F")) << sent[2].body;
        }
    }
}

// Tracks how the recorded step moves on between errors: the first error follows the install report
// and names "install-landing", the second follows the self-patch and names "selfupdate".
TEST(SetupEvents, ErrorsCarryTheLastStepAndOnlyTheShownOneIsAnEvent) {
    const auto sent = RunEvents([] {
        SetClientId("");
        BeginSession(false, "enUS", "eu", "7", false, true, "g");
        // The beta version of -1 is expected to be absent from the message, not sent as a number.
        SendInstallReport("install-landing", "install/landing", 5, -1);
        SetCurrentStateName("STATE_UPDATE_AGENT");
        ReportError(ERROR_IMPRESSION, "VMRQDNBTS00000028", "");
        SendSelfPatch(2917);
        ReportError(ERROR_INVISIBLE, "Exceeded maximum exception count", "VMRQDNBTS0000005F");
        ReportError(ERROR_IMPRESSION, "", "");  // an empty text is only logged
    });
    // Eight requests from six calls: session start, install report and the shown error give two
    // each, the self-patch and the invisible error one each, and the error with empty text none.
    ASSERT_EQ(Kinds(sent), (Kinds_{"GA", "BootstrapperSession", "BootstrapperInstallReport", "GA", "BootstrapperError",
                                   "GA", "BootstrapperSelfPatch", "BootstrapperError"}));
    const auto report = As<QDRA::BI::BootstrapperInstallReport>(sent[2]);
    EXPECT_EQ(report.step(), "install-landing");
    EXPECT_EQ(report.retail_agent_version(), 5);
    EXPECT_FALSE(report.has_beta_agent_version());
    EXPECT_TRUE(report.is_bootstapper_setup());
    EXPECT_TRUE(Contains(sent[3].body, "&dp=%2Finstall%2Flanding%2F")) << sent[3].body;

    const auto shown = As<QDRA::BI::BootstrapperError>(sent[4]);
    EXPECT_EQ(shown.step(), "install-landing");
    EXPECT_EQ(shown.error_type(), "bootstrapper error-impression");
    EXPECT_EQ(shown.error_message(), "VMRQDNBTS00000028");
    EXPECT_EQ(shown.bootstrapper_state(), "STATE_UPDATE_AGENT");
    EXPECT_EQ(shown.bootstrapper_version(), 2916);
    EXPECT_EQ(shown.session_id(), 7u);
    // An impression is sent twice, as the BI error above and as this event, whose label is the
    // error text.
    EXPECT_TRUE(Contains(sent[5].body, "&t=event&ec=App_Error&ea=error-impression&el=VMRQDNBTS00000028")) << sent[5].body;

    const auto patch = As<QDRA::BI::BootstrapperSelfPatch>(sent[6]);
    EXPECT_EQ(patch.new_version(), 2917);
    EXPECT_EQ(patch.old_version(), 2916);
    const auto invisible = As<QDRA::BI::BootstrapperError>(sent[7]);
    EXPECT_EQ(invisible.step(), "selfupdate");
    EXPECT_EQ(invisible.error_type(), "bootstrapper error-invisible");
    EXPECT_EQ(invisible.context(), "VMRQDNBTS0000005F");
}

// Needs neither a collector nor a manager, because an empty text returns before an event is built.
// The two spaces in the expected line surround the place of the empty text.
TEST(SetupEvents, TheErrorLineIsWrittenEvenWithoutAText) {
    Bootstrapper::test_support::LogCapture log;
    ReportError(ERROR_IMPRESSION, "", "more");
    EXPECT_TRUE(Contains(log.Text(), "E [Main] Reporting error string:  additionalInfo: more")) << log.Text();
}

}  // namespace
}  // namespace Bootstrapper::Analytics
