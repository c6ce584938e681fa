// Tests of the agent manager against the agent stand-in's job engine: a manager whose raw events
// (before the routing drops platform uids) and listener events land in one trace that tests wait
// on, an install context that answers the form, and a barrier that waits until the worker has
// done everything posted before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/agent_test_support.h"

namespace Agent::test_support {

// Every line recorded, in order; waits are bounded.
class Trace {
public:
    void Add(const std::string& line) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Until `line` was recorded `times` times; false after 20 s.
    bool WaitFor(const std::string& line, size_t times = 1) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times; });
    }
    // The position of the first `line` at or after `from`; npos when absent.
    size_t Find(const std::string& line, size_t from = 0) {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i] == line) return i;
        return std::string::npos;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline std::string Flag(bool value) { return value ? "true" : "false"; }

class TraceListener : public AgentListener {
public:
    explicit TraceListener(Trace& trace) : trace_(trace) {}
    void OnAllGamesResolved() override { trace_.Add("OnAllGamesResolved"); }
    void OnValue(const std::string& uid, int32_t value) override { trace_.Add("OnValue(" + uid + "," + std::to_string(value) + ")"); }
    void OnError(const AgentErrorData& e) override {
        std::string line = "OnError(" + e.target + "," + std::to_string(e.code);
        for (const auto& [key, value] : e.details) line += "," + key + "=" + value;
        trace_.Add(line + ")");
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override { trace_.Add("OnErrorResolved(" + uid + "," + std::to_string(code) + ")"); }
    void OnInstallFormAccepted(const std::string& uid) override { trace_.Add("OnInstallFormAccepted(" + uid + ")"); }
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override {
        trace_.Add("OnOperationStatus(" + uid + "," + std::to_string(type) + "," + std::to_string(status) + ")");
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "OnGameList(";
        for (size_t i = 0; i < uids.size(); ++i) line += (i ? "," : "") + uids[i];
        trace_.Add(line + ")");
    }
    void OnGameUpdated(const std::string& uid, const Scoped<GameData>&) override { trace_.Add("OnGameUpdated(" + uid + ")"); }
    void OnAgentEvent(const std::string& uid) override { trace_.Add("OnAgentEvent(" + uid + ")"); }
    void OnUpdateAvailable(const std::string& uid, const std::string& version) override {
        trace_.Add("OnUpdateAvailable(" + uid + "," + version + ")");
    }
    void OnFlagEvent(const std::string& uid, bool isInstall) override { trace_.Add("OnFlagEvent(" + uid + "," + Flag(isInstall) + ")"); }
    void OnFlagEventDefault(const std::string& uid, const std::string& version) override {
        trace_.Add("OnFlagEventDefault(" + uid + "," + version + ")");
    }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override { trace_.Add("OnProgress(" + uid + ")"); }

private:
    Trace& trace_;
};

// The manager's raw events, marked "raw:", before its routing passes them on.
class TracingManager : public AgentManagerImpl {
public:
    TracingManager(const Scoped<AgentServer>& server, Trace& trace) : AgentManagerImpl(server), trace_(trace) {}
    void OnInstallStarted(const std::string& uid, bool isInstall) override {
        trace_.Add("raw:OnInstallStarted(" + uid + "," + Flag(isInstall) + ")");
        AgentManagerImpl::OnInstallStarted(uid, isInstall);
    }
    void OnInstallFinished(const std::string& uid, const std::string& version, bool isInstall) override {
        trace_.Add("raw:OnInstallFinished(" + uid + "," + version + "," + Flag(isInstall) + ")");
        AgentManagerImpl::OnInstallFinished(uid, version, isInstall);
    }
    void OnInstallFailed(const std::string& uid, bool isInstall) override {
        trace_.Add("raw:OnInstallFailed(" + uid + "," + Flag(isInstall) + ")");
        AgentManagerImpl::OnInstallFailed(uid, isInstall);
    }
    void OnInstallWaiting(const std::string& uid) override {
        trace_.Add("raw:OnInstallWaiting(" + uid + ")");
        AgentManagerImpl::OnInstallWaiting(uid);
    }
    void OnInstallResumed(const std::string& uid) override {
        trace_.Add("raw:OnInstallResumed(" + uid + ")");
        AgentManagerImpl::OnInstallResumed(uid);
    }
    void OnInstructionsNeeded(const std::string& uid) override {
        trace_.Add("raw:OnInstructionsNeeded(" + uid + ")");
        AgentManagerImpl::OnInstructionsNeeded(uid);
    }
    void OnGameResolved(const std::string& uid) override {
        trace_.Add("raw:OnGameResolved(" + uid + ")");
        AgentManagerImpl::OnGameResolved(uid);
    }

private:
    Trace& trace_;
};

// The install context of one install: the form is answered with `first`, then with `later`.
class AnsweringContext : public InstallContext {
public:
    AnsweringContext(AgentManager& manager, Trace& trace, std::string uid, std::string patchUrl)
        : manager_(manager), trace_(trace), uid_(std::move(uid)), patchUrl_(std::move(patchUrl)) {}
    const std::string& GetUid() override {
        ++uidCalls;
        return uid_;
    }
    const std::string& GetPatchUrl() override { return Note("GetPatchUrl", patchUrl_); }
    const std::string& GetProduct() override { return Note("GetProduct", product_); }
    const std::string& GetLocale() override { return Note("GetLocale", locale_); }
    const std::string& GetRegion() override { return Note("GetRegion", region_); }
    InstallType GetInstallType() override {
        ++otherCalls;
        return INSTALLTYPE_DISK;
    }
    void OnInstallRequested() override { ++otherCalls; }
    void OnInstallForm(const Scoped<InstallForm>&) override {
        trace_.Add("context:OnInstallForm(" + uid_ + ")");
        Scoped<LocalRequestInfo> request(new LocalRequestInfo);
        request->gameDir = "C:\\Games\\Quendra";
        request->eulaAccepted = true;
        request->finalized = forms++ > 0;  // the first answer is not final: the agent asks again
        manager_.SetLocalRequestInfo(uid_, request);
    }
    void OnInstructionsNeeded() override { trace_.Add("context:OnInstructionsNeeded(" + uid_ + ")"); }
    void OnInstallFormAccepted() override { trace_.Add("context:OnInstallFormAccepted(" + uid_ + ")"); }

