/*
 * Drives the update agent for a setup run: it updates the agent, installs or updates the platform
 * application, and starts that application. An operation resets a status record, sends its request
 * through agentClient, then loops on the record until a callback marks it finished or done, an
 * error turns up, or the user quits. Callbacks arrive on the client's threads and only store
 * values under the record's lock and signal it; decisions are taken in the waiting thread. Start
 * or AdoptAgentClient has to supply the client before a request is sent. Launching first tries to
 * start the checked executable directly and falls back to asking the agent.
 */
#include "bootstrapper/agent_manager.h"

#include "bootstrapper/bounded_path.h"
#include "foundation/relative_name.h"

#include <algorithm>
#include <sstream>

#include "agent/agent_server.h"
#include "agent/install_operation.h"
#include "bootstrapper/app_command_line.h"
#include "bootstrapper/coded_error.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/simple_install_context.h"
#include "bootstrapper/worker_controller.h"
#include "foundation/code_signature.h"
#include "foundation/held_program.h"
#include "foundation/process.h"
#include "foundation/string.h"
#include "foundation/time.h"
#include "json/writer.h"
#include "log/log.h"
#include "ui/folder_picker.h"
#include "ui/progress_zones.h"

namespace Bootstrapper {

namespace {

const qdra::log::LogSource g_agentLog("BSAgentManager");

// Both ends count: an error code from 800 to 810 is waited out by CheckImpediment, while 799 or
// 811 is thrown as an AgentException.
constexpr int32_t kImpedimentFirst = 800;
constexpr int32_t kImpedimentLast = 810;
// An operation object may still exist after its work has ended, so the idle phase is what tells a
// finished operation from a running one.
constexpr int32_t kOperationComplete = Agent::PHASE_IDLE;
constexpr int32_t kWaitingForOtherUpdate = 1008;

// Ids are compared without regard to case, so an agent that reports "Quendra" still matches
// productUid "quendra".
bool SameText(const std::string& a, const std::string& b) { return Velmora::String::EqualI(a.c_str(), b.c_str()); }
// Without a controller there is no quit flag, so a wait loop given null ends only through its
// record or an exception.
bool Quitting(WorkerController* controller) { return controller && controller->quitRequested.load(); }

// Each argument brings its own leading space, so the log text in front of it ends without one; an
// empty list adds nothing.
std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += " " + argument;
    return text;
}

}  // namespace

// ---- status records ----

AgentManager::StatusRecord::StatusRecord() : event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

AgentManager::StatusRecord::~StatusRecord() {
    if (event) CloseHandle(event);
}

// Operations call this before they send their request. Done afterwards, it could wipe an answer
// that had already arrived, and the wait would go on without it.
void AgentManager::StatusRecord::Reset() {
    std::lock_guard<std::mutex> guard(lock);
    fields = Fields();
}

// The whole set is copied under one lock, so an error code and its details come from the same
// report even if a callback writes the next one meanwhile.
AgentManager::StatusRecord::Fields AgentManager::StatusRecord::Copy() const {
    std::lock_guard<std::mutex> guard(lock);
    return fields;
}

// The counter is shared by all records and incremented before it is stored, so the first signal
// gets 1 and 0 keeps meaning never. The number is stored before the event is set, so a woken
// thread can already read it.
void AgentManager::StatusRecord::Signal() {
    static std::atomic<uint64_t> order{0};
    lastSignal.store(++order);
    SetEvent(event);
}

// A successful wait consumes the signal, and several signals sent before it collapse into one.
// Callers therefore treat true only as a hint that something changed and read the fields again.
bool AgentManager::StatusRecord::Wait(uint32_t timeoutMs) { return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0; }

// ---- life ----

AgentManager::AgentManager(std::shared_ptr<Locator> locator)
    : locator_(std::move(locator)), quitEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// The order matters: the client's worker stops first, so no callback reaches a half-destroyed
