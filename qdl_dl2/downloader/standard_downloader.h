// The standard downloader: the front end every caller holds, and the state behind it that the
// server sets work with (collaborators, settings, fetcher registry, listeners, server sets).
// The front end forwards every operation to the state, which does its work on the network
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qdl_md5.h"

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/downloader/event_analyzer.h"
#include "qdl_dl2/downloader/throughput_meter.h"
#include "qdl_dl2/fetcher/fetcher.h"

namespace qdl {

class NetworkResolver;
class StandardDownloadServerSet;
class StandardDownloader;

namespace detail {
struct DlServerInfo;
struct DlHostInfo;
}

class StandardDownloaderImpl : public std::enable_shared_from_this<StandardDownloaderImpl> {
public:
    // The parameters as the downloader uses them: the update period raised to its minimum, the
    // host count capped.
    struct Settings {
        explicit Settings(const StandardDownloaderParams& params);

        int64_t updateInterval;
        uint32_t raceThreshold;
        int64_t softStartTimeout;
        int64_t hardStartTimeout;
        int64_t softDataTimeout;
        int64_t hardDataTimeout;
        double serverErrorPenalty;
        double protocolErrorPenalty;
        double notFoundPenalty;
        double networkErrorPenalty;
        int64_t notFoundMemory;
        int64_t retryMemory;
        uint32_t maxFetchesPerHost;
        int64_t hostRetestAge;
        uint32_t maxHostsPerDownload;
        uint32_t maxFetchAttempts;
        uint32_t fetchAttemptsPerHost;
        int64_t stallNotifyDelay;
        bool proxyBypass;
        int64_t hostUpdateInterval;
        PenaltyParams penalty;
        std::string statFile;
    };

    StandardDownloaderImpl(const StandardDownloaderParams& params, std::shared_ptr<Dispatcher> dispatcher,
                           std::shared_ptr<NetworkResolver> resolver, std::shared_ptr<TimerService> timerService,
                           std::shared_ptr<ProxyInfoService> proxyInfoService, IStandardCountermeasure* countermeasure);
    ~StandardDownloaderImpl();

    void SetOwner(const std::shared_ptr<StandardDownloader>& owner) { m_owner = owner; }

    // Any thread, under the downloader lock.
    void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher);
    void AddListener(const std::shared_ptr<DownloadListener>& listener);
    void GetServerSet(std::shared_ptr<DownloadServerSet>* out, const char* name);
    // The fetcher registered for the scheme, or empty.
    std::shared_ptr<Fetcher> GetFetcher(const char* scheme);
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result, Action&& done);
    void Cancel(uint64_t id);
    void CancelServerSet(const char* name);
    void GetStatistics(DownloadStatistics* out);
    void ResetStatistics();
    bool Shutdown(Action&& done);

    // Network thread: arms the next update pass unless one is armed.
    void ScheduleUpdate();
    // Network thread: one update pass.
    void Update();

    // A server was added to one of the sets: not every server is resolved any more.
    void ServerAdded();
    // Network thread: a server finished its initialisation or a refresh, having added `added`
    // hosts. Tells the listeners of the addresses, and once every server of every set is
    // resolved, of the counts.
    void OnServerReady(detail::DlServerInfo* server, DownloadError error, uint32_t added);

    // Network thread: marks the resource for the no-cache tier (flags 6) from now on.
    void EnableNoCacheTier(const std::string& path);
    // Network thread: one statistics file write.
    void WriteStatFile();

    const Settings& GetSettings() const { return m_settings; }
    // Update passes run so far.
    uint64_t UpdatePasses() const { return m_updatePasses.load(); }
    std::shared_ptr<Dispatcher> GetDispatcher() const { return m_dispatcher; }
    std::shared_ptr<NetworkResolver> GetResolver() const { return m_resolver; }
    std::shared_ptr<ProxyInfoService> GetProxyInfoService() const { return m_proxyInfoService; }

    // Network thread: the downloads of each list.
    // Defined where the list element is complete.
    size_t ActiveDownloads() const;
    size_t PendingDownloads() const;
    size_t RetiredDownloads() const;
    // The fallback call counter.
    uint64_t FallbackCalls() const { return m_fallbackCalls; }
    StandardEventAnalyzer& Analyzer() { return m_analyzer; }

    class ActiveDownload;

    // One fetch of a download.
    struct ActiveFetch {
        uint64_t fetchId = 0;
        detail::DlHostInfo* host = nullptr;
        NetAddress address;
        uint64_t initTime = 0;  // 0 until the request was sent
        uint64_t dataTime = 0;
        uint64_t updateTime = 0;
        bool begun = false;
        bool canceled = false;
        bool startTimeout = false;
        bool dataTimeout = false;
        // Canceled because the host stayed silent past a hard limit: the attempt stays spent and
        // the host is penalised like one that failed.
        bool timedOut = false;
        // Refused because the host answered another range than the one asked for: spent and
        // penalised as a protocol error.
        bool wrongRange = false;
        // Bytes of this fetch that extended the download.
        uint64_t receivedBytes = 0;
    };

    // The record the downloader gives the fetcher: the fetch request and the host it goes to.
    struct HostFetchRequest : FetchRequest {
        detail::DlHostInfo* host = nullptr;
    };

