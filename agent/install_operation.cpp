/*
 * Takes a game's install or update job through its phases: create, form if the agent asks for one,
 * poll, then idle. GetCompletionStatus decides whether the next run sends, reports or does
 * nothing; the reply handlers record the outcome in the phase, the progress record and the bits of
 * changes, which ReportEvents turns into events. An accepted create or form request only notes
 * polling in pendingPhase, and the next GetCompletionStatus enters it, so until then ReportEvents
 * still sees the phase the reply belonged to. The last function edits the install request that the
 * form request sends.
 */
#include "agent/install_operation.h"

#include <algorithm>

#include "agent/game_resource.h"
#include "agent/update_agent.h"
#include "json/member_readers.h"
#include "json/writer.h"
#include "log/log.h"

namespace Agent {

namespace {

bool IsRunningState(int32_t state) {
    return state == kProgressRunning || state == kProgressWaiting || state == kProgressNeedsGameData || state == kProgressActive;
}

// An incomplete job ends polling just as a complete one does.
bool IsEndState(int32_t state) { return state == kProgressComplete || state == kProgressIncomplete; }

}  // namespace

InstallOperation::InstallOperation(const std::string& operationUid, const Scoped<GameData>& gameData, bool create)
    : Operation(operationUid, create, false), game(gameData), form(new InstallForm), progress(new InstallProgressInfo) {
    // Kept as a value because the game may become loaded while its first install still runs;
    // events of that run must go on calling it an install. MarkCancelled and Restart set it anew.
    isInstall = !GameLoaded();
}

const char* InstallOperation::GetResource() { return GameLoaded() ? kResourceUpdate : kResourceInstall; }

void InstallOperation::BuildCreateRequest(Transport::Request& request) {
    request.method = "POST";
    request.path = RequestPath();
    if (GameLoaded()) {
        body = UidBody(uid);
    } else {
        json::Object object;
        object["uid"] = json::String(uid);
        object["instructions_patch_url"] = json::String(patchUrl);
        object["instructions_product"] = json::String(product);
        json::Array dataset;
        // A torrent install of uid "abc" with locale "enUS" gives ["torrent", "win", "abc",
        // "enUS"].
        dataset.Insert(json::String(installType == INSTALLTYPE_DISK ? "disk" : "torrent"));
        dataset.Insert(json::String("win"));
        dataset.Insert(json::String(uid));
        dataset.Insert(json::String(locale));
        object["instructions_dataset"] = dataset;
        WriteBody(object, body);
    }
    // The request only points into the member body, so body must stay unchanged while the request
    // is in use.
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
}

bool InstallOperation::FormRequestDue() {
    // An install context may answer every form at once, and the agent may answer every request
    // with a form again: the requests then follow each other no faster than the job's polls.
    if (!formSent_ || !policyHandler) return true;
    const uint64_t now = policyHandler->Now();
    const uint64_t spacing = static_cast<uint64_t>(kInstallPollIntervalMs) * 1000u;
    if (now - lastFormRequestUs_ >= spacing) return true;
    // Waits for the rest of the spacing, rounded up so that the run does not come too early. With
    // a spacing of 1000000 us and 399999 us gone, 600001 us remain, which gives 601 ms.
    SetPolicyInterval(static_cast<uint32_t>((lastFormRequestUs_ + spacing - now + 999) / 1000));
    formDeferred_ = true;
    return false;
}

void InstallOperation::BuildFormRequest(Transport::Request& request) {
    formSent_ = true;
    // The spacing counts from the building of a request, not from its reply.
    if (policyHandler) lastFormRequestUs_ = policyHandler->Now();
    if (formDeferred_) {
        // The deferred request goes out now: as before it, the operation runs when triggered
        // (or at its timeout), not again at the short wait.
        formDeferred_ = false;
        SetPolicyInterval(GetTimeout());
    }
    request.method = "POST";
    request.path = uri.c_str();
    WriteLocalRequestInfo(*game->GetLocalRequest(), body);
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
}

int32_t InstallOperation::GetCompletionStatus() {
    // Only moves forward: an operation that has already reached polling or a later phase keeps its
    // phase.
    if (pendingPhase == PHASE_POLL && GetPhase() < PHASE_POLL) {
        pendingPhase = 0;
        SetPhase(PHASE_POLL);
    }
    switch (GetPhase()) {
        // A fresh install without a patch url has nothing to send yet. ReportEvents tests the same
        // condition and asks for the instructions; SetInstructions stores them and triggers the
        // next run.
        case PHASE_CREATE: return !GameLoaded() && patchUrl.empty() ? MSG_REPORT : MSG_SEND;
        case PHASE_POLL:
            if (!IsEndState(progress->state)) return MSG_SEND;
            SetPhase(PHASE_IDLE);
            TriggerGameData(game);
            return MSG_REPORT;
        case PHASE_IDLE: MarkCancelled(); return MSG_DONE;
        // When the request is too early, FormRequestDue has already set the interval for the next
        // try.
        case PHASE_FORM: return FormRequestDue() ? MSG_SEND : MSG_DONE;
        default: return MSG_SEND;
    }
}

void InstallOperation::ReadForm(const ParsedData& data) {
    const auto member = data.object.Find("form");
    if (member == data.object.End() || !member->element.IsObject()) return;
    // Parsed into a new object and swapped in only when complete, so a failed read cannot leave a
    // half-filled form.
    Scoped<InstallForm> read(new InstallForm);
    if (!ParseInstallForm(member->element.CastToObject(), *read)) {
        // A form the client cannot read is not shown; the one held stays.
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING) << "Agent install form for " << qdra::log::EscapeOutsideText(uid)
                                                                    << " could not be read";
        return;
    }
    form = read;
}

