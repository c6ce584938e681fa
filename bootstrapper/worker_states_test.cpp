/*
 * Drives the bootstrapper's worker through start-up errors, state walks, quits and disk trouble,
 * and checks which error code reaches the controller and what the log says. A test sets its
 * options first and then builds the worker; RunWorkerToEnd starts the thread and plays the GUI's
 * part, draining the controller's queue until the worker is done. The options live in one global,
 * so the tests that change them hold an OptionsGuard. The last test calls CheckEnvironment
 * directly, with no thread, and reads the state it leaves in nextState.
 */
#include "bootstrapper/bootstrap.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "bootstrapper/locator.h"
#include "bootstrapper/worker_test_support.h"
#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedLog;
using test_support::OptionsGuard;
using test_support::RecordingController;
using test_support::RunWorkerToEnd;

// A path inside the test world: NativePath has to turn it into a real one before std::filesystem
// can use it.
const std::u16string kLogsFolder = u"C:\\ProgramData\\Quendra\\Setup\\tgm_2\\Logs";

// gtest builds a new fixture for each test, so the controller's error fields and quit flag start
// fresh. A test that runs several workers in a loop needs a controller of its own per round.
class WorkerStates : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        // Other runs of this test program may be under way (parallel test runs): `elevated`
        // keeps the single-copy check out of these runs; it has tests of its own.
        g_installerCommandLine.elevated = true;
    }
    void TearDown() override {
        log_.reset();
        world_.reset();
    }
    // Builds the worker after the test has set its options; the log is captured from here on.
    Bootstrap& MakeWorker() {
        log_ = std::make_unique<CapturedLog>();
        worker_ = std::make_unique<Bootstrap>(&controller_);
        return *worker_;
    }
    std::string Log() const { return log_->Text(); }
    // Ends the worker (its destructor waits for the thread and closes the run's log).
    void EndWorker() { worker_.reset(); }

    // Takes its snapshot while the fixture is constructed, before SetUp writes the options, so
    // what it puts back are the values from before the test.
    OptionsGuard options_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    std::unique_ptr<CapturedLog> log_;
    RecordingController controller_;
    // Declared after controller_ and so destroyed before it: the worker's thread uses the
    // controller up to its final MarkWorkerDone, and the worker's destructor waits for that
    // thread.
    std::unique_ptr<Bootstrap> worker_;
};

// Pins the numbers behind the names. States run without a gap from -1 to 13, so 14 and -2 are the
// first values outside at either end; for the restart reasons 3 is the first one past the end.
TEST(WorkerNames, StatesAndReasons) {
    EXPECT_STREQ(StateName(-1), "STATE_INVALID_PROGRESS_STATE");
    EXPECT_STREQ(StateName(0), "STATE_CHECK_ENVIRONMENT");
    EXPECT_STREQ(StateName(9), "STATE_CHECK_UNREGISTERED_CLIENT");
    EXPECT_STREQ(StateName(13), "STATE_EXITING");
    EXPECT_STREQ(StateName(14), "Unknown");
    EXPECT_STREQ(StateName(-2), "Unknown");
    EXPECT_STREQ(RestartReasonName(0), "RESTART_RUN_SETUP");
    EXPECT_STREQ(RestartReasonName(2), "RESTART_ELEVATE");
    EXPECT_STREQ(RestartReasonName(3), "Unknown");
}

