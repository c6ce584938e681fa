// The agent stand-in's scenario: what it answers, read from a small text file of the world
// (platform.conf `agent.scenario`, default <prefix>/agent-scenario.txt). One setting per line,
// `key = value`, `#` starts a comment line:
//
//   version = 7.4.0.1          the handshake's "version"
//   pid = self | <number>      the handshake's "pid" (self: the stand-in's own process id)
//   pid_quoted = 1             write the pid as a quoted string
//   user_id = <text>           optional members of the handshake; absent unless set
//   authorization = <text>
//   session = <text>
//   compact = 1                write the handshake without a blank after each colon
//   handshake_status = 500     status of the handshake reply (200)
//   handshake_body = <text>    the handshake reply's body, verbatim (escapes below)
//   http = on | handshake | off   handshake: only GET /agent is answered over HTTP, every other
//                              HTTP request is closed unanswered; off: no HTTP listener
//   pipes = both | port | plain | none   which pipe names are served (with the port, without it)
//   port = 0                   HTTP port (0: a free one), also the port in the pipe name
//   silent = 1                 every HTTP request is read and never answered
//   lifetime_ms = 60000        the stand-in ends by itself after this long
//   check_token = 1            a request other than the handshake whose Authorization is not the
//                              handshake's token (the 32 '0' placeholder without one) gets 401
//   answer = METHOD PATH [status=N] [delay=MS] [silent] [size=N] [nul=0] [pipe_raw=HEX] [body=TEXT]
//                              the reply to one request; body= takes the rest of the line;
//                              several lines of one METHOD PATH answer its requests in turn, the
//                              last one every request after; a GET /agent without Authorization
//                              (the handshake) is answered by the handshake settings, never here;
//                              size=N: N pattern bytes; nul=0: no trailing 0 byte on the pipe;
//                              pipe_raw: the whole pipe reply message, status included
//   jobs = on                  the job engine answers what no answer line names
//                              (testing/agent/agent_jobs.h); its settings, JSON texts as they
//                              stand (no escapes):
//   game = <uid> <json>        a known game and its object
//   progress.<kind> = <json>   one element of a job kind's poll sequence (install, update,
//                              agent, version, backfill, gamesession, uninstall)
//   install_create = 200       the create reply of an install (201: with the form)
//   install_form = <json>      the install form (a default one otherwise)
//   register_waits = <n>       register polls answered {"status":1008} before the result
//   register_game = <uid> <json>   the game a finished registration makes known
//   install_game = <uid> <json>    the game a finished install makes known (the install's uid)
//
// Texts may hold the escapes \n \r \t \0 \\ and \xHH.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace thalgrim::agent_stand_in {

struct Answer {
    std::string method, path;
    int32_t status = 200;
    uint32_t delayMs = 0;
    bool silent = false;
    uint64_t patternSize = 0;
    bool trailingNul = true;
    bool hasPipeRaw = false;
    std::string pipeRaw;
    std::string body;
};

struct Scenario {
    enum class Http { On, HandshakeOnly, Off };
    enum class Pipes { Both, WithPort, WithoutPort, None };

    std::string version = "7.4.0.1";
    int64_t pid = 0;  // 0: self
    bool pidQuoted = false;
    bool compact = false;
    bool hasUserId = false, hasAuthorization = false, hasSession = false;
    std::string userId, authorization, session;
    int32_t handshakeStatus = 200;
    bool hasHandshakeBody = false;
    std::string handshakeBody;
    Http http = Http::On;
    Pipes pipes = Pipes::Both;
    uint16_t port = 0;
    bool silent = false;
    uint32_t lifetimeMs = 60000;
    std::vector<Answer> answers;

    bool checkToken = false;

    // The job engine.
    bool jobs = false;
    std::vector<std::pair<std::string, std::string>> games;  // uid, object text
    std::map<std::string, std::vector<std::string>> progress;
    int32_t installCreateStatus = 201;
    std::string installForm;
    int32_t registerWaits = 1;
    std::string registerGameUid, registerGameObject;
    std::string installGameUid, installGameObject;

    // The rule for a request, or null.
    const Answer* Find(const std::string& method, const std::string& path) const;
    // The rule for the `index`-th request (from 0) of that method and path: the `index`-th line
    // of them, or the last; null when there is none.
    const Answer* FindNth(const std::string& method, const std::string& path, size_t index) const;
};

// False with a message naming the line for a line that does not parse.
bool ParseScenario(const std::string& text, Scenario& out, std::string& error);
// Decodes the escapes of a scenario text.
std::string Unescape(const std::string& text);

// The handshake body the scenario gives, for the stand-in's process id.
std::string HandshakeBody(const Scenario& scenario, uint32_t selfPid);

// Byte i of a size=N body.
inline unsigned char PatternByte(uint64_t i) { return static_cast<unsigned char>((i * 31u + 7u) & 0xFFu); }
std::string PatternBody(uint64_t size);

// Where the world keeps the stand-in's scenario and journal (native paths).
std::string ScenarioPath();
std::string JournalPath();

}  // namespace thalgrim::agent_stand_in
