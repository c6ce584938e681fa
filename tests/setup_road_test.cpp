// The whole road of a first install: the built Thalgrim-Setup.exe run as a downloaded copy in a
// fresh world, against local peers only. The patch service answers on port 1119 of a loopback
// address of the test's own (the world's hosts table maps the regional host name to it), the
// content server (nginx) serves the agent build, the agent stand-in plays the agent, and the
// platform application's stand-in records how it was started. Every run ends by itself on its
// last screen; an error screen is closed as a user would, with Enter.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/unicode.h"
#include "testing/agent/agent_journal.h"
#include "testing/collector.h"
#include "testing/command_output.h"
#include "testing/helper_programs.h"
#include "testing/content_server.h"
#include "testing/http_peer.h"
#include "testing/patch_service.h"
#include "testing/world.h"
#include "tests/e2e_support.h"
#include "tools/content_builder/content_tree.h"
#include "tools/content_builder/table_writer.h"

namespace {

using namespace e2e;
namespace builder = thalgrim::content_builder;

constexpr const char* kInstallPath = "C:\\Program Files\\Quendra";
constexpr const char* kSetupWindowsPath = "C:\\Users\\tester\\Downloads\\Thalgrim-Setup.exe";
constexpr const char* kAgentFolder = "C:\\ProgramData\\Quendra\\Agent";
// The agent client's waits in the runs: a tenth of its own, so that an agent that never answers
// ends the run within seconds, while a loaded machine still has the time to start one.
constexpr const char* kAgentTimeScale = "0.1";
// A quit ends the run within a second; a loaded machine gets this much more.
constexpr long kQuitMarginMs = 1000;

std::string BuildDir() {
    const char* dir = std::getenv("THALGRIM_BUILD_DIR");
    return dir ? dir : "";
}

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The lines in this order in the log, each after the one before; the first missing one, or empty.
std::string MissingInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        if (found == std::string::npos) return line;
        at = found + line.size();
    }
    return std::string();
}

// The bootstrapper states the run entered, in order.
std::vector<std::string> States(const std::string& log) {
    std::vector<std::string> states;
    const std::string marker = "Bootstrapper State: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t begin = at + marker.size();
        states.push_back(log.substr(begin, log.find_first_of("\r\n", begin) - begin));
    }
    return states;
}

#define TO_TEXT_(x) #x
#define TO_TEXT(x) TO_TEXT_(x)

std::string HexOf(char digit) { return std::string(32, digit); }

