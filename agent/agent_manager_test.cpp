#include "agent/agent_manager.h"

#include <future>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "agent/agent_manager_test_support.h"
#include "agent/async_status_check.h"
#include "json/member_readers.h"
#include "json/reader.h"

namespace {

using namespace Agent;
using namespace Agent::test_support;

constexpr const char* kLoadedQuendra =
    "game = quendra {\"playable\":true,\"update_method\":\"none\",\"install_dir\":\"C:\\\\Quendra\",\"current_version\":\"1.0.0.0\"}\n";
constexpr const char* kLoadedTgm = "game = tgm {\"playable\":true,\"update_method\":\"none\",\"install_dir\":\"C:\\\\Games\\\\Tgm\"}\n";

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// Gaps between consecutive times.
std::vector<uint64_t> Gaps(const std::vector<uint64_t>& times) {
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    return gaps;
}

void ExpectPolledEvery(const std::vector<uint64_t>& times, uint64_t intervalMs) {
    ASSERT_GE(times.size(), 2u);
    for (const uint64_t gap : Gaps(times)) {
        EXPECT_GE(gap, intervalMs * 8 / 10);
        EXPECT_LE(gap, intervalMs * 10);  // a loaded machine
    }
}

TEST(AgentManager, FreshInstallRelaysTheFormAndFollowsTheJob) {
    ManagerHarness h("jobs = on\n");
    AnsweringContext context(*h.manager, h.trace, "quendra", "http://patch.example/quendra");
    h.Start();
    ASSERT_TRUE(h.manager->InstallGame(&context));
    ASSERT_TRUE(h.trace.WaitFor("OnFlagEventDefault(quendra,1.2.3.4)"));
    h.manager->RemoveInstallContext(&context);

    const auto sent = h.Sent();
    const auto create = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.method == "POST" && e.path == "/install"; });
    ASSERT_NE(create, sent.end());
    const json::Object body = Parse(create->body);
    std::vector<std::string> names;
    for (auto it = body.Begin(); it != body.End(); ++it) names.push_back(it->name);
    EXPECT_EQ(names, (std::vector<std::string>{"uid", "instructions_patch_url", "instructions_product", "instructions_dataset"}));
    std::vector<std::string> dataset;
    ASSERT_TRUE(GetStringList(body, "instructions_dataset", dataset));
    EXPECT_EQ(dataset, (std::vector<std::string>{"disk", "win", "quendra", "enUS"}));

    // The form twice (the first answer is not final), the request each time, then acceptance.
    std::vector<std::string> forms;
    for (const auto& entry : sent)
        if (entry.method == "POST" && entry.path == "/install/j1") forms.push_back(entry.body);
    ASSERT_EQ(forms.size(), 2u);
    const json::Object request = Parse(forms[1]);
    std::string gameDir;
    bool eula = false, finalized = false;
    EXPECT_TRUE(json::TryGetString(request, "game_dir", gameDir) && gameDir == "C:\\Games\\Quendra");
    EXPECT_TRUE(json::TryGetBool(request, "eula", eula) && eula);
    EXPECT_TRUE(json::TryGetBool(request, "finalized", finalized) && finalized);
    EXPECT_EQ(h.trace.Count("context:OnInstallForm(quendra)"), 2u);
    const size_t contextAccepted = h.trace.Find("context:OnInstallFormAccepted(quendra)");
    ASSERT_NE(contextAccepted, std::string::npos);
    EXPECT_EQ(h.trace.Find("OnInstallFormAccepted(quendra)"), contextAccepted + 1);
    // The accepted request's form is not handed to the context once more.
    EXPECT_LT(h.trace.Find("context:OnInstallForm(quendra)", h.trace.Find("context:OnInstallForm(quendra)") + 1), contextAccepted);
    EXPECT_EQ(h.trace.Find("context:OnInstallForm(quendra)", contextAccepted), std::string::npos);

    ExpectPolledEvery(h.Times("GET", "/install/j1"), kInstallPollIntervalMs);
    EXPECT_EQ(h.trace.Count("raw:OnInstallStarted(quendra,true)"), 1u);
    const size_t active = h.trace.Find("OnOperationStatus(quendra,1,1)");
    ASSERT_NE(active, std::string::npos);
    // The job's end may be reported a moment after its flag event: wait, bounded, for it.
    const std::string ended = "OnOperationStatus(quendra,1,0)";
    for (int i = 0; i < 200 && h.trace.Find(ended, active) == std::string::npos; ++i)
        h.trace.WaitFor(ended, h.trace.Count(ended) + 1, std::chrono::milliseconds(100));
    EXPECT_NE(h.trace.Find(ended, active), std::string::npos);
    EXPECT_EQ(h.trace.Count("raw:OnInstructionsNeeded(quendra)"), 0u);
}

