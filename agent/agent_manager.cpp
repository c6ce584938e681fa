/*
 * Runs the agent client's work on one worker thread and keeps the table of games that work acts
 * on. Public calls wrap their work in a job: Post runs it at once when already on the worker and
 * otherwise queues it and wakes the worker. Run alternates between queued jobs and due policies,
 * whose messages go out through the request cycle. Initialize starts the worker and Shutdown ends
 * it for good; jobs posted earlier wait in the queue. Events raised by the work pass through the
 * router, while the first games list is tracked here.
 */
#include "agent/agent_manager.h"

#include <windows.h>

#include "agent/agent_launch_exception.h"
#include "agent/update_agent.h"
#include "json/member_readers.h"
#include "json/writer.h"
#include "log/log.h"

namespace Agent {

namespace {

constexpr const char* kWorkerThreadName = "Policy Handler Thread";
constexpr uint32_t kRefreshGameListThresholdMs = 100;

// Gives null when the operation is missing or of another kind, which callers take as nothing to
// do. The result holds no reference, so something else must keep the operation alive while it is
// used.
template <class Kind>
Kind* As(const Scoped<Operation>& operation) {
    return dynamic_cast<Kind*>(operation.Get());
}

}  // namespace

// Builds the JSON text of a register request. Without a patch URL the result is empty; any other
// empty argument just leaves its key out.
std::string BuildInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                              const std::string& regionHint, const std::string& installDir) {
    if (patchUrl.empty()) return std::string();
    // Caller texts go through the writer: a quote or a backslash in them stays a value.
    json::Object object;
    object["instructions_patch_url"] = json::String(patchUrl);
    if (!product.empty()) object["instructions_product"] = json::String(product);
    if (!localeHint.empty()) object["primary_locale_hint"] = json::String(localeHint);
    if (!regionHint.empty()) object["patch_region_hint"] = json::String(regionHint);
    if (!installDir.empty()) {
        std::string folder = installDir;
        for (char& c : folder)
            if (c == '\\') c = '/';
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        object["install_dir"] = json::String(folder);
    }
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// ---- Games list ----

void GameListMessage::OnReply(int32_t, const ParsedData& data) {
    // The message is run again by its policy, so the names of the previous reply must go first.
    uids_.clear();
    for (const std::string& name : data.names) {
        if (name == kClientUid) continue;
        const auto member = data.object.Find(name);
        // A name counts as a game when its member is an object with a string "link"; other entries
        // are skipped without failing the whole reply.
        if (member == data.object.End() || !member->element.IsObject()) continue;
        std::string link;
        if (!json::TryGetString(member->element.CastToObject(), "link", link)) continue;
        uids_.push_back(name);
        // GetGame creates the resource for a name seen for the first time. A link that is turned
        // down below leaves the old path in place, and the uid stays in the list.
        const Scoped<GameResource> game = manager_->GetGame(name);
        // The link is the agent's path of the game: a path on the agent itself, never a text
        // that would make the request's URL name another host ("@host", "//host").
        if (IsAgentPath(link) && game->gamePath != link) game->gamePath = link;
    }
    state = MSG_REPORT;
}

// ---- Manager ----

AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server)
    : router_(*this), server_(server), policyHandler_(new PolicyHandler()) {
    // Jobs use cycle_ when they run, so it has to exist before the worker can start.
    cycle_ = std::make_unique<RequestCycle>(this, server_, stopping_);
    // Sent as the first job once the worker runs (no worker yet: it is queued).
    OptInBeta(true);
}

// The worker is stopped first, so no job or policy is running while the tables are taken apart.
AgentManagerImpl::~AgentManagerImpl() {
    Shutdown();
    // Declared outside the locked block: the swap empties the table under the lock, and the games
    // themselves are released at the end of the destructor with the lock free.
    std::map<PolicyKey, Scoped<GameResource>> games;
    {
        std::lock_guard<std::recursive_mutex> guard(gamesLock_);
        games.swap(games_);
    }
    agentUpdate_ = nullptr;
    // The policies' messages hold games and operations that hold the handler.
    policyHandler_->Clear();
}

