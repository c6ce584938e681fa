/*
 * Turns an exception that nothing caught into a text report, a minidump, a start of the reporter
 * program and the end of the process. UnhandledExceptionFilter runs FilterBody under a guard;
 * FilterBody fills the static crash context and passes it to ReportFatalError, which works out
 * paths and texts and then runs the registered writers in order. The writers share state through
 * statics: the first two leave their file paths for the last one, which hands them to the
 * reporter. InstallCrashHandler has to run beforehand, as it stores the settings, checks the
 * reporter program and fills the writer table.
 */
#include "foundation/crash_reporter.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/code_signature.h"
#include "foundation/file.h"
#include "foundation/minidump.h"
#include "foundation/module_registry.h"
#include "foundation/path.h"
#include "foundation/process.h"
#include "foundation/string.h"
#include "foundation/utf.h"
#include "foundation/verified_program.h"
#include "platform/advapi32/user_name.h"

namespace Velmora::Debug {
namespace {

// The checked copy of the reporter program that a crash starts (never freed by static
// destruction: the module's shutdown removes it).
Process::VerifiedProgram* g_reporterCopy = nullptr;

// Clearing the pointer makes a repeated call harmless. AcceptReporterProgram calls this before it
// checks a new program, so at most one copy is held at a time.
void ForgetReporterCopy() {
    if (g_reporterCopy) g_reporterCopy->Remove();
    delete g_reporterCopy;
    g_reporterCopy = nullptr;
}

void ShutdownModule() {
    UnloadSymbolLibrary();
    ForgetReporterCopy();
}
Using::StaticModule g_debugModule("Velmora::Debug", ShutdownModule, {});

const char* const kReporterCandidates[2] = {"TgmError.exe", "TgmErrord.exe"};
// With CR LF added a line takes at most 511 bytes.
constexpr size_t kMaxHeaderLine = 509;

// The crash path reads this copy, so the structure given to InstallCrashHandler need not outlive
// that call.
ReporterSettings g_settings;
CrashContext g_context;
CrashReportData g_report;
ThreadState g_crashState;
// Static, so that WriteExceptionFailed can still read both texts after a fault has broken off
// FilterBody.
char g_description[120];
char g_details[256];
// 1 while a thread in FilterBody owns g_context, g_report and g_crashState; a thread that finds it
// taken leaves them alone.
std::atomic<int> g_contextClaimed{0};
std::atomic<int> g_reportGate{0};
// Set by the first WriteHeader and not cleared again, so the header is written once per process.
std::atomic<int> g_headerWritten{0};

struct WriterEntry {
    CrashWriter writer;
    CrashWriterFilter filter;
};
WriterEntry g_writers[kMaxCrashWriters];
// May stand above kMaxCrashWriters for a moment while a registration is being refused, so readers
// have to clamp it.
std::atomic<uint32_t> g_writerCount{0};

// Both paths are filled by the file writers and read by LaunchReporterProgram. They stay empty
// until the writer concerned has run.
char g_textReportPath[MAX_PATH];
char g_dumpPath[MAX_PATH];

bool Always(const CrashContext&) { return true; }

// Keeps the reporter program only when its signature checks out, and then as a copy that only
// this user can change: a crash starts exactly the program checked here, whatever happens to the
// original in its shared folder meanwhile.
bool AcceptReporterProgram(char* path) {
    // The path is both input and output: on success it is replaced by the copy's path, on failure
    // it is emptied. It must point to a buffer as large as ReporterSettings::reporterProgram. The
    // earlier copy is dropped first, so a failed check leaves no program behind.
    ForgetReporterCopy();
    if (!path[0]) return false;
    auto* copy = new (std::nothrow) Process::VerifiedProgram(path);
    // A copy whose path does not fit with its terminator is refused, because a shortened path
    // would name a different file. The null test covers a failed nothrow allocation.
    if (copy && copy->IsValid() && copy->Path().size() < sizeof(g_settings.reporterProgram)) {
        copy->Keep();  // the reporter runs from it after this process has ended
        String::Copy(path, copy->Path().c_str(), sizeof(g_settings.reporterProgram));
        g_reporterCopy = copy;
        return true;
    }
    delete copy;
    // LaunchReporterProgram takes an empty path to mean that nothing is to be started.
    path[0] = '\0';
    return false;
}

// ---- the report file ----
struct ReportFile {
    File::StreamRecord* stream = nullptr;
};

// A null stream swallows the output, and empty pieces are not passed on.
void Write(void* stream, const char* text, size_t size) {
    if (stream && size) File::Write(static_cast<File::StreamRecord*>(stream), text, static_cast<uint32_t>(size));
}

void Block(ZerirazarReport& out, const char* key, const char* value) {
    // One piece, so concurrent writers of other files cannot cut it apart.
    static char piece[192 * 1024];
    // Key "Application" and value "X" give the line "<Application:>", the line "X", the line
    // "<:Application>" and an empty line. The static buffer is shared by all calls, so blocks must
    // come from one thread at a time.
    const int n = std::snprintf(piece, sizeof(piece), "<%s:>\r\n%s\r\n<:%s>\r\n\r\n", key, value, key);
    // snprintf returns the length the full text would have had, so it is limited to what the
    // buffer holds: at most 196607 bytes are written.
    if (n > 0) out.WriteRaw(piece, std::min(static_cast<size_t>(n), sizeof(piece) - 1));
}

void EmptyLine(ZerirazarReport& out) { out.WriteRaw("\r\n", 2); }

// Turns bare LF into CR LF and leaves existing CR LF pairs alone. For "a\nb\r\nc" the first LF is
// replaced and "b\r\nc" goes out in one piece.
void WriteMessage(ZerirazarReport& out, const char* message) {
    EmptyLine(out);
    const size_t length = String::Length(message);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) {
            out.WriteRaw(message + start, i - start);
            out.WriteRaw("\r\n", 2);
            start = i + 1;
        }
    }
    out.WriteRaw(message + start, length - start);
    // Makes sure that the message ends its line. The length test comes first, as an empty message
    // has no last character to look at.
    if (length == 0 || message[length - 1] != '\n') EmptyLine(out);
}

