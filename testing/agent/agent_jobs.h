// The agent stand-in's job engine (scenario `jobs = on`): the agent's resources with their
// default answers, and the jobs a POST creates, each polled at its "response_uri" through a
// progress sequence, cancelled with DELETE. What a scripted `answer` line names is answered by
// that line instead, so a scenario plays a fault on one path and the engine everywhere else.
//
//   GET /game                 the known games, {"<uid>":{"link":"/game/<uid>"},...}
//   GET /game/<uid>           the game's object (`game = <uid> <json>`), plus "operations"
//                             [{"install":<job>}] while an install or update job runs; else 404
//   POST /game/<uid>          200 {}
//   DELETE /game/<uid>        an uninstall job of a known game (404 otherwise); the game is
//                             forgotten once its sequence says "uninstall_complete" true
//   POST /install             201 {"response_uri","form"} (`install_create = 200`: 200 at once)
//   POST /install/jN          201 with the form again, showing the request's "game_dir" and
//                             "language" and (once the request had it) "eula" true, until the request has
//                             "finalized" and a "game_dir" and either the request or the form
//                             has "eula" true; then 200 {}, after `install_withhold`
//                             such requests were answered 503 {}; once the job's sequence ends,
//                             `install_game = <uid> <json>` is a known game
//   POST /update, /version, /backfill, /gamesession, /register   a job: 200 {"response_uri"}
//   GET <job>                 the next element of the kind's sequence (`progress.<kind> =
//                             <json>` lines, the last one sticky); a register job answers
//                             {"status":1008} `register_waits` times, then 1009 with the
//                             "result_uri" of `register_game = <uid> <json>`, now a known game
//   DELETE <job>              200 {}; the job is gone (404). Jobs are numbered per kind.
//   DELETE /install/<uid>     200 {}
//   GET /agent (with a token) the handshake's members plus the next of `progress.agent`
//   POST /agent, POST /createshortcut   200 {}
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/agent/agent_scenario.h"

namespace thalgrim::agent_stand_in {

class JobEngine {
public:
    explicit JobEngine(const Scenario& scenario);

    // True when the engine answers the request (status and body set).
    bool Answer(const std::string& method, const std::string& path, const std::string& body, const std::string& handshakeBody,
                int32_t& status, std::string& reply);

    // The kinds' default sequences, for the scenario's documentation and tests.
    static std::vector<std::string> DefaultSequence(const std::string& kind);

private:
    struct Job {
        std::string kind;  // install, update, agent, version, backfill, gamesession, register, uninstall
        std::string uid;
        size_t polls = 0;
    };

    std::string NewJob(const std::string& kind, const std::string& uid);
    std::string NextProgress(Job& job);
    std::string GameObject(const std::string& uid);
    std::string FormFor(const std::string& requestBody, bool& accepted);

    std::mutex lock_;
    const Scenario& scenario_;
    std::vector<std::pair<std::string, std::string>> games_;  // uid, object text
    std::map<std::string, Job> jobs_;                         // by path
    size_t agentPolls_ = 0;
    int32_t withheld_ = 0;
    std::map<std::string, uint32_t> nextJob_;
};

}  // namespace thalgrim::agent_stand_in
