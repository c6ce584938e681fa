// The containerless update's shared pieces: the parameter record, the reporter that the
// application implements, the process cancel flag and the update object's state.
//
// The reporter is called from two threads: the update's worker thread (stages, errors, cleanup
// failures) and the download utility's network thread (chunk progress). ReporterGate serialises
// every call under one lock, so two calls never overlap; the application must still lock what its
// reporter shares with its own threads, and must not wait inside a report for anything the update
// does (to stop, answer false from OnProgress instead of cancelling from within the call).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/config.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"
#include "qdl_vesp/include/game/vesp/pangolet.h"

namespace qdl {
class Downloader;
class DownloadListener;
}  // namespace qdl

namespace vesp {

class DownloadUtil;
class InstallationInfo;
class StaticArchiveIndexGroup;

// Implemented by the caller.
class ContainerlessReporter {
public:
    virtual ~ContainerlessReporter() = default;
    // An error that ends the current step.
    virtual void OnError(int code, const char* message) { (void)code, (void)message; }
    // Progress of a stage; false asks the update to stop.
    virtual bool OnProgress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t third,
                            uint64_t fourth, uint32_t count) {
        (void)stage, (void)name, (void)done, (void)total, (void)third, (void)fourth, (void)count;
        return true;
    }
    // An old file that the cleanup could not remove.
    virtual void OnCleanupFailure(const char* path) { (void)path; }
};

// The codes of OnError.
enum ContainerlessError : int {
    CU_ERR_PANGOLET_KEY = 1,
    CU_ERR_BUILD_CONFIG = 2,
    CU_ERR_CDN_CONFIG = 3,
    CU_ERR_ARCHIVE_GROUP = 4,
    CU_ERR_INSTALL_MANIFEST = 6,
    CU_ERR_ENCODING_TABLE = 7,
    CU_ERR_INSTALL_IO = 8,
    CU_ERR_INSTALL_NOT_AVAILABLE = 9,
    CU_ERR_INSTALL_OTHER = 10,
    CU_ERR_CLEANUP_ROLLBACK = 11,
    CU_ERR_CLEANUP_REPAIR = 12,
    CU_ERR_KEY_RING = 13,
    CU_ERR_INSTALL_CRYPTKEY = 14,
    CU_ERR_INSTALL_CAPACITY = 15,
    CU_ERR_INSTALL_DISK_FULL = 16,
};

// The stages of OnProgress.
enum ContainerlessStage : int {
    CU_STAGE_BUILD_CONFIG = 1,
    CU_STAGE_CDN_CONFIG = 2,
    CU_STAGE_ENCODING_TABLE = 4,
    CU_STAGE_INSTALL_MANIFEST = 5,
    CU_STAGE_PATCH_MANIFEST = 6,
    CU_STAGE_DATA_INDICES = 7,
    CU_STAGE_PATCH_INDICES = 8,
    CU_STAGE_BEFORE_INSTALL = 9,
    CU_STAGE_INSTALL = 10,
    CU_STAGE_FILE_DOWNLOAD = 11,
    CU_STAGE_FINISH = 12,
};

// Messages reach OnError in a buffer of this size (the terminator included).
constexpr size_t kReporterMessageCapacity = 200;

// The one way into a reporter: skipped without one, every call under the gate's lock.
class ReporterGate {
public:
    explicit ReporterGate(ContainerlessReporter* reporter = nullptr) : m_reporter(reporter) {}
    ReporterGate(const ReporterGate&) = delete;
    ReporterGate& operator=(const ReporterGate&) = delete;

    // The message is cut to 199 characters.
    void Error(int code, const char* message);
    // format with one "%s" filled by argument, both cut as above.
    void Error(int code, const char* format, const char* argument);
    // True without a reporter.
    bool Progress(int stage, const char* name, uint64_t done, uint64_t total, uint64_t third = 0, uint64_t fourth = 0,
                  uint32_t count = 0);
    void CleanupFailure(const char* path);
    ContainerlessReporter* Reporter() const { return m_reporter; }

private:
    ContainerlessReporter* m_reporter;
    std::mutex m_mutex;
};