void WriteHeader(ZerirazarReport& out, const char* title) {
    // The exchange both tests and claims, so of two simultaneous callers just one writes the
    // header.
    if (g_headerWritten.exchange(1) != 0) return;
    char rule[79];
    std::memset(rule, '=', 78);
    rule[78] = '\0';
    out.WriteLine("%s", rule);
    out.WriteLine("%s", title);
    out.WriteLine("%s", "");
    out.WriteLine("%-10s%s", "Exe:", g_report.programPath);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Converts to a 12-hour clock: 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
    int hour = now.wHour % 12;
    if (hour == 0) hour = 12;
    // wMonth counts from 1, so January gives (1 + 11) % 12 = 0 and December gives 11. The
    // remainder also keeps the index inside the table for any other value.
    out.WriteLine("%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", kMonths[(now.wMonth + 11) % 12], now.wDay, now.wYear,
                  hour, now.wMinute, now.wSecond, now.wMilliseconds, now.wHour < 12 ? 'A' : 'P');
    WCHAR wide[258];
    DWORD size = 258;
    // The placeholder stays when the name can't be read, so the line is written either way.
    char user[520] = "<unknown>";
    if (GetUserNameW(wide, &size)) String::Utf16ToUtf8Simple(user, sizeof(user), wide);
    out.WriteLine("%-10s%s", "User:", user);
    // GetUserNameW has stored a length in size, so the buffer's capacity must be set again before
    // the next call.
    size = 258;
    char computer[16] = "<unknown>";
    if (GetComputerNameW(wide, &size)) String::Utf16ToUtf8Simple(computer, sizeof(computer), wide);
    out.WriteLine("%-10s%s", "Computer:", computer);
    std::memset(rule, '-', 78);
    out.WriteLine("%s", rule);
}

// The summary part's fixed buffers: the crashing thread's frames, its two values, the threads.
ThreadCapture g_crashCapture;
// The 100 entries match the limit passed to CaptureThreads in WriteSummaryPart.
ThreadCapture g_threads[100];
char g_callStackValue[32 * 1024];
char g_hashValue[16 * 1024];

void Append(char* buffer, size_t size, const char* text) {
    String::Append(buffer, text, size);
    String::Append(buffer, "\r\n", size);
}

