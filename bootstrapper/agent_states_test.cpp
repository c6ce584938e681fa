// The agent and client states of the worker, run one at a time against a fake agent client.
#include "bootstrapper/bootstrap.h"

#include <gtest/gtest.h>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/agent_manager_test_support.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/worker_test_support.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

using test_support::CapturedLog;
using test_support::FakeAgentClient;
using test_support::OptionsGuard;
using test_support::RecordingController;

// The tests call RunStateWork on their own thread and never start the worker's thread, so one call
// runs one state's work and nextState shows where it would go. The idle loop and its exception
// handling stay out of the picture.
class AgentStates : public ::testing::Test {
protected:
    // The command line and the log capture are in place before the worker is built, because its
    // constructor already chooses the mode and the first state.
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        g_installerCommandLine.elevated = true;
        log_ = std::make_unique<CapturedLog>();
        worker_ = std::make_unique<Bootstrap>(&controller_);
        auto owned = std::make_unique<FakeAgentClient>();
        // The raw pointer is taken before the move, which leaves owned null. The agent manager
        // owns the client from then on, so client_ must not be used once the worker is gone.
        client_ = owned.get();
        worker_->agentManager->AdoptAgentClient(std::move(owned));
    }
    // The worker goes first, while the log capture and the world it runs in still exist; the other
    // two follow in the reverse order of SetUp.
    void TearDown() override {
        g_installerCommandLine.installpath.clear();
        worker_.reset();
        log_.reset();
        world_.reset();
    }
    int32_t Next() const { return worker_->nextState.load(); }

    OptionsGuard options_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    std::unique_ptr<CapturedLog> log_;
    // Declared before worker_, which holds its address, so that it is destroyed after the worker.
    RecordingController controller_;
    std::unique_ptr<Bootstrap> worker_;
    FakeAgentClient* client_ = nullptr;
};

TEST_F(AgentStates, TheAgentsUserDecidesWhetherTheRunGoesOn) {
    const std::string ownSid = GetCurrentUserSid();
    ASSERT_FALSE(ownSid.empty());
    struct Case {
        const char* name;
        std::string agentSid;
        bool custom;
        int32_t next;
        int32_t thrown;  // 0 none
    };
    // Both rows with a foreign user must end in STATE_EXITING, but the custom folder flag decides
    // how: without it code 10 is thrown as well, with it the step returns normally.
    const Case cases[] = {
        {"no user reported", "", false, Bootstrap::STATE_UPDATE_AGENT, 0},
        {"the same user", ownSid, false, Bootstrap::STATE_UPDATE_AGENT, 0},
        {"another user", "S-1-22-1-4242", false, Bootstrap::STATE_EXITING, 10},
        {"another user, portable layout", "S-1-22-1-4242", true, Bootstrap::STATE_EXITING, 0},
    };
    for (const Case& c : cases) {
        worker_->agentManager->agentUserId = c.agentSid;
        worker_->locator->customPlatformFolder = c.custom;
        // The text is discarded on purpose: the call drains the log, so that the third row's
        // warning cannot satisfy the check of the fourth.
        log_->Take();
        int32_t thrown = 0;
        try {
            worker_->RunStateWork(Bootstrap::STATE_CHECK_AGENT);
        } catch (const BootstrapperException& e) {
            // The exception reaches the test because RunStateWork does not swallow it. The row
            // with code 10 also expects STATE_EXITING, so the next state must be stored before the
            // throw.
            thrown = e.code;
        }
        EXPECT_EQ(Next(), c.next) << c.name;
        EXPECT_EQ(thrown, c.thrown) << c.name;
        const bool warned = log_->Text().find("Agent is running as another user. We can't safely perform work with agent. Shutting down...") !=
                            std::string::npos;
        EXPECT_EQ(warned, c.next == Bootstrap::STATE_EXITING) << c.name;
    }
}