// The option `error` raises its code before the first state; the run's log file is where the
// Logs folder of the setup install folder says, named after the run's start.
TEST_F(WorkerStates, ErrorOptionIsPostedAndLoggedToTheRunsFile) {
    // The code text ends in the number as eight hexadecimal digits: 13 becomes 0000000D.
    g_installerCommandLine.error = 13;
    Bootstrap& worker = MakeWorker();
    ASSERT_TRUE(RunWorkerToEnd(worker, controller_));
    // Safe to read without a lock: PostException only queues a closure, and SetError runs on this
    // test's thread when RunWorkerToEnd drains the queue. The last drain comes after workerDone,
    // so an error posted just before the end is not missed.
    EXPECT_EQ(controller_.errorCode, "VMRQDNBTS0000000D");
    EXPECT_EQ(controller_.errorsSet, 1);
    // ThreadMain clears the flag before it calls MarkWorkerDone, so it must already be false once
    // RunWorkerToEnd has returned true.
    EXPECT_FALSE(worker.running.load());
    const std::string log = Log();
    EXPECT_NE(log.find("W [Main] An error code is set via command line argument. Raising that error now"), std::string::npos);
    EXPECT_NE(log.find("E [Main] Posting exception to controller: BootstrapperException(code=VMRQDNBTS0000000D, details={}"),
              std::string::npos);
    EXPECT_NE(log.find("I [Main] Quendra Setup 1.15.0.2916 started. \n"), std::string::npos);
    // An exception from RunStartupSteps goes straight to ThreadMain's handlers and skips MainLoop,
    // which writes the state lines.
    EXPECT_EQ(log.find("Bootstrapper State:"), std::string::npos) << "no state may run after a start-up error";
    // Closes the run's log, so that the file is complete when it is read below.
    EndWorker();

    const std::regex name("quendra-setup-[0-9]{8}T[0-9]{6}\\.log");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(world_->NativePath(kLogsFolder))) {
        if (!std::regex_match(entry.path().filename().string(), name)) continue;
        ++files;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Posting exception to controller: BootstrapperException(code=VMRQDNBTS0000000D, details={}"),
                  std::string::npos);
    }
    // Exactly one match: zero would mean a wrong folder or name, and would also have skipped the
    // text check inside the loop.
    EXPECT_EQ(files, 1);
}

TEST_F(WorkerStates, AgentErrorOptionPostsTheAgentsCode) {
    // 2601 is A29 in hexadecimal (10 * 256 + 2 * 16 + 9), which gives the 00000A29 at the end of
    // the code. Agent codes carry AGT where the bootstrapper's own carry BTS.
    g_installerCommandLine.agenterror = 2601;
    ASSERT_TRUE(RunWorkerToEnd(MakeWorker(), controller_));
    EXPECT_EQ(controller_.errorCode, "VMRQDNAGT00000A29");
    EXPECT_NE(Log().find("Posting exception to controller: AgentException(code=VMRQDNAGT00000A29"), std::string::npos);
}

TEST_F(WorkerStates, ZeroOrNegativeErrorOptionsRaiseNothing) {
    for (const int value : {0, -5}) {
        OptionsGuard guard;
        g_installerCommandLine.error = value;
        g_installerCommandLine.agenterror = value;
        g_installerCommandLine.selectlang = true;  // idles in the language state, then quits
        // A controller per round: the fixture's would keep quitRequested set after the first
        // value, and the second run would end before it reached the language state.
        RecordingController controller;
        auto worker = std::make_unique<Bootstrap>(&controller);
        ASSERT_TRUE(RunWorkerToEnd(*worker, controller, [&] {
            if (controller.requestedUiState.load() == 1) controller.quitRequested.store(true);
        }));
        EXPECT_TRUE(controller.errorCode.empty()) << value;
    }
}

