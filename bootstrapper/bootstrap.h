// The setup's worker: the object the GUI controller owns, whose thread "Bootstrapper" walks the
// setup from the environment check to the launch of the platform application through a state
// machine. It talks to the controller only through WorkerController (flags, progress and the
// closure queue); the controller talks to it through nextState, running, setupMode, SetLocale
// and CancelUpdates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bootstrapper/coded_error.h"
#include "bootstrapper/installer_command_line.h"
#include "foundation/thread.h"

namespace google::protobuf {
class MessageLite;
}
namespace qdp::analytics {
class AnalyticsManager;
}
namespace vesp {
class MessageParserRegistry;
}

namespace Bootstrapper {

class Locator;
class AgentManager;
class VespProduct;
class WorkerController;

// The idle loop sleeps until it is woken: the GUI's writes of nextState go through RequestState
// and its quit through CancelUpdates, and both wake it at once (the worker's own writes happen on
// its thread, between waits). This is only the longest wait before it looks again regardless.
inline constexpr std::chrono::milliseconds kIdleSafetyTimeout{1000};
// The volume of the platform folder must keep this many bytes free for the run to go on.
inline constexpr uint64_t kMinimumFreeSpace = 100000000;
// The exception of the run that ends the state machine.
inline constexpr int32_t kMaximumExceptionCount = 10;
// The setup's module path must stay below this many bytes.
inline constexpr size_t kMaximumModulePath = 260;
// Embedded metadata longer than this is not read: it sits outside the signed content.
inline constexpr size_t kMaximumMetadataSize = 16384;
// How much of a metadata text given on the command line the log shows.
inline constexpr size_t kMetadataLoggedCharacters = 256;

// The telemetry parser registry of the product that registered last, behind its own lock.
struct TelemetryRegistryHolder {
    std::mutex lock;
    std::unique_ptr<vesp::MessageParserRegistry> registry;
    TelemetryRegistryHolder();
    ~TelemetryRegistryHolder();
};

class Bootstrap {
public:
    enum State : int32_t {
        STATE_INVALID_PROGRESS_STATE = -1,
        STATE_CHECK_ENVIRONMENT = 0,
        STATE_UPDATE_BOOTSTRAPPER = 1,
        STATE_EXTRACT_AGENT = 2,
        STATE_START_AGENT = 3,
        STATE_CHECK_AGENT = 4,
        STATE_UPDATE_AGENT = 5,
        STATE_CHECK_CLIENT = 6,
        STATE_UPDATE_CLIENT = 7,
        STATE_LAUNCH_CLIENT = 8,
        STATE_CHECK_UNREGISTERED_CLIENT = 9,
        STATE_INSTALL_CLIENT = 10,
        STATE_SELECT_LANGUAGE = 11,
        STATE_TRIGGER_RESTART = 12,
        STATE_EXITING = 13,
    };
    enum RestartReason : int32_t {
        RESTART_RUN_SETUP = 0,
        RESTART_RUN_ORIGINAL = 1,
        RESTART_ELEVATE = 2,
    };

    // Builds the locator, agent manager, analytics, products; chooses the mode and the first
    // state. Runs on the GUI thread. Failures inside the parts propagate.
    explicit Bootstrap(WorkerController* controller);
    // Waits without a time limit for the worker thread, then tears everything down.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // The thread "Bootstrapper"'s entry; parameter is the worker. Returns 0.
    static uint32_t ThreadMain(void* parameter);
    // Opens the run's log (PrepareRun), then starts the thread into workerThread; false when it
    // could not be started, which the log then records.
    bool StartThread();

    // GUI thread: the language choice and its locale switch; the quit's cancellation, which also
    // wakes the idle loop to see the quit just stored.
    void SetLocale(const std::string& locale);
    void CancelUpdates();
    // Stores a next state and wakes the idle loop (the GUI's writes go through here).
    void RequestState(State state);
    std::shared_ptr<Locator> GetLocator() const { return locator; }

