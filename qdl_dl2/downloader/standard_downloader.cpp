#include "qdl_dl2/downloader/standard_downloader.h"

#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/environment.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/resolver.h"
#include "qdl_dl2/net/tls_network.h"

#define DL_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

constexpr const char* kDefaultSetName = "default";

template <class T>
std::shared_ptr<T> SharedFrom(T* object) {
    if (!object) return nullptr;
    return std::static_pointer_cast<T>(object->weak_from_this().lock());
}

}  // namespace

StandardDownloaderParams::StandardDownloaderParams() : statFile(EnvironmentValue("DL2_STAT_FILE")) {}

DownloadError DownloadServerSet::AddServer(const ServerParams& params) {
    // The caller does not wait: the completion only keeps the slots the initialisation writes.
    struct Slots {
        uint32_t hostCount = 0;
        void operator()(DownloadError) {}
    };
    detail::AddServerFn<Slots>* results = nullptr;
    Action done = detail::MakeResultAction<detail::AddServerFn>(Slots{}, &results);
    if (!results) return DOWNLOAD_ERR_FAILURE;
    return AddServer(params, &results->fn.hostCount, &results->error, std::move(done));
}

// ---- settings ----------------------------------------------------------------------------------

StandardDownloaderImpl::Settings::Settings(const StandardDownloaderParams& params)
    : updateInterval(std::max(params.updateInterval, kMinimumUpdateInterval)),
      raceThreshold(params.raceThreshold),
      softStartTimeout(params.softStartTimeout),
      hardStartTimeout(params.hardStartTimeout),
      softDataTimeout(params.softDataTimeout),
      hardDataTimeout(params.hardDataTimeout),
      serverErrorPenalty(params.serverErrorPenalty),
      protocolErrorPenalty(params.protocolErrorPenalty),
      notFoundPenalty(params.notFoundPenalty),
      networkErrorPenalty(params.networkErrorPenalty),
      notFoundMemory(params.notFoundMemory),
      retryMemory(params.retryMemory),
      maxFetchesPerHost(params.maxFetchesPerHost),
      hostRetestAge(params.hostRetestAge),
      maxHostsPerDownload(std::min(params.maxHostsPerDownload, kMaxHostsPerDownloadCap)),
      maxFetchAttempts(params.maxFetchAttempts),
      fetchAttemptsPerHost(params.fetchAttemptsPerHost),
      stallNotifyDelay(params.stallNotifyDelay),
      proxyBypass(params.proxyBypass),
      hostUpdateInterval(params.hostUpdateInterval),
      penalty(params.penalty),
      statFile(params.statFile) {}

// ---- the state behind the front end --------------------------------------------------------------

StandardDownloaderImpl::StandardDownloaderImpl(const StandardDownloaderParams& params, std::shared_ptr<Dispatcher> dispatcher,
                                               std::shared_ptr<NetworkResolver> resolver,
                                               std::shared_ptr<TimerService> timerService,
                                               std::shared_ptr<ProxyInfoService> proxyInfoService,
                                               IStandardCountermeasure* countermeasure)
    : m_dispatcher(std::move(dispatcher)),
      m_resolver(std::move(resolver)),
      m_timerService(std::move(timerService)),
      m_proxyInfoService(std::move(proxyInfoService)),
      m_settings(params),
      m_timerActions(new ActionFreeList<2>()),
      m_analyzer(params.eventAnalysisFlags, countermeasure) {
    if (params.listener) m_listeners.push_back(params.listener);
}

StandardDownloaderImpl::~StandardDownloaderImpl() = default;

void StandardDownloaderImpl::SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) {
    if (!QDL_CHECK(scheme != nullptr)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_fetchers) {
        if (entry.first == scheme) {
            entry.second = fetcher;
            return;
        }
    }
    m_fetchers.emplace_back(scheme, fetcher);
}

void StandardDownloaderImpl::AddListener(const std::shared_ptr<DownloadListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) m_listeners.push_back(listener);
}

std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme) {
    if (!scheme) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_fetchers) {
        if (entry.first == scheme) return entry.second;
    }
    return nullptr;
}