// A frame's function and line. The first frame of a stack is where its thread stood; every
// frame above it is a return address, looked up at the call before it: the call of a function
// that never returns is its caller's last instruction, so its return address may lie past the
// caller's end. The frame keeps its own address, and its displacement is counted to it.
void ResolveStackFrame(const StackFrame& frame, bool first, ResolvedFrame* resolved) {
    // A zero address is looked up as it is; taking one off would wrap to the highest address.
    if (first || frame.returnAddress == 0) {
        ResolveFrame(frame, resolved);
        return;
    }
    StackFrame callSite = frame;
    callSite.returnAddress = frame.returnAddress - 1;
    ResolveFrame(callSite, resolved);
    resolved->frame = frame;
    // Makes up for the byte taken off above. A return address of 0x1010 in a function at 0x1000 is
    // looked up at 0x100F with displacement 0xF, which becomes 0x10 again. Without a function name
    // there is no displacement to correct.
    if (resolved->function[0]) ++resolved->displacement;
}

// Makes two texts from one walk over the crashing stack: the hash block holds bare address lines,
// the call stack holds names where they resolve. The stacks of all captured threads follow as
// plain lines. The static buffers allow one report at a time.
void WriteSummaryPart(ZerirazarReport& out, CrashContext& context) {
    Block(out, "Zerirazar.Summary", g_report.summary);
    g_callStackValue[0] = '\0';
    g_hashValue[0] = '\0';
    // Without a thread state no capture takes place, and the zero count leaves both texts without
    // frames instead of showing an earlier capture.
    g_crashCapture.frameCount = 0;
    if (context.threadState) CaptureStack(&g_crashCapture, kMaxCaptureFrames, context.threadState);
    Append(g_hashValue, sizeof(g_hashValue), "DBG-OPTIONS<FunctionsOnly>");
    char line[768];
    for (uint32_t i = 0; i < g_crashCapture.frameCount && i < 128; ++i) {
        const StackFrame& frame = g_crashCapture.frames[i];
        // The module is left empty here, unlike in the fallback line for the call stack below.
        FormatDbgAddrLine(frame.returnAddress, "", line, sizeof(line));
        Append(g_hashValue, sizeof(g_hashValue), line);
        ResolvedFrame resolved;
        ResolveStackFrame(frame, i == 0, &resolved);
        if (resolved.function[0]) {
            FormatSymbolisedLine(resolved, line, sizeof(line));
        } else {
            // No function name was found, so the line shows the address with whatever module name
            // the lookup gave.
            FormatDbgAddrLine(frame.returnAddress, resolved.module, line, sizeof(line));
        }
        Append(g_callStackValue, sizeof(g_callStackValue), line);
    }
    Append(g_hashValue, sizeof(g_hashValue), "DBG-OPTIONS<>");
    Block(out, "Zerirazar.Assertion", g_callStackValue);
    Block(out, "Zerirazar.HashBlock", g_hashValue);

    const uint32_t count = CaptureThreads(g_threads, 100);
    // The crashing thread's stack comes from its saved state, not from where it waits now.
    if (count > 0 && context.threadState) {
        // Relies on slot 0 being the crashing thread. The assignment replaces the whole record,
        // its thread id included, which is why the id is set again from the state.
        g_threads[0] = g_crashCapture;
        g_threads[0].threadId = context.threadState->threadId;
    }
    out.WriteLine("%s", "");
    out.WriteLine("Showing %d threads...", static_cast<int>(count));
    out.WriteLine("======================");
    out.WriteLine("%s", "");
    for (uint32_t t = 0; t < count; ++t) {
        out.WriteLine("%s", "");
        out.WriteLine("Thread %d/%d - Thread Id: %d", static_cast<int>(t + 1), static_cast<int>(count),
                      static_cast<int>(g_threads[t].threadId));
        out.WriteLine("======================");
        out.WriteLine("%s", "");
        for (uint32_t i = 0; i < g_threads[t].frameCount && i < 128; ++i) {
            ResolvedFrame resolved;
            ResolveStackFrame(g_threads[t].frames[i], i == 0, &resolved);
            if (resolved.function[0]) {
                FormatSymbolisedLine(resolved, line, sizeof(line));
            } else {
                FormatDbgAddrLine(g_threads[t].frames[i].returnAddress, resolved.module, line, sizeof(line));
            }
            out.WriteLine("%s", line);
        }
    }
    out.WriteLine("%s", "");
}

ModuleRecord g_reportModules[kMaxModules];
size_t g_reportModuleCount = 0;

bool CollectReportModule(const ModuleRecord& record, void*) {
    if (g_reportModuleCount >= kMaxModules) return false;
    g_reportModules[g_reportModuleCount++] = record;
    return true;
}

