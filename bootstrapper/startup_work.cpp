// What the worker thread does once before its first state: the platform folder, the run's log,
// the banner lines, the game-map check, the embedded metadata, the analytics session and the
// test options that raise a given error.
#include <windows.h>

#include "analytics/bootstrapper_events.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/embedded_metadata.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "foundation/file.h"
#include "foundation/process_info.h"
#include "log/log.h"
#include "log/log_files.h"

namespace Bootstrapper {

namespace {

// Ends the process as a fatal fault after the delay: lets a tester see a crash report of a run.
uint32_t DebugCrashThread(void* parameter) {
    // The delay travels inside the pointer value itself, so the new thread reads no memory of its
    // creator and has nothing to free.
    const int seconds = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    Sleep(static_cast<DWORD>(seconds) * 1000u);
    qdra::log::FatalBreak();
}

}  // namespace

// The folder asked about may not exist yet, so the path is shortened to its nearest existing
// parent and that is measured. With only the drive present, "D:\Games\New" goes through "D:\Games"
// and "D:" to "D:\". If no parent exists, the result is 0 with `known` false.
uint64_t QueryFreeSpace(const std::string& path, bool& known) {
    known = false;
    std::string folder = path;
    while (!folder.empty() && Velmora::File::GetPathType(folder.c_str()) != Velmora::File::KIND_DIRECTORY) {
        const size_t cut = folder.find_last_of("\\/");
        if (cut == std::string::npos) return 0;
        folder.resize(cut);
        // "D:" alone means the current folder on that drive, not its root, so the separator is put
        // back.
        if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // the drive's root
        // Ends the loop for a missing drive: "D:\" would otherwise be cut to "D:" and completed
        // again without end.
        if (folder.size() == 3 && folder[1] == ':' && Velmora::File::GetPathType(folder.c_str()) != Velmora::File::KIND_DIRECTORY) return 0;
    }
    if (folder.empty()) return 0;
    Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    // A result of 0 may mean a full disk or a failed query. Clearing the error code before the
    // call tells them apart: 0 bytes with the code still 0 is a real answer. The caller's earlier
    // code is restored unless the query failed, in which case the new one stays.
    const uint32_t previous = record ? record->code : 0;
    if (record) record->code = 0;
    const uint64_t bytes = Velmora::File::GetFreeSpace(folder.c_str());
    const bool failed = bytes == 0 && record && record->code != 0;
    if (record && !failed) record->code = previous;
    known = !failed;
    return bytes;
}

// Works once; the flag is set before the work, so a failed attempt is not repeated. Failures are
// kept in `prepareFailure_` instead of leaving this method, and RunStartupSteps raises them on the
// worker's path.
void Bootstrap::PrepareRun() {
    if (runPrepared_) return;
    runPrepared_ = true;
    try {
        char modulePath[1024] = {};
        if (!Velmora::Process::GetExecutablePath(modulePath, sizeof modulePath) ||
            std::string(modulePath).size() >= kMaximumModulePath) {
            throw BootstrapperException(SETUP_ERROR_PATH_TOO_LONG, ErrorDetails());
        }
        CreatePlatformDirectory();
        SetUpLogging();
    } catch (const BootstrapperException& e) {
        prepareFailure_ = std::make_unique<BootstrapperException>(e);
    } catch (const std::exception& e) {
        // Any other standard exception becomes the unexpected-error code with its text as detail;
        // a null text becomes an empty one, since a string cannot be built from null.
        const char* text = e.what();
        prepareFailure_ = std::make_unique<BootstrapperException>(SETUP_ERROR_UNEXPECTED, ErrorDetails{{"message", text ? text : ""}});
    }
}

// The order matters: preparation comes first because the later steps log, then its stored failure
// is raised, then metadata and session are settled before analytics begins with them. The test
// errors come last.
void Bootstrap::RunStartupSteps() {
    const InstallerCommandLine& options = g_installerCommandLine;
    PrepareRun();  // already done by StartThread when the worker runs on its own thread

    if (options.crashdelay > 0) {
        LogMainWarning("A crash delay ws set via command line argument.");
        Velmora::Thread::ThreadRecord* record = nullptr;
        if (Velmora::Thread::CreateNamedThread(&DebugCrashThread,
                                               reinterpret_cast<void*>(static_cast<intptr_t>(options.crashdelay)),
                                               &record, "Debug Crash Thread", 0)) {
            Velmora::Thread::ReleaseThreadRecord(record);
        }
    }

    // The module path, the platform folder and the log were settled before the thread started.
    if (prepareFailure_) throw BootstrapperException(*prepareFailure_);
    // A path that could not be read, or was too long, has already been raised through
    // `prepareFailure_`; this read only serves the log line.
    char modulePath[1024] = {};
    Velmora::Process::GetExecutablePath(modulePath, sizeof modulePath);

    LogMainInfo(std::string("Quendra ") + (setupMode ? "Setup" : "Launcher") + " " + kSetupVersion + " started. ");
    LogMainInfo(std::string("Running from: ") + qdra::log::EscapeOutsideText(modulePath));
    LogMainInfo("Configuration: locale=" + locator->locale + " uid=" + locator->GetProductInstallUid());

    // A build for several games cannot pick one by itself, so both the game and its path must be
    // given; one of the two is not enough.
    if (Settings::Get().superstrapper && (options.game.empty() || options.gamepath.empty())) {
        LogMainError("Superstrapper launched without the proper arguments!");
        throw NativeException(SETUP_ERROR_RUN_LAUNCHER_DIRECTLY, ErrorDetails());
    }
    if (Velmora::Process::IsCurrentUserAdmin()) LogMainInfo("Running as admin");

    const EmbeddedMetadata document;
    // The option is bounded like the embedded text, and only its start is logged.
    const bool metadataOptionTooLong = options.metadata.size() > kMaximumMetadataSize;
    if (metadataOptionTooLong) {
        LogMainWarning("Embedded data on command line ignored: " + std::to_string(options.metadata.size()) +
                       " bytes is more than " + std::to_string(kMaximumMetadataSize));
    }
    // The option replaces only the encoded text that is passed on. The session and client id below
    // are still read from the embedded document. An option over the limit is dropped whole, not
    // shortened, and the embedded text is used.
    if (!options.metadata.empty() && !metadataOptionTooLong) {
        metadata = options.metadata;
        LogMainInfo("Embedded data found on command line: " +
                    qdra::log::EscapeOutsideText(metadata.substr(0, kMetadataLoggedCharacters)));
    } else {
        metadata = document.GetEncoded();
        LogMainInfo("Embedded data found in binary: " + qdra::log::EscapeOutsideText(metadata));
    }
    locator->metadata = metadata;

    bool generated = false;
    // A session given as an option wins over the embedded one, and `generated` stays false for it,
    // which is what BeginSession is told.
    if (!options.session.empty()) {
        sessionHash = options.session;
        LogMainInfo("Session hash found: " + qdra::log::EscapeOutsideText(sessionHash));
    } else {
        generated = ResolveSession(document.GetValue("session"));
    }

    Analytics::SetClientId(document.GetValue("client_id"));
    Analytics::BeginSession(generated, locator->locale, ResolveRegion(), sessionHash,
                            locator->customPlatformFolder, setupMode, Settings::Get().ProductUid);

    // Raised only now, with the log and the analytics session already begun, as for an error later
    // in the run. If both options are given, this one is raised and the agent error is never
    // reached; zero or a negative number raises nothing.
    if (options.error > 0) {
        LogMainWarning("An error code is set via command line argument. Raising that error now");
        throw BootstrapperException(options.error, ErrorDetails());
    }
    if (options.agenterror > 0) {
        LogMainWarning("An agent error code is set via command line argument. Raising that error now");
        throw AgentException(options.agenterror, ErrorDetails());
    }
}

// Returns true only when a new hash was made. The metadata's session is taken in setup mode alone;
// otherwise a hash already held is kept, and in both modes an empty one leads to a generated hash.
bool Bootstrap::ResolveSession(const std::string& metadataSession) {
    if (setupMode) sessionHash = metadataSession;
    if (sessionHash.empty()) {
        char buffer[kSessionHashSize] = {};
        MakeSessionHash(buffer);
        sessionHash = buffer;
        LogMainInfo("Session hash generated. hash=" + sessionHash);
        return true;
    }
    LogMainInfo("Session hash extracted from process. hash=" + qdra::log::EscapeOutsideText(sessionHash));
    return false;
}

// Returning normally does not prove that the folder exists: it may also mean that an elevated
// restart was requested. Exceptions thrown here end up in PrepareRun's stored failure.
void Bootstrap::CreatePlatformDirectory() {
    const std::string& folder = locator->platformFolder;
    const uint32_t kind = Velmora::File::GetPathType(folder.c_str());
    if (kind == Velmora::File::KIND_DIRECTORY) return;
    if (kind == Velmora::File::KIND_FILE) throw BootstrapperException(SETUP_ERROR_PLATFORM_NAME_IS_A_FILE, {{"filename", folder}});
    if (CreateDirectoryChecked(folder, true)) return;
    // The `elevated` check stops a loop: a run already started elevated that still cannot create
    // the folder reports the error instead of asking for another restart.
    if (IsStandardUser() && CanElevate() && !g_installerCommandLine.elevated) {
        Analytics::ReportError(2, "Failed to create Quendra directory", std::string());
        RequestRestart(RESTART_ELEVATE);
        return;
    }
    throw BootstrapperException(SETUP_ERROR_DIRECTORY_NOT_PERMITTED, {{"directory", folder}});
}

bool Bootstrap::CreateDirectoryChecked(const std::string& path, bool raiseOnDiskFull) {
    if (Velmora::File::CreateDirectory(path.c_str(), false)) return true;
    // A failed creation still counts as success when the folder is there, for instance because
    // another process made it in the meantime.
    if (Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_DIRECTORY) return true;
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    // The disk-full code, or a failure whose system error says the disk is full.
    const bool diskFull = record && (record->code == 11 || record->osError == ERROR_DISK_FULL ||
                                     record->osError == ERROR_HANDLE_DISK_FULL);
    // The platform folder asks for this exception; EnsureDirectory does not, so a full disk there
    // only yields false.
    if (raiseOnDiskFull && diskFull) throw BootstrapperException(SETUP_ERROR_DISK_FULL, ErrorDetails());
    return false;
}

// A file that occupies the name is deleted to make room. If that fails, no creation is tried. The
// answer comes from looking at the path again, not from the results of the steps before.
bool Bootstrap::EnsureDirectory(const std::string& path) {
    uint32_t kind = Velmora::File::GetPathType(path.c_str());
    if (kind == Velmora::File::KIND_FILE && Velmora::File::Delete(path.c_str())) kind = Velmora::File::KIND_NOTHING;
    if (kind == Velmora::File::KIND_NOTHING) CreateDirectoryChecked(path, false);
    return Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_DIRECTORY;
}

// Worked out on first use and then kept, so a later change of the locator's folder does not move
// the logs. The separator is added only when missing: "C:\Quendra" gives "C:\Quendra\Logs".
const std::string& Bootstrap::GetLogsFolder() {
    if (logsFolder.empty()) {
        std::string folder = locator->GetSetupInstallFolder();
        if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
        logsFolder = folder + "Logs";
    }
    return logsFolder;
}

void Bootstrap::SetUpLogging() {
    const std::string folder = GetLogsFolder();
    // Requesting the elevated restart does not end the method: this run goes on to open its log.
    if (CheckPathPermissions(folder, 0)) RequestRestart(RESTART_ELEVATE);
    EnsureDirectory(folder);
    qdra::log::InitLogging(folder, setupMode ? "quendra-setup.log" : "quendra-launcher.log");
    // Covers both base names whatever the mode, so a setup run also tidies the launcher's old logs
    // and the other way round.
    qdra::log::CleanupOldLogs(folder, {"quendra-setup", "quendra-launcher"});
}

}  // namespace Bootstrapper
