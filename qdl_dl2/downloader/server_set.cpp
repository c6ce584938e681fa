/*
 * Turns server URLs into hosts that downloads can use, and holds a set's limits and transfer
 * counters. AddServer stores a server and posts a DlServerInfoInit, which asks for a proxy on the
 * network thread, resolves the name if there is none, then runs the caller's action and reports
 * through ServerReady. RefreshServers posts a DlServerInfoUpdate per chosen server to look for new
 * addresses. m_mutex guards the server list and the count of pending initialisations, m_statsMutex
 * the throughput limit and meter; per-server settings are atomics.
 */
#include "qdl_dl2/downloader/server_set.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/downloader/standard_downloader.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/resolver.h"

#define SET_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

constexpr const char* kSubsystem = "qdl_downloader";

// A URL without a scheme counts as not HTTPS, so StartResolution falls back to port 80 for it.
bool IsHttpsScheme(const URL& url) { return url.GetScheme() && std::strcmp(url.GetScheme(), "https") == 0; }

}  // namespace

namespace detail {

// ---- hosts and servers ---------------------------------------------------------------------------

DlHostInfo::DlHostInfo(DlServerInfo* owner, const NetAddress& hostAddress)
    : server(owner), address(hostAddress), id(NextId()) {
    meter.Reset();
}

// Logs the host's totals as it goes away. This reads server->url, so the owning server's URL must
// still exist at this point.
DlHostInfo::~DlHostInfo() {
    char addressText[64];
    FormatNetAddress(address, addressText, sizeof addressText);
    const char* hostName = server && server->url.GetHost() ? server->url.GetHost() : "";
    Diag::AnalyticMessage(Diag::LEVEL_INFO, kSubsystem, __FILE__, __LINE__, "|summary=performance%s%s%s%s")
        << Diag::Field("hostname", hostName) << Diag::Field("hostip", addressText)
        << Diag::Field("avgthroughput", meter.AverageRate()) << Diag::Field("totalbytes", meter.bytes);
    unavailable.clear();
    retryRanges.clear();
}

DlServerInfo::DlServerInfo(const ServerParams& params, std::weak_ptr<DownloadServerSet> owner,
                           std::shared_ptr<Fetcher> schemeFetcher)
    : url(params.url),
      priority(params.priority),
      fallback(params.fallback),
      maxhosts(params.maxhosts),
      fetcher(std::move(schemeFetcher)),
      set(std::move(owner)) {}

// Removes the hosts in the destructor's body, before any member is destroyed, because each host's
// destructor still reads this server's url.
DlServerInfo::~DlServerInfo() {
    while (!hosts.empty()) hosts.pop_front();
}

// Merges addresses into the host list and returns how many were new. Hosts are never removed here;
// they only lose usable, so a known address keeps its host and its place. With hosts A, B, a
// maxhosts of 2 and the addresses B, C, the list becomes A, B, C, C and B are usable, and the
// result is 1.
uint32_t DlServerInfo::UpdateHosts(const std::vector<NetAddress>& addresses, bool proxy) {
    for (DlHostInfo& host : hosts) host.usable = false;
    uint32_t added = 0;
    for (const NetAddress& address : addresses) {
        bool known = false;
        // The search includes hosts added earlier in this call, so an address listed twice gives
        // one host.
        for (const DlHostInfo& host : hosts) known = known || host.address == address;
        if (known) continue;
        hosts.emplace_back(this, address);
        ++added;
        SET_LOG(LEVEL_INFO, "adding %snetwork address %s for server %s") << (proxy ? "proxy " : "") << address << url;
    }
    // An atomic copy of the list's size, so that code on other threads can read the count without
    // touching the list.
    hostCount.store(static_cast<uint32_t>(hosts.size()));
    // The newest addresses are the ones in use.
    const uint32_t limit = maxhosts.load(std::memory_order_relaxed);
    uint32_t marked = 0;
    for (auto it = hosts.rbegin(); it != hosts.rend() && marked < limit; ++it, ++marked) it->usable = true;
    return added;
}

// ---- the initialisation and refresh operations ------------------------------------------------------

// Turns a new server into hosts: the proxy look-up (state 0), else name resolution (state 1), then
// completion (state 2). Network thread.
struct DlServerInfoInit : vmr::atomic_ref_count_base<DlServerInfoInit> {
    int state = 0;
    std::shared_ptr<StandardDownloadServerSet> set;
    vmr::intrusive_ptr<DlServerInfo> server;
    // hostCount and error point to slots of AddServer's caller, which must stay alive until done
    // has run.
    uint32_t* hostCount;
    DownloadError* error;
    Action done;
    uint32_t added = 0;

