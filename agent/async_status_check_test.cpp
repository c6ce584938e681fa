#include "agent/async_status_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent_launch_exception.h"
#include "agent/agent_server.h"
#include "agent/agent_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "testing/call_points.h"
#include "testing/helper_programs.h"
#include "testing/http_peer.h"

namespace {

using Agent::test_support::AgentProcesses;
using Agent::test_support::AgentWorld;
using Agent::test_support::FastSettings;
using Agent::test_support::SilentAgentSettings;
using Agent::test_support::kAgentWindowsPath;
using Agent::test_support::kPlainSetupPath;

Agent::AsyncStatusCheck::Impl Check(const std::string& setup, const char* session = "") {
    return Agent::AsyncStatusCheck::Impl(setup, "enUS", session, Agent::SERVERKIND_DEFAULT);
}

TEST(AgentLookup, FindsTheAgentInOrderOfPrecedence) {
    const std::string overLong(300, 'x');
    const struct {
        const char* name;
        std::string setup;
        std::string debugFile;               // content of the setup's DEBUG file; empty: none
        std::vector<std::string> agents;     // Agent.exe files present (Windows paths)
        bool found;
        std::string expected;
    } cases[] = {
        {"both keys: agentdir wins", "C:\\Games\\Setup.exe", "qdradir=C:\\Q\r\nagentdir=C:\\A\r\n",
         {"C:\\A\\Agent.exe", "C:\\Q\\Agent\\Agent.exe"}, true, "C:\\A\\Agent.exe"},
        {"qdradir alone", "C:\\Games\\Setup.exe", "# dev\nqdradir=C:\\Q", {"C:\\Q\\Agent\\Agent.exe"}, true, "C:\\Q\\Agent\\Agent.exe"},
        {"agentdir without the exe: beside the setup, qdradir not consulted", "C:\\Games\\Setup.exe",
         "agentdir=C:\\Empty\nqdradir=C:\\Q\n", {"C:\\Q\\Agent\\Agent.exe", "C:\\Games\\Apps\\Quendra\\Agent\\Agent.exe"}, true,
         "C:/Games/Apps/Quendra/Agent/Agent.exe"},
        {"agentdir without the exe: the common application data", "C:\\Games\\Setup.exe", "agentdir=C:\\Empty\n",
         {kAgentWindowsPath}, true, kAgentWindowsPath},
        {"an over-long value counts as absent", "C:\\Games\\Setup.exe", "agentdir=C:\\" + overLong + "\n", {kAgentWindowsPath}, true,
         kAgentWindowsPath},
        {"a setup inside a platform tree", "C:\\Root\\Apps\\Quendra\\Setup\\Setup.exe", "",
         {"C:\\Root\\Apps\\Quendra\\Agent\\Agent.exe", kAgentWindowsPath}, true, "C:/Root/Apps/Quendra/Agent/Agent.exe"},
        {"the tree marker in any case", "C:\\Root\\apps\\QUENDRA\\Setup\\Setup.exe", "",
         {"C:\\Root\\Apps\\Quendra\\Agent\\Agent.exe"}, true, "C:/Root/Apps/Quendra/Agent/Agent.exe"},
        {"a setup path that names no file", "C:\\Nowhere", "", {"C:\\Nowhere\\Apps\\Quendra\\Agent\\Agent.exe"}, true,
         "C:/Nowhere/Apps/Quendra/Agent/Agent.exe"},
        {"nothing found: the last path tried", "C:\\Games\\Setup.exe", "", {}, false, kAgentWindowsPath},
    };
    for (const auto& c : cases) {
        AgentWorld world;
        const std::string setupNative = world.NativePath(c.setup);
        if (c.setup.find('.') != std::string::npos) world.WriteFile(setupNative, "setup");
        if (!c.debugFile.empty()) world.WriteFile(setupNative.substr(0, setupNative.rfind('.')) + ".DEBUG", c.debugFile);
        std::filesystem::create_directories(world.NativePath("C:\\Empty"));
        for (const std::string& agent : c.agents) world.WriteFile(world.NativePath(agent), "agent");
        auto check = Check(c.setup);
        std::string path;
        EXPECT_EQ(check.FindAgentExecutable(path), c.found) << c.name;
        EXPECT_EQ(path, c.expected) << c.name;
    }
}

TEST(AgentLookup, AFolderNamedAgentExeIsNoAgent) {
    AgentWorld world;
    std::filesystem::create_directories(world.NativePath(kAgentWindowsPath));
    std::string path;
    EXPECT_FALSE(Check(kPlainSetupPath).FindAgentExecutable(path));
}

TEST(AgentLookup, SettingValuesRunToTheLineEnd) {
    std::string value;
    EXPECT_TRUE(Agent::FindSettingValue("xagentdir=C:\\A\rmore", "agentdir=", value, 260));
    EXPECT_EQ(value, "C:\\A");
    EXPECT_TRUE(Agent::FindSettingValue("agentdir=", "agentdir=", value, 260));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(Agent::FindSettingValue("AgentDir=C:\\A", "agentdir=", value, 260));  // case matters
    EXPECT_FALSE(Agent::FindSettingValue("agentdir=abcd", "agentdir=", value, 4));      // 4 + 1 > 4
    EXPECT_TRUE(Agent::FindSettingValue("agentdir=abc", "agentdir=", value, 4));
}

TEST(AgentPort, ReadsThePortFileBesideTheAgent) {
    const struct {
        const char* content;  // null: no file
        int32_t port;
    } cases[] = {
        {"  4321\r\n", 4321}, {"  4321\n", 4321}, {"abc", 0}, {nullptr, 1120}, {"", 1120}, {"+80x", 80}, {"-7", -7},
    };
    for (const auto& c : cases) {
        AgentWorld world;
        world.WriteFile(world.NativePath(kAgentWindowsPath), "agent");
        if (c.content) world.WriteFile(world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.dat"), c.content);
        EXPECT_EQ(Check(kPlainSetupPath).GetAgentPort(), c.port) << (c.content ? c.content : "(none)");
    }
    AgentWorld none;  // no agent at all
    EXPECT_EQ(Check(kPlainSetupPath).GetAgentPort(), 1120);
}

TEST(AgentLaunch, StartsTheSignedAgentWithItsArguments) {
    const struct {
        Agent::ServerKind kind;
        std::string locale;
        std::string session;
        std::vector<std::string> arguments;
    } cases[] = {
        {Agent::SERVERKIND_DEFAULT, "enUS", std::string(40, 's'), {"--locale=enUS", "--session=" + std::string(31, 's')}},
        {Agent::SERVERKIND_DEFAULT, "", "", {"--locale="}},
        {Agent::SERVERKIND_BETA, "deDE", "", {"--locale=deDE", "--switcherbeta"}},
        {Agent::SERVERKIND_PTR, "frFR", "x y", {"--locale=frFR", "--session=x y", "--switcherptr"}},
        {Agent::SERVERKIND_RETAIL, "enUS", "", {"--locale=enUS", "--switcherretail"}},
        // A line break would start an argument of its own: the value ends there.
        {Agent::SERVERKIND_DEFAULT, "enUS\n--switcherbeta", "ab\r\n--evil", {"--locale=enUS", "--session=ab"}},
    };
    for (const auto& c : cases) {
        AgentWorld world;
        world.InstallAgent();
        world.Scenario("");
        Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, c.locale, c.session.c_str(), c.kind, FastSettings());
        ASSERT_TRUE(check.Connect()) << c.locale;
        const auto journal = world.Journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal[0].kind, "start");
        EXPECT_EQ(journal[0].arguments, c.arguments) << c.locale;
        EXPECT_EQ(static_cast<uint32_t>(check.agentPid), journal[0].pid);
    }
}

