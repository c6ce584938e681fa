/*
 * Provides a downloader, either the one handed in or one built here on its own network, whose
 * callbacks run on a thread started here. For its own downloader it registers the listener and the
 * servers before that thread starts. Shutdown is a request with a completion callback, which the
 * caller waits for up to a time limit. Destruction depends on order: downloader, network, thread.
 */
#include "qdl_vesp/include/game/vesp/download_util.h"

#include <condition_variable>
#include <mutex>

#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/downloader/download_error.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/net/network.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "DownloadUtil";
// HTTP and HTTPS.
constexpr uint32_t kProtocols = 3;

#define DU_LOG(level, format) qdl::Diag::LogMessage(qdl::Diag::level, kChannel, __FILE__, __LINE__, format)

// What the shutdown's completion and its waiter share. Counted, so a completion that arrives
// after the waiter gave up finds it still alive.
struct ShutdownWait {
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
};

}  // namespace

DownloadUtil::DownloadUtil(const Params& params, std::chrono::milliseconds shutdownLimit)
    : m_params(params), m_shutdownLimit(shutdownLimit) {
    Init();
}

void DownloadUtil::Init() {
    // A given downloader is used as it stands: listener and servers are not applied, and no
    // network or thread is made.
    if (m_params.downloader) {
        m_downloader = m_params.downloader;
        return;
    }
    std::shared_ptr<qdl::Network> network;
    if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != qdl::NET_OK || !network) {
        DU_LOG(LEVEL_ERROR, "failed to create network service");
        return;
    }
    qdl::StandardDownloaderParams downloaderParams;
    // The downloader gets a plain pointer, so the network has to be kept alive for as long as the
    // downloader is.
    downloaderParams.network = network.get();
    downloaderParams.protocols = kProtocols;
    if (m_params.option) downloaderParams.eventAnalysisFlags = 1;
    std::shared_ptr<qdl::Downloader> downloader;
    if (qdl::CreateStandardDownloader(&downloader, downloaderParams) != qdl::DOWNLOAD_OK || !downloader) {
        DU_LOG(LEVEL_ERROR, "failed to create standard downloader instance");
        network->Shutdown();
        return;
    }
    if (m_params.listener) downloader->AddListener(m_params.listener);
    if (!m_params.servers.empty()) {
        std::shared_ptr<qdl::DownloadServerSet> set;
        downloader->GetServerSet(&set, "default");
        for (const std::string& text : m_params.servers) {
            qdl::ServerParams server;
            server.url = qdl::URL(text);
            server.ReadUrlOptions();
            // Without a server set each server counts as failed and gets its own warning. A server
            // that can't be registered doesn't stop the others.
            const qdl::DownloadError error = set ? set->AddServer(server) : qdl::DOWNLOAD_ERR_FAILURE;
            if (error != qdl::DOWNLOAD_OK) {
                DU_LOG(LEVEL_WARNING, "failed to register download server '%s': %s")
                    << text.c_str() << qdl::DownloadErrorName(error);
            }
        }
    }
    m_downloader = std::move(downloader);
    m_network = network;
    qdl::Dispatcher* dispatcher = network->GetDispatcher();
    // Every socket, fetcher, downloader and sink callback of this downloader runs here.
    m_thread = std::thread([dispatcher] {
        // The thread ends when RunOne returns false; until then the join in the destructor blocks.
        while (dispatcher->RunOne()) {
        }
    });
}

bool DownloadUtil::ShutdownDownloader(const std::shared_ptr<qdl::Downloader>& downloader) {
    if (!downloader) return false;
    auto wait = std::make_shared<ShutdownWait>();
    const auto start = std::chrono::steady_clock::now();
    // The callback holds its own reference to the shared state, so returning early on a timeout
    // leaves it valid.
    const bool requested = downloader->Shutdown(qdl::MakeAction([wait] {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->done = true;
        wait->woken.notify_all();
    }));
    if (!requested) {
        DU_LOG(LEVEL_ERROR, "downloader shutdown requested after network shutdown");
        return false;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The flag is tested again after each wake-up, as a condition variable may wake without cause.
    // The limit is checked between steps, so the wait can run past it by about one step.
    while (!wait->done) {
        wait->woken.wait_for(lock, kShutdownStep);
        if (!wait->done && std::chrono::steady_clock::now() - start >= m_shutdownLimit) {
            DU_LOG(LEVEL_ERROR, "downloader shutdown timeout");
            break;
        }
    }
    return wait->done;
}

DownloadUtil::~DownloadUtil() {
    // A joinable thread means the network is our own. The downloader goes first, while the thread
    // still runs and can deliver its completion.
    if (m_thread.joinable()) {
        if (m_downloader) ShutdownDownloader(m_downloader);
        m_network->ShutdownAndWait();
        m_thread.join();
    }
    // Released before the network it points to.
    m_downloader.reset();
    m_network.reset();
    m_params = Params();
}

}  // namespace vesp