    void Run();
};

// Resolves an existing server's name again, never through a proxy: resolution (state 0), then
// the ready notification (state 1). Network thread.
struct DlServerInfoUpdate : vmr::atomic_ref_count_base<DlServerInfoUpdate> {
    int state = 0;
    std::shared_ptr<StandardDownloadServerSet> set;
    vmr::intrusive_ptr<DlServerInfo> server;
    // Held in the operation itself, since a refresh has no caller waiting for a result.
    DownloadError error = DOWNLOAD_OK;
    uint32_t added = 0;

    void Run();
};

namespace {

std::vector<NetAddress> AddressesOf(const ResolvedAddressList& list) {
    std::vector<NetAddress> addresses;
    addresses.reserve(list.size());
    for (const ResolvedAddress& entry : list) addresses.push_back(entry.address);
    return addresses;
}

// The name resolution shared by both operations. Returns false when it started a resolution whose
// completion goes on with nextState; true when it ended at once (with *error set) and the caller
// goes on with nextState itself.
template <class Op>
bool StartResolution(Op* op, const std::weak_ptr<NetworkResolver>& weakResolver, DownloadError* error, int nextState) {
    std::shared_ptr<NetworkResolver> resolver = weakResolver.lock();
    const URL& url = op->server->url;
    if (!resolver) {
        SET_LOG(LEVEL_ERROR, "missing network address resolver");
        *error = DOWNLOAD_ERR_INVALID_ARGUMENT;
        return true;
    }
    if (!url.GetHost() || !*url.GetHost()) {
        SET_LOG(LEVEL_ERROR, "missing host name in server URL prefix");
        *error = DOWNLOAD_ERR_INVALID_ARGUMENT;
        return true;
    }
    unsigned port = url.GetPort();
    // A URL without a port gets its scheme's default, so an https URL is resolved with the service
    // "443".
    if (port == 0) port = IsHttpsScheme(url) ? 443 : 80;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    ResolveRequest request;
    request.host = url.GetHost();
    request.service = service;

    // This reference, captured by the callback, keeps the operation alive while the resolution is
    // pending.
    vmr::intrusive_ptr<Op> self(op);
    auto onResolved = [self, error, nextState](NetError result, ResolvedAddressList& list) {
        Op* op = self.Get();
        if (result == NET_OK) {
            op->added += op->server->UpdateHosts(AddressesOf(list), false);
        } else {
            SET_LOG(LEVEL_ERROR, "name resolution failed for server URL prefix '%s': %s") << op->server->url
                                                                                          << NetErrorName(result);
            *error = DOWNLOAD_ERR_NAME_RESOLUTION_FAILED;
        }
        // Set after a failure as well, so the operation still reaches its completion step and
        // reports the error.
        op->state = nextState;
        op->Run();
    };
    // results points into the function object that the action carries: the resolver writes the
    // addresses and the error there, and the same object passes them to onResolved when the action
    // runs.
    ResolveFn<decltype(onResolved), ResolvedAddressList>* results = nullptr;
    Action done = MakeAction(ResolveFn<decltype(onResolved), ResolvedAddressList>{.fn = std::move(onResolved)}, &results);
    if (!results) {
        *error = DOWNLOAD_ERR_FAILURE;
        return true;
    }
    resolver->Resolve(request, &results->addresses, &results->error, std::move(done));
    return false;
}

}  // namespace

// Runs steps until one has to wait, then returns; that step's callback calls Run again with the
// state to go on from. A break leaves only the switch, so the loop continues with the new state.
void DlServerInfoInit::Run() {
    for (;;) {
        switch (state) {
            case 0: {
                // Moved on before the look-up, so every way of not getting a proxy, whether no
                // service, an error or an empty list, ends in name resolution.
                state = 1;
                // HTTPS servers are reached through a proxy by a CONNECT tunnel (the fetcher's).
                std::shared_ptr<ProxyInfoService> proxyService = set->m_proxyInfoService.lock();
                if (!proxyService) break;
                vmr::intrusive_ptr<DlServerInfoInit> self(this);
                auto onProxyInfo = [self](FetchError result, ProxyInfo& info) {
                    DlServerInfoInit* op = self.Get();
                    if (result == FETCH_OK && !info.proxies.empty() && QDL_CHECK(!op->server->complete.load())) {
                        op->server->viaProxy.store(true);
                        // The proxies' addresses become the server's hosts, and state 2 skips
                        // resolving the server's own name.
                        const std::vector<NetAddress> proxies(info.proxies.begin(), info.proxies.end());
                        op->added += op->server->UpdateHosts(proxies, true);
                        op->state = 2;
                    }
                    op->Run();
                };
                GetProxyInfoFn<decltype(onProxyInfo), ProxyInfo>* results = nullptr;
                Action done = MakeAction(GetProxyInfoFn<decltype(onProxyInfo), ProxyInfo>{.fn = std::move(onProxyInfo)}, &results);
                if (!results) break;
                ProxyInfoRequest request;
                request.url = server->url;
                proxyService->GetProxyInfo(request, &results->info, &results->error, std::move(done));
                return;
            }
            case 1:
                // False means that the callback will call Run, or has already done so, so this
                // call must not touch the state again.
                if (!StartResolution(this, set->m_resolver, error, 2)) return;
                state = 2;
                break;
            default: {
                uint32_t count = 0;
                {
                    // complete and m_pendingInits change under one lock, so a thread holding
                    // m_mutex never sees one without the other.
                    std::lock_guard<std::mutex> lock(set->m_mutex);
                    server->complete.store(true);
                    count = server->hostCount.load();
                    if (QDL_CHECK(set->m_pendingInits > 0)) --set->m_pendingInits;
                }
                *hostCount = count;
                // The caller's slots may be gone once done has run.
                const DownloadError result = *error;
                // Runs after the lock is released, so the action may call methods of the set that
                // take m_mutex, which is not recursive.
                done.Invoke();
                set->ServerReady(server.Get(), result, added);
                return;
            }
        }
    }
}

void DlServerInfoUpdate::Run() {
    if (state == 0) {
        // On success or failure the callback comes back with state 1 and goes straight to
        // ServerReady. A failed resolution does not call UpdateHosts, so the existing hosts stay
        // as they were.
        if (!StartResolution(this, set->m_resolver, &error, 1)) return;
        state = 1;
    }
    set->ServerReady(server.Get(), error, added);
}

// ---- range entries ------------------------------------------------------------------------------

DlRangeEntry DlRangeEntry::FromRequest(const DownloadRequest& request, uint64_t expires) {
    DlRangeEntry entry;
    // Only path and query are kept, so the entry names the resource without tying it to one
    // server.
    entry.url = URL(request.path, URL::URL_PATH | URL::URL_QUERY);
    entry.offset = request.offset;
    entry.size = request.size;
    entry.expires = expires;
    return entry;
}

// Sets no range: offset and size keep the entry's defaults.
DlRangeEntry DlRangeEntry::FromUrl(const URL& url, uint64_t expires) {
    DlRangeEntry entry;
    entry.url = URL(url, URL::URL_PATH | URL::URL_QUERY);
    entry.expires = expires;
    return entry;
}

}  // namespace detail