// Swapped by another process of the world at every call of the start that can matter, the calls
// shared in tests of their own.
class AgentLaunchSwappedAtAnyCallOfTheStart : public ::testing::TestWithParam<int> {};

TEST_P(AgentLaunchSwappedAtAnyCallOfTheStart, IsNeverStartedUnsigned) {
    AgentWorld world;
    world.Scenario("lifetime_ms = 50\n");  // each started agent ends by itself soon
    // Every program started as Agent.exe has ended: its journal entry or record is written.
    auto waitForAgents = [] {
        for (DWORD pid : AgentProcesses()) {
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
                EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
                CloseHandle(process);
            }
        }
    };
    const std::u16string target = u"C:\\ProgramData\\Quendra\\Agent\\Agent.exe";
    const std::u16string planted = u"C:\\Planted.exe";
    const std::string agentFolder = world.NativePath("C:\\ProgramData\\Quendra");
    const std::string movedFolders[] = {world.NativePath("C:\\ProgramData\\Quendra\\Moved"),
                                        world.NativePath("C:\\ProgramData\\Moved")};
    size_t starts = 0, signedStarts = 0, refusedSwaps = 0;
    auto countStarts = [&] {
        size_t count = 0;
        for (const auto& entry : world.Journal()) count += entry.kind == "start";
        return count;
    };
    auto prepare = [&] {
        waitForAgents();
        for (const std::string& moved : movedFolders) std::filesystem::remove_all(moved);
        std::filesystem::remove_all(agentFolder);
        world.InstallAgent();
        // The planted program is argv-echo, unsigned: any run of it leaves a record.
        std::filesystem::copy_file(thalgrim::testing::HelperPath("argv-echo"), world.NativePath("C:\\Planted.exe"),
                                   std::filesystem::copy_options::overwrite_existing);
        starts = countStarts();
    };
    bool swapped = false, launched = false, heldAtSwap = false;
    const auto calls = thalgrim::testing::AtEveryCall(
        prepare,
        [&] {
            Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, SilentAgentSettings());
            launched = check.LaunchAgent();
        },
        [&] {
            heldAtSwap = thalgrim::testing::OpenHere(world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.exe"));
            swapped = thalgrim::testing::SwapFromAnotherProcess(
                target, planted,
                {{u"C:\\ProgramData\\Quendra\\Agent", u"C:\\ProgramData\\Quendra\\Moved"},
                 {u"C:\\ProgramData\\Quendra", u"C:\\ProgramData\\Moved"}});
        },
        [&](const thalgrim::testing::CallPoint& point) {
            const std::string where = point.function + " #" + std::to_string(point.occurrence);
            waitForAgents();
            ASSERT_TRUE(thalgrim::testing::ReadEchoRecords().empty()) << "the planted program ran, swapped at " << where;
            const bool started = countStarts() > starts;
            EXPECT_EQ(launched, started) << where;
            thalgrim::testing::ExpectHeldFromTheWindowsSecondCall(point, heldAtSwap, where);
            if (started) ++signedStarts;
            if (point.acted && !swapped) ++refusedSwaps;
            swapped = heldAtSwap = false;
        },
        {thalgrim::testing::HeldStartWindow, static_cast<unsigned>(GetParam()), thalgrim::testing::kSwapParts});
    world.StopAgents();
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(refusedSwaps, 0u) << "the held agent was never refused to another process";
    EXPECT_GT(signedStarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shared, AgentLaunchSwappedAtAnyCallOfTheStart, ::testing::Range(0, thalgrim::testing::kSwapParts),
                         thalgrim::testing::SwapPartName);

