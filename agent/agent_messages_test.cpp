#include "agent/agent_messages.h"

#include <gtest/gtest.h>

#include "agent/agent_server.h"
#include "agent/agent_test_support.h"
#include "agent/game_resource.h"
#include "agent/operation.h"

namespace {

using namespace Agent;
using Agent::test_support::AgentWorld;
using Agent::test_support::FastSettings;
using Agent::test_support::kAgentWindowsPath;
using Agent::test_support::kPlainSetupPath;

// The events a test follows, in the order raised.
class TraceEvents : public AgentEventRouter {
public:
    // Kept twice: the trace shows the order among other events, and `errors` keeps the whole
    // record so that tests can look at its details.
    void OnError(const AgentErrorData& e) override {
        trace.push_back("OnError(" + e.target + "," + std::to_string(e.code) + ")");
        errors.push_back(e);
    }
    void OnGameUpdated(const std::string& uid, const Scoped<GameData>&) override { trace.push_back("OnGameUpdated(" + uid + ")"); }
    void OnGameResolved(const std::string& uid) override { trace.push_back("OnGameResolved(" + uid + ")"); }
    void OnGameRemoved(const std::string& uid) override { trace.push_back("OnGameRemoved(" + uid + ")"); }
    void OnPlayableChanged(const std::string& uid) override { trace.push_back("OnPlayableChanged(" + uid + ")"); }
    std::vector<std::string> trace;
    std::vector<AgentErrorData> errors;
};

// A world with the stand-in and one client: its server, events and request cycle.
struct Client {
    // The two flags set up the launch failures: without `install` there is no executable at the
    // agent's path, and with `signedAgent` false there is one that the client will not start.
    explicit Client(const std::string& scenario, bool install = true, bool signedAgent = true) {
        if (install) world.InstallAgent(signedAgent);
        world.Scenario(scenario);
        server = new AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings());
        cycle = std::make_unique<RequestCycle>(&events, server, stopping);
    }
    ~Client() { handler->Clear(); }
    // The callback's value, or -1 when it was not called.
    int32_t Simple(const char* method, const char* path, const std::string& body = std::string()) {
        int32_t result = -1;
        // The callback may capture a local by reference because DispatchMessage runs the message
        // to its end before it returns.
        cycle->DispatchMessage(Scoped<BaseMessage>(new SimpleMessage(path, method, body, [&result](int value) { result = value; })));
        return result;
    }
    // One pass of the client's worker: every due policy runs once.
    void Pass() {
        // The due policies are gathered before the first one runs, so work that one of them
        // triggers waits for the next pass. Tests rely on this when they check the requests after
        // each Pass.
        std::vector<Scoped<Policy>> due;
        handler->CollectDue(due);
        for (const Scoped<Policy>& policy : due) {
            cycle->DispatchMessage(policy->target);
            handler->FinishRun(policy);
        }
    }
    // "METHOD PATH" of every request but the handshakes, in order.
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const auto& entry : Sent()) out.push_back(entry.method + " " + entry.path);
        return out;
    }
    std::vector<thalgrim::agent_stand_in::JournalEntry> Sent() {
        std::vector<thalgrim::agent_stand_in::JournalEntry> out;
        // The handshake requests go without an Authorization header, which is what tells them
        // apart from the messages' own requests.
        for (const auto& entry : world.Requests())
            if (entry.HasHeader("Authorization")) out.push_back(entry);
        return out;
    }

    AgentWorld world;
    TraceEvents events;
    std::atomic<bool> stopping{false};
    Scoped<AgentServer> server;
    Scoped<PolicyHandler> handler{new PolicyHandler()};
    // Declared last and so destroyed first, while the events, the stopping flag and the server it
    // refers to still exist.
    std::unique_ptr<RequestCycle> cycle;
};

