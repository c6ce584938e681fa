// `agentcli run --scenario NAME`: the agent client end to end against the stand-in, from a
// shell, in a world of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_test_support.h"
#include "json/reader.h"
#include "testing/command_output.h"

namespace {

using Agent::test_support::AgentWorld;
using thalgrim::agent_stand_in::JournalEntry;

// The exit code stays -1 when the shell's closing line is not found, so a run that broke off
// cannot pass for a success. Has matches a whole line, not a part of one.
struct RunResult {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> lines;
    bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

RunResult RunScenario(const AgentWorld& world, const std::string& name) {
    // The prefix variable puts the program into the test's own world. Error output is merged into
    // the same text, so the tests see both streams.
    const std::string command = "PLATFORM_PREFIX='" + world.Prefix() + "' " + THALGRIM_AGENTCLI +
                                " --setup 'C:\\Setup\\Setup.exe' run --scenario " + name + " 2>&1; echo \"exit=$?\"";
    RunResult result;
    result.output = thalgrim::testing::CommandOutput(command);
    // The shell's last line is the program's exit code.
    const size_t exit = result.output.rfind("exit=");
    // Searched from the end, because the program's own output may contain the same text earlier.
    if (exit != std::string::npos) {
        result.exitCode = std::atoi(result.output.c_str() + exit + 5);
        // Cuts the shell's line off, so that the lines below are the program's alone.
        result.output.resize(exit);
    }
    size_t at = 0;
    while (at < result.output.size()) {
        // A last line without a line feed still counts, and a closing line feed adds no empty
        // line: "a\nb\n" gives "a" and "b".
        size_t end = result.output.find('\n', at);
        if (end == std::string::npos) end = result.output.size();
        result.lines.push_back(result.output.substr(at, end - at));
        at = end + 1;
    }
    return result;
}

// The client's requests after the handshakes, "METHOD PATH".
std::vector<JournalEntry> Sent(const AgentWorld& world) {
    // A handshake carries only the client's process id header, while PrepareRequest adds the
    // authorization, so that header tells the two apart.
    std::vector<JournalEntry> out;
    for (const JournalEntry& entry : world.Requests())
        if (entry.HasHeader("Authorization")) out.push_back(entry);
    return out;
}

std::vector<std::string> Lines(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const JournalEntry& entry : entries) out.push_back(entry.method + " " + entry.path);
    return out;
}

// True when `wanted` appears in `lines` in that order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const std::string& line : wanted) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) return false;
        // Steps past the match, so a line wanted three times must occur three times.
        ++at;
    }
    return true;
}

// Bodies are compared as parsed objects, so their spacing does not matter.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

TEST(AgentCliRun, InstalledClient) {
    AgentWorld world;
    world.InstallAgent();
    const RunResult run = RunScenario(world, "installed-client");
    // Adds the program's whole output to any failure reported below.
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<JournalEntry> sent = Sent(world);
    // Ends the test here when nothing was sent, since front and back need at least one entry.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().method + " " + sent.front().path, "POST /agent");
    EXPECT_EQ(Parse(sent.front().body), Parse("{\"opt_in_feedback\":true}"));
    const std::vector<std::string> lines = Lines(sent);
    // The two sequences are checked apart, so nothing is demanded about the order between them.
    EXPECT_TRUE(InOrder(lines, {"POST /agent", "GET /game", "GET /game/quendra", "POST /version"}));
    EXPECT_TRUE(InOrder(lines, {"GET /agent", "GET /agent", "GET /agent", "POST /update", "POST /gamesession"}));
    // The stop request has to be the very last one: nothing may reach the agent after it.
    EXPECT_EQ(lines.back(), "DELETE /agent");
    const auto launch = std::find_if(sent.begin(), sent.end(), [](const JournalEntry& e) { return e.path == "/gamesession"; });
    ASSERT_NE(launch, sent.end());
    EXPECT_EQ(Parse(launch->body), Parse("{\"uid\":\"quendra\",\"launch_arguments\":[\"-launcher\",\"two words\"]}"));
    // The agent's pid (the one that started and answered) was allowed the foreground.
    uint32_t agentPid = 0;
    // With several starts in the journal the last one wins, as the agent still running at the end.
    for (const JournalEntry& entry : world.Journal())
        if (entry.kind == "start") agentPid = entry.pid;
    // Compares the whole file, so a second grant or one for another process fails as well.
    EXPECT_EQ(thalgrim::agent_stand_in::ReadWholeFile(world.Prefix() + "/user32/foreground_grants.log"),
              "pid=" + std::to_string(agentPid) + "\n");
    // These events may come in any order; only their presence is checked.
    for (const char* event : {"event OnGameList(quendra)", "event OnAllGamesResolved", "event OnGameUpdated(quendra)",
                              "event OnFlagEvent(velmora_update_agent,true)", "event OnOperationStatus(quendra,1,1)",
                              "event OnOperationStatus(quendra,1,0)", "event OnFlagEventDefault(quendra,1.2.3.4)",
                              "event OnOperationStatus(quendra,3,1)"}) {
        EXPECT_TRUE(run.Has(event)) << event;
    }
    EXPECT_FALSE(run.Has("event OnInstallStarted(quendra,false)"));  // the platform's own: dropped
}

TEST(AgentCliRun, NotInstalledRegistersThenInstalls) {
    AgentWorld world;
    world.InstallAgent();
    const RunResult run = RunScenario(world, "not-installed");
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Has("install=true"));
    EXPECT_TRUE(run.Has("second_install=false"));
    // Other events may fall between these, but the install form must be accepted before the
    // version is reported.
    EXPECT_TRUE(InOrder(run.lines, {"event OnValue(quendra,1008)", "event OnOperationStatus(quendra,10,0)",
                                    "event OnInstallFormAccepted(quendra)", "event OnFlagEventDefault(quendra,1.2.3.4)"}));
    // The repeated GET lines are polls of a running job: at least two for the registration and
    // three for the installation, each job being registered or posted before it is polled.
    EXPECT_TRUE(InOrder(Lines(Sent(world)), {"POST /register", "GET /register/j1", "GET /register/j1", "POST /install", "POST /install/j1",
                                             "GET /install/j1", "GET /install/j1", "GET /install/j1"}));
}

// An agent that reports another user's id is still talked to: the run ends with 0 and prints that
// id.
TEST(AgentCliRun, AgentOfAnotherUser) {
    AgentWorld world;
    world.InstallAgent();
    const RunResult run = RunScenario(world, "wrong-user");
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Has("user_id=S-1-5-21-1004336348-1177238915-682003330-4242"));
}

TEST(AgentCliRun, NoAgent) {
    // No agent is installed in this world, so both the handshake and the launch must fail.
    AgentWorld world;
    const RunResult run = RunScenario(world, "no-agent");
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, 0);
    // The whole line must match, so the session is empty.
    EXPECT_TRUE(run.Has("session="));
    // The path is the last place the lookup tried, named although no file is there.
    EXPECT_TRUE(run.Has("event OnError(agent,1,filename=C:\\ProgramData\\Quendra\\Agent\\Agent.exe)"));
    // Searched in the raw output and not by line, so the words may not appear even inside a longer
    // message.
    EXPECT_EQ(run.output.find("opted into beta"), std::string::npos);
    EXPECT_EQ(run.output.find("beta optin failed"), std::string::npos);
}

}  // namespace