// An install context that answers every form at once and never finally gets the form back each
// time: the install request goes out at most once a poll interval, not at the network's speed.
TEST(AgentManager, InstallRequestsFollowEachOtherNoFasterThanThePolls) {
    ManagerHarness h("jobs = on\n");
    AnsweringContext context(*h.manager, h.trace, "quendra", "http://patch.example/quendra");
    context.finalAnswer = std::numeric_limits<int>::max();
    h.Start();
    ASSERT_TRUE(h.manager->InstallGame(&context));
    ASSERT_TRUE(h.trace.WaitFor("context:OnInstallForm(quendra)", 5));
    h.manager->RemoveInstallContext(&context);
    ASSERT_TRUE(h.Settle());
    const std::vector<uint64_t> sent = h.Times("POST", "/install/j1");
    ASSERT_GE(sent.size(), 4u);
    // Measured where the agent receives them: half the interval leaves room for a loaded machine.
    for (const uint64_t gap : Gaps(sent)) EXPECT_GE(gap, kInstallPollIntervalMs / 2);
}

TEST(AgentManager, SecondInstallOfTheSameGameIsRefused) {
    ManagerHarness h("jobs = on\ninstall_create = 200\n");
    AnsweringContext first(*h.manager, h.trace, "tgm", "http://patch.example/tgm");
    AnsweringContext second(*h.manager, h.trace, "tgm", "http://patch.example/tgm");
    ASSERT_TRUE(h.manager->InstallGame(&first));
    EXPECT_FALSE(h.manager->InstallGame(&second));
    EXPECT_EQ(second.uidCalls, 1);
    EXPECT_EQ(second.otherCalls, 0);
    h.manager->RemoveInstallContext(&second);  // not the lent one: nothing changes
    EXPECT_FALSE(h.manager->InstallGame(&second));
    h.manager->RemoveInstallContext(&first);
}

// Without a patch URL a fresh install only asks for instructions, on every run.
TEST(AgentManager, FreshInstallWithoutInstructionsAsksForThem) {
    ManagerHarness h("jobs = on\n");
    AnsweringContext context(*h.manager, h.trace, "tgm", "");
    h.Start();
    ASSERT_TRUE(h.manager->InstallGame(&context));
    ASSERT_TRUE(h.trace.WaitFor("context:OnInstructionsNeeded(tgm)"));
    // The install request triggers the operation: its run asks again.
    h.manager->SetLocalRequestInfo("tgm", Scoped<LocalRequestInfo>(new LocalRequestInfo));
    ASSERT_TRUE(h.trace.WaitFor("context:OnInstructionsNeeded(tgm)", 2));
    ASSERT_TRUE(h.Barrier());
    EXPECT_EQ(h.CountSent("POST /install"), 0u);
    h.manager->RemoveInstallContext(&context);
}

// After a cancelled install, a second attempt in the same run keeps the instructions it was given.
TEST(AgentManager, InstallAfterACancelKeepsItsInstructions) {
    ManagerHarness h("jobs = on\ninstall_create = 200\nprogress.install = {\"state\":1001}\n");
    h.Start();
    h.manager->StartInstall("tgm", "http://patch.example/tgm", "tgm", "enUS", "EU", INSTALLTYPE_TORRENT);
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,1)"));
    h.manager->CancelUpdate("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,0)"));
    h.manager->StartInstall("tgm", "http://patch.example/tgm", "tgm", "enUS", "EU", INSTALLTYPE_TORRENT);
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,1)", 2));
    EXPECT_EQ(h.CountSent("POST /install"), 2u);
    EXPECT_EQ(h.CountSent("DELETE /install/j1"), 1u);
    EXPECT_EQ(h.trace.Count("raw:OnInstructionsNeeded(tgm)"), 0u);
    EXPECT_EQ(h.trace.Count("raw:OnInstallStarted(tgm,true)"), 1u);  // once in the operation's life
}

TEST(AgentManager, UpdateReportsWaitingAndImpediments) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedQuendra +
                     "progress.update = {\"state\":1002}\n"
                     "progress.update = {\"state\":1001}\n"
                     "progress.update = {\"state\":1001,\"error\":805}\n"
                     "progress.update = {\"state\":1001,\"error\":805,\"progress\":0.3}\n"
                     "progress.update = {\"state\":1001,\"error\":0}\n"
                     "progress.update = {\"state\":1004,\"current_version\":\"2.0.0.0\"}\n");
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(quendra)"));
    h.manager->UpdateGame("quendra", true);
    ASSERT_TRUE(h.trace.WaitFor("OnFlagEventDefault(quendra,2.0.0.0)"));
    const auto sent = h.Sent();
    const auto create = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.method == "POST" && e.path == "/update"; });
    ASSERT_NE(create, sent.end());
    EXPECT_EQ(Parse(create->body), Parse("{\"uid\":\"quendra\"}"));
    const size_t waiting = h.trace.Find("raw:OnInstallWaiting(quendra)");
    ASSERT_NE(waiting, std::string::npos);
    EXPECT_NE(h.trace.Find("raw:OnInstallResumed(quendra)", waiting), std::string::npos);
    EXPECT_EQ(h.trace.Count("OnError(quendra,805)"), 1u);
    EXPECT_GT(h.trace.Find("OnErrorResolved(quendra,805)"), h.trace.Find("OnError(quendra,805)"));
    EXPECT_EQ(h.trace.Count("raw:OnInstallStarted(quendra,false)"), 1u);
}

