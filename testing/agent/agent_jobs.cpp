/*
 * Answers requests the way an install agent would, from a scenario and without installing
 * anything. Answer takes method, path and body and fills in a status and a JSON reply; a POST
 * stores a job under its path, and later GETs of that path step through the job's progress
 * sequence. Reaching certain elements changes the list of known games. Answer holds the lock for
 * its whole run, and the private helpers touch the jobs, games and counters without locking, so
 * they must be called from there.
 */
#include "testing/agent/agent_jobs.h"

#include "json/elements.h"
#include "json/exception.h"
#include "json/member_readers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace thalgrim::agent_stand_in {

namespace {

constexpr const char* kDefaultForm =
    "{\"game_dir\":{\"default\":\"C:\\\\Games\\\\\",\"dirname\":\"Quendra\",\"required_space\":123456789,\"game_dir\":\"\",\"error\":0,"
    "\"warning\":0,\"replace_install\":false},"
    "\"language\":{\"list\":[\"enUS\",\"deDE\"],\"default\":[\"enUS\"],\"language\":[],\"error\":0},"
    "\"eula\":{\"url\":\"http://127.0.0.1/eula\",\"eula\":false,\"error\":0},"
    "\"tome_path\":{\"tome_path\":\"\",\"tome_dir\":\"\",\"tome_torrent\":\"\",\"error\":0},"
    "\"finalized\":false}";

// A JSON object text, or an empty object when it is none.
json::Object ReadObject(const std::string& text) {
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const std::exception&) {
        // Drops whatever members were read before the error, so callers see either the whole
        // object or an empty one.
        object.Clear();
    }
    return object;
}

std::string Write(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

std::string UriReply(const std::string& uri) {
    json::Object object;
    object["response_uri"] = json::String(uri);
    return Write(object);
}

// "/<prefix>/<rest>": the rest, or empty.
std::string After(const std::string& path, const std::string& prefix) {
    // The size test is strict: "/game/tgm" after "/game/" gives "tgm", while "/game/" alone gives
    // an empty text, which callers take as no match.
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : std::string();
}

bool EndsJob(const json::Object& element) {
    int state = 0;
    // An element without a readable "state" does not end the job, so a scripted sequence needs
    // 1004 or 1200 for its install or update to leave the game's "operations".
    return json::TryGetInt(element, "state", state) && (state == 1004 || state == 1200);
}

}  // namespace

std::vector<std::string> JobEngine::DefaultSequence(const std::string& kind) {
    if (kind == "install" || kind == "update")
        return {"{\"state\":1001,\"progress\":0.1,\"download_rate\":1000,\"download_remaining\":9000}",
                "{\"state\":1005,\"progress\":0.5}", "{\"state\":1004,\"progress\":1.0,\"playable\":true,\"current_version\":\"1.2.3.4\"}"};
    if (kind == "agent") return {"{\"state\":1001,\"progress\":0.2}", "{\"state\":1005,\"progress\":0.6}", "{\"state\":1004,\"progress\":1.0}"};
    if (kind == "version") return {"{\"state\":1004,\"playable\":true,\"local_version\":\"1.0.0.0\"}"};
    if (kind == "backfill") return {"{\"state\":1009}"};
    if (kind == "gamesession")
        return {"{\"s1\":{\"pid\":4242,\"launch_path\":\"C:\\\\Games\\\\Quendra\\\\game.exe\",\"launch_arguments\":\"\"}}", "{}"};
    if (kind == "uninstall") return {"{\"uninstall_complete\":false}", "{\"uninstall_complete\":true}"};
    // Other kinds still get one element, because NextProgress needs a last element to stay on.
    return {"{}"};
}

// The scenario is kept by reference and must outlive the engine. The games are copied, since
// uninstalls, installs and registrations change the list while the scenario stays as it was.
JobEngine::JobEngine(const Scenario& scenario) : scenario_(scenario), games_(scenario.games) {}

std::string JobEngine::NewJob(const std::string& kind, const std::string& uid) {
    // Numbered per kind: the first install is "/install/j1" whatever else ran before it.
    const std::string path = "/" + kind + "/j" + std::to_string(++nextJob_[kind]);
    // The counter is not lowered by a DELETE: once "/install/j1" is gone, the next install is
    // "/install/j2".
    jobs_[path] = Job{kind, uid, 0};
    return path;
}