// One client runs all the cases in order, so the table also shows that a failed message leaves the
// cycle usable for the next.
TEST(AgentRequestCycle, StatusTable) {
    Client client(
        "answer = POST /e2100 body={\"error\":2100,\"error_details\":{\"k\":\"v\"}}\n"
        "answer = POST /e2099 body={\"error\":2099}\n"
        "answer = POST /empty\n"
        "answer = POST /once status=401\n"
        "answer = POST /once body={}\n"
        "answer = POST /bad status=400\n"
        "answer = POST /server status=500\n"
        "answer = POST /array body=[1]\n"
        "answer = POST /gone status=404\n");
    struct Case {
        const char* path;
        int32_t result;
        std::vector<std::string> events;
    };
    // 2100 is the lowest code of the agent's main error range and 2099 lies just below it, so the
    // second counts as a normal reply with result 0. A 400 raises an event because a SimpleMessage
    // does not ask for a retry. A 500, a body that is no JSON object and a 404 raise none, and the
    // callback gets the initial 2400.
    const Case cases[] = {
        {"/e2100", 2100, {"OnError(__system__,2100)"}},
        {"/e2099", 0, {}},
        {"/empty", 0, {}},
        {"/once", 0, {}},
        {"/bad", 2400, {"OnError(agent,2300)"}},
        {"/server", 2400, {}},
        {"/array", 2400, {}},
        {"/gone", 2400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Events are compared per case, so those of the case before must be gone.
        client.events.trace.clear();
        EXPECT_EQ(client.Simple("POST", c.path, "{}"), c.result);
        EXPECT_EQ(client.events.trace, c.events);
    }
    // A single 401: a new handshake, then the same request again in the same dispatch.
    const auto journal = client.world.Journal();
    std::vector<std::string> around;
    // Only handshakes and the /once requests are kept. The client's first handshake comes earlier
    // in the list, and the cases after /once cause no reconnect, so the last three entries are the
    // ones of interest.
    for (const auto& entry : journal)
        if (entry.kind == "request" && (entry.path == "/once" || (entry.path == "/agent" && !entry.HasHeader("Authorization"))))
            around.push_back(entry.method + " " + entry.path);
    // Needs to be an ASSERT: with fewer than three entries, `end() - 3` below would point before
    // the start of the vector.
    ASSERT_GE(around.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(around.end() - 3, around.end()),
              (std::vector<std::string>{"POST /once", "GET /agent", "POST /once"}));
}

TEST(AgentRequestCycle, AgentErrorDetailsReachTheEvent) {
    Client client("answer = GET /d body={\"error\":2100,\"error_details\":{\"k\":\"v\"}}\n");
    // The callback gets the bare code, while the details travel only with the event.
    EXPECT_EQ(client.Simple("GET", "/d"), 2100);
    ASSERT_EQ(client.events.errors.size(), 1u);
    EXPECT_EQ(client.events.errors[0].details.at("k"), "v");
}

// An agent that answers everything with 401 ends the dispatch after a bounded number of resends;
// the next message still runs.
TEST(AgentRequestCycle, EndlessUnauthorizedEndsTheDispatch) {
    Client client("check_token = 1\nauthorization = tok\nanswer = POST /x status=401\nanswer = POST /y body={}\n");
    EXPECT_EQ(client.Simple("POST", "/x", "{}"), 2400);
    int posts = 0;
    for (const std::string& request : client.Requests()) posts += request == "POST /x";
    // The first send plus three resends makes four. The fourth 401 raises the count to 4, which is
    // over the limit of 3, so the message ends in error and the callback gets 2400.
    EXPECT_EQ(posts, 1 + RequestCycle::kMaxResends);
    // The resend count starts again at zero with each dispatch, so the message before has used up
    // nothing of this one's allowance.
    EXPECT_EQ(client.Simple("POST", "/y", "{}"), 0);  // the right token passes
}

TEST(AgentRequestCycle, AgentThatCannotBeStartedIsAnError) {
    {
        Client client("", /*install=*/false);
        // A failed launch leaves the dispatch through Abort without the MSG_DONE step, which is
        // the only place that calls OnDone.
        EXPECT_EQ(client.Simple("GET", "/x"), -1);  // no callback
        ASSERT_EQ(client.events.errors.size(), 1u);
        EXPECT_EQ(client.events.errors[0].target, "agent");
        EXPECT_EQ(client.events.errors[0].code, 1);
        EXPECT_EQ(client.events.errors[0].details.at("filename"), kAgentWindowsPath);
    }
    {
        // The file is there this time, so the same failure is reported as code 2 instead of 1,
        // with the same path in its details.
        Client client("", /*install=*/true, /*signedAgent=*/false);
        EXPECT_EQ(client.Simple("GET", "/x"), -1);
        ASSERT_EQ(client.events.errors.size(), 1u);
        EXPECT_EQ(client.events.errors[0].code, 2);
        EXPECT_EQ(client.events.errors[0].details.at("filename"), kAgentWindowsPath);
    }
}

TEST(AgentRequestCycle, StoppingEndsADispatchBeforeItsNextStep) {
    Client client("");
    client.stopping.store(true);
    // The flag is tested before the first step, so neither Start nor OnDone runs and the callback
    // stays uncalled.
    EXPECT_EQ(client.Simple("GET", "/x"), -1);
    EXPECT_TRUE(client.world.Journal().empty());  // not even a launch
}

// A message that raises ends in error (callback 2400); the client's thread and the next message
// go on.
TEST(AgentRequestCycle, AnExceptionInAStepEndsOnlyItsMessage) {
    class Throwing : public SimpleMessage {
    public:
        explicit Throwing(std::function<void(int)> done) : SimpleMessage("/x", "GET", "", std::move(done)) {}
        // Raised in the MSG_SEND step before the server prepares the request, so this message
        // sends nothing. The cycle then sets MSG_ERROR, and the normal way out calls back with the
        // untouched initial result.
        void BuildRequest(Transport::Request&) override { throw std::runtime_error("no request"); }
    };
    Client client("answer = GET /y body={}\n");
    int32_t result = -1;
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new Throwing([&result](int value) { result = value; })));
    EXPECT_EQ(result, 2400);
    EXPECT_EQ(client.Simple("GET", "/y"), 0);
}