void WriteDebugModules(ZerirazarReport& out) {
    // Starts the list afresh, since the array and its count outlive a single report.
    g_reportModuleCount = 0;
    EnumerateModules(CollectReportModule, nullptr);
    // Sorting by base address makes the list independent of the order in which the modules are
    // enumerated.
    std::sort(g_reportModules, g_reportModules + g_reportModuleCount,
              [](const ModuleRecord& a, const ModuleRecord& b) { return a.base < b.base; });
    // Allows 640 bytes per module on average; each append is given the full size as its limit.
    static char value[kMaxModules * 640];
    value[0] = '\0';
    char line[768];
    for (size_t i = 0; i < g_reportModuleCount; ++i) {
        FormatDbgModuleLine(g_reportModules[i], line, sizeof(line));
        String::Append(value, line, sizeof(value));
        String::Append(value, "\r\n", sizeof(value));  // every module line ends, the last one too
    }
    Block(out, "Zerirazar.DebugModules", value);
}

// ---- the filter ----
struct FilterWork {
    EXCEPTION_POINTERS* pointers;
    LONG result;
};

void FilterBody(void* raw) {
    FilterWork& work = *static_cast<FilterWork*>(raw);
    // Set before anything else, so the early return below also hands the exception on to the next
    // handler.
    work.result = EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& record = *work.pointers->ExceptionRecord;
    // The texts are made before the report starts, so that WriteExceptionFailed has them if a
    // later step faults.
    DescribeException(record, *work.pointers->ContextRecord, g_description, sizeof(g_description), g_details,
                      sizeof(g_details));
    int expected = 0;
    // From here on one thread owns the static context. The loser returns at once and does not
    // wait.
    if (!g_contextClaimed.compare_exchange_strong(expected, 1)) return;
    // Cleared after the claim, so no report in progress is wiped. The empty title makes
    // ReportFatalError compose its default one.
    std::memset(&g_report, 0, sizeof(g_report));
    std::memset(&g_context, 0, sizeof(g_context));
    g_context.errorCode = kFatalExceptionCode;
    g_context.exitCode = kFatalExitCode;
    g_context.report = &g_report;
    FillThreadState(&g_crashState, *work.pointers->ContextRecord, platform::exceptions::FilteredThreadId(), work.pointers);
    g_context.description = g_description;
    g_context.details = g_details;
    g_context.threadState = &g_crashState;
    expected = 0;
    if (g_reportGate.compare_exchange_strong(expected, 1)) {
        ReportFatalError(g_context);
        // Matters only when ReportFatalError returns: the gate and then the context are released,
        // so that a later exception can be reported.
        g_reportGate.store(0);
    }
    g_contextClaimed.store(0);
}

// Depends on nothing but the two static texts and plain file calls, because the regular report has
// just failed at an unknown point. CREATE_ALWAYS replaces the file of an earlier failure.
void WriteExceptionFailed() {
    HANDLE file = CreateFileW(u"exception-failed.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const char* pieces[] = {"Exception handler died\r\n", "Original exception:\r\n", g_description, "\r\n", g_details};
    for (const char* piece : pieces) {
        DWORD written = 0;
        WriteFile(file, piece, static_cast<DWORD>(String::Length(piece)), &written, nullptr);
    }
    CloseHandle(file);
}

// Declared separately because GCC does not accept an attribute after the parameter list of a
// definition.
void AppendCut(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendCut(char* buffer, size_t size, const char* format, ...) {
    const size_t used = String::Length(buffer);
    // Stops when there is room for the terminator alone. With 2040 of 2048 bytes used, 7 more
    // characters fit and vsnprintf cuts the rest. The buffer must already hold a terminated
    // string.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

}  // namespace

// ---- the line writer ----

void ZerirazarReport::WriteLine(const char* format, ...) {
    // Room for 509 characters, CR, LF and one spare byte.
    char line[kMaxHeaderLine + 3];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, kMaxHeaderLine + 1, format, args);
    va_end(args);
    if (n < 0) n = 0;
    // For a 600-character line vsnprintf stores 509 characters but returns 600, so the count is
    // limited before it is used as an index. CR then overwrites the terminator, and the length
    // goes to Write explicitly.
    if (n > static_cast<int>(kMaxHeaderLine)) n = static_cast<int>(kMaxHeaderLine);
    line[n] = '\r';
    line[n + 1] = '\n';
    Write(stream_, line, static_cast<size_t>(n) + 2);
}

void ZerirazarReport::WriteRaw(const char* text, size_t size) { Write(stream_, text, size); }

// ---- settings and arming ----

ReporterSettings& GetReporterSettings() { return g_settings; }

bool RegisterCrashWriter(CrashWriter writer, CrashWriterFilter filter) {
    // Reserves a slot before filling it, so two registrations can't get the same index. Until the
    // slot is filled its writer is null, which ReportFatalError skips.
    const uint32_t index = g_writerCount.fetch_add(1);
    // Index 14 is the last one accepted; index 15 gives 16 >= 16, and the reservation is taken
    // back.
    if (index + 1 >= kMaxCrashWriters + 1) {
        g_writerCount.fetch_sub(1);
        return false;
    }
    g_writers[index] = {writer, filter};
    return true;
}

// The order of the candidates is their priority. The output buffer must hold MAX_PATH bytes.
void FindReporterProgram(char* out, const char* const candidates[2], const char* folder) {
    out[0] = '\0';
    for (int i = 0; i < 2; ++i) {
        char path[MAX_PATH];
        Path::Join(path, sizeof(path), folder, candidates[i]);
        const std::u16string wide = String::Utf8ToUtf16String(path);
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str())) != INVALID_FILE_ATTRIBUTES) {
            String::Copy(out, path, MAX_PATH);
            return;
        }
    }
}

