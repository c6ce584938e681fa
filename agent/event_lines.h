// The agent client's events as one text line each ("OnError(agent,1,filename=...)"), and a log
// of such lines that a driver waits on: how agentcli prints a run and how tests follow one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"

namespace Agent {

// Every line added, in order; waits are bounded.
class EventLog {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines();
    size_t Count(const std::string& line);
    // Until `line` was added `times` times; false after `limit`.
    bool WaitFor(const std::string& line, size_t times = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The position of the first `line` at or after `from`; npos when absent.
    size_t Find(const std::string& line, size_t from = 0);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A listener that writes each event it hears as a line into a log.
class EventLineListener : public AgentListener {
public:
    explicit EventLineListener(EventLog& log) : log_(log) {}
    void OnAllGamesResolved() override;
    void OnValue(const std::string& uid, int32_t value) override;
    void OnError(const AgentErrorData& error) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameUpdated(const std::string& uid, const Scoped<GameData>&) override;
    void OnAgentEvent(const std::string& uid) override;
    void OnUpdateAvailable(const std::string& uid, const std::string& version) override;
    void OnInstallStarted(const std::string& uid, bool isInstall) override;
    void OnFlagEvent(const std::string& uid, bool isInstall) override;
    void OnInstallFailed(const std::string& uid, bool isInstall) override;
    void OnInstallWaiting(const std::string& uid) override;
    void OnInstallResumed(const std::string& uid) override;
    void OnBackfillStarted(const std::string& uid) override;
    void OnBackfillFinished(const std::string& uid) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnFlagEventDefault(const std::string& uid, const std::string& version) override;
    void OnBackfillProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override;

private:
    EventLog& log_;
};

// "true" or "false".
inline const char* FlagText(bool value) { return value ? "true" : "false"; }

}  // namespace Agent
