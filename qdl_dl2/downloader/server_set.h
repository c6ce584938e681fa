// The standard download server set: the servers of one name, each turned into hosts (network
// addresses) through the proxy service or by resolving its name, every host with its throughput
// meter, penalty record and the byte ranges it must not be asked for again for a while; the host
// selection that picks hosts for each fetch; a set-wide meter and throughput limit.
//
// Threads: servers are added from any thread; their initialisation, refreshes, the hosts and
// everything host selection touches live on the network thread. m_mutex guards the server list
// and the pending count; a server's priority, fallback flag and host limit, which AddServer may
// rewrite from another thread, are atomics read once per use, and its URL never changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdl_base/source/base/embedded_vector.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/downloader/penalty.h"
#include "qdl_dl2/downloader/throughput_meter.h"
#include "qdl_dl2/net/net_address.h"

namespace qdl {

class Dispatcher;
class NetworkResolver;
class ProxyInfoService;
class StandardDownloaderImpl;

// The opaque handle the downloader uses for a server.
struct DownloadServerInfo {};

namespace detail {

struct DlServerInfo;

// A resource, or a byte range of one, that a host must not be asked for until expires.
struct DlRangeEntry {
    // Path and query only.
    URL url;
    uint64_t offset = 0;
    // All ones: to the end of the resource.
    uint64_t size = kDownloadSizeAll;
    // Steady-clock nanoseconds; the entry is dropped once this time is reached.
    uint64_t expires = 0;

    // The request's path, query, offset and size.
    static DlRangeEntry FromRequest(const DownloadRequest& request, uint64_t expires);
    // The whole resource.
    static DlRangeEntry FromUrl(const URL& url, uint64_t expires);
    // Same path and query, and the half-open ranges overlap (a whole-resource entry matches every
    // range).
    bool Matches(const DownloadRequest& request) const;
};

// One network address of a server. Lives as long as its server; never copied or moved, so the
// downloader may keep pointers to it.
struct DlHostInfo {
    DlHostInfo(DlServerInfo* server, const NetAddress& address);
    // Writes the host's "|summary=performance" record.
    ~DlHostInfo();
    DlHostInfo(const DlHostInfo&) = delete;
    DlHostInfo& operator=(const DlHostInfo&) = delete;

    // Drops expired entries; a server whose hosts are left without retry ranges is no longer bad.
    void ExpireRanges(uint64_t now);
    // The measured rate; -1.0 while penalised, unless penalties are ignored: then the rate scaled
    // down by the penalty still to run and the penalty count (at most the rate).
    double Score(uint64_t now, const PenaltyParams& params, bool ignorePenalties);

    DlServerInfo* server;
    NetAddress address;
    ThroughputMeter meter;
    PenaltyState penalty;
    bool usable = false;
    // Resources the host answered "not found" or "access denied" for.
    std::vector<DlRangeEntry> unavailable;
    // Ranges of retry downloads the host served.
    std::vector<DlRangeEntry> retryRanges;
    // Fetches in progress on the host (the downloader counts them).
    uint32_t activeFetches = 0;
    // Working counter of the downloader's statistics file.
    uint32_t statCount = 0;
    uint64_t id;
    // Working key of the host shuffle.
    int32_t sortKey = 0;
};

// One server of a set. Counted: the set, its operations and the downloader hold references.
struct DlServerInfo : DownloadServerInfo, vmr::atomic_ref_count_base<DlServerInfo> {
    DlServerInfo(const ServerParams& params, std::weak_ptr<DownloadServerSet> set, std::shared_ptr<Fetcher> fetcher);
    // Destroys the hosts in list order.
    ~DlServerInfo() override;

    // Every host unusable, then the addresses not known yet appended, then the newest maxhosts
    // hosts usable. Returns how many hosts were appended. Network thread.
    uint32_t UpdateHosts(const std::vector<NetAddress>& addresses, bool proxy);

    // The server's URL prefix; never changes.
    const URL url;
    std::atomic<int32_t> priority;
    std::atomic<bool> fallback;
    std::atomic<uint32_t> maxhosts;
    // The fetcher of the URL's scheme; empty when the downloader was gone when it was added.
    const std::shared_ptr<Fetcher> fetcher;
    // The hosts are a proxy's addresses.
    std::atomic<bool> viaProxy{false};
    // Initialisation finished.
    std::atomic<bool> complete{false};
    // One of its hosts matched a range entry (host selection holds its measured hosts back).
    bool bad = false;
    std::deque<DlHostInfo> hosts;
    // hosts.size(), readable from any thread.
    std::atomic<uint32_t> hostCount{0};
    const std::weak_ptr<DownloadServerSet> set;
    // Working fields of the host shuffle.
    uint32_t rank = 0;
    uint32_t occurrence = 0;
};

// The result of one selection pass.
struct HostSelection {
    int32_t level = INT32_MIN;  // INT32_MIN: no server qualified
    uint32_t scored = 0;        // measured hosts with a score of 0 or more
    vmr::embedded_vector<DlHostInfo*, 8> candidates;
    uint32_t busy = 0;
    uint32_t penalized = 0;
    DlHostInfo* bestHost = nullptr;
    double bestHostScore = 0.0;
};

struct DlServerInfoInit;
struct DlServerInfoUpdate;

}  // namespace detail

struct StandardDownloadServerSetParams {
    const char* name = "default";
    // When given, the collaborators and settings below are taken from it instead.
    std::shared_ptr<StandardDownloaderImpl> impl;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<ProxyInfoService> proxyInfoService;
    std::shared_ptr<NetworkResolver> resolver;
    uint32_t minHosts = 2;
    uint32_t exploreMinSize = 16384;
    uint32_t maxActivePerHost = 3;
    uint64_t remeasureAge = 86'400'000'000'000;
    // Required without impl.
    const PenaltyParams* penaltyParams = nullptr;
    bool disableExplore = false;
};

class StandardDownloadServerSet : public DownloadServerSet {
public:
    // The most hosts one selection returns.
    static constexpr uint32_t kMaxSelectedHosts = 3;
    // A host counts as measured after this much transfer time.
    static constexpr int64_t kMeasuredTime = ThroughputMeter::kWarmUp;
    // The set-wide meter takes the bytes received over more than this.
    static constexpr uint64_t kMeterFlushInterval = 500'000'000;
    // One large request in this many re-measures a host whose record is old.
    static constexpr int kExploreOneIn = 10;