// ---- the set --------------------------------------------------------------------------------------

StandardDownloadServerSet::StandardDownloadServerSet(const StandardDownloadServerSetParams& params)
    : m_name(params.name ? params.name : "default"),
      m_impl(params.impl),
      m_dispatcher(params.dispatcher),
      m_proxyInfoService(params.proxyInfoService),
      m_resolver(params.resolver),
      m_minHosts(params.minHosts),
      m_exploreMinSize(params.exploreMinSize),
      m_maxActivePerHost(params.maxActivePerHost),
      m_remeasureAge(params.remeasureAge),
      m_disableExplore(params.disableExplore) {
    QDL_CHECK(params.impl != nullptr || params.penaltyParams != nullptr);
    // With a downloader, its settings and services replace the values taken from params above.
    // Without one those values stay, and the penalty parameters must come from params, which is
    // why at least one of the two is required.
    if (params.impl) {
        const StandardDownloaderImpl::Settings& settings = params.impl->GetSettings();
        m_dispatcher = params.impl->GetDispatcher();
        m_proxyInfoService = params.impl->GetProxyInfoService();
        m_resolver = params.impl->GetResolver();
        m_minHosts = std::min(settings.maxHostsPerDownload, kMaxHostsPerDownloadCap);
        m_exploreMinSize = settings.raceThreshold;
        m_maxActivePerHost = settings.maxFetchesPerHost;
        m_remeasureAge = static_cast<uint64_t>(settings.hostRetestAge);
        m_penaltyParams = settings.penalty;
    } else if (params.penaltyParams) {
        m_penaltyParams = *params.penaltyParams;
    }
    m_meter.Reset();
}

