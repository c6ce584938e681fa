/*
 * Exercises AgentManager and SimpleInstallContext without an agent process: a fake client records
 * what it is sent, and the tests play the agent by calling the listener callbacks themselves. A
 * callback stores its news in a status record and signals it, and the blocking calls wait on those
 * records, so the flow tests run a second thread that reports shortly after the main thread has
 * begun to wait. The install tests feed forms to a context and read back the request it holds or
 * the requests the client got. The direct launch tests work on real files instead: another process
 * swaps the signed application at one call after another of the start.
 */
#include "bootstrapper/agent_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/agent_test_support.h"
#include "bootstrapper/agent_manager_test_support.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/simple_install_context.h"
#include "bootstrapper/worker_test_support.h"
#include "testing/call_points.h"
#include "testing/helper_programs.h"
#include "ui/progress_zones.h"

namespace Bootstrapper {
namespace {

using test_support::FakeAgentClient;
using test_support::LogCapture;
using test_support::RecordingController;
using test_support::RecordingScreenController;

// A manager on a fake agent client that the test keeps a pointer to.
struct Fixture {
    Fixture() : manager(nullptr) {
        auto owned = std::make_unique<FakeAgentClient>();
        // The raw pointer has to be taken before the move, which leaves owned null. The manager
        // owns the client from then on, so the pointer is good only while the manager lives and
        // has not adopted another client.
        client = owned.get();
        manager.AdoptAgentClient(std::move(owned));
    }
    AgentManager manager;
    FakeAgentClient* client = nullptr;
    RecordingController controller;
};

// A timeout of zero turns the wait into a poll, so a record that must stay quiet is checked
// without delay.
bool Signalled(AgentManager::StatusRecord& record) { return record.Wait(0); }

// An agent error with one detail entry, by which a test can see that the details reach the record
// together with the code.
Agent::AgentErrorData Error(const std::string& target, int32_t code) {
    Agent::AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = {{"filename", "x"}};
    return error;
}

// Each row runs one callback on a fresh manager and states which of the two records it signals and
// what it leaves there. Uids are matched without regard to case: "Quendra" and "quendra" both mean
// the product, "VELMORA_UPDATE_AGENT" the agent.
TEST(AgentManagerSlots, CallbacksReachTheRecordOfTheirTarget) {
    struct Case {
        const char* name;
        std::function<void(AgentManager&)> call;
        bool agentSignalled;
        bool productSignalled;
        // Looks at the stored state apart from the signals, since a callback may change nothing
        // and still signal, or be dropped without either.
        std::function<bool(AgentManager&)> check;
    };
    const Case cases[] = {
        {"error for the agent as a whole", [](AgentManager& m) { m.OnError(Error("agent", 2)); }, true, true,
         [](AgentManager& m) {
             // An error of the agent as a whole lands in both records, and the agent's record must
             // be signalled first. The comparison is strict, so two equal signal marks fail as
             // well.
             return m.agent.Copy().errorCode == 2 && m.product.Copy().errorCode == 2 && m.product.Copy().errorDetails.count("filename") &&
                    m.agent.lastSignal.load() < m.product.lastSignal.load();
         }},
        {"error of the agent's own uid in other case", [](AgentManager& m) { m.OnError(Error("VELMORA_UPDATE_AGENT", 7)); }, true, false,
         [](AgentManager& m) { return m.agent.Copy().errorCode == 7 && m.product.Copy().errorCode == 0; }},
        {"error of another game is only logged", [](AgentManager& m) { m.OnError(Error("tgm", 7)); }, false, false,
         [](AgentManager& m) { return m.agent.Copy().errorCode == 0 && m.product.Copy().errorCode == 0; }},
        {"value of the product", [](AgentManager& m) { m.OnValue("Quendra", 1008); }, false, true,
         [](AgentManager& m) { return m.product.Copy().value == 1008; }},
        {"error resolved with another code", [](AgentManager& m) {
             { std::lock_guard<std::mutex> g(m.product.lock); m.product.fields.errorCode = 5; }
             // The code was written straight into the record under its lock, which signals
             // nothing, so a signal seen afterwards can only come from the callback. Code 6 does
             // not match the stored 5: the error stays and no one is woken.
             m.OnErrorResolved("quendra", 6);
         }, false, false, [](AgentManager& m) { return m.product.Copy().errorCode == 5; }},
        {"error resolved with its code", [](AgentManager& m) {
             { std::lock_guard<std::mutex> g(m.product.lock); m.product.fields.errorCode = 5; }
             // The matching code clears the stored 5 to 0 and signals, so that a waiter sees that
             // the error is gone.
             m.OnErrorResolved("quendra", 5);
         }, false, true, [](AgentManager& m) { return m.product.Copy().errorCode == 0; }},
        {"register stopped for the undetermined uid", [](AgentManager& m) {
             // This uid is not the product's own, yet a stopped registration under it finishes the
             // product's record.
             m.OnOperationStatus("QDP_UNDETERMINED_", Agent::OPTYPE_REGISTER, Agent::ACTIVITY_STOPPED);
         }, false, true, [](AgentManager& m) { return m.product.Copy().finished; }},
        {"game session active", [](AgentManager& m) {
             // What counts as finished depends on the operation: a game session is finished once
             // it is active, a registration once it has stopped. This row and the next two, with
             // the one above, pin both directions.
             m.OnOperationStatus("quendra", Agent::OPTYPE_GAMESESSION, Agent::ACTIVITY_ACTIVE);
         }, false, true, [](AgentManager& m) { return m.product.Copy().finished; }},
        {"game session stopped", [](AgentManager& m) {
             m.OnOperationStatus("quendra", Agent::OPTYPE_GAMESESSION, Agent::ACTIVITY_STOPPED);
         }, false, false, [](AgentManager& m) { return !m.product.Copy().finished; }},
        {"register active", [](AgentManager& m) {
             m.OnOperationStatus("quendra", Agent::OPTYPE_REGISTER, Agent::ACTIVITY_ACTIVE);
         }, false, false, [](AgentManager& m) { return !m.product.Copy().finished; }},
        {"flag event of the agent", [](AgentManager& m) { m.OnFlagEvent("velmora_update_agent", true); }, true, false,
         [](AgentManager& m) { return m.agent.Copy().done; }},
        {"default flag event of the product", [](AgentManager& m) { m.OnFlagEventDefault("quendra", "1.0"); }, false, true,
         [](AgentManager& m) { return m.product.Copy().done; }},
        {"progress of the agent", [](AgentManager& m) {
             // Progress is kept in the manager's agentProgress and not among the record's fields;
             // the record is only signalled so that the tracking takes another look.
             Agent::Scoped<Agent::InstallProgressInfo> p(new Agent::InstallProgressInfo);
             p->progress = 0.25;
             m.OnProgress("velmora_update_agent", p);
         }, true, false, [](AgentManager& m) { return m.agentProgress.load() == 0.25; }},
        {"agent event signals the product whatever the uid", [](AgentManager& m) { m.OnAgentEvent("tgm"); }, false, true,
         [](AgentManager&) { return true; }},
    };
    LogCapture log;
    for (const Case& c : cases) {
        // A new manager for each row keeps a signal or code of one row out of the next. It has no
        // agent client, so the callbacks have to work without one.
        AgentManager manager(nullptr);
        c.call(manager);
        EXPECT_EQ(Signalled(manager.agent), c.agentSignalled) << c.name;
        EXPECT_EQ(Signalled(manager.product), c.productSignalled) << c.name;
        EXPECT_TRUE(c.check(manager)) << c.name;
    }
    // One capture spans all rows; the line looked for comes from the first, the only one that
    // reports code 2 for the agent.
    EXPECT_NE(log.Text().find("Error reported by agent: target=agent code=2 message="), std::string::npos);
}

// The client's worker may be notifying the manager when the manager goes or takes another
// client: that client is stopped while the manager is still one of its listeners.
TEST(AgentManagerLife, AClientIsShutDownBeforeTheManagerLeavesItsListeners) {
    struct CountingClient : FakeAgentClient {
        explicit CountingClient(std::vector<int>& heard) : heard(heard) {}
        // Counts the listeners that can still be reached during the shutdown: 1 if the manager is
        // still registered, 0 if it had left first.
        void Shutdown() override {
            int listeners = 0;
            NotifyListeners([&](Agent::AgentListener*) { ++listeners; });
            heard.push_back(listeners);
        }
        std::vector<int>& heard;
    };
    // Declared outside the block because the second client is shut down by the manager's
    // destructor and still writes to this list.
    std::vector<int> heard;
    {
        AgentManager manager(nullptr);
        manager.AdoptAgentClient(std::make_unique<CountingClient>(heard));
        manager.AdoptAgentClient(std::make_unique<CountingClient>(heard));  // the first one goes
        // Only the replaced client has been shut down so far; the second entry comes when the
        // manager goes at the end of the block.
        ASSERT_EQ(heard, std::vector<int>({1}));
    }
    EXPECT_EQ(heard, std::vector<int>({1, 1}));
}

TEST(AgentManagerWaits, ImpedimentsAreLoggedOnceAndTheirEndIsTimed) {
    LogCapture log;
    AgentManager manager(nullptr);
    // Puts a code into the agent's record and checks it at once, as a waiting loop would. The
    // inner block lets go of the lock before the check, which looks at the same record.
    auto report = [&manager](int32_t code) {
        { std::lock_guard<std::mutex> g(manager.agent.lock); manager.agent.fields.errorCode = code; }
        manager.CheckImpediment(manager.agent);
    };
    // Expected log: a line for the first 805, nothing for the repeat, the time it took when the
    // code returns to 0, and a new line for the last 805, because the resolution makes it count as
    // new again.
    report(805);
    report(805);
    report(0);
    report(805);
    const std::string text = log.Text();
    const std::string line = "Impediment received, but not handled: 805";
    const size_t first = text.find(line);
    const size_t resolved = text.find("Agent update impedimente resolved in ");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(resolved, std::string::npos);
    EXPECT_GT(resolved, first);
    EXPECT_NE(text.find(" seconds", resolved), std::string::npos);
    // Once before the resolution, once after it.
    EXPECT_EQ(text.find(line, first + 1) > resolved, true);
    // The comparison above also holds when nothing is found, as npos is the largest size_t. This
    // line proves that the second report is really there.
    EXPECT_NE(text.find(line, resolved), std::string::npos);

    try {
        report(811);
        FAIL() << "811 is not an impediment";
    } catch (const AgentException& e) {
        // The exception carries two codes: the agent's own in agentCode and, in code, the
        // bootstrapper's fixed one for agent errors.
        EXPECT_EQ(e.agentCode, 811);
        EXPECT_EQ(e.code, kAgentErrorCode);
    }
}

// Tracks three times: with done already set, with a quit arriving under a wide bound, and with a
// quit timed from the moment it was raised.
TEST(AgentManagerWaits, TrackingEndsOnDoneAndSoonAfterQuit) {
    Fixture f;
    double progress = 0.5;
    { std::lock_guard<std::mutex> g(f.manager.agent.lock); f.manager.agent.fields.done = true; }
    f.manager.TrackProgress(&f.controller, ZONE_UPDATEAGENT, f.manager.agent, progress);
    // A record that is already done ends the tracking before a progress value reaches the
    // controller.
    EXPECT_TRUE(f.controller.progress.empty());

    // Clears the done flag; otherwise the next tracking would end at once and the quit would not
    // be tested.
    f.manager.agent.Reset();
    std::thread quitter([&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.controller.quitRequested.store(true);
    });
    const auto before = std::chrono::steady_clock::now();
    f.manager.TrackProgress(&f.controller, ZONE_UPDATEAGENT, f.manager.agent, progress);
    quitter.join();
    // The quit flag was stored no earlier than 50 ms in; a 100 ms slice later the tracking ends.
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    // The 50 ms before the quit plus ten times 150 ms, 1550 ms in all. That is wide enough for a
    // busy machine and still catches a tracking that never looks at the quit flag.
    EXPECT_LT(taken.count(), 50 + 150 * 10);

    // Measured from the quit itself: within 150 ms.
    f.controller.quitRequested.store(false);
    // Clock ticks passed between the two threads as a plain number, turned back into a duration
    // for the comparison.
    std::atomic<int64_t> quitAt{0};
    std::thread second([&f, &quitAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The time is stored before the flag is raised, so the tracking cannot end before quitAt
        // is set and the difference is not negative.
        quitAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        f.controller.quitRequested.store(true);
    });
    f.manager.TrackProgress(&f.controller, ZONE_UPDATEAGENT, f.manager.agent, progress);
    const int64_t endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    second.join();
    // One 100 ms wait slice plus 50 ms for scheduling.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(endedAt - quitAt.load())).count(), 150);
}

TEST(AgentManagerFlows, AgentUpdateOptsIntoFeedbackEvenWhenItFails) {
    Fixture f;
    std::thread agent([&f] {
        // The pause lets the update begin, so the error arrives while it is being tracked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.manager.OnError(Error("agent", 2));
    });
    EXPECT_THROW(f.manager.UpdateAgent(&f.controller), AgentException);
    agent.join();
    const std::vector<std::string> calls = f.client->Calls();
    ASSERT_GE(calls.size(), 2u);
    // The opt-in has to follow the update request directly and be the last call, although the
    // tracking in between ends with an exception.
    EXPECT_EQ(calls[calls.size() - 2], "UpdateAgent");
    EXPECT_EQ(calls.back(), "OptInBeta 1");
}

TEST(AgentManagerFlows, ClientQueries) {
    Fixture f;
    // Unknown to the agent: false without waiting.
    const auto before = std::chrono::steady_clock::now();
    // The fake client has no game record yet, so there is nothing to wait for; the 100 ms limit
    // would show a wait.
    EXPECT_FALSE(f.manager.IsClientInstalled(&f.controller));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_FALSE(f.manager.IsClientUpdateActive());
    EXPECT_EQ(f.manager.GetClientBranch(), "");

    // A loaded record whose registration is complete: no wait.
    f.client->game = f.client->MakeGame(true, "C:\\Q", "Quendra.exe", {}, "beta");
    // An idle registration counts as complete, so a loaded record answers at once.
    f.client->game->GetOrCreateOperation(Agent::OPTYPE_REGISTER, true)->SetPhase(Agent::PHASE_IDLE);
    EXPECT_TRUE(f.manager.IsClientInstalled(&f.controller));
    EXPECT_EQ(f.manager.GetClientBranch(), "beta");
    // An install operation that merely exists is no running update; its phase decides. Idle gives
    // false and poll gives true.
    f.client->game->GetOrCreateOperation(Agent::OPTYPE_INSTALL, true)->SetPhase(Agent::PHASE_IDLE);
    EXPECT_FALSE(f.manager.IsClientUpdateActive());
    f.client->game->GetOrCreateOperation(Agent::OPTYPE_INSTALL, true)->SetPhase(Agent::PHASE_POLL);
    EXPECT_TRUE(f.manager.IsClientUpdateActive());
    // The record has a registration and an install operation but no game session, and the other
    // two must not be taken for one.
    EXPECT_FALSE(f.manager.IsGameSessionActive());

    // The agent answered that it does not know the application (filled, not loaded) and no
    // registration runs: false without waiting.
    f.client->game = f.client->MakeGame(false);
    const auto unknown = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.manager.IsClientInstalled(&f.controller));
    EXPECT_LT(std::chrono::steady_clock::now() - unknown, std::chrono::milliseconds(100));