void InitReporterSettings(ReporterSettings* settings, uint32_t number, int32_t buildNumber) {
    // Leaves the remaining texts empty and projectId zero; a caller fills them in before
    // InstallCrashHandler takes its copy.
    std::memset(settings, 0, sizeof(*settings));
    String::Copy(settings->applicationName, "Bootstrapper", sizeof(settings->applicationName));
    settings->number = number;
    settings->buildNumber = buildNumber;
    WCHAR wide[MAX_PATH];
    char path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, wide, MAX_PATH) > 0) String::Utf16ToUtf8Simple(path, sizeof(path), wide);
    Path::Split(path, settings->programFolder, sizeof(settings->programFolder), nullptr, 0);
    FindReporterProgram(settings->reporterProgram, kReporterCandidates, settings->programFolder);
}

bool InstallCrashHandler(const ReporterSettings& settings) {
    // Copied first, because the check on the next line edits the path inside g_settings and leaves
    // the caller's structure as it was.
    g_settings = settings;
    AcceptReporterProgram(g_settings.reporterProgram);
    SetSymbolSearchPath(g_settings.programFolder);
    SetUnhandledExceptionFilter(UnhandledExceptionFilter);
    // Registration order is running order. LaunchReporterProgram comes last because it passes on
    // the paths that the two file writers set. A second call would add the same three writers
    // again.
    RegisterCrashWriter(WriteTextReport, Always);
    RegisterCrashWriter(WriteMinidumpReport, Always);
    return RegisterCrashWriter(LaunchReporterProgram, Always);
}

bool SetReporterProgram(const char* path) {
    // The check works in place on the settings, so the new path is stored first; null counts as
    // empty. The earlier program is gone even when the new one is refused.
    String::Copy(g_settings.reporterProgram, path ? path : "", sizeof(g_settings.reporterProgram));
    return AcceptReporterProgram(g_settings.reporterProgram);
}

// ---- the filter and the report ----