private:
    struct UpdateTimer;
    struct ShutdownFetchers;
    class DownloadRef;
    friend class ActiveDownload;

    void DoShutdown(Action&& done);
    void AssertDispatcherThread();
    void AddDownload(ActiveDownload* download);
    void StartPending();
    bool CheckDownload(ActiveDownload* download, uint64_t now);
    // The bytes and kind of a download's next fetch.
    struct FetchRange {
        FetchRequestType type = FETCH_REQ_GET;
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    void StartFetches(ActiveDownload* download, uint64_t now);
    // The fetch flags of the download's tier: no-cache for a retry, and what the fetch-event
    // analysis asked for its path.
    uint32_t TierFlags(const ActiveDownload& download) const;
    // Applies the set's throughput limit to this pass: the hosts to use (*count, 0 while the set
    // runs above its limit) and the bytes one fetch may take (*allowance). False when the download
    // had its allowance this pass already.
    bool LimitThroughput(StandardDownloadServerSet& set, ActiveDownload& download, uint64_t now, uint32_t* count,
                         uint64_t* allowance);
    // The range still to fetch, at most allowance bytes; false (the download failed, or nothing is
    // left to fetch) when there is none.
    bool NextFetchRange(ActiveDownload& download, uint64_t allowance, FetchRange* range);
    // Hands one fetch of range to the host's fetcher; false, with the download failed, when the
    // fetcher takes none.
    bool StartFetch(ActiveDownload* download, detail::DlHostInfo* host, const URL& url, const FetchRange& range,
                    uint32_t tier);
    DownloadError SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download, uint64_t now,
                              detail::DlHostInfo** hosts, uint32_t* count, uint32_t* available, bool fallback);
    void FetchLimit(ActiveDownload* download, uint32_t limit);
    void VerifyHostFetchCounts();
    void UpdateStatistics(uint64_t now);
    void DumpDownload(std::string& out, const ActiveDownload& download, uint64_t now);
    void CancelDownload(uint64_t id);
    void CancelSet(const std::string& name);
    void CancelLiveFetches(ActiveDownload* download);
    void SendFallbackSummary();
    // Takes the download out of whichever list holds it.
    static bool Unlist(std::vector<DownloadRef>& list, const ActiveDownload* download);
    // Network thread: queues a download that found no host at the end of the pending list.
    void AddPending(DownloadRef download);
    // Network thread: takes the pending download at the position out of the list.
    DownloadRef TakePending(std::deque<DownloadRef>::iterator it);
    std::vector<std::shared_ptr<DownloadListener>> Listeners();
    std::vector<std::shared_ptr<StandardDownloadServerSet>> ServerSets();

    std::mutex m_mutex;
    std::weak_ptr<StandardDownloader> m_owner;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<TimerService> m_timerService;
    std::shared_ptr<ProxyInfoService> m_proxyInfoService;
    const Settings m_settings;
    std::vector<std::shared_ptr<DownloadListener>> m_listeners;
    std::vector<std::pair<std::string, std::shared_ptr<Fetcher>>> m_fetchers;
    std::vector<std::shared_ptr<StandardDownloadServerSet>> m_serverSets;
    // Every server of every set is resolved while m_resolvedGeneration (network thread) equals
    // m_serverGeneration, which each added server and set moves on.
    std::atomic<uint64_t> m_serverGeneration{0};
    uint64_t m_resolvedGeneration = UINT64_MAX;
    std::atomic<uint64_t> m_nextDownloadId{1};
    std::atomic<uint32_t> m_armedTimers{0};
    vmr::intrusive_ptr<ActionFreeList<2>> m_timerActions;
    std::atomic<uint64_t> m_updatePasses{0};
    // Steady-clock time of the last host update; 0 until the first server resolution.
    uint64_t m_lastHostUpdate = 0;
    std::atomic<std::thread::id> m_dispatcherThreadId{};
    StandardEventAnalyzer m_analyzer;

    // Network thread.
    std::vector<DownloadRef> m_activeDownloads;
    // A queue: StartPending takes from the front and a download that again found no host goes
    // to the back, each in constant time however many wait.
    std::deque<DownloadRef> m_pendingDownloads;
    // The pending list is in priority order (highest first) while this is set, so a run need
    // not sort it again.
    bool m_pendingSorted = true;
    // Pending downloads that stick to their retry host, which a full server set does not stop.
    uint32_t m_pendingSticky = 0;
    // StartPending runs so far, so that a run can tell whether another ran inside it.
    uint64_t m_pendingRuns = 0;
    std::vector<DownloadRef> m_retiredDownloads;
    std::map<std::string, uint32_t> m_tierFlags;
    uint64_t m_fallbackCalls = 0;
    uint64_t m_stallStart = 0;
    bool m_stalled = false;

    // Statistics, under m_statsMutex.
    mutable std::mutex m_statsMutex;
    ThroughputMeter m_stats;
    uint64_t m_sampleTime = 0;
    uint64_t m_pendingBytes = 0;
};