// One way of swapping per run of every call point that can matter, each way shared in
// tests of their own.
class AgentLaunchSwappedByAPlainProcess : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(AgentLaunchSwappedByAPlainProcess, TheUnsignedProgramIsNeverStarted) {
    using thalgrim::testing::PlainSwap;
    AgentWorld world;
    world.Scenario("lifetime_ms = 50\n");  // each started agent ends by itself soon
    auto waitForAgents = [] {
        for (DWORD pid : AgentProcesses()) {
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
                EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
                CloseHandle(process);
            }
        }
    };
    const std::string target = world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.exe");
    const std::string planted = world.NativePath("C:\\Planted.exe");
    const std::string quendra = world.NativePath("C:\\ProgramData\\Quendra");
    const std::string programData = world.NativePath("C:\\ProgramData");
    const struct {
        PlainSwap how;
        std::string folder, away;
    } swaps[] = {
        {PlainSwap::kRename, "", ""},
        {PlainSwap::kRewrite, "", ""},
        {PlainSwap::kLink, "", ""},
        {PlainSwap::kFolder, quendra + "/Agent", quendra + "/Moved"},
        {PlainSwap::kFolder, quendra, programData + "/Moved"},
    };
    size_t starts = 0;
    auto countStarts = [&] {
        size_t count = 0;
        for (const auto& entry : world.Journal()) count += entry.kind == "start";
        return count;
    };
    {
        const auto& swap = swaps[std::get<0>(GetParam())];
        const std::string name = "swap " + std::to_string(static_cast<int>(swap.how)) + " " + swap.folder;
        auto prepare = [&] {
            waitForAgents();
            std::filesystem::remove_all(programData + "/Moved");
            std::filesystem::remove_all(programData + "/Moved.decoy");
            std::filesystem::remove_all(quendra);
            world.InstallAgent();
            // The planted program is argv-echo, unsigned: any run of it leaves a record.
            std::filesystem::copy_file(thalgrim::testing::HelperPath("argv-echo"), planted,
                                       std::filesystem::copy_options::overwrite_existing);
            starts = countStarts();
        };
        bool swapped = false, launched = false, heldAtSwap = false;
        size_t signedStarts = 0, swapsDone = 0;
        const auto calls = thalgrim::testing::AtEveryCall(
            prepare,
            [&] {
                Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, SilentAgentSettings());
                launched = check.LaunchAgent();
            },
            [&] {
                heldAtSwap = thalgrim::testing::OpenHere(target);
                swapped = thalgrim::testing::SwapFromPlainProcess(swap.how, target, planted, swap.folder, swap.away);
            },
            [&](const thalgrim::testing::CallPoint& point) {
                const std::string where = name + " at " + point.function + " #" + std::to_string(point.occurrence);
                waitForAgents();
                ASSERT_TRUE(thalgrim::testing::ReadEchoRecords().empty()) << "the planted program ran, " << where;
                const bool started = countStarts() > starts;
                EXPECT_EQ(launched, started) << where;
                EXPECT_EQ(point.acted, swapped) << "the swap itself failed, " << where;
                thalgrim::testing::ExpectHeldFromTheWindowsSecondCall(point, heldAtSwap, where);
                signedStarts += started;
                swapsDone += swapped;
                swapped = heldAtSwap = false;
            },
            {thalgrim::testing::HeldStartWindow, static_cast<unsigned>(std::get<1>(GetParam())), thalgrim::testing::kSwapParts});
        ASSERT_FALSE(calls.empty()) << name;
        EXPECT_GT(swapsDone, 0u) << name;
        EXPECT_GT(signedStarts, 0u) << "the checked agent never started although swapped, " << name;
    }
    world.StopAgents();
}

