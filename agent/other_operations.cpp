/*
 * Implements the agent jobs other than install: version check, background download, registration,
 * game session, uninstall, removal of the install resource and shortcut. In a run,
 * GetCompletionStatus first says whether there is something to send, the phase picks the request,
 * the reply handler moves the phase and notes change bits, and ReportEvents turns the outcome into
 * events. Jobs that are followed switch to polling with a short policy interval and go back to
 * GetTimeout when they end. Game and progress records are shared with listeners, so a change is
 * made in a copy that then replaces the held record.
 */
#include "agent/other_operations.h"

#include "agent/update_agent.h"
#include "json/exception.h"
#include "json/member_readers.h"
#include "json/writer.h"
#include "log/log.h"

namespace Agent {

namespace {

// The path outlives the request: a literal or a member of the operation.
void SetRequestLine(Transport::Request& request, const char* method, const char* path) {
    request.method = method;
    request.path = path;
    // Clears the body as well, so AttachBody has to come after this call.
    request.body = nullptr;
    request.bodyLength = 0;
}

// The request points into the string, which must not be changed until the request has been sent.
void AttachBody(std::string& body, Transport::Request& request) {
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
}

}  // namespace

// ---- Version check ----

VersionOperation::VersionOperation(const std::string& operationUid, const Scoped<GameData>& gameData, bool create)
    : Operation(operationUid, create, true), game(gameData) {}

// Unlike the base, an idle check is not done: it goes back to the create phase, so each run of the
// policy starts a new check. A game that is not loaded, or whose update method is UPDATE_OTHER, is
// not checked.
int32_t VersionOperation::GetCompletionStatus() {
    const Scoped<ServerData> record = game->GetServerData();
    if (!record->loaded || record->updateMethod == UPDATE_OTHER) return MSG_DONE;
    if (GetPhase() == PHASE_IDLE) SetPhase(PHASE_CREATE);
    return MSG_SEND;
}

void VersionOperation::OnCreateReply(int32_t status, const ParsedData& data) {
    // With another status the phase stays at create, so no polling starts and no address is taken.
    if (status != kStatusOk) return;
    SetPhase(PHASE_POLL);
    SetPolicyInterval(kVersionPollIntervalMs);
    TakeJobUri(data);
}

void VersionOperation::OnPollReply(int32_t, const ParsedData& data) {
    int state = 0;
    // Until the reply carries state 1004 nothing is read from it, and the phase stays at polling.
    if (!json::TryGetInt(data.object, "state", state) || state != 1004) return;
    bool playable = false;
    const bool hasPlayable = json::TryGetBool(data.object, "playable", playable);
    // Only an explicit false raises the flag. A missing "playable" raises nothing, though it
    // counts as false in the comparison with the record below.
    if (hasPlayable && !playable) changes |= NOT_PLAYABLE;
    bool needsRebase = false;
    json::TryGetBool(data.object, "needs_rebase", needsRebase);
    std::string localVersion;
    json::TryGetString(data.object, "local_version", localVersion);
    // The merge publishes a new record and leaves this one alone, so it keeps the values from
    // before the reply.
    const Scoped<ServerData> record = game->GetServerData();
    if (playable != record->playable || needsRebase != record->needsRebase || localVersion != record->localVersion) TriggerGameData(game);
    if (MergeGameRecord(game, data.object)) changes |= GAME;
    MarkCancelled();
    SetPolicyInterval(GetTimeout());
}

void VersionOperation::ReportEvents(AgentEvents* events) {
    if (changes & GAME) events->OnGameUpdated(uid, game);
    // Reads the record after the merge, so the version named is the one the reply may just have
    // brought.
    if (changes & NOT_PLAYABLE) events->OnUpdateAvailable(uid, game->GetServerData()->currentVersion);
}

bool VersionOperation::HandleAgentError(AgentEvents*, const ParsedData&, int32_t code) {
    MarkCancelled();
    // The silent error ends the check until its next hourly run too: with the poll interval left
    // in place, an idle check of a loaded game would ask again five times a second.
    SetPolicyInterval(GetTimeout());
    // True tells the caller that the code was dealt with here; for other codes false leaves the
    // error to the general handling.
    return code == kVersionCheckSilentError;
}

// In the create phase a check is already due and nothing is done. A check being polled is only run
// sooner, and an idle one starts over.
void VersionOperation::Refresh() {
    if (GetPhase() == PHASE_CREATE) return;
    if (GetPhase() == PHASE_IDLE) SetPhase(PHASE_CREATE);
    TriggerPolicy();
}

// ---- Background download ----

BackfillOperation::BackfillOperation(const std::string& operationUid, const Scoped<GameData>& gameData, bool create)
    : Operation(operationUid, create, true), game(gameData), progress(new InstallProgressInfo) {}

// An idle download of a loaded game is turned back to create, so the policy's next run asks the
// agent again instead of ending.
int32_t BackfillOperation::GetCompletionStatus() {
    if (!game->GetServerData()->loaded) return MSG_DONE;
    if (GetPhase() == PHASE_IDLE) SetPhase(PHASE_CREATE);
    return MSG_SEND;
}

void BackfillOperation::BuildCreateRequest(Transport::Request& request) {
    // The error comes from the last progress record. With one set, the request goes to the
    // existing job's uri; with 0, a new job is asked for at the resource.
    if (progress->error != 0) {
        // The job stopped on an impediment: it is asked to go on.
        SetRequestLine(request, "POST", uri.c_str());
        body = "{\"paused\": false}";
    } else {
        SetRequestLine(request, "POST", GetResource());
        json::Object object;
        object["uid"] = json::String(uid);
        object["background_download"] = json::Boolean(backgroundDownload);
        WriteBody(object, body);
    }
    AttachBody(body, request);
}

void BackfillOperation::OnCreateReply(int32_t status, const ParsedData& data) {
    if (status == kStatusOk) {
        SetPhase(PHASE_POLL);
        SetPolicyInterval(kBackfillPollIntervalMs);
        // The answer to a request to go on may lack an address: the uri held from before is then
        // kept, and the job is refused only if that is no agent path either.
        TakeJobUri(data);
    } else {
        TakeResponseUri(data);
    }
    changes |= HANDLED;
}

void BackfillOperation::OnPollReply(int32_t, const ParsedData& data) {
    // Tests the state held from before this reply. It has to come ahead of the copy below:
    // MarkCancelled replaces the progress record, and a copy taken earlier would bring the old
    // previousError back.
    if (progress->state == 1200) MarkCancelled();
    // Listeners may still hold the current record, so the reply is read into a copy.
    Scoped<InstallProgressInfo> next(new InstallProgressInfo(*progress));
    if (UpdateProgressInfo(data.object, *next)) changes |= PROGRESS;
    progress = next;
    if (MergeGameRecord(game, data.object)) changes |= GAME;
    if (progress->state == kBackfillDone) {
        TriggerGameData(game);
        MarkCancelled();
    } else if (progress->state == kBackfillAgain) {
        SetPhase(PHASE_IDLE);  // the interval stays: the next run asks again
    }
}

// Clearing previousError keeps ReportEvents from announcing a resolved error for a job that has
// ended. The interval is set here too, so callers need not do it.
void BackfillOperation::MarkCancelled() {
    Scoped<InstallProgressInfo> next(new InstallProgressInfo(*progress));
    next->previousError = 0;
    progress = next;
    SetPhase(PHASE_IDLE);
    SetPolicyInterval(GetTimeout());
}

void BackfillOperation::ReportEvents(AgentEvents* events) {
    const Scoped<InstallProgressInfo> record = progress;
    OperationStatus activity = ACTIVITY_ACTIVE;
    if (GetPhase() == PHASE_IDLE || GetPhase() == PHASE_CANCEL) activity = paused ? ACTIVITY_PAUSED : ACTIVITY_STOPPED;
    // Status, start and finish are told only when the activity differs from the last one reported;
    // repeated polls of a running job raise none of them. A job in the cancel phase reports its
    // status but not yet its finish.
    if (activity != reportedActivity) {
        reportedActivity = activity;
        events->OnOperationStatus(uid, OPTYPE_BACKFILL, activity);
        if (activity == ACTIVITY_ACTIVE) events->OnBackfillStarted(uid);
        if (GetPhase() == PHASE_IDLE) events->OnBackfillFinished(uid);
    }
    // Compares phase numbers: polling (3), idle (5) and cancel (7) pass, while create (0) and
    // attach (1) do not.
    if (GetPhase() >= PHASE_POLL) {
        if (changes & PROGRESS) events->OnProgress(uid, record, true);
        if (changes & GAME) events->OnGameUpdated(uid, game);
    }
    // An impediment is reported only while the job is also paused. A record with error 0 and
    // previousError 12 reports 12 as resolved.
    if (record->error > 0 && record->paused) {
        AgentErrorData error;
        error.target = uid;
        error.code = record->error;
        events->OnError(error);
    } else if (record->error == 0 && record->previousError > 0) {
        events->OnErrorResolved(uid, record->previousError);
    }
}

bool BackfillOperation::HandleAgentError(AgentEvents* events, const ParsedData&, int32_t) {
    MarkCancelled();
    // The stop is told right here, so it is also recorded as reported; otherwise ReportEvents
    // could announce the same stop again.
    reportedActivity = ACTIVITY_STOPPED;
    events->OnOperationStatus(uid, OPTYPE_BACKFILL, ACTIVITY_STOPPED);
    events->OnProgress(uid, progress, true);
    return false;
}

// The new background flag reaches the agent only with the next create request for a new job; one
// already being polled is just run sooner.
void BackfillOperation::Start(bool background) {
    paused = false;
    backgroundDownload = background;
    // Taken before the phase changes: an idle job moved to create still needs the trigger, while
    // one that was already there has its run due.
    const bool wasCreate = GetPhase() == PHASE_CREATE;
    if (GetPhase() == PHASE_IDLE) SetPhase(PHASE_CREATE);
    if (!wasCreate) TriggerPolicy();
}

// ---- Registration ----

RegisterOperation::RegisterOperation(const std::string& operationUid, const Scoped<GameData>& gameData)
    : Operation(operationUid, true, false), game(gameData) {}

int32_t RegisterOperation::GetCompletionStatus() {
    if (GetPhase() == PHASE_IDLE) return MSG_DONE;
    if (GetPhase() != PHASE_CREATE) return MSG_SEND;
    // The body is made before anything is sent: instructions that are not a JSON object end the
    // registration here, on the client's thread, instead of ending that thread.
    RegisterRequest request;
    request.instructionsUrl = instructionsUrl;
    request.instructionsDocument = instructionsDocument;
    request.includeUid = includeUid;
    request.uid = uid;
    try {
        WriteRegisterBody(request, body);
    } catch (const std::exception& failure) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR)
            << "Agent registration of " << qdra::log::EscapeOutsideText(uid)
            << " not sent, the instructions are not a JSON object: " << qdra::log::EscapeOutsideText(failure.what());
        MarkCancelled();
        // A report instead of done: ReportEvents finds the phase idle and tells listeners that the
        // registration stopped.
        return MSG_REPORT;
    }
    return MSG_SEND;
}

