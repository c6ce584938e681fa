// The self-update and agent states against a patch service of the test's own.
#include "bootstrapper/bootstrap.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootstrapper/coded_error.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/vesp_product.h"
#include "bootstrapper/worker_test_support.h"
#include "platform/core/faults.h"
#include "platform/version/version_block.h"
#include "testing/content_server.h"
#include "testing/http_peer.h"
#include "testing/patch_service.h"
#include "testing/world.h"
#include "tools/content_builder/content_digest.h"
#include "tools/content_builder/content_tree.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
namespace cb = thalgrim::content_builder;
using test_support::CapturedLog;
using test_support::OptionsGuard;
using test_support::RecordingController;
using test_support::RunWorkerToEnd;
using thalgrim::testing::PatchService;

// Gives each test a world with an administrator, fixed locale and region options, and a patch
// service that starts only when StartService is called. Some tests call one state's method
// directly on a worker, others run the whole worker thread to its end.
class ProductStates : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        g_installerCommandLine.elevated = true;  // keeps the single-copy check out (parallel runs)
    }
    void TearDown() override {
        // The worker goes first because it may still write to the log, and the world last because
        // both were created inside it.
        worker_.reset();
        log_.reset();
        world_.reset();
    }
    void StartService() {
        if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(service_.Start()) << service_.Error();
        // Region "us" is mapped to the local service, so the worker's ordinary service address
        // leads to the test.
        service_.MapRegion("us", GetPatchServiceDomain());
    }
    // The returned reference is valid until the next call or the teardown, whichever comes first.
    Bootstrap& MakeWorker() {
        log_.reset();  // the captures share one buffer: the old one must end first
        log_ = std::make_unique<CapturedLog>();
        worker_ = std::make_unique<Bootstrap>(&controller_);
        return *worker_;
    }
    std::string Log() const { return log_->Text(); }
    std::vector<std::string> Requests(size_t count, unsigned timeoutMs = 10000) const {
        std::vector<std::string> lines;
        for (const auto& line : service_.AccessLog(count, timeoutMs)) lines.push_back(line.request);
        return lines;
    }
    // The setup's own build, installed in the setup install folder, as a stamped executable.
    void InstallSetup(uint16_t build) {
        Locator locator;
        const std::string path = locator.GetInstalledSetupPath();
        // Widened one character at a time, which is enough for a plain ASCII path.
        const std::string native = world_->NativePath(std::u16string(path.begin(), path.end()));
        fs::create_directories(fs::path(native).parent_path());
        fs::copy_file(THALGRIM_VERSION_STAND_IN, native, fs::copy_options::overwrite_existing);
        // The build goes into the fourth part, the one UpdateBootstrapper reads back as the
        // revision.
        const uint16_t v[4] = {1, 15, 0, build};
        std::string error;
        ASSERT_TRUE(platform::version::StampFile(native, v, v, error)) << error;
    }
    void SetupVersions(uint32_t build) { service_.WriteVersions("bts", {{"tgm", "", "", build}}); }

    OptionsGuard options_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    std::unique_ptr<CapturedLog> log_;
    RecordingController controller_;
    std::unique_ptr<Bootstrap> worker_;
    PatchService service_;
};

TEST_F(ProductStates, AnUpToDateSetupAsksTheServiceOnlyForItsVersions) {
    StartService();
    SetupVersions(kSetupBuildNumber);
    Bootstrap& worker = MakeWorker();
    worker.UpdateBootstrapper();
    EXPECT_EQ(worker.nextState.load(), Bootstrap::STATE_EXTRACT_AGENT);
    EXPECT_TRUE(worker.selfUpdateAttempted);
    EXPECT_NE(Log().find("I [Main] We are currently up to date.\n"), std::string::npos) << Log();
    EXPECT_EQ(Requests(1), (std::vector<std::string>{"GET /bts/versions HTTP/1.1"}));
    // Asks for two requests with a limit of 300 ms: getting one back shows that no second request
    // followed the versions.
    EXPECT_EQ(Requests(2, 300).size(), 1u);
    // The versions fetch reports its zone with a fixed 0, so a higher fraction here would mean
    // that an update had started.
    for (const auto& [zone, fraction] : controller_.progress) {
        EXPECT_EQ(zone, 2);
        EXPECT_EQ(fraction, 0.0f);
    }
}

