// Host selection: which hosts of a server set a fetch goes to. Measured hosts are ranked by their
// throughput, penalised ones avoided, hosts that recently failed the same resource or range
// skipped, unmeasured hosts tried so they get measured, and the picks spread at random over the
// servers.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/downloader/shuffle_engine.h"
#include "qdl_dl2/net/net_log.h"

// Picks the hosts a fetch may use. SelectHosts copies the servers of the wanted kind under the
// lock and runs SelectHostsAtLevel, which examines the hosts of one priority level, going to lower
// levels while a level yields nothing. If that leaves too little, a second pass from the top
// admits penalised hosts with a reduced score. ShuffleHosts orders the unmeasured hosts so that
// picks tend to fall on different servers. Selecting also changes shared state: it drops expired
// range entries, sets or clears a server's bad flag and may reset an old meter.
#define SELECT_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

constexpr const char* kSubsystem = "qdl_downloader";

// Null equals only null, so a URL without a query differs from one that has a query.
bool SameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// Compares by address, not by content; with a count of 0 the list is not read and may be null.
bool Excluded(const detail::DlHostInfo* host, detail::DlHostInfo* const* exclude, uint32_t excludeCount) {
    for (uint32_t i = 0; i < excludeCount; ++i) {
        if (exclude[i] == host) return true;
    }
    return false;
}

bool AnyMatch(const std::vector<detail::DlRangeEntry>& entries, const DownloadRequest& request) {
    for (const detail::DlRangeEntry& entry : entries) {
        if (entry.Matches(request)) return true;
    }
    return false;
}

// A fresh engine per shuffle, seeded from the wall clock in 100 ns ticks since 1970.
detail::ShuffleEngine NewShuffleEngine() {
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The cast keeps the low 32 bits, the fastest changing ones; they repeat after about 429 s
    // (2^32 ticks of 100 ns).
    return detail::ShuffleEngine(static_cast<uint32_t>(ticks));
}

// Fisher-Yates from the front: item k swaps with a random one of 0 to k, itself included, which
// makes all orders equally likely given uniform picks. Counts of 0 and 1 leave the items alone.
template <class T>
void Shuffle(T* items, size_t count, detail::ShuffleEngine& engine) {
    for (size_t k = 1; k < count; ++k) {
        std::uniform_int_distribution<size_t> pick(0, k);
        std::swap(items[k], items[pick(engine)]);
    }
}

}  // namespace

namespace detail {

// Path and query must be equal, then the byte ranges must overlap. Entry 100+100 covers bytes 100
// to 199: a request 90+10 ends at 100 and misses it, 90+11 hits it, and one starting at 200 misses
// it.
bool DlRangeEntry::Matches(const DownloadRequest& request) const {
    if (!QDL_CHECK(url.GetPath() != nullptr)) return false;
    if (!SameText(url.GetPath(), request.path.GetPath())) return false;
    if (!SameText(url.GetQuery(), request.path.GetQuery())) return false;
    if (offset == 0 && size == kDownloadSizeAll) return true;
    // Half-open ranges; an end past 2^64 is the end of the resource.
    if (request.size != kDownloadSizeAll && request.offset + request.size <= offset &&
        request.offset + request.size >= request.offset) {
        return false;
    }
    if (size == kDownloadSizeAll) return true;
    const uint64_t end = offset + size;
    // A wrapped end is below the offset and means the entry runs to the end of the resource. The
    // request is already known to end after the entry's start.
    return end < offset || end > request.offset;
}

// Drops entries whose time has come, including those that expire exactly now. The server's bad
// flag is cleared here only when this call removed a retry range and no host of the server has one
// left.
void DlHostInfo::ExpireRanges(uint64_t now) {
    auto expired = [now](const DlRangeEntry& entry) { return entry.expires <= now; };
    unavailable.erase(std::remove_if(unavailable.begin(), unavailable.end(), expired), unavailable.end());
    const size_t before = retryRanges.size();
    retryRanges.erase(std::remove_if(retryRanges.begin(), retryRanges.end(), expired), retryRanges.end());
    if (retryRanges.size() == before || !server) return;
    for (const DlHostInfo& host : server->hosts) {
        if (!host.retryRanges.empty()) return;
    }
    server->bad = false;
}

// Gives the measured rate for a host without a running penalty. A penalised host gets -1, which
// the caller reads as "leave out", unless penalties are ignored.
double DlHostInfo::Score(uint64_t now, const PenaltyParams& params, bool ignorePenalties) {
    if (!IsPenalized(penalty, params, static_cast<int64_t>(now))) return meter.rate;
    if (!ignorePenalties) return -1.0;
    // The longer the penalty still runs and the more penalties the host collected, the lower the
    // score, never above the unpenalised rate.
    const double r = meter.rate;
    const int64_t remainingMs = (penalty.until - static_cast<int64_t>(now)) / 1000000;
    const int64_t baseMs = params.base / 1000000;
    // Remaining time is counted in units of the base penalty, and a base under 1 ms adds nothing,
    // which avoids a division by zero.
    const double x = (baseMs > 0 ? static_cast<double>(remainingMs) / static_cast<double>(baseMs) : 0.0) +
                     static_cast<double>(penalty.count);
    // The result stays between a quarter and half of the rate. With rate 1000, one base period
    // left and a count of 1, x is 2 and the score is 250 + 250 * 0.81 = 452.5.
    return 0.25 * r + 0.25 * r * std::pow(0.9, x);
}

}  // namespace detail