// Progress shares as the listeners see them.
class ProgressListener : public AgentListener {
public:
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (uid == "quendra" && progress) shares_.push_back({progress->progress, progress->playableProgress});
    }
    std::vector<std::pair<double, double>> Shares() {
        std::lock_guard<std::mutex> guard(lock_);
        return shares_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<double, double>> shares_;
};

// A share beyond 0 or 1 reaches the listeners as that end; one that is no finite number (too
// large for a double) is not taken, the share before it stays.
TEST(AgentManager, ProgressIsAShareBetweenNoneAndAll) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedQuendra +
                     "progress.update = {\"state\":1001,\"progress\":-7.5,\"playable_progress\":-0.5}\n"
                     "progress.update = {\"state\":1005,\"progress\":0.25,\"playable_progress\":0.5}\n"
                     "progress.update = {\"state\":1001,\"progress\":1e999,\"playable_progress\":-1e999}\n"
                     "progress.update = {\"state\":1005,\"progress\":7.5,\"playable_progress\":1e308}\n"
                     "progress.update = {\"state\":1004,\"current_version\":\"2.0.0.0\"}\n");
    ProgressListener progress;
    h.manager->AddListener(&progress);
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(quendra)"));
    h.manager->UpdateGame("quendra", false);
    ASSERT_TRUE(h.trace.WaitFor("OnFlagEventDefault(quendra,2.0.0.0)"));
    ASSERT_TRUE(h.Settle());
    using Shares = std::vector<std::pair<double, double>>;
    const Shares shares = progress.Shares();
    ASSERT_GE(shares.size(), 4u);
    EXPECT_EQ(Shares(shares.begin(), shares.begin() + 4), (Shares{{0.0, 0.0}, {0.25, 0.5}, {0.25, 0.5}, {1.0, 1.0}}));
    for (const auto& [share, playable] : shares) {
        EXPECT_TRUE(share >= 0.0 && share <= 1.0) << share;
        EXPECT_TRUE(playable >= 0.0 && playable <= 1.0) << playable;
    }
}

TEST(AgentManager, AgentErrorWhilePollingFailsTheUpdate) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedQuendra +
                     "progress.update = {\"state\":1001}\n"
                     "progress.update = {\"error\":2600,\"error_message\":\"  disk full \"}\n");
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(quendra)"));
    h.manager->UpdateGame("quendra", false);
    ASSERT_TRUE(h.trace.WaitFor("OnError(quendra,2600,error_message=disk full)"));
    const std::vector<std::string> lines = h.trace.Lines();
    const size_t failed = h.trace.Find("raw:OnInstallFailed(quendra,false)");
    ASSERT_NE(failed, std::string::npos);
    ASSERT_LT(failed + 3, lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + failed, lines.begin() + failed + 4),
              (std::vector<std::string>{"raw:OnInstallFailed(quendra,false)", "OnOperationStatus(quendra,1,0)", "OnProgress(quendra)",
                                        "OnError(quendra,2600,error_message=disk full)"}));
}

// The agent hands over a job address the client cannot use, or one that keeps vanishing: the job
// fails with the agent's error after a bounded number of creates, nothing is sent to a bad path,
// and the transport is neither switched nor re-connected.
TEST(AgentManager, AnUnusableJobAddressIsTheAgentsErrorAndItsCreatesAreBounded) {
    const struct {
        const char* name;
        const char* answer;
        size_t creates;
    } cases[] = {
        {"relative", "answer = POST /update body={\"response_uri\":\"update/j1\"}\n", 1},
        {"absolute URL", "answer = POST /update body={\"response_uri\":\"http://127.0.0.1:1/update/j1\"}\n", 1},
        {"blank", "answer = POST /update body={\"response_uri\":\"\"}\n", 1},
        {"missing", "answer = POST /update body={}\n", 1},
        {"null", "answer = POST /update body={\"response_uri\":null}\n", 1},
        {"not a text", "answer = POST /update body={\"response_uri\":7}\n", 1},
        {"a form without one", "answer = POST /update status=201 body={\"form\":{\"finalized\":false}}\n", 1},
        {"dot segments", "answer = POST /update body={\"response_uri\":\"/update/j1/../../agent\"}\n", 1},
        {"vanishing", "answer = POST /update body={\"response_uri\":\"/update/gone\"}\n", 1 + kMaxJobRecreates},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h(std::string("jobs = on\n") + kLoadedQuendra + c.answer);
        h.Start();
        ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(quendra)"));
        // The connect before the job may take more than one handshake on a loaded machine (an
        // attempt that ran out of its short time); the job itself must not connect again.
        const size_t connected = h.Handshakes();
        EXPECT_GE(connected, 1u);
        h.manager->UpdateGame("quendra", false);
        ASSERT_TRUE(h.trace.WaitFor("OnError(quendra,2300)"));
        ASSERT_TRUE(h.Settle());
        EXPECT_EQ(h.CountSent("POST /update"), c.creates);
        for (const auto& entry : h.world.Requests()) {
            EXPECT_EQ(entry.transport, "http") << entry.method << " " << entry.path;
            EXPECT_EQ(entry.path.find("update/j1"), std::string::npos) << entry.path;
            // Nothing goes to the agent's root or, folded, to its own resource.
            EXPECT_GT(entry.path.size(), 1u) << entry.method << " " << entry.path;
            EXPECT_FALSE(entry.method == "GET" && entry.path == "/agent" && entry.HasHeader("Authorization"));
        }
        EXPECT_EQ(h.Handshakes(), connected);
        EXPECT_EQ(h.trace.Count("OnError(quendra,2300)"), 1u);
    }
}

