// agentcli: the agent client from a shell, for checks by hand and by the tests.
//
//   agentcli [options] COMMAND [ARGS] [--then COMMAND [ARGS]]...
//
// Commands, run in order against one agent server:
//   find                      the agent executable: its path (exit 0), or the last path tried (exit 1)
//   port                      the agent's port, as the client reads it
//   connect                   connects, launching the agent when none answers; prints version=,
//                             pid=, user_id=, session= and port= (exit 1 when no connection is made)
//   send METHOD PATH [BODY]   prepares and sends one request; prints status= and body= (exit 2
//                             when every transport failed)
//   stop                      stops the server: "DELETE /agent" when a connection was made
//   journal                   the agent stand-in's journal of this world, one line per record
//   message METHOD PATH [BODY]  runs one request through the client's request cycle; prints every
//                             error event ("error target=T code=N") and "callback=N" (or
//                             "callback=none" when the agent could not be started)
//   run --scenario NAME       writes the stand-in's scenario NAME, drives an agent manager through
//                             it and prints every listener event as one line ("event ...") and
//                             what the manager's calls answer; exit 1 when an awaited event did
//                             not come:
//                             installed-client  the platform known and loaded: games list, self-
//                                               update, update, launch, shutdown
//                             not-installed     registration, then the install with its form
//                             wrong-user        the agent runs as another user: its user id
//                             no-agent          nothing to launch: the session text and the error
//   parse-record KIND FILE... reads JSON files into the client's records and prints their dump:
//                             game FILE [MERGE...]   a full read, then merges ("changed=" each)
//                             progress FILE...       merges into one progress record
//                             session FILE | form FILE   "ok=" and the record
//                             request FILE           the install request body written from a JSON
//                                                    description of the request's fields
//
// Options:
//   --setup PATH      the setup path the lookup starts from (default: this program's path)
//   --locale L, --session S, --server NAME (default "default")
//   --mode curl|pipe|curl_then_pipe|pipe_then_curl   the server's transport (default curl)
//   --timing-scale F  every wait of the connection times F
//   --no-peer-check   do not check that the process owning the agent's port runs the agent executable
// The application log goes to the standard error stream.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "agent/event_lines.h"
#include "agent/update_agent.h"
#include "agent/agent_launch_exception.h"
#include "agent/agent_messages.h"
#include "agent/agent_server.h"
#include "agent/wire_records.h"
#include "json/member_readers.h"
#include "json/reader.h"
#include "foundation/utf.h"
#include "log/log.h"
#include "testing/agent/agent_journal.h"
#include "testing/agent/agent_scenario.h"

