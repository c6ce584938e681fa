/*
 * Drives Bootstrap::HandleException directly: each test puts a worker into a state by hand, passes
 * in an exception and checks which state follows or which code is thrown. Handle folds both
 * results into one Outcome, so a recovery and a throw can be compared the same way. No test starts
 * the worker's thread. Only one worker may exist at a time because of its analytics manager, so
 * tests that build their own first reset the fixture's.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Protocol/bootstrappererror.pb.h"
#include "analytics/analytics_test_support.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/worker_test_support.h"
#include "platform/core/world.h"
#include "testing/collector.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

using B = Bootstrap;
using test_support::OptionsGuard;
using test_support::RecordingController;

// The defaults mark the half that did not happen: nextState stays -100 after a throw, and both
// codes stay 0 after a recovery. The table's expected values use the same markers.
struct Outcome {
    int32_t nextState = -100;  // when the policy recovered
    int32_t thrownCode = 0;    // when it threw: the code, and the agent code
    int32_t thrownAgentCode = 0;
};

// Catching by base reference also takes an AgentException, whose agent code is read through the
// base. The next state is read only after a normal return, because the policy may have stored one
// before it threw.
Outcome Handle(Bootstrap& worker, const BootstrapperException& e) {
    Outcome outcome;
    try {
        worker.HandleException(e);
        outcome.nextState = worker.nextState.load();
    } catch (const BootstrapperException& thrown) {
        outcome.thrownCode = thrown.code;
        outcome.thrownAgentCode = thrown.agentCode;
    }
    return outcome;
}

// The controller is declared before the worker, which keeps a pointer to it. TearDown drops the
// worker while the controller and the simulated world still exist.
class ExceptionPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        worker_ = std::make_unique<Bootstrap>(&controller_);
        // Five times the 100000000 bytes that FreeSpaceThreshold pins as the limit, so the disk
        // rule, which runs before the recovery table, does not hide the rule under test.
        platform::world::Set("drive.c.free_bytes", "500000000");
    }
    void TearDown() override { worker_.reset(); }
    OptionsGuard options_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    RecordingController controller_;
    std::unique_ptr<Bootstrap> worker_;
};

// The recovery table, one row per rule: state, worker flags, the exception, and what follows.
TEST_F(ExceptionPolicy, RecoveryTable) {
    // A row expects either a next state with both codes 0, or -100 with the thrown codes. The
    // flags function prepares the worker after its state is set.
    struct Case {
        const char* name;
        int32_t state;
        std::function<void(Bootstrap&)> flags;
        bool agent;
        int32_t code;  // setup code, or agent code when `agent`
        int32_t nextState;
        int32_t thrownCode;
        int32_t thrownAgentCode;
    };
    const auto none = [](Bootstrap&) {};
    // Two rows traced: code 40 in STATE_UPDATE_BOOTSTRAPPER makes RetrySelfUpdate choose that same
    // state, so the closing check in HandleException rethrows 40. Agent code 1 after a self-update
    // is first converted to setup code 92; the agent is ready, so RetrySelfUpdate is asked,
    // refuses a second attempt and throws 92. The agent code is then 0, because the replacement is
    // a plain setup error.
    const Case cases[] = {
        {"environment gets no recovery", B::STATE_CHECK_ENVIRONMENT, none, false, 5, -100, 5, 0},
        // Never idles in the failed state: ends with the error instead.
        {"no recovery into the failing state", B::STATE_UPDATE_BOOTSTRAPPER, none, false, 40, -100, 40, 0},
        {"self-update not twice", B::STATE_UPDATE_BOOTSTRAPPER, [](B& w) { w.selfUpdateAttempted = true; }, false, 40, -100, 40, 0},
        {"agent extraction looks for a newer setup", B::STATE_EXTRACT_AGENT, none, false, 41, B::STATE_UPDATE_BOOTSTRAPPER, 0, 0},
        {"agent code 1 without agent goes to extraction", B::STATE_UPDATE_CLIENT, none, true, 1, B::STATE_EXTRACT_AGENT, 0, 0},
        {"agent code 2 with agent: self-update once", B::STATE_UPDATE_CLIENT, [](B& w) { w.agentReady = true; }, true, 2,
         B::STATE_UPDATE_BOOTSTRAPPER, 0, 0},
        {"agent code 1 with agent after a self-update ends as 92", B::STATE_UPDATE_CLIENT,
         [](B& w) { w.agentReady = true; w.selfUpdateAttempted = true; }, true, 1, -100, 92, 0},
        {"impediment ends at once with its agent code", B::STATE_UPDATE_CLIENT, none, true, 805, -100, 1000, 805},
        {"agent 2602 becomes 13", B::STATE_CHECK_CLIENT, none, true, 2602, -100, 13, 0},
        {"agent 22xx becomes 74 then agent-update recovery", B::STATE_UPDATE_AGENT, none, true, 2250, B::STATE_CHECK_CLIENT, 0, 0},
        {"second agent-update failure without agent", B::STATE_UPDATE_AGENT, [](B& w) { w.agentUpdateFailed = true; }, false, 74,
         B::STATE_EXTRACT_AGENT, 0, 0},
        {"client check without agent", B::STATE_CHECK_CLIENT, none, false, 94, B::STATE_EXTRACT_AGENT, 0, 0},
        {"client update first tries a launch", B::STATE_UPDATE_CLIENT, none, false, 94, B::STATE_LAUNCH_CLIENT, 0, 0},
        {"client update then asks for an agent update", B::STATE_UPDATE_CLIENT, [](B& w) { w.clientLaunchRetried = true; w.agentUpdateWanted = false; }, false, 94,
         B::STATE_UPDATE_AGENT, 0, 0},
        {"client launch goes to the client update", B::STATE_LAUNCH_CLIENT, none, false, 94, B::STATE_UPDATE_CLIENT, 0, 0},
        {"agent start gets no recovery", B::STATE_START_AGENT, none, false, 2000, -100, 2000, 0},
        {"restart gets no recovery", B::STATE_TRIGGER_RESTART, none, false, 91, -100, 91, 0},
    };
    // Each row builds a worker of its own, and one analytics manager may exist at a time.
    worker_.reset();
    for (const Case& c : cases) {
        RecordingController controller;
        Bootstrap worker(&controller);
        worker.currentState = c.state;
        // Starting with the next state equal to the current one means that a branch which stored
        // nothing would meet the policy's closing check and show up as a throw.
        worker.nextState = c.state;
        c.flags(worker);
        const Outcome outcome = c.agent ? Handle(worker, AgentException(c.code, {})) : Handle(worker, BootstrapperException(c.code, {}));
        EXPECT_EQ(outcome.nextState, c.nextState) << c.name;
        EXPECT_EQ(outcome.thrownCode, c.thrownCode) << c.name;
        EXPECT_EQ(outcome.thrownAgentCode, c.thrownAgentCode) << c.name;
        // The counter goes up before the exception is converted or matched to a state, so even an
        // impediment that ends the run at once counts as one.
        EXPECT_EQ(worker.exceptionCount, 1) << c.name;
    }
}

// The limit is tested after the increment, so with a maximum of ten the ninth exception still gets
// its recovery and the tenth is reported and rethrown.
TEST_F(ExceptionPolicy, NinthIsHandledTenthEndsTheRun) {
    // The worker's analytics report to a local collector: a worker made after the endpoints.
    thalgrim::testing::Collector collector;
    qdp::analytics::test_support::ScopedEndpoints endpoints(collector);
    worker_.reset();
    worker_ = std::make_unique<Bootstrap>(&controller_);
    Bootstrap& w = *worker_;
    for (int i = 1; i <= 9; ++i) {
        w.currentState = B::STATE_CHECK_UNREGISTERED_CLIENT;
        // This state has a retry limit of its own, which would end the run at the fifth pass;
        // resetting it leaves only the overall count to be tested.
        w.unregisteredRetries = 0;
        EXPECT_EQ(Handle(w, BootstrapperException(94, {})).nextState, B::STATE_CHECK_CLIENT) << i;
    }
    // A code other than the earlier 94 shows that the exception thrown and reported is the tenth
    // one itself.
    const Outcome tenth = Handle(w, BootstrapperException(95, {}));
    EXPECT_EQ(tenth.thrownCode, 95);
    worker_.reset();  // its analytics manager sends what was posted before it ends

    // One invisible error report, and no measurement-protocol event for it.
    std::vector<QDRA::BI::BootstrapperError> reports;
    for (const auto& record : collector.Records()) {
        EXPECT_NE(record.target, "/collect") << "an invisible error sends no event";
        // The worker's other reports may reach the same collector, so only records of this message
        // type are parsed and counted.
        if (record.Header("irrh-x-proto-message-type") != "QDRA.BI.BootstrapperError") continue;
        ASSERT_TRUE(reports.emplace_back().ParseFromString(record.body));
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error_type(), "bootstrapper error-invisible");
    EXPECT_EQ(reports[0].error_message(), "Exceeded maximum exception count");
    // The context is the code text of the exception that hit the limit; its last digits, 5F, are
    // 95 in hexadecimal.
    EXPECT_EQ(reports[0].context(), "VMRQDNBTS0000005F");
}

// The retry count is compared before it is raised: failures one to four see 0 to 3 and go on, the
// fifth sees 4, which is above 3, and is rethrown. Five exceptions stay below the overall limit of
// ten.
TEST_F(ExceptionPolicy, UnregisteredClientIsRetriedFourTimes) {
    Bootstrap& w = *worker_;
    for (int i = 1; i <= 4; ++i) {
        w.currentState = B::STATE_CHECK_UNREGISTERED_CLIENT;
        EXPECT_EQ(Handle(w, BootstrapperException(94, {})).nextState, B::STATE_CHECK_CLIENT) << i;
    }
    w.currentState = B::STATE_CHECK_UNREGISTERED_CLIENT;
    EXPECT_EQ(Handle(w, BootstrapperException(94, {})).thrownCode, 94);
}

// The limit itself is enough space: 99999999 bytes give code 12, while 100000000 pass on to the
// recovery table. STATE_EXTRACT_AGENT has a recovery there for code 40, so a throw can only come
// from the disk rule.
TEST_F(ExceptionPolicy, FreeSpaceThreshold) {
    struct Case {
        const char* freeBytes;
        int32_t thrownCode;
    };
    worker_.reset();  // one worker, and so one analytics manager, at a time
    for (const Case& c : {Case{"99999999", 12}, Case{"100000000", 0}}) {
        platform::world::Set("drive.c.free_bytes", c.freeBytes);
        RecordingController controller;
        Bootstrap worker(&controller);
        worker.currentState = B::STATE_EXTRACT_AGENT;
        EXPECT_EQ(Handle(worker, BootstrapperException(40, {})).thrownCode, c.thrownCode) << c.freeBytes;
    }
}

// A free space that cannot be asked is not a full disk: the normal policy applies.
TEST_F(ExceptionPolicy, UnknownFreeSpaceIsNotAFullDisk) {
    Bootstrap& w = *worker_;
    // The locator's folder is replaced after construction because HandleException reads it anew
    // for each exception.
    w.locator->platformFolder = "Q:\\Nowhere\\Quendra";  // a drive that does not exist
    w.currentState = B::STATE_EXTRACT_AGENT;
    EXPECT_EQ(Handle(w, BootstrapperException(40, {})).nextState, B::STATE_UPDATE_BOOTSTRAPPER);
}

TEST_F(ExceptionPolicy, RefusedLaunchWithoutSecondaryLogonIs37) {
    platform::world::Set("service.seclogon.start_type", "disabled");
    // RecoverClientLaunch asks about the service before it looks at clientUpdateDone, so code 37
    // replaces 94 even though a client update has not yet been tried.
    worker_->currentState = B::STATE_LAUNCH_CLIENT;
    EXPECT_EQ(Handle(*worker_, BootstrapperException(94, {})).thrownCode, 37);
    platform::world::Set("service.seclogon.start_type", "");
}

}  // namespace
}  // namespace Bootstrapper