void InstallOperation::OnCreateReply(int32_t status, const ParsedData& data) {
    if (status == kStatusOk) {
        pendingPhase = PHASE_POLL;
        SetPolicyInterval(kInstallPollIntervalMs);
    } else if (status == 201) {
        // The agent wants the form answered before it starts the job.
        SetPhase(PHASE_FORM);
        ReadForm(data);
    }
    // Polling and the install request both go to the job's address.
    if (status == kStatusOk || status == 201)
        TakeJobUri(data);
    else
        TakeResponseUri(data);
    changes |= HANDLED;
}

void InstallOperation::OnAttachReply(int32_t status, const ParsedData& data) {
    if (status == 201) {
        SetPhase(PHASE_FORM);
        ReadForm(data);
    } else if (status == kStatusOk) {
        // Unlike after a create, the job already exists: polling starts at once and this reply is
        // read as its first poll.
        SetPhase(PHASE_POLL);
        SetPolicyInterval(kInstallPollIntervalMs);
        OnPollReply(status, data);
    }
    changes |= HANDLED;
}

void InstallOperation::OnFormReply(int32_t status, const ParsedData& data) {
    if (status == kStatusOk) {
        // The phase is still PHASE_FORM when this reply is reported; the bit tells ReportEvents
        // that the form has been answered.
        changes |= ACCEPTED;
        pendingPhase = PHASE_POLL;
        SetPolicyInterval(kInstallPollIntervalMs);
    } else {
        // The agent wants more: the caller answers the new form when the user has.
        ReadForm(data);
        // No timed run while the form is open; ApplyInstallRequestChanges or Restart triggers the
        // next request.
        SetPolicyInterval(kNoTimedRunMs);
    }
    changes |= HANDLED;
}

void InstallOperation::OnPollReply(int32_t, const ParsedData& data) {
    // Updates a copy, because the current record may already have been handed out through
    // OnProgress.
    Scoped<InstallProgressInfo> next(new InstallProgressInfo(*progress));
    if (UpdateProgressInfo(data.object, *next)) changes |= PROGRESS;
    progress = next;
    bool playable = false;
    // Must come before the merge below, which works on the same game data and could hide the
    // difference.
    if (json::TryGetBool(data.object, "playable", playable) && playable != game->GetServerData()->playable) changes |= PLAYABLE;
    if (MergeGameRecord(game, data.object)) changes |= GAME;
}

void InstallOperation::OnCancelReply(int32_t, const ParsedData&) {
    MarkCancelled();
    // Assigned, not added: bits noted earlier, such as PROGRESS, no longer matter once the job is
    // cancelled.
    changes = GAME;
}

// Brings the operation back to rest after a cancel, an error or a normal end. The record is copied
// and only the job's running values are reset; its other fields, the error among them, stay.
void InstallOperation::MarkCancelled() {
    // A poll left pending would make GetCompletionStatus skip the create phase after the next
    // Restart.
    pendingPhase = 0;
    SetPhase(PHASE_IDLE);
    Scoped<InstallProgressInfo> reset(new InstallProgressInfo(*progress));
    reset->state = kProgressNoJob;
    reset->downloadRate = 0;
    reset->downloadRemaining = 0;
    reset->progress = 0.0;
    reset->playableProgress = 0.0;
    reset->timePlayable = 0;
    reset->timeComplete = 0;
    reset->updateApplied = false;
    reset->criticalUpdate = false;
    progress = reset;
    waitingReported = false;
    // A game that was installed meanwhile counts as an update from now on.
    isInstall = !GameLoaded();
    SetPolicyInterval(GetTimeout());
}

