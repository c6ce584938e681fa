/*
 * Drives JobEngine directly, with no network in between, from scenarios written as text. The
 * Engine helper parses a scenario and keeps it together with the engine built on it; Ask sends one
 * request and returns a Reply, whose accessors parse the body when called. The order of requests
 * within a test matters, because each GET of a job moves it one step on and may change which games
 * are known.
 */
#include "testing/agent/agent_jobs.h"

#include <gtest/gtest.h>

#include "json/member_readers.h"
#include "json/reader.h"

namespace {

using namespace thalgrim::agent_stand_in;

// Keeps the body as text, so a test can search it for fragments as well as read single members.
struct Reply {
    int32_t status = 0;
    std::string body;
    json::Object Object() const {
        json::Object object;
        // Nothing is caught here, so an exception from the reader on a malformed body ends the
        // test.
        json::Reader::Read(object, body);
        return object;
    }
    std::string String(const char* name) const {
        std::string value;
        json::TryGetString(Object(), name, value);
        return value;
    }
    int Int(const char* name) const {
        // Starts at -1, a value that none of the tests expect, so a missing member is not taken
        // for a real one.
        int value = -1;
        json::TryGetInt(Object(), name, value);
        return value;
    }
};

class Engine {
public:
    explicit Engine(const std::string& text) {
        std::string error;
        EXPECT_TRUE(ParseScenario(text, scenario_, error)) << error;
        // Built only after parsing, because the engine copies the scenario's games in its
        // constructor.
        engine_ = std::make_unique<JobEngine>(scenario_);
    }
    Reply Ask(const std::string& method, const std::string& path, const std::string& body = std::string()) {
        Reply reply;
        // Expects the engine to handle the request, so a test of a refused one must call Answer
        // itself. The fixed handshake text matters only for GET "/agent".
        EXPECT_TRUE(engine_->Answer(method, path, body, "{\"version\":\"7\",\"pid\":1}", reply.status, reply.body)) << method << " " << path;
        return reply;
    }

private:
    // Declared before engine_ so that it is destroyed after it: the engine holds a reference to
    // this scenario.
    Scenario scenario_;
    std::unique_ptr<JobEngine> engine_;
};

TEST(AgentJobs, OffUnlessTheScenarioSaysSo) {
    Scenario scenario;
    JobEngine engine(scenario);
    int32_t status = 0;
    std::string body;
    // A scenario that was never parsed leaves the jobs off, and Answer returns before it looks at
    // the path.
    EXPECT_FALSE(engine.Answer("GET", "/game", "", "{}", status, body));
}

TEST(AgentJobs, InstallFormThenProgressUntilComplete) {
    Engine engine("jobs = on\ngame = quendra {\"playable\":true}\nprogress.install = {\"state\":1001}\n"
                  "progress.install = {\"state\":1004}\n");
    // The uid ties the job to its game, which is what lists it under the game's "operations".
    const Reply create = engine.Ask("POST", "/install", "{\"uid\":\"quendra\"}");
    EXPECT_EQ(create.status, 201);
    EXPECT_EQ(create.String("response_uri"), "/install/j1");
    EXPECT_TRUE(create.Object().Find("form") != create.Object().End());
    // The job is listed with its game while it runs.
    EXPECT_NE(engine.Ask("GET", "/game/quendra").body.find("/install/j1"), std::string::npos);
    // Folder and EULA are there but "finalized" is not, so the form comes back; the next request
    // adds it and is accepted.
    EXPECT_EQ(engine.Ask("POST", "/install/j1", "{\"game_dir\":\"C:/G\",\"eula\":true}").status, 201);
    EXPECT_EQ(engine.Ask("POST", "/install/j1", "{\"game_dir\":\"C:/G\",\"eula\":true,\"finalized\":true}").status, 200);
    EXPECT_EQ(engine.Ask("GET", "/install/j1").Int("state"), 1001);
    EXPECT_EQ(engine.Ask("GET", "/install/j1").Int("state"), 1004);
    EXPECT_EQ(engine.Ask("GET", "/install/j1").Int("state"), 1004);  // the last one is sticky
    // The poll that read 1004 cleared the job's uid, so the game no longer lists it, though the
    // job answers until its DELETE.
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").body.find("/install/j1"), std::string::npos);
    EXPECT_EQ(engine.Ask("DELETE", "/install/j1").status, 200);
    EXPECT_EQ(engine.Ask("GET", "/install/j1").status, 404);
    // Jobs are numbered per kind; a DELETE of a game's install resource is no job and is answered.
    EXPECT_EQ(engine.Ask("POST", "/update", "{\"uid\":\"quendra\"}").String("response_uri"), "/update/j1");
    EXPECT_EQ(engine.Ask("DELETE", "/install/quendra").status, 200);
}

// The form shows the folder the request asked for, and the EULA once a request accepted it; a
// finalized request needs no "eula" of its own when the form shows it accepted already.
TEST(AgentJobs, TheFormShowsWhatWasAskedAndAnAcceptedEulaNeedsNoneInTheRequest) {
    // Deliberately has no "eula", so the outcome depends on the form: 201 with the default one,
    // 200 with the one further down.
    const std::string finalized = "{\"game_dir\":\"D:/Picked/Quendra\",\"finalized\":true}";
    {
        Engine engine("jobs = on\n");
        engine.Ask("POST", "/install", "{\"uid\":\"quendra\"}");
        EXPECT_EQ(engine.Ask("POST", "/install/j1", finalized).status, 201) << "the default form's EULA is not accepted";
        const Reply asked =
            engine.Ask("POST", "/install/j1", "{\"game_dir\":\"D:/Picked/Quendra\",\"eula\":true,\"language\":[\"deDE\"]}");
        EXPECT_EQ(asked.status, 201);
        // These searches depend on the JSON writer's spacing around the colon.
        EXPECT_NE(asked.body.find("\"game_dir\" : \"D:/Picked/Quendra\""), std::string::npos) << asked.body;
        EXPECT_NE(asked.body.find("\"eula\" : true"), std::string::npos) << asked.body;
        json::Object form, languages;
        ASSERT_TRUE(json::TryGetObject(asked.Object(), "form", form));
        ASSERT_TRUE(json::TryGetObject(form, "language", languages));
        const auto chosen = languages.Find("language");
        ASSERT_NE(chosen, languages.End());
        const json::Array& list = chosen->element.CastToArray();
        ASSERT_EQ(list.Size(), 1u) << asked.body;
        EXPECT_EQ(list.Begin()->CastToString().Value(), "deDE");
        EXPECT_NE(asked.body.find("\"dirname\" : \"Quendra\""), std::string::npos) << "the rest of the form stays";
    }
    // This form shows the EULA accepted and has no "language" part, so only the folder and
    // "finalized" are left for the request to supply.
    Engine engine(
        "jobs = on\ninstall_form = {\"game_dir\":{\"default\":\"C:\\\\Games\\\\\",\"dirname\":\"Quendra\",\"required_space\":1,"
        "\"game_dir\":\"\",\"error\":0},\"eula\":{\"url\":\"\",\"eula\":true,\"error\":0},\"finalized\":false}\n");
    engine.Ask("POST", "/install", "{\"uid\":\"quendra\"}");
    EXPECT_EQ(engine.Ask("POST", "/install/j1", "{\"finalized\":true}").status, 201) << "no folder yet";
    EXPECT_EQ(engine.Ask("POST", "/install/j1", finalized).status, 200);
}

TEST(AgentJobs, AWithheldInstallStartsLaterAndMakesItsGameKnown) {
    // The complete requests below get 503, 503 and then 200, as withheld_ goes from 0 to 2.
    Engine engine("jobs = on\ninstall_withhold = 2\ninstall_game = quendra {\"playable\":true}\nprogress.install = {\"state\":1004}\n");
    engine.Ask("POST", "/install", "{\"uid\":\"quendra\"}");
    const std::string complete = "{\"game_dir\":\"C:/G\",\"eula\":true,\"finalized\":true}";
    // An incomplete request is answered with the form, and does not count as withheld.
    EXPECT_EQ(engine.Ask("POST", "/install/j1", "{\"game_dir\":\"C:/G\",\"eula\":true}").status, 201);
    EXPECT_EQ(engine.Ask("POST", "/install/j1", complete).status, 503);
    EXPECT_EQ(engine.Ask("POST", "/install/j1", complete).status, 503);
    EXPECT_EQ(engine.Ask("POST", "/install/j1", complete).status, 200);
    // Acceptance alone does not make the game known; the poll that reads 1004 does.
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 404);
    EXPECT_EQ(engine.Ask("GET", "/install/j1").Int("state"), 1004);
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 200);
    EXPECT_NE(engine.Ask("GET", "/game").body.find("/game/quendra"), std::string::npos);
}

