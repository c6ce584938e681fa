// The last steps of the agent road in one process: the worker's agent and client states on the
// real agent client, against the agent stand-in, with argv-echo as the platform application.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "agent/wire_records.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/simple_install_context.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/worker_test_support.h"
#include "foundation/time.h"
#include "json/member_readers.h"
#include "json/reader.h"
#include "platform/crypt32/code_signing.h"
#include "testing/collector.h"
#include "testing/helper_programs.h"
#include "testing/http_peer.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using thalgrim::agent_stand_in::JournalEntry;
using test_support::LogCapture;
using test_support::OptionsGuard;
using test_support::RecordingController;

constexpr const char* kClientFolder = "C:\\Games\\Quendra";
constexpr const char* kClientPath = "C:\\Games\\Quendra\\Quendra.exe";
// The platform application as the agent reports it once it is installed.
constexpr const char* kClientGame =
    "quendra {\"playable\":true,\"update_method\":\"client update\",\"install_dir\":\"C:\\\\Games\\\\Quendra\","
    "\"current_version\":\"1.0.0.0\",\"binaries\":{\"game\":{\"relative_path\":\"Quendra.exe\",\"launch_arguments\":[]}}}";

// The command line of a first install by download, region "us", when the geo-IP lookup fails.
const std::vector<std::string> kInstallArguments = {"--detected-region=US", "--game=tgm_enus",     "--install",
                                                    "--installlocale=enUS", "--installregion=us",  "--setlanguage=enUS",
                                                    "--setregion=us",       "--torrentinstall"};

// The real agent client; the setup's install contexts it is given run their refresh clock
// `scale` times faster than the machine's.
class ScaledInstallClient : public Agent::AgentManagerImpl {
public:
    ScaledInstallClient(const Agent::Scoped<Agent::AgentServer>& server, uint64_t scale) : AgentManagerImpl(server), scale_(scale) {}
    bool InstallGame(Agent::InstallContext* context) override {
        if (auto* simple = dynamic_cast<SimpleInstallContext*>(context)) {
            const uint64_t scale = scale_;
            simple->clock = [scale] { return Velmora::Time::GetNanoseconds() * scale; };
        }
        return AgentManagerImpl::InstallGame(context);
    }

private:
    const uint64_t scale_;
};