void DescribeException(const EXCEPTION_RECORD& record, const CONTEXT& context, char* description, size_t descriptionSize,
                       char* details, size_t detailsSize) {
    char name[40];
    GetExceptionName(record.ExceptionCode, name);
    // Sixteen hex digits and the terminator. The text is used again in the details below.
    char address[17];
    std::snprintf(description, descriptionSize, "0x%x (%s) at %04X:%s", record.ExceptionCode, name, context.SegCs,
                  FormatPointer(reinterpret_cast<uintptr_t>(record.ExceptionAddress), address));
    // Stays empty for exceptions other than an access violation with its two parameters.
    details[0] = '\0';
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters == 2) {
        const ULONG_PTR kind = record.ExceptionInformation[0];
        // The first parameter of an access violation is the kind of access: 0 for a read, 8 for
        // execution, 1 for a write. The second is the address, so reading through a null pointer
        // gives kind 0 and address 0.
        const char* word = kind == 0 ? "read" : kind == 8 ? "executed" : "written";
        char accessed[17];
        std::snprintf(details, detailsSize, "The instruction at \"0x%s\" referenced memory at \"0x%s\".\nThe memory could not be %s.",
                      address, FormatPointer(record.ExceptionInformation[1], accessed), word);
    }
}

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
    // FilterBody dereferences all three pointers without testing them.
    if (!pointers || !pointers->ExceptionRecord || !pointers->ContextRecord) return EXCEPTION_CONTINUE_SEARCH;
    FilterWork work{pointers, EXCEPTION_CONTINUE_SEARCH};
    // False means that FilterBody itself faulted. Its claims are then not released, so a later
    // exception in the process gets no second report.
    if (!platform::exceptions::TryCall(FilterBody, &work)) {
        WriteExceptionFailed();
        return EXCEPTION_CONTINUE_SEARCH;
    }
    return work.result;
}