TEST(AgentJobs, RegistrationMakesTheGameKnown) {
    Engine engine("jobs = on\nregister_waits = 2\nregister_game = quendra {\"playable\":false}\n");
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 404);
    // The request names no uid, so the job takes "quendra" from the register_game line, and
    // "result_uri" shows it later.
    EXPECT_EQ(engine.Ask("POST", "/register", "{\"instructions_url\":\"x\"}").String("response_uri"), "/register/j1");
    EXPECT_EQ(engine.Ask("GET", "/register/j1").Int("status"), 1008);
    EXPECT_EQ(engine.Ask("GET", "/register/j1").Int("status"), 1008);
    // The third poll: two have been counted, which is no longer below register_waits, so the
    // registration completes.
    const Reply result = engine.Ask("GET", "/register/j1");
    EXPECT_EQ(result.Int("status"), 1009);
    EXPECT_EQ(result.String("result_uri"), "/game/quendra");
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 200);
    EXPECT_NE(engine.Ask("GET", "/game").body.find("/game/quendra"), std::string::npos);
}

TEST(AgentJobs, UninstallForgetsTheGame) {
    // An empty object is enough to make a game known.
    Engine engine("jobs = on\ngame = tgm {}\n");
    EXPECT_EQ(engine.Ask("DELETE", "/game/tgm").String("response_uri"), "/uninstall/j1");
    // A sequence element is sent as it is written, without passing through the JSON writer, so the
    // whole body can be compared.
    EXPECT_EQ(engine.Ask("GET", "/uninstall/j1").body, "{\"uninstall_complete\":false}");
    // The uninstall job exists, but the game stays until a poll reports completion.
    EXPECT_EQ(engine.Ask("GET", "/game/tgm").status, 200);
    EXPECT_EQ(engine.Ask("GET", "/uninstall/j1").body, "{\"uninstall_complete\":true}");
    EXPECT_EQ(engine.Ask("GET", "/game/tgm").status, 404);
    EXPECT_EQ(engine.Ask("DELETE", "/game/tgm").status, 404);
}