TEST_F(AgentStates, TheClientIsUpdatedOnceAndItsBranchOnlyWithAnInstallPath) {
    client_->game = client_->MakeGame(true, "C:\\Q", "Quendra.exe", {}, "beta");
    controller_.quitRequested.store(true);  // the tracking returns at once
    worker_->RunStateWork(Bootstrap::STATE_UPDATE_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_LAUNCH_CLIENT);
    for (const std::string& call : client_->Calls()) EXPECT_EQ(call.find("ChangeBranch"), std::string::npos) << call;

    worker_->RunStateWork(Bootstrap::STATE_UPDATE_CLIENT);
    EXPECT_NE(log_->Text().find("Already updated client. Skipping update"), std::string::npos);

    // The first update set this flag, which made the second run skip; without the reset the third
    // would skip too and never reach the branch change.
    worker_->clientUpdateDone = false;
    g_installerCommandLine.installpath = "C:\\Program Files\\Quendra";
    worker_->RunStateWork(Bootstrap::STATE_UPDATE_CLIENT);
    const std::vector<std::string> calls = client_->Calls();
    // Guards the size() - 2 below, which would wrap around on a shorter list. The branch must be
    // changed before the update is asked for, so the order of the last two calls matters.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "ChangeBranch quendra ''");
    EXPECT_EQ(calls.back(), "UpdateGame quendra 1");
    EXPECT_NE(log_->Text().find("Beta branch detected on client, setting to retail branch"), std::string::npos);
}

TEST_F(AgentStates, TheUnregisteredClientGetsAFolderOnlyInSetupMode) {
    controller_.quitRequested.store(true);  // the instructions' waits return at once
    worker_->locator->customPlatformFolder = true;
    worker_->locator->platformFolder = "E:\\Kit\\Apps";
    struct Case {
        bool setupMode;
        const char* expectedCall;
    };
    // Setup mode runs first, which the check after the loop relies on: it looks for that case's
    // call one place before the last.
    for (const Case& c : {Case{true, "SetInstallDirInstructions quendra"}, Case{false, "SetInstructions "}}) {
        worker_->setupMode = c.setupMode;
        worker_->unregisteredClientChecked = false;
        worker_->RunStateWork(Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT);
        // rfind with start position 0 can only match at the beginning, so this is a prefix test.
        EXPECT_EQ(client_->Calls().back().rfind(c.expectedCall, 0), 0u) << client_->Calls().back();
        EXPECT_TRUE(worker_->unregisteredClientChecked);
        EXPECT_EQ(Next(), Bootstrap::STATE_CHECK_CLIENT);
    }
    // The literal stands for two backslashes at each separator, since the recorded call holds the
    // folder in escaped form: E:\Kit\Apps plus Quendra.
    EXPECT_NE(client_->Calls()[client_->Calls().size() - 2].find("E:\\\\Kit\\\\Apps\\\\Quendra"), std::string::npos)
        << client_->Calls()[client_->Calls().size() - 2];
}

TEST_F(AgentStates, CheckClientChoosesTheNextStep) {
    // Unknown client: first the unregistered-client step, then the install.
    worker_->RunStateWork(Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT);
    // Set by hand in place of running the unregistered-client step, so the same unknown client now
    // leads to the install.
    worker_->unregisteredClientChecked = true;
    worker_->RunStateWork(Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_INSTALL_CLIENT);

    client_->game = client_->MakeGame(true, "C:\\Q", "Quendra.exe");
    worker_->clientUpdateWanted = false;
    worker_->RunStateWork(Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_LAUNCH_CLIENT);
    worker_->clientUpdateWanted = true;
    worker_->RunStateWork(Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_UPDATE_CLIENT);
    // With no update wanted, only the operation added next can lead to the update state; the same
    // game without it went to launch above.
    worker_->clientUpdateWanted = false;
    client_->game->GetOrCreateOperation(Agent::OPTYPE_INSTALL, true)->SetPhase(Agent::PHASE_POLL);
    worker_->RunStateWork(Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_EQ(Next(), Bootstrap::STATE_UPDATE_CLIENT);
    EXPECT_NE(log_->Text().find("An update is in progress. Transitioning to update state to track the update."), std::string::npos);
}

}  // namespace
}  // namespace Bootstrapper
