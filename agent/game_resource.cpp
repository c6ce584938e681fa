/*
 * Keeps one game's record and its list of operations in step with the agent's replies. Create
 * registers a GameMessage with the policy handler for a non-passive game; a reply handler of that
 * message updates the record and collects what happened as bits in changes_, and ReportEvents
 * turns those bits into events. Operations are found or created by kind under lock_, so the list
 * holds at most one of each kind asked for.
 */
#include "agent/game_resource.h"

#include "agent/update_agent.h"

namespace Agent {

GameResource::GameResource(const std::string& gameUid, const Scoped<PolicyHandler>& policyHandler, bool isPassive)
    : uid(gameUid), gamePath(ResourcePath(kResourceGamePrefix, gameUid)), game(new GameData(gameUid)), passive(isPassive), policyHandler_(policyHandler) {}

GameResource::~GameResource() = default;

Scoped<GameResource> GameResource::Create(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool passive) {
    Scoped<GameResource> resource(new GameResource(uid, policyHandler, passive));
    if (!passive) {
        // Not yet published: the operations list grows on this thread alone.
        Scoped<Operation> version = resource->GetOrCreateOperation(OPTYPE_VERSION, true);
        // Comes after GetOrCreateOperation, which registers an operation with kNoTimedRunMs; the
        // version operation gets its own timeout as interval instead.
        version->SetPolicyInterval(version->GetTimeout());
        version->TriggerPolicy();
        policyHandler->AddPolicy(resource->game->key, Scoped<BaseMessage>(new GameMessage(resource)), kGameDataIntervalMs);
    }
    return resource;
}

// The caller must hold lock_. It is a plain mutex, so GetOrCreateOperation has to use this and not
// FindOperation, which would lock it a second time. Returns an empty pointer when no operation has
// this kind.
Scoped<Operation> GameResource::FindLocked(AgentOpType kind) {
    for (const Scoped<Operation>& operation : operations_)
        if (operation->GetType() == kind) return operation;
    return Scoped<Operation>();
}

Scoped<Operation> GameResource::FindOperation(AgentOpType kind) {
    std::lock_guard<std::mutex> guard(lock_);
    return FindLocked(kind);
}

// Search and insertion share one lock, so two threads asking for the same kind get the same
// operation. `create` matters only when the operation does not exist yet. AddPolicy runs with
// lock_ held and so must not call back into a method here that takes it.
Scoped<Operation> GameResource::GetOrCreateOperation(AgentOpType kind, bool create) {
    std::lock_guard<std::mutex> guard(lock_);
    if (Scoped<Operation> found = FindLocked(kind)) return found;
    Scoped<Operation> operation = CreateOperation(kind, create);
    operation->policyHandler = policyHandler_;
    operations_.push_back(operation);
    // Due at once: the new operation runs at the next pass, then only when triggered.
    policyHandler_->AddPolicy(operation->GetPolicyKey(), Scoped<BaseMessage>(new OperationMessage(operation)), kNoTimedRunMs);
    return operation;
}

Scoped<Operation> GameResource::CreateOperation(AgentOpType kind, bool create) { return CreateKindOperation(kind, uid, game, create); }

// Returns whether the record or an operation's address changed, which OnReply turns into CHANGED.
// Operations absent from `entries` are left as they are. Names that map to one kind share one
// operation, so the last address listed for it stays.
bool GameResource::ApplyGameReply(const Scoped<GameData>& temporary, const std::vector<OperationEntry>& entries) {
    if (passive) return false;
    bool changed = game->SetServerData(temporary->GetServerData());
    for (const auto& [name, entryUri] : entries) {
        // A listed job address that is no path on the agent is no job the client can follow.
        if (!IsAgentPath(entryUri)) continue;
        Scoped<Operation> operation = GetOrCreateOperation(OperationTypeFromName(name), false);
        if (operation->uri != entryUri) {
            operation->uri = entryUri;
            changed = true;
        }
    }
    return changed;
}

// Hands out a copy so that callers can loop and call Fail without holding lock_.
std::vector<Scoped<Operation>> GameResource::Operations() {
    std::lock_guard<std::mutex> guard(lock_);
    return operations_;
}

void GameResource::FailForegroundOperations() {
    for (const Scoped<Operation>& operation : Operations())
        if (!operation->keepOnCancelAll) operation->Fail();
}

// Only an install or a game session stops a backfill; for another kind, such as OPTYPE_VERSION,
// nothing is touched.
void GameResource::StopConflictingOperations(AgentOpType kind) {
    if (kind != OPTYPE_INSTALL && kind != OPTYPE_GAMESESSION) return;
    for (const Scoped<Operation>& operation : Operations())
        if (operation->GetType() == OPTYPE_BACKFILL) operation->Fail();
}

// The key under which Create registered the GameMessage; for a passive game Create adds no such
// policy.
const PolicyKey& GameResource::GetGameDataKey() { return game->key; }

// ---- GameMessage ----

GameMessage::GameMessage(const Scoped<GameResource>& resource) : resource_(resource) {}

void GameMessage::OnReply(int32_t, const ParsedData& data) {
    // Bits left from an earlier reply would otherwise be reported again.
    changes_ = 0;
    Scoped<GameData> temporary(new GameData(kTemporaryUid));
    Scoped<ServerData> read(new ServerData);
    read->loaded = true;
    ParseServerData(data.object, *read);
    temporary->ReplaceServerData(read);

    std::vector<OperationEntry> entries;
    // A missing or non-array "operations" member leaves `entries` empty, and the rest of the reply
    // still applies.
    const auto operations = data.object.Find("operations");
    if (operations != data.object.End() && operations->element.IsArray()) {
        const json::Array& list = operations->element.CastToArray();
        for (auto it = list.Begin(); it != list.End(); ++it) {
            OperationEntry entry;
            if (it->IsObject() && GetFirstStringMember(it->CastToObject(), entry.first, entry.second)) entries.push_back(entry);
        }
    }

    // The held record is in readers' hands: it is changed on a copy that replaces it.
    const Scoped<ServerData> current = resource_->game->GetServerData();
    // Taken from the old record, since the replacement below is already marked loaded.
    const bool first = !current->loaded;
    Scoped<ServerData> updated = CopyServerData(*current);
    updated->loaded = true;
    // Playability is compared only against a filled record. A turn from false to true sets
    // PLAYABLE, and through it CHANGED; a turn to false is stored here without the PLAYABLE bit.
    if (current->filled && read->playable != current->playable) {
        updated->playable = read->playable;
        if (updated->playable) changes_ |= PLAYABLE;
    }
    resource_->game->ReplaceServerData(updated);

    const bool changed = resource_->ApplyGameReply(temporary, entries);
    if (changed || first || (changes_ & PLAYABLE)) changes_ |= CHANGED;
    // The record is fetched again because `current` still points to the one held before this reply
    // was applied.
    if (first && resource_->game->GetServerData()->updateMethod != UPDATE_OTHER) {
        resource_->GetOrCreateOperation(OPTYPE_VERSION, true)->TriggerPolicy();
    }
    if (resource_->firstReplyPending) {
        changes_ |= RESOLVED;
        resource_->firstReplyPending = false;
    }
    state = changes_ != 0 ? MSG_REPORT : MSG_DONE;
}

void GameMessage::OnNotFound() {
    changes_ = 0;
    // Must be read before the record is replaced: REMOVED is meant for a game that had been
    // loaded, while one never loaded can yield RESOLVED alone.
    const bool wasLoaded = resource_->game->GetServerData()->loaded;
    Scoped<ServerData> empty(new ServerData);
    // Marks that the agent has answered, which keeps OnUnreadable from raising an error for this
    // game later.
    empty->filled = true;
    resource_->game->ReplaceServerData(empty);
    if (resource_->firstReplyPending) {
        changes_ |= RESOLVED;
        resource_->firstReplyPending = false;
    }
    if (wasLoaded) changes_ |= REMOVED;
    state = changes_ != 0 ? MSG_REPORT : MSG_DONE;
}

void GameMessage::OnUnreadable(AgentEvents* events) {
    // The agent answered for the game, but with nothing the client can read. A game the client
    // has no answer about yet (neither its record nor word that the agent does not know it) would
    // be waited for without end: the wait ends with the agent's error. A record held from before
    // stays as it is.
    const Scoped<ServerData> record = resource_->game->GetServerData();
    if (!record->loaded && !record->filled) {
        AgentErrorData error;
        error.target = resource_->uid;
        error.code = kErrorCodeRefused;
        events->OnError(error);
    }
    // The error went straight to `events`, so no report step is needed. firstReplyPending is left
    // set, and a later readable or not-found reply can still raise RESOLVED.
    state = MSG_DONE;
}

// RESOLVED goes last, so a listener hears of the update or removal before it is told that the game
// is resolved.
void GameMessage::ReportEvents(AgentEvents* events) {
    const std::string& uid = resource_->uid;
    if (changes_ & CHANGED) events->OnGameUpdated(uid, resource_->game);
    if (changes_ & PLAYABLE) events->OnPlayableChanged(uid);
    if (changes_ & REMOVED) events->OnGameRemoved(uid);
    if (changes_ & RESOLVED) events->OnGameResolved(uid);
}

}  // namespace Agent