// manager. The install context is then taken out of the client while both exist, and the client is
// destroyed before the context, because InstallGame gave it a bare pointer to that context.
AgentManager::~AgentManager() {
    StopClient();
    {
        std::lock_guard<std::mutex> guard(installContextLock_);
        if (installContext_ && agentClient) agentClient->RemoveInstallContext(installContext_.get());
    }
    cancelTarget_.store(nullptr);
    agentClient.reset();
    std::lock_guard<std::mutex> guard(installContextLock_);
    installContext_.reset();
    if (quitEvent_) CloseHandle(quitEvent_);
}

// Start keeps a client that is already set, so adopting one beforehand replaces the one it would
// build; adopting null lets Start build its own. The cancel pointer is cleared before the
// assignment destroys the previous client, and stays null until Start publishes the new one.
void AgentManager::AdoptAgentClient(std::unique_ptr<Agent::AgentManager> client) {
    std::lock_guard<std::mutex> guard(startLock_);
    cancelTarget_.store(nullptr);
    StopClient();
    agentClient = std::move(client);
    if (agentClient) agentClient->AddListener(this);
}

void AgentManager::StopClient() {
    // The client's worker may be inside a notification to this manager: it stops before the
    // manager leaves its listener list.
    if (!agentClient) return;
    agentClient->Shutdown();
    agentClient->RemoveListener(this);
}

void AgentManager::Start(int32_t transport, const std::string& sessionHash) {
    // Held for the whole start, including the connection, which is why CancelConnecting must not
    // take this lock: a quit would then have to wait for the very connection it wants to end.
    std::lock_guard<std::mutex> guard(startLock_);
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_DEBUG) << "Starting agent"; }
    if (!agentClient) {
        // The running process's path is preferred, the module path is used when that is empty, and
        // without a locator the path stays empty.
        const std::string setupPath = locator_ && !locator_->processPath.empty() ? locator_->processPath
                                      : locator_                                 ? locator_->modulePath
                                                                                 : std::string();
        const std::string locale = locator_ ? locator_->locale : std::string();
        Agent::Scoped<Agent::AgentServer> server(
            new Agent::AgentServer(setupPath, locale, "default", static_cast<Transport::Mode>(transport), sessionHash, agentSettings));
        agentClient = std::make_unique<Agent::AgentManagerImpl>(server);
        agentClient->AddListener(this);
    }
    // Published before the quit flag is read: a quit either finds the client or is seen here.
    cancelTarget_.store(agentClient.get());
    // The flag is never cleared, so a Start that comes after a quit also cancels, and does so
    // before Initialize.
    if (connectingCancelled_.load()) agentClient->CancelConnecting();
    agentClient->Initialize();
    // What was reported for the agent during Initialize is dropped here. Errors reported while the
    // session and user id are read below stay in the record.
    agent.Reset();
    agentSession = agentClient->GetAgentSession();
    agentUserId = agentClient->GetAgentUserId();
}

// The flag is stored before the pointer is loaded, the reverse of Start, which stores the pointer
// and then loads the flag. Whichever way the two threads interleave, at least one of them sees the
// other's store. The event is manual-reset, so it stays set for waits that begin later.
void AgentManager::CancelConnecting() {
    connectingCancelled_.store(true);
    if (quitEvent_) SetEvent(quitEvent_);
    if (Agent::AgentManager* client = cancelTarget_.load()) client->CancelConnecting();
}

std::string AgentManager::GetAgentUserId() const { return agentUserId; }

bool AgentManager::IsAgentUid(const std::string& uid) const { return SameText(uid, Agent::kAgentUpdateUid); }
bool AgentManager::IsProductUid(const std::string& uid) const { return SameText(uid, productUid); }

// ---- listener slots ----