namespace {

class StderrSink : public qdra::log::Sink {
public:
    void WriteLine(const qdra::log::Entry& entry) override {
        const int level = entry.level;
        const char letter = level >= 0 && level < qdra::log::kLevelCount ? qdra::log::kLevelLetters[level] : '?';
        std::fprintf(stderr, "%c [%s] %s\n", letter, entry.source.c_str(), entry.message.c_str());
    }
};

struct Options {
    std::string setup, locale, session, server = "default";
    Transport::Mode mode = Transport::TRANSPORT_CURL;
    double timingScale = 1.0;
    bool peerCheck = true;
};

bool ParseMode(const std::string& text, Transport::Mode& mode) {
    if (text == "curl") mode = Transport::TRANSPORT_CURL;
    else if (text == "pipe") mode = Transport::TRANSPORT_NAMEDPIPE;
    else if (text == "curl_then_pipe") mode = Transport::TRANSPORT_CURL_THEN_NAMEDPIPE;
    else if (text == "pipe_then_curl") mode = Transport::TRANSPORT_NAMEDPIPE_THEN_CURL;
    else return false;
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: agentcli [--setup PATH] [--locale L] [--session S] [--server NAME] [--mode M] "
                         "[--timing-scale F] [--no-peer-check] COMMAND [ARGS] [--then COMMAND [ARGS]]...\n");
    return 64;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

void PrintJournal() {
    for (const auto& entry : thalgrim::agent_stand_in::ReadJournal()) {
        if (entry.kind == "start") {
            std::printf("start pid=%u args=[", entry.pid);
            for (size_t i = 0; i < entry.arguments.size(); ++i) std::printf("%s\"%s\"", i ? "," : "", Printable(entry.arguments[i]).c_str());
            std::printf("]\n");
            continue;
        }
        std::printf("request transport=%s method=%s path=%s", entry.transport.c_str(), Printable(entry.method).c_str(),
                    Printable(entry.path).c_str());
        if (!entry.pipeName.empty()) std::printf(" pipe=%s", Printable(entry.pipeName).c_str());
        for (const auto& [name, value] : entry.headers) std::printf(" header=\"%s: %s\"", Printable(name).c_str(), Printable(value).c_str());
        std::printf(" body=\"%s\"", Printable(entry.body).c_str());
        if (!entry.raw.empty()) std::printf(" raw=\"%s\"", Printable(entry.raw).c_str());
        std::printf(" reply.status=%d reply.size=%llu reply.md5=%s\n", entry.replyStatus,
                    static_cast<unsigned long long>(entry.replySize), entry.replyMd5.c_str());
    }
}

class PrintingEvents : public Agent::AgentEventRouter {
public:
    void OnError(const Agent::AgentErrorData& error) override {
        std::printf("error target=%s code=%d", Printable(error.target).c_str(), error.code);
        for (const auto& [name, value] : error.details) std::printf(" %s=%s", Printable(name).c_str(), Printable(value).c_str());
        std::printf("\n");
    }
};

bool ReadJsonFile(const std::string& path, json::Object& object) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "agentcli: cannot read %s\n", path.c_str());
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        json::Reader::Read(object, text.str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agentcli: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

int ParseRecord(const std::vector<std::string>& command) {
    if (command.size() < 3) return Usage();
    const std::string& kind = command[1];
    std::vector<json::Object> objects(command.size() - 2);
    for (size_t i = 2; i < command.size(); ++i)
        if (!ReadJsonFile(command[i], objects[i - 2])) return 1;
    if (kind == "game") {
        Agent::ServerData record;
        Agent::ParseServerData(objects[0], record);
        for (size_t i = 1; i < objects.size(); ++i) std::printf("changed=%s\n", Agent::UpdateServerData(objects[i], record) ? "true" : "false");
        std::fputs(Agent::DumpServerData(record).c_str(), stdout);
    } else if (kind == "progress") {
        Agent::InstallProgressInfo record;
        for (const json::Object& object : objects) std::printf("changed=%s\n", Agent::UpdateProgressInfo(object, record) ? "true" : "false");
        std::fputs(Agent::DumpProgressInfo(record).c_str(), stdout);
    } else if (kind == "session") {
        Agent::GameSession session;
        std::printf("ok=%s\n", Agent::ParseGameSession(objects[0], session) ? "true" : "false");
        std::fputs(Agent::DumpGameSession(session).c_str(), stdout);
    } else if (kind == "form") {
        Agent::InstallForm form;
        std::printf("ok=%s\n", Agent::ParseInstallForm(objects[0], form) ? "true" : "false");
        std::fputs(Agent::DumpInstallForm(form).c_str(), stdout);
    } else if (kind == "request") {
        const json::Object& o = objects[0];
        Agent::LocalRequestInfo request;
        json::TryGetString(o, "game_dir", request.gameDir);
        json::TryGetBool(o, "eula", request.eulaAccepted);
        json::TryGetString(o, "primary_language", request.primaryLanguage);
        Agent::GetStringList(o, "languages", request.languages);
        json::TryGetString(o, "selected_locale_audio", request.audioLocale);
        json::TryGetString(o, "selected_locale", request.locale);
        json::TryGetString(o, "shortcut", request.shortcut);
        json::TryGetString(o, "authentication_key", request.authenticationKey);
        json::TryGetBool(o, "finalized", request.finalized);
        int tomeKind = 0;
        json::TryGetInt(o, "tome_kind", tomeKind);
        request.tomeKind = tomeKind;
        json::TryGetString(o, "tome", request.tome);
        std::string body;
        Agent::WriteLocalRequestInfo(request, body);
        std::printf("%s\n", body.c_str());
    } else {
        return Usage();
    }
    return 0;
}

// The install context of agentcli's runs: answers the form with a whole request.
class RunContext : public Agent::InstallContext {
public:
    RunContext(Agent::AgentManager& manager, std::string uid) : manager_(manager), uid_(std::move(uid)) {}
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return uid_; }
    const std::string& GetLocale() override { return locale_; }
    const std::string& GetRegion() override { return region_; }
    Agent::InstallType GetInstallType() override { return Agent::INSTALLTYPE_DISK; }
    void OnInstallRequested() override {}
    void OnInstallForm(const Agent::Scoped<Agent::InstallForm>&) override {
        Agent::Scoped<Agent::LocalRequestInfo> request(new Agent::LocalRequestInfo);
        request->gameDir = "C:\\Games\\Quendra";
        request->eulaAccepted = true;
        request->finalized = true;
        request->primaryLanguage = "enUS";
        manager_.SetLocalRequestInfo(uid_, request);
    }
    void OnInstructionsNeeded() override {}
    void OnInstallFormAccepted() override {}

private:
    Agent::AgentManager& manager_;
    std::string uid_, patchUrl_ = "http://patch.example/quendra", locale_ = "enUS", region_ = "EU";
};