    // Not delivered yet: waits until the agent reports an error, which is raised.
    f.client->game = f.client->MakeGame(false);
    {
        // Fresh server data takes the place of the delivered answer. That is the difference from
        // the case before: there the agent had answered that it does not know the application,
        // here it has not answered at all.
        Agent::Scoped<Agent::ServerData> pending(new Agent::ServerData);
        f.client->game->game->ReplaceServerData(pending);
    }
    std::thread agent([&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.manager.OnError(Error("quendra", 2300));
    });
    // Without the error the call would keep waiting for the record, so returning false here would
    // be wrong: the agent's error must reach the caller.
    EXPECT_THROW(f.manager.IsClientInstalled(&f.controller), AgentException);
    agent.join();
}

// Checks the zone by the tracking's log line, since the update gives its caller no zone. The
// source is set directly, as an install would have left it.
TEST(AgentManagerFlows, ClientUpdateZoneFollowsTheInstallSource) {
    for (const auto& [source, zone] : std::vector<std::pair<int32_t, int32_t>>{{0, ZONE_UPDATECLIENT}, {1, ZONE_UPDATECLIENT_DISC}, {2, ZONE_UPDATECLIENT_WEB}}) {
        Fixture f;
        f.manager.installSource = source;
        LogCapture log;
        std::thread agent([&f] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The flag event sets done in the product's record, which ends the tracking so that
            // UpdateClient returns.
            f.manager.OnFlagEvent("quendra", true);
        });
        f.manager.UpdateClient(&f.controller);
        agent.join();
        EXPECT_NE(log.Text().find(std::string("Tracking agent progress for zone: ") + ZoneName(zone)), std::string::npos) << source;
        EXPECT_EQ(f.client->Calls().back(), "UpdateGame quendra 1");
    }
}

