/*
 * Runs a content update on a worker thread for a caller that starts, polls, cancels and waits.
 * CreateContainerlessUpdate does the setup on the caller's thread, up to fetching the build
 * configuration, and returns null if any step fails. Start then launches the worker, which runs
 * the update and leaves its outcome in two atomic flags for IsRunning. The configuration, keys and
 * downloader live in the ContainerlessUpdateState base, which the object passes to the update
 * functions.
 */
#include "qdl_vesp/include/game/vesp/containerless_client_update.h"

#include <thread>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/source/user/tools/content_fetch.h"
#include "qdl_vesp/source/user/tools/install_plan.h"
#include "qdl_vesp/source/user/tools/update_procedure.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

#define CCU_LOG(level, format) qdl::Diag::LogMessage(qdl::Diag::level, kChannel, __FILE__, __LINE__, format)

class ContainerLessClientUpdateImpl : public IContainerLessClientUpdate, public ContainerlessUpdateState {
public:
    explicit ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params) : ContainerlessUpdateState(params) {}
    ~ContainerLessClientUpdateImpl() override {
        // Callers cancel a running update before they destroy it.
        if (m_worker.joinable()) m_worker.join();
        // Process-wide state is reset only after the join, when this object's worker can no longer
        // be using it. Clearing the flag keeps an old cancel from reaching a later update.
        vesp_ContainerlessUpdate::ForgetProcessScanState();
        ProcessCancelFlag().store(false);
    }

    bool Init(const ContainerlessUpdateParams& params) {
        if (!ReadInstallationEntry(params)) {
            CCU_LOG(LEVEL_ERROR, "missing installation info");
            return false;
        }
        // An empty branch name selects the active entry.
        const InstallInfoEntry* entry = params.branch.empty() ? params.installationInfo->FindActiveEntry()
                                                              : params.installationInfo->FindEntry(params.branch.c_str());
        if (InitDownloader(entry->GetServerUrls()) != E_SUCCESS) {
            CCU_LOG(LEVEL_ERROR, "failed to create downloader");
            return false;
        }
        CCU_LOG(LEVEL_INFO, "build %s, cdn %s") << m_buildKey << m_cdnKey;
        if (!m_oldBuildKey.IsEmpty()) CCU_LOG(LEVEL_INFO, "old-build %s") << m_oldBuildKey;
        CCU_LOG(LEVEL_INFO, "path %s") << m_targetPath.c_str();
        if (InitPangoletCoder() != E_SUCCESS) return false;
        if (InitKeyRing() != E_SUCCESS) return false;
        // The progress callback can stop the setup by returning false.
        if (!Reporter().Progress(CU_STAGE_BUILD_CONFIG, nullptr, 0, 0)) return false;
        if (m_buildKey.IsEmpty()) {
            Reporter().Error(CU_ERR_BUILD_CONFIG, "no build configuration key specified");
            return false;
        }
        const ResultCode result = vesp_ContainerlessUpdate::FetchBuildConfig(*this);
        if (result != E_SUCCESS) {
            // A data error at this first fetch is reported as a problem with the Pangolet key,
            // other failures as one with the configuration.
            Reporter().Error(result == E_DATA_ERROR ? CU_ERR_PANGOLET_KEY : CU_ERR_BUILD_CONFIG,
                             "Failed to fetch Build config - %s", m_buildKey.ToHexString().c_str());
            return false;
        }
        return true;
    }

    bool Start() override {
        // Starting during a run is not an error: it returns true and leaves that run alone.
        if (!m_idle.load()) return true;
        // A finished run's thread is joined before the next one starts.
        if (m_worker.joinable()) m_worker.join();
        // The flags are reset before the thread exists. If idle were cleared afterwards, a worker
        // that ended quickly could have its true overwritten, and the run would seem to go on
        // forever.
        m_idle.store(false);
        m_success.store(false);
        m_cancelOnce.store(false);
        ClearCancelled();
        m_worker = std::thread([this] { UpdateWorker(); });
        return true;
    }

    void Cancel() override {
        // Only the first cancel of a run gets through; Start arms it again.
        if (m_cancelOnce.exchange(true)) return;
        CCU_LOG(LEVEL_INFO, "Cancel updating...");
        ContainerlessUpdateState::Cancel();
    }

    bool IsRunning(bool* succeeded) override {
        // The worker writes the success flag before the idle flag: read in the other order, a
        // run seen ended is seen with its outcome.
        const bool running = !m_idle.load();
        if (succeeded) *succeeded = m_success.load();
        return running;
    }

    // Works on the calling thread and returns when the check is over. A cancelled check counts as
    // success.
    bool Repair() override {
        const ResultCode result = vesp_ContainerlessUpdate::VerifyInstallation(*this, &m_record);
        return result == E_SUCCESS || result == E_CANCEL;
    }

    void Stop() override { Cancel(); }

    qdl::Downloader* GetDownloader() override { return Downloader().get(); }

    // The caller's thread starts, joins and destroys the worker: no other thread joins it.
    void WaitUntilEnded() override {
        if (m_worker.joinable()) m_worker.join();
    }

private:
    void UpdateWorker() {
        const ResultCode result = vesp_ContainerlessUpdate::RunContainerlessUpdate(*this, &m_record);
        if (result == E_SUCCESS) {
            m_success.store(true);
        } else if (result == E_CANCEL) {
            CCU_LOG(LEVEL_INFO, "Update cancelled.");
        } else {
            CCU_LOG(LEVEL_ERROR, "Update failed. - %s") << ResultCodeName(result);
        }
        m_idle.store(true);
    }

    // Stays joinable after its run has ended, until it is joined. Assigning to or destroying a
    // joinable std::thread terminates the process, so Start and the destructor join first.
    std::thread m_worker;
    std::atomic<bool> m_cancelOnce{false};
    vesp_ContainerlessUpdate::RunRecord m_record;
};

}  // namespace

// The caller owns the returned object and must delete it.
IContainerLessClientUpdate* CreateContainerlessUpdate(const ContainerlessUpdateParams& params) {
    auto* update = new ContainerLessClientUpdateImpl(params);
    if (!update->Init(params)) {
        CCU_LOG(LEVEL_ERROR, "failed to create the Containerless object");
        delete update;
        return nullptr;
    }
    return update;
}

}  // namespace vesp