void AgentManager::OnValue(const std::string& uid, int32_t value) {
    // Reports about any other id are ignored. The same choice of record is made in OnFlagEvent.
    StatusRecord* record = IsAgentUid(uid) ? &agent : IsProductUid(uid) ? &product : nullptr;
    if (!record) return;
    { std::lock_guard<std::mutex> guard(record->lock); record->fields.value = value; }
    record->Signal();
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
    {
        QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Error reported by agent: target=" << qdra::log::EscapeOutsideText(error.target)
                                                     << " code=" << error.code << " message=" << qdra::log::EscapeOutsideText(error.message);
    }
    // The lock is released when this returns, so the signals below are sent without it and a woken
    // thread can copy the fields at once.
    auto store = [&error](StatusRecord& record) {
        std::lock_guard<std::mutex> guard(record.lock);
        record.fields.errorCode = error.code;
        record.fields.errorDetails = error.details;
    };
    // An error aimed at the agent as a whole is put in both records, so a thread waiting on either
    // one learns of it. An error for an id that matches no branch is only logged.
    if (error.target == "agent") {
        store(agent);
        store(product);
        agent.Signal();
        product.Signal();
    } else if (IsAgentUid(error.target)) {
        store(agent);
        agent.Signal();
    } else if (IsProductUid(error.target)) {
        store(product);
        product.Signal();
    }
}

void AgentManager::OnErrorResolved(const std::string& uid, int32_t code) {
    if (!IsProductUid(uid)) return;
    {
        std::lock_guard<std::mutex> guard(product.lock);
        // Only the error now on record can be resolved. If 801 was replaced by 803, a late notice
        // that 801 is resolved leaves 803 in place.
        if (product.fields.errorCode != code) return;
        product.fields.errorCode = 0;
    }
    // Wakes TrackProgress, so that CheckImpediment sees the code back at 0 and ends the
    // impediment.
    product.Signal();
}

void AgentManager::OnProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    // Missing progress data counts as 0.0. The value is stored before the signal, so the thread
    // that wakes up passes on the new fraction.
    const double fraction = progress ? progress->progress : 0.0;
    if (IsAgentUid(uid)) {
        agentProgress.store(fraction);
        agent.Signal();
    } else if (IsProductUid(uid)) {
        productProgress.store(fraction);
        product.Signal();
    }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) {
    // Besides the product's own id, this placeholder id also counts as the product.
    if (!IsProductUid(uid) && !SameText(uid, "qdp_undetermined_")) return;
    // Two events set the same finished flag: a game session that became active, which
    // LaunchViaAgent waits for, and a registration that stopped, which ends the waits of the two
    // Send...Instructions methods. The flag does not tell which one it was, so the reset before
    // each request matters.
    const bool sessionRunning = type == Agent::OPTYPE_GAMESESSION && status == Agent::ACTIVITY_ACTIVE;
    const bool registered = type == Agent::OPTYPE_REGISTER && status == Agent::ACTIVITY_STOPPED;
    if (!sessionRunning && !registered) return;
    { std::lock_guard<std::mutex> guard(product.lock); product.fields.finished = true; }
    product.Signal();
}

void AgentManager::OnGameUpdated(const std::string& uid, const Agent::Scoped<Agent::GameData>&) {
    // No field changes here; the signal makes IsClientInstalled look at the game's record again
    // instead of sleeping out its slice.
    if (IsProductUid(uid)) product.Signal();
}

// The id is not looked at: an event for any target wakes the product's waiter, which then checks
// its own condition.
void AgentManager::OnAgentEvent(const std::string&) { product.Signal(); }

// Sets done, the flag that ends TrackProgress. The bool is ignored, so OnFlagEventDefault can pass
// false without changing the result.
void AgentManager::OnFlagEvent(const std::string& uid, bool) {
    StatusRecord* record = IsAgentUid(uid) ? &agent : IsProductUid(uid) ? &product : nullptr;
    if (!record) return;
    { std::lock_guard<std::mutex> guard(record->lock); record->fields.done = true; }
    record->Signal();
}

void AgentManager::OnFlagEventDefault(const std::string& uid, const std::string&) { OnFlagEvent(uid, false); }

// ---- waits ----

void AgentManager::RaiseIfError(StatusRecord& record) {
    // Works on one copy, so the code that is tested, logged and thrown is the same one and its
    // details belong to it.
    const StatusRecord::Fields fields = record.Copy();
    if (fields.errorCode == 0) return;
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Fatal error occurred while updating: " << fields.errorCode; }
    throw AgentException(fields.errorCode, fields.errorDetails);
}