// Reports each stored retry range that a retry request overlaps. It walks m_servers without
// locking, so the caller must hold m_mutex, as SelectHosts does.
void StandardDownloadServerSet::ReportBrokenData(const DownloadRequest& request) {
    if (!(request.flags & DOWNLOAD_FLAG_RETRY)) return;
    const char* path = request.path.GetPath() ? request.path.GetPath() : "";
    for (const auto& server : m_servers) {
        if (!server->fallback.load(std::memory_order_relaxed)) continue;
        const char* host = server->url.GetHost() ? server->url.GetHost() : "";
        for (const detail::DlHostInfo& info : server->hosts) {
            for (const detail::DlRangeEntry& entry : info.retryRanges) {
                if (!entry.Matches(request)) continue;
                char address[64];
                FormatNetAddress(info.address, address, sizeof address);
                Diag::AnalyticMessage(Diag::LEVEL_ERROR, kSubsystem, __FILE__, __LINE__, "|error=broken%s%s%s%s%s")
                    << Diag::Field("host", host) << Diag::Field("addr", address) << Diag::Field("path", path)
                    << Diag::Field("offset", request.offset) << Diag::Field("size", request.size);
                SELECT_LOG(LEVEL_ERROR, "broken data %s(%s): %s %d %d")
                    << host << address << path << request.offset << request.size;
            }
        }
    }
}