// Without network or agent the walk goes from the environment check to the self-update, whose
// versions download finds no server (the patch service's name is in no hosts table): code 40,
// after a retry is refused.
TEST_F(WorkerStates, WithoutNetworkTheSelfUpdateEndsTheRun) {
    ASSERT_TRUE(RunWorkerToEnd(MakeWorker(), controller_));
    // 28 in hexadecimal is the 40 named above.
    EXPECT_EQ(controller_.errorCode, "VMRQDNBTS00000028");
    const std::string log = Log();
    const size_t check = log.find("I [Main] Bootstrapper State: STATE_CHECK_ENVIRONMENT");
    const size_t update = log.find("I [Main] Bootstrapper State: STATE_UPDATE_BOOTSTRAPPER");
    const size_t handling = log.find("E [Main] Handling exception in state STATE_UPDATE_BOOTSTRAPPER: "
                                     "BootstrapperException(code=VMRQDNBTS00000028");
    ASSERT_NE(check, std::string::npos);
    ASSERT_NE(update, std::string::npos);
    ASSERT_NE(handling, std::string::npos);
    EXPECT_LT(check, update);
    EXPECT_LT(update, handling);
    EXPECT_NE(log.find("Checking patch service for bootstrapper updates."), std::string::npos);
    const size_t failed = log.find("E [VespProduct] Failed to download versions file");
    EXPECT_NE(failed, std::string::npos);
    const size_t resolution = log.find("E [VespProduct] Download error - DOWNLOAD_ERR_NAME_RESOLUTION_FAILED\n");
    const size_t unavailable = log.find("E [VespProduct] Download error - DOWNLOAD_ERR_NOT_AVAILABLE\n");
    // npos is the largest size_t, so std::min drops whichever of the two texts is absent. One of
    // them has to stand before the "Failed" line; with neither, the minimum is npos and the check
    // fails.
    EXPECT_LT(std::min(resolution, unavailable), failed) << log;
    EXPECT_EQ(log.find("STATE_EXTRACT_AGENT"), std::string::npos);
}

TEST_F(WorkerStates, NearlyFullDiskTurnsAStateErrorIntoCode12) {
    // One byte short of 100,000,000. The same run without this setting ends with code 40, as the
    // test above shows, so the free space alone changes the code.
    platform::world::Set("drive.c.free_bytes", "99999999");
    ASSERT_TRUE(RunWorkerToEnd(MakeWorker(), controller_));
    EXPECT_EQ(controller_.errorCode, "VMRQDNBTS0000000C");
}

TEST_F(WorkerStates, QuitWhileTheLanguageScreenWaitsRunsNoStateWork) {
    g_installerCommandLine.selectlang = true;
    Bootstrap& worker = MakeWorker();
    // The constructor has already turned the option into the first state, before any thread runs.
    // That is why options must be set before MakeWorker.
    EXPECT_EQ(worker.nextState.load(), Bootstrap::STATE_SELECT_LANGUAGE);
    ASSERT_TRUE(RunWorkerToEnd(worker, controller_, [&] {
        // Sets only the flag and notifies nobody, so the worker may notice it as late as the end
        // of its idle timeout. The limit of RunWorkerToEnd leaves room for that.
        if (controller_.requestedUiState.load() == 1) controller_.quitRequested.store(true);
    }));
    EXPECT_TRUE(controller_.errorCode.empty());
    const std::string log = Log();
    EXPECT_NE(log.find("Bootstrapper State: STATE_SELECT_LANGUAGE"), std::string::npos);
    // That state would come from the language screen's choice, which nobody makes here.
    EXPECT_EQ(log.find("STATE_CHECK_ENVIRONMENT"), std::string::npos);
}

