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
#include <cctype>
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
#include "tests/setup_road.h"
#include "tools/content_builder/content_tree.h"
#include "tools/content_builder/table_writer.h"

namespace {

using namespace e2e;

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

// Collectors for the analytics endpoints the program has built in, on the run's own address, their
// host names pointing there; none when their ports cannot be had.
struct RoadAnalytics {
    std::unique_ptr<thalgrim::testing::Collector> bi, mp;
    uint16_t biPort = 0, mpPort = 0;
    explicit RoadAnalytics(const Road& road) {
        const auto [biHost, biAt] = HostAndPort(THALGRIM_BI_HOST, 3724);
        const auto [mpHost, mpAt] = HostAndPort(THALGRIM_MP_HOST, 80);
        biPort = biAt;
        mpPort = mpAt;
        try {
            bi = std::make_unique<thalgrim::testing::Collector>(road.Address(), biPort);
            mp = std::make_unique<thalgrim::testing::Collector>(road.Address(), mpPort);
        } catch (const std::runtime_error&) {
            bi.reset();
            mp.reset();
            return;
        }
        thalgrim::testing::AddHostName(biHost, road.Address());
        thalgrim::testing::AddHostName(mpHost, road.Address());
    }
    bool Listening() const { return bi && mp; }
    std::vector<std::string> Sent() const { return AnalyticsSent(*bi, *mp); }
};

// The analytics of a whole first install, at the endpoints the program has built in answered by
// collectors on the run's own address: the session start, the install step of the install's
// progress and the session stop arrive in that order.
TEST(SetupRoad, AFirstInstallSendsTheSessionStartTheInstallStepAndTheSessionStopInOrder) {
    Road road;
    ROAD_OR_SKIP(road);
    const RoadAnalytics analytics(road);
    if (!analytics.Listening())
        GTEST_SKIP() << "cannot listen on ports " << analytics.biPort << " and " << analytics.mpPort;
    ASSERT_TRUE(PrepareTheFirstInstall(road));
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.WaitForTheEnd(), 0);

    const std::vector<std::string> sent = analytics.Sent();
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
    // The hold as a service of its own ("127.0.0.1:port").
    std::string Host() const { return "127.0.0.1:" + std::to_string(peer_.Port()); }

private:
    HANDLE arrived_;
    thalgrim::testing::HttpPeer peer_;
};

// A proxy configuration script that never ends, served by a peer; the request for it sets an
// event, so a test knows the run has begun to look proxies up with it.
class LoopingScript {
public:
    LoopingScript() : served_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        HANDLE served = served_;
        peer_.SetHandler([served](const thalgrim::testing::HttpReceived&, thalgrim::testing::HttpReply& reply) {
            reply = thalgrim::testing::HttpPeer::Bytes("function FindProxyForURL(url, host) { while (true) {} }");
            SetEvent(served);
            return true;
        });
    }
    ~LoopingScript() {
        peer_.Stop();
        CloseHandle(served_);
    }
    LoopingScript(const LoopingScript&) = delete;
    LoopingScript& operator=(const LoopingScript&) = delete;
    std::string Url() const { return peer_.Url("/proxy.pac"); }
    bool WaitForRequest(DWORD ms) const { return WaitForSingleObject(served_, ms) == WAIT_OBJECT_0; }

private:
    HANDLE served_;
    thalgrim::testing::HttpPeer peer_;
};

// The user's Internet settings name a proxy configuration script.
void UseProxyScript(const std::string& url) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                             0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    const std::u16string wide = platform::Utf8ToWide(url);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                            static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))));
    RegCloseKey(key);
}

// The user's settings name a proxy configuration script that throws: every look-up fails, the
// run goes the whole road without a proxy and its log says why the script gave none.
TEST(SetupRoad, AProxyScriptThatThrowsLeavesTheRunDirectWithAWarningWhy) {
    Road road;
    ROAD_OR_SKIP(road);
    ASSERT_TRUE(PrepareTheFirstInstall(road));
    road.InstallAgent();
    thalgrim::testing::HttpPeer scripts;
    scripts.Serve("/proxy.pac", thalgrim::testing::HttpPeer::Bytes("function FindProxyForURL(url, host) { throw 'no proxy'; }"));
    UseProxyScript(scripts.Url("/proxy.pac"));
    ASSERT_TRUE(road.Start());
    EXPECT_EQ(road.WaitForTheEnd(), 0);
    const std::string log = road.Log();
    EXPECT_EQ(MissingInOrder(log, {"proxy configuration script '" + scripts.Url("/proxy.pac") + "' failed for 'http://",
                                   "We are currently up to date.", "Bootstrapper State: STATE_LAUNCH_CLIENT",
                                   "Bootstrapper work completed. Shutting down."}),
              "")
        << log;
    EXPECT_NE(log.find("error 12166, the script does not run"), std::string::npos) << log;
    EXPECT_EQ(log.find("Posting exception to controller"), std::string::npos) << log;
    // The script was downloaded once for all of the run's look-ups.
    EXPECT_EQ(scripts.Journal().size(), 1u);
}

