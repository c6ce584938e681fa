/*
 * Tests the streaming manifest from single server entries up to complete file URLs. Time slots, a
 * fixed generator and an explicit time of day make each weighted draw predictable, and the running
 * totals can be worked out by hand. Other cases cover the limits of time parsing, prefix matching
 * of URLs, and text written by Serialize and read back by the test host. The manifest is shared by
 * the whole process, so the fixture deletes it before and after each test.
 */
#include "legacy/streaming/manifest.h"

#include "legacy/streaming/manifest_host_for_tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Velmora::Streaming;
using Manifests::ServerItem;
using Manifests::TimeSlot;

Velmora::Time::Timestamp At(const char* text) { return Manifests::TimeOfDayFromText(text); }

// A generator that answers a fixed value and remembers the bound it was asked for.
class FixedRandom : public ManifestRandomNumberGenerator {
public:
    explicit FixedRandom(int64_t value) : value_(value) {}
    int64_t Next(int64_t n) override {
        lastBound = n;
        // The remainder keeps any fixed value inside the bound: 1000 with bound 7 answers 6. The
        // bound must not be 0, which holds because ChooseServerAt draws only when the total is
        // positive.
        return value_ % n;
    }
    int64_t lastBound = 0;

private:
    int64_t value_;
};

class ManifestTest : public ::testing::Test {
protected:
    // Another test in the process may have left a manifest behind, so each test starts by dropping
    // it.
    void SetUp() override { DeleteStreamingManifest(); }
    void TearDown() override {
        // The generators are locals of the test bodies and are gone by now, so the pointer must be
        // cleared before the next draw.
        SetManifestRandom(nullptr);
        DeleteStreamingManifest();
    }
    ServerItem& Server(const std::string& name, const std::string& location, std::vector<TimeSlot> slots = {}) {
        ServerItem& server = GetStreamingManifest().AddServer(name, location);
        // Without slots the server keeps its default one, weight 100 from midnight.
        if (!slots.empty()) server.timeslots = slots;
        return server;
    }
};

TEST_F(ManifestTest, ServerItemKeysDefaultsAndTextForm) {
    ServerItem item("cdn-eu");
    EXPECT_EQ(item.maxRetry, 5);
    EXPECT_EQ(item.canDeactivate, 0);
    EXPECT_EQ(item.active.load(), 1);
    ASSERT_EQ(item.timeslots.size(), 1u);
    EXPECT_EQ(item.timeslots[0].start, 0);
    EXPECT_EQ(item.timeslots[0].weight, 100);

    struct Case {
        const char* key;
        const char* value;
        bool known;
    } cases[] = {{"Location", "http://eu.example/", true}, {"TIMESLOTID", "night", true},
                 {"maxretry", "3", true},                  {"CanDeactivate", "1", true},
                 {"weight", "7", false},                   {"", "x", false}};
    // Mixed case shows that keys match regardless of case, and the last two rows must be refused.
    for (const Case& c : cases) EXPECT_EQ(item.SetValue(c.key, c.value), c.known) << c.key;
    EXPECT_EQ(item.location, "http://eu.example/");
    EXPECT_EQ(item.timeslotIds, std::vector<std::string>{"night"});
    EXPECT_EQ(item.maxRetry, 3);
    EXPECT_EQ(item.canDeactivate, 1);

    char text[128];
    item.Serialize(text, sizeof text);
    EXPECT_STREQ(text, "server=cdn-eu\r\n\tlocation=http://eu.example/\r\n");
    char small[10];
    item.Serialize(small, sizeof small);
    // Ten bytes hold nine characters and the terminator, so the name is cut after "cd" and the
    // location line is dropped.
    EXPECT_STREQ(small, "server=cd");
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written.
    item.Serialize(untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_FALSE(Manifests::ManifestItem("base").SetValue("location", "x"));
}

TEST_F(ManifestTest, WeightFollowsTheTimeSlotsOfTheDay) {
    ServerItem item("s");
    // Listed in ascending order, as WeightAt needs. Nothing applies before 6:00, so those times
    // weigh 0.
    item.timeslots = {{At("6:00"), 100}, {At("8:30"), 0}, {At("20:00"), 40}};
    struct Case {
        const char* time;
        int32_t weight;
    } cases[] = {{"0:00", 0}, {"5:59", 0}, {"6:00", 100}, {"8:29", 100}, {"8:30", 0}, {"19:59", 0}, {"23:59", 40}};
    for (const Case& c : cases) EXPECT_EQ(item.WeightAt(At(c.time)), c.weight) << c.time;
    item.active.store(0);
    // The slot alone would give 100 at 7:00, so the 0 comes from the inactive flag.
    EXPECT_EQ(item.WeightAt(At("7:00")), 0);
    // The time of day lies on 2000-01-01, the day of the timestamps' origin.
    const Velmora::Time::Timestamp now = CurrentTimeOfDay();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 24LL * 3600 * 1000000000LL);
}