    int uidCalls = 0;
    int otherCalls = 0;
    int forms = 0;

private:
    const std::string& Note(const char*, const std::string& value) {
        ++otherCalls;
        return value;
    }
    AgentManager& manager_;
    Trace& trace_;
    std::string uid_, patchUrl_, product_ = "quendra", locale_ = "enUS", region_ = "EU";
};

// One stand-in world and one manager with its listener.
class ManagerHarness {
public:
    explicit ManagerHarness(const std::string& scenario, const AgentSettings& settings = FastSettings(), bool passive = false,
                            bool installAgent = true) {
        if (installAgent) world.InstallAgent();
        world.Scenario(scenario);
        server = new AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", settings);
        manager = std::make_unique<TracingManager>(server, trace);
        manager->AddListener(&listener);
        manager->SetPassive(passive);
    }
    ~ManagerHarness() {
        if (manager) manager->Shutdown();
        manager.reset();
    }
    void Start() { manager->Initialize(); }

    // Returns once the worker has run everything posted before (a request to "/barrier").
    bool Barrier() {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        manager->SendRequest("/barrier", "", [&](int) {
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock);
        return done.wait_for(guard, std::chrono::seconds(20), [&] { return finished; });
    }

    // Returns once the worker has also run the policies that were due with that work: a barrier
    // runs with the closures of a pass, before its policies; a second one after them.
    bool Settle() { return Barrier() && Barrier(); }

    // The client's requests after the handshakes, barriers left out.
    std::vector<thalgrim::agent_stand_in::JournalEntry> Sent() {
        std::vector<thalgrim::agent_stand_in::JournalEntry> out;
        for (const auto& entry : world.Requests())
            if (entry.HasHeader("Authorization") && entry.path != "/barrier") out.push_back(entry);
        return out;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& entry : Sent()) out.push_back(entry.method + " " + entry.path);
        return out;
    }
    size_t CountSent(const std::string& line) {
        const std::vector<std::string> lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<uint64_t> Times(const std::string& method, const std::string& path) {
        std::vector<uint64_t> out;
        for (const auto& entry : Sent())
            if (entry.method == method && entry.path == path) out.push_back(entry.timeMs);
        return out;
    }

    AgentWorld world;
    Trace trace;
    TraceListener listener{trace};
    Scoped<AgentServer> server;
    std::unique_ptr<TracingManager> manager;
};

// Threads of this process (the kernel's task list).
inline size_t ProcessThreadCount() {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

}  // namespace Agent::test_support
