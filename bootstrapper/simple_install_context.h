// The setup's install context for the platform application: it holds the install request, fills
// in every answer of the agent's install form that the setup can give by itself, hands the
// remaining choices to the install screen, and lets the worker wait until the user has confirmed
// and the agent has started the install.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "agent/install_operation.h"

namespace Bootstrapper {

class WorkerController;

// The request is sent again at least this often while the configuration wait runs.
constexpr uint64_t kInstallRequestRefreshNs = 5000000000ull;
// The install screen's folder errors (the agent's own codes): an unusable folder, an unusable
// folder name. The setup gives them to a folder or name of the agent's form that it refuses.
constexpr int32_t kInvalidInstallFolder = 800;
constexpr int32_t kInvalidFolderName = 808;
// Two sends of the request for a change are at least the agent client's poll interval apart: a
// form that keeps asking for what the setup already answered is re-sent at the poll's pace, not
// at the network's.
constexpr uint64_t kInstallResendGapNs = uint64_t{Agent::kInstallPollIntervalMs} * 1000000ull;

class SimpleInstallContext : public Agent::InstallContext {
public:
    SimpleInstallContext(Agent::AgentManager* agentClient, WorkerController* controller, const std::string& productUid,
                         const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                         const std::string& region, const std::string& tomePath);
    ~SimpleInstallContext() override;
    SimpleInstallContext(const SimpleInstallContext&) = delete;
    SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

    // ---- Agent::InstallContext (agent-client thread) ----
    const std::string& GetUid() override { return productUid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return productCode_; }
    const std::string& GetLocale() override { return locale_; }
    const std::string& GetRegion() override { return region_; }
    Agent::InstallType GetInstallType() override;
    void OnInstallRequested() override {}
    void OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstructionsNeeded() override {}
    // The agent took the request and starts the install.
    void OnInstallFormAccepted() override;

    // ---- request changes (any thread) ----
    void SetInstallLocation(const std::string& folder);
    void SetCreateShortcuts(bool create);
    void AddLanguage(const std::string& locale);
    // The configuration is complete: the request goes out finalized.
    void Finish();
    void SetConfigGiven() { configGiven_.store(true); }

    // Worker thread: until quit, the install start, or an agent error in `errorCode` seen on a
    // time-out pass. `errorCode` reads the watched record.
    void WaitForConfiguration(const std::function<int32_t()>& errorCode);

    // A copy of the request as it stands (taken under the request's lock).
    Agent::LocalRequestInfo RequestCopy() const;
    bool Finished() const { return finished_.load(); }
    // Tests: the clock of the refresh, in nanoseconds.
    std::function<uint64_t()> clock;

private:
    // Steps 1 to 5 of taking an install form into the request; true when it must be sent again.
    bool MergeForm(const Agent::InstallForm& form);
    void SendRequest();
    void Signal() { SetEvent(event_); }

    WorkerController* controller_;
    const std::string productUid_;
    const std::string patchUrl_;
    const std::string productCode_;
    const std::string locale_;
    const std::string region_;
    std::atomic<bool> configGiven_{false};
    std::atomic<bool> changed_{false};
    std::atomic<bool> finished_{false};
    // The request: changed by the worker, the GUI and the agent-client threads, and copied whole
    // under this lock for each send.
    mutable std::mutex requestLock_;
    Agent::LocalRequestInfo request_;
    Agent::AgentManager* agentClient_;
    HANDLE event_ = nullptr;
    uint64_t lastRefresh_ = 0;
    // The folder error the last merged form earned (0: none), under the request's lock.
    int32_t refusedLocation_ = 0;
    // When the request was last sent (worker thread), and whether it was sent at all.
    uint64_t lastSend_ = 0;
    bool sentOnce_ = false;
};

}  // namespace Bootstrapper