bool InstallOperation::HandleAgentError(AgentEvents* events, const ParsedData&, int32_t) {
    // Comes before MarkCancelled, which may change isInstall.
    events->OnInstallFailed(uid, isInstall);
    MarkCancelled();
    // Noted as reported, so ReportEvents does not send the same status again.
    reportedActivity = ACTIVITY_STOPPED;
    events->OnOperationStatus(uid, OPTYPE_INSTALL, ACTIVITY_STOPPED);
    events->OnProgress(uid, progress, false);
    return false;
}

void InstallOperation::ReportEvents(AgentEvents* events) {
    // All checks below look at one record, even if progress is replaced meanwhile.
    const Scoped<InstallProgressInfo> record = progress;
    // A fresh install without instructions asks the install context for them. An update has its
    // game loaded and needs none (its create reply must not ask).
    if (GetPhase() == PHASE_CREATE && patchUrl.empty() && !GameLoaded()) events->OnInstructionsNeeded(uid);
    // The accepted request's form is not handed back to the install context once more.
    if (GetPhase() == PHASE_FORM && !(changes & ACCEPTED)) events->OnInstallForm(uid, form);
    if (GetPhase() == PHASE_POLL) {
        if (changes & PROGRESS) events->OnProgress(uid, record, false);
        if (changes & GAME) events->OnGameUpdated(uid, game);
        if (changes & PLAYABLE) events->OnPlayableChanged(uid);
        // Waiting is reported for updates only, and only when it changes: polls that show waiting,
        // waiting, running give one OnInstallWaiting and then one OnInstallResumed.
        const bool waiting = record->state == kProgressWaiting && !isInstall;
        if (waiting != waitingReported) {
            waitingReported = waiting;
            if (waiting) {
                events->OnInstallWaiting(uid);
            } else {
                events->OnInstallResumed(uid);
            }
        }
        if (record->state == kProgressNeedsGameData && !GameLoaded()) TriggerGameData(game);
        // A change from error 5 to 7 resolves 5 and then reports 7; from 7 to 0 it only resolves
        // 7; an unchanged error gives no event.
        if (record->error != record->previousError) {
            if (record->previousError != 0) events->OnErrorResolved(uid, record->previousError);
            if (record->error != 0) {
                AgentErrorData error;
                error.target = uid;
                error.code = record->error;
                error.details = record->errorDetails;
                error.message = TrimWhiteSpace(record->errorMessage);
                error.gameLoaded = GameLoaded();
                events->OnError(error);
            }
        }
    }
    if (changes & ACCEPTED) events->OnInstallFormAccepted(uid);
    if (GetPhase() >= PHASE_POLL) {
        OperationStatus activity = ACTIVITY_ACTIVE;
        // Also reached when GetCompletionStatus has already moved a finished job to idle. Going
        // idle here, before the activity is worked out, lets the same call report the job as
        // stopped or paused.
        if (IsEndState(record->state)) {
            SetPhase(PHASE_IDLE);
            events->OnInstallFinished(uid, game->GetServerData()->currentVersion, isInstall);
            TriggerGameData(game);
        }
        if (GetPhase() == PHASE_IDLE || GetPhase() == PHASE_CANCEL) activity = paused ? ACTIVITY_PAUSED : ACTIVITY_STOPPED;
        if (activity != reportedActivity) {
            reportedActivity = activity;
            events->OnOperationStatus(uid, OPTYPE_INSTALL, activity);
        }
        // Polling alone is no start: the record must also show a running state.
        if (!startedReported && activity == ACTIVITY_ACTIVE && IsRunningState(record->state)) {
            startedReported = true;
            events->OnInstallStarted(uid, isInstall);
        }
    }
    // Comes last because the events above need isInstall and the end state. It also replaces that
    // end state, so the finish is not reported again.
    if (GetPhase() == PHASE_IDLE || GetPhase() == PHASE_CANCEL) MarkCancelled();
}

void InstallOperation::SetInstructions(const std::string& url, const std::string& productName) {
    // A fresh install needs a url that is not empty; otherwise the triggered run asks for
    // instructions again.
    patchUrl = url;
    product = productName;
    TriggerPolicy();
}