std::string JobEngine::NextProgress(Job& job) {
    const auto scripted = scenario_.progress.find(job.kind);
    // A scripted sequence replaces the default one entirely; the two are not merged.
    const std::vector<std::string> sequence = scripted != scenario_.progress.end() ? scripted->second : DefaultSequence(job.kind);
    // With three elements, polls 0, 1 and 2 give each in turn and poll 3 gives index 2 again. The
    // sequence must not be empty, because of the size() - 1.
    const size_t at = job.polls < sequence.size() ? job.polls : sequence.size() - 1;
    ++job.polls;
    return sequence[at];
}

// Builds the object anew for each request, so "operations" follows the jobs as they stand now. An
// empty result means that the uid is unknown; a known game gives at least an empty JSON object,
// even when its text cannot be read.
std::string JobEngine::GameObject(const std::string& uid) {
    for (const auto& [known, text] : games_) {
        if (known != uid) continue;
        json::Object object = ReadObject(text);
        json::Array operations;
        for (const auto& [path, job] : jobs_) {
            if (job.uid != uid || (job.kind != "install" && job.kind != "update")) continue;
            json::Object entry;
            entry[job.kind] = json::String(path);
            operations.Insert(entry);
        }
        if (!operations.Empty()) object["operations"] = operations;
        return Write(object);
    }
    return std::string();
}

// Starts from the scenario's form every time and remembers nothing between requests: a finalized
// request must carry its own "game_dir", even if an earlier request for the same job had one.
std::string JobEngine::FormFor(const std::string& requestBody, bool& accepted) {
    const json::Object request = ReadObject(requestBody);
    bool finalized = false, eula = false;
    std::string gameDir;
    json::TryGetBool(request, "finalized", finalized);
    json::TryGetBool(request, "eula", eula);
    json::TryGetString(request, "game_dir", gameDir);
    json::Object form = ReadObject(scenario_.installForm.empty() ? kDefaultForm : scenario_.installForm);
    // As the agent does, the form shows what it was asked for: the folder it examined, the
    // languages chosen and the EULA once accepted. A form that shows the EULA accepted already is
    // answered without one in the request (the client sends "eula" only to accept it).
    json::Object folder, languages, terms;
    if (!gameDir.empty() && json::TryGetObject(form, "game_dir", folder)) {
        folder["game_dir"] = json::String(gameDir);
        // The part is put back whole, so its other members, such as "dirname", stay in the reply.
        form["game_dir"] = folder;
    }
    const auto chosen = request.Find("language");
    if (chosen != request.End() && json::TryGetObject(form, "language", languages)) {
        languages["language"] = chosen->element;
        form["language"] = languages;
    }
    bool formEula = false;
    if (json::TryGetObject(form, "eula", terms)) {
        json::TryGetBool(terms, "eula", formEula);
        if (eula && !formEula) {
            terms["eula"] = json::Boolean(true);
            form["eula"] = terms;
        }
    }
    // With the default form, a request of only "game_dir" and "finalized" is refused, since
    // neither side has "eula" true; with a form that shows it true, the same request is accepted.
    accepted = finalized && (eula || formEula) && !gameDir.empty();
    json::Object reply;
    reply["form"] = form;
    return Write(reply);
}