// A job the agent lists with an address whose dot segments would fold into another resource is
// not followed: no operation is made for it and nothing is sent.
TEST(AgentManager, AListedJobAddressWithDotSegmentsIsNotFollowed) {
    for (const char* address : {"/install/../agent", "/install/./../agent", "/install/j1/.."}) {
        SCOPED_TRACE(address);
        ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm +
                         "answer = GET /game/tgm body={\"playable\":true,\"update_method\":\"none\",\"operations\":[{\"install\":\"" +
                         address + "\"}]}\n");
        h.Start();
        ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
        ASSERT_TRUE(h.Settle());
        const Scoped<GameResource> game = h.manager->FindGame("tgm");
        ASSERT_TRUE(game);
        EXPECT_FALSE(game->FindOperation(OPTYPE_INSTALL));
        for (const auto& entry : h.Sent()) {
            // (The manager's own opt-in is a POST to the agent's resource.)
            EXPECT_FALSE(entry.method == "GET" && entry.path == "/agent");
            EXPECT_NE(entry.path, "/install") << entry.method;
            EXPECT_EQ(entry.path.find(".."), std::string::npos) << entry.path;
        }
    }
}

TEST(AgentManager, JobAddressesAreTheAgentsOwnPaths) {
    const std::pair<const char*, bool> cases[] = {
        {"/install/j1", true},        {"/install/..j1", true},  {"/install/j1.", true},      {"/install/j1?next=/../x", true},
        {"/install/..", false},       {"/install/../agent", false}, {"/./install/j1", false}, {"/install/j1/.", false},
        {"/..", false},               {"/install/j1/..?x", false},  {"/install/j1/..#x", false}, {"install/j1", false},
        {"//127.0.0.1/agent", false}, {"/install/j 1", false},      {"/", false},              {"", false},
    };
    for (const auto& [path, usable] : cases) EXPECT_EQ(IsAgentPath(path), usable) << path;
}

TEST(AgentManager, CancelAndPauseStopTheJob) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm + "progress.update = {\"state\":1001}\n");
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
    h.manager->UpdateGame("tgm", false);
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,1)"));
    h.manager->CancelUpdate("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,0)"));
    EXPECT_EQ(h.CountSent("DELETE /update/j1"), 1u);
    h.manager->UpdateGame("tgm", false);
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,1)", 2));
    h.manager->PauseUpdate("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,1,2)"));
    EXPECT_EQ(h.CountSent("DELETE /update/j2"), 1u);
    EXPECT_EQ(h.trace.Lines().back(), "OnOperationStatus(tgm,1,2)");
}

TEST(AgentManager, SelfUpdateFollowsTheAgentOnce) {
    ManagerHarness h("jobs = on\n");
    h.Start();
    h.manager->UpdateAgent();
    ASSERT_TRUE(h.trace.WaitFor("OnFlagEvent(velmora_update_agent,true)"));
    const std::vector<uint64_t> polls = h.Times("GET", "/agent");
    EXPECT_EQ(polls.size(), 3u);  // the default sequence ends with its third element
    ExpectPolledEvery(polls, kInstallPollIntervalMs);
    h.manager->UpdateAgent();
    h.manager->UpdateAgent();
    ASSERT_TRUE(h.Settle());
    EXPECT_EQ(h.Times("GET", "/agent").size(), polls.size());
}

TEST(AgentManager, VersionCheckPollsUntilComplete) {
    struct Case {
        const char* name;
        const char* progress;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"not playable",
         "progress.version = {\"state\":1001}\nprogress.version = {\"state\":1003}\n"
         "progress.version = {\"state\":1004,\"playable\":false,\"local_version\":\"1.0\",\"current_version\":\"2.0\"}\n",
         {"OnUpdateAvailable(tgm,2.0)"}, {}},
        {"silent error", "progress.version = {\"error\":2426}\n", {}, {"OnError(tgm,2426)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h(std::string("jobs = on\ngame = tgm {\"playable\":true,\"update_method\":\"client update\"}\n") + c.progress);
        h.Start();
        ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
        for (const std::string& line : c.expected) ASSERT_TRUE(h.trace.WaitFor(line));
        h.manager->RefreshGameVersion("tgm");  // after a finished check: sent again
        ASSERT_TRUE(h.Settle());
        for (const std::string& line : c.absent) EXPECT_EQ(h.trace.Count(line), 0u);
        // A finished check, even a silently failed one, asks again only when told (or hourly).
        const size_t creates = h.CountSent("POST /version");
        ASSERT_TRUE(h.Settle());
        EXPECT_EQ(h.CountSent("POST /version"), creates);
        EXPECT_LE(creates, 2u);
        if (c.expected.empty()) continue;
        const std::vector<uint64_t> polls = h.Times("GET", "/version/j1");
        EXPECT_EQ(polls.size(), 3u);
        ExpectPolledEvery(polls, kVersionPollIntervalMs);
        EXPECT_GE(h.CountSent("POST /version"), 1u);
    }
}

