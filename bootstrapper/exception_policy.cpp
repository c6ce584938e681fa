// What the worker does with a coded exception that escaped a state's work: go on in a recovery
// state, or end the run with the error on the error screen.
#include "analytics/bootstrapper_events.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "log/log.h"
#include "bootstrapper/system_functions.h"

namespace Bootstrapper {

namespace {

// Rethrows c keeping its kind, so the controller sees the agent code of an agent error.
[[noreturn]] void Rethrow(const BootstrapperException& c) {
    if (const auto* agent = dynamic_cast<const AgentException*>(&c)) throw AgentException(*agent);
    if (const auto* native = dynamic_cast<const NativeException*>(&c)) throw NativeException(*native);
    throw BootstrapperException(c);
}

}  // namespace

std::unique_ptr<BootstrapperException> Bootstrap::ConvertException(const BootstrapperException& e, bool& converted) {
    converted = false;
    if (e.code == kAgentErrorCode) {
        const int32_t agentCode = e.agentCode;
        if (agentCode >= 800 && agentCode <= 810) Rethrow(e);  // agent impediments end the run at once
        if (agentCode == 2602) throw BootstrapperException(SETUP_ERROR_FILE_IN_USE, e.details);
        if (agentCode >= 2200 && agentCode <= 2299) {
            converted = true;
            return std::make_unique<BootstrapperException>(SETUP_ERROR_CONTENT, ErrorDetails());
        }
        if (agentCode == 1 || agentCode == 2) {
            converted = true;
            return std::make_unique<BootstrapperException>(SETUP_ERROR_AGENT_LAUNCH, ErrorDetails());
        }
    }
    return nullptr;
}

void Bootstrap::HandleException(const BootstrapperException& e) {
    const int32_t state = currentState.load(std::memory_order_relaxed);
    LogMainError(std::string("Handling exception in state ") + StateName(state) + ": " + ExceptionLogForm(e));

    // A nearly full disk explains most failures better than the failure itself. The space is
    // asked of the nearest existing folder on the platform folder's path, and the rule is
    // skipped when even that cannot be asked: an unknown free space is not a full disk.
    const std::string platformFolder = locator ? locator->platformFolder : std::string();
    if (!platformFolder.empty()) {
        bool known = false;
        const uint64_t freeBytes = QueryFreeSpace(platformFolder, known);
        if (known && freeBytes < kMinimumFreeSpace) throw BootstrapperException(SETUP_ERROR_DISK_FULL, ErrorDetails());
        if (!known) LogMainWarning("Free space of the platform folder could not be determined: path=" +
                                   qdra::log::EscapeOutsideText(platformFolder));
    }

    if (++exceptionCount >= kMaximumExceptionCount) {
        Analytics::ReportError(2, "Exceeded maximum exception count", ErrorCodeText(e));
        Rethrow(e);
    }

    bool converted = false;
    std::unique_ptr<BootstrapperException> replacement = ConvertException(e, converted);
    if (converted && replacement && replacement->code != e.code) {
        LogMainWarning("Exception converted to: " + ExceptionLogForm(*replacement));
    }
    const BootstrapperException& c = replacement ? *replacement : e;

    if (c.code == SETUP_ERROR_AGENT_LAUNCH) {
        if (!agentReady) nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
        else RetrySelfUpdate(c);
    } else if (state < STATE_UPDATE_BOOTSTRAPPER) {
        Rethrow(c);
    } else if (state == STATE_UPDATE_BOOTSTRAPPER || state == STATE_EXTRACT_AGENT) {
        RetrySelfUpdate(c);
    } else if (state == STATE_UPDATE_AGENT) {
        RecoverAgentUpdate(c);
    } else if (state == STATE_CHECK_CLIENT) {
        if (!agentReady) nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
        else RetrySelfUpdate(c);
    } else if (state == STATE_UPDATE_CLIENT) {
        RecoverClientUpdate(c);
    } else if (state == STATE_LAUNCH_CLIENT) {
        RecoverClientLaunch(c);
    } else if (state == STATE_CHECK_UNREGISTERED_CLIENT) {
        if (unregisteredRetries > 3) Rethrow(c);
        ++unregisteredRetries;
        nextState.store(STATE_CHECK_CLIENT, std::memory_order_release);
    } else {
        Rethrow(c);
    }
    // A recovery into the state that just failed would idle for ever (the loop runs a state only
    // when the next state differs from it). The tables choose one only in passes that cannot
    // arise; should one arise, the run ends with the error instead of hanging.
    if (nextState.load(std::memory_order_relaxed) == state) {
        LogMainError(std::string("Recovery chose the failing state ") + StateName(state) + "; ending the run");
        Rethrow(c);
    }
}

void Bootstrap::RetrySelfUpdate(const BootstrapperException& c) {
    if (selfUpdateAttempted) Rethrow(c);
    selfUpdateWanted = true;
    nextState.store(STATE_UPDATE_BOOTSTRAPPER, std::memory_order_release);
}

void Bootstrap::RecoverAgentUpdate(const BootstrapperException& c) {
    if (agentUpdateFailed) {
        if (!agentReady) nextState.store(STATE_EXTRACT_AGENT, std::memory_order_release);
        else RetrySelfUpdate(c);
        return;
    }
    LogMainWarning("Failed to update agent. Continuing on.");
    agentUpdateFailed = true;
    nextState.store(STATE_CHECK_CLIENT, std::memory_order_release);
}

void Bootstrap::RecoverClientFailure(const BootstrapperException& c) {
    if (!agentUpdateWanted) {
        agentUpdateWanted = true;
        nextState.store(STATE_UPDATE_AGENT, std::memory_order_release);
        if (agentManager) agentManager->agent.Reset();
        return;
    }
    if (agentUpdateFailed) RecoverAgentUpdate(c);
    else RetrySelfUpdate(c);
}

void Bootstrap::RecoverClientUpdate(const BootstrapperException& c) {
    if (clientLaunchRetried) {
        RecoverClientFailure(c);
        return;
    }
    clientLaunchRetried = true;
    nextState.store(STATE_LAUNCH_CLIENT, std::memory_order_release);
}

void Bootstrap::RecoverClientLaunch(const BootstrapperException& c) {
    if (!IsSecondaryLogonEnabled()) throw BootstrapperException(SETUP_ERROR_SECONDARY_LOGON_DISABLED, ErrorDetails());
    if (!clientUpdateDone) nextState.store(STATE_UPDATE_CLIENT, std::memory_order_release);
    else RecoverClientFailure(c);
}

}  // namespace Bootstrapper