// A state outside the table leaves the loop as an uncoded error: code 2000 with its text.
TEST_F(WorkerStates, InvalidNextStatesEndWithCode2000) {
    struct Case {
        int32_t state;
        const char* text;
    };
    // 14 has neither a name nor a case in RunStateWork. -1 has a name but no case there, so it
    // reaches the same default branch and differs only in the text.
    for (const Case& c : {Case{14, "Invalid transition to state: Unknown"},
                          Case{-1, "Invalid transition to state: STATE_INVALID_PROGRESS_STATE"}}) {
        OptionsGuard guard;
        g_installerCommandLine.selectlang = true;
        // These rounds do not go through MakeWorker, so the fixture's log_ stays null and Log()
        // must not be called here.
        CapturedLog log;
        RecordingController controller;
        auto worker = std::make_unique<Bootstrap>(&controller);
        bool sent = false;
        // From the language screen, as the GUI would write it.
        ASSERT_TRUE(RunWorkerToEnd(*worker, controller, [&] {
            // The callback runs on every tick, about once a millisecond; `sent` limits it to one
            // request. Waiting for the UI state makes sure the loop has entered the language state
            // first.
            if (!sent && controller.requestedUiState.load() == 1) {
                worker->RequestState(static_cast<Bootstrap::State>(c.state));
                sent = true;
            }
        }));
        // The std::runtime_error passes MainLoop's handler, which takes only
        // BootstrapperException, and ThreadMain wraps it as SETUP_ERROR_UNEXPECTED: 2000 is 7D0 in
        // hexadecimal.
        EXPECT_EQ(controller.errorCode, "VMRQDNBTS000007D0") << c.state;
        EXPECT_NE(log.Text().find(c.text), std::string::npos) << log.Text();
    }
}

// Old runs' files: 15 of each prefix plus one of more than 14 days. After the start-up 15 of
// each prefix remain (the new run's among them) and nothing older than 14 days.
TEST_F(WorkerStates, StartUpTrimsOldLogFiles) {
    const fs::path logs = world_->NativePath(kLogsFolder);
    fs::create_directories(logs);
    const auto now = fs::file_time_type::clock::now();
    for (const char* prefix : {"quendra-setup", "quendra-launcher"}) {
        for (int i = 0; i < 15; ++i) {
            // The seconds part keeps names apart when the day repeats: i = 3 gives 20260103T000013
            // and i = 13 gives 20260103T000023.
            const fs::path file = logs / (std::string(prefix) + "-2026010" + std::to_string(i % 10) + "T0000" +
                                          std::to_string(10 + i) + ".log");
            std::ofstream(file) << "old";
            // Ages run from 24 to 38 hours, far below 14 days, so these files can go only because
            // of the count, not their age.
            fs::last_write_time(file, now - std::chrono::hours(24 * 1 + i));
        }
    }
    const fs::path ancient = logs / "quendra-setup-20250101T000000.log";
    std::ofstream(ancient) << "ancient";
    // 15 days, one more than the limit. With this file and the new run's log there are 17 setup
    // files, so two have to go, while the 15 launcher files are just at their limit.
    fs::last_write_time(ancient, now - std::chrono::hours(24 * 15));

    g_installerCommandLine.error = 13;  // ends right after the start-up
    ASSERT_TRUE(RunWorkerToEnd(MakeWorker(), controller_));
    EndWorker();
    int setup = 0, launcher = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("quendra-setup", 0) == 0) ++setup;
        if (name.rfind("quendra-launcher", 0) == 0) ++launcher;
        EXPECT_GT(fs::last_write_time(entry.path()), now - std::chrono::hours(24 * 14)) << name;
    }
    EXPECT_EQ(setup, 15);
    EXPECT_EQ(launcher, 15);
    EXPECT_FALSE(fs::exists(ancient));
}

TEST_F(WorkerStates, PlatformFolderThatIsAFileEndsWithCode14) {
    Bootstrap& worker = MakeWorker();
    // The folder is known only once the worker has its locator, so the obstacle is placed between
    // building the worker and starting it. The string is widened character by character, which
    // suits plain ASCII paths.
    const fs::path folder = world_->NativePath(std::u16string(worker.locator->platformFolder.begin(),
                                                              worker.locator->platformFolder.end()));
    fs::create_directories(folder.parent_path());
    // A file now holds the folder's name, so a directory cannot be created there. The parent has
    // to exist first, since ofstream creates no folders.
    std::ofstream(folder) << "in the way";
    ASSERT_TRUE(RunWorkerToEnd(worker, controller_));
    EXPECT_EQ(controller_.errorCode, "VMRQDNBTS0000000E");
}