// False while no worker record is stored, so Post queues in that case.
bool AgentManagerImpl::OnWorker() const {
    Velmora::Thread::ThreadRecord* worker = workerThread_.load();
    return worker != nullptr && Velmora::Thread::GetCurrentThreadRecord() == worker;
}

// The push comes before the signal. The other way round, the worker could wake, find the queue
// empty and go back to sleep with the job still waiting.
void AgentManagerImpl::Queue(std::function<void()> work) {
    workQueue_.Push(std::move(work));
    policyHandler_->Signal();
}

// On the worker the work runs before Post returns, ahead of jobs still in the queue. From any
// other thread the call returns without waiting for the result.
void AgentManagerImpl::Post(std::function<void()> work) {
    if (OnWorker()) {
        work();
        return;
    }
    Queue(std::move(work));
}

uint32_t AgentManagerImpl::RunThread(void* self) {
    static_cast<AgentManagerImpl*>(self)->Run();
    return 0;
}

// One pass runs the queued jobs, then the due policies, then sleeps until a signal or until the
// handler's wait time is over. stopping_ is tested between passes and before the sleep, so a pass
// already begun finishes its jobs and policies, and jobs queued after its swap are not run once a
// stop is requested.
void AgentManagerImpl::Run() {
    std::vector<Scoped<Policy>> due;
    while (!stopping_.load()) {
        // Taking the whole queue lets jobs push new ones while the batch is walked; those land in
        // workQueue_ and run in the next pass.
        workQueue_.Swap(batch_);
        for (std::function<void()>& work : batch_) work();
        // Destroys the jobs along with the references they captured before the worker goes to
        // sleep.
        batch_.clear();
        due.clear();
        policyHandler_->CollectDue(due);
        for (const Scoped<Policy>& policy : due) {
            cycle_->DispatchMessage(policy->target);
            policyHandler_->FinishRun(policy);
        }
        // Drops the references to the policies, so that a sleeping worker does not keep removed
        // ones alive.
        due.clear();
        if (stopping_.load()) break;
        // The wait time is asked for after the runs are finished, so it reflects their outcome.
        WaitForSingleObject(policyHandler_->Event(), policyHandler_->Wait());
        wakeups_.fetch_add(1);
    }
}

// The games-list policy is added before the thread starts, so the first pass can already find it.
// passive_ is read here, which means SetPassive has to come earlier to keep the policy out.
void AgentManagerImpl::Initialize() {
    if (!passive_.load()) {
        policyHandler_->AddPolicy(PolicyKey(kGamesListPolicyKey), Scoped<BaseMessage>(new GameListMessage(this)), kGamesListIntervalMs);
    }
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    // A second call starts no second worker, and after Shutdown stopping_ stays set, so the
    // manager cannot be started again.
    if (workerThread_.load() != nullptr || stopping_.load()) return;
    Velmora::Thread::ThreadRecord* record = nullptr;
    // On failure workerThread_ stays null: jobs remain queued, and a later Initialize may try
    // again.
    if (!Velmora::Thread::CreateNamedThread(&AgentManagerImpl::RunThread, this, &record, kWorkerThreadName, 0)) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent manager could not start its worker thread";
        return;
    }
    workerThread_.store(record);
}

// Must not be called from the worker, which would then wait for itself. The lock is held during
// that wait, so a job must not call CancelConnecting or Initialize either. A repeated call finds
// neither worker nor server and changes nothing.
void AgentManagerImpl::Shutdown() {
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    if (Velmora::Thread::ThreadRecord* worker = workerThread_.load()) {
        // Set before the cancel and the signal, so that a worker woken by either sees the request
        // to stop.
        stopping_.store(true);
        // A worker inside a connection attempt gives it up at once instead of holding the
        // shutdown for the whole launch window.
        if (server_) server_->State().Cancel();
        policyHandler_->Signal();
        Velmora::Thread::WaitForThread(worker);
        Velmora::Thread::ReleaseThreadRecord(worker);
        workerThread_.store(nullptr);
    }
    // Also set when no worker ever ran, which makes a later Initialize return without starting
    // one.
    stopping_.store(true);
    if (server_) {
        // The server is stopped only after the worker has ended, because running jobs and policies
        // may still use it.
        server_->Stop();
        server_ = nullptr;
    }
}

