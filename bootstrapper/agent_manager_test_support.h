// Tests of the setup's agent manager: an agent client that does no traffic, records what it was
// asked, and holds the platform application's game resource as a test sets it up.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager.h"

namespace Bootstrapper::test_support {

// Stands in for the agent client in tests: an overridden call either adds a line of text to a
// shared call list, does nothing, or answers from public fields the test has set. A test usually
// builds a resource with MakeGame and assigns it to game itself, after which FindGame and GetGame
// hand it out. The call list and the request list share one mutex and are read as copies. The
// public fields have no lock, so they should be set while no other thread is using the client.
class FakeAgentClient : public Agent::AgentManager {
public:
    // As the real client's shutdown does: the policies let go of the operations that hold them.
    ~FakeAgentClient() override { policies->Clear(); }

    // The policies of the game resources MakeGame makes.
    Agent::Scoped<Agent::PolicyHandler> policies{new Agent::PolicyHandler};
    // ---- what the tests look at ----
    std::vector<std::string> Calls() {
        // The copy is made under the lock, so a test can walk the result while another thread goes
        // on recording.
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<Agent::LocalRequestInfo> SentRequests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // The platform application as the agent knows it; null: unknown.
    Agent::Scoped<Agent::GameResource> game;
    // Not owned: InstallGame stores the caller's pointer here and RemoveInstallContext resets it.
    Agent::InstallContext* context = nullptr;
    std::string session = "session-1";
    std::string userId;

    // ---- Agent::AgentManager ----
    void Initialize() override { Record("Initialize"); }
    void Shutdown() override { Record("Shutdown"); }
    void RefreshGameList() override {}
    void UpdateAgent() override { Record("UpdateAgent"); }
    // The flag becomes the last word: uid "quendra" with exclusive set is recorded as "UpdateGame
    // quendra 1".
    void UpdateGame(const std::string& uid, bool exclusive) override { Record("UpdateGame " + uid + (exclusive ? " 1" : " 0")); }
    void PauseUpdate(const std::string&) override {}
    void CancelUpdate(const std::string&) override {}
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
        // Arguments are joined by single spaces, so one argument containing a space reads the same
        // as two.
        std::string text = "LaunchGame " + uid;
        for (const std::string& argument : arguments) text += " " + argument;
        Record(text);
    }
    // Records the same text as the longer overload does with an empty list, so the two can't be
    // told apart in Calls.
    void LaunchGame(const std::string& uid) override { LaunchGame(uid, {}); }
    void StartBackfill(const std::string&, bool) override {}
    void PauseBackfill(const std::string&) override {}
    void CancelBackfill(const std::string&) override {}
    void RefreshGameVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    // The quotes keep an empty branch visible, as in "ChangeBranch quendra ''".
    void ChangeBranch(const std::string& uid, const std::string& branch) override { Record("ChangeBranch " + uid + " '" + branch + "'"); }
    void CreateShortcut(const std::string&, const std::string&) override {}
    void CancelGameOperations(const std::string&) override {}
    void SetLocalRequestInfo(const std::string& uid, const Agent::Scoped<Agent::LocalRequestInfo>& info) override {
        // Both lists grow under one lock. Calling Record here instead would lock the same
        // non-recursive mutex twice.
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back("SetLocalRequestInfo " + uid);
        // A null info still adds a default entry, so the n-th request belongs to the n-th
        // SetLocalRequestInfo call.
        requests_.push_back(info ? *info : Agent::LocalRequestInfo());
    }
    void SetInstallSettings(const std::string&, const Agent::ParsedData&) override {}
    void OptInBeta(bool feedback) override { Record(std::string("OptInBeta ") + (feedback ? "1" : "0")); }
    void SetInstructions(const std::string& product, const std::string& patchUrl, const std::string&, const std::string&,
                         const std::string&, const std::string& uid) override {
        Record("SetInstructions " + product + " " + patchUrl + " " + uid);
    }
    void SetInstallDirInstructions(const std::string& uid, const std::string& text) override { Record("SetInstallDirInstructions " + uid + " " + text); }
    bool InstallGame(Agent::InstallContext* installContext) override {
        // The context is dereferenced at once, so it must not be null.
        Record("InstallGame " + installContext->GetUid());
        context = installContext;
        return true;
    }
    void RemoveInstallContext(Agent::InstallContext* installContext) override {
        // Removing an earlier context leaves a newer one from a later InstallGame in place.
        if (context == installContext) context = nullptr;
    }
    void StartInstall(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                      Agent::InstallType) override {}
    Agent::Scoped<Agent::GameResource> FindGame(const std::string& uid) override {
        // The null check comes first, and another uid gets an empty pointer, just as an unknown
        // game does.
        return game && game->uid == uid ? game : Agent::Scoped<Agent::GameResource>();
    }
    Agent::Scoped<Agent::GameResource> GetGame(const std::string& uid) override { return FindGame(uid); }
    std::string GetAgentVersion() override { return "1.0"; }
    std::string GetAgentSession() override { return session; }
    std::string GetAgentUserId() override { return userId; }
    void SetPassive(bool) override {}
    void SendRequest(const std::string&, const std::string&, const std::function<void(int)>&) override {}
    void RecordInitialGames(const std::vector<std::string>&) override {}
    void CheckAllGamesResolved() override {}
    void MarkGameResolved(const std::string&) override {}

    // A game resource of the platform application, loaded or not, with the given install folder
    // and "game" binary.
    Agent::Scoped<Agent::GameResource> MakeGame(bool loaded, const std::string& installDir = std::string(),
                                                       const std::string& relativePath = std::string(),
                                                       const std::vector<std::string>& launchArguments = {}, const std::string& branch = "") {
        Agent::Scoped<Agent::GameResource> resource = Agent::GameResource::Create("quendra", policies, true);
        Agent::Scoped<Agent::ServerData> record(new Agent::ServerData);
        record->loaded = loaded;
        record->installDir = installDir;
        record->branch = branch;
        record->filled = true;
        // Without a relative path there is no "game" entry, and launchArguments is ignored.
        if (!relativePath.empty()) {
            Agent::GameBinary binary;
            binary.relativePath = relativePath;
            binary.launchArguments = launchArguments;
            record->binaries["game"] = binary;
        }
        // The record is handed over only once it is completely filled in.
        resource->game->ReplaceServerData(record);
        return resource;
    }

private:
    // Must not be called with lock_ already held.
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<Agent::LocalRequestInfo> requests_;
};

}  // namespace Bootstrapper::test_support