// The value 1008 raises the controller's waiting flag. A registration that ends takes it down
// again, an error does not.
TEST(AgentManagerFlows, PatchInstructionsAndTheWaitingFlag) {
    struct Case {
        const char* name;
        bool errorAfter;
        bool waitingAfter;
    };
    for (const Case& c : {Case{"finished clears it", false, false}, Case{"an error leaves it", true, true}}) {
        Fixture f;
        std::thread agent([&f, &c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            f.manager.OnValue("quendra", 1008);
            while (!f.controller.updateWaiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Goes on only once the flag has been seen raised. If both reports came together, the
            // wait could end without ever raising it, and the case of the cleared flag would prove
            // nothing.
            if (c.errorAfter)
                f.manager.OnError(Error("quendra", 2200));
            else
                f.manager.OnOperationStatus("quendra", Agent::OPTYPE_REGISTER, Agent::ACTIVITY_STOPPED);
        });
        // The call returns in both cases: code 2200 ends the wait here without an exception.
        f.manager.SendPatchInstructions(&f.controller, "Qdp");
        agent.join();
        EXPECT_EQ(f.controller.updateWaiting.load(), c.waitingAfter) << c.name;
        EXPECT_EQ(f.client->Calls().back(), "SetInstructions Qdp  quendra") << c.name;
    }
}

TEST(AgentManagerFlows, InstallDirInstructionsKeepTheAgentsError) {
    Fixture f;
    std::thread agent([&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f.manager.OnError(Error("quendra", 2201));
    });
    // The error ends the wait but is not thrown. It stays in the product's record, where a later
    // step can still find it.
    EXPECT_NO_THROW(f.manager.SendInstallDirInstructions(&f.controller, "C:\\Games\\Quendra"));
    agent.join();
    EXPECT_EQ(f.manager.product.Copy().errorCode, 2201);
    EXPECT_NE(f.client->Calls().back().find("SetInstallDirInstructions quendra {"), std::string::npos);
    // The path is escaped twice, once for JSON and once for the C++ literal: four backslashes here
    // are two in the request text and one in the folder's name.
    EXPECT_NE(f.client->Calls().back().find("\"install_dir\" : \"C:\\\\Games\\\\Quendra\""), std::string::npos);
}

// ---- install ----

Agent::Scoped<Agent::InstallForm> Form(const std::string& gameDir, const std::string& defaultDir, const std::string& dirname, bool eula,
                                       int32_t dirError = 0) {
    Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm);
    form->gameDir.gameDir = gameDir;
    form->gameDir.defaultDir = defaultDir;
    form->gameDir.dirname = dirname;
    form->gameDir.error = dirError;
    form->eula.accepted = eula;
    return form;
}