    // ---- fields (shared with the controller where noted) ----
    std::shared_ptr<Locator> locator;
    std::unique_ptr<AgentManager> agentManager;
    std::unique_ptr<VespProduct> setupProduct;
    std::unique_ptr<VespProduct> agentProduct;
    std::shared_ptr<qdp::analytics::AnalyticsManager> analytics;
    std::unique_ptr<TelemetryRegistryHolder> telemetryRegistry;
    WorkerController* controller = nullptr;
    std::atomic<int32_t> currentState{STATE_INVALID_PROGRESS_STATE};
    std::atomic<int32_t> nextState{STATE_INVALID_PROGRESS_STATE};
    int32_t restartReason = RESTART_RUN_SETUP;
    bool agentReady = false;
    bool agentUpdateFailed = false;
    bool clientLaunchRetried = false;
    bool unregisteredClientChecked = false;
    int32_t unregisteredRetries = 0;
    bool selfUpdateAttempted = false;
    bool selfUpdateWanted = false;
    bool agentUpdateDone = false;
    bool agentUpdateWanted = false;
    bool clientUpdateDone = false;
    bool clientUpdateWanted = false;
    int32_t exceptionCount = 0;
    std::string logsFolder;
    std::string sessionHash;
    std::string metadata;
    Velmora::Thread::ThreadRecord* workerThread = nullptr;
    std::atomic<bool> running{false};
    bool setupMode = true;

    // ---- the worker's operations (worker thread unless noted) ----
    void MainLoop();
    void RunStateWork(int32_t state);
    void PostException(const BootstrapperException& e);
    // True once the user has asked to quit: what fails after it is no error of the run.
    bool QuitRequested() const;
    void RequestRestart(int32_t reason);
    void HandleException(const BootstrapperException& e);
    // The replacement of e and whether one was made; throws for the codes that end the run at
    // once (agent impediments 800..810, agent 2602 as 13).
    static std::unique_ptr<BootstrapperException> ConvertException(const BootstrapperException& e, bool& converted);

    // Start-up work. PrepareRun checks the module path, makes the platform folder and opens the
    // run's log, once, before any thread of the worker exists; a coded failure of it is kept and
    // raised by RunStartupSteps on the worker thread, where every start-up failure is raised.
    void PrepareRun();
    void RunStartupSteps();
    void CreatePlatformDirectory();
    static bool CreateDirectoryChecked(const std::string& path, bool raiseOnDiskFull);
    static bool EnsureDirectory(const std::string& path);
    const std::string& GetLogsFolder();
    void SetUpLogging();
    bool ResolveSession(const std::string& metadataSession);
    // The region for the work that needs it: waits for the geo-IP lookup when it still runs (on
    // the worker's thread, never the window's), and gives it to the products the first time.
    std::string ResolveRegion();
    // The region and the branches that follow from it, into both products.
    void ApplyRegion(const std::string& region);

    // Environment check.
    void CheckEnvironment();
    bool CheckPathPermissions(const std::string& path, int depth);

    // Restart and relaunch.
    void TriggerRestart();
    bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate);

    // Diagnostics routing and telemetry.
    static void OnDiagnosticsRecord(void* context, int level, const char* channel, const char* text);
    void RegisterTelemetry(const std::string& tag);
    void SendTelemetryMessage(const google::protobuf::MessageLite& message);

    // The state work of the later steps (self-update, agent and client).
    void UpdateBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckClient();
    void UpdateClient();
    void LaunchClient();
    void CheckUnregisteredClient();
    void InstallClient();
    [[noreturn]] static void RaiseProductError(int32_t productError, const std::string& message);

private:
    void RetrySelfUpdate(const BootstrapperException& c);
    void RecoverAgentUpdate(const BootstrapperException& c);
    void RecoverClientFailure(const BootstrapperException& c);
    void RecoverClientUpdate(const BootstrapperException& c);
    void RecoverClientLaunch(const BootstrapperException& c);
    void WaitForStateChange();
    // Wakes the idle loop to look at nextState and the quit again.
    void WakeIdleLoop();

    bool runPrepared_ = false;
    std::unique_ptr<BootstrapperException> prepareFailure_;
    bool sinkRegistered_ = false;
    bool regionApplied_ = false;
    std::mutex wakeLock_;
    std::condition_variable wake_;
};

// "STATE_CHECK_ENVIRONMENT", ...; "Unknown" for any other value.
const char* StateName(int32_t state);
// "RESTART_RUN_SETUP", ...; "Unknown" for any other value.
const char* RestartReasonName(int32_t reason);
// Free bytes on the volume of the nearest existing folder on path; known is false when no folder
// on the path exists or the volume cannot be asked.
uint64_t QueryFreeSpace(const std::string& path, bool& known);
// The log form of a coded exception (DescribeException's text).
std::string ExceptionLogForm(const BootstrapperException& e);

}  // namespace Bootstrapper
