// Velmora::Debug crash reporter (module "Velmora::Debug"): an exception no handler catches becomes
// a text report in an "Errors" folder beside the program, a minidump beside it (not on this
// system: see foundation/minidump.h), a start of the separate crash reporter program with both
// paths, and the end of the process with exit code 1. A fatal log statement ends here too (its
// breakpoint trap).
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/crash_log.h"
#include "foundation/stack_capture.h"

namespace Velmora::Debug {

struct ReporterSettings {
    char reporterProgram[260];  // empty: no program is started
    char programFolder[260];    // with its trailing separator
    char applicationName[64];   // "Bootstrapper" by default
    char productName[64];
    uint32_t number;
    int32_t buildNumber;
    int32_t projectId;
    char buildText[64];
    char priority[16];
    char platform[32];
    char module[32];
    char application[32];
};

struct CrashReportData {
    char summary[128];
    char title[128];
    char message[2048];
    char programPath[260];
    char programFolder[260];
    char programName[64];
    char timeStamp[64];
    char errorsFolder[260];
};

constexpr uint32_t kFatalExceptionCode = 0x13370001;  // "Fatal Exception"
constexpr uint32_t kFatalExitCode = 1;

struct CrashContext {
    const char* description;
    uint32_t errorCode;
    uint32_t exitCode;
    const char* details;
    ThreadState* threadState;
    CrashReportData* report;
};

// The writer table: at most 15 entries, run in order by ReportFatalError.
typedef void (*CrashWriter)(CrashContext& context);
typedef bool (*CrashWriterFilter)(const CrashContext& context);
constexpr uint32_t kMaxCrashWriters = 15;
// False (nothing stored) when the table is full.
bool RegisterCrashWriter(CrashWriter writer, CrashWriterFilter filter);

// Clears the settings; applicationName "Bootstrapper", the two numbers, programFolder the running
// program's folder, reporterProgram the first of "TgmError.exe" and "TgmErrord.exe" there.
void InitReporterSettings(ReporterSettings* settings, uint32_t number, int32_t buildNumber);
// The first of the two candidates that exists (file or folder) in folder, joined; empty when none.
void FindReporterProgram(char* out, const char* const candidates[2], const char* folder);
// Copies the settings, installs UnhandledExceptionFilter and registers WriteTextReport,
// WriteMinidumpReport and LaunchReporterProgram; returns the last registration's result. The
// reporter program is kept only when its code signature checks out (status 0); otherwise it is
// cleared, so nothing unchecked is ever started. Once per process.
bool InstallCrashHandler(const ReporterSettings& settings);
// Replaces the reporter program of the armed reporter, with the same signature check; returns
// whether it was kept. An empty path clears it.
bool SetReporterProgram(const char* path);
// The reporter's own copy of the settings.
ReporterSettings& GetReporterSettings();

// The process's filter: names the exception, claims the crash context, reports and ends the
// process. EXCEPTION_CONTINUE_SEARCH when another thread holds the context or the report failed.
// A fault inside it leaves "exception-failed.txt" in the current folder.
LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);
// Fills the report data, runs the writers and ends the process with the context's exit code.
// False only when the process is already ending (the old-system branch).
bool ReportFatalError(CrashContext& context);

// The three writers.
void WriteTextReport(CrashContext& context);
void WriteMinidumpReport(CrashContext& context);
void LaunchReporterProgram(CrashContext& context);

// The description and details texts the filter makes for an exception (exposed for tests).
void DescribeException(const EXCEPTION_RECORD& record, const CONTEXT& context, char* description, size_t descriptionSize,
                       char* details, size_t detailsSize);

// The report's line writer over an open report file: each line at most 509 characters, then CR LF.
class ZerirazarReport : public ILogWriter {
public:
    explicit ZerirazarReport(void* stream) : stream_(stream) {}
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // Bytes as they are.
    void WriteRaw(const char* text, size_t size);

private:
    void* stream_;
};

}  // namespace Velmora::Debug
