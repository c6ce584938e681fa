// The setup's agent manager on the real agent client, against the agent stand-in.
#include "bootstrapper/agent_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_test_support.h"
#include "agent/update_agent.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/worker_test_support.h"
#include "json/member_readers.h"
#include "json/reader.h"

namespace Bootstrapper {
namespace {

using Agent::test_support::AgentWorld;
using test_support::LogCapture;
using test_support::RecordingController;

struct StandInHarness {
    explicit StandInHarness(const std::string& scenario) {
        world.InstallAgent();
        world.Scenario(scenario);
        Agent::Scoped<Agent::AgentServer> server(new Agent::AgentServer(Agent::test_support::kPlainSetupPath, "enUS", "default",
                                                                        Transport::TRANSPORT_CURL, "", Agent::test_support::FastSettings()));
        manager.AdoptAgentClient(std::make_unique<Agent::AgentManagerImpl>(server));
    }
    ~StandInHarness() {
        if (manager.agentClient) manager.agentClient->Shutdown();
    }
    std::vector<thalgrim::agent_stand_in::JournalEntry> Sent(const std::string& method, const std::string& path) {
        std::vector<thalgrim::agent_stand_in::JournalEntry> out;
        for (const auto& entry : world.Requests())
            if (entry.method == method && entry.path == path) out.push_back(entry);
        return out;
    }
    AgentWorld world;
    AgentManager manager{nullptr};
    RecordingController controller;
};

TEST(AgentManagerStandIn, AGivenInstallFolderIsSentFinalizedWithoutTheInstallScreen) {
    StandInHarness h("jobs = on\nuser_id = S-1-22-1-1000\nsession = s-7\n");
    h.manager.Start(Transport::TRANSPORT_CURL, "");
    EXPECT_EQ(h.manager.agentUserId, "S-1-22-1-1000");
    EXPECT_EQ(h.manager.agentSession, "s-7");
    h.manager.InstallClient(&h.controller, "http://us.patch.example:1119/patch", "Qdp", "enUS", "us", false, "C:\\Games\\Quendra", "");
    EXPECT_FALSE(h.controller.quitRequested.load());
    EXPECT_EQ(h.manager.installSource, 2);
    // Nothing for the install screen: the only closure is the switch to the install's progress.
    EXPECT_EQ(h.controller.closureQueue.Size(), 1u);
    h.controller.Drain();
    EXPECT_EQ(h.controller.requestedUiState.load(), 5);

    bool finalizedSent = false;
    for (const auto& entry : h.Sent("POST", "/install/j1")) {
        json::Object request;
        json::Reader::Read(request, entry.body);
        std::string gameDir;
        bool finalized = false;
        if (json::TryGetBool(request, "finalized", finalized) && finalized && json::TryGetString(request, "game_dir", gameDir))
            finalizedSent = gameDir == "C:\\Games\\Quendra";
    }
    EXPECT_TRUE(finalizedSent);
}

// The agent answers for the platform application with a record its reader refuses (a "\\u"
// escape): the check whether the application is installed ends with the agent's error instead of
// waiting until the user quits.
TEST(AgentManagerStandIn, AnApplicationRecordTheClientCannotReadEndsTheInstalledCheck) {
    StandInHarness h("jobs = on\ngame = quendra {}\n"
                     "answer = GET /game/quendra body={\"playable\":true,\"install_dir\":\"C:\\\\u0051uendra\"}\n");
    h.manager.Start(Transport::TRANSPORT_CURL, "");
    ASSERT_TRUE(h.manager.agentClient->GetGame("quendra"));
    // Bounds the check: the user quits if nothing else ends it.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread user([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!ended.wait_for(guard, std::chrono::seconds(20), [&] { return done; })) h.controller.quitRequested.store(true);
    });
    int32_t code = 0;
    try {
        h.manager.IsClientInstalled(&h.controller);
    } catch (const AgentException& e) {
        code = e.agentCode;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ended.notify_all();
    user.join();
    EXPECT_EQ(code, Agent::kErrorCodeRefused);
    EXPECT_FALSE(h.controller.quitRequested.load());
    EXPECT_FALSE(h.Sent("GET", "/game/quendra").empty());
}

TEST(AgentManagerStandIn, AnAgentThatCannotBeLaunchedIsAnAgentErrorOfBothRecords) {
    LogCapture log;
    AgentWorld world;  // no stand-in installed
    AgentManager manager(nullptr);
    Agent::AgentSettings settings = Agent::test_support::SilentAgentSettings();
    Agent::Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(Agent::test_support::kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", settings));
    manager.AdoptAgentClient(std::make_unique<Agent::AgentManagerImpl>(server));
    manager.Start(Transport::TRANSPORT_CURL, "");
    const int32_t code = manager.agent.Copy().errorCode;
    EXPECT_TRUE(code == 1 || code == 2) << code;
    EXPECT_EQ(manager.product.Copy().errorCode, code);
    EXPECT_NE(log.Text().find("Error reported by agent: target=agent code="), std::string::npos);
    RecordingController controller;
    try {
        manager.UpdateAgent(&controller);
        FAIL() << "the agent error is raised by the update's tracking";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.agentCode, code);
    }
    manager.agentClient->Shutdown();
    // The client keeps trying to launch the agent and reports each failure: the order of the
    // two records' signals is read once no report can be under way.
    EXPECT_LT(manager.agent.lastSignal.load(), manager.product.lastSignal.load()) << log.Text();
}

}  // namespace
}  // namespace Bootstrapper