constexpr const char* kPlatformGame =
    "{\"playable\":true,\"update_method\":\"client update\",\"install_dir\":\"C:\\\\Quendra\",\"current_version\":\"1.0.0.0\","
    "\"binaries\":{\"game\":{\"relative_path\":\"Quendra.exe\",\"relative_path_64\":\"\",\"launch_arguments\":[]}}}";

std::string RunScenarioText(const std::string& name) {
    std::string text = "lifetime_ms = 30000\njobs = on\n";
    if (name == "installed-client") {
        text += std::string("game = quendra ") + kPlatformGame + "\ngame = client {}\n";
    } else if (name == "not-installed") {
        // The registration's result names the platform, which the agent does not know yet.
        text += "register_waits = 1\n";
    } else if (name == "wrong-user") {
        text += "user_id = S-1-5-21-1004336348-1177238915-682003330-4242\n";
    } else if (name != "no-agent") {
        return std::string();
    }
    return text;
}

// Waits for an event line; prints what it waited for when it did not come.
bool Await(Agent::EventLog& log, const std::string& line, size_t times = 1) {
    if (log.WaitFor(line, times)) return true;
    std::fprintf(stderr, "agentcli: no %s\n", line.c_str());
    return false;
}

int Run(const Velmora::Lock::RefPtr<Agent::AgentServer>& server, const std::vector<std::string>& command) {
    if (command.size() != 3 || command[1] != "--scenario") return Usage();
    const std::string& name = command[2];
    const std::string scenario = RunScenarioText(name);
    if (scenario.empty()) return Usage();
    if (std::FILE* out = std::fopen(thalgrim::agent_stand_in::ScenarioPath().c_str(), "wb")) {
        std::fwrite(scenario.data(), 1, scenario.size(), out);
        std::fclose(out);
    }
    Agent::EventLog log;
    Agent::EventLineListener listener(log);
    int result = 0;
    {
        Agent::AgentManagerImpl manager(server);
        manager.AddListener(&listener);
        if (name == "no-agent" || name == "wrong-user") {
            std::printf("session=%s\n", manager.GetAgentSession().c_str());
            std::printf("user_id=%s\n", manager.GetAgentUserId().c_str());
        }
        manager.Initialize();
        if (name == "installed-client") {
            bool ok = Await(log, "OnAllGamesResolved") && Await(log, "OnGameUpdated(quendra)");
            manager.UpdateAgent();
            ok = ok && Await(log, "OnFlagEvent(velmora_update_agent,true)");
            manager.UpdateGame(Agent::kPlatformUid, true);
            ok = ok && Await(log, "OnFlagEventDefault(quendra,1.2.3.4)");
            manager.LaunchGame(Agent::kPlatformUid, {"-launcher", "two words"});
            ok = ok && Await(log, "OnOperationStatus(quendra,3,1)");
            result = ok ? 0 : 1;
        } else if (name == "not-installed") {
            manager.SetInstructions(Agent::kPlatformUid, "http://patch.example/quendra", "enUS", "EU", "C:\\Games\\Quendra\\",
                                    Agent::kPlatformUid);
            bool ok = Await(log, "OnValue(quendra,1008)") && Await(log, "OnOperationStatus(quendra,10,0)");
            RunContext context(manager, Agent::kPlatformUid), second(manager, Agent::kPlatformUid);
            std::printf("install=%s\n", Agent::FlagText(manager.InstallGame(&context)));
            std::printf("second_install=%s\n", Agent::FlagText(manager.InstallGame(&second)));
            ok = ok && Await(log, "OnInstallFormAccepted(quendra)") && Await(log, "OnFlagEventDefault(quendra,1.2.3.4)");
            manager.Shutdown();
            manager.RemoveInstallContext(&context);
            result = ok ? 0 : 1;
        } else if (name == "no-agent") {
            // The worker's first exchange (the beta opt-in) meets the same missing agent; its
            // callback never comes.
            std::string path;
            server->State().FindAgentExecutable(path, 520);
            result = Await(log, "OnError(agent,1,filename=" + path + ")", 2) ? 0 : 1;
        }
        manager.Shutdown();
    }
    std::fflush(stderr);
    for (const std::string& line : log.Lines()) std::printf("event %s\n", Printable(line).c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    qdra::log::SinkList::Get()->Add(new StderrSink);
    Options options;
    std::vector<std::vector<std::string>> commands(1);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--then") {
            commands.emplace_back();
        } else if (arg == "--setup" && hasValue) {
            options.setup = argv[++i];
        } else if (arg == "--locale" && hasValue) {
            options.locale = argv[++i];
        } else if (arg == "--session" && hasValue) {
            options.session = argv[++i];
        } else if (arg == "--server" && hasValue) {
            options.server = argv[++i];
        } else if (arg == "--mode" && hasValue) {
            if (!ParseMode(argv[++i], options.mode)) return Usage();
        } else if (arg == "--timing-scale" && hasValue) {
            options.timingScale = std::strtod(argv[++i], nullptr);
            if (!(options.timingScale > 0)) return Usage();
        } else if (arg == "--no-peer-check") {
            options.peerCheck = false;
        } else {
            commands.back().push_back(arg);
        }
    }
    if (commands.front().empty()) return Usage();
    if (options.setup.empty()) {
        WCHAR module[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, module, MAX_PATH);
        options.setup = Velmora::String::Utf16ToUtf8String(reinterpret_cast<const char16_t*>(module), -1);
    }

    Agent::AgentSettings settings;
    settings.timings = settings.timings.Scaled(options.timingScale);
    settings.verifyAgentPeer = options.peerCheck;
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(options.setup, options.locale, options.server, options.mode, options.session, settings));

    int status = 0;
    for (const auto& command : commands) {
        if (command.empty()) return Usage();
        const std::string& name = command[0];
        if (name == "find") {
            std::string path;
            const bool found = server->State().FindAgentExecutable(path, 520);
            std::printf("%s\n", path.c_str());
            if (!found) return 1;
        } else if (name == "port") {
            std::printf("%d\n", server->State().GetAgentPort());
        } else if (name == "connect") {
            try {
                server->Connect();
            } catch (const Agent::AgentLaunchException& e) {
                std::fprintf(stderr, "agentcli: no connection (path '%s', error %d)\n", e.what(), e.LastError());
                return 1;
            }
            std::printf("version=%s\npid=%d\nuser_id=%s\nsession=%s\nport=%u\n", server->GetVersion().c_str(), server->agentPid.load(),
                        server->GetUserId().c_str(), server->GetSession().c_str(), static_cast<unsigned>(server->Port()));
        } else if (name == "send") {
            if (command.size() < 3 || command.size() > 4) return Usage();
            Transport::Request request;
            try {
                server->PrepareRequest(request);
            } catch (const Agent::AgentLaunchException& e) {
                std::fprintf(stderr, "agentcli: no connection (path '%s', error %d)\n", e.what(), e.LastError());
                return 1;
            }
            request.method = command[1].c_str();
            request.path = command[2].c_str();
            if (command.size() == 4) {
                request.body = reinterpret_cast<const unsigned char*>(command[3].data());
                request.bodyLength = static_cast<uint32_t>(command[3].size());
            }
            Transport::Response response;
            const int32_t sent = Transport::Send(request, response);
            if (sent != 1) {
                std::fprintf(stderr, "agentcli: send failed\n");
                return 2;
            }
            std::printf("status=%d\nbody=", response.status);
            std::fwrite(response.body.data(), 1, response.body.size(), stdout);
            std::printf("\n");
        } else if (name == "stop") {
            server->Stop();
        } else if (name == "journal") {
            PrintJournal();
        } else if (name == "run") {
            if (const int result = Run(server, command)) return result;
        } else if (name == "parse-record") {
            if (const int result = ParseRecord(command)) return result;
        } else if (name == "message") {
            if (command.size() < 3 || command.size() > 4) return Usage();
            PrintingEvents events;
            const std::atomic<bool> stopping{false};
            Agent::RequestCycle cycle(&events, server, stopping);
            int result = -1;
            cycle.DispatchMessage(Agent::Scoped<Agent::BaseMessage>(new Agent::SimpleMessage(
                command[2], command[1], command.size() == 4 ? command[3] : std::string(), [&result](int value) { result = value; })));
            if (result < 0) std::printf("callback=none\n");
            else std::printf("callback=%d\n", result);
        } else {
            return Usage();
        }
        std::fflush(stdout);
    }
    return status;
}
