// The update agent's stand-in, "Agent.exe": serves the agent's protocol on 127.0.0.1 and on its
// named pipes as its scenario says (testing/agent/agent_scenario.h), writes its port file beside
// itself, and journals its start and every request (testing/agent/agent_journal.h). It ends on
// "DELETE /agent" or when its lifetime has passed.
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/testing_http/loopback_http_server.h"
#include "testing/agent/agent_jobs.h"
#include "testing/agent/agent_journal.h"
#include "testing/agent/agent_scenario.h"

namespace {

using namespace thalgrim::agent_stand_in;
using platform::testing_http::Received;
using platform::testing_http::Reply;

// main fills it before a server thread starts and the handlers here only read it, so they take no
// lock for it.
Scenario g_scenario;
// Points to a local of main, which stops the HTTP server and joins the pipe threads before that
// object goes away.
JobEngine* g_jobs = nullptr;
HANDLE g_stop = nullptr;
uint32_t g_pid = 0;

// The reply a request gets: status and body; `silent` when it gets none; `stop` after
// "DELETE /agent".
struct Outcome {
    int32_t status = 404;
    std::string body;
    uint32_t delayMs = 0;
    bool silent = false;
    bool trailingNul = true;
    bool hasPipeRaw = false;
    std::string pipeRaw;
    bool stop = false;
};

// Requests seen per "METHOD PATH" (the HTTP and pipe servers answer on threads of their own).
std::mutex g_countsLock;
std::map<std::string, size_t> g_counts;

bool SameName(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return i == a.size() && b[i] == 0;
}
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
    for (const auto& header : headers)
        if (SameName(header.first, name)) return &header.second;
    return nullptr;
}
bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) { return FindHeader(headers, name) != nullptr; }
std::string Header(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
    const std::string* value = FindHeader(headers, name);
    return value != nullptr ? *value : std::string();
}

// Chooses the reply for HTTP and pipe requests alike, in a fixed order: the token check, an answer
// line, the job engine, then the built-in replies for GET and DELETE on /agent. A GET /agent
// without Authorization is the handshake and skips the first three. It only decides; the callers
// journal, delay and send.
Outcome Decide(const std::string& method, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body) {
    Outcome outcome;
    const bool handshake = method == "GET" && path == "/agent" && !HasHeader(headers, "Authorization");
    const Answer* answer = nullptr;
    if (!handshake) {
        std::lock_guard<std::mutex> guard(g_countsLock);
        // The index is the count before this request, so the first gets 0. Reading and raising it
        // under the lock keeps two threads from taking the same index. The count also rises for a
        // request that the token check then refuses.
        answer = g_scenario.FindNth(method, path, g_counts[method + " " + path]++);
    }
    const std::string token = g_scenario.hasAuthorization ? g_scenario.authorization : std::string(32, '0');
    if (!handshake && g_scenario.checkToken && Header(headers, "Authorization") != token) {
        outcome.status = 401;
        outcome.body = "{}";
    } else if (answer != nullptr) {
        outcome.status = answer->status;
        outcome.body = answer->patternSize != 0 ? PatternBody(answer->patternSize) : answer->body;
        outcome.delayMs = answer->delayMs;
        outcome.silent = answer->silent;
        outcome.trailingNul = answer->trailingNul;
        outcome.hasPipeRaw = answer->hasPipeRaw;
        outcome.pipeRaw = answer->pipeRaw;
    } else if (!handshake && g_jobs->Answer(method, path, body, HandshakeBody(g_scenario, g_pid), outcome.status, outcome.body)) {
        // the job engine's answer
    } else if (method == "GET" && path == "/agent") {
        outcome.status = g_scenario.handshakeStatus;
        outcome.body = HandshakeBody(g_scenario, g_pid);
    } else if (method == "DELETE" && path == "/agent") {
        outcome.status = 200;
        outcome.body = "{}";
    }
    outcome.stop = method == "DELETE" && path == "/agent";
    return outcome;
}