    explicit StandardDownloadServerSet(const StandardDownloadServerSetParams& params);
    ~StandardDownloadServerSet() override;

    using DownloadServerSet::AddServer;
    DownloadError AddServer(const ServerParams& params, uint32_t* hostCount, DownloadError* error,
                            Action&& done) override;
    const char* GetName() const override { return m_name.c_str(); }
    bool SetThroughputLimit(double bytesPerSecond) override;
    double GetThroughputLimit() const override;
    void ClearThroughputLimit() override;

    // Network thread. Up to min(maxWanted, 3) hosts into out for a fetch of the request from
    // the servers whose fallback flag equals fallback, none of the excluded ones. *total: the
    // usable hosts found. DOWNLOAD_ERR_NOT_AVAILABLE only when no host was busy, no server is
    // still initialising and nothing was excluded; DOWNLOAD_OK (maybe with 0 hosts) otherwise.
    DownloadError SelectHosts(const DownloadRequest& request, const uint64_t& now, detail::DlHostInfo** out,
                              uint32_t* outCount, uint32_t* total, uint32_t maxWanted, bool fallback,
                              detail::DlHostInfo* const* exclude, uint32_t excludeCount);
    // Network thread: true when no host selection can give a host now: every server has a usable
    // host, every usable host carries more fetches than a selection allows, and no throughput
    // limit holds downloads back. A download that does not stick to a retry host can then only
    // go back to waiting.
    bool Full() const;
    // The fetch count past which a host selection passes a host by as busy.
    bool Busy(const detail::DlHostInfo& host) const { return host.activeFetches > m_maxActivePerHost; }
    // Network thread: bytes received (0 from the periodic statistics step).
    void RecordTransfer(uint32_t bytes, const uint64_t& now);
    // True when every server finished initialising (true without servers).
    bool AllServersInitialized() const;
    uint32_t CountPrimaryServers() const;
    ServerCounts CountServersAndHosts() const;
    // Re-resolves the servers the flags choose: proxied ones when includeProxied, direct ones
    // unless both flags are set.
    void RefreshServers(bool includeProxied, bool onlyProxied);

    // The set-wide meter, and whether a limit is on (with its value).
    ThroughputMeter Meter() const;
    bool ThroughputLimit(double* limit) const;

    uint32_t MinHosts() const { return m_minHosts; }
    // The servers in the order they were added (their hosts are network-thread state).
    std::vector<vmr::intrusive_ptr<detail::DlServerInfo>> Servers() const;
    // Calls f with every host of every server, under the set's lock; f must not call the set.
    template <class F>
    void ForEachHost(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& server : m_servers) {
            for (detail::DlHostInfo& host : server->hosts) f(host);
        }
    }

private:
    friend struct detail::DlServerInfoInit;
    friend struct detail::DlServerInfoUpdate;

    struct ServerRef {
        vmr::intrusive_ptr<detail::DlServerInfo> server;
        int32_t priority;
    };
    typedef vmr::embedded_vector<ServerRef, 4> ServerSnapshot;

    void SelectHostsAtLevel(detail::HostSelection& result, const DownloadRequest& request, const ServerSnapshot& servers,
                            int32_t maxLevel, uint64_t now, detail::DlHostInfo* const* exclude, uint32_t excludeCount,
                            bool ignorePenalties);
    void ShuffleHosts(vmr::embedded_vector<detail::DlHostInfo*, 8>& candidates, detail::DlHostInfo* best);
    // m_mutex held.
    void ReportBrokenData(const DownloadRequest& request);
    // Network thread, the end of an initialisation or refresh.
    void ServerReady(detail::DlServerInfo* server, DownloadError error, uint32_t added);

    mutable std::mutex m_mutex;
    const std::string m_name;
    std::vector<vmr::intrusive_ptr<detail::DlServerInfo>> m_servers;
    uint32_t m_pendingInits = 0;
    std::weak_ptr<StandardDownloaderImpl> m_impl;
    std::weak_ptr<Dispatcher> m_dispatcher;
    std::weak_ptr<ProxyInfoService> m_proxyInfoService;
    std::weak_ptr<NetworkResolver> m_resolver;
    uint32_t m_minHosts;
    uint32_t m_exploreMinSize;
    uint32_t m_maxActivePerHost;
    uint64_t m_remeasureAge;
    PenaltyParams m_penaltyParams;
    bool m_disableExplore;

    mutable std::mutex m_statsMutex;
    bool m_throughputLimitEnabled = false;
    double m_throughputLimit = 0.0;
    ThroughputMeter m_meter;
    uint64_t m_lastFlush = 0;
    uint64_t m_pendingBytes = 0;
};

}  // namespace qdl