// Sets the quit flag, which ends every wait of the worker, unless it is stopped within the limit:
// a road that stalls fails its test instead of hanging it.
class Watchdog {
public:
    Watchdog(std::atomic<bool>& quit, std::chrono::seconds limit)
        : thread_([this, &quit, limit] {
              std::unique_lock<std::mutex> guard(lock_);
              if (!stopped_.wait_for(guard, limit, [this] { return stop_; })) quit.store(true);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

class AgentRoad : public ::testing::Test {
protected:
    void SetUp() override {
        g_installerCommandLine.locale = "enUS";
        g_installerCommandLine.region = "us";
        g_installerCommandLine.elevated = true;
        // Nobody answers there: the lookup fails at once, to ("US", "").
        ResetGeoIpForTesting();
        SetGeoIpHost("127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort()));
    }
    void TearDown() override {
        watchdog_.reset();
        worker_.reset();
        log_.reset();
        g_installerCommandLine.installpath.clear();
        ResetGeoIpForTesting();
        SetGeoIpHost(THALGRIM_GEOIP_HOST_DEFAULT);
    }

    // The stand-in with the scenario (its user is this one), and a worker in setup mode whose
    // agent manager runs the real agent client on it, started and checked.
    void Begin(const std::string& scenario, uint64_t refreshScale = 1) {
        world_.InstallAgent();
        world_.Scenario("jobs = on\nuser_id = " + GetCurrentUserSid() + "\n" + scenario);
        log_ = std::make_unique<LogCapture>();
        worker_ = std::make_unique<Bootstrap>(&controller_);
        worker_->setupMode = true;
        watchdog_ = std::make_unique<Watchdog>(controller_.quitRequested, std::chrono::seconds(40));
        Agent::Scoped<Agent::AgentServer> server(new Agent::AgentServer(Agent::test_support::kPlainSetupPath, "enUS", "default",
                                                                        Transport::TRANSPORT_CURL, "", Agent::test_support::FastSettings()));
        worker_->agentManager->AdoptAgentClient(std::make_unique<ScaledInstallClient>(server, refreshScale));
        Run(Bootstrap::STATE_START_AGENT, Bootstrap::STATE_CHECK_AGENT);
        Run(Bootstrap::STATE_CHECK_AGENT, Bootstrap::STATE_UPDATE_AGENT);
    }
    // Runs one state's work; the state that follows must be `next`.
    void Run(int32_t state, int32_t next) {
        worker_->RunStateWork(state);
        EXPECT_EQ(worker_->nextState.load(), next) << StateName(state);
        EXPECT_FALSE(controller_.quitRequested.load()) << StateName(state) << " stalled";
    }

    // argv-echo where the agent's record puts the platform application, signed by the maker (the
    // build's signer, under the CA the world trusts) or left unsigned.
    void InstallPlatformApplication(bool sign) {
        const std::string native = world_.NativePath(kClientPath);
        fs::create_directories(fs::path(native).parent_path());
        fs::copy_file(thalgrim::testing::HelperPath("argv-echo"), native, fs::copy_options::overwrite_existing);
        if (!sign) return;
        const std::string keys = fs::path(THALGRIM_SIGNING_CA).parent_path().string();
        std::string error;
        ASSERT_TRUE(platform::signing::SignFile(native, keys + "/signer.pem", keys + "/signer.key", "", error)) << error;
    }

    // Until the agent client holds the platform application's loaded record (each wake-up of the
    // product record is a callback of the client).
    bool WaitForClientRecord() {
        AgentManager& manager = *worker_->agentManager;
        const uint64_t deadline = Velmora::Time::GetMilliseconds() + 20000;
        while (Velmora::Time::GetMilliseconds() < deadline) {
            const Agent::Scoped<Agent::GameResource> game = manager.agentClient->FindGame(manager.productUid);
            if (game && game->game->GetServerData()->loaded) return true;
            manager.product.Wait(kStatusWaitSliceMs);
        }
        return false;
    }

    // The record of the launch whose log line is the `index`-th "Launched " line, once that
    // process has ended.
    thalgrim::testing::EchoRecord LaunchRecord(size_t index) {
        const std::string text = log_->Text();
        size_t at = 0;
        for (size_t i = 0; i <= index && at != std::string::npos; ++i) at = text.find("] Launched ", i == 0 ? 0 : at + 1);
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos) return {};
        const size_t pidAt = text.find(", pid: ", at);
        const size_t digits = pidAt == std::string::npos ? pidAt : text.find_first_of("0123456789", pidAt);
        EXPECT_EQ(digits, pidAt + 7) << text.substr(at);
        if (digits != pidAt + 7) return {};
        const DWORD pid = static_cast<DWORD>(std::stoul(text.substr(digits)));
        // Gone already, it has written its record.
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
            EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
            CloseHandle(process);
        }
        for (const thalgrim::testing::EchoRecord& record : thalgrim::testing::ReadEchoRecords())
            if (record.pid == pid) return record;
        ADD_FAILURE() << "no record of process " << pid;
        return {};
    }

    std::vector<JournalEntry> Requests(const std::string& method, const std::string& path) const {
        std::vector<JournalEntry> out;
        for (const JournalEntry& entry : world_.Requests())
            if (entry.method == method && entry.path == path) out.push_back(entry);
        return out;
    }

    OptionsGuard options_;
    Agent::test_support::AgentWorld world_{"admin = 1\n"};
    RecordingController controller_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<Bootstrap> worker_;
    std::unique_ptr<Watchdog> watchdog_;
};

std::string JoinedArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += " " + argument;
    return text;
}

// A given install folder goes to the agent finalized and no install screen comes up; while the
// agent holds the install back, the worker sends the request again at least every 5 s (here on
// a clock ten times as fast), until the agent starts it.
TEST_F(AgentRoad, AGivenFolderIsSentFinalizedAgainAndAgainWhileTheAgentWithholdsTheStart) {
    constexpr uint64_t kScale = 10;
    constexpr uint64_t kRefreshMs = kInstallRequestRefreshNs / 1000000 / kScale;
    g_installerCommandLine.installpath = kClientFolder;
    Begin("install_withhold = 4\n", kScale);
    Run(Bootstrap::STATE_INSTALL_CLIENT, Bootstrap::STATE_UPDATE_CLIENT);
    // Nothing for the install screen: the only closure is the switch to the install's progress.
    EXPECT_EQ(controller_.closureQueue.Size(), 1u);
    controller_.Drain();
    EXPECT_EQ(controller_.requestedUiState.load(), 5);

    const std::vector<JournalEntry> sent = Requests("POST", "/install/j1");
    // The first request, sent before the agent's form was merged, is answered with the form
    // again (its licence flag is accepted silently); then the agent withholds four complete ones
    // and starts the fifth.
    ASSERT_GE(sent.size(), 5u);
    std::vector<int32_t> statuses;
    std::vector<uint64_t> gaps;
    for (size_t i = 0; i < sent.size(); ++i) {
        json::Object request;
        json::Reader::Read(request, sent[i].body);
        std::string gameDir;
        bool finalized = false;
        EXPECT_TRUE(json::TryGetBool(request, "finalized", finalized) && finalized) << sent[i].body;
        EXPECT_TRUE(json::TryGetString(request, "game_dir", gameDir) && gameDir == kClientFolder) << sent[i].body;
        if (sent[i].replyStatus != 201) statuses.push_back(sent[i].replyStatus);
        if (i > 0) gaps.push_back(sent[i].timeMs - sent[i - 1].timeMs);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{503, 503, 503, 503, 200}));
    // Besides the requests that follow a form at once, each is the refresh of a request the
    // agent left unanswered.
    size_t refreshes = 0;
    for (const uint64_t gap : gaps) {
        EXPECT_LE(gap, kRefreshMs * 10) << "a loaded machine";
        refreshes += gap >= kRefreshMs * 8 / 10;
    }
    EXPECT_GE(refreshes, 2u);
    EXPECT_NE(log_->Text().find("Tracking agent progress for zone: ZONE_INSTALLCLIENT_WEB"), std::string::npos);
}

