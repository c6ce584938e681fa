// The setup's "Main" log source, as the bootstrapper sees it: one function per level, each taking
// the finished text of one line. Every log statement of the bootstrapper goes through here, so the
// sink can be exchanged in one place.
#pragma once

#include <string>

namespace qdra::log {
class LogSource;
}

namespace Bootstrapper {

// The process-wide log source "Main": every line of the bootstrapper, the window and the agent
// client goes to it.
const qdra::log::LogSource& GetMainLogSource();

// Levels of the application log: noise, debug, info, warning, error, fatal.
enum class LogLevel { Noise = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// Writes one line at the given level on the source "Main". Never throws.
void LogMain(LogLevel level, const std::string& text);

inline void LogMainDebug(const std::string& text) { LogMain(LogLevel::Debug, text); }
inline void LogMainInfo(const std::string& text) { LogMain(LogLevel::Info, text); }
inline void LogMainWarning(const std::string& text) { LogMain(LogLevel::Warning, text); }
inline void LogMainError(const std::string& text) { LogMain(LogLevel::Error, text); }

}  // namespace Bootstrapper