StandardDownloadServerSet::~StandardDownloadServerSet() = default;

// Adds a server, or updates the settings of one with the same URL. For a new server DOWNLOAD_OK
// only means that the initialisation was set up; its outcome arrives in the two slots before done
// runs.
DownloadError StandardDownloadServerSet::AddServer(const ServerParams& params, uint32_t* hostCount, DownloadError* error,
                                                   Action&& done) {
    if (!QDL_CHECK(hostCount != nullptr && error != nullptr)) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    std::shared_ptr<StandardDownloaderImpl> impl = m_impl.lock();
    std::shared_ptr<Fetcher> fetcher;
    if (impl) {
        // A URL without a scheme uses the http fetcher. If the set has no downloader, this block
        // is skipped and the server is stored with a null fetcher.
        fetcher = impl->GetFetcher(params.url.GetScheme() ? params.url.GetScheme() : "http");
        if (!fetcher) {
            *error = DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
            done.Invoke();
            return DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
        }
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    *error = DOWNLOAD_OK;
    *hostCount = 0;
    for (const auto& server : m_servers) {
        if (server->url != params.url) continue;
        // Equal URLs have equal text, so the URL itself stays as it is; the settings are atomics
        // that a selection pass on the network thread reads once per server.
        server->priority.store(params.priority);
        server->fallback.store(params.fallback);
        // Takes effect on the hosts only at the next UpdateHosts, which is where usable is
        // assigned.
        server->maxhosts.store(params.maxhosts);
        *hostCount = server->hostCount.load();
        done.Invoke();
        return DOWNLOAD_OK;
    }

    vmr::intrusive_ptr<detail::DlServerInfo> server(
        new detail::DlServerInfo(params, weak_from_this(), std::move(fetcher)));
    m_servers.push_back(server);
    if (impl) impl->ServerAdded();
    vmr::intrusive_ptr<detail::DlServerInfoInit> init(new detail::DlServerInfoInit());
    // Holds the set until the initialisation ends, so Run can use its members. This needs the set
    // to be owned by a shared_ptr.
    init->set = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    init->server = server;
    init->hostCount = hostCount;
    init->error = error;
    init->done = std::move(done);
    // Counted before the post, so the network thread cannot count down first.
    ++m_pendingInits;
    if (std::shared_ptr<Dispatcher> dispatcher = m_dispatcher.lock()) {
        // Without a dispatcher (only at shutdown) the server never completes and done is dropped.
        dispatcher->Post(MakeAction([init] { init->Run(); }));
    }
    return DOWNLOAD_OK;
}

// A limit that is negative, zero or not a number is stored as 0 but still enabled. That differs
// from ClearThroughputLimit, and only ThroughputLimit's return value tells the two apart.
bool StandardDownloadServerSet::SetThroughputLimit(double bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_throughputLimitEnabled = true;
    m_throughputLimit = bytesPerSecond > 0.0 ? bytesPerSecond : 0.0;
    return true;
}

double StandardDownloadServerSet::GetThroughputLimit() const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_throughputLimit;
}

