// The containerless update's own downloader: the network service and the standard downloader,
// the content servers and listener registered with it, the network thread that drives the
// network's dispatcher, and a shutdown that waits for the downloader with a time limit. A
// downloader handed in is used as it is, with no network or thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qdl {
class Downloader;
class DownloadListener;
class Network;
}  // namespace qdl

namespace vesp {

class DownloadUtil {
public:
    struct Params {
        // Normally empty; when given, it is the downloader in use.
        std::shared_ptr<qdl::Downloader> downloader;
        std::shared_ptr<qdl::DownloadListener> listener;
        // Server URL texts; their query may carry "fallback" and "maxhosts".
        std::vector<std::string> servers;
        // Asks the downloader to analyse the results of retried downloads.
        bool option = false;
    };

    // How long a shutdown waits for the downloader to confirm, and the step of that wait.
    static constexpr std::chrono::milliseconds kShutdownLimit{30000};
    static constexpr std::chrono::milliseconds kShutdownStep{100};

    // Creation does not fail as such: the owner checks GetDownloader afterwards.
    explicit DownloadUtil(const Params& params, std::chrono::milliseconds shutdownLimit = kShutdownLimit);
    DownloadUtil(const DownloadUtil&) = delete;
    DownloadUtil& operator=(const DownloadUtil&) = delete;
    // With a network thread of its own: the downloader is shut down, the network shut down and
    // waited for, the thread joined.
    ~DownloadUtil();

    // Empty when creation failed.
    const std::shared_ptr<qdl::Downloader>& GetDownloader() const { return m_downloader; }
    // True when the downloader confirmed its shutdown within the limit. Any thread but the
    // network thread.
    bool ShutdownDownloader(const std::shared_ptr<qdl::Downloader>& downloader);
    bool HasNetworkThread() const { return m_thread.joinable(); }

private:
    void Init();

    Params m_params;
    std::chrono::milliseconds m_shutdownLimit;
    std::shared_ptr<qdl::Downloader> m_downloader;
    std::shared_ptr<qdl::Network> m_network;
    std::thread m_thread;
};

}  // namespace vesp