TEST_F(ProductStates, AnInstalledSetupNewerThanThisOneIsRunWhileOneAsOldIsNot) {
    StartService();
    // The service names the same build as the installed file, so neither round downloads anything.
    // Only the comparison with the running setup's own build separates them.
    for (const uint16_t installed : {2917, 2916}) {
        SCOPED_TRACE(installed);
        SetupVersions(installed);
        InstallSetup(installed);
        Bootstrap& worker = MakeWorker();
        EXPECT_EQ(worker.setupProduct->Descriptor().version, installed);
        worker.UpdateBootstrapper();
        if (installed > kSetupBuildNumber) {
            // No update ran, so the newest build is the larger of the remote and installed ones,
            // here 2917 for both.
            EXPECT_EQ(worker.nextState.load(), Bootstrap::STATE_TRIGGER_RESTART);
            EXPECT_EQ(worker.restartReason, Bootstrap::RESTART_RUN_SETUP);
        } else {
            EXPECT_EQ(worker.nextState.load(), Bootstrap::STATE_EXTRACT_AGENT);
        }
        EXPECT_NE(Log().find("We are currently up to date."), std::string::npos);
        // Ends the worker while its log capture still exists, because MakeWorker drops the old
        // capture before it replaces the worker.
        worker_.reset();
    }
}