INSTANTIATE_TEST_SUITE_P(EveryWay, AgentLaunchSwappedByAPlainProcess,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, thalgrim::testing::kSwapParts)),
                         thalgrim::testing::PlainSwapPartName);

TEST(AgentConnect, LaunchesAndGreetsTheAgent) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("version = 7.4.0.9\nuser_id = user-17\nauthorization = " + std::string(32, 'k') + "\nsession = agent-session\n");
    Bootstrapper::test_support::LogCapture log;
    Velmora::Lock::RefPtr<Agent::AgentServer> server(new Agent::AgentServer(
        kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "0123456789012345678901234567890123456789", FastSettings()));
    server->Connect();
    const auto journal = world.Journal();
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0].arguments, (std::vector<std::string>{"--locale=enUS", "--session=0123456789012345678901234567890"}));
    EXPECT_EQ(server->GetVersion(), "7.4.0.9");
    EXPECT_EQ(server->agentPid.load(), static_cast<int32_t>(journal[0].pid));
    EXPECT_EQ(server->GetUserId(), "user-17");
    EXPECT_EQ(server->GetSession(), "agent-session");
    EXPECT_EQ(server->Authorization(), std::string(32, 'k'));
    EXPECT_EQ(server->AgentPath(), kAgentWindowsPath);
    const auto& handshake = journal[1];
    EXPECT_EQ(handshake.transport, "http");
    EXPECT_EQ(handshake.method, "GET");
    EXPECT_EQ(handshake.path, "/agent");
    EXPECT_EQ(handshake.Header("PID"), std::to_string(GetCurrentProcessId()));
    EXPECT_FALSE(handshake.HasHeader("Authorization"));
    EXPECT_EQ(handshake.Header("User-Agent"), "Velmora Web Client");
    // The token is never written to the log.
    EXPECT_EQ(log.Text().find(std::string(32, 'k')), std::string::npos);
}