// Fills result from the highest priority level that is not above maxLevel, in one walk over an
// unsorted list. A result level of INT32_MIN afterwards tells the caller that no level was left.
void StandardDownloadServerSet::SelectHostsAtLevel(detail::HostSelection& result, const DownloadRequest& request,
                                                   const ServerSnapshot& servers, int32_t maxLevel, uint64_t now,
                                                   detail::DlHostInfo* const* exclude, uint32_t excludeCount,
                                                   bool ignorePenalties) {
    const bool retry = (request.flags & DOWNLOAD_FLAG_RETRY) != 0;
    // The random number is drawn only for requests large enough to give a useful measurement, so
    // small ones never trigger exploration.
    bool explore = request.size > m_exploreMinSize && !m_disableExplore && std::rand() % kExploreOneIn == 0;
    result = detail::HostSelection();
    detail::DlHostInfo* heldBack = nullptr;
    double heldBackScore = 0.0;
    // Retry ranges count only while the set has no primary server; asked once per pass.
    int primaryServers = -1;

    for (const ServerRef& ref : servers) {
        detail::DlServerInfo* server = ref.server.Get();
        // A higher level within the limit discards what was gathered so far. With priorities 0, 5,
        // 5 the counts for 0 are thrown away at the first 5, and a later 0 is skipped.
        if (ref.priority > result.level && ref.priority <= maxLevel) {
            result = detail::HostSelection();
            result.level = ref.priority;
            heldBack = nullptr;
            heldBackScore = 0.0;
        }
        if (ref.priority != result.level) continue;
        for (detail::DlHostInfo& host : server->hosts) {
            // Comes before the skips below, so entries also expire on hosts that are unusable or
            // excluded.
            host.ExpireRanges(now);
            if (!host.usable || Excluded(&host, exclude, excludeCount)) continue;
            bool listed = AnyMatch(host.unavailable, request);
            if (!listed && retry && !host.retryRanges.empty()) {
                if (primaryServers < 0) primaryServers = static_cast<int>(CountPrimaryServers());
                listed = primaryServers == 0 && AnyMatch(host.retryRanges, request);
            }
            if (listed) {
                // The flag is set and the warning logged only on the change, so repeated
                // selections do not repeat the message.
                if (!server->bad) {
                    server->bad = true;
                    SELECT_LOG(LEVEL_WARNING, "Selected as a bad server '%s' by '%s' (%d, %d)")
                        << server->url << host.address << request.offset << request.size;
                }
                continue;
            }
            // Busy hosts are counted because they make the difference between "wait" and "not
            // available" in SelectHosts.
            if (Busy(host)) {
                ++result.busy;
                continue;
            }
            if (host.meter.elapsed >= kMeasuredTime) {
                const double score = host.Score(now, m_penaltyParams, ignorePenalties);
                if (score < 0.0) {
                    ++result.penalized;
                    continue;
                }
                ++result.scored;
                // On equal scores the later host wins. An unmeasured host standing in as best has
                // score 0, so a measured one replaces it here.
                if (score >= result.bestHostScore && !server->bad) {
                    result.bestHost = &host;
                    result.bestHostScore = score;
                } else if (score >= result.bestHostScore && server->bad && score >= heldBackScore) {
                    // A host on a bad server is only remembered; it is used after the loop if no
                    // other host was found.
                    heldBack = &host;
                    heldBackScore = score;
                } else if (explore && now > host.meter.lastUpdate && now - host.meter.lastUpdate > m_remeasureAge) {
                    // Discarding the old record makes the host unmeasured again, so this fetch
                    // measures it afresh. The test that now is later than lastUpdate keeps the
                    // unsigned subtraction from wrapping, and clearing explore limits this to one
                    // host per pass.
                    host.meter.Reset();
                    host.meter.lastUpdate = now;
                    result.candidates.push_back(&host);
                    explore = false;
                }
                continue;
            }
            // An unmeasured host under penalty is left out without being counted in penalized,
            // which covers measured hosts only.
            if (!ignorePenalties && IsPenalized(host.penalty, m_penaltyParams, static_cast<int64_t>(now))) continue;
            result.candidates.push_back(&host);
            // The first unmeasured host stands in as best, so the second pass, which uses only
            // bestHost, can still return one.
            if (!result.bestHost) {
                QDL_CHECK(result.bestHostScore == 0.0);
                result.bestHost = &host;
            }
        }
    }
    if (!result.bestHost && heldBack) {
        result.bestHost = heldBack;
        result.bestHostScore = heldBackScore;
    }
}

// Sorts candidates by a key made of the server's random rank and how many of its hosts came
// before. With two servers ranked 0 and 1 and two hosts each, m is 4 and the keys are 0, 4 and 1,
// 5, so the servers alternate.
void StandardDownloadServerSet::ShuffleHosts(vmr::embedded_vector<detail::DlHostInfo*, 8>& candidates,
                                             detail::DlHostInfo* best) {
    detail::ShuffleEngine engine = NewShuffleEngine();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t n = m_servers.size();
        uint32_t stackOrder[100];
        std::vector<uint32_t> heapOrder;
        uint32_t* order = stackOrder;
        if (n > 100) {
            heapOrder.resize(n);
            order = heapOrder.data();
        }
        for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
        Shuffle(order, n, engine);
        for (size_t k = 0; k < n; ++k) {
            m_servers[k]->rank = order[k];
            m_servers[k]->occurrence = 0;
        }
    }
    const uint32_t m = static_cast<uint32_t>(candidates.size());
    // Must follow the loop that hands out the ranks, which would overwrite it. With two servers
    // and one candidate on each, the other server has rank 0 or 1 and the best host's server 2, so
    // the second pick goes to the other server.
    if (best && best->server) best->server->rank = m;
    // Mixes the hosts first, so that chance decides which host of a server gets the lower key.
    if (m >= 2) Shuffle(candidates.data(), m, engine);
    for (detail::DlHostInfo* host : candidates) {
        host->sortKey = static_cast<int32_t>(host->server->occurrence * m + host->server->rank);
        ++host->server->occurrence;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const detail::DlHostInfo* a, const detail::DlHostInfo* b) { return a->sortKey < b->sortKey; });
}

// True only if the set has servers, each has a usable host and all usable hosts are busy; with the
// throughput limit enabled it is false at once. The two mutexes are taken one after the other,
// never together.
bool StandardDownloadServerSet::Full() const {
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        if (m_throughputLimitEnabled) return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_servers.empty()) return false;
    for (const auto& server : m_servers) {
        // A server without a usable host, or with one a selection would take, leaves room: the
        // selection would either find that host or end the download as not available.
        bool busyHost = false;
        for (const detail::DlHostInfo& host : server->hosts) {
            if (!host.usable) continue;
            if (!Busy(host)) return false;
            busyHost = true;
        }
        if (!busyHost) return false;
    }
    return true;
}