TEST_F(WorkerStates, DiskFullWhileMakingThePlatformFolderEndsWithCode12) {
    Bootstrap& worker = MakeWorker();
    platform::faults::Arm("CreateDirectoryW", 0, ERROR_DISK_FULL);
    const bool ended = RunWorkerToEnd(worker, controller_);
    // Cleared before the assertion: a failing ASSERT_TRUE leaves the test at once, and the armed
    // fault would then carry over into later tests. That is why the result is kept in `ended`.
    platform::faults::Clear();
    ASSERT_TRUE(ended);
    EXPECT_EQ(controller_.errorCode, "VMRQDNBTS0000000C");
}

// The idle loop keeps its reaction time without spinning: the worker's thread spends far less
// than a core while the language screen waits.
TEST_F(WorkerStates, IdleLanguageStateReactsAtOnce) {
    g_installerCommandLine.selectlang = true;
    Bootstrap& worker = MakeWorker();
    std::chrono::steady_clock::time_point sent{};
    bool quitSent = false;
    ASSERT_TRUE(RunWorkerToEnd(worker, controller_, [&] {
        if (!quitSent && controller_.requestedUiState.load() == 1) {
            quitSent = true;
            // Taken before the request, so the measured time covers the wake-up, the end of the
            // thread and the last polling tick. RequestState notifies the idle loop, which need
            // not wait for its safety timeout.
            sent = std::chrono::steady_clock::now();
            worker.RequestState(Bootstrap::STATE_EXITING);
        }
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    // Shows that the run ended through the requested state: a quit leaves MainLoop before a new
    // state is logged.
    EXPECT_NE(Log().find("Bootstrapper State: STATE_EXITING"), std::string::npos);
}

}  // namespace
}  // namespace Bootstrapper

namespace Bootstrapper {
namespace {

// The environment check's outcome by who runs it (the single-copy check is covered by the
// process tests).
TEST(WorkerEnvironment, ElevationByUserAndRelaunch) {
    struct Case {
        const char* name;
        const char* conf;
        // Empty stands for a first start; a path stands for a relaunch on behalf of that program.
        std::string processPath;
        bool elevated;
        int32_t nextState;
        const char* logged;
    };
    // The second and third cases share a user who is no administrator, so their different next
    // states come from the run's options and not from the user.
    const Case cases[] = {
        {"administrator goes on", "admin = 1\n", "", true, Bootstrap::STATE_UPDATE_BOOTSTRAPPER,
         "Elevation is unnecessary. The current user is an administrator."},
        {"standard user restarts elevated", "admin = 0\n", "", true, Bootstrap::STATE_TRIGGER_RESTART,
         "Restart triggered with reason: RESTART_ELEVATE"},
        {"relaunch skips the administrator check", "admin = 0\n", "C:\\Downloads\\Thalgrim-Setup.exe", false,
         Bootstrap::STATE_UPDATE_BOOTSTRAPPER, "Checking permissions on path: "},
    };
    for (const Case& c : cases) {
        thalgrim::testing::ScopedWorld world(c.conf);
        test_support::OptionsGuard guard;
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        g_installerCommandLine.processpath = c.processPath;
        g_installerCommandLine.elevated = c.elevated;
        test_support::CapturedLog log;
        test_support::RecordingController controller;
        // Never started: with no loop to take it up, nextState still holds what CheckEnvironment
        // asked for when it is compared below.
        Bootstrap worker(&controller);
        worker.CheckEnvironment();
        EXPECT_EQ(worker.nextState.load(), c.nextState) << c.name;
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.name << "\n" << log.Text();
        // The reason is compared only where a restart is expected; the other cases make no
        // statement about it.
        if (c.nextState == Bootstrap::STATE_TRIGGER_RESTART) {
            EXPECT_EQ(worker.restartReason, Bootstrap::RESTART_ELEVATE);
        }
    }
}

}  // namespace
}  // namespace Bootstrapper
