#include "bootstrapper/main_log.h"

#include "log/log.h"

namespace Bootstrapper {
namespace {
constexpr qdra::log::LogSource g_mainLog("Main");
}

void LogMain(LogLevel level, const std::string& text) {
  if (level == LogLevel::Fatal) {
    QDRA_LOG_FATAL(g_mainLog) << text;
  }
  QDRA_LOG(g_mainLog, static_cast<int>(level)) << text;
}

}  // namespace Bootstrapper