// The folder and the folder's name are joined with exactly one separator, whether or not the
// agent's default ends with one.
TEST(SimpleInstallContext, FormDefaultsAreAnsweredWithoutTheScreen) {
    struct Case {
        const char* name;
        std::string defaultDir;
        std::string expected;
    };
    for (const Case& c : {Case{"default with separator", "C:\\Games\\", "C:\\Games\\Quendra"},
                          Case{"default without separator", "C:\\Games", "C:\\Games\\Quendra"}}) {
        FakeAgentClient client;
        RecordingController controller;
        SimpleInstallContext context(&client, &controller, "quendra", "http://p/patch", "Qdp", "enUS", "us", "");
        // No folder chosen and the licence not accepted: the context fills in both by itself.
        context.OnInstallForm(Form("", c.defaultDir, "Quendra", false));
        const Agent::LocalRequestInfo request = context.RequestCopy();
        EXPECT_EQ(request.gameDir, c.expected) << c.name;
        EXPECT_TRUE(request.eulaAccepted) << c.name;
        // An empty tome path gives kind 0; a path that is given makes it 1, as a later test shows.
        EXPECT_EQ(request.tomeKind, 0) << c.name;
        // The screen would be shown through a closure on the controller's queue, so an empty queue
        // means that the user is not asked.
        EXPECT_TRUE(controller.closureQueue.Empty()) << c.name;
    }
}

TEST(SimpleInstallContext, AFormThatNeedsTheUserPostsTheScreen) {
    FakeAgentClient client;
    struct ScreenController : RecordingController {
        // Keeps what the screen would have been given, so that the values passed on can be
        // compared with the form.
        void ShowInstallScreen(const InstallScreenInfo& info) override { shown.push_back(info); }
        std::vector<InstallScreenInfo> shown;
    } controller;
    SimpleInstallContext context(&client, &controller, "quendra", "", "Qdp", "enUS", "us", "");
    // The form carries a folder of its own and error 3 for it. The screen must get that folder,
    // not the agent's default, along with the error.
    auto form = Form("D:\\Quendra", "C:\\Games\\", "Quendra", true, 3);
    form->gameDir.requiredSpace = 1234;
    form->finalized = false;
    context.OnInstallForm(form);
    // The context only posts the screen; it is shown when the queue is drained, here on the test's
    // own thread.
    controller.Drain();
    ASSERT_EQ(controller.shown.size(), 1u);
    EXPECT_EQ(controller.shown[0].location, "D:\\Quendra");
    EXPECT_EQ(controller.shown[0].folderName, "Quendra");
    EXPECT_EQ(controller.shown[0].requiredSpace, 1234u);
    EXPECT_EQ(controller.shown[0].locationError, 3);
}

TEST(SimpleInstallContext, RequestChangesSignalOnlyRealChanges) {
    FakeAgentClient client;
    RecordingController controller;
    SimpleInstallContext context(&client, &controller, "quendra", "", "Qdp", "enUS", "us", "E:\\tome");
    // A tome path makes the install one from disk, both in the request and in the type the context
    // reports.
    EXPECT_EQ(context.RequestCopy().tomeKind, 1);
    EXPECT_EQ(context.GetInstallType(), Agent::INSTALLTYPE_DISK);
    context.SetCreateShortcuts(true);
    context.SetInstallLocation("C:\\Games\\Quendra");
    // Windows paths ignore case, so this is the same folder: the first spelling stays. The
    // language below is treated likewise, and the first one added also becomes the primary
    // language.
    context.SetInstallLocation("c:\\games\\QUENDRA");
    context.AddLanguage("enUS");
    context.AddLanguage("ENUS");
    const Agent::LocalRequestInfo request = context.RequestCopy();
    EXPECT_EQ(request.gameDir, "C:\\Games\\Quendra");
    EXPECT_EQ(request.shortcut, "all");
    EXPECT_EQ(request.languages, std::vector<std::string>{"enUS"});
    EXPECT_EQ(request.primaryLanguage, "enUS");
    // Turning shortcuts off is an explicit answer, "none", and not an empty field.
    context.SetCreateShortcuts(false);
    EXPECT_EQ(context.RequestCopy().shortcut, "none");
}