// Example: 803 arrives and is logged with a start time; further wake-ups with 803 do nothing; 805
// is logged and restarts the clock; once the code is 0, the time since 805 is logged and
// impediment_ returns to 0. A code outside the range, such as 2000, is thrown by RaiseIfError.
void AgentManager::CheckImpediment(StatusRecord& record) {
    const int32_t code = record.Copy().errorCode;
    if (code >= kImpedimentFirst && code <= kImpedimentLast) {
        if (code != impediment_) {
            { QDRA_LOG(g_agentLog, qdra::log::LEVEL_WARNING) << "Impediment received, but not handled: " << code; }
            impediment_ = code;
            impedimentSince_ = Velmora::Time::GetNanoseconds();
        }
        return;
    }
    RaiseIfError(record);
    if (impediment_ != 0) {
        impediment_ = 0;
        const float seconds = static_cast<float>(Velmora::Time::GetNanoseconds() - impedimentSince_) / 1e9f;
        std::ostringstream text;
        // Precision here means significant digits, not decimals: 3.456 seconds is logged as 3.5.
        text.precision(2);
        text << seconds;
        { QDRA_LOG(g_agentLog, qdra::log::LEVEL_WARNING) << "Agent update impedimente resolved in " << text.str() << " seconds"; }
    }
}

void AgentManager::TrackProgress(WorkerController* controller, int32_t zone, StatusRecord& record, double& progress) {
    std::atomic<double> shared{progress};
    TrackProgress(controller, zone, record, shared);
    progress = shared.load();
}

void AgentManager::TrackProgress(WorkerController* controller, int32_t zone, StatusRecord& record, std::atomic<double>& progress) {
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_DEBUG) << "Tracking agent progress for zone: " << ZoneName(zone); }
    // A slice that times out goes straight back to the quit and done tests, so a quit is noticed
    // within about 100 ms even when the agent is silent. Errors and progress are looked at only
    // after a signal. An impediment does not end the loop; it goes on until the code is resolved
    // or done is set.
    while (!Quitting(controller) && !record.Copy().done) {
        if (!record.Wait(kStatusWaitSliceMs)) continue;
        CheckImpediment(record);
        if (controller) controller->SetProgress(zone, static_cast<float>(progress.load()));
    }
}

// ---- agent update, client update and registration ----

void AgentManager::UpdateAgent(WorkerController* controller) {
    // OptInBeta is called however the update ends: after success, after a quit, and before an
    // exception is passed on.
    agentProgress.store(0.0);
    agent.Reset();
    agentClient->UpdateAgent();
    try {
        TrackProgress(controller, ZONE_UPDATEAGENT, agent, agentProgress);
    } catch (...) {
        agentClient->OptInBeta(true);
        throw;
    }
    agentClient->OptInBeta(true);
}

// Gives an empty result when there is no client or the client does not know the product, so
// callers test it before use.
Agent::Scoped<Agent::ServerData> AgentManager::ClientRecord() {
    const Agent::Scoped<Agent::GameResource> game = agentClient ? agentClient->FindGame(productUid) : Agent::Scoped<Agent::GameResource>();
    return game ? game->game->GetServerData() : Agent::Scoped<Agent::ServerData>();
}

// Waits until the record is loaded and no registration is running; a loaded record alone is not
// enough while one runs. After a quit the answer is whatever the record says at that moment.
bool AgentManager::IsClientInstalled(WorkerController* controller) {
    const Agent::Scoped<Agent::GameResource> game = agentClient ? agentClient->FindGame(productUid) : Agent::Scoped<Agent::GameResource>();
    if (!game) return false;
    while (!Quitting(controller)) {
        const Agent::Scoped<Agent::ServerData> record = game->game->GetServerData();
        const Agent::Scoped<Agent::Operation> registration = game->FindOperation(Agent::OPTYPE_REGISTER);
        const bool registering = registration && registration->GetPhase() != kOperationComplete;
        if (record->loaded && !registering) break;
        // The agent answered that it does not know the application (a record filled without
        // being loaded), and no registration runs that could change that: not installed. Only a
        // record still to come is waited for.
        if (record->filled && !record->loaded && !registering) return false;
        // Any error code throws here, including 800 to 810, because RaiseIfError makes no
        // exception for impediments.
        if (product.Wait(kStatusWaitSliceMs)) RaiseIfError(product);
    }
    // "Installed" is the agent having delivered the application's record.
    return game->game->GetServerData()->loaded;
}