// A newer setup whose update is cancelled on its way: nothing new is installed, so the run does
// not restart into the build the service named.
TEST_F(ProductStates, ACancelledSelfUpdateRestartsIntoNothing) {
    StartService();
    const std::string source = world_->Prefix() + "/bts-source";
    fs::create_directories(source);
    std::ofstream(source + "/Thalgrim-Setup.exe", std::ios::binary) << std::string(40000, 'S');
    thalgrim::testing::ContentServer root;  // only its folder: the content goes through a peer
    cb::BuildOptions options;
    options.product = "bts";
    options.cdnPath = "tpr/bts";
    options.region = "us";
    options.branch = "tgm";
    options.tags = {{"Windows", 1}};  // the setup's update asks for "Windows" alone
    options.defaultTags = {"Windows"};
    const cb::BuildResult build = cb::BuildContent(source, root.Root(), options);
    // The content is served by a peer because the test has to hold back one chosen reply.
    thalgrim::testing::ContentPeer cdn(root.Root());
    // The archive with the file is held back: the update has started (creating it reads the
    // configurations and indices) and is downloading.
    ASSERT_FALSE(build.archiveKeys.empty());
    const std::string archive = cb::Hex(build.archiveKeys[0]);
    // An archive lies under the first two pairs of its key's hex digits: a key starting with
    // abcd12 is found at /tpr/bts/data/ab/cd/abcd12 and so on.
    const std::string held = "/tpr/bts/data/" + archive.substr(0, 2) + "/" + archive.substr(2, 2) + "/" + archive;
    // A minute is far longer than the test needs, so the cancel and not the reply ends the
    // download.
    cdn.Delay(held, 60000);
    PatchService::ProductBuild published;
    // Newer than the running setup. If the remote build were trusted after the cancel, the worker
    // would ask for a restart.
    published.buildId = 2917;
    published.buildConfig = cb::Hex(build.buildConfigKey);
    published.cdnConfig = cb::Hex(build.cdnConfigKey);
    published.cdnPath = options.cdnPath;
    published.cdnServer = cdn.Base();
    published.region = "tgm";
    service_.PublishProduct("bts", published);
    service_.WriteCdns("bts", {{"us", "tpr/bts", "127.0.0.1", cdn.Base(), ""}});

    Bootstrap& worker = MakeWorker();
    std::atomic<bool> done{false};
    // Waits for the download's log line, so the cancel arrives in the middle of the update. The
    // done flag ends the wait when the update returns without starting a download; otherwise the
    // join below would hang.
    std::thread quit([&] {
        while (!done.load() && log_->Text().find("Beginning Download:") == std::string::npos) Sleep(5);
        worker.setupProduct->CancelAll();  // what the quit does while the worker thread runs
    });
    std::string thrown;
    // The exception is caught here so that the thread is still joined: destroying a joinable
    // std::thread terminates the process.
    try {
        worker.UpdateBootstrapper();
    } catch (const BootstrapperException& e) {
        thrown = std::to_string(e.code);
    }
    // Must be set before the join, since the thread may still be waiting for its log line.
    done = true;
    quit.join();
    EXPECT_EQ(thrown, "");
    // Nothing was installed, so the build read after the update is 0 and loses against the running
    // one. The run moves on to the agent.
    EXPECT_EQ(worker.nextState.load(), Bootstrap::STATE_EXTRACT_AGENT) << Log();
    EXPECT_EQ(Log().find("Restart triggered"), std::string::npos);
    EXPECT_NE(Log().find("D [VespProduct] CancelAll received"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Error occurred during update"), std::string::npos) << Log();
}

// Runs the whole worker against three broken services and checks the error code shown to the user
// together with the log lines that lead to it.
TEST_F(ProductStates, ServiceFailuresEndTheRunWithTheirCodes) {
    StartService();
    struct Case {
        const char* name;
        const char* code;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty", "VMRQDNBTS00000029",
         {"E [VespProduct] Sync retrieved an empty file\n", "E [VespProduct] Failed to download versions file\n"}},
        {"blob", "VMRQDNBTS00000029",
         {"I [Main] We are currently up to date.\n", "I [Main] Agent is missing. Will download Agent.\n",
          "E [VespProduct] Blob md5 mismatch, got=" + std::string(32, 'f') + " computed=",
          "E [VespProduct] Failed to obtain product config blob file\n"}},
        // Last: the service stays stopped.
        {"stopped", "VMRQDNBTS00000028",
         {"E [VespProduct] Download error - DOWNLOAD_ERR_NOT_AVAILABLE\n",
          "E [VespProduct] Failed to download versions file\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case, so an error code left by the case before cannot satisfy
        // the check.
        RecordingController controller;
        if (std::string(c.name) == "empty") {
            service_.WriteFile("bts/versions", "");
        } else {
            // The setup itself is current here, so in the blob case the run gets past the
            // self-update and fails at the agent.
            SetupVersions(kSetupBuildNumber);
            // The agent's tables: its product configuration only from the service, listed with
            // a digest that is not its own.
            service_.WriteVersions("agent", {{"us", "", "", 5000, "1.0.0.5000", std::string(32, 'a')}});
            service_.WriteCdns("agent", {{"us", "tpr/agent", "127.0.0.1", "http://127.0.0.1:1", ""}});
            // The table lists a digest of 32 times f, which does not match the blob written next,
            // and this gives the mismatch line.
            service_.WriteBlobs("agent", std::string(32, 'f'));
            service_.WriteBlobGame("agent", "{\"all\":{\"config\":{\"update_method\":\"containerless_krvx\"}}}");
        }
        // Stopped only after its files are written and its region is mapped, so the worker knows
        // the address but finds nobody there.
        if (std::string(c.name) == "stopped") service_.Stop();
        log_.reset();
        log_ = std::make_unique<CapturedLog>();
        auto worker = std::make_unique<Bootstrap>(&controller);
        ASSERT_TRUE(RunWorkerToEnd(*worker, controller));
        EXPECT_EQ(controller.errorCode, c.code);
        const std::string log = Log();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // Each search starts where the last line was found, so the lines must appear in this
            // order. A missing line leaves npos, and the searches after it fail as well.
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        }
    }
}

TEST_F(ProductStates, AQuitDuringTheVersionsDownloadEndsQuietly) {
    // The service's port is fixed, so the test looks for a loopback address on which that port is
    // still free.
    const std::string address = thalgrim::testing::FreeLoopbackAddress(PatchService::kPort);
    ASSERT_FALSE(address.empty());
    thalgrim::testing::HttpPeer peer(address, PatchService::kPort);
    thalgrim::testing::HttpReply held = thalgrim::testing::HttpPeer::Bytes("Region!STRING:0\n");
    // The reply's headers are held for a minute, so the versions request is surely still open when
    // the quit comes.
    held.stallBeforeHeadersMs = 60000;
    peer.Serve("/bts/versions", held);
    thalgrim::testing::AddHostName("us." + GetPatchServiceDomain(), address);

    Bootstrap& worker = MakeWorker();
    std::chrono::steady_clock::time_point quitAt{};
    ASSERT_TRUE(RunWorkerToEnd(worker, controller_, [&] {
        // The empty time point means that the quit has not happened yet. It is triggered once, as
        // soon as the peer's journal shows that a request has arrived.
        if (quitAt == std::chrono::steady_clock::time_point{} && !peer.Journal().empty()) {
            quitAt = std::chrono::steady_clock::now();
            controller_.quitRequested.store(true);
            worker.CancelUpdates();
        }
    }));
    ASSERT_NE(quitAt, std::chrono::steady_clock::time_point{});
    // Ten seconds against the minute of stalling: the request was broken off and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(10));
    EXPECT_TRUE(controller_.errorCode.empty()) << controller_.errorCode;
    // A quit is no failure, so the controller must not be given an error at all.
    EXPECT_EQ(controller_.errorsSet, 0);
    EXPECT_EQ(Log().find("Failed to download versions file"), std::string::npos);
    peer.Stop();
}

// The agent is missing and its files are being written when this machine's disk fails them: the
// run ends with the setup's own disk or write error and its wording, never with the download
// error (0x4A) that asks the user to check the connection. The runtime's writes fail, which are
// the agent's files; the run's log writes through WriteFile and keeps every line.
TEST_F(ProductStates, ADiskThatFailsTheAgentsWritesEndsTheRunWithTheDiskOrWriteError) {
    StartService();
    // A skip or a fatal failure inside StartService leaves only that method, so the test has to
    // stop here by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // Keeps the self-update out of the way: the setup is current and the run goes straight to the
    // missing agent.
    SetupVersions(kSetupBuildNumber);
    const std::string source = world_->Prefix() + "/agent-source";
    fs::create_directories(source + "/Resources");
    std::ofstream(source + "/Agent.exe", std::ios::binary) << std::string(150000, 'A') << "end";
    std::ofstream(source + "/Resources/strings.txt", std::ios::binary) << "hello\r\nworld\n";
    thalgrim::testing::ContentServer cdn;
    ASSERT_TRUE(cdn.Start()) << cdn.Error();
    cb::BuildOptions options;
    options.product = "agent";
    options.cdnPath = "tpr/agent";
    options.region = "us";
    options.branch = "us";
    options.server = cdn.Base();
    options.LanguageNeutral();  // the agent's own files: the run names no locale for them
    const cb::BuildResult build = cb::BuildContent(source, cdn.Root(), options);
    PatchService::ProductBuild published;
    published.buildId = 3001;
    published.buildConfig = cb::Hex(build.buildConfigKey);
    published.cdnConfig = cb::Hex(build.cdnConfigKey);
    published.productConfig = cb::Hex(build.productConfigKey);
    published.cdnPath = options.cdnPath;
    published.cdnServer = cdn.Base();
    published.productConfigText = options.productConfig;
    service_.PublishProduct("agent", published);
    const std::string agentFolder = world_->NativePath(u"C:\\ProgramData\\Quendra\\Agent");
    std::string logsFolder;
    {
        Locator locator;
        const std::string folder = locator.GetSetupInstallFolder() + "\\Logs";
        logsFolder = world_->NativePath(std::u16string(folder.begin(), folder.end()));
    }
    // The text of the run's log file.
    const auto runLog = [&] {
        // Joins every log file whose name starts with quendra-setup. A missing folder gives an
        // empty text, so the checks below fail with a message instead of an exception.
        std::string text;
        if (!fs::exists(logsFolder)) return text;
        for (const auto& entry : fs::directory_iterator(logsFolder)) {
            if (entry.path().filename().string().rfind("quendra-setup", 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    };

    struct Case {
        const char* name;
        DWORD error;  // 0: a sound disk
        const char* codeText;
        const char* wording;  // the start of the description shown
    };
    // Only a full disk has an error of its own. A refused write and a write fault both end in the
    // write error with the same wording.
    const Case cases[] = {
        {"disk full", ERROR_DISK_FULL, "VMRQDNBTS0000000C", "Your hard drive is full!"},
        {"write refused", ERROR_ACCESS_DENIED, "VMRQDNBTS00000034",
         "Something went wrong while trying to write a file"},
        {"write fault", ERROR_WRITE_FAULT, "VMRQDNBTS00000034", "Something went wrong while trying to write a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an agent and without older logs, so the lines found later come
        // from this run.
        fs::remove_all(agentFolder);
        fs::remove_all(logsFolder);
        log_.reset();
        log_ = std::make_unique<CapturedLog>();
        RecordingController controller;
        auto worker = std::make_unique<Bootstrap>(&controller);
        // As a full disk does, every write of the agent's files fails, the update's marker among them.
        platform::faults::Arm("_write", 0, c.error);
        const bool ended = RunWorkerToEnd(*worker, controller);
        // Cleared before the first assertion: an ASSERT that leaves the test early must not keep
        // the fault armed for the tests after it.
        platform::faults::Clear();
        ASSERT_TRUE(ended);
        EXPECT_EQ(controller.errorCode, c.codeText) << Log();
        // A match at position 0 means that the description starts with the expected wording.
        EXPECT_EQ(controller.description.rfind(c.wording, 0), 0u) << controller.description;
        EXPECT_EQ(controller.description.find("internet connection"), std::string::npos) << controller.description;
        // The flag takes the result of the agent's Update, so a failed one must never leave it
        // set.
        EXPECT_FALSE(worker->agentReady);
        EXPECT_FALSE(fs::exists(agentFolder + "/Agent.exe"));
        worker.reset();  // ends the run's log
        const std::string file = runLog();
        for (const std::string& line : {std::string("Agent is missing. Will download Agent."),
                                        std::string("Failed to execute - write fail: "),
                                        std::string("Posting exception to controller: ")}) {
            // Every line must have reached both the capture and the log file on disk, which shows
            // that the armed fault did not cost the run its own log.
            EXPECT_NE(Log().find(line), std::string::npos) << line << "\n" << Log();
            EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
        }
    }
    // The same run on a sound disk brings the agent.
    fs::remove_all(agentFolder);
    Bootstrap& worker = MakeWorker();
    // The state is called directly this time. The agent is missing again, so it fetches the
    // versions, downloads and sets agentReady.
    worker.ExtractAgent();
    EXPECT_TRUE(worker.agentReady) << Log();
    EXPECT_TRUE(fs::exists(agentFolder + "/Agent.exe"));
}

}  // namespace
}  // namespace Bootstrapper