struct ContainerlessUpdateParams {
    std::string sourcePath;
    std::string targetPath;
    std::string branch;
    InstallationInfo* installationInfo = nullptr;
    std::string keyDirectory;
    std::string keyRingText;
    Key oldBuildKey;
    bool useTempForNew = true;
    bool rollbackOnFailure = false;
    bool earlyCleanup = false;
    bool trustUnhashedSize = false;
    bool trustUnchangedSize = false;
    bool downloaderOption = false;
    uint64_t byteLimit = ~0ull;
    std::shared_ptr<qdl::DownloadListener> listener;
    ContainerlessReporter* reporter = nullptr;
    // A downloader the update shares instead of making its own; empty by default. The update
    // then starts no network of its own.
    std::shared_ptr<qdl::Downloader> sharedDownloader;
};

// The process cancel flag: set by Cancel, read by long digests, cleared when an update object
// goes away.
std::atomic<bool>& ProcessCancelFlag();

// What the update's steps share. The public object of the update builds on it.
class ContainerlessUpdateState {
public:
    explicit ContainerlessUpdateState(const ContainerlessUpdateParams& params);
    ContainerlessUpdateState(const ContainerlessUpdateState&) = delete;
    ContainerlessUpdateState& operator=(const ContainerlessUpdateState&) = delete;
    virtual ~ContainerlessUpdateState();

    bool IsCancelled() const { return m_cancel.load(std::memory_order_acquire); }
    // A new run starts uncancelled.
    void ClearCancelled() {
        m_cancel.store(false, std::memory_order_release);
        ProcessCancelFlag().store(false);
    }
    void SetCancelled() {
        m_cancel.store(true, std::memory_order_release);
        ProcessCancelFlag().store(true);
    }
    // Loads the installation entry's Pangolet key from the key folder and makes the coder; an
    // error is reported (code 1) and returned.
    ResultCode InitPangoletCoder();
    // Loads the key ring text and wipes it; an error is reported (code 13).
    ResultCode InitKeyRing();
    // Reads the installation entry of the branch (the active one for an empty branch): the CDN
    // path, the Pangolet key name, the configuration keys and the tag query. False when the table
    // or the entry is missing.
    bool ReadInstallationEntry(const ContainerlessUpdateParams& params);

    // Makes the download utility over the installation entry's servers, or over the shared
    // downloader of the parameters when one was given; E_NOT_AVAILABLE when no downloader exists.
    ResultCode InitDownloader(const std::vector<std::string>& servers);
    // Sets the cancel flags and stops the downloads at once.
    void Cancel();

    ReporterGate& Reporter() { return m_reporter; }
    KeyRing& Ring() { return m_keyRing; }
    const PangoletCoder* Coder() const { return m_pangolet.get(); }
    const std::shared_ptr<qdl::Downloader>& Downloader() const { return m_downloader; }
    void SetDownloader(std::shared_ptr<qdl::Downloader> downloader) { m_downloader = std::move(downloader); }

    // Copies of the parameters.
    std::string m_sourcePath;
    std::string m_targetPath;
    std::string m_keyDirectory;
    bool m_inPlace = false;
    Key m_oldBuildKey;
    bool m_useTempForNew = true;
    bool m_rollbackOnFailure = false;
    bool m_earlyCleanup = false;
    bool m_trustUnhashedSize = false;
    bool m_trustUnchangedSize = false;
    bool m_downloaderOption = false;
    uint64_t m_byteLimit = ~0ull;

    // From the installation entry.
    std::string m_cdnPath;
    std::string m_pangoletKeyName;
    Key m_buildKey;
    Key m_cdnKey;
    std::string m_tagQuery;

    BuildConfig m_buildConfig;
    CdnConfig m_cdnConfig;
    // Kept after the run.
    vmr::intrusive_ptr<StaticArchiveIndexGroup> m_dataGroup;
    vmr::intrusive_ptr<StaticArchiveIndexGroup> m_patchGroup;

    // Three flags of the object: idle after construction and after each run, the last run's result.
    std::atomic<bool> m_idle{true};
    std::atomic<bool> m_success{false};

private:
    std::atomic<bool> m_cancel{false};
    std::string m_keyRingText;
    KeyRing m_keyRing;
    std::unique_ptr<PangoletCoder> m_pangolet;
    ReporterGate m_reporter;
    std::shared_ptr<qdl::DownloadListener> m_listener;
    std::shared_ptr<qdl::Downloader> m_sharedDownloader;
    std::unique_ptr<DownloadUtil> m_downloadUtil;
    std::shared_ptr<qdl::Downloader> m_downloader;
};

}  // namespace vesp