void AgentManagerImpl::CancelConnecting() {
    // The lock keeps Shutdown from dropping server_ between the test and the call.
    std::lock_guard<std::mutex> guard(lifecycleLock_);
    if (server_) server_->State().Cancel();
}

void AgentManagerImpl::RefreshGameList() {
    // A passive manager has no games-list policy: nothing happens.
    Post([this] { policyHandler_->TriggerIfOlderThan(PolicyKey(kGamesListPolicyKey), kRefreshGameListThresholdMs); });
}

void AgentManagerImpl::UpdateAgent() {
    Post([this] {
        // The operation and its policy are created on the first request and reused afterwards.
        // This runs on the worker, so agentUpdate_ needs no lock.
        if (!agentUpdate_) {
            agentUpdate_ = new AgentUpdateOperation();
            agentUpdate_->policyHandler = policyHandler_;
            policyHandler_->AddPolicy(agentUpdate_->GetPolicyKey(), Scoped<BaseMessage>(new OperationMessage(agentUpdate_)),
                                      kAgentUpdateIntervalMs);
        }
        agentUpdate_->TriggerPolicy();
    });
}

// Returns a copy of the table's entries, so callers can walk the games without holding the lock.
std::vector<Scoped<GameResource>> AgentManagerImpl::Games() {
    std::lock_guard<std::recursive_mutex> guard(gamesLock_);
    std::vector<Scoped<GameResource>> games;
    for (const auto& entry : games_) games.push_back(entry.second);
    return games;
}

// Visits all games but the platform's, including the one the request is for;
// StopConflictingOperations is given the kind that is about to start.
void AgentManagerImpl::StopOtherBackfills(AgentOpType kind) {
    std::lock_guard<std::recursive_mutex> guard(gamesLock_);
    for (const auto& entry : games_)
        if (entry.second->uid != kPlatformUid) entry.second->StopConflictingOperations(kind);
}

// Asking is enough to create: an unknown uid gets a game resource as well as the operation.
Scoped<Operation> AgentManagerImpl::GetOperation(const std::string& uid, AgentOpType kind) {
    return GetGame(uid)->GetOrCreateOperation(kind, true);
}

void AgentManagerImpl::UpdateGame(const std::string& uid, bool exclusive) {
    Post([this, uid, exclusive] {
        // The exclusive form fails the foreground operations of every game but the platform's, the
        // updated one included, so the restart has to come after it.
        if (exclusive) {
            std::lock_guard<std::recursive_mutex> guard(gamesLock_);
            for (const auto& entry : games_)
                if (entry.second->uid != kPlatformUid) entry.second->FailForegroundOperations();
        } else {
            StopOtherBackfills(OPTYPE_INSTALL);
        }
        if (InstallOperation* install = As<InstallOperation>(GetOperation(uid, OPTYPE_INSTALL))) install->Restart();
    });
}

void AgentManagerImpl::StopOperation(const std::string& uid, AgentOpType kind, bool pause) {
    Post([this, uid, kind, pause] {
        // pause selects Pause over Fail. When the chosen call returns false, the operation's
        // schedule is left alone.
        const Scoped<Operation> operation = GetOperation(uid, kind);
        // The stop request goes with the operation's next run, which this brings forward.
        if (pause ? operation->Pause() : operation->Fail()) operation->TriggerPolicy();
    });
}

void AgentManagerImpl::PauseUpdate(const std::string& uid) { StopOperation(uid, OPTYPE_INSTALL, true); }