void InstallOperation::Restart() {
    paused = false;
    switch (GetPhase()) {
        case PHASE_IDLE:
            // A fresh install starts over with an empty request, form and progress. Clearing the
            // patch url makes the create phase ask for instructions again. A loaded game keeps its
            // request and goes straight to the create request.
            if (!GameLoaded()) {
                game->SetLocalRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo));
                form = new InstallForm;
                progress = new InstallProgressInfo;
                patchUrl.clear();
                isInstall = true;
                waitingReported = false;
            }
            SetPhase(PHASE_CREATE);
            TriggerPolicy();
            break;
        case PHASE_CANCEL:
            // The job is taken up again by polling, not created a second time.
            SetPhase(PHASE_POLL);
            TriggerPolicy();
            break;
        case PHASE_FORM: TriggerPolicy(); break;
        // Creating and polling are already under way and need no trigger.
        default: break;
    }
}

// Brings its own GameData, and its address is set from the start instead of being learned from a
// create reply.
AgentUpdateOperation::AgentUpdateOperation() : InstallOperation(kAgentUpdateUid, Scoped<GameData>(new GameData(kAgentUpdateUid)), false) {
    uri = kResourceAgent;
}

// ---- The install request the caller's context edits ----

bool GameResource::ApplyInstallRequestChanges(const ParsedData& changes) {
    // The held request may be in a reader's hands (the form request of the worker, the setup's
    // worker): the edit goes into a copy that replaces it.
    const Scoped<LocalRequestInfo> held = game->GetLocalRequest();
    Scoped<LocalRequestInfo> request(new LocalRequestInfo(*held));
    const json::Object& object = changes.object;
    bool trigger = false;
    // changed means the copy differs and must replace the held request; trigger means it must also
    // be sent. Each value is compared first, so repeating the same changes does neither.
    bool changed = false;
    std::string text;
    bool flag = false;
    const auto storeText = [&](const char* name, std::string& field) {
        if (!json::TryGetString(object, name, text)) return;
        if (field != text) {
            field = text;
            trigger = changed = true;
        }
    };
    const auto storeFlag = [&](const char* name, bool& field) {
        if (json::TryGetBool(object, name, flag) && flag != field) {
            field = flag;
            trigger = changed = true;
        }
    };
    storeText("game_dir", request->gameDir);
    storeFlag("eula", request->eulaAccepted);
    int level = 0;
    if (json::TryGetInt(object, "expansionLevel", level) && level != request->expansionLevel) {
        request->expansionLevel = level;  // kept for the next request; no reason to send one now
        changed = true;
    }
    storeText("authentication_key", request->authenticationKey);
    storeText("primary_language", request->primaryLanguage);
    if (json::TryGetString(object, "add_language", text)) {
        if (std::find(request->languages.begin(), request->languages.end(), text) == request->languages.end()) {
            request->languages.push_back(text);
            trigger = changed = true;
        }
    }
    // Runs after the addition, so a language named in both members ends up absent.
    if (json::TryGetString(object, "remove_language", text)) {
        const auto found = std::find(request->languages.begin(), request->languages.end(), text);
        if (found != request->languages.end()) {
            request->languages.erase(found);
            trigger = changed = true;
        }
    }
    storeText("selected_locale", request->locale);
    storeText("selected_locale_audio", request->audioLocale);
    storeText("shortcut", request->shortcut);
    // -1 means that neither member is there, and the tome stays as it is. With both present,
    // "tome_path" wins.
    int32_t kind = -1;
    if (json::TryGetString(object, "tome_path", text)) {
        kind = 1;
    } else if (json::TryGetString(object, "tome_torrent", text)) {
        kind = 0;
    }
    // The same text under the other kind counts as a change too.
    if (kind >= 0 && (text != request->tome || kind != request->tomeKind)) {
        request->tome = text;
        request->tomeKind = kind;
        trigger = changed = true;
    }
    storeFlag("finalized", request->finalized);
    // With nothing changed, this member still has the held request sent again.
    if (!changed && json::TryGetBool(object, "force_interrupt", flag)) trigger = true;
    // The new request must be in place before the trigger, so that the run it starts sends the
    // edited values.
    if (changed) game->SetLocalRequest(request);
    if (trigger) GetOrCreateOperation(OPTYPE_INSTALL, true)->TriggerPolicy();
    return trigger;
}

}  // namespace Agent