// Needs a non-null context.report, while description, details and threadState may be null. A title
// already in the report is kept. The paths and the message must be complete before the writers
// run, as they read them from the report.
bool ReportFatalError(CrashContext& context) {
    CrashReportData& report = *context.report;
    WCHAR wide[MAX_PATH];
    if (GetModuleFileNameW(nullptr, wide, MAX_PATH) > 0) String::Utf16ToUtf8Simple(report.programPath, sizeof(report.programPath), wide);
    char name[MAX_PATH];
    Path::Split(report.programPath, report.programFolder, sizeof(report.programFolder), name, sizeof(name));
    // Cuts the extension off in place, through a pointer into name; the cast is needed to write
    // through it.
    if (char* dot = const_cast<char*>(Path::GetExtension(name, 0)); dot && *dot) *dot = '\0';
    String::Copy(report.programName, name, sizeof(report.programName));

    SYSTEMTIME now;
    GetLocalTime(&now);
    // The time uses dots because this text becomes part of file names, where Windows does not
    // allow colons.
    std::snprintf(report.timeStamp, sizeof(report.timeStamp), "%04d-%02d-%02d %02d.%02d.%02d", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);

    Path::Join(report.errorsFolder, sizeof(report.errorsFolder), report.programFolder, "Errors");
    const std::u16string errors = String::Utf8ToUtf16String(report.errorsFolder);
    const LPCWSTR errorsWide = reinterpret_cast<LPCWSTR>(errors.c_str());
    if (!CreateDirectoryW(errorsWide, nullptr)) {
        // Read at once, since the attribute query that follows may replace the last error.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(errorsWide);
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        // An existing folder is fine even if creating it was denied. If "Errors" is a plain file,
        // the error is ERROR_ALREADY_EXISTS but the folder test fails, and the reports go to the
        // program's folder.
        if (!((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && folder)) {
            String::Copy(report.errorsFolder, report.programFolder, sizeof(report.errorsFolder));
        }
    }

    if (!report.title[0]) {
        // For error code 0x13370001 the low 16 bits are 1, which gives "ERROR #1 (0x13370001)
        // Fatal Exception".
        std::snprintf(report.title, sizeof(report.title), "ERROR #%u (0x%08x) %s", context.errorCode & 0xFFFF, context.errorCode,
                      "Fatal Exception");
    }
    // Cut to the field, as the summary always was.
    if (std::snprintf(report.summary, sizeof(report.summary), "%s : error %u: %s", context.description ? context.description : "",
                      context.errorCode, report.title) < 0) {
        report.summary[0] = '\0';
    }
    OutputDebugStringA(report.summary);
    OutputDebugStringA("\n");

    // AppendCut adds at the current end, so the text must start out empty. Lines end in plain LF
    // here, and WriteMessage converts them for the file.
    report.message[0] = '\0';
    AppendCut(report.message, sizeof(report.message), "This application has encountered a critical error:\n\n%s\n", report.title);
    AppendCut(report.message, sizeof(report.message), "Program:\t%s\n", report.programPath);
    AppendCut(report.message, sizeof(report.message), "Exception:\t%s\n", context.description ? context.description : "");
    AppendCut(report.message, sizeof(report.message), "\n%s\n\n", context.details ? context.details : "");
    AppendCut(report.message, sizeof(report.message), "Crashed Thread:\t0x%08x\n",
              context.threadState ? context.threadState->threadId : platform::exceptions::FilteredThreadId());

    const uint32_t count = std::min(g_writerCount.load(), kMaxCrashWriters);
    for (uint32_t i = 0; i < count; ++i) {
        // A missing filter counts as consent. Writers run one after another on this thread and
        // share the same context.
        if (g_writers[i].writer && (!g_writers[i].filter || g_writers[i].filter(context))) g_writers[i].writer(context);
    }

    // The old systems' branch: a process already ending is left to end by itself.
    if (GetVersion() & 0x80000000u) {
        DWORD code = 0;
        // STILL_ACTIVE is what a running process reports, so another code means that its end has
        // begun.
        if (GetExitCodeProcess(GetCurrentProcess(), &code) && code != STILL_ACTIVE) return false;
    }
    TerminateProcess(GetCurrentProcess(), context.exitCode);
    return true;
}

void WriteTextReport(CrashContext& context) {
    BeginDiagnostics();
    const CrashReportData& report = *context.report;
    char fileName[96];
    std::snprintf(fileName, sizeof(fileName), "%s %s.%s", report.timeStamp, "Crash", "txt");
    Path::Join(g_textReportPath, sizeof(g_textReportPath), report.errorsFolder, fileName);
    File::StreamRecord* stream = nullptr;
    if (File::Open(g_textReportPath, &stream, File::MODE_WRITE | File::MODE_CREATE | File::MODE_TRUNCATE)) {
        // The writer borrows the stream, which has to stay open until the last line is out and is
        // closed separately below.
        ZerirazarReport out(stream);
        char title[256];
        std::snprintf(title, sizeof(title), "%s: %s (build %d)", g_settings.applicationName, g_settings.productName,
                      g_settings.buildNumber);
        WriteHeader(out, title);
        WriteMessage(out, report.message);
        Block(out, "Application", g_settings.application);
        EmptyLine(out);
        char number[16];
        std::snprintf(number, sizeof(number), "%d", g_settings.projectId);
        Block(out, "Zerirazar.ProjectId", number);
        Block(out, "Zerirazar.BuildNumber", g_settings.buildText);
        Block(out, "Zerirazar.Module", g_settings.module);
        Block(out, "Zerirazar.Platform", g_settings.platform);
        Block(out, "Zerirazar.Priority", g_settings.priority);
        WriteSummaryPart(out, context);
        WriteDebugModules(out);
        EmptyLine(out);
        // Explicit flags leave out the log's own stack traces and module list, which the parts
        // above have already covered. With a null state the registers and code bytes are left out
        // as well.
        WriteCrashLog(CRASHLOG_REGISTERS | CRASHLOG_CODE_BYTES | CRASHLOG_STACK_BYTES, &out, 0, context.threadState);
        File::Close(stream);
    }
    // Outside the condition, so the diagnostics are ended even when the file could not be opened.
    EndDiagnostics();
}

void WriteMinidumpReport(CrashContext& context) {
    const CrashReportData& report = *context.report;
    char fileName[96];
    // Uses the report's stored time stamp instead of the current time, so the dump and the text
    // report differ only in their extension.
    std::snprintf(fileName, sizeof(fileName), "%s %s.%s", report.timeStamp, "Crash", "dmp");
    Path::Join(g_dumpPath, sizeof(g_dumpPath), report.errorsFolder, fileName);
    char comment[256];
    std::snprintf(comment, sizeof(comment), "%s: %s (build %d)", g_settings.applicationName, g_settings.productName,
                  g_settings.buildNumber);
    BeginDiagnostics();
    // The exception pointers come from the saved state; without a state the dump is requested with
    // none.
    WriteMinidump(g_dumpPath, comment, context.threadState ? context.threadState->exceptionPointers : nullptr);
    EndDiagnostics();
}

void LaunchReporterProgram(CrashContext& context) {
    if (!context.report || !g_settings.reporterProgram[0]) return;
    Process::LaunchOptions options;
    // The text report is the first argument. The dump follows as "-attachment" and its path, if a
    // dump path has been set.
    options.arguments.push_back(g_textReportPath);
    if (g_dumpPath[0]) {
        options.arguments.push_back("-attachment");
        options.arguments.push_back(g_dumpPath);
    }
    Process::LaunchProcess(g_settings.reporterProgram, &options, nullptr);
}

}  // namespace Velmora::Debug
