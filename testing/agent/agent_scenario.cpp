/*
 * Turns scenario text into a Scenario and answers questions about it. ParseScenario reads line by
 * line, hands answer lines to ParseAnswer and puts the line number in front of the message that
 * comes back; it stops at the first line it cannot read. Find and FindNth look rules up in the
 * order they were written, while HandshakeBody and PatternBody build reply bodies. Nothing here
 * counts requests, so the caller has to supply FindNth with the index.
 */
#include "testing/agent/agent_scenario.h"

#include <cstdlib>
#include <sstream>

#include "platform/core/world.h"

namespace thalgrim::agent_stand_in {

namespace {

// The carriage return is in the set so that a file with CRLF line ends parses like one with LF;
// getline removes only the LF.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The number must fill the whole text: for "12x" strtoll stops at the x and the text is refused. A
// number too large for 64 bits is clamped by strtoll and still succeeds. out is written on success
// only.
bool Number(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != 0) return false;
    out = value;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, so "c800" gives C8 00 and an odd length is refused. An empty text
// succeeds with no bytes.
bool Hex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool ParseAnswer(const std::string& value, Answer& answer, std::string& error) {
    std::istringstream words(value);
    if (!(words >> answer.method >> answer.path)) {
        error = "answer needs a method and a path";
        return false;
    }
    std::string word;
    while (words >> word) {
        // The stream stands right behind the word, so getline returns the rest with its leading
        // blank: "body=a b" splits into "body=a" and " b" and joins to "a b" again.
        if (word.rfind("body=", 0) == 0) {
            std::string rest;
            std::getline(words, rest);
            answer.body = Unescape(word.substr(5) + rest);
            break;
        }
        int64_t number = 0;
        const size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string text = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        if (key == "silent" && equals == std::string::npos) {
            answer.silent = true;
        } else if (key == "status" && Number(text, number)) {
            answer.status = static_cast<int32_t>(number);
        } else if (key == "delay" && Number(text, number) && number >= 0) {
            answer.delayMs = static_cast<uint32_t>(number);
        } else if (key == "size" && Number(text, number) && number >= 0) {
            answer.patternSize = static_cast<uint64_t>(number);
        } else if (key == "nul" && Number(text, number)) {
            answer.trailingNul = number != 0;
        } else if (key == "pipe_raw" && Hex(text, answer.pipeRaw)) {
            answer.hasPipeRaw = true;
        } else {
            // A known key with a bad value also lands here, because the conditions above include
            // the parse: status=abc is reported as unknown.
            error = "unknown answer attribute '" + word + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

// A lone backslash at the very end stays as it is. A backslash before a character not listed is
// dropped and the character kept, which is also how a doubled backslash becomes one.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x':
                // i stands on the x, so both digits exist only if i + 2 is inside the text: "\x41"
                // has size 4 and i = 1, and 3 < 4 gives the byte 41. Otherwise \x is kept and
                // reading goes on behind it.
                if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
                    out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
                    i += 2;
                } else {
                    out += "\\x";
                }
                break;
            default: out += next; break;
        }
    }
    return out;
}

const Answer* Scenario::Find(const std::string& method, const std::string& path) const {
    for (const Answer& answer : answers)
        if (answer.method == method && answer.path == path) return &answer;
    return nullptr;
}

const Answer* Scenario::FindNth(const std::string& method, const std::string& path, size_t index) const {
    const Answer* found = nullptr;
    for (const Answer& answer : answers) {
        if (answer.method != method || answer.path != path) continue;
        found = &answer;
        if (index-- == 0) break;
    }
    return found;
}

// out is not reset: a repeated single setting keeps its last value, while answer, game and
// progress lines add up. On failure the lines before the bad one have already been applied. An
// empty text succeeds and changes nothing.
bool ParseScenario(const std::string& text, Scenario& out, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected key = value";
            return false;
        }
        const std::string key = Trim(trimmed.substr(0, equals));
        const std::string value = Trim(trimmed.substr(equals + 1));
        // Branches clear ok to refuse a value, and one check after the chain reports it. Where a
        // number is assigned behind &&, out changes only for an accepted one, and the comma with
        // true keeps an assigned 0 from counting as failure.
        int64_t n = 0;
        bool ok = true;
        // The flag settings compare with a single word, 1 or for jobs on; any other value means
        // off, without an error.
        if (key == "version") out.version = Unescape(value);
        else if (key == "pid") ok = value == "self" ? (out.pid = 0, true) : Number(value, out.pid);
        else if (key == "pid_quoted") out.pidQuoted = value == "1";
        else if (key == "user_id") out.hasUserId = true, out.userId = Unescape(value);
        else if (key == "authorization") out.hasAuthorization = true, out.authorization = Unescape(value);
        else if (key == "session") out.hasSession = true, out.session = Unescape(value);
        else if (key == "compact") out.compact = value == "1";
        else if (key == "handshake_status") ok = Number(value, n) && (out.handshakeStatus = static_cast<int32_t>(n), true);
        else if (key == "handshake_body") out.hasHandshakeBody = true, out.handshakeBody = Unescape(value);
        else if (key == "http") {
            if (value == "on") out.http = Scenario::Http::On;
            else if (value == "handshake") out.http = Scenario::Http::HandshakeOnly;
            else if (value == "off") out.http = Scenario::Http::Off;
            else ok = false;
        } else if (key == "pipes") {
            if (value == "both") out.pipes = Scenario::Pipes::Both;
            else if (value == "port") out.pipes = Scenario::Pipes::WithPort;
            else if (value == "plain") out.pipes = Scenario::Pipes::WithoutPort;
            else if (value == "none") out.pipes = Scenario::Pipes::None;
            else ok = false;
        } else if (key == "port") ok = Number(value, n) && n >= 0 && n <= 65535 && (out.port = static_cast<uint16_t>(n), true);
        else if (key == "silent") out.silent = value == "1";
        else if (key == "check_token") out.checkToken = value == "1";
        else if (key == "lifetime_ms") ok = Number(value, n) && n > 0 && (out.lifetimeMs = static_cast<uint32_t>(n), true);
        else if (key == "jobs") out.jobs = value == "on";
        else if (key == "game" || key == "register_game" || key == "install_game") {
            // The uid ends at the first blank and the JSON text takes the rest, its own blanks
            // included. value is already trimmed, so a blank found here has text on both sides.
            const size_t blank = value.find_first_of(" \t");
            ok = blank != std::string::npos;
            if (ok && key == "game") out.games.emplace_back(value.substr(0, blank), Trim(value.substr(blank)));
            if (ok && key == "register_game") out.registerGameUid = value.substr(0, blank), out.registerGameObject = Trim(value.substr(blank));
            if (ok && key == "install_game") out.installGameUid = value.substr(0, blank), out.installGameObject = Trim(value.substr(blank));
        } else if (key.rfind("progress.", 0) == 0) out.progress[key.substr(9)].push_back(value);
        else if (key == "install_create") ok = Number(value, n) && (out.installCreateStatus = static_cast<int32_t>(n), true);
        else if (key == "install_form") out.installForm = value;
        else if (key == "register_waits") ok = Number(value, n) && n >= 0 && (out.registerWaits = static_cast<int32_t>(n), true);
        else if (key == "answer") {
            Answer answer;
            std::string why;
            if (!ParseAnswer(value, answer, why)) {
                error = "line " + std::to_string(number) + ": " + why;
                return false;
            }
            out.answers.push_back(answer);
        } else {
            error = "line " + std::to_string(number) + ": unknown key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": bad value for '" + key + "'";
            return false;
        }
    }
    return true;
}