// Relies on GetCompletionStatus having written the body earlier in the same run.
void RegisterOperation::BuildCreateRequest(Transport::Request& request) {
    SetRequestLine(request, "POST", GetResource());
    AttachBody(body, request);
}

// Ends the registration for both ways a result arrives, in the create reply itself or in a later
// poll. Without a "result_uri" the phase still becomes idle, but the game's record is left alone
// and no policy is triggered.
void RegisterOperation::TakeResult(const ParsedData& data) {
    SetPhase(PHASE_IDLE);
    if (!json::TryGetString(data.object, "result_uri", resultUri)) return;
    // The game is registered now: its record is read again, and the list that names it.
    Scoped<ServerData> copy = CopyServerData(*game->GetServerData());
    // Changed in the copy only, since readers may hold the published record.
    copy->filled = false;
    game->ReplaceServerData(copy);
    if (policyHandler) policyHandler->Trigger(PolicyKey(kGamesListPolicyKey));
    TriggerGameData(game);
}

// TakeJobUri does not fit here, because a missing address is no error: such a reply is taken as
// the result itself. An address that is no agent path is refused before the phase moves.
void RegisterOperation::OnCreateReply(int32_t, const ParsedData& data) {
    std::string value;
    if (json::TryGetString(data.object, kReplyResponseUri, value)) {
        if (!IsAgentPath(value)) {
            uriRefused = true;
            return;
        }
        uri = value;
        SetPhase(PHASE_POLL);
        SetPolicyInterval(kRegisterPollIntervalMs);
    } else {
        TakeResult(data);
    }
    changes = RESULT;
}