// Answers from what the client holds now, without waiting. An unknown game or a missing operation
// counts as not active.
static bool OperationActive(Agent::AgentManager* client, const std::string& uid, Agent::AgentOpType kind) {
    const Agent::Scoped<Agent::GameResource> game = client ? client->FindGame(uid) : Agent::Scoped<Agent::GameResource>();
    if (!game) return false;
    const Agent::Scoped<Agent::Operation> operation = game->FindOperation(kind);
    return operation && operation->GetPhase() != kOperationComplete;
}

bool AgentManager::IsClientUpdateActive() { return OperationActive(agentClient.get(), productUid, Agent::OPTYPE_INSTALL); }

bool AgentManager::IsGameSessionActive() { return OperationActive(agentClient.get(), productUid, Agent::OPTYPE_GAMESESSION); }

std::string AgentManager::GetClientBranch() {
    const Agent::Scoped<Agent::ServerData> record = ClientRecord();
    return record ? record->branch : std::string();
}

void AgentManager::UpdateClient(WorkerController* controller) {
    // The record and the fraction are cleared before the request, so a done flag or progress left
    // by an earlier install cannot end or distort this wait.
    product.Reset();
    productProgress.store(0.0);
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_DEBUG) << "Performing client update"; }
    agentClient->UpdateGame(productUid, true);
    // installSource is set by InstallClient in the same run: 1 gives the disc zone, 2 the web
    // zone, and 0, when nothing was installed, the plain update zone.
    const int32_t zone = installSource == 1 ? ZONE_UPDATECLIENT_DISC : installSource == 2 ? ZONE_UPDATECLIENT_WEB : ZONE_UPDATECLIENT;
    TrackProgress(controller, zone, product, productProgress);
}

void AgentManager::SendInstallDirInstructions(WorkerController* controller, const std::string& folder) {
    product.Reset();
    json::Object object;
    object["install_dir"] = json::String(folder);
    std::string text;
    json::Writer::Write(object, text);
    agentClient->SetInstallDirInstructions(productUid, text);
    while (!Quitting(controller) && !product.Copy().finished) {
        // An error ends the wait without an exception and stays in the product record until the
        // next reset, so the caller has to look there. The same holds for SendPatchInstructions.
        if (product.Wait(kStatusWaitSliceMs) && product.Copy().errorCode != 0) return;
    }
}

void AgentManager::SendPatchInstructions(WorkerController* controller, const std::string& productCode) {
    product.Reset();
    const std::string patchUrl = locator_ ? locator_->GetPatchUrl("patch") : std::string();
    agentClient->SetInstructions(productCode, patchUrl, "", "", "", productUid);
    for (;;) {
        // Tested before the first wait, so a registration that finished while the instructions
        // were being sent is noticed at once. Finishing or quitting also takes back the waiting
        // flag that may have been set below.
        if (Quitting(controller) || product.Copy().finished) {
            if (controller) controller->updateWaiting.store(false);
            return;
        }
        if (!product.Wait(kStatusWaitSliceMs)) continue;
        const StatusRecord::Fields fields = product.Copy();
        if (fields.value == kWaitingForOtherUpdate && controller) controller->updateWaiting.store(true);
        if (fields.errorCode != 0) return;
    }
}

// ---- install ----