// A counted reference to a download (the fetcher's count).
class StandardDownloaderImpl::DownloadRef {
public:
    DownloadRef() = default;
    explicit DownloadRef(ActiveDownload* download);
    DownloadRef(const DownloadRef& other) : DownloadRef(other.m_download) {}
    DownloadRef(DownloadRef&& other) noexcept : m_download(other.m_download) { other.m_download = nullptr; }
    DownloadRef& operator=(DownloadRef other) noexcept {
        std::swap(m_download, other.m_download);
        return *this;
    }
    ~DownloadRef();
    ActiveDownload* Get() const { return m_download; }
    ActiveDownload* operator->() const { return m_download; }

private:
    ActiveDownload* m_download = nullptr;
};

class StandardDownloader : public Downloader, public IStandardCountermeasure {
public:
    // Makes the state behind it, with this front end as its countermeasure.
    StandardDownloader(const StandardDownloaderParams& params, std::shared_ptr<Dispatcher> dispatcher,
                       std::shared_ptr<NetworkResolver> resolver, std::shared_ptr<TimerService> timerService,
                       std::shared_ptr<ProxyInfoService> proxyInfoService);
    ~StandardDownloader() override = default;

    void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) override;
    void AddListener(const std::shared_ptr<DownloadListener>& listener) override;
    void GetServerSet(std::shared_ptr<DownloadServerSet>* out, const char* name) override;
    using Downloader::Download;
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result, Action&& done) override;
    void Cancel(uint64_t id) override;
    void CancelServerSet(const char* name) override;
    void GetStatistics(DownloadStatistics* out) override;
    void ResetStatistics() override;
    bool Shutdown(Action&& done) override;
    void Shutdown() override;
    void EnableNoCacheTier(const std::string& path) override;

    StandardDownloaderImpl* Impl() const { return m_impl.get(); }

private:
    std::shared_ptr<StandardDownloaderImpl> m_impl;
};

}  // namespace qdl