TEST_F(ManifestTest, ATimeTooFarFromMidnightForATimestampReadsAsUnreadable) {
    constexpr int64_t kMinute = 60LL * 1000000000LL;
    // The limit is 2562047 * 60 + 47 = 153722867 minutes. One minute more reads as 0, as do values
    // too far below midnight, while "-1:30" is -60 + 30 = -30.
    struct Case {
        const char* text;
        int64_t minutes;
    } cases[] = {{"7", 420},           {"7:05", 425},          {"x", 0},
                 {"-1:30", -30},       {"2562047:47", 153722867}, {"2562047:48", 0},
                 {"2147483647:59", 0}, {"-2147483648:0", 0},    {"0:-2147483648", 0}};
    for (const Case& c : cases) EXPECT_EQ(At(c.text), c.minutes * kMinute) << c.text;
}

TEST_F(ManifestTest, ChoiceIsByRunningWeightsAmongAtMostFiveCandidates) {
    FixedRandom random(0);
    SetManifestRandom(&random);
    Server("a", "http://a/", {{0, 1}});
    Server("b", "http://b/", {{0, 3}});
    Server("zero", "http://zero/", {{0, 0}});
    // Running totals 1 and 4: r 0 picks a, r 1 to 3 pick b.
    EXPECT_EQ(ChooseServerAt({}, At("12:00")), "http://a/");
    // The bound is 1 + 3, so the server with weight 0 added nothing.
    EXPECT_EQ(random.lastBound, 4);
    FixedRandom three(3);
    SetManifestRandom(&three);
    EXPECT_EQ(ChooseServerAt({}, At("12:00")), "http://b/");
    EXPECT_EQ(GetStreamingManifest().servers.at("a").useCount.load(), 1);
    EXPECT_EQ(GetStreamingManifest().servers.at("b").useCount.load(), 1);
    // Named servers only; unknown names are passed over.
    EXPECT_EQ(ChooseServerAt({"nobody", "b"}, At("12:00")), "http://b/");
    // A total of 0 returns before the generator is asked.
    EXPECT_EQ(ChooseServerAt({"zero"}, At("12:00")), "");

    for (const char* name : {"c", "d", "e", "f"}) Server(name, std::string("http://") + name + "/", {{0, 1}});
    // Six servers with weight: the first five in order take part (a 1, b 3, c, d, e 1 each).
    FixedRandom last(1000);
    SetManifestRandom(&last);
    EXPECT_EQ(ChooseServerAt({}, At("12:00")), "http://e/");  // r = 6, running totals 1 4 5 6 7
    EXPECT_EQ(last.lastBound, 7);
    // Named in reverse: f, e, d, c and b take part, a (the sixth) does not.
    EXPECT_EQ(ChooseServerAt({"f", "e", "d", "c", "b", "a"}, At("12:00")), "http://b/");
    // With a included the bound would have been 8.
    EXPECT_EQ(last.lastBound, 7);
}