void AgentManagerImpl::CancelUpdate(const std::string& uid) { StopOperation(uid, OPTYPE_INSTALL, false); }

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
    Post([this, uid, arguments] {
        StopOtherBackfills(OPTYPE_GAMESESSION);
        const Scoped<Operation> operation = GetOperation(uid, OPTYPE_GAMESESSION);
        const int32_t agentPid = server_ ? server_->agentPid.load() : -1;
        // Windows lets a process hand on its right to take the foreground, and this must happen
        // before the launch is kicked off. The test for -1 matters: as a DWORD that value is
        // ASFW_ANY, which would grant the right to every process.
        if (agentPid != -1) AllowSetForegroundWindow(static_cast<DWORD>(agentPid));
        if (ExecuteOperation* execute = As<ExecuteOperation>(operation)) {
            // The arguments are queued before the kick, so the run it brings about finds them.
            execute->QueueLaunch(arguments);
            execute->Kick();
        }
        if (VersionOperation* version = As<VersionOperation>(GetOperation(uid, OPTYPE_VERSION))) version->Refresh();
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, std::vector<std::string>()); }

void AgentManagerImpl::StartBackfill(const std::string& uid, bool backgroundDownload) {
    Post([this, uid, backgroundDownload] {
        if (BackfillOperation* backfill = As<BackfillOperation>(GetOperation(uid, OPTYPE_BACKFILL))) backfill->Start(backgroundDownload);
    });
}

void AgentManagerImpl::PauseBackfill(const std::string& uid) { StopOperation(uid, OPTYPE_BACKFILL, true); }

void AgentManagerImpl::CancelBackfill(const std::string& uid) { StopOperation(uid, OPTYPE_BACKFILL, false); }

void AgentManagerImpl::RefreshGameVersion(const std::string& uid) {
    Post([this, uid] {
        if (VersionOperation* version = As<VersionOperation>(GetOperation(uid, OPTYPE_VERSION))) version->Refresh();
    });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    Post([this, uid] {
        if (UninstallOperation* uninstall = As<UninstallOperation>(GetOperation(uid, OPTYPE_UNINSTALL))) uninstall->Start();
        // A passive manager leaves this second operation out. It is triggered whether or not the
        // uninstall operation was found.
        if (!passive_.load()) GetOperation(uid, OPTYPE_DELINSTALLRES)->TriggerPolicy();
    });
}

void AgentManagerImpl::ChangeBranch(const std::string& uid, const std::string& branch) {
    json::Object object;
    object["branch"] = json::String(branch);
    std::string text;
    json::Writer::Write(object, text);
    // The body is never empty, so this goes out as a POST. The caller gets no result; a failure
    // shows up in the log alone.
    SendRequest(ResourcePath(kResourceGamePrefix, uid), text, [uid, branch](int result) {
        if (result == 0) return;
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR)
            << "Agent branch change for uid:" << qdra::log::EscapeOutsideText(uid) << " branch: " << qdra::log::EscapeOutsideText(branch)
            << " failed: " << result;
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    Post([this, uid, title] {
        if (CreateShortcutOperation* shortcut = As<CreateShortcutOperation>(GetOperation(uid, OPTYPE_CREATESHORTCUT))) shortcut->SetTitle(title);
    });
}

void AgentManagerImpl::CancelGameOperations(const std::string& uid) {
    Post([this, uid] { GetGame(uid)->FailForegroundOperations(); });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) {
    // A snapshot: the caller may go on editing its own record on its thread.
    Scoped<LocalRequestInfo> snapshot(info ? new LocalRequestInfo(*info) : new LocalRequestInfo);
    // Queue rather than Post: even when called on the worker, the change waits for a later pass
    // instead of taking effect in the middle of the running job.
    Queue([this, uid, snapshot] {
        const Scoped<GameResource> game = GetGame(uid);
        game->game->SetLocalRequest(snapshot);
        game->GetOrCreateOperation(OPTYPE_INSTALL, true)->TriggerPolicy();
    });
}

void AgentManagerImpl::SetInstallSettings(const std::string& uid, const ParsedData& settings) {
    Post([this, uid, settings] { GetGame(uid)->ApplyInstallRequestChanges(settings); });
}

void AgentManagerImpl::OptInBeta(bool feedback) {
    // The flag is set only after a successful answer, so a failed attempt can be repeated by
    // calling again. Once it is set, later calls send nothing, even with another feedback value.
    if (betaOptedIn_.load()) return;
    json::Object object;
    object["opt_in_feedback"] = json::Boolean(feedback);
    std::string text;
    json::Writer::Write(object, text);
    SendRequest(kResourceAgent, text, [this](int result) {
        if (result == 0) {
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "Agent opted into beta successfully";
            betaOptedIn_.exchange(true);
        } else {
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent beta optin failed: " << result;
        }
    });
}

void AgentManagerImpl::ApplyRegisterRequest(const std::string& uid, bool includeUid, const std::string& text) {
    Post([this, uid, includeUid, text] {
        if (RegisterOperation* registration = As<RegisterOperation>(GetOperation(uid, OPTYPE_REGISTER))) {
            // Set before SetRequest, so the operation already has the flag when the text arrives.
            // SetInstructions passes false here and SetInstallDirInstructions true.
            registration->includeUid = includeUid;
            registration->SetRequest(INSTRUCTIONS_DOCUMENT, text);
        }
    });
}

void AgentManagerImpl::SetInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                                       const std::string& regionHint, const std::string& installDir, const std::string& uid) {
    // BuildInstructions would return an empty text here; returning early keeps it from replacing a
    // request set before.
    if (patchUrl.empty()) return;
    ApplyRegisterRequest(uid, false, BuildInstructions(product, patchUrl, localeHint, regionHint, installDir));
}