// Decide runs before the HTTP mode is looked at, so requests that go unanswered are counted and
// journaled too. Their records keep status, size and digest at the defaults.
bool AnswerHttp(const Received& request, Reply& reply) {
    JournalEntry entry;
    entry.kind = "request";
    entry.transport = "http";
    entry.method = request.method;
    entry.path = request.target;
    entry.headers = request.headers;
    entry.body = request.body;
    Outcome outcome = Decide(request.method, request.target, request.headers, request.body);
    const bool handshake = request.method == "GET" && request.target == "/agent";
    if (g_scenario.http == Scenario::Http::HandshakeOnly && !handshake) {
        reply.closeWithoutReply = true;
        outcome.silent = true;
        // DELETE /agent is turned away like the rest in this mode and must not end the process.
        outcome.stop = false;
    } else if (outcome.silent || g_scenario.silent) {
        // Stalling for the whole lifetime holds the connection open, so the client sees neither a
        // reply nor a close.
        reply.stallBeforeHeadersMs = g_scenario.lifetimeMs;
        reply.closeWithoutReply = false;
        outcome.silent = true;
    } else {
        reply.status = outcome.status;
        reply.body = outcome.body;
        reply.stallBeforeHeadersMs = outcome.delayMs;
        entry.replyStatus = outcome.status;
        entry.replySize = outcome.body.size();
        entry.replyMd5 = Md5Hex(outcome.body);
    }
    // Written before the reply goes out and before g_stop lets main shut down, so whoever has the
    // reply can already find the record.
    AppendJournalEntry(entry);
    if (outcome.stop) SetEvent(g_stop);
    return true;
}

// The pipe request message: method, 0, path, 0, "key:value\n" lines, 0, body, 0.
void ParsePipeRequest(const std::string& raw, JournalEntry& entry) {
    // Example: "GET", 0, "/agent", 0, "pid:1\n", 0, 0 has its zeros at 3, 10, 17 and 18. The size
    // is 19, so the body starts at 18 with length 19 - 17 - 2 = 0. A message cut short leaves the
    // later fields empty.
    const size_t methodEnd = raw.find('\0');
    if (methodEnd == std::string::npos) return;
    entry.method = raw.substr(0, methodEnd);
    const size_t pathEnd = raw.find('\0', methodEnd + 1);
    if (pathEnd == std::string::npos) return;
    entry.path = raw.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    const size_t headersEnd = raw.find('\0', pathEnd + 1);
    if (headersEnd == std::string::npos) return;
    const std::string headers = raw.substr(pathEnd + 1, headersEnd - pathEnd - 1);
    for (size_t at = 0; at < headers.size();) {
        size_t end = headers.find('\n', at);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) entry.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        at = end + 1;
    }
    // Drops the last byte as the closing 0, so zeros inside the body survive. The size check keeps
    // the length from wrapping below 0 when nothing follows the headers.
    if (raw.size() > headersEnd + 1) entry.body = raw.substr(headersEnd + 1, raw.size() - headersEnd - 2);
}

// Serves one pipe name, one client at a time, until the pipe is cancelled.
void ServePipe(HANDLE pipe, std::string name) {
    for (;;) {
        // A client may connect before this call; ConnectNamedPipe then fails with
        // ERROR_PIPE_CONNECTED, which is as good as success. Any other failure, such as the cancel
        // from main, ends the thread.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        std::string raw;
        std::vector<char> buffer(65536);
        for (;;) {
            DWORD got = 0;
            const BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
            if (!ok && GetLastError() != ERROR_MORE_DATA) {
                if (GetLastError() == ERROR_OPERATION_ABORTED) return;
                break;  // the client has gone
            }
            raw.append(buffer.data(), got);
            // ERROR_MORE_DATA means the message is longer than the buffer: 100000 bytes come as
            // 65536 and then 34464, and only the read that succeeds completes it.
            if (!ok) continue;
            JournalEntry entry;
            entry.kind = "request";
            entry.transport = "pipe";
            entry.pipeName = name;
            entry.raw = raw;
            ParsePipeRequest(raw, entry);
            const Outcome outcome = Decide(entry.method, entry.path, entry.headers, entry.body);
            std::string reply;
            if (!outcome.silent) {
                if (outcome.hasPipeRaw) {
                    reply = outcome.pipeRaw;
                } else {
                    const uint32_t status = static_cast<uint32_t>(outcome.status);
                    // The status goes first as four bytes, lowest first: 200 becomes C8 00 00 00.
                    for (int shift = 0; shift < 32; shift += 8) reply += static_cast<char>((status >> shift) & 0xFF);
                    reply += outcome.body;
                    if (outcome.trailingNul) reply += '\0';
                }
                entry.replyStatus = outcome.status;
                entry.replySize = outcome.body.size();
                entry.replyMd5 = Md5Hex(outcome.body);
            }
            AppendJournalEntry(entry);
            raw.clear();
            if (outcome.silent) {
                // Keeps the pipe open and unanswered until the stop or the timeout. The thread
                // then ends, so this name serves no further request after a silent answer.
                WaitForSingleObject(g_stop, g_scenario.lifetimeMs);
                return;
            }
            // Waiting on g_stop in place of a sleep lets a shutdown cut the delay short.
            if (outcome.delayMs) WaitForSingleObject(g_stop, outcome.delayMs);
            DWORD put = 0;
            if (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr)) break;
            // Set after the write, so that the answer to DELETE /agent is written before main
            // begins to cancel.
            if (outcome.stop) SetEvent(g_stop);
        }
        DisconnectNamedPipe(pipe);
    }
}