TEST(AgentManager, RegistrationAndItsResult) {
    ManagerHarness h("jobs = on\nregister_waits = 1\nregister_game = quendra {\"playable\":true,\"update_method\":\"none\"}\n");
    h.Start();
    h.manager->SetInstructions("quendra", "http://patch.example/q", "enUS", "EU", "C:\\Games\\Quendra\\", "quendra");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(quendra,10,0)"));
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(quendra)"));
    EXPECT_EQ(h.trace.Count("OnValue(quendra,1008)"), 1u);
    const auto sent = h.Sent();
    const auto registration = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.path == "/register"; });
    ASSERT_NE(registration, sent.end());
    EXPECT_EQ(Parse(registration->body), Parse("{\"instructions_patch_url\":\"http://patch.example/q\",\"instructions_product\":\"quendra\","
                                               "\"primary_locale_hint\":\"enUS\",\"patch_region_hint\":\"EU\","
                                               "\"install_dir\":\"C:/Games/Quendra\"}"));
    // The result refreshes the games list and the game.
    const std::vector<std::string> lines = h.Lines();
    const auto result = std::find(lines.begin(), lines.end(), "GET /register/j1");
    ASSERT_NE(result, lines.end());
    const auto after = std::find(result + 1, lines.end(), "GET /register/j1");
    ASSERT_NE(after, lines.end());
    EXPECT_NE(std::find(after, lines.end(), "GET /game"), lines.end());
    EXPECT_NE(std::find(after, lines.end(), "GET /game/quendra"), lines.end());

    // With the install folder: the caller's text plus the uid.
    h.manager->SetInstallDirInstructions("quendra", "{\"install_dir\":\"C:/Q\"}");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(quendra,10,0)", 2));
    const auto again = h.Sent();
    const auto last = std::find_if(again.rbegin(), again.rend(), [](const auto& e) { return e.path == "/register"; });
    ASSERT_NE(last, again.rend());
    EXPECT_EQ(Parse(last->body), Parse("{\"install_dir\":\"C:/Q\",\"uid\":\"quendra\"}"));
}

// Instructions that are not JSON end the registration without a request and without ending the
// client's thread.
TEST(AgentManager, RegistrationWithBadInstructionsSendsNothing) {
    ManagerHarness h("jobs = on\n");
    h.Start();
    h.manager->SetInstallDirInstructions("tgm", "{not json");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,10,0)"));
    ASSERT_TRUE(h.Barrier());
    EXPECT_EQ(h.CountSent("POST /register"), 0u);
    // Values with quotes and backslashes are written as values.
    h.manager->SetInstructions("a\"b", "http://p/\"q\\", "", "", "", "tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,10,0)", 2));
    const auto sent = h.Sent();
    const auto registration = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.path == "/register"; });
    ASSERT_NE(registration, sent.end());
    EXPECT_EQ(Parse(registration->body), Parse("{\"instructions_patch_url\":\"http://p/\\\"q\\\\\",\"instructions_product\":\"a\\\"b\"}"));
}

TEST(AgentManager, LaunchesAreSentOneAfterAnother) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm +
                     "progress.gamesession = {\"s1\":{\"pid\":42}}\nprogress.gamesession = {}\n");
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
    h.manager->LaunchGame("tgm", {"-one", "two words"});
    h.manager->LaunchGame("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,3,0)"));
    const auto sent = h.Sent();
    std::vector<std::string> bodies;
    for (const auto& entry : sent)
        if (entry.method == "POST" && entry.path == "/gamesession") bodies.push_back(entry.body);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(Parse(bodies[0]), Parse("{\"uid\":\"tgm\",\"launch_arguments\":[\"-one\",\"two words\"]}"));
    EXPECT_EQ(Parse(bodies[1]), Parse("{\"uid\":\"tgm\"}"));
    ExpectPolledEvery(h.Times("GET", "/gamesession/j2"), kSessionPollIntervalMs);
    // The agent's pid was allowed to bring the game to the front, once per launch.
    const std::string grants = thalgrim::agent_stand_in::ReadWholeFile(h.world.Prefix() + "/user32/foreground_grants.log");
    const std::string line = "pid=" + std::to_string(h.server->agentPid.load()) + "\n";
    EXPECT_EQ(grants, line + line);
}

TEST(AgentManager, SessionTheAgentDoesNotKnowEnds) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm + "answer = GET /gamesession/j1 status=404\n");
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
    h.manager->LaunchGame("tgm");
    // The 404 to the session's poll comes after the poll interval.
    ASSERT_TRUE(h.trace.WaitFor("OnOperationStatus(tgm,3,0)"));
    EXPECT_EQ(h.CountSent("GET /gamesession/j1"), 1u);
}