// ---- Operations ----

Scoped<Operation> Job(const char* uid, bool create, const char* resource, const char* uri = "") {
    Scoped<Operation> job(new BasicOperation(uid, create, OPTYPE_INSTALL, "Update", resource, kNoTimedRunMs, false));
    job->uri = uri;
    return job;
}

TEST(AgentOperation, ANotFoundPollCreatesTheJobInTheSameRun) {
    Client client("answer = GET /install/j1 status=404\nanswer = POST /install body={}\nanswer = POST /missing status=404\n");
    Scoped<Operation> job = Job("tgm", false, "/install", "/install/j1");
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new OperationMessage(job)));
    // The 404 arrives outside the create phase, so the operation is reset and the same dispatch
    // goes on with the create request.
    EXPECT_EQ(client.Requests(), (std::vector<std::string>{"GET /install/j1", "POST /install"}));
    EXPECT_EQ(client.Sent().back().body, "{\"uid\":\"tgm\"}");

    // A create request that the agent answers with 404 itself is repeated a bounded number of
    // times in one run.
    Scoped<Operation> missing = Job("tgm", true, "/missing");
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new OperationMessage(missing)));
    int posts = 0;
    for (const std::string& request : client.Requests()) posts += request == "POST /missing";
    // One send plus the two repeats allowed per run. The third 404 takes the count to 3, over the
    // limit of 2, and the message ends.
    EXPECT_EQ(posts, 3);
}