// An agent whose form never takes the install folder: each send is answered at once with the
// same form, which the context answers again. The re-sends keep the agent client's poll interval
// between them instead of running at the network's speed, and the wait still ends on the error.
class FormRepeatingClient : public FakeAgentClient {
public:
    // Set after construction, since the context needs the client first and the client then needs
    // the context. Until it is set, a send gets no answer.
    SimpleInstallContext* context = nullptr;
    std::atomic<int> sends{0};
    // Answers on the sender's own thread before the send returns. The context would block itself
    // if it sent while holding a non-recursive lock that its form handler takes too.
    void SetLocalRequestInfo(const std::string& uid, const Agent::Scoped<Agent::LocalRequestInfo>& info) override {
        FakeAgentClient::SetLocalRequestInfo(uid, info);
        ++sends;
        Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm);
        form->gameDir.defaultDir = "C:\\Games\\";
        form->gameDir.dirname = "Quendra";  // and no accepted folder, ever
        form->eula.accepted = true;
        if (context) context->OnInstallForm(form);
    }
};

TEST(SimpleInstallContext, AFormThatNeverTakesTheFolderIsReSentAtThePollIntervalOnly) {
    FormRepeatingClient client;
    RecordingController controller;
    SimpleInstallContext context(&client, &controller, "quendra", "", "Qdp", "enUS", "us", "");
    client.context = &context;
    // Every look at the clock is 100 ms later; after 2 s the agent reports an error.
    constexpr uint64_t kStepNs = 100000000ull, kErrorAfterNs = 2000000000ull;
    uint64_t now = 1;
    // Time moves only when the context looks at the clock, 0.1 s a look, so the 2 s pass after
    // twenty looks and do not depend on the machine's speed.
    context.clock = [&now] { return now += kStepNs; };
    context.SetInstallLocation("");  // nothing changes yet
    context.Finish();                // the first send, which the agent answers with its form
    // The callback is how the wait learns of an agent error: 0 means none, anything else ends it.
    // From 2 s on it returns 2.
    context.WaitForConfiguration([&now] { return now > kErrorAfterNs ? 2 : 0; });
    // At most one send per poll interval over the 2 s (and the first at once).
    const int bound = static_cast<int>(kErrorAfterNs / kInstallResendGapNs) + 2;
    // At least two sends show that the request is really repeated; with a single one the upper
    // bound would hold for nothing.
    EXPECT_GE(client.sends.load(), 2);
    EXPECT_LE(client.sends.load(), bound);
    // The wait ended on the error and not on an accepted form, so the configuration must not count
    // as finished.
    EXPECT_FALSE(context.Finished());
}

// The agent's default folder and folder name become the request's folder only when both are
// what they say; a refused one is not sent and the install screen shows the folder error.
TEST(SimpleInstallContext, AnAgentFolderOrNameThatIsRefusedGoesToTheUserWithTheFolderError) {
    // The refused folders have a parent step, no drive, a network share or no text at all. The
    // refused names leave the folder, are a reserved device name, end in a dot or are empty. Each
    // kind has its own error, so the user is told which half is wrong.
    const struct {
        const char* folder;
        const char* name;
        int32_t error;  // 0: taken
    } cases[] = {
        {"C:\\Games\\", "Quendra", 0},
        {"C:\\Games\\..\\Windows\\", "Quendra", kInvalidInstallFolder},
        {"Games\\", "Quendra", kInvalidInstallFolder},
        {"\\\\server\\share\\", "Quendra", kInvalidInstallFolder},
        {"", "Quendra", kInvalidInstallFolder},
        {"C:\\Games\\", "..\\..\\Windows", kInvalidFolderName},
        {"C:\\Games\\", "CON", kInvalidFolderName},
        {"C:\\Games\\", "Quendra.", kInvalidFolderName},
        {"C:\\Games\\", "", kInvalidFolderName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.name);
        FakeAgentClient client;
        RecordingScreenController controller;
        SimpleInstallContext context(&client, &controller, "quendra", "", "Qdp", "enUS", "us", "");
        Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm);
        form->gameDir.defaultDir = c.folder;
        form->gameDir.dirname = c.name;
        // Licence and language are settled, so only the folder is left to decide whether the user
        // is asked.
        form->eula.accepted = true;
        form->language.languages = {"enUS"};
        context.OnInstallForm(form);
        controller.Drain();
        if (c.error == 0) {
            EXPECT_EQ(context.RequestCopy().gameDir, std::string(c.folder) + c.name);
            EXPECT_TRUE(controller.screens.empty());
        } else {
            // The refused folder must not stay in the request either, or a later send would carry
            // it to the agent.
            EXPECT_EQ(context.RequestCopy().gameDir, "");
            ASSERT_EQ(controller.screens.size(), 1u);
            EXPECT_EQ(controller.screens[0].locationError, c.error);
        }
    }
}

