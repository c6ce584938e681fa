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
#include "agent/event_lines.h"
#include "agent/agent_test_support.h"

namespace Agent::test_support {

using Trace = EventLog;

inline std::string Flag(bool value) { return FlagText(value); }

class TraceListener : public EventLineListener {
public:
    explicit TraceListener(Trace& trace) : EventLineListener(trace) {}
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
        request->finalized = forms++ >= finalAnswer;  // the first answer is not final: the agent asks again
        manager_.SetLocalRequestInfo(uid_, request);
    }
    void OnInstructionsNeeded() override { trace_.Add("context:OnInstructionsNeeded(" + uid_ + ")"); }
    void OnInstallFormAccepted() override { trace_.Add("context:OnInstallFormAccepted(" + uid_ + ")"); }

    int uidCalls = 0;
    int otherCalls = 0;
    int forms = 0;
    // The answer (from 0) that is final.
    int finalAnswer = 1;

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
    // The handshakes the agent stand-in has seen: GETs of /agent without a session.
    size_t Handshakes() {
        size_t count = 0;
        for (const auto& entry : world.Requests())
            count += entry.method == "GET" && entry.path == "/agent" && !entry.HasHeader("Authorization");
        return count;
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