void AgentManager::InstallClient(WorkerController* controller, const std::string& patchUrl, const std::string& productCode,
                                 const std::string& locale, const std::string& region, bool createShortcuts,
                                 const std::string& installFolder, const std::string& tomePath) {
    product.Reset();
    productProgress.store(0.0);
    SimpleInstallContext* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(installContextLock_);
        // The context lives until the manager is destroyed, so one manager can install once; a
        // second call throws 2600.
        if (installContext_) throw AgentException(2600, ErrorDetails());
        installContext_ = std::make_unique<SimpleInstallContext>(agentClient.get(), controller, productUid, patchUrl, productCode,
                                                                 locale, region, tomePath);
        // The bare pointer is used after the lock is released. It stays valid because only the
        // destructor drops the context. The lock must not be held further down:
        // FinishInstallConfiguration takes the same non-recursive mutex, and so do the GUI
        // thread's setters.
        context = installContext_.get();
    }
    agentClient->InstallGame(context);
    context->AddLanguage(locale);
    // With a folder given, the configuration is completed here and no screen is needed. Without
    // one, the GUI thread supplies the choices through SetInstallLocation and SetCreateShortcuts
    // and ends with FinishInstallConfiguration.
    if (!installFolder.empty()) {
        context->SetInstallLocation(installFolder);
        context->SetCreateShortcuts(createShortcuts);
        context->SetConfigGiven();
        FinishInstallConfiguration();
    }
    context->WaitForConfiguration([this] { return product.Copy().errorCode; });
    int32_t zone = ZONE_INSTALLCLIENT_WEB;
    // A tome path means an install from media. The choice is kept in installSource because a later
    // UpdateClient picks its progress zone from it.
    if (!tomePath.empty()) {
        installSource = 1;
        zone = ZONE_INSTALLCLIENT_DISC;
    } else {
        installSource = 2;
    }
    TrackProgress(controller, zone, product, productProgress);
}

void AgentManager::FinishInstallConfiguration() {
    std::lock_guard<std::mutex> guard(installContextLock_);
    if (installContext_) installContext_->Finish();
}

void AgentManager::SetInstallLocation(const std::string& folder) {
    std::lock_guard<std::mutex> guard(installContextLock_);
    if (installContext_) installContext_->SetInstallLocation(folder);
}

void AgentManager::SetCreateShortcuts(bool create) {
    std::lock_guard<std::mutex> guard(installContextLock_);
    if (installContext_) installContext_->SetCreateShortcuts(create);
}

// True from the moment InstallClient has made its context, even after the install is over. The
// launch methods use it to pass language and region only in a run that installed the application.
bool AgentManager::HasInstallContext() const {
    std::lock_guard<std::mutex> guard(installContextLock_);
    return installContext_ != nullptr;
}

// ---- launch ----

std::string AgentManager::GetClientExecutablePath() {
    // An empty string stands for every failure: no loaded record, no binary, a refused path, or
    // parts that do not combine.
    const Agent::Scoped<Agent::ServerData> record = ClientRecord();
    if (!record || !record->loaded) return std::string();
    const Agent::GameBinary* binary = record->FindGameBinary();
    if (!binary) return std::string();
    // Both parts come from the agent: the folder must be a plain drive path and the binary's name
    // must stay inside it, or nothing is started from them.
    if (!IsSafeFolderPath(record->installDir) ||
        !Velmora::RelativeName::IsSafe(binary->relativePath, Velmora::RelativeName::Separators::kEither)) {
        QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Refused the agent's client path: folder='"
                                                     << qdra::log::EscapeOutsideText(record->installDir) << "' name='"
                                                     << qdra::log::EscapeOutsideText(binary->relativePath) << "'";
        return std::string();
    }
    std::string path;
    if (!CombinePath(record->installDir, binary->relativePath, path)) return std::string();
    return path;
}

std::vector<std::string> AgentManager::GetClientLaunchArguments() {
    const Agent::Scoped<Agent::ServerData> record = ClientRecord();
    if (!record || !record->loaded) return {};
    const Agent::GameBinary* binary = record->FindGameBinary();
    return binary ? binary->launchArguments : std::vector<std::string>();
}