void AgentManagerImpl::SetInstallDirInstructions(const std::string& uid, const std::string& text) { ApplyRegisterRequest(uid, true, text); }

// Returns false when the uid already has a context or its game's server data is loaded; the
// context then hears nothing. On success its values are read on the caller's thread and handed to
// the worker as copies.
bool AgentManagerImpl::InstallGame(InstallContext* context) {
    const std::string uid = context->GetUid();
    const bool lent = router_.AddInstallContext(uid, context, [this, &uid] {
        // FindGame, not GetGame: a mere question must not create the game. The context table's
        // lock is held here while gamesLock_ is taken, so code holding gamesLock_ must not go on
        // to take the table's lock.
        const Scoped<GameResource> game = FindGame(uid);
        return game && game->game->GetServerData()->loaded;
    });
    if (!lent) return false;
    context->OnInstallRequested();
    const InstallType type = context->GetInstallType();
    const std::string region = context->GetRegion();
    const std::string locale = context->GetLocale();
    const std::string product = context->GetProduct();
    const std::string patchUrl = context->GetPatchUrl();
    StartInstall(context->GetUid(), patchUrl, product, locale, region, type);
    return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) { router_.RemoveInstallContext(context->GetUid(), context); }

void AgentManagerImpl::StartInstall(const std::string& uid, const std::string& patchUrl, const std::string& product, const std::string& locale,
                                    const std::string& region, InstallType type) {
    Post([this, uid, patchUrl, product, locale, region, type] {
        InstallOperation* install = As<InstallOperation>(GetOperation(uid, OPTYPE_INSTALL));
        // Tested before the backfills are stopped, so a request that cannot start disturbs no
        // other game.
        if (install == nullptr) return;
        StopOtherBackfills(OPTYPE_INSTALL);
        // The restart comes first: restarting an idle fresh install forgets its instructions, and
        // those given here are the ones to send.
        install->Restart();
        if (!patchUrl.empty()) install->SetInstructions(patchUrl, product);
        // An empty locale or region keeps the value the operation already has.
        if (!locale.empty()) {
            install->locale = locale;
            install->TriggerPolicy();
        }
        if (!region.empty()) {
            install->region = region;
            install->TriggerPolicy();
        }
        // Run dispatches policies on this same thread after the job, so the triggered run sees the
        // type although it is set last.
        install->installType = type;
    });
}

// Gives a null reference for an unknown uid, unlike GetGame, which creates the game.
Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) {
    std::lock_guard<std::recursive_mutex> guard(gamesLock_);
    const auto it = games_.find(PolicyKey(uid));
    return it == games_.end() ? Scoped<GameResource>() : it->second;
}