void StandardDownloadServerSet::ClearThroughputLimit() {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_throughputLimitEnabled = false;
    m_throughputLimit = 0.0;
}

bool StandardDownloadServerSet::ThroughputLimit(double* limit) const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    // Read under the same lock as the flag, so the pair belongs together; limit may be null.
    if (limit) *limit = m_throughputLimit;
    return m_throughputLimitEnabled;
}

ThroughputMeter StandardDownloadServerSet::Meter() const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_meter;
}

// Gathers bytes and feeds the meter in batches. The first call only starts the interval at now.
// Later calls add up until more than kMeterFlushInterval has passed, and then the whole sum,
// including the current bytes, goes in as one sample.
void StandardDownloadServerSet::RecordTransfer(uint32_t bytes, const uint64_t& now) {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    if (m_lastFlush == 0) m_lastFlush = now;
    m_pendingBytes += bytes;
    // The first test protects the unsigned subtraction: with a last flush at 100 and now at 90,
    // the difference would wrap to a huge value and force a flush.
    if (now > m_lastFlush && now - m_lastFlush > kMeterFlushInterval) {
        const int64_t duration = static_cast<int64_t>(now - m_lastFlush);
        m_meter.Update(m_pendingBytes, duration, now);
        m_lastFlush = now;
        m_pendingBytes = 0;
    }
}

bool StandardDownloadServerSet::AllServersInitialized() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty set counts as initialised.
    for (const auto& server : m_servers) {
        if (!server->complete.load()) return false;
    }
    return true;
}

uint32_t StandardDownloadServerSet::CountPrimaryServers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t count = 0;
    for (const auto& server : m_servers) count += server->fallback.load() ? 0 : 1;
    return count;
}

std::vector<vmr::intrusive_ptr<detail::DlServerInfo>> StandardDownloadServerSet::Servers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy whose references keep the servers alive after the lock is released, even if
    // the list changes.
    return m_servers;
}

ServerCounts StandardDownloadServerSet::CountServersAndHosts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    ServerCounts counts;
    counts.servers = static_cast<uint32_t>(m_servers.size());
    // Counts all known hosts, including those not marked usable.
    for (const auto& server : m_servers) counts.hosts += server->hostCount.load();
    return counts;
}

void StandardDownloadServerSet::RefreshServers(bool includeProxied, bool onlyProxied) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Dispatcher> dispatcher = m_dispatcher.lock();
    if (!dispatcher) return;
    for (const auto& server : m_servers) {
        // includeProxied false picks only direct servers, whatever onlyProxied says; true with
        // onlyProxied false picks all; true with both picks only proxied ones.
        const bool post = server->viaProxy.load() ? includeProxied : !(includeProxied && onlyProxied);
        if (!post) continue;
        vmr::intrusive_ptr<detail::DlServerInfoUpdate> update(new detail::DlServerInfoUpdate());
        update->set = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
        update->server = server;
        dispatcher->Post(MakeAction([update] { update->Run(); }));
    }
}

void StandardDownloadServerSet::ServerReady(detail::DlServerInfo* server, DownloadError error, uint32_t added) {
    // Once the downloader is gone the notification is dropped; the weak pointer lets an operation
    // outlive it.
    if (std::shared_ptr<StandardDownloaderImpl> impl = m_impl.lock()) impl->OnServerReady(server, error, added);
}

}  // namespace qdl