// A given handshake_body wins over the other body settings. Otherwise the members come in a fixed
// order, and compact drops the blank after commas as well as after colons.
std::string HandshakeBody(const Scenario& scenario, uint32_t selfPid) {
    if (scenario.hasHandshakeBody) return scenario.handshakeBody;
    const std::string colon = scenario.compact ? ":" : ": ";
    const std::string comma = scenario.compact ? "," : ", ";
    const std::string pid = std::to_string(scenario.pid != 0 ? scenario.pid : static_cast<int64_t>(selfPid));
    std::string body = "{\"version\"" + colon + JsonString(scenario.version);
    body += comma + "\"pid\"" + colon + (scenario.pidQuoted ? "\"" + pid + "\"" : pid);
    if (scenario.hasUserId) body += comma + "\"user_id\"" + colon + JsonString(scenario.userId);
    if (scenario.hasAuthorization) body += comma + "\"authorization\"" + colon + JsonString(scenario.authorization);
    if (scenario.hasSession) body += comma + "\"session\"" + colon + JsonString(scenario.session);
    return body + "}";
}

// The bytes start 7, 38, 69 and wrap at 256: index 8 gives 255 and index 9 gives 286 - 256 = 30.
// As 31 is odd, the pattern repeats only after 256 bytes, so a smaller shift shows in a
// comparison.
std::string PatternBody(uint64_t size) {
    std::string body(size, '\0');
    for (uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>(PatternByte(i));
    return body;
}

std::string ScenarioPath() { return platform::world::Value("agent.scenario", platform::world::Prefix() + "/agent-scenario.txt"); }
std::string JournalPath() { return platform::world::Value("agent.journal", platform::world::Prefix() + "/agent-journal.log"); }

}  // namespace thalgrim::agent_stand_in