TEST(AgentOperation, RejectionsAreResentTwiceInTheOperationsLife) {
    Client client("answer = POST /install status=400\n");
    Scoped<Operation> job = Job("tgm", true, "/install");
    Scoped<BaseMessage> message(new OperationMessage(job));
    client.cycle->DispatchMessage(message);
    // The first send and two resends. The third rejection finds ShouldRetry false, and the cycle
    // raises its one refused error.
    EXPECT_EQ(client.Requests().size(), 3u);
    EXPECT_EQ(job->GetPhase(), PHASE_IDLE);
    EXPECT_EQ(client.events.trace, std::vector<std::string>{"OnError(agent,2300)"});

    // Restarted: the next rejection is not resent.
    job->SetPhase(PHASE_CREATE);
    message->Reset();
    client.cycle->DispatchMessage(message);
    EXPECT_EQ(client.Requests().size(), 4u);
    EXPECT_EQ(client.events.trace.size(), 2u);
}

TEST(AgentOperation, IdleSendsNothingAndCancelStopsTheJob) {
    Client client("answer = DELETE /install/j1 body={}\n");
    Scoped<Operation> idle(new IgnoredOperation("tgm", OPTYPE_REPAIR));
    EXPECT_EQ(idle->GetType(), OPTYPE_REPAIR);
    // False here means that failing an operation with no work leaves nothing to report.
    EXPECT_FALSE(idle->Fail());
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new OperationMessage(idle)));
    EXPECT_TRUE(client.world.Journal().empty());  // nothing was sent, no agent started

    Scoped<Operation> job = Job("quendra", false, "/install", "/install/j1");
    EXPECT_EQ(job->GetPolicyKey().text, "quendra Update");
    // Pausing a job that has a uri makes its next request a DELETE on that uri, where it would
    // otherwise have been a GET.
    EXPECT_TRUE(job->Pause());
    EXPECT_TRUE(job->paused);
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new OperationMessage(job)));
    EXPECT_EQ(client.Requests(), std::vector<std::string>{"DELETE /install/j1"});
    EXPECT_EQ(job->GetPhase(), PHASE_IDLE);
    // OnReply clears the mask before the cancel reply is handled, so this is what that reply alone
    // set. It is still there after the dispatch because reporting does not clear it.
    EXPECT_EQ(job->changes, 16u);
}

TEST(AgentOperation, AnUnhandledAgentErrorStopsTheJob) {
    Client client("answer = POST /install body={\"error\":2600,\"error_message\":\"  disk full \\n\",\"error_details\":{\"k\":\"v\"}}\n");
    Scoped<Operation> job = Job("tgm", true, "/install");
    client.cycle->DispatchMessage(Scoped<BaseMessage>(new OperationMessage(job)));
    // An ASSERT because the reference below is taken from the first element.
    ASSERT_EQ(client.events.errors.size(), 1u);
    const AgentErrorData& error = client.events.errors[0];
    EXPECT_EQ(error.target, "tgm");
    EXPECT_EQ(error.code, 2600);
    // Only code 2600 copies the reply's message into the details, with the outer white space cut
    // off. It is added to the agent's own details, so "k" is still present.
    EXPECT_EQ(error.details.at("error_message"), "disk full");
    EXPECT_EQ(error.details.at("k"), "v");
    EXPECT_EQ(job->GetPhase(), PHASE_IDLE);
}

TEST(AgentOperation, CreateBodiesAreEscaped) {
    EXPECT_EQ(UidBody("tgm"), "{\"uid\":\"tgm\"}");
    EXPECT_EQ(UidBody("a\"b\\"), "{\"uid\":\"a\\\"b\\\\\"}");
    // "update" is another name for the install type. The lookup is case-sensitive, so "Install"
    // matches nothing.
    EXPECT_EQ(OperationTypeFromName("update"), OPTYPE_INSTALL);
    EXPECT_EQ(OperationTypeFromName("Install"), OPTYPE_NONE);
    EXPECT_EQ(OperationTypeFromName("createshortcut"), OPTYPE_CREATESHORTCUT);
}

// ---- Game resources ----