TEST(AgentConnect, RefusesAnUnsignedAgent) {
    AgentWorld world;
    world.InstallAgent(false);
    world.Scenario("");
    Bootstrapper::test_support::LogCapture log;
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    try {
        server->Connect();
        FAIL() << "connected to an unsigned agent";
    } catch (const Agent::AgentLaunchException& e) {
        EXPECT_EQ(e.Path(), kAgentWindowsPath);
        EXPECT_STREQ(e.what(), kAgentWindowsPath);
        EXPECT_EQ(e.LastError(), 2115);
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("E [Main] Code sign verification failed for Agent, err="), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("E [Main] Agent launch exception, path='") + kAgentWindowsPath + "' error=2115"), std::string::npos) << text;
    EXPECT_TRUE(AgentProcesses().empty());
    EXPECT_TRUE(world.Journal().empty());
    EXPECT_EQ(server->Port(), 0);
    EXPECT_EQ(server->Authorization(), std::string(32, '0'));
}

TEST(AgentConnect, NoAgentAnywhere) {
    AgentWorld world;
    Bootstrapper::test_support::LogCapture log;
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    try {
        server->Connect();
        FAIL() << "connected without an agent";
    } catch (const Agent::AgentLaunchException& e) {
        EXPECT_EQ(e.Path(), kAgentWindowsPath);
        EXPECT_EQ(e.LastError(), 2111);
    }
    EXPECT_NE(log.Text().find("E [Main] No Agent found"), std::string::npos);
    EXPECT_NE(log.Text().find("E [Main] Failed to start Agent"), std::string::npos);
}