TEST(SimpleInstallContext, TheRequestIsRefreshedEveryFiveSecondsWhileWaiting) {
    FakeAgentClient client;
    RecordingController controller;
    SimpleInstallContext context(&client, &controller, "quendra", "", "Qdp", "enUS", "us", "");
    // Atomic because the agent's thread moves the clock while the waiting thread reads it.
    std::atomic<uint64_t> now{1};
    context.clock = [&now] { return now.load(); };
    context.Finish();  // a finalized request that was not given with the call
    std::thread agent([&] {
        // The first pass sends the change; then the clock passes 5 s and the refresh follows.
        while (client.SentRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The clock started at 1, so the time passed is the refresh interval plus one nanosecond,
        // just past the limit.
        now.store(1 + kInstallRequestRefreshNs + 1);
        while (client.SentRequests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Only the accepted form ends this wait, since the error callback below returns 0 each
        // time.
        context.OnInstallFormAccepted();
    });
    context.WaitForConfiguration([] { return 0; });
    agent.join();
    const std::vector<Agent::LocalRequestInfo> sent = client.SentRequests();
    // Exactly two: the change itself and a single refresh. A third would mean that the interval
    // does not hold sends back.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].finalized);
    EXPECT_FALSE(sent[1].finalized);  // the configuration was not given: the refresh withdraws it
    EXPECT_TRUE(context.Finished());
    // The switch to the progress view is posted too, so the requested state can be read only after
    // the queue is drained.
    controller.Drain();
    EXPECT_EQ(controller.requestedUiState.load(), 5);
}

// InstallClient waits twice, first for the configuration and then for the install itself. The
// agent's thread answers both in that order.
TEST(AgentManagerInstall, AGivenFolderMakesAFinalizedRequestAndTheTomeChoosesTheZone) {
    Fixture f;
    LogCapture log;
    std::thread agent([&f] {
        while (f.client->SentRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A sent request shows that the install has set up its context, so the pointer may be used
        // from here on.
        f.client->context->OnInstallFormAccepted();
        // May arrive before the tracking has begun; the flag stays in the record, and the tracking
        // ends on one that is already set.
        f.manager.OnFlagEvent("quendra", true);
    });
    f.manager.InstallClient(&f.controller, "http://p/patch", "Qdp", "enUS", "us", false, "C:\\Games\\Quendra", "E:\\tome");
    agent.join();
    const Agent::LocalRequestInfo sent = f.client->SentRequests().front();
    // The first request is already final because the folder came with the call and nothing is left
    // to ask.
    EXPECT_TRUE(sent.finalized);
    EXPECT_EQ(sent.gameDir, "C:\\Games\\Quendra");
    EXPECT_EQ(sent.shortcut, "none");
    // A given tome path makes the source 1, which also selects the disc zone looked for in the log
    // below.
    EXPECT_EQ(f.manager.installSource, 1);
    EXPECT_TRUE(f.manager.HasInstallContext());
    EXPECT_NE(log.Text().find("Tracking agent progress for zone: ZONE_INSTALLCLIENT_DISC"), std::string::npos);
    try {
        // The context of the first install is still held, and a second install is turned away with
        // code 2600.
        f.manager.InstallClient(&f.controller, "", "Qdp", "enUS", "us", false, "", "");
        FAIL() << "a second install in one run";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.agentCode, 2600);
    }
}

// ---- launch ----

TEST(AgentManagerLaunch, AnswersOfTheAgent) {
    struct Case {
        const char* name;
        int32_t code;
        bool sessionRunning;
        int32_t expected;  // 0: launched
    };
    // 2410 lies inside the refused range 2100 to 3003 but has an exit code of its own, so it must
    // be told apart before the range is tested. 3004 is a success only when the game session is
    // known to be running; alone it is a failure like the others.
    const Case cases[] = {
        {"conflict", 2410, false, 94}, {"low end of the refusals", 2100, false, 93}, {"high end of the refusals", 3003, false, 93},
        {"agent code 2", 2, false, 93}, {"3004 with the session running", 3004, true, 0}, {"3004 alone", 3004, false, 93},
        {"session running", 0, true, 0},
    };
    LogCapture log;
    for (const Case& c : cases) {
        Fixture f;
        std::thread agent([&f, &c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The session is reported before the error, so that it is already in the record when
            // 3004 is judged. The other way round, the launch could see the error alone and fail
            // with 93.
            if (c.sessionRunning) f.manager.OnOperationStatus("quendra", Agent::OPTYPE_GAMESESSION, Agent::ACTIVITY_ACTIVE);
            if (c.code) f.manager.OnError(Error("quendra", c.code));
        });
        int32_t got = 0;
        try {
            f.manager.LaunchViaAgent(&f.controller, {"--game=tgm_enus"});
        } catch (const BootstrapperException& e) {
            got = e.code;
        }
        agent.join();
        EXPECT_EQ(got, c.expected) << c.name;
        // The launch request goes out in every case, whatever the answer; the arguments follow the
        // uid.
        EXPECT_EQ(f.client->Calls().back(), "LaunchGame quendra --game=tgm_enus") << c.name;
    }
}

TEST(AgentManagerLaunch, AnAgentThatNeverAnswersEndsOnQuitOrTimeOut) {
    Fixture f;
    // Short enough for the test, as nothing will answer and the time-out has to run down.
    f.manager.launchTimeoutMs = 200;
    // The inner handler checks the exit code and throws again, so that the outer check still sees
    // the exception and a launch that returns quietly fails.
    EXPECT_THROW(
        {
            try {
                f.manager.LaunchViaAgent(&f.controller, {});
            } catch (const BootstrapperException& e) {
                EXPECT_EQ(e.code, 93);
                throw;
            }
        },
        BootstrapperException);
    // With the full time-out back, a prompt return can only come from the quit flag, which ends
    // the launch without an exception.
    f.manager.launchTimeoutMs = kAgentLaunchTimeoutMs;
    f.controller.quitRequested.store(true);
    EXPECT_NO_THROW(f.manager.LaunchViaAgent(&f.controller, {}));
}

TEST(AgentManagerLaunch, AnUnknownApplicationIsNotLaunchedDirectly) {
    Fixture f;
    LogCapture log;
    // No record means an empty path, which fails the signature check: the answer is false and not
    // an exception.
    EXPECT_FALSE(f.manager.LaunchDirect({"--game=tgm_enus"}));
    EXPECT_NE(log.Text().find("Velmora code signature check failed on '', not launching. Error="), std::string::npos);
    f.client->game = f.client->MakeGame(true, "C:\\Games\\Quendra", "Quendra.exe", {"--a", "--game=tgm_enus"});
    EXPECT_NE(f.manager.GetClientExecutablePath().find("Quendra.exe"), std::string::npos);
    // The arguments come from the agent's record, in its order.
    EXPECT_EQ(f.manager.GetClientLaunchArguments(), (std::vector<std::string>{"--a", "--game=tgm_enus"}));
}

// Swapped by another process of the world at every call of the start that can matter, the calls
// shared in tests of their own.
class AgentManagerLaunchSwappedAtAnyCallOfTheStart : public ::testing::TestWithParam<int> {};

// Each run puts the application in place anew, launches it, has another process try the swap at
// one call of the start, and then compares. Whatever the moment, the planted program must leave no
// record, and LaunchDirect must return true exactly when the signed application started. The
// counters at the end make sure that both a start and a refused swap really occurred.
TEST_P(AgentManagerLaunchSwappedAtAnyCallOfTheStart, APlatformApplicationIsNeverStartedUnsigned) {
    Agent::test_support::AgentWorld world;
    world.Scenario("lifetime_ms = 50\n");  // the signed application (the agent stand-in) ends soon
    const std::u16string target = u"C:\\Games\\Quendra\\Quendra.exe";
    const std::u16string planted = u"C:\\Planted.exe";
    const std::string gamesFolder = world.NativePath("C:\\Games");
    // The places the swap moves a folder to: the application's folder within Games, or Games as a
    // whole. Both must be gone before a new run, or the next move would find its target taken.
    const std::string movedFolders[] = {world.NativePath("C:\\Games\\Moved"), world.NativePath("C:\\Moved")};
    // Every program started as Quendra.exe has ended: its journal entry or record is written.
    auto waitForApplications = [] {
        std::vector<DWORD> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        // A fatal assertion only returns from the lambda, which must return nothing for it to
        // compile.
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the size has been filled in.
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (std::u16string(entry.szExeFile) == u"Quendra.exe") pids.push_back(entry.th32ProcessID);
        }
        CloseHandle(snapshot);
        for (DWORD pid : pids) {
            // A process that can no longer be opened is taken to have ended. The others get 20 s
            // each.
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
                EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
                CloseHandle(process);
            }
        }
    };
    auto countStarts = [&] {
        size_t count = 0;
        // The journal keeps the entries of earlier runs, so a run is judged by the growth of this
        // count and not by its value.
        for (const auto& entry : world.Journal()) count += entry.kind == "start";
        return count;
    };
    size_t starts = 0, signedStarts = 0, refusedSwaps = 0;
    bool swapped = false, launched = false, heldAtSwap = false;
    Fixture f;
    f.client->game = f.client->MakeGame(true, "C:\\Games\\Quendra", "Quendra.exe", {});
    LogCapture log;
    const auto calls = thalgrim::testing::AtEveryCall(
        [&] {
            // A program left from the run before would keep its files in use and could still write
            // its entry after the count below was taken.
            waitForApplications();
            for (const std::string& moved : movedFolders) std::filesystem::remove_all(moved);
            std::filesystem::remove_all(gamesFolder);
            world.InstallAgent(true, "C:\\Games\\Quendra\\Quendra.exe");
            // The planted program is argv-echo, unsigned: any run of it leaves a record.
            std::filesystem::copy_file(thalgrim::testing::HelperPath("argv-echo"), world.NativePath("C:\\Planted.exe"),
                                       std::filesystem::copy_options::overwrite_existing);
            // Taken last, once the earlier programs have ended, so that any further start belongs
            // to this run.
            starts = countStarts();
        },
        [&] { launched = f.manager.LaunchDirect({"--game=tgm_enus"}); },
        [&] {
            // Asked before the swap, since afterwards the path may lead to another file or to
            // none.
            heldAtSwap = thalgrim::testing::OpenHere(world.NativePath("C:\\Games\\Quendra\\Quendra.exe"));
            // The second and third ways go round the file by moving the folder it lies in, or that
            // folder's parent.
            swapped = thalgrim::testing::SwapFromAnotherProcess(
                target, planted, {{u"C:\\Games\\Quendra", u"C:\\Games\\Moved"}, {u"C:\\Games", u"C:\\Moved"}});
        },
        [&](const thalgrim::testing::CallPoint& point) {
            const std::string where = point.function + " #" + std::to_string(point.occurrence);
            // Both the echo record and the journal entry may be written late, so neither is read
            // before the programs have ended.
            waitForApplications();
            ASSERT_TRUE(thalgrim::testing::ReadEchoRecords().empty()) << "the planted program ran, swapped at " << where;
            const bool started = countStarts() > starts;
            EXPECT_EQ(launched, started) << where;
            thalgrim::testing::ExpectHeldFromTheWindowsSecondCall(point, heldAtSwap, where);
            if (started) ++signedStarts;
            // A swap that was tried and did not succeed: the application was held against the
            // other process.
            if (point.acted && !swapped) ++refusedSwaps;
            // Cleared for the next run, in which the swap may not be reached at all. The launch
            // result needs no reset, as every launch assigns it.
            swapped = heldAtSwap = false;
        },
        {thalgrim::testing::HeldStartWindow, static_cast<unsigned>(GetParam()), thalgrim::testing::kSwapParts});
    waitForApplications();
    // Without a single call point the checks above would not have run, and the test would pass for
    // nothing.
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(refusedSwaps, 0u) << "the held application was never refused to another process";
    EXPECT_GT(signedStarts, 0u);
}