TEST(AgentGameResource, FirstAnswerLoadsTheGameAndChecksItsVersion) {
    Client client("answer = GET /game/tgm body={\"playable\":false,\"update_method\":\"client update\"}\nanswer = POST /version body={}\n");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    // The version check waits for the game's first answer: nothing to compare before it.
    client.Pass();
    EXPECT_EQ(client.Requests(), (std::vector<std::string>{"GET /game/tgm"}));
    // The first successful answer raises both events, with the update before the resolve.
    EXPECT_EQ(client.events.trace, (std::vector<std::string>{"OnGameUpdated(tgm)", "OnGameResolved(tgm)"}));
    EXPECT_TRUE(game->game->GetServerData()->loaded);
    EXPECT_TRUE(game->game->GetServerData()->filled);
    // The first load triggered the version check (the update method is not 2).
    client.Pass();
    // The second pass adds only the version request: the game's own policy has just run and is not
    // due again yet.
    EXPECT_EQ(client.Requests(), (std::vector<std::string>{"GET /game/tgm", "POST /version"}));
    EXPECT_EQ(client.Sent().back().body, "{\"uid\":\"tgm\"}");
}

TEST(AgentGameResource, NotFoundBeforeAndAfterALoad) {
    // The three answers are used one after the other, so each pass meets the game in a different
    // condition: unknown, then found, then gone.
    Client client("answer = GET /game/tgm status=404\nanswer = GET /game/tgm body={}\nanswer = GET /game/tgm status=404\n");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    const PolicyKey key = game->GetGameDataKey();
    client.Pass();
    // A 404 is also an answer, so the game counts as resolved although no record was loaded. That
    // is why the load in the next pass raises only OnGameUpdated.
    EXPECT_EQ(client.events.trace, std::vector<std::string>{"OnGameResolved(tgm)"});
    for (const char* expected : {"OnGameUpdated(tgm)", "OnGameRemoved(tgm)"}) {
        client.events.trace.clear();
        // Makes the policy due at once, so the test does not have to wait for its interval.
        client.handler->Trigger(key);
        client.Pass();
        EXPECT_EQ(client.events.trace, std::vector<std::string>{expected});
    }
    EXPECT_FALSE(game->game->GetServerData()->loaded);
}

// An answer for the game the client cannot read (a "\\u" escape its reader refuses, no JSON
// object) ends a wait for the game's first answer with the agent's error; once the client has an
// answer about the game (its record, or that the agent does not know it) nothing is reported and
// the record stays as it is.
TEST(AgentGameResource, AnUnreadableAnswerIsTheAgentsErrorWhileTheGameIsUnanswered) {
    Client client(
        "answer = GET /game/tgm body={\"playable\":true,\"install_dir\":\"C:\\\\u0051\"}\n"
        "answer = GET /game/tgm body=not a JSON text\n"
        "answer = GET /game/tgm body={\"playable\":true}\n"
        "answer = GET /game/tgm body=[1]\n"
        "answer = GET /game/tgm status=404\n"
        "answer = GET /game/tgm body={\"install_dir\":\"\\\\u0041\"}\n");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    // One row per answer. Rows 0 and 1 report an error each because nothing is known yet, and row
    // 2 loads the game. Row 3 is unreadable but silent, row 4 removes the game, and row 5 stays
    // silent even though no record is loaded, because the 404 was an answer too.
    const std::vector<std::vector<std::string>> expected = {
        {"OnError(tgm,2300)"}, {"OnError(tgm,2300)"}, {"OnGameUpdated(tgm)", "OnGameResolved(tgm)"}, {}, {"OnGameRemoved(tgm)"}, {},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        client.events.trace.clear();
        client.handler->Trigger(game->GetGameDataKey());
        client.Pass();
        EXPECT_EQ(client.events.trace, expected[i]);
        // After the unreadable fourth answer the record must still hold what the third one loaded.
        if (i == 3) {
            EXPECT_TRUE(game->game->GetServerData()->loaded && game->game->GetServerData()->playable);
        }
    }
    // One GET per pass and nothing else, so an unreadable reply is not sent for again within its
    // pass.
    EXPECT_EQ(client.Requests(), std::vector<std::string>(expected.size(), "GET /game/tgm"));
}