TEST(AgentManager, UninstallAndTheInstallResource) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm);
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameUpdated(tgm)"));
    h.manager->UninstallGame("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnAgentEvent(tgm)"));
    ExpectPolledEvery(h.Times("GET", "/uninstall/j1"), kUninstallPollIntervalMs);
    EXPECT_EQ(h.CountSent("DELETE /game/tgm"), 1u);
    EXPECT_FALSE(h.manager->FindGame("tgm")->game->GetServerData()->loaded);
    // Once the game is gone: 404, reported once; the install resource goes on every trigger.
    h.manager->UninstallGame("tgm");
    ASSERT_TRUE(h.trace.WaitFor("OnError(tgm,2421)"));
    h.manager->UninstallGame("tgm");
    ASSERT_TRUE(h.Settle());
    EXPECT_EQ(h.trace.Count("OnError(tgm,2421)"), 1u);
    EXPECT_EQ(h.CountSent("DELETE /game/tgm"), 2u);
    EXPECT_EQ(h.CountSent("DELETE /install/tgm"), 3u);
}

TEST(AgentManager, ShortcutTitleAndBranchAreWrittenAsValues) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm);
    h.Start();
    h.manager->CreateShortcut("tgm", "A \"B\"");
    ASSERT_TRUE(h.Settle());
    h.manager->CreateShortcut("tgm", "back\\slash\ttab");
    h.manager->ChangeBranch("tgm", "");
    ASSERT_TRUE(h.Settle());
    std::vector<std::string> titles;
    std::string branch = "unset";
    for (const auto& entry : h.Sent()) {
        std::string text;
        if (entry.path == "/createshortcut" && json::TryGetString(Parse(entry.body), "title", text)) titles.push_back(text);
        if (entry.method == "POST" && entry.path == "/game/tgm") json::TryGetString(Parse(entry.body), "branch", branch);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"A \"B\"", "back\\slash\ttab"}));
    EXPECT_EQ(branch, "");
}

TEST(AgentManager, UidsCannotNameAnotherResource) {
    EXPECT_EQ(ResourcePath("/game/", "tgm"), "/game/tgm");
    EXPECT_EQ(ResourcePath("/game/", "../agent"), "/game/..%2Fagent");
    EXPECT_EQ(ResourcePath("/install/", ".."), "/install/%2E%2E");
    EXPECT_EQ(ResourcePath("/game/", "a b?c#d"), "/game/a%20b%3Fc%23d");
}

// A game's own resource names it as one path segment: a uid with a blank stays on HTTP (no
// URL the transport refuses, which would count as a transport failure), and one with a slash or
// a query reaches no other resource.
TEST(AgentManager, GameResourcesAreAddressedByTheirEncodedUid) {
    ManagerHarness h("jobs = on\n");
    h.Start();
    const std::pair<const char*, const char*> games[] = {{"a b", "/game/a%20b"}, {"a/b", "/game/a%2Fb"}, {"x?y=1", "/game/x%3Fy%3D1"}};
    for (const auto& [uid, path] : games) {
        h.manager->GetGame(uid);
        ASSERT_TRUE(h.trace.WaitFor(std::string("raw:OnGameResolved(") + uid + ")"));
    }
    ASSERT_TRUE(h.Settle());
    for (const auto& [uid, path] : games) EXPECT_EQ(h.CountSent(std::string("GET ") + path), 1u) << uid;
    for (const auto& entry : h.world.Requests()) {
        EXPECT_EQ(entry.transport, "http") << entry.method << " " << entry.path;
        EXPECT_TRUE(entry.path.rfind("/game/", 0) != 0 || entry.path == "/game/a%20b" || entry.path == "/game/a%2Fb" ||
                    entry.path == "/game/x%3Fy%3D1")
            << entry.path;
    }
}