void RegisterOperation::OnPollReply(int32_t, const ParsedData& data) {
    int status = 0;
    // A missing status, or one that is neither running nor done, changes nothing, and the next run
    // polls again.
    if (!json::TryGetInt(data.object, "status", status)) return;
    if (status == kRegisterRunning) {
        agentStatus = kRegisterRunning;
        changes = RUNNING;
    } else if (status == kRegisterDone) {
        TakeResult(data);
        SetPolicyInterval(GetTimeout());
        changes = RESULT;
    }
}

void RegisterOperation::ReportEvents(AgentEvents* events) {
    if (GetPhase() == PHASE_IDLE) {
        events->OnOperationStatus(uid, OPTYPE_REGISTER, ACTIVITY_STOPPED);
        return;
    }
    if (agentStatus == kRegisterRunning) events->OnValue(uid, kRegisterRunning);
    events->OnOperationStatus(uid, OPTYPE_REGISTER, ACTIVITY_ACTIVE);
}

// Listeners hear only that the registration stopped; returning true marks the error as handled.
bool RegisterOperation::HandleAgentError(AgentEvents* events, const ParsedData&, int32_t) {
    MarkCancelled();
    SetPolicyInterval(GetTimeout());  // an ended registration's policy does not wake the worker
    events->OnOperationStatus(uid, OPTYPE_REGISTER, ACTIVITY_STOPPED);
    return true;
}

