/*
 * Passes each finished line to the process-wide log source, with its level turned into the log
 * library's number.
 */
#include "bootstrapper/main_log.h"

#include "log/log.h"

namespace Bootstrapper {

const qdra::log::LogSource& GetMainLogSource() { return qdra::log::MainLogSource(); }

void LogMain(LogLevel level, const std::string& text) {
  if (level == LogLevel::Fatal) {
    QDRA_LOG_FATAL(GetMainLogSource()) << text;
  }
  QDRA_LOG(GetMainLogSource(), static_cast<int>(level)) << text;
}

}  // namespace Bootstrapper