// One run's world and peers.
class Road {
public:
    // patchConfig: text for the patch service's server block (a location of its own for a path).
    explicit Road(const std::string& extraConf = std::string(), const std::string& patchConfig = std::string()) {
        anchors_ = BuildDir() + "/signing/ca.pem";
        if (BuildDir().empty() || !fs::exists(anchors_)) {
            skip = "no build signing key";
            return;
        }
        if (!fs::exists("/usr/bin/Xvfb")) {
            skip = "no Xvfb";
            return;
        }
        if (display_.name.empty()) {
            failure = "Xvfb could not start a private display";
            return;
        }
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>(
            "admin = 1\nuac = 1\nservice.seclogon.start_type = demand\nuser_name = tester\nuser32.control_socket = 1\n"
            "user32.message_box_ms = 2000\nuser32.display = " + display_.name + "\ntrust.anchors = " + anchors_ + "\n" + extraConf);
        if (!patchConfig.empty()) patch_.AddServerConfig(patchConfig);
        if (!patch_.Start()) {
            failure = "the patch service did not start: " + patch_.Error();
            return;
        }
        patch_.MapRegion("us", THALGRIM_PATCH_HOST_SUFFIX);

        // The downloaded copy; the geo-IP lookup of the launch fails at once (nobody listens).
        setup_ = world_->NativePath(platform::Utf8ToWide(kSetupWindowsPath));
        fs::create_directories(fs::path(setup_).parent_path());
        fs::copy_file(THALGRIM_SETUP_EXE, setup_);
        SetEnvironmentVariableA("THALGRIM_GEOIP_HOST", ("127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort())).c_str());
        SetEnvironmentVariableA("THALGRIM_AGENT_TIME_SCALE", kAgentTimeScale);
        ServeSetupVersions(2916);
    }
    ~Road() {
        // No run of the road may trip a check of the program's own: every log is read for one.
        if (world_) {
            for (const std::string& file : LogFiles(Prefix())) {
                const std::string text = ReadText(file);
                EXPECT_EQ(text.find("assertion failed"), std::string::npos) << file << "\n" << text;
            }
        }
        for (const char* variable : {"THALGRIM_GEOIP_HOST", "THALGRIM_AGENT_TIME_SCALE"}) SetEnvironmentVariableA(variable, nullptr);
        run_.reset();
        EndProcesses("Thalgrim-Setup.exe");  // an elevated copy the run started
        StopAgents();
        patch_.Stop();
    }

    std::string skip, failure;

    std::string Native(const std::string& windowsPath) const { return world_->NativePath(platform::Utf8ToWide(windowsPath)); }
    const std::string& Prefix() const { return world_->Prefix(); }
    thalgrim::testing::PatchService& PatchService() { return patch_; }
    // The loopback address of this run's own, where the patch service listens.
    const std::string& Address() const { return patch_.Address(); }

    // /bts/versions: the setup's row "tgm" with this build (0: an empty file).
    void ServeSetupVersions(std::uint32_t build) {
        if (build == 0)
            patch_.WriteFile("bts/versions", "");
        else
            patch_.WriteVersions("bts", {{"tgm", HexOf('1'), HexOf('2'), build, "1.15.0." + std::to_string(build), ""}});
    }

    // The agent build written by the content builder and served by nginx; the patch service's
    // agent tables name it, with the agent build's number. False (with `failure`) when the
    // content server does not start.
    bool ServeAgentBuild(const std::string& contentConfig = std::string()) {
        if (!contentConfig.empty()) cdn_.AddServerConfig(contentConfig);
        if (!cdn_.Start()) {
            failure = "the content server did not start: " + cdn_.Error();
            return false;
        }
        builder::BuildOptions options;
        options.product = "agent";
        options.cdnPath = "tpr/agent";
        options.region = "us";
        options.branch = "us";
        options.server = cdn_.Base();
        options.LanguageNeutral();  // the agent is one build for every language
        options.buildId = THALGRIM_AGENT_BUILD;
        options.versionsName = "7.4.0." + std::to_string(THALGRIM_AGENT_BUILD);
        agentBuild_ = builder::BuildContent(THALGRIM_AGENT_BUILD_TREE, cdn_.Root(), options);
        const std::string tables = cdn_.Root() + "/agent/";
        for (const char* table : {"versions", "cdns", "blobs", "blob/game"})
            patch_.WriteFile(std::string("agent/") + table, ReadText(tables + table));
        return true;
    }

    // The content server's request lines so far.
    std::vector<std::string> ContentRequests() const {
        std::vector<std::string> lines;
        for (const auto& line : cdn_.AccessLog()) lines.push_back(line.request);
        return lines;
    }
    const builder::BuildResult& AgentBuild() const { return agentBuild_; }

    // The agent build installed as the agent's own update leaves it.
    void InstallAgent() {
        const std::string folder = Native(kAgentFolder);
        fs::create_directories(folder);
        fs::copy(THALGRIM_AGENT_BUILD_TREE, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // The platform application as the agent's record names it: argv-echo, signed as the build
    // signs, at the install folder + relative path. False (with `failure`) when it cannot be signed.
    bool InstallPlatformApplication(const std::string& relativePath) {
        const std::string target = Native(std::string(kInstallPath) + "\\" + relativePath);
        fs::create_directories(fs::path(target).parent_path());
        fs::copy_file(thalgrim::testing::HelperPath("argv-echo"), target, fs::copy_options::overwrite_existing);
        int code = -1;
        const std::string output = thalgrim::testing::CommandOutput(
            BuildDir() + "/tools/signtool/signtool sign --cert " + BuildDir() + "/signing/signer.pem --key " + BuildDir() +
                "/signing/signer.key '" + target + "' 2>&1",
            &code);
        if (code != 0) failure = "signing the platform application failed: " + output;
        return code == 0;
    }
    void AgentScenario(const std::string& text) { WriteText(Prefix() + "/agent-scenario.txt", text); }

    // Starts the setup with the options of a first install from the download folder.
    bool Start() {
        run_ = std::make_unique<Child>();
        return run_->Start(setup_, std::string("--locale=enUS --region=us \"--installpath=") + kInstallPath + "\"");
    }
    // Waits for the error screen, closes it with Enter and waits for the end; the exit code, or
    // -1 when the screen or the end did not come.
    long CloseTheErrorScreen() {
        if (!driver::WaitForLogLine("Active screen changed: error", 45000)) return -1;
        Command(Prefix(), "key 13");
        return WaitForTheEnd();
    }
    // Closes the window as a user would (WM_CLOSE to it).
    std::string CloseTheWindow() { return Command(Prefix(), "close"); }
    long WaitForTheEnd() {
        DWORD code = 99;
        if (!run_->Wait(30000, code)) return -1;
        return static_cast<long>(code);
    }
    std::string Log() const {
        const std::vector<std::string> logs = LogFiles(Prefix());
        return logs.size() == 1 ? ReadText(logs[0]) : std::string();
    }

    // Waits for a process of the world with that image name other than the run this test started
    // (started by it); false when there is none or it does not end in time.
    bool WaitForOtherProcess(const std::string& image, DWORD ms, DWORD& code) {
        const DWORD own = run_ ? run_->info.dwProcessId : 0;
        for (DWORD pid : Processes(image)) {
            if (pid == own) continue;
            HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            if (!process) continue;
            const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
            CloseHandle(process);
            return ended;
        }
        return false;
    }

private:
    static std::vector<DWORD> Processes(const std::string& image) {
        std::vector<DWORD> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return pids;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            if (platform::WideToUtf8(entry.szExeFile) == image) pids.push_back(entry.th32ProcessID);
        CloseHandle(snapshot);
        return pids;
    }

    void StopAgents() { EndProcesses("Agent.exe"); }
    void EndProcesses(const std::string& image) {
        if (!world_) return;
        for (DWORD pid : Processes(image)) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
        }
    }

    std::string anchors_;
    PrivateDisplay display_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    thalgrim::testing::PatchService patch_;
    builder::BuildResult agentBuild_;
    thalgrim::testing::ContentServer cdn_;
    std::string setup_;
    std::unique_ptr<Child> run_;
};

#define ROAD_OR_SKIP(road)                                     \
    do {                                                       \
        if (!(road).skip.empty()) GTEST_SKIP() << (road).skip; \
        ASSERT_TRUE((road).failure.empty()) << (road).failure; \
    } while (false)

// The patch service is silent (nothing listens where its name points): the self-update's
// versions download fails and the run ends on the error screen with code 40.
TEST(SetupRoad, WithoutThePatchServiceTheRunEndsOnErrorFortyAndExitsZero) {
    Road road;
    ROAD_OR_SKIP(road);
    road.PatchService().Stop();  // its address stays in the hosts table
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.CloseTheErrorScreen(), 0);
    const std::string log = road.Log();
    EXPECT_TRUE(log.find("DOWNLOAD_ERR_NOT_AVAILABLE") != std::string::npos ||
                log.find("DOWNLOAD_ERR_NAME_RESOLUTION_FAILED") != std::string::npos)
        << log;
    EXPECT_EQ(MissingInOrder(log, {"Bootstrapper State: STATE_UPDATE_BOOTSTRAPPER", "Failed to download versions file",
                                   "Handling exception in state STATE_UPDATE_BOOTSTRAPPER: BootstrapperException(code=VMRQDNBTS00000028, details={}",
                                   "Posting exception to controller: BootstrapperException(code=VMRQDNBTS00000028, details={}",
                                   "Bootstrapper thread completed"}),
              "")
        << log;
    EXPECT_EQ(log.find("STATE_EXTRACT_AGENT"), std::string::npos) << log;
}

// Little free space on drive C: the first error of the run (here an empty versions file) is
// shown as the full disk, code 12.
TEST(SetupRoad, OnANearlyFullDiskTheFirstErrorBecomesCodeTwelve) {
    Road road("drive.c.free_bytes = 50000000\n");
    ROAD_OR_SKIP(road);
    road.ServeSetupVersions(0);
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.CloseTheErrorScreen(), 0);
    const std::string log = road.Log();
    EXPECT_EQ(MissingInOrder(log, {"Handling exception in state STATE_UPDATE_BOOTSTRAPPER: BootstrapperException(code=VMRQDNBTS00000029, details={}",
                                   "Posting exception to controller: BootstrapperException(code=VMRQDNBTS0000000C, details={}"}),
              "")
        << log;
}

// No agent installed, and the listed digest of the agent's product configuration is wrong (the
// configuration cannot come from the content server, whose path is not given): the agent's
// extraction ends with code 41 before any update starts.
TEST(SetupRoad, AProductConfigurationWithTheWrongDigestEndsTheExtractionWithCodeFortyOne) {
    Road road;
    ROAD_OR_SKIP(road);
    ASSERT_TRUE(road.ServeAgentBuild());
    const std::string config = "{\"all\":{\"config\":{\"update_method\":\"containerless_krvx\"}},"
                               "\"platform\":{\"win\":{\"config\":{\"tags\":[\"Windows\"]}}}}\n";
    const std::string listed = HexOf('a');
    road.PatchService().WriteCdns(
        "agent", {{"us", "tpr/agent", "127.0.0.1", "http://127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort()), ""}});
    road.PatchService().WriteBlobs("agent", listed);
    road.PatchService().WriteBlobGame("agent", config);
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.CloseTheErrorScreen(), 0);
    const std::string log = road.Log();
    EXPECT_EQ(MissingInOrder(log, {"Agent is missing. Will download Agent.", "Blob md5 mismatch, got=" + listed,
                                   "Failed to obtain product config blob file",
                                   "Handling exception in state STATE_EXTRACT_AGENT: BootstrapperException(code=VMRQDNBTS00000029, details={}",
                                   "Posting exception to controller: BootstrapperException(code=VMRQDNBTS00000029, details={}"}),
              "")
        << log;
    // One mismatch in setup mode; the agent's folder holds nothing (no update was started).
    EXPECT_EQ(log.find("Blob md5 mismatch", log.find("Blob md5 mismatch") + 1), std::string::npos) << log;
    const std::string agentFolder = road.Native(kAgentFolder);
    EXPECT_TRUE(!fs::exists(agentFolder) || fs::is_empty(agentFolder));
}

// The installed agent is current, but the agent's program ends at once whenever it is started:
// the client gives up after its (scaled) retries, and the agent's update converts the agent error
// into code 92.
TEST(SetupRoad, AnAgentThatNeverAnswersEndsTheRunWithCodeNinetyTwo) {
    Road road;
    ROAD_OR_SKIP(road);
    ASSERT_TRUE(road.ServeAgentBuild());
    road.InstallAgent();
    road.AgentScenario("http = off\npipes = none\nlifetime_ms = 1\n");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.CloseTheErrorScreen(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    const std::string log = road.Log();
    EXPECT_EQ(MissingInOrder(log, {"Agent is currently up to date.", "Bootstrapper State: STATE_START_AGENT",
                                   "Failed to communicate with Agent after launch, attempts=",
                                   "Agent launch exception, path='C:\\ProgramData\\Quendra\\Agent\\Agent.exe' error=",
                                   "Error reported by agent: target=agent code=2 message=", "Bootstrapper State: STATE_CHECK_AGENT",
                                   "Bootstrapper State: STATE_UPDATE_AGENT", "Fatal error occurred while updating: 2",
                                   "Handling exception in state STATE_UPDATE_AGENT: AgentException(code=VMRQDNAGT00000002",
                                   "Exception converted to: BootstrapperException(code=VMRQDNBTS0000005C, details={}",
                                   "Posting exception to controller: BootstrapperException(code=VMRQDNBTS0000005C, details={}"}),
              "")
        << log;
}

// Nothing installed: the agent build on the content server, the platform application where the
// agent's record will name it, and an agent stand-in of this user that plays the agent's jobs and
// knows the platform application once its install has finished.
bool PrepareTheFirstInstall(Road& road, const std::string& contentConfig = std::string(),
                            const std::string& moreScenario = std::string()) {
    if (!road.ServeAgentBuild(contentConfig) || !road.InstallPlatformApplication("Quendra.exe")) return false;
    road.AgentScenario("lifetime_ms = 60000\njobs = on\nuser_id = S-1-22-1-" + std::to_string(getuid()) + "\n" + moreScenario +
                       "install_game = quendra {\"install_dir\":\"C:\\\\Program Files\\\\Quendra\",\"playable\":true,"
                       "\"binaries\":{\"game\":{\"relative_path\":\"Quendra.exe\"}}}\n");
    return true;
}

// A first install from a downloaded copy: the agent comes from the content server (byte for byte
// the agent build), or is already installed and current; it starts and updates itself; the
// platform application, unknown to the agent, is registered, installed into the given folder,
// updated and launched with the setup's command line, and the run ends by itself with exit code 0.
TEST(SetupRoad, AFirstInstallRunsEveryStateInOrderAndLaunchesThePlatformApplication) {
    for (const bool agentInstalled : {false, true}) {
        SCOPED_TRACE(agentInstalled ? "the agent installed and current" : "no agent installed");
        Road road;
        ROAD_OR_SKIP(road);
        ASSERT_TRUE(PrepareTheFirstInstall(road));
        if (agentInstalled) road.InstallAgent();
        ASSERT_TRUE(road.Start());
        EXPECT_EQ(road.WaitForTheEnd(), 0);
        const std::string log = road.Log();

        const std::vector<std::string> expected{
            "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",  "STATE_START_AGENT",
            "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",        "STATE_CHECK_CLIENT",   "STATE_CHECK_UNREGISTERED_CLIENT",
            "STATE_CHECK_CLIENT",      "STATE_INSTALL_CLIENT",      "STATE_UPDATE_CLIENT",  "STATE_LAUNCH_CLIENT",
            "STATE_EXITING"};
        EXPECT_EQ(States(log), expected) << log;
        const std::string launched = "--detected-region=US --game=tgm_enus --install --installlocale=enUS --installregion=us "
                                     "--setlanguage=enUS --setregion=us --torrentinstall";
        EXPECT_EQ(MissingInOrder(log, {"Bootstrapper thread started", "Quendra Setup 1.15.0.2916 started. ",
                                       "Running from: C:\\Users\\tester\\Downloads\\Thalgrim-Setup.exe",
                                       "Configuration: locale=enUS uid=tgm_enus", "Running as admin", "Embedded data found in binary: ",
                                       "Session hash generated. hash=", "Entering main loop.",
                                       "Checking permissions on path: C:\\ProgramData\\Quendra depth=-1",
                                       "Checking permissions on path: C:\\ProgramData\\Velmora Entertainment depth=2",
                                       "Elevation is unnecessary. The current user is an administrator.",
                                       "Checking patch service for bootstrapper updates.", "Progress zone changed to: ZONE_REPLACESETUP",
                                       "Fetching remote version info for bts", "We are currently up to date.",
                                       agentInstalled ? "Fetching remote version info for agent" : "Agent is missing. Will download Agent.",
                                       agentInstalled ? "Agent is currently up to date." : "Fetching remote version info for agent",
                                       "Bootstrapper State: STATE_START_AGENT", "Starting agent",
                                       "Tracking agent progress for zone: ZONE_UPDATEAGENT", "Progress zone changed to: ZONE_UPDATEAGENT",
                                       "Waiting for user to finish installation configuration.",
                                       "Tracking agent progress for zone: ZONE_INSTALLCLIENT_WEB", "Performing client update",
                                       "Progress zone changed to: ZONE_DONE", "Launching client to install tgm_enus",
                                       "Launched C:\\Program Files\\Quendra\\Quendra.exe with args: " + launched + ", pid: ",
                                       "Bootstrapper thread completed", "Bootstrapper is now ready to shutdown",
                                       "Bootstrapper work completed. Shutting down."}),
                  "")
            << log;
        EXPECT_EQ(log.find("Posting exception to controller"), std::string::npos) << log;
        EXPECT_EQ(log.find("Agent is running as another user"), std::string::npos) << log;

        // The agent's folder holds the agent build, byte for byte: its programs, the empty file,
        // the files of one block and of a block and a byte, the name outside ASCII.
        size_t compared = 0;
        for (const auto& entry : fs::recursive_directory_iterator(THALGRIM_AGENT_BUILD_TREE)) {
            if (!entry.is_regular_file()) continue;
            const std::string file = fs::relative(entry.path(), THALGRIM_AGENT_BUILD_TREE).generic_string();
            EXPECT_TRUE(fs::exists(road.Native(kAgentFolder) + "/" + file)) << file;
            EXPECT_EQ(ReadText(road.Native(kAgentFolder) + "/" + file), ReadText(entry.path().string())) << file;
            ++compared;
        }
        EXPECT_GE(compared, 6u);
        // The setup asked the patch service for its own versions once, never for its CDNs.
        size_t setupVersions = 0;
        for (const std::string& request : road.PatchService().Requests()) {
            setupVersions += request.rfind("GET /bts/versions ", 0) == 0;
            EXPECT_TRUE(request.find(" /bts/") == std::string::npos || request.rfind("GET /bts/versions ", 0) == 0) << request;
        }
        EXPECT_EQ(setupVersions, 1u);
    // The agent's product configuration came from the content server, at the CDN row's
    // configuration path, before any of the agent's content.
    if (!agentInstalled) {
        const std::vector<std::string> content = road.ContentRequests();
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content[0], "GET /tpr/agent/config/" + builder::KeyPath(road.AgentBuild().productConfigKey) + " HTTP/1.1");
    }
        // The platform application ran once, with exactly the launched list.
        const auto records = thalgrim::testing::ReadEchoRecords(road.Prefix() + "/argv-echo.log");
        ASSERT_EQ(records.size(), 1u);
        std::string argv;
        for (const std::string& argument : records[0].arguments) argv += (argv.empty() ? "" : " ") + argument;
        EXPECT_EQ(argv, launched);
        // Started as the desktop user: an elevated setup passes its rights on to nobody.
        EXPECT_FALSE(records[0].elevated);

        // The agent was asked for the feedback opt-in and followed through its self-update, and got
        // the registration's instructions: the patch service's "patch" URL and the product code.
        bool optedIn = false, registered = false;
        size_t agentPolls = 0;
        for (const auto& request : thalgrim::agent_stand_in::JournalRequests(thalgrim::agent_stand_in::ReadJournal())) {
            optedIn |= request.method == "POST" && request.path == "/agent" && request.body.find("\"opt_in_feedback\" : true") != std::string::npos;
            agentPolls += request.method == "GET" && request.path == "/agent";
            registered |= request.method == "POST" && request.path == "/register" &&
                          request.body.find(std::string("\"instructions_patch_url\" : \"http://us.") + THALGRIM_PATCH_HOST_SUFFIX +
                                            ":1119/patch\"") != std::string::npos &&
                          request.body.find("\"instructions_product\" : \"Qdp\"") != std::string::npos;
        }
        EXPECT_TRUE(optedIn);
        EXPECT_GE(agentPolls, 2u);
        EXPECT_TRUE(registered);
    }
}

// The analytics of a whole first install, at the endpoints the program has built in answered by
// collectors on the run's own address: the session start, the install step of the install's
// progress and the session stop arrive in that order.
TEST(SetupRoad, AFirstInstallSendsTheSessionStartTheInstallStepAndTheSessionStopInOrder) {
    Road road;
    ROAD_OR_SKIP(road);
    const auto [biHost, biPort] = HostAndPort(THALGRIM_BI_HOST, 3724);
    const auto [mpHost, mpPort] = HostAndPort(THALGRIM_MP_HOST, 80);
    std::unique_ptr<thalgrim::testing::Collector> bi, mp;
    try {
        bi = std::make_unique<thalgrim::testing::Collector>(road.Address(), biPort);
        mp = std::make_unique<thalgrim::testing::Collector>(road.Address(), mpPort);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "cannot listen on ports " << biPort << " and " << mpPort;
    }
    thalgrim::testing::AddHostName(biHost, road.Address());
    thalgrim::testing::AddHostName(mpHost, road.Address());
    ASSERT_TRUE(PrepareTheFirstInstall(road));
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.WaitForTheEnd(), 0);

    const std::vector<std::string> sent = AnalyticsSent(*bi, *mp);
    const std::vector<std::string> expected{
        "SessionGenerate",
        "GA %2Fsetup-start%2F",
        "BootstrapperSession setup-start",
        "BootstrapperInstallReport install-qdra",
        "GA %2Finstall%2Fqdra%2F",
        "GA %2Fsetup-stop%2F",
        "BootstrapperSession setup-stop",
    };
    std::string all;
    for (const auto& line : sent) all += line + "\n";
    EXPECT_EQ(sent, expected) << all << road.Log();
}

// The telemetry base URL given to the run: the downloader's failure of a run whose patch service
// has no versions file for the setup (404) reaches the ingestion service there, over TLS with its
// certificate verified.
TEST(SetupRoad, TelemetryOfARunGoesToTheServiceTheRunWasGiven) {
    thalgrim::testing::HttpPeer telemetry(true);
    telemetry.SetDefault(thalgrim::testing::HttpPeer::Bytes("", 200));
    Road road("net.ca_bundle = " + telemetry.CaPem() + "\n");
    ROAD_OR_SKIP(road);
    fs::remove(road.PatchService().Root() + "/bts/versions");
    SetEnvironmentVariableA("THALGRIM_TELEMETRY_URL", ("https://127.0.0.1:" + std::to_string(telemetry.Port())).c_str());
    const bool started = road.Start();
    SetEnvironmentVariableA("THALGRIM_TELEMETRY_URL", nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(road.CloseTheErrorScreen(), 0);
    const auto received = telemetry.Journal();
    ASSERT_FALSE(received.empty()) << road.Log();
    for (const auto& request : received) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/data");
        EXPECT_EQ(request.Header("User-Agent"), "Bootstrapper1.15.0.2916");
    }
}

// A standard user: the first process restarts the setup elevated once and ends with exit code 0;
// the elevated copy goes the whole road to the launch.
TEST(SetupRoad, AStandardUserRestartsElevatedOnceAndTheElevatedCopyGoesTheWholeRoad) {
    Road road("admin = 0\nelevation_prompt = accept\n");
    ROAD_OR_SKIP(road);
    ASSERT_TRUE(PrepareTheFirstInstall(road));
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.WaitForTheEnd(), 0);
    // The elevated copy: the world's other process of the program, until it ends.
    DWORD elevatedCode = 99;
    ASSERT_TRUE(road.WaitForOtherProcess("Thalgrim-Setup.exe", 45000, elevatedCode));
    EXPECT_EQ(elevatedCode, 0u);

    std::vector<std::string> logs = LogFiles(road.Prefix());
    ASSERT_EQ(logs.size(), 2u);
    std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size() || (a.size() == b.size() && a < b); });
    const std::string first = ReadText(logs[0]), elevated = ReadText(logs[1]);
    EXPECT_EQ(MissingInOrder(first, {"Bootstrapper State: STATE_CHECK_ENVIRONMENT", "Bootstrapper State: STATE_TRIGGER_RESTART",
                                     "Respawning bootstrapper: path=C:\\Users\\tester\\Downloads\\Thalgrim-Setup.exe elevate=1",
                                     "Bootstrapper State: STATE_EXITING"}),
              "")
        << first;
    EXPECT_EQ(MissingInOrder(elevated, {"Found known command line argument: elevated",
                                        "Elevation is unnecessary. The current user is an administrator.",
                                        "Bootstrapper State: STATE_LAUNCH_CLIENT", "Launched C:\\Program Files\\Quendra\\Quendra.exe with args: ",
                                        "Bootstrapper work completed. Shutting down."}),
              "")
        << elevated;
    EXPECT_EQ(elevated.find("Respawning bootstrapper"), std::string::npos) << "restarted once only";
    const auto records = thalgrim::testing::ReadEchoRecords(road.Prefix() + "/argv-echo.log");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].elevated);  // the elevated copy started it as the desktop user
}