TEST(AgentConnect, HandshakeReplies) {
    const struct {
        const char* name;
        std::string scenario;
        bool connects;
        const char* logLine;  // expected when it does not connect
        bool peerCheck;
    } cases[] = {
        {"no user_id, authorization or session", "", true, nullptr, true},
        {"a quoted pid", "pid_quoted = 1\n", true, nullptr, true},
        {"compact, without blanks", "compact = 1\nuser_id = u1\n", true, nullptr, true},
        {"a 32-character version", "version = " + std::string(32, 'v') + "\n", false, "Agent did not provide a version", true},
        {"status 500", "handshake_status = 500\n", false, "Agent init returned status code=500", true},
        {"no pid", "handshake_body = {\"version\": \"7\"}\n", false, "Agent did not provide a pid", true},
        {"a pid of another process", "pid = 1\n", false, "Agent peer check failed, pid=1", true},
        {"a pid of another process, the check off", "pid = 1\n", true, nullptr, false},
    };
    for (const auto& c : cases) {
        AgentWorld world;
        world.InstallAgent();
        world.Scenario(c.scenario);
        Bootstrapper::test_support::LogCapture log;
        Agent::AgentSettings settings = FastSettings();
        // A refused reply is retried for the whole window: a shorter one keeps the table quick
        // while the agent still has time to come up.
        if (!c.connects) settings.timings.retryWindowMs = settings.timings.maxAttemptMs = 2000;
        settings.verifyAgentPeer = c.peerCheck;
        Velmora::Lock::RefPtr<Agent::AgentServer> server(
            new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "mine", settings));
        bool connected = true;
        try {
            server->Connect();
        } catch (const Agent::AgentLaunchException& e) {
            connected = false;
            EXPECT_EQ(e.LastError(), 803) << c.name;
        }
        EXPECT_EQ(connected, c.connects) << c.name << "\n" << log.Text();
        if (c.logLine) { EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << c.name << "\n" << log.Text(); }
        if (!connected) continue;
        EXPECT_EQ(server->GetVersion(), "7.4.0.1") << c.name;
        if (c.peerCheck) { EXPECT_EQ(server->agentPid.load(), static_cast<int32_t>(world.Journal()[0].pid)) << c.name; }
        if (c.scenario.find("user_id") != std::string::npos) {
            EXPECT_EQ(server->GetUserId(), "u1") << c.name;
        }
        EXPECT_EQ(server->GetSession(), "mine") << c.name;  // no session given: the launch's stays
        // Without an authorization the placeholder goes with every request.
        EXPECT_EQ(server->Authorization(), std::string(32, '0')) << c.name;
    }
}

TEST(AgentConnect, SilentAgentFailsWithinTheScaledWindowAndBoundedAttempts) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("silent = 1\n");
    const std::string requests = world.Prefix() + "/requests.log";
    platform::world::Set("wininet.request_log", requests);
    const Agent::AgentSettings settings = SilentAgentSettings();  // 300 ms handshakes and window
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", settings));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(server->Connect(), Agent::AgentLaunchException);
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // About 0.9 s of waiting (first handshake, window, last handshake); unscaled it is 90 s.
    EXPECT_LT(elapsed, std::chrono::seconds(9));

    std::ifstream in(requests);
    std::string line;
    int lines = 0;
    const uint32_t bound = settings.timings.retryWindowMs;
    while (std::getline(in, line)) {
        ++lines;
        const size_t connect = line.find("connect_timeout=");
        const size_t receive = line.find("receive_timeout=");
        ASSERT_NE(connect, std::string::npos) << line;
        ASSERT_NE(receive, std::string::npos) << line;
        const long connectMs = std::stol(line.substr(connect + 16));
        const long receiveMs = std::stol(line.substr(receive + 16));
        EXPECT_GT(connectMs, 0) << line;
        EXPECT_GT(receiveMs, 0) << line;
        EXPECT_LE(connectMs, static_cast<long>(bound)) << line;
        EXPECT_LE(receiveMs, static_cast<long>(bound)) << line;
    }
    EXPECT_GE(lines, 3);  // the first handshake, at least one retry, the last
}

TEST(AgentConnect, StopBeforeAnyConnectionSendsNothing) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("");
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    server->Stop();
    EXPECT_TRUE(world.Journal().empty());
    EXPECT_TRUE(AgentProcesses().empty());
}

TEST(AgentConnect, StopAfterAConnectionEndsTheAgent) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("");
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    server->Connect();
    server->Stop();
    const auto requests = world.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().path, "/agent");
    EXPECT_EQ(requests.back().Header("Authorization"), std::string(32, '0'));
    // Stopped for good: a later connection tries a handshake but never launches again.
    EXPECT_TRUE(server->State().cancelled.load());
}