// A false result leaves the request to the caller: the engine is off, or "/agent" was asked with
// something other than GET or POST. Otherwise status 200 and "{}" stand until a branch replaces
// them, so a bare "return true" means success with an empty object. Fixed resources are matched
// before the job lookup.
bool JobEngine::Answer(const std::string& method, const std::string& path, const std::string& body, const std::string& handshakeBody,
                       int32_t& status, std::string& reply) {
    if (!scenario_.jobs) return false;
    std::lock_guard<std::mutex> guard(lock_);
    status = 200;
    reply = "{}";
    const json::Object request = ReadObject(body);
    std::string uid;
    json::TryGetString(request, "uid", uid);

    if (path == "/agent") {
        if (method == "GET") {
            // The self-update is followed at the handshake's own resource: one object with both.
            json::Object object = ReadObject(handshakeBody);
            // The self-update is not stored among the jobs. This temporary one carries the
            // position in agentPolls_ into NextProgress and is then dropped.
            Job job{"agent", "", agentPolls_++};
            const json::Object progress = ReadObject(NextProgress(job));
            // Progress members are written last, so they replace handshake members of the same
            // name.
            for (auto it = progress.Begin(); it != progress.End(); ++it) object[it->name] = it->element;
            reply = Write(object);
        }
        return method == "GET" || method == "POST";
    }
    if (path == "/game" && method == "GET") {
        json::Object list;
        for (const auto& entry : games_) {
            json::Object link;
            link["link"] = json::String("/game/" + entry.first);
            list[entry.first] = link;
        }
        reply = Write(list);
        return true;
    }
    if (const std::string game = After(path, "/game/"); !game.empty()) {
        const std::string object = GameObject(game);
        // Tested before the method, so an unknown game is a 404 for every method and a DELETE of
        // it creates no job.
        if (object.empty()) {
            status = 404;
            return true;
        }
        if (method == "GET") reply = object;
        if (method == "DELETE") reply = UriReply(NewJob("uninstall", game));
        return true;
    }
    if (method == "POST" && path == "/install") {
        const std::string job = NewJob("install", uid);
        if (scenario_.installCreateStatus == 201) {
            bool accepted = false;
            // No request fields are passed, so the form comes back as the scenario has it.
            json::Object object = ReadObject(FormFor(std::string(), accepted));
            object["response_uri"] = json::String(job);
            status = 201;
            reply = Write(object);
        } else {
            status = scenario_.installCreateStatus;
            reply = UriReply(job);
        }
        return true;
    }
    for (const char* kind : {"update", "version", "backfill", "gamesession", "register"}) {
        if (method == "POST" && path == std::string("/") + kind) {
            // A register request may come without a uid; it then takes the scenario's, so that
            // "result_uri" can name the game later.
            reply = UriReply(NewJob(kind, uid.empty() && std::string(kind) == "register" ? scenario_.registerGameUid : uid));
            return true;
        }
    }
    if (method == "POST" && path == "/createshortcut") return true;

    const auto found = jobs_.find(path);
    if (found == jobs_.end()) {
        // A DELETE of an install resource that is not a job: the agent forgets the game's install.
        if (method == "DELETE" && !After(path, "/install/").empty()) return true;
        status = 404;
        return true;
    }
    Job& job = found->second;
    if (method == "DELETE") {
        // This ends the life of the element that job refers to, so nothing may use job after it.
        jobs_.erase(found);
        return true;
    }
    if (method == "POST" && job.kind == "install") {
        bool accepted = false;
        const std::string form = FormFor(body, accepted);
        // An incomplete request gets the form and uses up no withheld turn. The count belongs to
        // the whole engine, not to one job: with installWithhold at 2, the first two complete
        // requests get 503 and the third keeps the 200.
        if (!accepted) {
            status = 201;
            reply = form;
        } else if (withheld_ < scenario_.installWithhold) {
            // Busy: the request is complete, but the install does not start yet.
            ++withheld_;
            status = 503;
        }
        return true;
    }
    if (method == "POST" && job.kind == "backfill") return true;  // {"paused": false}
    if (method != "GET") {
        status = 405;
        return true;
    }
    if (job.kind == "register") {
        json::Object object;
        // With registerWaits at 2, polls 0 and 1 answer 1008 and the third poll answers 1009.
        if (static_cast<int32_t>(job.polls++) < scenario_.registerWaits) {
            object["status"] = json::Number(1008);
        } else {
            object["status"] = json::Number(1009);
            object["result_uri"] = json::String("/game/" + job.uid);
            bool known = false;
            for (const auto& entry : games_) known |= entry.first == job.uid;
            if (!known && !scenario_.registerGameUid.empty()) games_.emplace_back(scenario_.registerGameUid, scenario_.registerGameObject);
        }
        reply = Write(object);
        return true;
    }
    // Each GET moves the job one element on, whether or not an install's form was ever accepted.
    reply = NextProgress(job);
    const json::Object element = ReadObject(reply);
    bool complete = false;
    if (job.kind == "uninstall" && json::TryGetBool(element, "uninstall_complete", complete) && complete) {
        // The game goes in the same poll that reports the uninstall complete, not when the DELETE
        // is made.
        std::erase_if(games_, [&job](const auto& entry) { return entry.first == job.uid; });
    }
    if ((job.kind == "install" || job.kind == "update") && EndsJob(element)) {
        // A finished install makes its game known; it is no longer listed with its game.
        if (job.kind == "install" && !scenario_.installGameUid.empty()) {
            bool known = false;
            for (const auto& entry : games_) known |= entry.first == scenario_.installGameUid;
            if (!known) games_.emplace_back(scenario_.installGameUid, scenario_.installGameObject);
        }
        // GameObject matches jobs by uid, so clearing it takes the job out of "operations" while
        // its path still answers polls.
        job.uid.clear();
    }
    return true;
}

}  // namespace thalgrim::agent_stand_in
