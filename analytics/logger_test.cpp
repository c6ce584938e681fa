/*
 * Checks the fan-out of events with a recording sink, and the requests of the real sinks with an
 * HttpPeer as the collector. Since a Logger dispatches in its destructor, each one is closed in a
 * block or loop pass before the results are read. Where dispatch is expected, the manager is
 * declared before the Logger and so outlives it.
 */
#include "analytics/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdp::analytics {
namespace {

using Bootstrapper::test_support::LogCapture;
using test_support::ScopedEndpoints;
using thalgrim::testing::HttpPeer;

// Writes every call it receives into a shared transcript, prefixed with its name.
class RecordingSink : public Sink {
public:
    // The transcript is held by reference and must outlive the sink. Sharing one between sinks is
    // what makes the order across them visible.
    RecordingSink(std::string name, std::vector<std::string>& transcript) : name_(std::move(name)), transcript_(transcript) {}
    void SetOptions(const SinkOptions& o) override {
        // The three flags become three digits: the default options, enabled only, read "options
        // 100".
        Note("options " + std::to_string(o.enabled) + std::to_string(o.logPayload) + std::to_string(o.trackResponse));
    }
    void SetType(const std::string& type) override { Note("type " + type); }
    void SetIntField(const IntField& f) override { Note("int " + f.name + "=" + std::to_string(f.value)); }
    void SetInt64Field(const Int64Field& f) override { Note("int64 " + f.name + "=" + std::to_string(f.value)); }
    void SetBoolField(const BoolField& f) override { Note("bool " + f.name + "=" + std::to_string(f.value)); }
    void SetStringField(const StringField& f) override { Note("string " + f.name + "=" + f.value); }
    void SetCustomVariables(const CustomVariables& v) override { Note("custom " + v.name); }
    void SetHeader(const EventHeader& h) override { Note("header " + std::to_string(h.sessionId)); }
    void Dispatch(RequestProcessor&) override { Note("dispatch"); }

private:
    void Note(const std::string& what) { transcript_.push_back(name_ + ": " + what); }
    std::string name_;
    std::vector<std::string>& transcript_;
};

// The inner braces end each Logger before the log is read. The second expected text holds only new
// lines, so it relies on Take() having emptied the capture.
TEST(Logger, WithoutSinksWarnsOnceAndSendsNothing) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer collector;
    ScopedEndpoints endpoints(collector);
    AnalyticsManager manager;
    LogCapture log;
    { Logger().SetType("pageview").SetStringField({"pageview", "/p/"}); }
    EXPECT_EQ(log.Take(), "W [Analytics] No sinks available for dispatch\n");

    // An unknown type: its error line, and the event ends without a sink.
    { Logger().AddSinkType("Nope\n").SetType("pageview").SetStringField({"pageview", "/p/"}); }
    // In the expected text "\\n" is a backslash and an n, the escaped line break of the type; the
    // "\n" after it ends the log line.
    EXPECT_EQ(log.Take(),
              "E [Analytics] Unable to set sink type on logger, sink type unknown. type=Nope\\n\n"
              "W [Analytics] No sinks available for dispatch\n");
}

TEST(Logger, EverySinkGetsEveryCallInOrder) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer collector;
    ScopedEndpoints endpoints(collector);
    // Declared outside the block because the sinks write to it until the Logger is destroyed,
    // which is also when the dispatch entries appear.
    std::vector<std::string> transcript;
    {
        AnalyticsManager manager;
        Logger logger;
        logger.AddSink(std::make_shared<RecordingSink>("first", transcript));
        logger.AddSink(nullptr);  // skipped by every operation
        logger.AddSink(std::make_shared<RecordingSink>("second", transcript));
        logger.SetType("event")
            .SetStringField({"category", "c"})
            .SetIntField({"value", 3})
            .SetBoolField({"flag", true})
            .SetHeader(EventHeader())
            .SetInt64Field({"timestamp", 9})
            .SetCustomVariables(CustomVariables());
    }
    // Nine calls times two sinks give 18 entries, and both sinks get one call before either gets
    // the next. The null sink leaves no trace. 4294967295 is the session id of a default header,
    // its low 32 bits set.
    const std::vector<std::string> expected = {
        "first: options 100",  "second: options 100", "first: type event",      "second: type event",
        "first: string category=c", "second: string category=c", "first: int value=3", "second: int value=3",
        "first: bool flag=1",  "second: bool flag=1", "first: header 4294967295", "second: header 4294967295",
        "first: int64 timestamp=9", "second: int64 timestamp=9", "first: custom custom_variables",
        "second: custom custom_variables", "first: dispatch", "second: dispatch"};
    EXPECT_EQ(transcript, expected);
}