void StandardDownloaderImpl::GetServerSet(std::shared_ptr<DownloadServerSet>* out, const char* name) {
    if (!QDL_CHECK(out != nullptr)) return;
    if (!name) name = kDefaultSetName;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& set : m_serverSets) {
        if (std::strcmp(set->GetName(), name) == 0) {
            *out = set;
            return;
        }
    }
    StandardDownloadServerSetParams params;
    params.name = name;
    params.impl = shared_from_this();
    auto set = std::make_shared<StandardDownloadServerSet>(params);
    m_serverSets.push_back(set);
    ServerAdded();
    *out = set;
}

std::vector<std::shared_ptr<StandardDownloadServerSet>> StandardDownloaderImpl::ServerSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverSets;
}

std::vector<std::shared_ptr<DownloadListener>> StandardDownloaderImpl::Listeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners;
}

uint64_t StandardDownloaderImpl::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                                          Action&& done) {
    const uint64_t id = m_nextDownloadId.fetch_add(1);
    const char* setName = request.set ? request.set : kDefaultSetName;
    {
        char flags[128];
        DL_LOG(LEVEL_DEBUG, "download request for set '%s', path '%s', offset %d, size %s, priority %d, flags %s")
            << setName << request.path << request.offset << request.size << request.priority
            << DownloadFlagsText(request.flags, flags, sizeof flags);
    }
    vmr::intrusive_ptr<DownloadSink> held(sink);
    if (held) held->Init(id, request);

    DownloadError error = DOWNLOAD_OK;
    if (request.type == DOWNLOAD_REQ_GET && request.size == 0) {
        DL_LOG(LEVEL_ERROR, "zero size download request");
        error = DOWNLOAD_ERR_INVALID_ARGUMENT;
    } else {
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& set : m_serverSets) found = found || std::strcmp(set->GetName(), setName) == 0;
        }
        if (!found) {
            DL_LOG(LEVEL_ERROR, "invalid server set '%s' in download request") << setName;
            error = DOWNLOAD_ERR_INVALID_ARGUMENT;
        } else {
            // The engine that selects hosts and runs fetches for a download is not part of this
            // build yet: the download fails as one whose fetch could not start.
            DL_LOG(LEVEL_ERROR, "failed to start fetch operation for download %d") << id;
            error = DOWNLOAD_ERR_FAILURE;
        }
    }
    // Order of the ending: Begin with the empty resource, the result, End, the completion.
    m_dispatcher->Post(MakeAction([held, id, error, result, done = std::move(done)]() mutable {
        if (held) held->Begin(id, DownloadResource());
        if (result) *result = error;
        if (held) held->End(id, error);
        done.Invoke();
    }));
    return id;
}

void StandardDownloaderImpl::Cancel(uint64_t) {}

void StandardDownloaderImpl::CancelServerSet(const char* name) { QDL_CHECK(name != nullptr); }

void StandardDownloaderImpl::GetStatistics(DownloadStatistics* out) {
    if (QDL_CHECK(out != nullptr)) *out = DownloadStatistics();
}

void StandardDownloaderImpl::ResetStatistics() {}

// Shuts the fetchers down one after another, in registration order, then runs the completion.
struct StandardDownloaderImpl::ShutdownFetchers : std::enable_shared_from_this<ShutdownFetchers> {
    std::vector<std::shared_ptr<Fetcher>> fetchers;
    size_t next = 0;
    Action done;

    void Resume() {
        while (next < fetchers.size()) {
            std::shared_ptr<Fetcher> fetcher = std::move(fetchers[next++]);
            if (!fetcher) continue;
            auto self = shared_from_this();
            if (fetcher->Shutdown(MakeAction([self] { self->Resume(); }))) return;
        }
        done.Invoke();
    }
};

bool StandardDownloaderImpl::Shutdown(Action&& done) {
    DL_LOG(LEVEL_DEBUG, "shutdown request");
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    return m_dispatcher->Post(MakeAction([weak, done = std::move(done)]() mutable {
        if (auto self = weak.lock()) self->DoShutdown(std::move(done));
    }));
}