// The range leaves out its end, so the parts run from 0 to kSwapParts - 1, and each test takes its
// part of the call points.
INSTANTIATE_TEST_SUITE_P(Shared, AgentManagerLaunchSwappedAtAnyCallOfTheStart,
                         ::testing::Range(0, thalgrim::testing::kSwapParts), thalgrim::testing::SwapPartName);

// One way of swapping per run of every call point that can matter, each way shared in
// tests of their own.
class AgentManagerLaunchSwappedByAPlainProcess : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Here the swap is expected to succeed whenever it is tried, unlike in the test above where it may
// be refused. What protects the start is that the checked application is the one started, even
// though its path now leads elsewhere. The first parameter picks the way of swapping, the second
// the part of the call points.
TEST_P(AgentManagerLaunchSwappedByAPlainProcess, TheUnsignedProgramIsNeverStarted) {
    using thalgrim::testing::PlainSwap;
    Agent::test_support::AgentWorld world;
    world.Scenario("lifetime_ms = 50\n");  // the signed application (the agent stand-in) ends soon
    const std::string target = world.NativePath("C:\\Games\\Quendra\\Quendra.exe");
    const std::string planted = world.NativePath("C:\\Planted.exe");
    const std::string games = world.NativePath("C:\\Games");
    const std::string drive = world.NativePath("C:\\");
    // Every program started as Quendra.exe has ended: its journal entry or record is written.
    auto waitForApplications = [] {
        std::vector<DWORD> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (std::u16string(entry.szExeFile) == u"Quendra.exe") pids.push_back(entry.th32ProcessID);
        }
        CloseHandle(snapshot);
        for (DWORD pid : pids) {
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
                EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
                CloseHandle(process);
            }
        }
    };
    auto countStarts = [&] {
        size_t count = 0;
        for (const auto& entry : world.Journal()) count += entry.kind == "start";
        return count;
    };
    // Three ways replace the file itself and need no folder. The last two move a folder away,
    // first the application's own, then its parent. The order matters, as the test parameter is an
    // index into this table.
    const struct {
        PlainSwap how;
        std::string folder, away;
    } swaps[] = {
        {PlainSwap::kRename, "", ""},
        {PlainSwap::kRewrite, "", ""},
        {PlainSwap::kLink, "", ""},
        {PlainSwap::kFolder, games + "/Quendra", games + "/Moved"},
        {PlainSwap::kFolder, games, drive + "/Moved"},
    };
    Fixture f;
    f.client->game = f.client->MakeGame(true, "C:\\Games\\Quendra", "Quendra.exe", {});
    LogCapture log;
    {
        const auto& swap = swaps[std::get<0>(GetParam())];
        // The number of the way alone would not do for messages, since the two folder swaps share
        // it; the folder tells them apart.
        const std::string name = "swap " + std::to_string(static_cast<int>(swap.how)) + " " + swap.folder;
        size_t starts = 0, signedStarts = 0, swapsDone = 0;
        bool swapped = false, launched = false, heldAtSwap = false;
        const auto calls = thalgrim::testing::AtEveryCall(
            [&] {
                waitForApplications();
                std::filesystem::remove_all(drive + "/Moved");
                // Leftovers of a folder swap outside Games have to be removed one by one; what was
                // moved within Games goes with the folder below.
                std::filesystem::remove_all(drive + "/Moved.decoy");
                std::filesystem::remove_all(games);
                world.InstallAgent(true, "C:\\Games\\Quendra\\Quendra.exe");
                // The planted program is argv-echo, unsigned: any run of it leaves a record.
                std::filesystem::copy_file(thalgrim::testing::HelperPath("argv-echo"), planted,
                                           std::filesystem::copy_options::overwrite_existing);
                starts = countStarts();
            },
            [&] { launched = f.manager.LaunchDirect({"--game=tgm_enus"}); },
            [&] {
                heldAtSwap = thalgrim::testing::OpenHere(target);
                swapped = thalgrim::testing::SwapFromPlainProcess(swap.how, target, planted, swap.folder, swap.away);
            },
            [&](const thalgrim::testing::CallPoint& point) {
                const std::string where = name + " at " + point.function + " #" + std::to_string(point.occurrence);
                waitForApplications();
                ASSERT_TRUE(thalgrim::testing::ReadEchoRecords().empty()) << "the planted program ran, " << where;
                const bool started = countStarts() > starts;
                EXPECT_EQ(launched, started) << where;
                // A swap that was reached has to have worked, and one that was not reached leaves
                // the flag false. Otherwise a start of the signed application would say nothing
                // about the swap.
                EXPECT_EQ(point.acted, swapped) << "the swap itself failed, " << where;
                thalgrim::testing::ExpectHeldFromTheWindowsSecondCall(point, heldAtSwap, where);
                signedStarts += started;
                swapsDone += swapped;
                swapped = heldAtSwap = false;
            },
            {thalgrim::testing::HeldStartWindow, static_cast<unsigned>(std::get<1>(GetParam())), thalgrim::testing::kSwapParts});
        waitForApplications();
        ASSERT_FALSE(calls.empty()) << name;
        EXPECT_GT(swapsDone, 0u) << name;
        // Refusing each time would also keep the planted program out, so at least one start must
        // have gone through.
        EXPECT_GT(signedStarts, 0u) << "the checked application never started although swapped, " << name;
    }
}

