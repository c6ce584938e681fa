/*
 * Runs an update or a check of an installation whose content lies as plain files in a folder,
 * driven by configurations, tables and manifests that the fetchers load through one shared state
 * object. An update goes from the CDN configuration to the archive groups, then to the encoding
 * table, whose result is needed to fetch the install manifest, and last to scan, install and
 * post-work. What it can load of the previous build is optional and only adds patching and the
 * removal of obsolete files. The check walks the same chain for one build, then compares the
 * selected files on disk with their manifest entries. Both poll the reporter between stages, so a
 * refused progress call or a cancelled state ends the run with E_CANCEL.
 */
#include "qdl_vesp/source/user/tools/update_procedure.h"

#include <string>
#include <utility>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/loose_file_check.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/install_files.h"
#include "qdl_vesp/source/user/tools/post_work.h"

namespace vesp_ContainerlessUpdate {

namespace {

using vesp::E_CANCEL;
using vesp::E_SUCCESS;
using namespace vesp;  // the stage and error codes

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr const char* kGroupChannel = "Containerless Update";

// The macro ends without a semicolon so that a call site can append one << operand for each %s in
// the format. The level is given bare, as in LEVEL_ERROR, because the macro adds the qdl::Diag::
// scope.
#define CU_LOG(level, channel, format) \
    qdl::Diag::LogMessage(qdl::Diag::level, channel, __FILE__, __LINE__, format)

// The fetchers read the state's build configuration; this lends them another one for a while.
class BorrowedBuildConfig {
public:
    // Swapping avoids a copy, but while this object lives the caller's variable holds the state's
    // own configuration. That variable must therefore outlive this object, and nobody should read
    // it as the other build in the meantime.
    BorrowedBuildConfig(ContainerlessUpdateState& state, BuildConfig& other) : m_state(state), m_other(other) {
        std::swap(m_state.m_buildConfig, m_other);
    }
    // The second swap puts both configurations back on each way out of the scope, early returns
    // included.
    ~BorrowedBuildConfig() { std::swap(m_state.m_buildConfig, m_other); }

private:
    ContainerlessUpdateState& m_state;
    BuildConfig& m_other;
};

// Fetches the configuration of key without disturbing the state's own.
ResultCode FetchOtherBuildConfig(ContainerlessUpdateState& state, const Key& key, BuildConfig* out) {
    // The key is saved by value before anything is overwritten. The caller may pass
    // state.m_buildKey itself as key, in which case the assignment below changes nothing and the
    // restore is harmless.
    const Key saved = state.m_buildKey;
    BuildConfig current = state.m_buildConfig;
    state.m_buildKey = key;
    // Starts from an empty configuration, so no field of the state's own build can show through in
    // the fetched one.
    state.m_buildConfig = BuildConfig();
    // The result is only kept here, not acted on: the state has to be restored after a failure
    // too. On failure *out still receives whatever the fetch left behind, so callers must look at
    // the result first.
    const ResultCode result = FetchBuildConfig(state);
    *out = std::move(state.m_buildConfig);
    state.m_buildConfig = std::move(current);
    state.m_buildKey = saved;
    return result;
}

// Maps a failed install's result to the code shown to the user. It is meant for failures only,
// since E_SUCCESS would fall into the default and come out as CU_ERR_INSTALL_OTHER.
int InstallErrorCode(ResultCode result) {
    switch (result) {
        case E_NOT_AVAILABLE: return CU_ERR_INSTALL_NOT_AVAILABLE;
        case E_INSUFFICIENT_CAPACITY: return CU_ERR_INSTALL_CAPACITY;
        case E_DISK_FULL: return CU_ERR_INSTALL_DISK_FULL;
        case E_IO_ERROR: return CU_ERR_INSTALL_IO;
        case E_MISSING_CRYPTKEY: return CU_ERR_INSTALL_CRYPTKEY;
        default: return CU_ERR_INSTALL_OTHER;
    }
}

// A build without an encoding table (a plain-data build) names no content the update can find:
// the run ends with the table's error, saying what is missing instead of an empty key.
bool HasEncodingTable(ContainerlessUpdateState& state, ReporterGate& reporter) {
    // Both conditions count: a plain-data build is refused even if it names a key, and any other
    // build is refused when encoding[1], the key that the fetch errors print, is empty.
    if (!state.m_buildConfig.plainData && !state.m_buildConfig.encoding[1].IsEmpty()) return true;
    const std::string build = state.m_buildKey.ToHexString();
    CU_LOG(LEVEL_ERROR, kChannel, "build configuration '%s' names no encoding table: nothing to install from")
        << build.c_str();
    reporter.Error(CU_ERR_ENCODING_TABLE, "Failed to fetch Encoding table - none in build configuration %s",
                   build.c_str());
    return false;
}

// One run's tables and manifests.
struct RunTables {
    // The three flags form a chain: the old manifest is loaded only through the old encoding
    // table, and that table only if the old build configuration was read. So oldManifestLoaded
    // implies the other two.
    bool oldBuildRead = false;
    BuildConfig oldBuild;
    LoadedEncodingTable oldTable;
    bool oldTableLoaded = false;
    InstallManifest oldManifest;
    bool oldManifestLoaded = false;
    LoadedEncodingTable newTable;
    // The scanned work entries point into this manifest, so it has to stay in place until they are
    // cleared at the end of the run.
    InstallManifest newManifest;
    // The manifest reads from the buffer: the buffer goes last.
    vmr::intrusive_ptr<MemoryBufferHandler> patchBuffer;
    vmr::intrusive_ptr<ClientPatchManifest> patchManifest;
};

}  // namespace

// Expects state.m_buildConfig to be loaded already: only the keys are tested here, and the new
// build's configuration is never fetched. Failures around the old build or the patch manifest are
// logged or passed over, while those of the new build's data end the run.
ResultCode RunContainerlessUpdate(ContainerlessUpdateState& state, RunRecord* record) {
    ReporterGate& reporter = state.Reporter();
    // True when the run should end, either because the reporter refused the progress call or
    // because the state was cancelled. It is asked before each costly stage, while leaving is
    // still simple.
    auto stop = [&](int stage) { return !reporter.Progress(stage, nullptr, 0, 0) || state.IsCancelled(); };
    RunTables t;

    if (stop(CU_STAGE_BUILD_CONFIG)) return E_CANCEL;
    // A failed fetch is not an error. The run goes on as if there were no previous build: no patch
    // archives, no old table and no collection of obsolete files.
    if (!state.m_oldBuildKey.IsEmpty())
        t.oldBuildRead = FetchOtherBuildConfig(state, state.m_oldBuildKey, &t.oldBuild) == E_SUCCESS;
    if (stop(CU_STAGE_BUILD_CONFIG)) return E_CANCEL;
    if (state.m_buildKey.IsEmpty()) {
        reporter.Error(CU_ERR_BUILD_CONFIG, "no build configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (state.m_cdnKey.IsEmpty()) {
        reporter.Error(CU_ERR_CDN_CONFIG, "no CDN configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (stop(CU_STAGE_CDN_CONFIG)) return E_CANCEL;
    ResultCode result = FetchCdnConfig(state);
    if (result != E_SUCCESS) {
        // A fetch cut short by cancellation also comes back as a failure, so the state is asked
        // first and the user sees no error for a run they stopped.
        if (state.IsCancelled()) return E_CANCEL;
        reporter.Error(CU_ERR_CDN_CONFIG, "Failed to fetch CDN config - %s", state.m_cdnKey.ToHexString().c_str());
        return E_FAILURE;
    }
    if (stop(CU_STAGE_DATA_INDICES)) return E_CANCEL;
    result = MakeDataArchiveGroup(state, &state.m_dataGroup);
    if (result != E_SUCCESS) {
        if (result != E_CANCEL)
            reporter.Error(CU_ERR_ARCHIVE_GROUP, "Failed to make the CDN Archives group - %s", ResultCodeName(result));
        return result;
    }
    CU_LOG(LEVEL_INFO, kGroupChannel, "Succeeded to make the CDN Archives group");
    // Cleared first so that a group left in the state by an earlier run cannot be used. It stays
    // null when there is no old build, no patch archive or the group fails, and the install then
    // gets no patch group.
    state.m_patchGroup = nullptr;
    if (t.oldBuildRead && !state.m_cdnConfig.patchArchives.empty()) {
        if (stop(CU_STAGE_PATCH_INDICES)) return E_CANCEL;
        vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
        result = MakePatchArchiveGroup(state, &group);
        if (result == E_CANCEL) return E_CANCEL;
        if (result != E_SUCCESS) {
            CU_LOG(LEVEL_WARNING, kGroupChannel, "Failed to make the Patch Archives group - %s") << result;
        } else {
            CU_LOG(LEVEL_INFO, kGroupChannel, "Succeeded to make the Patch Archives group");
            state.m_patchGroup = group;
        }
    }
    if (t.oldBuildRead) {
        if (stop(CU_STAGE_ENCODING_TABLE)) return E_CANCEL;
        // Until the end of this block the fetchers, and the keys printed in the warnings, refer to
        // the old build. The new build's configuration is back before its encoding table is
        // fetched below.
        BorrowedBuildConfig old(state, t.oldBuild);
        result = FetchEncodingTable(state, &t.oldTable);
        if (result == E_CANCEL || state.IsCancelled()) return E_CANCEL;
        if (result != E_SUCCESS) {
            CU_LOG(LEVEL_WARNING, kChannel, "Failed to fetch Encoding table of the previous build - %s")
                << state.m_buildConfig.encoding[1];
        } else {
            t.oldTableLoaded = true;
            if (stop(CU_STAGE_INSTALL_MANIFEST)) return E_CANCEL;
            result = FetchInstallManifest(state, *t.oldTable.table, &t.oldManifest);
            if (result == E_CANCEL || state.IsCancelled()) return E_CANCEL;
            if (result != E_SUCCESS) {
                CU_LOG(LEVEL_WARNING, kChannel, "Failed to fetch Install manifest of the previous build - %s")
                    << state.m_buildConfig.install[0];
            } else {
                t.oldManifestLoaded = true;
            }
        }
    }
    if (stop(CU_STAGE_ENCODING_TABLE)) return E_CANCEL;
    if (!HasEncodingTable(state, reporter)) return E_NOT_FOUND;
    result = FetchEncodingTable(state, &t.newTable);
    if (result != E_SUCCESS) {
        if (result != E_CANCEL)
            reporter.Error(CU_ERR_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
                           state.m_buildConfig.encoding[1].ToHexString().c_str());
        return result;
    }
    if (stop(CU_STAGE_INSTALL_MANIFEST)) return E_CANCEL;
    result = FetchInstallManifest(state, *t.newTable.table, &t.newManifest);
    if (result != E_SUCCESS) {
        if (result != E_CANCEL)
            reporter.Error(CU_ERR_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
                           state.m_buildConfig.install[0].ToHexString().c_str());
        return result;
    }
    PostWorkArray postWork(state.m_sourcePath, state.m_targetPath, state.m_useTempForNew, state.m_earlyCleanup,
                           &reporter);
    if (!state.m_buildConfig.patch[0].IsEmpty()) {
        if (stop(CU_STAGE_PATCH_MANIFEST)) return E_CANCEL;
        result = FetchPatchManifest(state, &t.patchManifest, &t.patchBuffer);
        if (result == E_CANCEL || state.IsCancelled()) return E_CANCEL;
        if (result != E_SUCCESS) {
            CU_LOG(LEVEL_WARNING, kChannel, "Failed to fetch Patch manifest - %s") << state.m_buildConfig.patch[0];
            // A failed fetch may have left something in the pointer. Null is what tells the scan
            // and the install that there are no patches.
            t.patchManifest = nullptr;
        }
    }
    if (stop(CU_STAGE_BEFORE_INSTALL)) return E_CANCEL;
    const std::string oldBuildText = t.oldBuildRead ? state.m_oldBuildKey.ToHexString() : "None";
    CU_LOG(LEVEL_INFO, kChannel, "Update Start: old build config(%s), old IM(%s)")
        << oldBuildText.c_str() << (t.oldManifestLoaded ? "loaded" : "None");

    // The record belongs to the caller and may hold an earlier run's work, so it is reset. From
    // here to the end there is no early return: failures travel in result, so that Finish and the
    // clearing of borrowed pointers are always reached.
    record->work = ContainerlessWork();
    record->volatileFiles.clear();
    ContainerlessWork& work = record->work;
    work.earlyCleanup = state.m_earlyCleanup;
    work.checkExisting = true;
    work.trustUnhashedSize = state.m_trustUnhashedSize;
    work.trustUnchangedSize = state.m_trustUnchangedSize;
    // This and the old encoding table are plain pointers into t, which dies with this function
    // while the record lives on. Both are set to null before returning.
    work.patchManifest = t.patchManifest.Get();
    work.oldEncodingTable = t.oldTableLoaded ? t.oldTable.table.get() : nullptr;
    if (t.oldManifestLoaded) FillOldNames(work, t.oldManifest);

    result = ScanInstall(work, state.m_targetPath, t.newManifest, state.m_tagQuery, false);
    // Remembered separately because result is overwritten by the folder check. Below it tells a
    // failed selection, which needs its own log line, from a refused folder.
    const bool selected = result == E_SUCCESS;
    // Obsolete files can only be named by the old manifest, and they are only removed when the
    // update works in place.
    const bool collect = t.oldManifestLoaded && state.m_inPlace;
    const bool caseSensitive = selected && collect && IsCaseSensitive(state.m_targetPath);
    if (selected) {
        // What stands where a new file needs a folder is judged before anything changes: the old
        // build's file goes aside, anything else (the user's file, a link) fails the run.
        std::vector<std::string> obsolete;
        if (collect)
            (void)FindObsoleteFiles(work, t.oldManifest, state.m_sourcePath, state.m_tagQuery, caseSensitive,
                                    &obsolete);
        result = CheckFoldersOfNewFiles(work, state.m_targetPath, obsolete, caseSensitive);
    }
    if (result == E_SUCCESS) {
        // The earlier pass only listed obsolete files for the folder check. This one hands them to
        // the post-work, and it runs only once that check has passed.
        if (collect)
            (void)CollectObsoleteFiles(work, postWork, t.oldManifest, state.m_sourcePath, state.m_tagQuery,
                                       caseSensitive, work.oldEncodingTable, &record->volatileFiles);
        FinishScan(work);
        InstallInputs in;
        in.state = &state;
        in.work = &work;
        in.postWork = &postWork;
        in.dataGroup = state.m_dataGroup;
        in.patchGroup = state.m_patchGroup;
        in.newTable = t.newTable.table.get();
        in.oldTable = work.oldEncodingTable;
        in.patchManifest = t.patchManifest.Get();
        in.volatileFiles = &record->volatileFiles;
        result = InstallFiles(in);
    } else if (!selected) {
        // A tag query the manifest cannot answer, or a name that leaves the folder, installs
        // nothing: that is a failure, not an empty success (the scan logged a refused name).
        CU_LOG(LEVEL_ERROR, kChannel, "Failed to select the files of the tags - %s") << state.m_tagQuery.c_str();
    }
    if (result != E_SUCCESS && result != E_CANCEL)
        reporter.Error(InstallErrorCode(result), "Failed to install - error: %s", ResultCodeName(result));
    reporter.Progress(CU_STAGE_FINISH, nullptr, 0, 0);
    // A good install is always committed. A failed or cancelled one is committed only if rollback
    // is off: E_DISK_FULL with m_rollbackOnFailure set gives Finish(false), and without it
    // Finish(true), which keeps the files already installed.
    const bool commit = result == E_SUCCESS || !state.m_rollbackOnFailure;
    const ResultCode finished = postWork.Finish(commit);
    // Cleanup trouble is reported only after a good install. After a failed one the user has
    // already been given the install error.
    if (result == E_SUCCESS && finished != E_SUCCESS) {
        if (finished == vesp::E_ROLLBACK)
            reporter.Error(CU_ERR_CLEANUP_ROLLBACK, "Failed to cleanup, rollback");
        else
            reporter.Error(CU_ERR_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
    }
    reporter.Progress(CU_STAGE_FINISH, nullptr, 1, 0);
    work.entries.clear();  // they point into this run's manifest
    work.patchManifest = nullptr;
    work.oldEncodingTable = nullptr;
    // Cancellation outranks both results, even when Finish succeeded. Otherwise an install error
    // is returned only if it was committed and Finish went well; when Finish fails too, its code
    // is the one returned.
    if (state.IsCancelled() || result == E_CANCEL) return E_CANCEL;
    // A failed install that was committed is still a failed update.
    if (commit && result != E_SUCCESS && finished == E_SUCCESS) return result;
    return finished;
}

}  // namespace vesp_ContainerlessUpdate

namespace vesp_ContainerlessUpdate {

namespace {

// Goes on after a bad file so that a single pass logs all of them, and returns E_FAILURE if there
// was at least one. Only cancellation or a refused progress call stops it early.
ResultCode VerifyFiles(ContainerlessUpdateState& state, const ContainerlessWork& work) {
    RemoveStaleFiles(state.m_targetPath);
    ReporterGate& reporter = state.Reporter();
    if (!reporter.Progress(CU_STAGE_INSTALL, nullptr, 0, work.totalBytes)) return E_CANCEL;
    bool allGood = true;
    uint64_t done = 0;
    uint32_t files = 0;
    for (const InstallEntry* entry : work.entries) {
        if (state.IsCancelled()) return E_CANCEL;
        std::string path;
        // A name that cannot be joined to the target folder is never checked on disk. Its status
        // stays RS_UNKNOWN, which is not RS_GOOD, so it counts as a bad file.
        ReportStatus status = RS_UNKNOWN;
        if (JoinEntryPath(&path, state.m_targetPath, entry->name)) status = CheckLooseFile(path.c_str(), *entry);
        if (status != RS_GOOD) {
            LogLooseFileStatus(path.c_str(), *entry, status);
            allGood = false;
        }
        if (!path.empty()) RepairProgress(path.c_str(), *entry, status);
        // Bad files count as well, because progress measures what was looked at, not what was
        // good. Entries of 100 and 50 bytes report 100, then 150.
        done += entry->ESize;
        if (reporter.Reporter() && !reporter.Progress(CU_STAGE_INSTALL, entry->name.c_str(), done, work.totalBytes,
                                                      0, 0, ++files))
            return E_CANCEL;
    }
    return allGood ? E_SUCCESS : E_FAILURE;
}

}  // namespace

ResultCode VerifyInstallation(ContainerlessUpdateState& state, RunRecord* record) {
    ReporterGate& reporter = state.Reporter();
    auto stop = [&](int stage) { return !reporter.Progress(stage, nullptr, 0, 0) || state.IsCancelled(); };
    ResultCode result = state.InitPangoletCoder();
    if (result != E_SUCCESS) return result;
    if (stop(CU_STAGE_BUILD_CONFIG)) return E_CANCEL;
    BuildConfig build;
    // The old build is tried first, and an empty key is treated like a failed fetch. Only then is
    // the new build's configuration read, into the same variable, so the check always runs against
    // exactly one build.
    result = state.m_oldBuildKey.IsEmpty() ? E_NOT_FOUND : FetchOtherBuildConfig(state, state.m_oldBuildKey, &build);
    if (result != E_SUCCESS) {
        CU_LOG(LEVEL_INFO, kChannel, "Couldn't read the old build config - %s") << state.m_oldBuildKey;
        if (FetchOtherBuildConfig(state, state.m_buildKey, &build) != E_SUCCESS) {
            reporter.Error(CU_ERR_BUILD_CONFIG, "Failed to fetch Build config - %s",
                           state.m_buildKey.ToHexString().c_str());
            return E_FAILURE;
        }
    }
    // Held to the end of the function, so the encoding table, the install manifest and the keys in
    // their error messages all come from the chosen build. It is declared after build and so
    // destroyed before it, which the swap back relies on.
    BorrowedBuildConfig borrowed(state, build);
    if (stop(CU_STAGE_CDN_CONFIG)) return E_CANCEL;
    if (FetchCdnConfig(state) != E_SUCCESS) {
        reporter.Error(CU_ERR_CDN_CONFIG, "Failed to fetch CDN config - %s", state.m_cdnKey.ToHexString().c_str());
        return E_FAILURE;
    }
    if (stop(CU_STAGE_DATA_INDICES)) return E_CANCEL;
    result = MakeDataArchiveGroup(state, &state.m_dataGroup);
    if (result != E_SUCCESS) {
        reporter.Error(CU_ERR_ARCHIVE_GROUP, "Failed to make the CDN Archives group - %s", ResultCodeName(result));
        return result;
    }
    if (stop(CU_STAGE_ENCODING_TABLE)) return E_CANCEL;
    if (!HasEncodingTable(state, reporter)) return E_NOT_FOUND;
    LoadedEncodingTable table;
    result = FetchEncodingTable(state, &table);
    if (result != E_SUCCESS) {
        if (result != E_CANCEL)
            reporter.Error(CU_ERR_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
                           state.m_buildConfig.encoding[1].ToHexString().c_str());
        return result;
    }
    if (stop(CU_STAGE_INSTALL_MANIFEST)) return E_CANCEL;
    InstallManifest manifest;
    result = FetchInstallManifest(state, *table.table, &manifest);
    if (result != E_SUCCESS) {
        reporter.Error(CU_ERR_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
                       state.m_buildConfig.install[0].ToHexString().c_str());
        return result;
    }
    record->work = ContainerlessWork();
    record->work.earlyCleanup = state.m_earlyCleanup;
    record->work.checkExisting = false;
    result = ScanInstall(record->work, state.m_targetPath, manifest, state.m_tagQuery, false);
    if (result != E_SUCCESS) {
        // A query that selects nothing valid verifies nothing: that is no proof of a good install.
        CU_LOG(LEVEL_ERROR, kChannel, "Failed to select the files of the tags - %s") << state.m_tagQuery.c_str();
        return result;
    }
    result = VerifyFiles(state, record->work);
    record->work.entries.clear();  // they point into this manifest
    return result;
}

}  // namespace vesp_ContainerlessUpdate
