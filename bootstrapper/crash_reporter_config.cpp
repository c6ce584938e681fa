/*
 * Describes the running executable to the crash reporter and installs the crash handler once per
 * process. Each call reads the version, fills a new settings block and looks for the reporter
 * program; an atomic flag then decides whether the whole block is installed or just the program
 * path is passed on.
 */
#include "bootstrapper/crash_reporter_config.h"

#include <atomic>
#include <mutex>

#include "bootstrapper/file_version.h"
#include "foundation/crash_reporter.h"
#include "foundation/process_info.h"
#include "foundation/stack_capture.h"
#include "foundation/string.h"

namespace Bootstrapper {

namespace {
std::atomic<bool> g_armed{false};
}

void ConfigureCrashReporter(const std::string& folder, int32_t buildNumber) {
    char executable[260];
    // A part that is still negative means the version was not read. The return comes before the
    // flag is touched, so a later call can still arm the reporter.
    FileVersion version{-1, -1, -1, -1};
    if (Velmora::Process::GetExecutablePath(executable, sizeof executable)) ReadFileVersion(executable, &version);
    if (version.major < 0 || version.minor < 0 || version.build < 0 || version.revision < 0) return;

    Velmora::Debug::ReporterSettings settings;
    Velmora::Debug::InitReporterSettings(&settings, kCrashReportNumber, buildNumber);
    settings.projectId = kCrashReportProjectId;
    Velmora::String::Copy(settings.buildText, ("Bootstrapper " + version.ToString()).c_str(), sizeof settings.buildText);
    Velmora::String::Copy(settings.priority, "None", sizeof settings.priority);
    Velmora::String::Copy(settings.platform, "All PC", sizeof settings.platform);
    Velmora::String::Copy(settings.module, "Bootstrapper", sizeof settings.module);
    Velmora::String::Copy(settings.application, "Bootstrapper", sizeof settings.application);
    // The thread bases are the same return addresses for the whole run: one capture serves the
    // locator's configuration and the worker's, and the second costs no two more thread starts.
    static std::once_flag captured;
    std::call_once(captured, &Velmora::Debug::CaptureThreadBaseFrames);
    static const char* const kCandidates[2] = {"VelmoraError.exe", "../VelmoraError.exe"};
    Velmora::Debug::FindReporterProgram(settings.reporterProgram, kCandidates, folder.c_str());

    bool expected = false;
    // The exchange succeeds for exactly one caller, even with several threads. Later callers'
    // build numbers are therefore ignored.
    if (g_armed.compare_exchange_strong(expected, true)) {
        Velmora::Debug::InstallCrashHandler(settings);
    } else {
        Velmora::Debug::SetReporterProgram(settings.reporterProgram);
    }
}

bool IsCrashReporterConfigured() { return g_armed.load(); }

}  // namespace Bootstrapper