void RegisterOperation::SetRequest(InstructionsDataType kind, const std::string& text) {
    // A finished registration starts afresh, so old instructions cannot mix with the new ones.
    // Before the first request is answered nothing is cleared, and a URL and a document may be set
    // by two calls.
    if (GetPhase() == PHASE_IDLE) {
        instructionsUrl.clear();
        instructionsDocument.clear();
        resultUri.clear();
        SetPhase(PHASE_CREATE);
    }
    // Once the agent works on the registration, new instructions are dropped.
    if (GetPhase() != PHASE_CREATE) return;
    if (kind == INSTRUCTIONS_URL) {
        instructionsUrl = text;
    } else {
        instructionsDocument = text;
    }
    TriggerPolicy();
}

// ---- Game session ----

ExecuteOperation::ExecuteOperation(const std::string& operationUid, bool create) : Operation(operationUid, create, true) {}

// The base would start again with the create request, which here means launching the game once
// more. A 404 is taken as the end of the sessions instead.
int32_t ExecuteOperation::Reset() {
    sessions.clear();
    SetPhase(PHASE_IDLE);
    SetPolicyInterval(GetTimeout());
    return MSG_REPORT;
}

void ExecuteOperation::BuildCreateRequest(Transport::Request& request) {
    SetRequestLine(request, "POST", GetResource());
    json::Object object;
    object["uid"] = json::String(uid);
    if (!launches.empty()) {
        // The launch is only looked at here. OnCreateReply removes it once the agent answers
        // kStatusOk, so a request answered otherwise keeps its launch in the queue.
        const GameSession& launch = *launches.front();
        if (!launch.launchArguments.empty()) {
            json::Array arguments;
            for (const std::string& argument : launch.launchArguments) arguments.Insert(json::String(argument));
            object["launch_arguments"] = arguments;
        }
        if (launch.run64bit) object["run64bit"] = json::Boolean(true);
    }
    WriteBody(object, body);
    AttachBody(body, request);
}