// A first install by download: the platform application, signed, is started directly with the
// install's command line; with a geo-IP answer, the detected country and region lead it.
TEST_F(AgentRoad, ThePlatformApplicationIsStartedWithTheInstallCommandLine) {
    g_installerCommandLine.installpath = kClientFolder;
    Begin(std::string("install_game = ") + kClientGame + "\n");
    InstallPlatformApplication(true);
    Run(Bootstrap::STATE_INSTALL_CLIENT, Bootstrap::STATE_UPDATE_CLIENT);
    Run(Bootstrap::STATE_UPDATE_CLIENT, Bootstrap::STATE_LAUNCH_CLIENT);
    Run(Bootstrap::STATE_LAUNCH_CLIENT, Bootstrap::STATE_EXITING);

    const std::string text = log_->Text();
    EXPECT_NE(text.find("Launching client to install tgm_enus"), std::string::npos);
    EXPECT_NE(text.find("Launched " + std::string(kClientPath) + " with args:" + JoinedArguments(kInstallArguments) + ", pid: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Asking Agent to launch client"), std::string::npos);
    const thalgrim::testing::EchoRecord first = LaunchRecord(0);
    EXPECT_EQ(first.arguments, kInstallArguments);
    EXPECT_TRUE(Requests("POST", "/gamesession").empty());

    thalgrim::testing::HttpPeer geoIp;
    thalgrim::testing::HttpReply answer;
    answer.status = 204;
    answer.headers = {{"X-Geoip-Region", "EU"}, {"X-Geoip-Country", "DE"}};
    geoIp.Serve("/geoip", answer);
    ResetGeoIpForTesting();
    SetGeoIpHost("127.0.0.1:" + std::to_string(geoIp.Port()));
    worker_->agentManager->LaunchClientForInstall(&controller_);
    const thalgrim::testing::EchoRecord second = LaunchRecord(1);
    std::vector<std::string> expected = {"--detected-country=DE", "--detected-region=EU"};
    expected.insert(expected.end(), kInstallArguments.begin() + 1, kInstallArguments.end());
    EXPECT_EQ(second.arguments, expected);
}

// An unsigned platform application is not started: the agent is asked to launch it, and its
// answer 2410 (a conflict) ends the launch with the setup's code 94.
TEST_F(AgentRoad, AnUnsignedApplicationIsLeftToTheAgentWhoseConflictIs94) {
    Begin(std::string("game = ") + kClientGame + "\nanswer = POST /gamesession status=200 body={\"error\":2410}\n");
    InstallPlatformApplication(false);
    ASSERT_TRUE(WaitForClientRecord());
    worker_->clientUpdateWanted = false;
    Run(Bootstrap::STATE_CHECK_CLIENT, Bootstrap::STATE_LAUNCH_CLIENT);
    int32_t code = 0;
    std::string codeText;
    try {
        worker_->RunStateWork(Bootstrap::STATE_LAUNCH_CLIENT);
    } catch (const BootstrapperException& e) {
        code = e.code;
        codeText = ErrorCodeText(e);
    }
    EXPECT_EQ(code, 94);
    EXPECT_EQ(codeText, "VMRQDNBTS0000005E");

    const std::string text = log_->Text();
    const size_t refused = text.find("Velmora code signature check failed on '" + std::string(kClientPath) + "', not launching.");
    const size_t asked = text.find("Asking Agent to launch client to install tgm_enus");
    const size_t conflict = text.find("Failed to launch Quendra due to conflict: 2410");
    ASSERT_NE(refused, std::string::npos) << text;
    ASSERT_NE(asked, std::string::npos) << text;
    ASSERT_NE(conflict, std::string::npos) << text;
    EXPECT_LT(refused, asked);
    EXPECT_LT(asked, conflict);
    EXPECT_EQ(text.find("] Launched "), std::string::npos);
    EXPECT_TRUE(thalgrim::testing::ReadEchoRecords().empty());

    // The agent got the same command line.
    const std::vector<JournalEntry> launches = Requests("POST", "/gamesession");
    ASSERT_EQ(launches.size(), 1u);
    json::Object body;
    json::Reader::Read(body, launches[0].body);
    std::vector<std::string> arguments;
    EXPECT_TRUE(Agent::GetStringList(body, "launch_arguments", arguments)) << launches[0].body;
    const std::vector<std::string> expected = {"--detected-region=US", "--game=tgm_enus", "--install", "--installlocale=enUS",
                                               "--installregion=us", "--torrentinstall"};
    EXPECT_EQ(arguments, expected);
}

}  // namespace
}  // namespace Bootstrapper