// The drive letter and colon give way to the pipe prefix: C:\dir\Agent.exe with port 1120 becomes
// \\.\pipe\dir\Agent.exe.1120.pipe.
std::string PipeName(const std::string& windowsPath, int port, bool withPort) {
    std::string name = windowsPath;
    if (withPort) name += "." + std::to_string(port);
    name.replace(0, 2, "\\\\.\\pipe");
    return name + ".pipe";
}

}  // namespace

int main(int argc, char** argv) {
    g_pid = GetCurrentProcessId();
    // Manual reset: once set it stays set, so main and the pipe threads waiting on it are all
    // released.
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    JournalEntry start;
    start.kind = "start";
    start.pid = g_pid;
    for (int i = 1; i < argc; ++i) start.arguments.push_back(argv[i]);
    // Done before the scenario is read, so a start that fails on a bad scenario is recorded too.
    AppendJournalEntry(start);

    std::string error;
    // An unreadable file gives an empty text, which parses to the defaults.
    const std::string scenarioText = ReadWholeFile(ScenarioPath());
    if (!ParseScenario(scenarioText, g_scenario, error)) {
        std::fprintf(stderr, "Agent stand-in: %s\n", error.c_str());
        return 2;
    }
    JobEngine jobs(g_scenario);
    g_jobs = &jobs;

    WCHAR module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    const std::string windowsPath = platform::WideToUtf8(module);

    platform::testing_http::LoopbackHttpServer server;
    // With HTTP off this number only goes into the pipe name and the port file. Otherwise the
    // server's real port replaces it below, which has to happen before the names are built.
    int port = g_scenario.port != 0 ? g_scenario.port : 1120;
    if (g_scenario.http != Scenario::Http::Off) {
        server.SetHandler(AnswerHttp);
        if (!(g_scenario.port != 0 ? server.StartAt("127.0.0.1", g_scenario.port) : server.Start())) {
            std::fprintf(stderr, "Agent stand-in: cannot listen\n");
            return 3;
        }
        port = server.Port();
    }

    std::vector<HANDLE> pipes;
    std::vector<std::thread> servers;
    std::vector<std::pair<std::string, bool>> names;
    if (g_scenario.pipes == Scenario::Pipes::Both || g_scenario.pipes == Scenario::Pipes::WithPort) names.emplace_back(PipeName(windowsPath, port, true), true);
    if (g_scenario.pipes == Scenario::Pipes::Both || g_scenario.pipes == Scenario::Pipes::WithoutPort) names.emplace_back(PipeName(windowsPath, port, false), false);
    for (const auto& entry : names) {
        const std::u16string wide = platform::Utf8ToWide(entry.first);
        // Message mode keeps requests apart and makes ReadFile report ERROR_MORE_DATA. With one
        // instance per name, a second process cannot create the same name while this one holds it.
        HANDLE pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                       65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "Agent stand-in: cannot serve %s (%u)\n", entry.first.c_str(), static_cast<unsigned>(GetLastError()));
            return 4;
        }
        pipes.push_back(pipe);
        servers.emplace_back(ServePipe, pipe, entry.first);
    }

    // The port file, beside the executable, written whole before it appears under its name.
    std::string native;
    // Comes after the listener and the pipes exist, so that a client finding the file has
    // something to connect to.
    if (platform::WindowsToNative(module, native)) {
        const size_t dot = native.find_last_of('.');
        const size_t slash = native.find_last_of('/');
        // A dot counts only behind the last slash: /a.b/Agent.exe gives /a.b/Agent.dat, and
        // /a.b/Agent gives the same rather than /a.dat.
        const std::string portFile = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? native.substr(0, dot) : native) + ".dat";
        const std::string temporary = portFile + "." + std::to_string(g_pid);
        if (FILE* out = std::fopen(temporary.c_str(), "wb")) {
            std::fprintf(out, "%d", port);
            std::fclose(out);
            std::rename(temporary.c_str(), portFile.c_str());
        }
    }

    WaitForSingleObject(g_stop, g_scenario.lifetimeMs);
    // After a timeout nobody has set the event, and pipe threads in a silent or delayed answer
    // would wait on.
    SetEvent(g_stop);
    server.Stop();
    for (HANDLE pipe : pipes) CancelIoEx(pipe, nullptr);
    // The aborted pipe calls make ServePipe return. The handles are closed only after the join, so
    // no thread uses a closed one.
    for (std::thread& thread : servers) thread.join();
    for (HANDLE pipe : pipes) CloseHandle(pipe);
    return 0;
}
