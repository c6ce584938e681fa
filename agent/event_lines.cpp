/*
 * Formats agent callbacks as text and stores them in a list that other threads can query while it
 * grows. A listener handler builds one string, usually through Line, and passes it to
 * EventLog::Add, which appends it under lock_ and wakes waiting threads. Count, WaitFor and Find
 * compare whole strings, so a caller must spell a line exactly as its handler builds it.
 */
#include "agent/event_lines.h"

#include <algorithm>

namespace Agent {

namespace {

// Arguments are joined by commas without spaces or escaping: "OnValue" with {"a", "5"} gives
// "OnValue(a,5)", and an empty list gives "OnValue()".
std::string Line(const char* name, const std::vector<std::string>& arguments) {
    std::string line = std::string(name) + "(";
    for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "," : "") + arguments[i];
    return line + ")";
}

}  // namespace

void EventLog::Add(const std::string& line) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
    // Notified after the guard's block has ended, so a woken waiter need not wait for this thread
    // to release lock_.
    changed_.notify_all();
}

std::vector<std::string> EventLog::Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

size_t EventLog::Count(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool EventLog::WaitFor(const std::string& line, size_t times, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    // The whole list is recounted at each check, so lines added before the call count too. With
    // `times` 2, one earlier line and one new one end the wait; with 0 it returns true at once.
    return changed_.wait_for(guard, limit, [&] { return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times; });
}

size_t EventLog::Find(const std::string& line, size_t from) {
    std::lock_guard<std::mutex> guard(lock_);
    // A `from` at or past the end gives npos; to search on after a match at i, pass i + 1.
    for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i] == line) return i;
    return std::string::npos;
}

// Written without parentheses, unlike the lines built by Line, so a waiter must look for the bare
// name.
void EventLineListener::OnAllGamesResolved() { log_.Add("OnAllGamesResolved"); }
void EventLineListener::OnValue(const std::string& uid, int32_t value) { log_.Add(Line("OnValue", {uid, std::to_string(value)})); }
void EventLineListener::OnError(const AgentErrorData& error) {
    std::vector<std::string> arguments{error.target, std::to_string(error.code)};
    for (const auto& [key, value] : error.details) arguments.push_back(key + "=" + value);
    log_.Add(Line("OnError", arguments));
}
void EventLineListener::OnErrorResolved(const std::string& uid, int32_t code) {
    log_.Add(Line("OnErrorResolved", {uid, std::to_string(code)}));
}
void EventLineListener::OnInstallFormAccepted(const std::string& uid) { log_.Add(Line("OnInstallFormAccepted", {uid})); }
// The progress details are left out, so repeated progress for one uid gives equal lines that Count
// can add up.
void EventLineListener::OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) { log_.Add(Line("OnProgress", {uid})); }
void EventLineListener::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    log_.Add(Line("OnOperationStatus", {uid, std::to_string(type), std::to_string(status)}));
}
void EventLineListener::OnGameList(const std::vector<std::string>& uids) { log_.Add(Line("OnGameList", uids)); }
void EventLineListener::OnGameUpdated(const std::string& uid, const Scoped<GameData>&) { log_.Add(Line("OnGameUpdated", {uid})); }
void EventLineListener::OnAgentEvent(const std::string& uid) { log_.Add(Line("OnAgentEvent", {uid})); }
void EventLineListener::OnUpdateAvailable(const std::string& uid, const std::string& version) {
    log_.Add(Line("OnUpdateAvailable", {uid, version}));
}
void EventLineListener::OnInstallStarted(const std::string& uid, bool isInstall) { log_.Add(Line("OnInstallStarted", {uid, FlagText(isInstall)})); }
void EventLineListener::OnFlagEvent(const std::string& uid, bool isInstall) { log_.Add(Line("OnFlagEvent", {uid, FlagText(isInstall)})); }
void EventLineListener::OnInstallFailed(const std::string& uid, bool isInstall) { log_.Add(Line("OnInstallFailed", {uid, FlagText(isInstall)})); }
void EventLineListener::OnInstallWaiting(const std::string& uid) { log_.Add(Line("OnInstallWaiting", {uid})); }
void EventLineListener::OnInstallResumed(const std::string& uid) { log_.Add(Line("OnInstallResumed", {uid})); }
void EventLineListener::OnBackfillStarted(const std::string& uid) { log_.Add(Line("OnBackfillStarted", {uid})); }
void EventLineListener::OnBackfillFinished(const std::string& uid) { log_.Add(Line("OnBackfillFinished", {uid})); }
void EventLineListener::OnPlayableChanged(const std::string& uid) { log_.Add(Line("OnPlayableChanged", {uid})); }
void EventLineListener::OnFlagEventDefault(const std::string& uid, const std::string& version) {
    log_.Add(Line("OnFlagEventDefault", {uid, version}));
}
void EventLineListener::OnBackfillProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) {
    log_.Add(Line("OnBackfillProgress", {uid}));
}

}  // namespace Agent