TEST_F(ManifestTest, NoWeightGivesAnEmptyLocationAndTheDefaultSlotAlwaysCounts) {
    // This server weighs 0 all day: no slot applies before 1:00 and the only one has weight 0. The
    // GetFileURL checks below use the real clock and so do not depend on when the test runs.
    Server("closed", "http://closed/", {{At("1:00"), 0}});
    EXPECT_EQ(ChooseServerAt({}, At("13:00")), "");
    Manifests::FileItem file("data");
    file.texts[0] = "data.bin";
    file.texts[1] = "files/";
    file.size = 10;
    file.present = 1;
    // The map stores a copy, so later changes must go through the manifest and not through the
    // local file.
    GetStreamingManifest().files.emplace(7u, file);
    // No usable server: the URL is the relative path alone.
    EXPECT_EQ(GetFileURL(7), "files/data.bin");
    EXPECT_EQ(GetFileURL(8), "");

    Server("always", "http://always/");
    for (const char* time : {"0:00", "0:01", "12:00", "23:59"}) EXPECT_EQ(ChooseServerAt({}, At(time)), "http://always/");
    // The default slot covers the whole day and the closed server still weighs 0, so the draw can
    // only pick this one.
    EXPECT_EQ(GetFileURL(7), "http://always/files/data.bin");
    // Clearing the flag hides the entry from FindFile although it stays in the map.
    GetStreamingManifest().files.at(7).present = 0;
    EXPECT_EQ(FindFile(7), nullptr);
    EXPECT_EQ(GetFileURL(7), "");
}

TEST_F(ManifestTest, DeactivationAndRetryLimitsMatchTheLocationPrefix) {
    // This reference is still good after the next server is added, because std::map does not move
    // its elements.
    ServerItem& keep = Server("keep", "http://Keep.example/");
    ServerItem& drop = Server("drop", "http://drop.example/");
    drop.canDeactivate = 1;
    drop.maxRetry = 2;
    EXPECT_EQ(RetryLimitFor("HTTP://DROP.example/files/x"), 2);
    // The location is spelled "Keep", so this match also ignores case; 5 is the default of a new
    // entry.
    EXPECT_EQ(RetryLimitFor("http://keep.example/x"), 5);
    EXPECT_EQ(RetryLimitFor("http://other/x"), kDefaultRetryLimit);

    DeactivateServer("http://keep.example/files/x");  // may not be deactivated
    DeactivateServer("HTTP://drop.EXAMPLE/files/x");
    EXPECT_EQ(keep.active.load(), 1);
    EXPECT_EQ(drop.active.load(), 0);
    EXPECT_EQ(ChooseServerAt({"drop"}, At("9:00")), "");
    // The inactive server is passed over even though it is named first.
    EXPECT_EQ(ChooseServerAt({"drop", "keep"}, At("9:00")), "http://Keep.example/");
    // A URL shorter than the location does not match it.
    drop.active.store(1);
    DeactivateServer("http://drop");
    EXPECT_EQ(drop.active.load(), 1);
}

TEST_F(ManifestTest, ServersWrittenAsTextAreReadBackByTheHostFill) {
    ServerItem one("one");
    one.location = "http://one.example/";
    char text[256];
    one.Serialize(text, sizeof text);
    // The two added lines directly follow the written text and so still belong to server one. The
    // line endings are mixed on purpose, CR LF for the first server and LF for the second.
    const std::string manifestText = std::string(text) + "\tmaxretry=2\r\n\tcandeactivate=1\r\nserver=two\n\tlocation=file://C:\\m\\\n";
    EXPECT_EQ(thalgrim::testing::FillStreamingServers(manifestText), 2);
    const auto& servers = GetStreamingManifest().servers;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers.at("one").location, "http://one.example/");
    EXPECT_EQ(servers.at("one").maxRetry, 2);
    EXPECT_EQ(servers.at("one").canDeactivate, 1);
    EXPECT_EQ(servers.at("two").location, "file://C:\\m\\");
    // The host fill passes on each location once, when the next server line or the end of the text
    // closes the entry.
    EXPECT_EQ(GetStreamingManifest().serverList->Size(), 2u);

    // The path is split after its last slash into "pub/data/" and "x.bin", which RelativePath
    // joins again.
    const uint32_t id = thalgrim::testing::AddStreamedFile("C:\\Game\\Data\\x.bin", "pub/data/x.bin", 5, 9);
    ASSERT_NE(FindFile(id), nullptr);
    EXPECT_EQ(FindFile(id)->RelativePath(), "pub/data/x.bin");
    EXPECT_EQ(FindFile(id)->LocalPath(), "C:\\Game\\Data\\x.bin");
}

}  // namespace