// False means nothing was started, whether the check or the launch failed; LaunchClient and
// LaunchClientForInstall then turn to the agent.
bool AgentManager::LaunchDirect(const std::vector<std::string>& arguments) {
    const std::string path = GetClientExecutablePath();
    // Held from the check until the application has started: what runs is the image checked.
    Velmora::Process::HeldProgram program(path.c_str());
    const Velmora::Process::SignatureCheckResult& check = program.Check();
    if (check.status != 0) {
        QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Velmora code signature check failed on '" << path
                                                     << "', not launching. Error=" << check.status
                                                     << " OS err details1=" << check.trustResult << " OS err details2=" << check.systemError;
        return false;
    }
    Velmora::Process::LaunchOptions options;
    options.arguments = arguments;
    // Adds the agent's arguments that the caller has not given already, compared as exact text.
    // With "-a" from the caller and "-a", "-b" from the agent, the result is "-a", "-b".
    for (const std::string& extra : GetClientLaunchArguments())
        if (std::find(arguments.begin(), arguments.end(), extra) == arguments.end()) options.arguments.push_back(extra);
    options.elevation = Velmora::Process::ELEVATION_DESKTOP_USER;
    options.image = program.Image();
    Velmora::Process::LaunchResult result;
    result.monitor = true;
    const bool started = Velmora::Process::LaunchProcess(path.c_str(), &options, &result);
    // Released only after LaunchProcess has returned, since options.image was taken from this
    // object.
    program.Release();
    result.StopMonitor();
    if (started) {
        QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Launched " << path << " with args:" << JoinArguments(options.arguments)
                                                    << ", pid: " << result.processId.load();
        return true;
    }
    const int32_t error = result.error.load();
    std::string reason;
    switch (error) {
    case Velmora::Process::PATH_DOES_NOT_EXIST: reason = " (PATH_DOES_NOT_EXIST)"; break;
    case Velmora::Process::BAD_ARGUMENT: reason = " (BAD_ARGUMENT)"; break;
    case Velmora::Process::FAILED: reason = " (FAILED)"; break;
    default: reason = " (" + std::to_string(error) + ")"; break;
    }
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Could not launch " << path << reason; }
    return false;
}