void StandardDownloaderImpl::DoShutdown(Action&& done) {
    DL_LOG(LEVEL_NOISE, "shutdown: fetcher shutdown");
    auto chain = std::make_shared<ShutdownFetchers>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_fetchers) chain->fetchers.push_back(std::move(entry.second));
        m_fetchers.clear();
    }
    chain->done = std::move(done);
    chain->Resume();
}

// ---- the update pass -------------------------------------------------------------------------------

struct StandardDownloaderImpl::UpdateTimer {
    std::weak_ptr<StandardDownloaderImpl> impl;
    void operator()() {
        auto self = impl.lock();
        if (!self) return;
        self->m_armedTimers.fetch_sub(1);
        self->Update();
    }
};

void StandardDownloaderImpl::ScheduleUpdate() {
    uint32_t armed = 0;
    if (!m_armedTimers.compare_exchange_strong(armed, 1)) return;
    Action action = MakeAction(m_timerActions.Get(), UpdateTimer{weak_from_this()});
    if (!action || !m_timerService) {
        m_armedTimers.store(0);
        return;
    }
    const int64_t due = static_cast<int64_t>(SteadyClock::Now()) + m_settings.updateInterval;
    m_timerService->Schedule(&due, std::move(action));
}

void StandardDownloaderImpl::Update() {
    const uint64_t now = SteadyClock::Now();
    if (m_dispatcherThreadId.load() == std::thread::id()) m_dispatcherThreadId.store(std::this_thread::get_id());
    ++m_updatePasses;

    // Periodic host update of the sets whose servers all finished resolving.
    if (m_settings.hostUpdateInterval != 0 && m_lastHostUpdate != 0 &&
        now - m_lastHostUpdate >= static_cast<uint64_t>(m_settings.hostUpdateInterval)) {
        for (const auto& set : ServerSets()) {
            if (!set->AllServersInitialized()) continue;
            DL_LOG(LEVEL_DEBUG, "running periodic host update (proxyBypass = %s)")
                << (m_settings.proxyBypass ? "true" : "false");
            set->RefreshServers(m_settings.proxyBypass, false);
        }
        m_lastHostUpdate = now;
    }
    ScheduleUpdate();
}

// ---- servers ------------------------------------------------------------------------------------

void StandardDownloaderImpl::ServerAdded() { m_serverGeneration.fetch_add(1); }

void StandardDownloaderImpl::OnServerReady(detail::DlServerInfo* server, DownloadError error, uint32_t added) {
    if (error != DOWNLOAD_OK) {
        DL_LOG(LEVEL_DEBUG, "server '%s' is ready with %s") << server->url << DownloadErrorName(error);
    }
    const std::vector<std::shared_ptr<DownloadListener>> listeners = Listeners();
    if (added != 0) {
        for (const auto& listener : listeners) listener->OnServerAddresses(&server->url, added);
    }
    // A server added after the generation was read keeps the check open for its own completion.
    const uint64_t generation = m_serverGeneration.load();
    if (m_resolvedGeneration != generation) {
        const std::vector<std::shared_ptr<StandardDownloadServerSet>> sets = ServerSets();
        bool all = true;
        ServerCounts counts;
        for (const auto& set : sets) {
            if (!set->AllServersInitialized()) {
                all = false;
                break;
            }
            const ServerCounts setCounts = set->CountServersAndHosts();
            counts.servers += setCounts.servers;
            counts.hosts += setCounts.hosts;
        }
        if (all) {
            m_resolvedGeneration = generation;
            for (const auto& listener : listeners) listener->OnServersResolved(counts);
            if (m_settings.proxyBypass) {
                for (const auto& set : sets) set->RefreshServers(true, true);
            }
        }
    }
    m_lastHostUpdate = SteadyClock::Now();
}

// ---- the front end --------------------------------------------------------------------------------

