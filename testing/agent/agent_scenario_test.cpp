/*
 * Checks the scenario parser and the journal through their public functions, with texts and
 * records built in place. The tests do not depend on each other; the journal one also goes through
 * a real file in the temporary directory, which it removes before and after.
 */
#include "testing/agent/agent_scenario.h"

#include <gtest/gtest.h>

#include "testing/agent/agent_journal.h"

namespace {

using namespace thalgrim::agent_stand_in;

TEST(AgentScenario, ReadsSettingsAndAnswers) {
    Scenario scenario;
    std::string error;
    // The doubled backslashes leave the escapes for Unescape to decode, not the compiler. The body
    // becomes six bytes: a, blank, b, LF, 0, c.
    ASSERT_TRUE(ParseScenario("# a comment\nversion = 1.2\npid = 77\npid_quoted = 1\nuser_id = other\nhttp = handshake\n"
                              "pipes = plain\nport = 4321\n"
                              "answer = POST /x status=500 delay=20 nul=0 pipe_raw=c800 body=a b\\n\\0c\n"
                              "answer = GET /big size=10 silent\n",
                              scenario, error))
        << error;
    EXPECT_EQ(scenario.version, "1.2");
    EXPECT_EQ(scenario.pid, 77);
    EXPECT_EQ(scenario.http, Scenario::Http::HandshakeOnly);
    EXPECT_EQ(scenario.pipes, Scenario::Pipes::WithoutPort);
    EXPECT_EQ(scenario.port, 4321);
    const Answer* post = scenario.Find("POST", "/x");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->status, 500);
    EXPECT_EQ(post->delayMs, 20u);
    EXPECT_FALSE(post->trailingNul);
    // The length is given because the literal holds a 0 byte, at which the constructor without a
    // length would stop.
    EXPECT_EQ(post->pipeRaw, std::string("\xc8\x00", 2));
    EXPECT_EQ(post->body, std::string("a b\n\0c", 6));
    const Answer* big = scenario.Find("GET", "/big");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big->silent);
    EXPECT_EQ(big->patternSize, 10u);
    EXPECT_EQ(scenario.Find("GET", "/x"), nullptr);
    // The scenario's pid 77 wins, so the 5 passed in must not appear.
    EXPECT_EQ(HandshakeBody(scenario, 5), "{\"version\": \"1.2\", \"pid\": \"77\", \"user_id\": \"other\"}");

    // One text per way to fail: no equals sign, not a number, unknown choice, missing path,
    // unknown attribute, out of range, unknown key. Each gets a fresh Scenario, since parsing does
    // not reset it.
    for (const char* bad : {"version", "pid = x", "http = sometimes", "answer = GET", "answer = GET /a what=1", "port = 70000", "nokey = 1"}) {
        Scenario ignored;
        EXPECT_FALSE(ParseScenario(bad, ignored, error)) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos) << bad;
    }
}

// Several answers of one request are played in turn; the last one stays.
TEST(AgentScenario, AnswersOfOneRequestPlayInTurn) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(ParseScenario("check_token = 1\nanswer = POST /x status=401\nanswer = POST /x status=200\nanswer = GET /x status=404\n",
                              scenario, error))
        << error;
    EXPECT_TRUE(scenario.checkToken);
    // Two POST lines and four requests: indexes 2 and 3 lie past the end and stay on the last
    // line.
    const int32_t expected[] = {401, 200, 200, 200};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_NE(scenario.FindNth("POST", "/x", i), nullptr);
        EXPECT_EQ(scenario.FindNth("POST", "/x", i)->status, expected[i]) << i;
    }
    EXPECT_EQ(scenario.FindNth("GET", "/x", 5)->status, 404);
    EXPECT_EQ(scenario.FindNth("DELETE", "/x", 0), nullptr);
}

TEST(AgentJournal, RecordsSurviveTheirBytes) {
    JournalEntry entry;
    entry.kind = "request";
    entry.transport = "pipe";
    entry.method = "POST";
    entry.path = "/x";
    entry.headers = {{"pid", "1"}, {"Authorization", "a:b\n"}};
    // The body holds a 0 byte and "@3" between line breaks, which looks like the head of a record;
    // a reader has to go by the stored lengths to get past it.
    entry.body = std::string("\0\n@3\n", 5);
    entry.raw = std::string("POST\0/x\0", 8);
    entry.replyStatus = 201;
    entry.replySize = 5;
    entry.replyMd5 = "00ff";
    JournalEntry start;
    start.kind = "start";
    start.pid = 9;
    start.arguments = {"--locale=enUS", ""};
    const std::string path = ::testing::TempDir() + "agent-journal-test.log";
    // AppendJournalEntry adds to an existing file, so one left by an earlier run would spoil the
    // count of two.
    std::remove(path.c_str());
    AppendJournalEntry(start, path);
    AppendJournalEntry(entry, path);
    const auto journal = ReadJournal(path);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].arguments, start.arguments);
    EXPECT_EQ(journal[0].pid, 9u);
    EXPECT_EQ(journal[1].headers, entry.headers);
    EXPECT_EQ(journal[1].Header("AUTHORIZATION"), "a:b\n");
    EXPECT_EQ(journal[1].body, entry.body);
    EXPECT_EQ(journal[1].raw, entry.raw);
    EXPECT_EQ(journal[1].replyStatus, 201);
    EXPECT_EQ(JournalRequests(journal).size(), 1u);
    // A record cut short (a stand-in that ended mid-write) is left out, the ones before it kept.
    const std::string whole = SerializeJournalEntry(entry);
    {
        FILE* out = std::fopen(path.c_str(), "ab");
        std::fwrite(whole.data(), 1, whole.size() / 2, out);
        std::fclose(out);
    }
    EXPECT_EQ(ReadJournal(path).size(), 2u);
    std::remove(path.c_str());
}

}  // namespace
