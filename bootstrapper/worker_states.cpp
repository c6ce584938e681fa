// The worker's state machine: its loop, the outer frame of its thread and the hand-over of an
// error to the controller.
#include <sstream>
#include <stdexcept>

#include "analytics/bootstrapper_events.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/vesp_product.h"
#include "bootstrapper/worker_controller.h"

namespace Bootstrapper {

const char* StateName(int32_t state) {
    switch (state) {
    case Bootstrap::STATE_INVALID_PROGRESS_STATE: return "STATE_INVALID_PROGRESS_STATE";
    case Bootstrap::STATE_CHECK_ENVIRONMENT: return "STATE_CHECK_ENVIRONMENT";
    case Bootstrap::STATE_UPDATE_BOOTSTRAPPER: return "STATE_UPDATE_BOOTSTRAPPER";
    case Bootstrap::STATE_EXTRACT_AGENT: return "STATE_EXTRACT_AGENT";
    case Bootstrap::STATE_START_AGENT: return "STATE_START_AGENT";
    case Bootstrap::STATE_CHECK_AGENT: return "STATE_CHECK_AGENT";
    case Bootstrap::STATE_UPDATE_AGENT: return "STATE_UPDATE_AGENT";
    case Bootstrap::STATE_CHECK_CLIENT: return "STATE_CHECK_CLIENT";
    case Bootstrap::STATE_UPDATE_CLIENT: return "STATE_UPDATE_CLIENT";
    case Bootstrap::STATE_LAUNCH_CLIENT: return "STATE_LAUNCH_CLIENT";
    case Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT: return "STATE_CHECK_UNREGISTERED_CLIENT";
    case Bootstrap::STATE_INSTALL_CLIENT: return "STATE_INSTALL_CLIENT";
    case Bootstrap::STATE_SELECT_LANGUAGE: return "STATE_SELECT_LANGUAGE";
    case Bootstrap::STATE_TRIGGER_RESTART: return "STATE_TRIGGER_RESTART";
    case Bootstrap::STATE_EXITING: return "STATE_EXITING";
    default: return "Unknown";
    }
}

const char* RestartReasonName(int32_t reason) {
    switch (reason) {
    case Bootstrap::RESTART_RUN_SETUP: return "RESTART_RUN_SETUP";
    case Bootstrap::RESTART_RUN_ORIGINAL: return "RESTART_RUN_ORIGINAL";
    case Bootstrap::RESTART_ELEVATE: return "RESTART_ELEVATE";
    default: return "Unknown";
    }
}

std::string ExceptionLogForm(const BootstrapperException& e) {
    std::ostringstream out;
    DescribeException(out, e);
    return out.str();
}

void Bootstrap::RequestState(State state) {
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        nextState.store(state, std::memory_order_release);
    }
    wake_.notify_all();
}

void Bootstrap::WakeIdleLoop() {
    // Taken and released first: a loop between its look at the words and its wait is then
    // already waiting when the notification comes.
    { std::lock_guard<std::mutex> guard(wakeLock_); }
    wake_.notify_all();
}

// Nothing to do until the GUI writes a new state or the user quits: the loop sleeps until one of
// them wakes it, and looks again after the safety timeout in any case.
void Bootstrap::WaitForStateChange() {
    std::unique_lock<std::mutex> guard(wakeLock_);
    wake_.wait_for(guard, kIdleSafetyTimeout, [this] {
        return nextState.load(std::memory_order_acquire) != currentState.load(std::memory_order_relaxed) ||
               (controller && controller->quitRequested.load(std::memory_order_acquire));
    });
}

void Bootstrap::MainLoop() {
    LogMainDebug("Entering main loop.");
    for (;;) {
        if (QuitRequested()) return;
        const int32_t next = nextState.load(std::memory_order_acquire);
        if (next == currentState.load(std::memory_order_relaxed)) {
            WaitForStateChange();
            continue;
        }
        currentState.store(next, std::memory_order_release);
        Analytics::SetCurrentStateName(StateName(next));
        LogMainInfo(std::string("Bootstrapper State: ") + StateName(next));
        if (next == STATE_EXITING) return;
        try {
            RunStateWork(next);
        } catch (const BootstrapperException& e) {
            // A quit cancels what the state was waiting for, and the state's failure that follows
            // is the user's own doing: no recovery, no error screen, no report.
            if (QuitRequested()) {
                LogMainInfo(std::string("Quit requested: ending without the error of state ") + StateName(next) + ": " +
                            ExceptionLogForm(e));
                return;
            }
            HandleException(e);
        }
    }
}