TEST(AgentJobs, SelfUpdateIsOneObjectWithTheHandshake) {
    Engine engine("jobs = on\n");
    // No progress.agent line is given, so the default states 1001, 1005 and 1004 follow one
    // another.
    const Reply first = engine.Ask("GET", "/agent");
    EXPECT_EQ(first.String("version"), "7");
    EXPECT_EQ(first.Int("pid"), 1);
    EXPECT_EQ(first.Int("state"), 1001);
    // Uses up the middle element, 1005, so that the next GET reaches 1004.
    engine.Ask("GET", "/agent");
    EXPECT_EQ(engine.Ask("GET", "/agent").Int("state"), 1004);
    EXPECT_EQ(engine.Ask("POST", "/agent", "{\"opt_in_feedback\" : true}").status, 200);
}

}  // namespace

namespace {

TEST(AgentJobs, AFinishedInstallMakesItsGameKnown) {
    // There is no "game" line, so only the end of the install can make "quendra" known. With
    // install_create at 200 the test skips the form and polls at once.
    Engine engine("jobs = on\ninstall_create = 200\nprogress.install = {\"state\":1001}\nprogress.install = {\"state\":1004}\n"
                  "install_game = quendra {\"install_dir\":\"C:\\\\Games\\\\Quendra\"}\n");
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 404);
    const std::string job = engine.Ask("POST", "/install", "{\"uid\":\"quendra\"}").String("response_uri");
    ASSERT_EQ(job, "/install/j1");
    EXPECT_EQ(engine.Ask("GET", job).Int("state"), 1001);
    EXPECT_EQ(engine.Ask("GET", "/game/quendra").status, 404) << "not before the install ends";
    EXPECT_EQ(engine.Ask("GET", job).Int("state"), 1004);
    const Reply game = engine.Ask("GET", "/game/quendra");
    EXPECT_EQ(game.status, 200);
    // The scenario's four backslashes are two in the JSON text and one in the value.
    EXPECT_EQ(game.String("install_dir"), "C:\\Games\\Quendra");
    EXPECT_NE(engine.Ask("GET", "/game").body.find("\"quendra\""), std::string::npos);
}

}  // namespace
