// Tests of the agent client: a world of its own with the agent stand-in installed where the
// client looks for it, its scenario, its journal, and the end of every stand-in the test started.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent_timings.h"
#include "platform/core/unicode.h"
#include "testing/agent/agent_journal.h"
#include "testing/agent/agent_scenario.h"
#include "testing/world.h"

namespace Agent::test_support {

constexpr const char* kAgentWindowsPath = "C:\\ProgramData\\Quendra\\Agent\\Agent.exe";
// A setup path with nothing beside it: the lookup ends in the common application data.
constexpr const char* kPlainSetupPath = "C:\\Setup\\Setup.exe";

// Timings that keep failure paths short (a hundredth of the client's own); a success path is
// never slowed by them.
inline AgentSettings SilentAgentSettings() {
    AgentSettings settings;
    settings.timings = settings.timings.Scaled(0.01);
    return settings;
}

// The short timings, but with the room a loaded machine needs to start an agent and hear its
// first answer (the retry window after a launch); requests that succeed take what they need.
// Tests of a silent or hung agent use SilentAgentSettings or shorten the request time.
inline AgentSettings FastSettings() {
    AgentSettings settings = SilentAgentSettings();
    settings.timings.retryWindowMs = 10000;
    settings.timings.maxAttemptMs = 10000;
    settings.timings.requestTimeoutMs = 20000;
    return settings;
}

// The world's Agent.exe processes, by id.
inline std::vector<DWORD> AgentProcesses() {
    std::vector<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (platform::WideToUtf8(entry.szExeFile) == "Agent.exe") pids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return pids;
}

class AgentWorld {
public:
    explicit AgentWorld(const std::string& platformConf = std::string()) : world_(platformConf) {
        std::filesystem::create_directories(world_.Prefix() + "/trust");
        std::filesystem::copy_file(THALGRIM_SIGNING_CA, world_.Prefix() + "/trust/anchors.pem");
    }
    ~AgentWorld() { StopAgents(); }
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    // Copies the stand-in (signed unless told otherwise) to a Windows path of the world.
    void InstallAgent(bool signedCopy = true, const std::string& windowsPath = kAgentWindowsPath) {
        const std::string native = NativePath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(native).parent_path());
        std::filesystem::copy_file(signedCopy ? THALGRIM_AGENT_STAND_IN : THALGRIM_AGENT_STAND_IN_UNSIGNED, native,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The scenario; stand-ins of a test end by themselves well within its time.
    void Scenario(const std::string& text) { WriteFile(thalgrim::agent_stand_in::ScenarioPath(), "lifetime_ms = 30000\n" + text); }
    void WriteFile(const std::string& native, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(native).parent_path());
        std::ofstream(native, std::ios::binary) << content;
    }
    std::string NativePath(const std::string& windowsPath) const { return world_.NativePath(platform::Utf8ToWide(windowsPath)); }
    std::vector<thalgrim::agent_stand_in::JournalEntry> Journal() const { return thalgrim::agent_stand_in::ReadJournal(); }
    std::vector<thalgrim::agent_stand_in::JournalEntry> Requests() const {
        return thalgrim::agent_stand_in::JournalRequests(Journal());
    }
    const std::string& Prefix() const { return world_.Prefix(); }

    // Ends every stand-in of the world and waits for it.
    void StopAgents() {
        for (DWORD pid : AgentProcesses()) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
        }
    }

private:
    thalgrim::testing::ScopedWorld world_;
};

}  // namespace Agent::test_support