TEST(AgentManager, GamesListAndFirstListBookkeeping) {
    struct Case {
        const char* name;
        std::string games;
        std::string firstList;
    };
    const Case cases[] = {
        {"platform only", std::string(kLoadedQuendra) + "game = client {}\n", "OnGameList(quendra)"},
        {"a game to wait for", std::string(kLoadedQuendra) + "game = client {}\n" + kLoadedTgm, "OnGameList(quendra,tgm)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h("jobs = on\n" + c.games);
        h.Start();
        ASSERT_TRUE(h.trace.WaitFor("OnAllGamesResolved"));
        ASSERT_TRUE(h.Barrier());
        EXPECT_EQ(h.trace.Count("OnAllGamesResolved"), 1u);
        const size_t list = h.trace.Find(c.firstList);
        ASSERT_NE(list, std::string::npos);
        const size_t resolved = h.trace.Find("OnAllGamesResolved");
        if (c.games.find("tgm") == std::string::npos) {
            EXPECT_EQ(resolved, list + 1);
        } else {
            EXPECT_GT(resolved, h.trace.Find("raw:OnGameResolved(tgm)"));
        }
        EXPECT_FALSE(h.manager->FindGame("client"));
        EXPECT_EQ(h.manager->GetGame("TGM").Get(), h.manager->GetGame("tgm").Get());
        // Two refreshes within 100 ms run the list once (the list that ran is older than that).
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const size_t before = h.CountSent("GET /game");
        h.manager->RefreshGameList();
        h.manager->RefreshGameList();
        ASSERT_TRUE(h.Settle());
        EXPECT_EQ(h.CountSent("GET /game"), before + 1);
    }
}

TEST(AgentManager, GamesListReply) {
    Scoped<AgentServer> none;
    AgentManagerImpl manager(none);
    manager.SetPassive(true);
    GameListMessage list(&manager);
    ParsedData reply;
    ASSERT_TRUE(reply.ParseText("{\"client\":{\"link\":\"/game/client\"},\"tgm\":{\"link\":\"/game/tgm2\"},\"s\":\"x\","
                                "\"nolink\":{},\"quendra\":{\"link\":\"@elsewhere/game\"},\"far\":{\"link\":\"//host/x\"}}"));
    list.OnReply(200, reply);
    EXPECT_EQ(list.Uids(), (std::vector<std::string>{"tgm", "quendra", "far"}));
    EXPECT_EQ(list.state, MSG_REPORT);
    EXPECT_FALSE(manager.FindGame("client"));
    EXPECT_FALSE(manager.FindGame("nolink"));
    EXPECT_EQ(manager.FindGame("tgm")->gamePath, "/game/tgm2");
    // A link that would name another host is not taken.
    EXPECT_EQ(manager.FindGame("quendra")->gamePath, "/game/quendra");
    EXPECT_EQ(manager.FindGame("far")->gamePath, "/game/far");
}

TEST(AgentManager, GameResolvedBeforeTheListCounts) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm + "answer = GET /game delay=300 body={\"tgm\":{\"link\":\"/game/tgm\"}}\n");
    h.manager->GetGame("tgm");  // polls its own data before the list arrives
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnAllGamesResolved"));
    EXPECT_LT(h.trace.Find("raw:OnGameResolved(tgm)"), h.trace.Find("OnGameList(tgm)"));
    EXPECT_EQ(h.trace.Find("OnAllGamesResolved"), h.trace.Find("OnGameList(tgm)") + 1);
}

TEST(AgentManager, OptInIsTheFirstJobAndIsSentUntilAccepted) {
    ManagerHarness h("jobs = on\n");
    h.Start();
    ASSERT_TRUE(h.Barrier());
    const auto sent = h.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().method + " " + sent.front().path, "POST /agent");
    EXPECT_EQ(Parse(sent.front().body), Parse("{\"opt_in_feedback\":true}"));
    h.manager->OptInBeta(true);
    ASSERT_TRUE(h.Barrier());
    EXPECT_EQ(h.CountSent("POST /agent"), 1u);
}

TEST(AgentManager, WorkOnTheWorkerRunsAtOnceButRequestInfoIsQueued) {
    ManagerHarness h("jobs = on\n");
    struct OnList : AgentListener {
        AgentManager* manager = nullptr;
        bool installFound = false, requestStoredAtOnce = true, done = false;
        std::promise<void> handled;  // the callback has queued the request info
        void OnGameList(const std::vector<std::string>&) override {
            if (done) return;
            done = true;
            manager->UpdateGame("tgm", false);
            installFound = bool(manager->FindGame("tgm")->FindOperation(OPTYPE_INSTALL));
            Scoped<LocalRequestInfo> request(new LocalRequestInfo);
            request->gameDir = "D:\\";
            manager->SetLocalRequestInfo("tgm", request);
            requestStoredAtOnce = manager->FindGame("tgm")->game->GetLocalRequest()->gameDir == "D:\\";
            handled.set_value();
        }
    } listener;
    listener.manager = h.manager.get();
    h.manager->AddListener(&listener);
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnGameList()"));
    // The barrier goes behind the queued request info only once the callback has queued it.
    ASSERT_EQ(listener.handled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(h.Barrier());
    EXPECT_TRUE(listener.installFound);
    EXPECT_FALSE(listener.requestStoredAtOnce);
    EXPECT_EQ(h.manager->FindGame("tgm")->game->GetLocalRequest()->gameDir, "D:\\");
    h.manager->RemoveListener(&listener);
}

TEST(AgentManager, PassiveManagerPollsNothingOfItsOwn) {
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm, FastSettings(), true);
    h.Start();
    h.manager->UninstallGame("tgm");
    ASSERT_TRUE(h.Settle());
    EXPECT_EQ(h.CountSent("GET /game"), 0u);
    EXPECT_EQ(h.CountSent("GET /game/tgm"), 0u);
    EXPECT_EQ(h.CountSent("DELETE /install/tgm"), 0u);
    EXPECT_EQ(h.CountSent("DELETE /game/tgm"), 1u);
    h.manager->Shutdown();
    h.manager->Shutdown();
}

TEST(AgentManager, ShutdownWithoutInitializeStopsOnlyTheServer) {
    ManagerHarness h("jobs = on\n");
    h.manager->Shutdown();
    h.manager->Shutdown();
    EXPECT_TRUE(h.world.Requests().empty());
}