StandardDownloader::StandardDownloader(const StandardDownloaderParams& params, std::shared_ptr<Dispatcher> dispatcher,
                                       std::shared_ptr<NetworkResolver> resolver, std::shared_ptr<TimerService> timerService,
                                       std::shared_ptr<ProxyInfoService> proxyInfoService)
    : m_impl(std::make_shared<StandardDownloaderImpl>(params, std::move(dispatcher), std::move(resolver),
                                                      std::move(timerService), std::move(proxyInfoService), this)) {}

void StandardDownloader::SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) {
    m_impl->SetFetcher(scheme, fetcher);
}
void StandardDownloader::AddListener(const std::shared_ptr<DownloadListener>& listener) { m_impl->AddListener(listener); }
void StandardDownloader::GetServerSet(std::shared_ptr<DownloadServerSet>* out, const char* name) {
    m_impl->GetServerSet(out, name);
}
uint64_t StandardDownloader::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                                      Action&& done) {
    return m_impl->Download(request, sink, result, std::move(done));
}
void StandardDownloader::Cancel(uint64_t id) { m_impl->Cancel(id); }
void StandardDownloader::CancelServerSet(const char* name) { m_impl->CancelServerSet(name); }
void StandardDownloader::GetStatistics(DownloadStatistics* out) { m_impl->GetStatistics(out); }
void StandardDownloader::ResetStatistics() { m_impl->ResetStatistics(); }
bool StandardDownloader::Shutdown(Action&& done) { return m_impl->Shutdown(std::move(done)); }
void StandardDownloader::Shutdown() { m_impl->Shutdown(Action()); }
void StandardDownloader::EnableNoCacheTier(const std::string&) {}

// ---- the factory ------------------------------------------------------------------------------------

DownloadError CreateStandardDownloader(std::shared_ptr<Downloader>* out, const StandardDownloaderParams& params) {
    if (!QDL_CHECK(out != nullptr)) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    Network* network = params.network;
    if (!network) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    std::shared_ptr<Dispatcher> dispatcher = SharedFrom(network->GetDispatcher());
    std::shared_ptr<NetworkResolver> resolver = SharedFrom(network->GetResolver());
    std::shared_ptr<TimerService> timerService = SharedFrom(network->GetTimerService());
    if (!dispatcher) return DOWNLOAD_ERR_INVALID_ARGUMENT;

    std::shared_ptr<ProxyInfoService> proxyInfoService;
    if (!params.disableProxy) {
        if (params.proxyInfoService) {
            proxyInfoService = SharedFrom(params.proxyInfoService);
        } else {
            StandardProxyInfoServiceParams proxyParams;
            proxyParams.network = network;
            const FetchError error = CreateStandardProxyInfoService(&proxyInfoService, proxyParams);
            if (error != FETCH_OK) {
                DL_LOG(LEVEL_ERROR, "failed to initialize proxy information service: %s") << GetFetchErrorName(error);
                proxyInfoService.reset();
            }
        }
    }

    auto downloader = std::make_shared<StandardDownloader>(params, dispatcher, resolver, timerService, proxyInfoService);
    StandardDownloaderImpl* impl = downloader->Impl();
    impl->SetOwner(downloader);

    if (params.protocols & 1) {
        HTTPFetcherParams fetcherParams;
        fetcherParams.network = network;
        std::shared_ptr<Fetcher> fetcher;
        if (CreateHTTPFetcher(&fetcher, fetcherParams) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
        impl->SetFetcher("http", fetcher);
    }
    if (params.protocols & 2) {
        std::shared_ptr<Network> tlsNetwork;
        TLSNetworkParams tlsParams;
        tlsParams.network = network;
        if (CreateTLSNetwork(&tlsNetwork, tlsParams) != NET_OK || !tlsNetwork) {
            DL_LOG(LEVEL_ERROR, "failed to create TLS network");
            return DOWNLOAD_ERR_FAILURE;
        }
        HTTPFetcherParams fetcherParams;
        fetcherParams.network = tlsNetwork.get();
        std::shared_ptr<Fetcher> fetcher;
        if (CreateHTTPFetcher(&fetcher, fetcherParams) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
        impl->SetFetcher("https", fetcher);
    }

    impl->ScheduleUpdate();
    *out = downloader;
    return DOWNLOAD_OK;
}

}  // namespace qdl