// Each member of the reply that is an object is tried as a session; other members, and sessions
// without a positive pid, are skipped. The list is replaced whole, so a session the agent no
// longer names disappears.
void ExecuteOperation::ReadSessions(const ParsedData& data) {
    std::vector<Scoped<GameSession>> read;
    for (auto it = data.object.Begin(); it != data.object.End(); ++it) {
        if (!it->element.IsObject()) continue;
        Scoped<GameSession> session(new GameSession);
        if (ParseGameSession(it->element.CastToObject(), *session) && session->pid > 0) read.push_back(session);
    }
    sessions.swap(read);
}

void ExecuteOperation::OnCreateReply(int32_t status, const ParsedData& data) {
    if (status == kStatusOk) {
        if (!launches.empty()) launches.pop_front();
        SetPhase(PHASE_POLL);
        SetPolicyInterval(kSessionPollIntervalMs);
        // Must follow the switch to polling, which would otherwise overwrite the create phase.
        // With two launches queued, the first reply leaves one, so Kick goes back to create and
        // the next run sends it; the second reply empties the queue and polling stays.
        Kick();
        TakeJobUri(data);
    } else {
        TakeResponseUri(data);
    }
    changes |= HANDLED;
}

void ExecuteOperation::OnAttachReply(int32_t status, const ParsedData& data) {
    if (status != kStatusOk) return;
    ReadSessions(data);
    // Without a running session the phase and the interval stay as they were, and nothing is
    // reported as changed.
    if (sessions.empty()) return;
    SetPhase(PHASE_POLL);
    SetPolicyInterval(kSessionPollIntervalMs);
    changes |= SESSIONS;
}

void ExecuteOperation::OnPollReply(int32_t, const ParsedData& data) {
    ReadSessions(data);
    if (!sessions.empty()) return;
    changes |= HANDLED;
    SetPhase(PHASE_IDLE);
    // Nothing is left to follow: the policy sleeps until the next launch instead of waking the
    // worker every few seconds for an idle operation.
    SetPolicyInterval(GetTimeout());
}

void ExecuteOperation::ReportEvents(AgentEvents* events) {
    events->OnOperationStatus(uid, OPTYPE_GAMESESSION, GetPhase() == PHASE_IDLE ? ACTIVITY_STOPPED : ACTIVITY_ACTIVE);
}

// Only queues the launch; Kick is needed afterwards to have it sent.
void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments) {
    Scoped<GameSession> launch(new GameSession);
    launch->launchArguments = arguments;
    launches.push_back(launch);
}

// Also interrupts the polling of running sessions: the create reply brings the phase back to
// polling.
void ExecuteOperation::Kick() {
    if (launches.empty()) return;
    SetPhase(PHASE_CREATE);
    TriggerPolicy();
}

// ---- Uninstall ----

UninstallOperation::UninstallOperation(const std::string& operationUid, const Scoped<GameData>& gameData, bool create)
    : Operation(operationUid, create, true), targetPath(ResourcePath(kResourceGamePrefix, operationUid)), game(gameData) {}

// Publishes fresh records instead of clearing the held ones, which readers may still be using.
void UninstallOperation::ForgetGame() {
    game->SetLocalRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo));
    game->ReplaceServerData(Scoped<ServerData>(new ServerData));
}

int32_t UninstallOperation::Reset() {
    // A 404 does not lead to another create request as in the base: the game is unknown to the
    // agent, and ReportEvents turns this phase into kUninstallNotFoundError.
    SetPhase(PHASE_NOT_FOUND);
    SetPolicyInterval(GetTimeout());  // nothing follows: its runs would only answer "done"
    ForgetGame();
    return MSG_REPORT;
}

