// Arming the foundation's crash reporter with the setup's identity and the crash reporter
// program, which ships with the update agent.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The report's settings block number and project.
constexpr uint32_t kCrashReportNumber = 19150001;
constexpr int32_t kCrashReportProjectId = 127;

// Reads the running executable's file version; when it cannot be read, does nothing at all.
// Otherwise the first call arms the reporter ("Bootstrapper <version>", the build number given,
// the reporter program "VelmoraError.exe" in `folder` or the folder above it, empty when neither
// exists); later calls only replace the reporter program's path, so a program that arrived with
// an agent update is used by a later crash and one that vanished is forgotten. A program whose
// code signature does not check out is never kept (the reporter refuses it). Never throws.
void ConfigureCrashReporter(const std::string& folder, int32_t buildNumber);

// Whether a call has armed the reporter in this process.
bool IsCrashReporterConfigured();

}  // namespace Bootstrapper