// The user closes the window while the run waits at one step of the road: the download of the
// setup's versions, of the agent's CDN table, of its blob list (its configuration is not on the
// content server), of its product configuration, of the agent build; the agent's start (it never
// answers); the client update (it never ends); the launch, also while the geo-IP service it asks
// never answers; the proxy look-ups of the versions' download, by a script that never ends and by
// a script whose server never answers. Each quit ends the run with exit code 0
// at once, without an error screen, an error posted or an error event.
struct QuitStep {
    const char* name;
    std::string patchHold;    // the patch service's location held
    std::string contentHold;  // the content server's location held
    std::string contentConfig;
    bool agentInstalled;
    std::string scenario;     // more of the agent's scenario
    const char* waitLine;     // the log line after which the quit comes (no hold)
    bool geoIpHeld = false;   // the geo-IP service is the hold (the quit comes once it is asked)
    enum { kNoScript, kLoopingScript, kHeldScript } proxyScript = kNoScript;  // the settings' script
};

const std::vector<QuitStep>& QuitSteps() {
    static const std::vector<QuitStep> steps{
        {"versions", "= /bts/versions", "", "", false, "", nullptr},
        {"CDN table", "= /agent/cdns", "", "", false, "", nullptr},
        {"blobs", "= /agent/blobs", "", "location /tpr/agent/config/ { return 404; }", false, "", nullptr},
        {"product configuration", "", "/tpr/agent/config/", "", false, "", nullptr},
        {"agent build", "", "/tpr/agent/data/", "", false, "", nullptr},
        {"agent start", "", "", "", true, "silent = 1\n", "Starting agent"},
        {"client update", "", "", "", true, "progress.update = {\"state\":1001,\"progress\":0.1}\n", "Performing client update"},
        {"launch", "", "", "", true, "", "Bootstrapper State: STATE_LAUNCH_CLIENT"},
        {"launch with a geo-IP service that never answers", "", "", "", true, "", "Bootstrapper State: STATE_LAUNCH_CLIENT", true},
        {"versions' proxy by a script that never ends", "", "", "", false, "", nullptr, false, QuitStep::kLoopingScript},
        {"versions' proxy by a script whose server never answers", "", "", "", false, "", nullptr, false, QuitStep::kHeldScript},
    };
    return steps;
}

// Each step a test of its own: a whole run of the setup up to the step and its quit.
class SetupRoadQuit : public ::testing::TestWithParam<size_t> {};

TEST_P(SetupRoadQuit, EndsTheRunAtOnceWithoutAnError) {
    const QuitStep& step = QuitSteps()[GetParam()];
    Hold hold;
    Road road("", step.patchHold.empty() ? std::string() : hold.Location(step.patchHold));
    ROAD_OR_SKIP(road);
    if (step.geoIpHeld) SetEnvironmentVariableA("THALGRIM_GEOIP_HOST", hold.Host().c_str());
    const RoadAnalytics analytics(road);  // without its collectors the events are not seen; the log still is
    std::string contentConfig = step.contentConfig;
    if (!step.contentHold.empty()) contentConfig += hold.Location(step.contentHold);
    ASSERT_TRUE(PrepareTheFirstInstall(road, contentConfig, step.scenario));
    if (step.agentInstalled) road.InstallAgent();
    std::unique_ptr<LoopingScript> looping;
    if (step.proxyScript == QuitStep::kLoopingScript) {
        looping = std::make_unique<LoopingScript>();
        UseProxyScript(looping->Url());
    } else if (step.proxyScript == QuitStep::kHeldScript) {
        UseProxyScript("http://" + hold.Host() + "/proxy.pac");
    }
    ASSERT_TRUE(road.Start());
    if (step.waitLine) {
        ASSERT_TRUE(driver::WaitForLogLine(step.waitLine, 45000)) << road.Log();
    }
    if (looping) {
        ASSERT_TRUE(looping->WaitForRequest(45000)) << road.Log();
    } else if (!step.waitLine || step.geoIpHeld) {
        ASSERT_TRUE(hold.WaitForRequest(45000)) << road.Log();
    }
    // A request may reach its hold before the window is up: the close goes to the window.
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: bootstrap", 45000)) << road.Log();
    const auto closed = std::chrono::steady_clock::now();
    const std::string closeReply = road.CloseTheWindow();
    ASSERT_EQ(closeReply.rfind("ok", 0), 0u) << closeReply;
    EXPECT_EQ(road.WaitForTheEnd(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    EXPECT_LT(took.count(), 1000 + kQuitMarginMs) << road.Log();
    const std::string log = road.Log();
    for (const char* line : {"Posting exception to controller", "Handling exception in state", "UISTATE_RUNNING_ERROR",
                             "Missing tags in product config", "Error reported by agent"})
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    if (analytics.Listening()) {
        for (const std::string& sent : analytics.Sent()) EXPECT_EQ(sent.find("BootstrapperError"), std::string::npos) << sent;
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, SetupRoadQuit, ::testing::Range<size_t>(0, QuitSteps().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // The step's name in words run together, each capitalised.
                             std::string name;
                             bool capital = true;
                             for (const char c : std::string(QuitSteps()[info.param].name)) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     capital = true;
                                     continue;
                                 }
                                 name += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                                 capital = false;
                             }
                             return name;
                         });

}  // namespace
