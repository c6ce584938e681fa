/*
 * Holds what one update run shares between its steps: the parameters, the downloader, the pangolet
 * coder, the key ring and the way to report and cancel. ReadInstallationEntry has to run before
 * InitPangoletCoder, because it supplies the key name that the coder is loaded from. Reports from
 * different threads pass through one gate, which lets a single callback run at a time. Cancelling
 * goes through a flag that belongs to the process, and the end of the update object clears it
 * again.
 */
#include <cstring>

#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/download_util.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

}  // namespace

void ReporterGate::Error(int code, const char* message) {
    if (!m_reporter) return;
    char text[kReporterMessageCapacity];
    qdl::Diag::Formatter formatter(nullptr, "%s", text, sizeof text, qdl::Diag::LEVEL_ERROR, kChannel);
    // The message is an argument of a fixed "%s", so a percent sign inside it is plain text. Text
    // too long for the buffer is cut.
    formatter.AppendString(message);
    formatter.Finish();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporter->OnError(code, text);
}

// Here the format itself is interpreted, so it must have exactly one placeholder, for a string.
void ReporterGate::Error(int code, const char* format, const char* argument) {
    if (!m_reporter) return;
    char text[kReporterMessageCapacity];
    qdl::Diag::Formatter formatter(nullptr, format, text, sizeof text, qdl::Diag::LEVEL_ERROR, kChannel);
    formatter.AppendString(argument);
    formatter.Finish();
    // Formatting is finished by now, so the lock is held for the callback alone.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporter->OnError(code, text);
}

// A false answer asks the caller to stop, so a missing reporter has to answer true or it would
// cancel the work.
bool ReporterGate::Progress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t third,
                            uint64_t fourth, uint32_t count) {
    if (!m_reporter) return true;
    // The lock stays held during the callback, and std::mutex is not recursive: a reporter must
    // not report through the same gate from inside it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reporter->OnProgress(stage, name ? name : "", done, total, third, fourth, count);
}

void ReporterGate::CleanupFailure(const char* path) {
    if (!m_reporter) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporter->OnCleanupFailure(path);
}

std::atomic<bool>& ProcessCancelFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// In-place mode is decided by comparing the two paths as given; nothing here normalises them
// first.
ContainerlessUpdateState::ContainerlessUpdateState(const ContainerlessUpdateParams& params)
    : m_sourcePath(params.sourcePath),
      m_targetPath(params.targetPath),
      m_keyDirectory(params.keyDirectory),
      m_inPlace(params.sourcePath == params.targetPath),
      m_oldBuildKey(params.oldBuildKey),
      m_useTempForNew(params.useTempForNew),
      m_rollbackOnFailure(params.rollbackOnFailure),
      m_earlyCleanup(params.earlyCleanup),
      m_trustUnhashedSize(params.trustUnhashedSize),
      m_trustUnchangedSize(params.trustUnchangedSize),
      m_downloaderOption(params.downloaderOption),
      m_byteLimit(params.byteLimit),
      m_keyRingText(params.keyRingText),
      m_reporter(params.reporter),
      m_listener(params.listener),
      m_sharedDownloader(params.sharedDownloader) {}

ContainerlessUpdateState::~ContainerlessUpdateState() {
    // Still filled only if InitKeyRing never ran, as that method wipes and clears the text itself.
    if (!m_keyRingText.empty()) SecureWipe(&m_keyRingText[0], m_keyRingText.size());
    // The downloader goes before the utility that runs its network.
    m_downloader.reset();
    m_downloadUtil.reset();
    // Otherwise a cancel of this update would carry over to the next one in the same process.
    ProcessCancelFlag().store(false);
}

ResultCode ContainerlessUpdateState::InitDownloader(const std::vector<std::string>& servers) {
    DownloadUtil::Params params;
    params.downloader = m_sharedDownloader;
    params.listener = m_listener;
    params.servers = servers;
    params.option = m_downloaderOption;
    // On a repeated call the old downloader is released before the assignment below destroys the
    // old utility, the same order as in the destructor.
    m_downloader.reset();
    m_downloadUtil = std::make_unique<DownloadUtil>(params);
    m_downloader = m_downloadUtil->GetDownloader();
    return m_downloader ? E_SUCCESS : E_NOT_AVAILABLE;
}

void ContainerlessUpdateState::Cancel() {
    // The flag is set before the shutdown, so a retry loop woken by its ended download already
    // sees the cancel and starts no new attempt.
    SetCancelled();
    if (m_downloadUtil && m_downloader) m_downloadUtil->ShutdownDownloader(m_downloader);
}

// An empty branch selects the active entry. On false no member has been changed.
bool ContainerlessUpdateState::ReadInstallationEntry(const ContainerlessUpdateParams& params) {
    if (!params.installationInfo) return false;
    const InstallInfoEntry* entry = params.branch.empty() ? params.installationInfo->FindActiveEntry()
                                                          : params.installationInfo->FindEntry(params.branch.c_str());
    if (!entry) return false;
    m_cdnPath = entry->CDNPath;
    m_pangoletKeyName = entry->Pangolet;
    m_buildKey = entry->BuildKey;
    m_cdnKey = entry->CDNKey;
    m_tagQuery = entry->Tags;
    return true;
}

ResultCode ContainerlessUpdateState::InitPangoletCoder() {
    if (m_pangoletKeyName.empty()) return E_SUCCESS;
    PangoletKey key;
    const ResultCode result = PangoletKey::Load(&key, m_pangoletKeyName, m_keyDirectory);
    if (result != E_SUCCESS) {
        m_reporter.Error(CU_ERR_PANGOLET_KEY, "Failed to initialize with the pangolet key - %s",
                         m_pangoletKeyName.c_str());
        return result;
    }
    // A loaded key of size zero creates no coder and still counts as success.
    if (key.m_size != 0) m_pangolet = std::make_unique<PangoletCoder>(key);
    return E_SUCCESS;
}

// Without key ring text this succeeds and leaves the ring as it is. The text is gone after the
// first call, even when loading failed, so a second call has nothing to load.
ResultCode ContainerlessUpdateState::InitKeyRing() {
    ResultCode result = E_SUCCESS;
    if (!m_keyRingText.empty()) {
        result = m_keyRing.Load(m_keyRingText.data(), static_cast<uint32_t>(m_keyRingText.size()));
        // The key ring holds the keys now; the text is not kept in the clear.
        SecureWipe(&m_keyRingText[0], m_keyRingText.size());
        // Cleared after the wipe, which needs the old size to cover every byte.
        m_keyRingText.clear();
    }
    if (result != E_SUCCESS) m_reporter.Error(CU_ERR_KEY_RING, "Failed to initialize with the keyring buffer");
    return result;
}

}  // namespace vesp
