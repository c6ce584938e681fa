#include "analytics/bootstrapper_events.h"

namespace Bootstrapper::Analytics {

namespace {
std::mutex& EventLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::string>& Events() {
    static std::vector<std::string> events;
    return events;
}
void Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(EventLock());
    Events().push_back(line);
}
}  // namespace

std::mutex& CurrentStateLock() {
    static std::mutex lock;
    return lock;
}

std::string& CurrentStateText() {
    static std::string text;
    return text;
}

void SetClientId(const std::string& clientId) { Record("client_id|" + clientId); }

void BeginSession(bool hashGenerated, const std::string& locale, const std::string& region,
                  const std::string& sessionHash, bool customPlatformFolder, bool setupMode,
                  const std::string& productUid) {
    Record("session|" + std::to_string(hashGenerated) + "|" + locale + "|" + region + "|" + sessionHash + "|" +
           std::to_string(customPlatformFolder) + "|" + std::to_string(setupMode) + "|" + productUid);
}

void SendSelfPatch(int buildNumber) { Record("selfpatch|" + std::to_string(buildNumber)); }

void ReportError(int type, const std::string& message, const std::string& additionalInfo) {
    Record("error|" + std::to_string(type) + "|" + message + "|" + additionalInfo);
}

std::vector<std::string> RecordedEvents() {
    std::lock_guard<std::mutex> guard(EventLock());
    return Events();
}

void ClearRecordedEvents() {
    std::lock_guard<std::mutex> guard(EventLock());
    Events().clear();
}

}  // namespace Bootstrapper::Analytics