// Writes at most the smaller of maxWanted and kMaxSelectedHosts entries to out, which must have
// room for them. DOWNLOAD_OK with a count of 0 means nothing can be used now, because hosts are
// busy or excluded or an initialisation is pending.
DownloadError StandardDownloadServerSet::SelectHosts(const DownloadRequest& request, const uint64_t& now,
                                                     detail::DlHostInfo** out, uint32_t* outCount, uint32_t* total,
                                                     uint32_t maxWanted, bool fallback, detail::DlHostInfo* const* exclude,
                                                     uint32_t excludeCount) {
    ServerSnapshot servers;
    uint32_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ReportBrokenData(request);
        for (const auto& server : m_servers) {
            if (server->fallback.load(std::memory_order_relaxed) != fallback) continue;
            // The priority is copied once, so a change made meanwhile cannot mix levels during the
            // passes.
            servers.push_back(ServerRef{server, server->priority.load(std::memory_order_relaxed)});
        }
        pending = m_pendingInits;
    }

    detail::HostSelection result;
    auto totalOf = [](const detail::HostSelection& r) {
        return r.busy + static_cast<uint32_t>(r.candidates.size()) + r.scored;
    };
    // Falls to lower priority levels while a level gives nothing usable; false when no level is
    // left.
    auto descend = [&](uint32_t& found) {
        while (found == 0) {
            QDL_CHECK(result.bestHost == nullptr);
            // Also protects the subtraction below, since INT32_MIN - 1 would overflow.
            if (result.level == INT32_MIN) return false;
            SelectHostsAtLevel(result, request, servers, result.level - 1, now, exclude, excludeCount, false);
            found = totalOf(result);
            *total = found;
        }
        return true;
    };

    SelectHostsAtLevel(result, request, servers, INT32_MAX, now, exclude, excludeCount, false);
    uint32_t found = totalOf(result);
    *total = found;
    bool secondPass = !descend(found);
    if (!secondPass) {
        // Penalised hosts are let back in if they can bring the number up to m_minHosts and either
        // outnumber the others or the others are too few. With a minimum of 2, one found and one
        // penalised start the second pass; with a minimum of 1 they do not.
        secondPass = found + result.penalized >= m_minHosts && (result.penalized > found || found < m_minHosts);
    }
    if (secondPass) {
        SelectHostsAtLevel(result, request, servers, INT32_MAX, now, exclude, excludeCount, true);
        found = totalOf(result);
        *total = found;
        // Clearing the result leaves no host and no busy count, which leads to the error branch
        // below.
        if (!descend(found)) result = detail::HostSelection();
    }

    auto& candidates = result.candidates;
    const uint32_t wanted = std::min(maxWanted, kMaxSelectedHosts);
    uint32_t count = 0;
    DownloadError error = DOWNLOAD_OK;
    // With more unmeasured than measured hosts the fetch goes to unmeasured ones alone, up to the
    // wanted number. After a second pass only the single best host is used.
    if (candidates.size() > result.scored && !secondPass) {
        ShuffleHosts(candidates, nullptr);
        count = std::min(static_cast<uint32_t>(candidates.size()), wanted);
        for (uint32_t i = 0; i < count; ++i) out[i] = candidates[i];
    } else if (!candidates.empty() && !secondPass) {
        ShuffleHosts(candidates, result.bestHost);
        if (result.bestHost) {
            // The measured best comes first, with at most one unmeasured host beside it.
            count = std::min({static_cast<uint32_t>(candidates.size()) + 1, 2u, wanted});
            if (count > 0) out[0] = result.bestHost;
            for (uint32_t i = 1; i < count; ++i) out[i] = candidates[i - 1];
        } else {
            count = std::min({static_cast<uint32_t>(candidates.size()), 2u, wanted});
            for (uint32_t i = 0; i < count; ++i) out[i] = candidates[i];
        }
    } else if (result.bestHost) {
        count = std::min(1u, wanted);
        if (count == 1) out[0] = result.bestHost;
    } else if (result.busy == 0 && pending == 0 && excludeCount == 0) {
        error = DOWNLOAD_ERR_NOT_AVAILABLE;
    }
    *outCount = count;
    return error;
}

}  // namespace qdl