TEST(AgentConnect, StopEndsAConnectionAttemptWithoutALaunch) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("silent = 1\n");
    // One silent agent runs already: the attempt below waits on its handshake.
    Agent::AsyncStatusCheck::Impl starter(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, SilentAgentSettings());
    ASSERT_TRUE(starter.LaunchAgent());
    Agent::AgentSettings settings;
    settings.timings = settings.timings.Scaled(0.1);  // a 3 s first handshake
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", settings));
    std::atomic<bool> threw{false};
    std::thread connecting([&] {
        try {
            server->Connect();
        } catch (const Agent::AgentLaunchException&) {
            threw = true;
        }
    });
    server->Stop();  // before or during the attempt: either way it ends without a launch
    connecting.join();
    // Given up, not failed: a stop is no launch failure to report.
    EXPECT_FALSE(threw.load());
    EXPECT_FALSE(server->connected.load());
    EXPECT_EQ(AgentProcesses().size(), 1u);
    for (const auto& entry : world.Requests()) EXPECT_NE(entry.method, "DELETE");  // no port was known
}

TEST(AgentConnect, AMovedAgentIsFoundThroughItsPortFile) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("");
    const std::string requests = world.Prefix() + "/requests.log";
    platform::world::Set("wininet.request_log", requests);
    const auto urls = [&] {
        std::ifstream in(requests);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);) found.push_back(line.substr(4, line.find(' ', 4) - 4));
        return found;
    };
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    server->Connect();
    const uint16_t first = server->Port();
    const size_t before = urls().size();
    // The agent goes away and another one takes a new port.
    world.StopAgents();
    server->connected.store(false);
    server->Connect();
    EXPECT_NE(server->Port(), first);
    const std::vector<std::string> after = urls();
    ASSERT_GE(after.size(), before + 2);
    // The next connection first retries the last good URL, then follows the port file.
    EXPECT_EQ(after[before], "http://127.0.0.1:" + std::to_string(first) + "/agent");
    EXPECT_EQ(after.back(), "http://127.0.0.1:" + std::to_string(server->Port()) + "/agent");
}

// A stand-in that runs and has written its port file (a connection to it has been made), and
// its port file then pointed at `port`, where something else listens.
std::string RunAgentAndPointPortFileAt(AgentWorld& world, uint16_t port) {
    world.InstallAgent();
    world.Scenario("pipes = port\n");  // a second stand-in beside it serves pipe names of its own
    Velmora::Lock::RefPtr<Agent::AgentServer> first(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    first->Connect();
    const std::string portFile = world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.dat");
    world.WriteFile(portFile, std::to_string(port));
    return std::to_string(first->agentPid.load());
}

// A plain HTTP server on another port that answers the handshake in the agent's own words and
// names the running agent's process: it is not the agent, and is never told the authorization.
TEST(AgentConnect, AServerThatNamesTheAgentButDoesNotOwnThePortIsRefused) {
    AgentWorld world;
    thalgrim::testing::HttpPeer fake;
    const std::string agentPid = RunAgentAndPointPortFileAt(world, fake.Port());
    fake.Serve("/agent", thalgrim::testing::HttpPeer::Bytes("{\"version\": \"9.9\", \"pid\": " + agentPid +
                                                           ", \"user_id\": \"fake\", \"authorization\": \"" + std::string(32, 'f') + "\"}"));
    fake.SetDefault(thalgrim::testing::HttpPeer::Bytes("{}"));

    Bootstrapper::test_support::LogCapture log;
    Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, FastSettings());
    EXPECT_EQ(check.Handshake(5000), Agent::AsyncStatusCheck::HANDSHAKE_FAILED);
    EXPECT_FALSE(check.connected);
    EXPECT_NE(log.Text().find("E [Main] Agent peer check failed, pid=" + agentPid), std::string::npos) << log.Text();
    ASSERT_EQ(fake.Journal().size(), 1u);

    // A whole connection passes the fake by: the agent it launches writes its own port, and
    // the requests go there.
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    server->Connect();
    EXPECT_NE(server->Port(), fake.Port());
    EXPECT_NE(server->GetUserId(), "fake");
    EXPECT_NE(server->GetVersion(), "9.9");
    Transport::Request request;
    server->PrepareRequest(request);
    request.method = "GET";
    request.path = "/game";
    Transport::Response response;
    EXPECT_EQ(Transport::Send(request, response), 1);
    server->Stop();
    for (const auto& received : fake.Journal()) {
        EXPECT_EQ(received.target, "/agent");
        EXPECT_FALSE(received.HasHeader("Authorization"));
    }
}