// Without an instance a ready sink is kept but neither given options nor dispatched.
TEST(Logger, WithoutAnInstanceNothingIsDispatched) {
    // The test means nothing if a manager is still alive, so this stops it at once.
    ASSERT_EQ(CurrentAnalytics(), nullptr);
    std::vector<std::string> transcript;
    LogCapture log;
    {
        Logger logger;
        // Returns before any lookup of the type, so it adds no sink and logs no error.
        logger.AddSinkType("GA");
        logger.AddSink(std::make_shared<RecordingSink>("ready", transcript));
        logger.SetType("event");
    }
    // Only the type call arrives: the options entry and the dispatch entry both need an instance.
    // The log stays empty because the list holds a sink, so the warning about missing sinks does
    // not apply.
    EXPECT_EQ(transcript, std::vector<std::string>{"ready: type event"});
    EXPECT_EQ(log.Text(), "");
}

// "GA" then "BI": both leave, in that order; custom variables change neither request.
TEST(Logger, MeasurementAndBIEventsLeaveInOrder) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer collector;
    collector.SetDefault(HttpPeer::Bytes("", 204));
    ScopedEndpoints endpoints(collector);
    const EventHeader header = test_support::SessionHeader();
    CustomVariables variables;
    variables.variables.push_back({1, "name", 2, "value"});
    {
        AnalyticsManager manager;
        // The Logger ends with each pass, so both requests of the first event are posted before
        // the second event starts. Two passes with two sinks make the four journal entries.
        for (bool withVariables : {false, true}) {
            Logger logger;
            // Both SetType calls reach both sinks. The BI sink keeps only the message chosen by
            // the last call, so "BootstrapperError" has to come after "event" and before the
            // fields.
            logger.AddSinkType("GA").AddSinkType("BI").SetType("event").SetType("BootstrapperError");
            logger.SetStringField({"category", "error"}).SetStringField({"action", "raised"});
            logger.SetStringField({"error_message", "m"}).SetHeader(header);
            if (withVariables) logger.SetCustomVariables(variables);
        }
    }
    // Read after the manager's block has closed; the test relies on the posted requests having
    // been carried out by then.
    const auto journal = collector.Journal();
    // An assertion rather than an expectation, since the lines below index the journal up to 3.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].target, "/collect");
    EXPECT_EQ(journal[1].target, "/submit/QDRA_APP");
    EXPECT_EQ(journal[2].target, "/collect");
    EXPECT_EQ(journal[3].target, "/submit/QDRA_APP");
    EXPECT_EQ(journal[1].body, journal[3].body);
    // Cuts from "&z=" up to "&an=", so "a&z=5&an=b" becomes "a&an=b". The value differs between
    // requests and would hide that the rest is equal. It needs "&an=" to follow "&z=" in the body.
    const auto withoutCounter = [](std::string body) { return body.erase(body.find("&z="), body.find("&an=") - body.find("&z=")); };
    EXPECT_EQ(withoutCounter(journal[0].body), withoutCounter(journal[2].body));
}

// The header is shared by the whole process, so the first checks hold only if no earlier test left
// it changed. Setting 7 and resetting proves that the reset restores the default, and leaves the
// header clean for later tests.
TEST(EventHeader, DefaultsBeforeTheSession) {
    const EventHeader header = Bootstrapper::Analytics::GetEventHeader();
    EXPECT_EQ(header.sessionId, 4294967295u);
    EXPECT_EQ(header.userId, 0u);
    EXPECT_EQ(header.seedBase, 0u);
    EXPECT_FALSE(header.igrMode);
    EXPECT_TRUE(header.applicationVersion.empty() && header.locale.empty() && header.region.empty() &&
                header.reservedText.empty() && header.clientId.empty());
    Bootstrapper::Analytics::EventHeaderStorage().sessionId = 7;
    Bootstrapper::Analytics::ResetEventHeader();
    EXPECT_EQ(Bootstrapper::Analytics::GetEventHeader().sessionId, 4294967295u);
}

}  // namespace
}  // namespace qdp::analytics