TEST(AgentManager, NoAgentExecutable) {
    ManagerHarness h("jobs = on\n", SilentAgentSettings(), false, false);
    h.Start();
    const std::string error = "OnError(agent,1,filename=C:\\ProgramData\\Quendra\\Agent\\Agent.exe)";
    EXPECT_EQ(h.manager->GetAgentSession(), "");
    ASSERT_TRUE(h.trace.WaitFor(error));
    // A request of the worker ends in the same error; its callback is never called.
    std::atomic<bool> called{false};
    const size_t errors = h.trace.Count(error);
    h.manager->SendRequest("/agent", "{}", [&called](int) { called.store(true); });
    ASSERT_TRUE(h.trace.WaitFor(error, errors + 1));
    h.manager->Shutdown();
    EXPECT_FALSE(called.load());
}

TEST(AgentManager, ShutdownWhileTheAgentHangsIsBounded) {
    {
        // The layer starts some threads of its own on first use (process launch among them).
        ManagerHarness warmUp("jobs = on\n");
        warmUp.Start();
        ASSERT_TRUE(warmUp.Barrier());
    }
    const size_t threadsBefore = ProcessThreadCount();
    AgentSettings settings = SilentAgentSettings();
    settings.timings.retryWindowMs = 10000;
    settings.timings.maxAttemptMs = 10000;
    settings.timings.requestTimeoutMs = 600;
    {
        ManagerHarness h("jobs = on\nanswer = POST /agent silent\nanswer = DELETE /agent silent\n", settings);
        EXPECT_FALSE(h.manager->GetAgentVersion().empty());
        h.Start();
        const auto start = std::chrono::steady_clock::now();
        h.manager->Shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
}

// Waits (bounded) until the stand-ins' journal holds a request of that method and path.
bool WaitForRequest(ManagerHarness& h, const std::string& method, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : h.world.Requests())
            if (entry.method == method && entry.path == path) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The agent answers the handshake and then nothing at all, and the client's request bound is its
// own full minute: a shutdown during the exchange abandons it at once. It is no transport
// failure (no second handshake, no error event), and the stop request goes out once.
TEST(AgentManager, ShutdownDuringAnExchangeWithAHungAgentIsNoTransportFailure) {
    AgentSettings settings = FastSettings();
    settings.timings.requestTimeoutMs = AgentTimings().requestTimeoutMs;
    ManagerHarness h("jobs = on\nanswer = POST /agent silent\nanswer = DELETE /agent silent\nanswer = GET /game silent\n", settings);
    ASSERT_FALSE(h.manager->GetAgentVersion().empty());
    h.Start();
    ASSERT_TRUE(WaitForRequest(h, "POST", "/agent"));  // the opt-in, never answered
    // The connect may take more than one handshake on a loaded machine (an attempt that ran out
    // of its short time); the shutdown must not connect again.
    const size_t connected = h.Handshakes();
    const auto start = std::chrono::steady_clock::now();
    h.manager->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(WaitForRequest(h, "DELETE", "/agent"));
    size_t stops = 0;
    for (const auto& entry : h.world.Requests()) {
        stops += entry.method == "DELETE" && entry.path == "/agent";
        if (entry.method == "DELETE") {
            EXPECT_EQ(entry.transport, "http");  // the transport in use
        }
    }
    EXPECT_GE(connected, 1u);
    EXPECT_EQ(h.Handshakes(), connected);
    EXPECT_EQ(stops, 1u);
    for (const std::string& line : h.trace.Lines()) EXPECT_NE(line.rfind("OnError(agent", 0), 0u) << line;
}

// The agent restarts on another port while the old address still answers handshakes (and
// nothing else): the request that fails there makes the next handshake follow the port file, and
// the request reaches the agent that now runs.
TEST(AgentManager, AnAgentThatMovedItsPortIsFoundThroughThePortFileAfterAFailedRequest) {
    ManagerHarness h("jobs = on\nhttp = handshake\npipes = none\n");
    ASSERT_FALSE(h.manager->GetAgentVersion().empty());  // the old agent's handshake
    h.world.Scenario("jobs = on\n");
    Agent::AsyncStatusCheck::Impl starter(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, SilentAgentSettings());
    const int32_t oldPort = starter.GetAgentPort();
    ASSERT_TRUE(starter.LaunchAgent());  // the new one writes its own port into the port file
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (starter.GetAgentPort() == oldPort && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(starter.GetAgentPort(), oldPort);
    h.Start();
    ASSERT_TRUE(h.Settle());
    bool reached = false;
    for (const auto& entry : h.world.Requests())
        reached |= entry.method == "POST" && entry.path == "/agent" && entry.transport == "pipe";
    EXPECT_TRUE(reached);
    EXPECT_LE(h.Handshakes(), 3u);
}

TEST(AgentManager, IdleManagerDoesNotWake) {
    // The games list, the game's data and its version check: every interval a minute or more.
    ManagerHarness h(std::string("jobs = on\n") + kLoadedTgm);
    h.Start();
    ASSERT_TRUE(h.trace.WaitFor("OnAllGamesResolved"));
    ASSERT_TRUE(h.Settle());
    // Measuring windows, not waits for anything: the first lets a wake-up signalled while the
    // worker ran the barrier pass; the second is the one measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t before = h.manager->WorkerWakeups();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(h.manager->WorkerWakeups(), before);
}

}  // namespace
