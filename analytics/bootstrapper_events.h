// The setup's own analytics events and the process-wide "current bootstrapper state" text that
// the error event carries.
//
// INTERIM until the analytics subsystem lands: the events are recorded in memory (what was
// asked for, so tests can see it) and never sent anywhere; this build has no analytics transport.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace Bootstrapper::Analytics {

// The name of the state the worker entered last, and the lock that guards it.
std::mutex& CurrentStateLock();
std::string& CurrentStateText();  // read and write under CurrentStateLock

// The measurement-protocol client id; an empty text stands for the persistent user id.
void SetClientId(const std::string& clientId);
void BeginSession(bool hashGenerated, const std::string& locale, const std::string& region,
                  const std::string& sessionHash, bool customPlatformFolder, bool setupMode,
                  const std::string& productUid);
void SendSelfPatch(int buildNumber);
void ReportError(int type, const std::string& message, const std::string& additionalInfo);

// What was asked of the events in this process, one line per event ("error|2|<message>|<info>",
// "session|...", "selfpatch|<build>"), for inspection; nothing of it leaves the process.
std::vector<std::string> RecordedEvents();
void ClearRecordedEvents();

}  // namespace Bootstrapper::Analytics