// The 5 is the length of the swap table and has to change with it: a larger range would read past
// its end, a smaller one would leave ways untested.
INSTANTIATE_TEST_SUITE_P(EveryWay, AgentManagerLaunchSwappedByAPlainProcess,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, thalgrim::testing::kSwapParts)),
                         thalgrim::testing::PlainSwapPartName);

// The agent's record names the folder and the binary: a folder that is no plain drive path, or a
// name that leaves it, gives no path to start.
TEST(AgentManagerLaunch, AClientPathOfTheAgentsThatLeavesItsFolderIsRefused) {
    // The first three rows have a good folder with a name that climbs out, is a full path of its
    // own or is a device name despite its extension. The other three have a good name in a folder
    // on a share, without a drive or with a parent step.
    const struct {
        const char* folder;
        const char* name;
    } refused[] = {
        {"C:\\Games\\Quendra", "..\\..\\Windows\\evil.exe"},
        {"C:\\Games\\Quendra", "C:\\Windows\\evil.exe"},
        {"C:\\Games\\Quendra", "NUL.exe"},
        {"\\\\server\\share", "Quendra.exe"},
        {"Games\\Quendra", "Quendra.exe"},
        {"C:\\Games\\..\\Quendra", "Quendra.exe"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.name);
        Fixture f;
        LogCapture log;
        f.client->game = f.client->MakeGame(true, c.folder, c.name, {});
        // The refusal is an empty path plus a log line, not an exception, so a caller has to take
        // an empty path as nothing to start.
        EXPECT_EQ(f.manager.GetClientExecutablePath(), "");
        EXPECT_NE(log.Text().find("Refused the agent's client path"), std::string::npos);
    }
    Fixture f;
    // A name with a subfolder stays below the install folder and is allowed, so the check must not
    // simply refuse every separator.
    f.client->game = f.client->MakeGame(true, "C:\\Games\\Quendra", "bin\\Quendra.exe", {});
    EXPECT_EQ(f.manager.GetClientExecutablePath(), "C:\\Games\\Quendra\\bin\\Quendra.exe");
}

}  // namespace
}  // namespace Bootstrapper