// Without the socket table the port's owner is unknown: the peer is refused, not trusted.
TEST(AgentConnect, AnUnreadableSocketTableRefusesThePeer) {
    AgentWorld world;
    world.InstallAgent();
    world.Scenario("");
    Velmora::Lock::RefPtr<Agent::AgentServer> first(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", FastSettings()));
    first->Connect();
    Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, FastSettings());
    platform::faults::Arm("GetExtendedTcpTable", 0, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(check.Handshake(5000), Agent::AsyncStatusCheck::HANDSHAKE_FAILED);
    platform::faults::Clear();
    EXPECT_EQ(check.Handshake(5000), Agent::AsyncStatusCheck::HANDSHAKE_OK);
    EXPECT_EQ(check.agentPid, first->agentPid.load());
}

// A handshake reply beyond its bound is refused whole, not read from its beginning.
TEST(AgentConnect, AHandshakeReplyCutAtItsBoundFails) {
    AgentWorld world;
    thalgrim::testing::HttpPeer fake;
    RunAgentAndPointPortFileAt(world, fake.Port());
    const std::string head = "{\"version\": \"7\", \"pid\": 5, \"pad\": \"";
    fake.Serve("/agent", thalgrim::testing::HttpPeer::Bytes(head + std::string(1u << 20, 'x') + "\", \"authorization\": \"" +
                                                           std::string(32, 'a') + "\"}"));
    Bootstrapper::test_support::LogCapture log;
    Agent::AgentSettings settings = FastSettings();
    settings.verifyAgentPeer = false;  // only the size is judged here
    Agent::AsyncStatusCheck::Impl check(kPlainSetupPath, "enUS", "", Agent::SERVERKIND_DEFAULT, settings);
    EXPECT_EQ(check.Handshake(5000), Agent::AsyncStatusCheck::HANDSHAKE_FAILED);
    EXPECT_FALSE(check.connected);
    EXPECT_STREQ(check.authorization, "");
    EXPECT_NE(log.Text().find("E [Main] Agent init reply larger than 1048576 bytes"), std::string::npos) << log.Text();
}

TEST(AgentConnect, ServerKindsByName) {
    EXPECT_EQ(Agent::ServerKindFromName("BeTa"), Agent::SERVERKIND_BETA);
    EXPECT_EQ(Agent::ServerKindFromName("ptr"), Agent::SERVERKIND_PTR);
    EXPECT_EQ(Agent::ServerKindFromName("Default"), Agent::SERVERKIND_DEFAULT);
    EXPECT_EQ(Agent::ServerKindFromName("live"), Agent::SERVERKIND_RETAIL);
    EXPECT_EQ(Agent::ServerKindFromName(""), Agent::SERVERKIND_RETAIL);
}

TEST(AgentTimings, ScaledKeepsEveryWaitAboveZero) {
    const Agent::AgentTimings scaled = Agent::AgentTimings().Scaled(0.0001);
    EXPECT_EQ(scaled.firstHandshakeMs, 3u);
    EXPECT_EQ(scaled.launchSettleMs, 1u);
    EXPECT_EQ(scaled.retryPauseMs, 1u);
    EXPECT_EQ(Agent::AgentTimings().firstRetryTimeoutMs, 1000u);
    EXPECT_EQ(Agent::AgentTimings().Scaled(1.0).retryWindowMs, 30000u);
}

}  // namespace