Scoped<GameResource> AgentManagerImpl::GetGame(const std::string& uid) {
    std::lock_guard<std::recursive_mutex> guard(gamesLock_);
    Scoped<GameResource>& slot = games_[PolicyKey(uid)];
    // The passive flag is handed over as it stands when the game is created.
    if (!slot) slot = GameResource::Create(uid, policyHandler_, passive_.load());
    return slot;
}

// Works on the caller's thread, not the worker, and may block while connecting. After Shutdown
// there is no server and the result is null; after a failed connect the server is still returned,
// so the getters read whatever it holds.
Scoped<AgentServer> AgentManagerImpl::ConnectAnew() {
    // The local reference keeps the server object alive through the connect, even if Shutdown
    // drops server_ meanwhile.
    const Scoped<AgentServer> server = server_;
    if (!server) return server;
    server->connected.store(false);
    try {
        server->Connect();
    } catch (const AgentLaunchException& failure) {
        // Stays inside the client: the caller's thread hears it as an error event.
        OnError(LaunchFailureError(failure.Path()));
    }
    return server;
}

std::string AgentManagerImpl::GetAgentVersion() {
    const Scoped<AgentServer> server = ConnectAnew();
    return server ? server->GetVersion() : std::string();
}

std::string AgentManagerImpl::GetAgentSession() {
    const Scoped<AgentServer> server = ConnectAnew();
    return server ? server->GetSession() : std::string();
}

// Reads the id the server object already has, without the new connect the two getters above make.
std::string AgentManagerImpl::GetAgentUserId() {
    const Scoped<AgentServer> server = server_;
    return server ? server->GetUserId() : std::string();
}

void AgentManagerImpl::SetPassive(bool passive) { passive_.store(passive); }

void AgentManagerImpl::SendRequest(const std::string& path, const std::string& body, const std::function<void(int)>& done) {
    Post([this, path, body, done] {
        // Dispatched straight from the job without a policy, so the request has no schedule. An
        // empty body selects GET, any other POST.
        cycle_->DispatchMessage(Scoped<BaseMessage>(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, done)));
    });
}

// ---- First-list bookkeeping ----

void AgentManagerImpl::OnGameList(const std::vector<std::string>& uids) {
    // The list is recorded first and checked last, so listeners get OnGameList before
    // OnAllGamesResolved. A first list without games raises both in this one call.
    RecordInitialGames(uids);
    router_.OnGameList(uids);
    CheckAllGamesResolved();
}

void AgentManagerImpl::OnGameResolved(const std::string& uid) { MarkGameResolved(uid); }

void AgentManagerImpl::RecordInitialGames(const std::vector<std::string>& uids) {
    // Only the first list counts; games that appear in later ones do not hold back
    // OnAllGamesResolved.
    if (gameListSeen_) return;
    gameListSeen_ = true;
    // emplace leaves an existing entry alone, so a game resolved before the list arrived stays
    // resolved.
    for (const std::string& uid : uids)
        if (!IsPlatformUid(uid)) initialGames_.emplace(uid, false);
}

void AgentManagerImpl::MarkGameResolved(const std::string& uid) {
    if (IsPlatformUid(uid) || allGamesResolved_) return;
    // Before the first list this is just noted. Example: tgm resolves, then the list names tgm and
    // abc; tgm is true, abc false, and OnAllGamesResolved waits until abc is marked too.
    initialGames_[uid] = true;
    if (gameListSeen_) CheckAllGamesResolved();
}

void AgentManagerImpl::CheckAllGamesResolved() {
    if (!gameListSeen_ || allGamesResolved_) return;
    for (const auto& entry : initialGames_)
        if (!entry.second) return;
    // Set before the listeners are called, so a listener whose reaction leads back here cannot
    // raise the event twice.
    allGamesResolved_ = true;
    NotifyListeners([](AgentListener* listener) { listener->OnAllGamesResolved(); });
}

}  // namespace Agent