// A peer that takes every request and never answers it (until the test ends); the first request
// sets an event, so a test knows the run is waiting there. nginx hands it the requests of one
// location through proxy_pass.
class Hold {
public:
    Hold() : arrived_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        HANDLE arrived = arrived_;
        peer_.SetHandler([arrived](const thalgrim::testing::HttpReceived&, thalgrim::testing::HttpReply& reply) {
            reply.stallBeforeHeadersMs = 120000;  // ends when the peer stops
            SetEvent(arrived);
            return true;
        });
    }
    ~Hold() {
        peer_.Stop();
        CloseHandle(arrived_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // An nginx location (match as nginx writes it: "= /path" or a prefix) passed on to the hold.
    std::string Location(const std::string& match) const {
        return "location " + match + " { proxy_pass http://127.0.0.1:" + std::to_string(peer_.Port()) + "; }";
    }
    bool WaitForRequest(DWORD ms) const { return WaitForSingleObject(arrived_, ms) == WAIT_OBJECT_0; }

private:
    HANDLE arrived_;
    thalgrim::testing::HttpPeer peer_;
};

// The user closes the window while the run waits at one step of the road: the download of the
// setup's versions, of the agent's CDN table, of its blob list (its configuration is not on the
// content server), of its product configuration, of the agent build; the agent's start (it never
// answers); the client update (it never ends); the launch. Each quit ends the run with exit code 0
// at once, without an error screen, an error posted or an error event.
TEST(SetupRoad, AQuitAtAnyStepEndsTheRunAtOnceWithoutAnError) {
    struct Step {
        const char* name;
        std::string patchHold;    // the patch service's location held
        std::string contentHold;  // the content server's location held
        std::string contentConfig;
        bool agentInstalled;
        std::string scenario;     // more of the agent's scenario
        const char* waitLine;     // the log line after which the quit comes (no hold)
    };
    const std::vector<Step> steps{
        {"versions", "= /bts/versions", "", "", false, "", nullptr},
        {"CDN table", "= /agent/cdns", "", "", false, "", nullptr},
        {"blobs", "= /agent/blobs", "", "location /tpr/agent/config/ { return 404; }", false, "", nullptr},
        {"product configuration", "", "/tpr/agent/config/", "", false, "", nullptr},
        {"agent build", "", "/tpr/agent/data/", "", false, "", nullptr},
        {"agent start", "", "", "", true, "silent = 1\n", "Starting agent"},
        {"client update", "", "", "", true, "progress.update = {\"state\":1001,\"progress\":0.1}\n", "Performing client update"},
        {"launch", "", "", "", true, "", "Bootstrapper State: STATE_LAUNCH_CLIENT"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Hold hold;
        Road road("", step.patchHold.empty() ? std::string() : hold.Location(step.patchHold));
        ROAD_OR_SKIP(road);
        const auto [biHost, biPort] = HostAndPort(THALGRIM_BI_HOST, 3724);
        const auto [mpHost, mpPort] = HostAndPort(THALGRIM_MP_HOST, 80);
        std::unique_ptr<thalgrim::testing::Collector> bi, mp;
        try {
            bi = std::make_unique<thalgrim::testing::Collector>(road.Address(), biPort);
            mp = std::make_unique<thalgrim::testing::Collector>(road.Address(), mpPort);
            thalgrim::testing::AddHostName(biHost, road.Address());
            thalgrim::testing::AddHostName(mpHost, road.Address());
        } catch (const std::runtime_error&) {
            bi.reset();  // the events are not seen; the log still is
            mp.reset();
        }
        std::string contentConfig = step.contentConfig;
        if (!step.contentHold.empty()) contentConfig += hold.Location(step.contentHold);
        ASSERT_TRUE(PrepareTheFirstInstall(road, contentConfig, step.scenario));
        if (step.agentInstalled) road.InstallAgent();
        ASSERT_TRUE(road.Start());
        if (step.waitLine)
            ASSERT_TRUE(driver::WaitForLogLine(step.waitLine, 45000)) << road.Log();
        else
            ASSERT_TRUE(hold.WaitForRequest(45000)) << road.Log();
        const auto closed = std::chrono::steady_clock::now();
        road.CloseTheWindow();
        EXPECT_EQ(road.WaitForTheEnd(), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
        EXPECT_LT(took.count(), 1000 + kQuitMarginMs) << road.Log();
        const std::string log = road.Log();
        for (const char* line : {"Posting exception to controller", "Handling exception in state", "UISTATE_RUNNING_ERROR",
                                 "Missing tags in product config", "Error reported by agent"})
            EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
        if (bi && mp) {
            for (const std::string& sent : AnalyticsSent(*bi, *mp)) EXPECT_EQ(sent.find("BootstrapperError"), std::string::npos) << sent;
        }
    }
}

}  // namespace