void Bootstrap::RunStateWork(int32_t state) {
    switch (state) {
    case STATE_CHECK_ENVIRONMENT: CheckEnvironment(); break;
    case STATE_UPDATE_BOOTSTRAPPER: UpdateBootstrapper(); break;
    case STATE_EXTRACT_AGENT: ExtractAgent(); break;
    case STATE_START_AGENT: StartAgent(); break;
    case STATE_CHECK_AGENT: CheckAgent(); break;
    case STATE_UPDATE_AGENT: UpdateAgent(); break;
    case STATE_CHECK_CLIENT: CheckClient(); break;
    case STATE_UPDATE_CLIENT: UpdateClient(); break;
    case STATE_LAUNCH_CLIENT: LaunchClient(); break;
    case STATE_CHECK_UNREGISTERED_CLIENT: CheckUnregisteredClient(); break;
    case STATE_INSTALL_CLIENT: InstallClient(); break;
    case STATE_SELECT_LANGUAGE:
        // The language screen writes STATE_CHECK_ENVIRONMENT once the user has chosen.
        if (controller) controller->RequestUiState(1);
        break;
    case STATE_TRIGGER_RESTART: TriggerRestart(); break;
    default:
        throw std::runtime_error(std::string("Invalid transition to state: ") + StateName(state));
    }
}

uint32_t Bootstrap::ThreadMain(void* parameter) {
    Bootstrap* self = static_cast<Bootstrap*>(parameter);
    self->running.exchange(true);
    LogMainDebug("Bootstrapper thread started");
    if (self->locator) self->locator->BeginRegionLookup();  // meanwhile the start-up steps run
    try {
        self->RunStartupSteps();
        self->MainLoop();
    } catch (const BootstrapperException& e) {
        self->PostException(e);
    } catch (const std::exception& e) {
        const char* text = e.what();
        self->PostException(BootstrapperException(SETUP_ERROR_UNEXPECTED, {{"message", text ? text : ""}}));
    }
    // The products' networks were run on this thread: they are shut down here too, not by the
    // GUI thread that destroys the worker.
    if (self->setupProduct) self->setupProduct->Shutdown();
    if (self->agentProduct) self->agentProduct->Shutdown();
    self->running.exchange(false);
    LogMainDebug("Bootstrapper thread completed");
    if (self->controller) self->controller->MarkWorkerDone();
    return 0;
}

bool Bootstrap::StartThread() {
    // The log is open before any thread of the worker exists: a worker thread that cannot start
    // still leaves its reason in the run's log.
    PrepareRun();
    return Velmora::Thread::CreateNamedThread(&Bootstrap::ThreadMain, this, &workerThread, "Bootstrapper", 0);
}

bool Bootstrap::QuitRequested() const {
    return controller && controller->quitRequested.load(std::memory_order_acquire);
}

void Bootstrap::PostException(const BootstrapperException& e) {
    if (QuitRequested()) {
        LogMainInfo("Quit requested: the error is not shown: " + ExceptionLogForm(e));
        return;
    }
    LogMainError("Posting exception to controller: " + ExceptionLogForm(e));
    const std::string codeText = ErrorCodeText(e);
    const std::string description = ErrorDescription(e);
    const bool messageBox = e.showMessageBox;
    if (!controller) return;
    // The GUI thread stays the only writer of the error fields: the three values travel as one
    // closure and are stored there on its next tick.
    WorkerController* target = controller;
    target->closureQueue.Push([target, codeText, description, messageBox] {
        target->SetError(codeText, description, messageBox);
    });
}

}  // namespace Bootstrapper