// The job is created by a DELETE on the game's own resource; the uid is in the path, so no body is
// needed.
void UninstallOperation::BuildCreateRequest(Transport::Request& request) { SetRequestLine(request, "DELETE", targetPath.c_str()); }

void UninstallOperation::OnCreateReply(int32_t status, const ParsedData& data) {
    std::string value;
    // An address means there is a job to poll. Without one, kStatusOk ends the uninstall at once,
    // and another status leaves the phase at create.
    if (json::TryGetString(data.object, kReplyResponseUri, value)) {
        if (!IsAgentPath(value)) {
            uriRefused = true;
            return;
        }
        uri = value;
        SetPhase(PHASE_POLL);
        SetPolicyInterval(kUninstallPollIntervalMs);
    } else if (status == kStatusOk) {
        SetPhase(PHASE_IDLE);
    }
    changes = CREATED;
}

void UninstallOperation::OnPollReply(int32_t, const ParsedData& data) {
    bool complete = false;
    if (!json::TryGetBool(data.object, "uninstall_complete", complete)) return;
    // While the flag is false the phase stays at polling; a reply without the flag does not even
    // count as a change.
    if (complete) {
        SetPhase(PHASE_IDLE);
        ForgetGame();
        SetPolicyInterval(GetTimeout());
    }
    changes = POLLED;
}

// The base treats only idle as done and would go on sending in PHASE_NOT_FOUND.
int32_t UninstallOperation::GetCompletionStatus() {
    return GetPhase() == PHASE_IDLE || GetPhase() == PHASE_NOT_FOUND ? MSG_DONE : MSG_SEND;
}

void UninstallOperation::ReportEvents(AgentEvents* events) {
    // Idle alone does not prove a removal, since a cancelled uninstall is idle too; the game's
    // record must also no longer be loaded.
    if (GetPhase() == PHASE_IDLE && !game->GetServerData()->loaded) events->OnGameRemoved(uid);
    if (GetPhase() == PHASE_NOT_FOUND) {
        AgentErrorData error;
        error.target = uid;
        error.code = kUninstallNotFoundError;
        events->OnError(error);
    }
}

void UninstallOperation::Start() {
    // An uninstall already under way is not started a second time.
    if (GetPhase() != PHASE_IDLE) return;
    SetPhase(PHASE_CREATE);
    TriggerPolicy();
}

// ---- Removal of the install resource ----

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& operationUid, bool create)
    : Operation(operationUid, create, true), targetPath(ResourcePath(kResourceInstallPrefix, operationUid)) {}

// The uid travels in the path only, encoded by ResourcePath when the operation was made.
void DeleteInstallResourceOperation::BuildCreateRequest(Transport::Request& request) { SetRequestLine(request, "DELETE", targetPath.c_str()); }

// ---- Shortcut ----

CreateShortcutOperation::CreateShortcutOperation(const std::string& operationUid, bool create) : Operation(operationUid, create, true) {}

// Does not answer done: an idle operation is put back to create, so every run of the policy asks
// for the shortcut.
int32_t CreateShortcutOperation::GetCompletionStatus() {
    if (GetPhase() == PHASE_IDLE) SetPhase(PHASE_CREATE);
    return MSG_SEND;
}

void CreateShortcutOperation::BuildCreateRequest(Transport::Request& request) {
    SetRequestLine(request, "POST", GetResource());
    // The title is the caller's text: written by the JSON writer, never spliced in.
    json::Object object;
    object["uid"] = json::String(uid);
    object["title"] = json::String(title);
    WriteBody(object, body);
    AttachBody(body, request);
}

// The phase need not be touched, as GetCompletionStatus puts an idle operation back to create. The
// title is read when the body is built, so of two titles set before a run the later one is sent.
void CreateShortcutOperation::SetTitle(const std::string& text) {
    title = text;
    TriggerPolicy();
}

}  // namespace Agent