TEST(AgentGameResource, ListedJobsAreFollowedOnce) {
    // The list mixes two usable entries with a number and an object whose key names no known
    // operation; the last two must be passed over without spoiling the rest.
    Client client("answer = GET /game/tgm body={\"operations\":[{\"install\":\"/install/j1\"},{\"repair\":\"/repair/r1\"},7,{\"x\":1}]}\n"
                  "answer = GET /install/j1 body={}\n");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    client.Pass();
    Scoped<Operation> install = game->FindOperation(OPTYPE_INSTALL);
    ASSERT_TRUE(install);
    // The first pass only creates the operation. Its own request goes out in the second, since its
    // policy was not among those gathered before.
    EXPECT_EQ(install->GetPhase(), PHASE_ATTACH);
    Scoped<Operation> repair = game->FindOperation(OPTYPE_REPAIR);
    ASSERT_TRUE(repair);
    client.Pass();
    EXPECT_EQ(client.Requests().back(), "GET /install/j1");

    // The same list again: nothing new, no request, no update.
    const size_t before = client.Requests().size();
    client.events.trace.clear();
    client.handler->Trigger(game->GetGameDataKey());
    client.Pass();
    // A second pass gives any job that the repeated list might have started the chance to show up
    // in the request count.
    client.Pass();
    EXPECT_EQ(client.Requests().size(), before + 1);  // the game's GET only
    EXPECT_TRUE(client.events.trace.empty());
    // Compares addresses: the operations must be the same objects as before, not equal
    // replacements, or their phase and counters would be lost.
    EXPECT_EQ(game->FindOperation(OPTYPE_REPAIR).Get(), repair.Get());
    EXPECT_EQ(game->FindOperation(OPTYPE_INSTALL).Get(), install.Get());
}

TEST(AgentGameResource, ANewUriIsAChange) {
    Client client("");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    Scoped<GameData> temporary(new GameData(kTemporaryUid));
    // The result says whether the list changed anything. The same uri again gives false, and a
    // different one gives true.
    EXPECT_TRUE(game->ApplyGameReply(temporary, {{"install", "/install/j1"}}));
    EXPECT_FALSE(game->ApplyGameReply(temporary, {{"install", "/install/j1"}}));
    // "update" and "install" name the same operation type, so this entry moves the existing
    // install operation to the new uri.
    EXPECT_TRUE(game->ApplyGameReply(temporary, {{"update", "/install/j2"}}));
    EXPECT_EQ(game->FindOperation(OPTYPE_INSTALL)->uri, "/install/j2");
}

TEST(AgentGameResource, PassiveWatchesNothing) {
    Client client("");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, true);
    client.Pass();
    // A passive resource registers no policy, so the pass finds nothing due and not even a
    // handshake takes place.
    EXPECT_TRUE(client.world.Journal().empty());
    EXPECT_FALSE(game->FindOperation(OPTYPE_VERSION));
    EXPECT_FALSE(client.handler->Find(game->GetGameDataKey()));
}

TEST(AgentGameResource, OnlyTheFirstRejectionIsResent) {
    Client client("answer = GET /game/tgm status=400\n");
    Scoped<GameResource> game = GameResource::Create("tgm", client.handler, false);
    Scoped<Policy> policy = client.handler->Find(game->GetGameDataKey());
    // Dispatches the policy's message directly, so the count covers exactly one dispatch and does
    // not depend on what is due.
    client.cycle->DispatchMessage(policy->target);
    int gets = 0;
    for (const std::string& request : client.Requests()) gets += request == "GET /game/tgm";
    // The first request and its single resend. The second 400 finds no retry left, one fewer than
    // an operation is granted.
    EXPECT_EQ(gets, 2);
}

}  // namespace