void AgentManager::LaunchViaAgent(WorkerController* controller, const std::vector<std::string>& arguments) {
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Launching Cindral: arguments=" << FormatArgumentList(arguments); }
    product.Reset();
    agentClient->LaunchGame(productUid, arguments);
    // Bounded and quit-able: an agent that never answers must neither hang the run nor keep the
    // user from quitting.
    const uint64_t deadline = Velmora::Time::GetMilliseconds() + launchTimeoutMs;
    // The loop tests a copy and refreshes it after each slice, whether or not a signal came. A
    // quit returns normally, so the caller gets no exception for it.
    StatusRecord::Fields fields = product.Copy();
    while (!fields.finished && fields.errorCode == 0) {
        if (Quitting(controller)) return;
        if (Velmora::Time::GetMilliseconds() >= deadline) {
            { QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Failed to launch Quendra via agent: no answer in time"; }
            throw BootstrapperException(SETUP_ERROR_PLATFORM_START, ErrorDetails());
        }
        product.Wait(kStatusWaitSliceMs);
        fields = product.Copy();
    }
    const int32_t code = fields.errorCode;
    // Must come before the range test below: 2410 also lies between 2100 and 3003 and would
    // otherwise be reported as a plain start failure.
    if (code == 2410) {
        { QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Failed to launch Quendra due to conflict: " << code; }
        throw BootstrapperException(SETUP_ERROR_PLATFORM_BUSY, ErrorDetails());
    }
    if ((code >= 2100 && code <= 3003) || code == 1 || code == 2) {
        { QDRA_LOG(g_agentLog, qdra::log::LEVEL_ERROR) << "Failed to launch Quendra via agent: " << code; }
        throw BootstrapperException(SETUP_ERROR_PLATFORM_START, ErrorDetails());
    }
    // Reached with code 0 or a code outside the cases above. With finished set, the launch counts
    // as successful; an unlisted code without it falls through to the final exception.
    if (fields.finished) {
        { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Quendra launched successfully."; }
        return;
    }
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Failed to launch Quendra due to ongoing operations (or unknown)."; }
    throw BootstrapperException(SETUP_ERROR_PLATFORM_START, ErrorDetails());
}

void AgentManager::LaunchClient(WorkerController* controller) {
    AppCommandLine line;
    const std::string uid = locator_ ? locator_->GetProductInstallUid() : std::string();
    if (!Settings::Get().IsCindralTool) {
        // A gamepath from the setup's own command line wins over the folder of the executable. It
        // is escaped in this local copy, so the global command line keeps its original text.
        std::string gamepath = g_installerCommandLine.gamepath;
        if (gamepath.empty() && locator_) gamepath = locator_->ExecutableFolder();
        EscapeArgument(gamepath);
        line.Set(line.gamepathHandle, gamepath);
        line.Set(line.gameHandle, uid);
    }
    if (HasInstallContext() && locator_) {
        line.Set(line.setlanguageHandle, locator_->locale);
        if (!locator_->initialRegion.empty()) line.Set(line.setregionHandle, locator_->initialRegion);
    }
    // Pass-through arguments are parsed into the same object after the values above have been set,
    // and only then is the list built.
    line.Parse(g_installerCommandLine.PassThroughArguments());
    std::vector<std::string> arguments;
    line.ToArguments(arguments);
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Launching client to launch " << uid; }
    if (LaunchDirect(arguments)) return;
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Agent launching client to launch " << uid; }
    LaunchViaAgent(controller, arguments);
}

void AgentManager::LaunchClientForInstall(WorkerController* controller) {
    AppCommandLine line;
    const std::string uid = locator_ ? locator_->GetProductInstallUid() : std::string();
    if (!Settings::Get().IsCindralTool && locator_) {
        line.Set(line.installHandle, true);
        line.Set(line.gameHandle, uid);
        line.Set(line.installlocaleHandle, locator_->locale);
        if (!locator_->initialRegion.empty()) line.Set(line.installregionHandle, locator_->initialRegion);
        // Runs before the locator's install source, disc and tome fields are read below; keep it
        // ahead of them.
        locator_->DetectInstallMedia();
        // The locator numbers its sources differently from this class: here 0 is the disk install
        // and 1 the torrent install, while this class's own installSource uses 1 for media and 2
        // for download.
        if (locator_->installSource == 0) {
            line.Set(line.diskinstallHandle, true);
            std::string tome = locator_->discInstall ? locator_->mediaFolder : locator_->tomePath;
            EscapeArgument(tome);
            line.Set(line.tomepathHandle, tome);
            const std::string major = locator_->GetMajorInstallVersion();
            if (!major.empty()) line.Set(line.majorinstallverHandle, major);
        } else if (locator_->installSource == 1) {
            line.Set(line.torrentinstallHandle, true);
        }
        if (locator_->tomeKind == 2) line.Set(line.encryptedHandle, true);
    }
    if (HasInstallContext() && locator_) {
        line.Set(line.setlanguageHandle, locator_->locale);
        if (!locator_->initialRegion.empty()) line.Set(line.setregionHandle, locator_->initialRegion);
    }
    // The lookup is given the quit event, so CancelConnecting can end it early. Region and country
    // are passed on separately, so one may be present without the other.
    const std::pair<std::string, std::string> geo = LookupGeoIpUnless(quitEvent_);
    if (Quitting(controller)) return;  // the user quit while the service was asked
    if (!geo.first.empty()) line.Set(line.detectedRegionHandle, geo.first);
    if (!geo.second.empty()) line.Set(line.detectedCountryHandle, geo.second);
    line.Parse(g_installerCommandLine.PassThroughArguments());
    std::vector<std::string> arguments;
    line.ToArguments(arguments);
    if (locator_ && !locator_->metadata.empty()) {
        // Escaping changes the string in place, hence the copy. The setting is appended after
        // ToArguments because it is a ready-made name=value argument rather than one of the
        // command line's handles.
        std::string metadata = locator_->metadata;
        EscapeArgument(metadata);
        arguments.push_back("Client.ExternalMetadata=" + metadata);
    }
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Launching client to install " << uid; }
    if (LaunchDirect(arguments)) return;
    { QDRA_LOG(g_agentLog, qdra::log::LEVEL_INFO) << "Asking Agent to launch client to install " << uid; }
    LaunchViaAgent(controller, arguments);
}

}  // namespace Bootstrapper
