/*
 * Schedules downloads over the hosts of named server sets. A request is posted from the calling
 * thread to the dispatcher, joins the active list there and gets one or more fetches that race on
 * different hosts; without a free host it waits in the pending list until StartPending runs. A
 * timer-driven update pass handles timeouts, races, stalls and statistics, then arms itself again.
 * The download lists have no lock and belong to the dispatcher thread, while m_mutex guards
 * fetchers, listeners and server sets, and m_statsMutex the throughput figures. The factory at the
 * end wires up the network services, the fetchers and the first timer.
 */
#include "qdl_dl2/downloader/standard_downloader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_base/source/base/environment.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/downloader/active_download.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/resolver.h"
#include "qdl_dl2/net/tls_network.h"

// Arguments are streamed behind the macro, one << for each placeholder of the format, so a changed
// format needs its stream changed with it.
#define DL_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

// Stands in for a null set name in both GetServerSet and Download, so that the two meet at the
// same set. DumpDownload compares against the same text.
constexpr const char* kDefaultSetName = "default";
// The downloader's own bit of the fetch flags, which the fetcher ignores: with the no-cache bit
// it sends the download to the fallback servers.
constexpr uint32_t kFetchFlagTierTwo = 4;
// The tier a resource enters once the fetch-event analysis asks for it: no-cache and tier two.
constexpr uint32_t kNoCacheTierFlags = FETCH_FLAG_NO_CACHE | kFetchFlagTierTwo;

// Turns a raw service pointer into a shared owner through the object's own weak reference. The
// result is null for a null object and for one that no shared_ptr owns, so callers test it where
// they cannot do without the service.
template <class T>
std::shared_ptr<T> SharedFrom(T* object) {
    if (!object) return nullptr;
    return std::static_pointer_cast<T>(object->weak_from_this().lock());
}

}  // namespace

// An empty path, the result when nothing is configured, turns WriteStatFile off.
StandardDownloaderParams::StandardDownloaderParams() : statFile(EnvironmentValue("DL2_STAT_FILE")) {}

// Fire-and-forget form of AddServer. The return value tells only whether the server was accepted;
// the outcome of its initialisation goes to slots that nobody reads.
DownloadError DownloadServerSet::AddServer(const ServerParams& params) {
    // The caller does not wait: the completion only keeps the slots the initialisation writes.
    struct Slots {
        uint32_t hostCount = 0;
        void operator()(DownloadError) {}
    };
    detail::AddServerFn<Slots>* results = nullptr;
    // results is set to the place where the functor lives inside the action, so the two pointers
    // handed on below stay tied to the life of that action. A null means no action was made, and
    // the call ends before a server is added.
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
    // No lock is needed yet, since no other thread can know the object while it is being
    // constructed.
    if (params.listener) m_listeners.push_back(params.listener);
}

// The summary reads the server sets and their host meters, so it has to run here, before the
// members are destroyed.
StandardDownloaderImpl::~StandardDownloaderImpl() { SendFallbackSummary(); }

// Keeps one entry per scheme. A second registration replaces the fetcher in place and so keeps its
// position, which is also its turn in the shutdown order.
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

// A listener already in the list, including the one given in the parameters, is not added again,
// so it gets an event once however often it is registered.
void StandardDownloaderImpl::AddListener(const std::shared_ptr<DownloadListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) m_listeners.push_back(listener);
}

// Returns a shared copy, so the fetcher stays alive for the caller after the lock is gone. Null
// comes back for a null or unknown scheme, and for schemes whose fetchers DoShutdown has taken
// out.
std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme) {
    if (!scheme) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_fetchers) {
        if (entry.first == scheme) return entry.second;
    }
    return nullptr;
}

// Finds or creates the set under a single lock, so two threads asking for the same new name end up
// with one set and not two.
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
    // shared_from_this works only while a shared_ptr owns this object, which the make_shared in
    // StandardDownloader's constructor provides.
    StandardDownloadServerSetParams params;
    params.name = name;
    params.impl = shared_from_this();
    auto set = std::make_shared<StandardDownloadServerSet>(params);
    m_serverSets.push_back(set);
    // Moves the generation on, so OnServerReady treats the state of the sets as unresolved again
    // and can announce OnServersResolved once more.
    ServerAdded();
    *out = set;
}

// Returns a copy so that callers can walk the sets and call into them without holding m_mutex,
// which is not recursive.
std::vector<std::shared_ptr<StandardDownloadServerSet>> StandardDownloaderImpl::ServerSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverSets;
}

// A copy for the same reason as in ServerSets: a listener called from the loop may call
// AddListener, which would deadlock if m_mutex were still held.
std::vector<std::shared_ptr<DownloadListener>> StandardDownloaderImpl::Listeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners;
}

// Checks the request on the calling thread but reports a refusal from the dispatcher, so the
// caller sees the same asynchronous ending for a bad request as for a failed download.
uint64_t StandardDownloaderImpl::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                                          Action&& done) {
    // The ID is drawn before any check, so a refused request has one too and its sink can be told
    // which download ended.
    const uint64_t id = m_nextDownloadId.fetch_add(1);
    const char* setName = request.set ? request.set : kDefaultSetName;
    {
        char flags[128];
        DL_LOG(LEVEL_DEBUG, "download request for set '%s', path '%s', offset %d, size %s, priority %d, flags %s")
            << setName << request.path << request.offset << request.size << request.priority
            << DownloadFlagsText(request.flags, flags, sizeof flags);
    }
    // held keeps the sink alive until the posted failure action has run. Init is called here,
    // before anything is posted, so the sink has its ID before Begin can reach it from the
    // dispatcher.
    vmr::intrusive_ptr<DownloadSink> held(sink);
    if (held) held->Init(id, request);

    DownloadError error = DOWNLOAD_OK;
    std::shared_ptr<StandardDownloadServerSet> found;
    // Only a GET is refused for size zero: NextFetchRange needs at least one byte to ask for,
    // while a size request replaces the size with its own.
    if (request.type == DOWNLOAD_REQ_GET && request.size == 0) {
        DL_LOG(LEVEL_ERROR, "zero size download request");
        error = DOWNLOAD_ERR_INVALID_ARGUMENT;
    } else {
        {
            // Unlike GetServerSet this only looks a set up. Even the default set has to be created
            // by a GetServerSet call before a download can name it.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& set : m_serverSets) {
                if (std::strcmp(set->GetName(), setName) == 0) found = set;
            }
        }
        if (!found) {
            DL_LOG(LEVEL_ERROR, "invalid server set '%s' in download request") << setName;
            error = DOWNLOAD_ERR_INVALID_ARGUMENT;
        }
    }
    if (error != DOWNLOAD_OK) {
        // Order of the ending: Begin with the empty resource, the result, End, the completion.
        m_dispatcher->Post(MakeAction([held, id, error, result, done = std::move(done)]() mutable {
            if (held) held->Begin(id, DownloadResource());
            if (result) *result = error;
            if (held) held->End(id, error);
            done.Invoke();
        }));
        // The return value does not tell success from refusal; the error arrives through the
        // result slot, the sink and the completion.
        return id;
    }
    // The set name in the request points to text of the caller that may be gone when the action
    // runs. The copy drops that pointer and the name is kept as a string in m_setName.
    DownloadRequest copy = request;
    copy.set = nullptr;
    DownloadRef download(new ActiveDownload(id, copy, sink, result, std::move(done), weak_from_this(), found));
    download->m_setName = setName;
    // StartPending compares this address with those of the sets, which saves locking the weak
    // reference for every waiting download.
    download->m_setKey = found.get();
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    // The posted action holds the only reference, so the download is released on the network
    // thread whatever happens first.
    m_dispatcher->Post(MakeAction([weak, download = std::move(download)] {
        if (auto self = weak.lock()) self->AddDownload(download.Get());
    }));
    return id;
}

// Returns before anything is canceled. An ID that is in neither the active nor the pending list by
// the time the action runs is ignored.
void StandardDownloaderImpl::Cancel(uint64_t id) {
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    m_dispatcher->Post(MakeAction([weak, id] {
        if (auto self = weak.lock()) self->CancelDownload(id);
    }));
}

void StandardDownloaderImpl::CancelServerSet(const char* name) {
    if (!QDL_CHECK(name != nullptr)) return;
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    // The action outlives this call, so it takes its own copy of the name instead of the caller's
    // pointer.
    std::string text = name;
    m_dispatcher->Post(MakeAction([weak, text] {
        if (auto self = weak.lock()) self->CancelSet(text);
    }));
}

// The total adds the bytes that UpdateStatistics has not yet folded into the meter: with 5000 in
// the meter and 300 pending it reports 5300. The two rates change only when a sample is taken, so
// they can lag behind the total.
void StandardDownloaderImpl::GetStatistics(DownloadStatistics* out) {
    if (!QDL_CHECK(out != nullptr)) return;
    std::lock_guard<std::mutex> lock(m_statsMutex);
    out->averageThroughput = m_stats.AverageRate();
    out->currentThroughput = m_stats.rate;
    out->totalBytes = m_stats.bytes + m_pendingBytes;
}

// The sample time is set to now and not to zero, because UpdateStatistics takes zero as "no base
// yet" and would spend its next pass only on setting one.
void StandardDownloaderImpl::ResetStatistics() {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_stats = ThroughputMeter();
    m_stats.Reset();
    m_sampleTime = SteadyClock::Now();
    m_pendingBytes = 0;
}

// Shuts the fetchers down one after another, in registration order, then runs the completion.
struct StandardDownloaderImpl::ShutdownFetchers : std::enable_shared_from_this<ShutdownFetchers> {
    std::vector<std::shared_ptr<Fetcher>> fetchers;
    // Index of the next fetcher to shut down. It is advanced before the call, so a completion that
    // runs inside Shutdown already continues with the following fetcher.
    size_t next = 0;
    Action done;

    // Returns as soon as a fetcher accepts the shutdown, and that fetcher's completion calls
    // Resume again. When Shutdown returns false the loop itself goes on to the next fetcher. The
    // action holds the chain by shared pointer, which keeps it alive between the steps.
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

// The result says only whether the dispatcher took the action. The end of the shutdown is reported
// through the completion.
bool StandardDownloaderImpl::Shutdown(Action&& done) {
    DL_LOG(LEVEL_DEBUG, "shutdown request");
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    return m_dispatcher->Post(MakeAction([weak, done = std::move(done)]() mutable {
        if (auto self = weak.lock()) {
            self->DoShutdown(std::move(done));
        } else {
            // Nothing is left to shut down; a caller waiting for the completion need not time out.
            done.Invoke();
        }
    }));
}

// Ends the active downloads, then the waiting ones, and only then shuts the fetchers down, so that
// fetches are canceled while their fetchers still work.
void StandardDownloaderImpl::DoShutdown(Action&& done) {
    AssertDispatcherThread();
    DL_LOG(LEVEL_NOISE, "shutdown: canceling %d active downloads") << static_cast<uint32_t>(m_activeDownloads.size());
    // Works on a copy because ending a download can change m_activeDownloads during the loop; the
    // references in the copy keep the downloads alive meanwhile.
    const std::vector<DownloadRef> active = m_activeDownloads;
    for (const DownloadRef& download : active) {
        download->Fail(DOWNLOAD_CANCELED);
        download->CancelLive();
    }
    DL_LOG(LEVEL_NOISE, "shutdown: canceling %d pending downloads") << static_cast<uint32_t>(m_pendingDownloads.size());
    // The queue is emptied and its bookkeeping reset before the first Fail, so whatever a failing
    // download sets off finds a consistent, empty queue. TakePending is not needed, as the sticky
    // count is reset as a whole.
    const std::deque<DownloadRef> pending = std::move(m_pendingDownloads);
    m_pendingDownloads.clear();
    m_pendingSorted = true;
    m_pendingSticky = 0;
    for (const DownloadRef& download : pending) download->Fail(DOWNLOAD_CANCELED);

    DL_LOG(LEVEL_NOISE, "shutdown: fetcher shutdown");
    auto chain = std::make_shared<ShutdownFetchers>();
    {
        // The fetchers are moved out under the lock but shut down after it is released, since a
        // fetcher's completion may run at once. From here on GetFetcher finds none.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_fetchers) chain->fetchers.push_back(std::move(entry.second));
        m_fetchers.clear();
    }
    chain->done = std::move(done);
    chain->Resume();
}

// ---- download references ------------------------------------------------------------------------

StandardDownloaderImpl::DownloadRef::DownloadRef(ActiveDownload* download) : m_download(download) {
    // Together with the destructor this ties one count of the download to the life of the
    // reference. A null pointer is allowed and counts nothing.
    if (m_download) m_download->AddRef();
}

StandardDownloaderImpl::DownloadRef::~DownloadRef() {
    if (m_download) m_download->DropRef();
}

// Removes at most one entry and keeps the order of the others. The erased entry gives up its
// reference, so the caller must hold one of its own if it goes on using the download.
bool StandardDownloaderImpl::Unlist(std::vector<DownloadRef>& list, const ActiveDownload* download) {
    // From the back: a download sent back to waiting was appended to the active list just before.
    for (auto it = list.end(); it != list.begin();) {
        --it;
        if (it->Get() == download) {
            list.erase(it);
            return true;
        }
    }
    // The caller learns that the download was not active, and StartFetches then does not queue it.
    return false;
}

// The way into the queue. It appends without sorting and keeps two facts for StartPending: whether
// the order may be broken, and how many entries wait for one particular host.
void StandardDownloaderImpl::AddPending(DownloadRef download) {
    // VerifyHostFetchCounts skips the pending list on the strength of this rule.
    QDL_CHECK(download->m_fetch.empty());
    // Comparing with the last entry is enough, because the list up to there is either sorted or
    // already marked. Behind a last priority of 5, a new 5 or 3 keeps the order, while an 8 calls
    // for a sort.
    if (!m_pendingDownloads.empty() && m_pendingDownloads.back()->m_request.priority < download->m_request.priority) {
        m_pendingSorted = false;
    }
    // The answer is stored in the download so that TakePending takes back exactly what was counted
    // here, even if the retry state changes while it waits.
    download->m_stickyPending = download->m_retry && download->m_retryHost != nullptr;
    if (download->m_stickyPending) ++m_pendingSticky;
    m_pendingDownloads.push_back(std::move(download));
}

// Single downloads leave the queue through here so that m_pendingSticky stays right. Code that
// empties the whole queue, as DoShutdown and CancelSet do, resets the count itself.
StandardDownloaderImpl::DownloadRef StandardDownloaderImpl::TakePending(std::deque<DownloadRef>::iterator it) {
    DownloadRef download = std::move(*it);
    m_pendingDownloads.erase(it);
    if (download->m_stickyPending) {
        download->m_stickyPending = false;
        if (QDL_CHECK(m_pendingSticky > 0)) --m_pendingSticky;
    }
    return download;
}

// The first caller defines the dispatcher thread, since its ID is not known at construction. After
// that a call from another thread trips the check.
void StandardDownloaderImpl::AssertDispatcherThread() {
    const std::thread::id id = m_dispatcherThreadId.load();
    if (id == std::thread::id()) {
        m_dispatcherThreadId.store(std::this_thread::get_id());
        return;
    }
    QDL_CHECK(m_dispatcherThreadId.load() == std::thread::id() || std::this_thread::get_id() == m_dispatcherThreadId.load());
}

// ---- scheduling ----------------------------------------------------------------------------------

void StandardDownloaderImpl::AddDownload(ActiveDownload* download) {
    // The download joins the active list before it is checked, because StartFetches moves it from
    // there to the pending list when no host is free. A new download has no fetch, so
    // CheckDownload counts none live and goes straight to starting some.
    AssertDispatcherThread();
    DownloadRef hold(download);
    m_activeDownloads.push_back(hold);
    CheckDownload(download, SteadyClock::Now());
}

// Gives each waiting download at most one chance per round, highest priority first. It runs when a
// fetch slot may have come free or new hosts have appeared, and ends early once nothing more can
// start.
void StandardDownloaderImpl::StartPending() {
    AssertDispatcherThread();
    // Host selection relies on the active fetch counts, so they are checked before the round uses
    // them.
    VerifyHostFetchCounts();
    if (!m_pendingSorted) {
        // A stable sort keeps downloads of equal priority in their order of arrival; a plain sort
        // could let a later request overtake an earlier one.
        std::stable_sort(m_pendingDownloads.begin(), m_pendingDownloads.end(),
                         [](const DownloadRef& a, const DownloadRef& b) {
                             return a->m_request.priority > b->m_request.priority;
                         });
        m_pendingSorted = true;
    }
    // A CheckDownload below can lead to another StartPending before this one is done. The changed
    // number reveals that, and this round then no longer trusts its idea of the list's order.
    const uint64_t run = ++m_pendingRuns;
    // Whether each server set is full, known until the next attempt, which may fill a host or
    // end a fetch. A waiting download whose set is full could only go back to the end of the
    // list, so it goes there without a host selection.
    std::vector<std::pair<const StandardDownloadServerSet*, bool>> full;
    bool known = false;
    bool allFull = false;
    // Fixed before the loop because downloads that cannot start are appended again; looping until
    // the list is empty would not end. With three waiting, three attempts are made even if all
    // three come back.
    const size_t waiting = m_pendingDownloads.size();
    for (size_t i = 0; i < waiting && !m_pendingDownloads.empty(); ++i) {
        if (!known) {
            full.clear();
            allFull = true;
            for (const auto& set : ServerSets()) {
                const bool setFull = set->Full();
                full.emplace_back(set.get(), setFull);
                allFull = allFull && setFull;
            }
            // Without any set the loop above leaves allFull true, which would say nothing about
            // the downloads, so an empty list does not count as full.
            allFull = allFull && !full.empty();
            known = true;
            // The downloads not yet tried in this round, as they would stand at the front of the
            // list. The size check in the condition below keeps the subtraction in the loop from
            // wrapping.
            const size_t rest = waiting - i;
            // A sticky download depends on its own host and not on the set being full, so a single
            // one of them rules the shortcut out.
            if (allFull && m_pendingSticky == 0 && m_pendingRuns == run && m_pendingDownloads.size() >= rest) {
                // Nothing can start: the rest of the round would send every download not tried
                // yet (the front of the list) behind those sent back earlier in it (the back).
                // Moving the latter to the front leaves the same order at the cost of the
                // attempts already made, however many wait.
                for (size_t moved = m_pendingDownloads.size() - rest; moved > 0; --moved) {
                    // Example: of A B C D E, A and B were tried and sent back, so the list reads C
                    // D E A B with rest = 3. Two moves take B and then A to the front and give A B
                    // C D E again.
                    DownloadRef last = std::move(m_pendingDownloads.back());
                    m_pendingDownloads.pop_back();
                    m_pendingDownloads.push_front(std::move(last));
                }
                break;
            }
        }
        DownloadRef download = TakePending(m_pendingDownloads.begin());
        bool setFull = false;
        // A retry tied to one host is judged by that host's own fetch count in SelectHosts, so a
        // full set does not hold it back here.
        if (!(download->m_retry && download->m_retryHost)) {
            for (const auto& entry : full) {
                if (entry.first == download->m_setKey) setFull = entry.second;
            }
        }
        // Nothing was started or ended on this path, so the knowledge about full sets stays valid
        // for the next download.
        if (setFull) {
            AddPending(std::move(download));
            continue;
        }
        // As in AddDownload, the download has to be active before the check. If no host takes it,
        // StartFetches puts it back at the end of the pending list.
        m_activeDownloads.push_back(download);
        CheckDownload(download.Get(), SteadyClock::Now());
        known = false;
    }
    // A whole round leaves the downloads that still wait in the order they had, which was sorted;
    // those sent back in it only looked out of order while the round went on.
    if (m_pendingRuns == run) m_pendingSorted = true;
    WriteStatFile();
}

// Looks at the fetches of one download in three steps: mark or cancel the slow ones, end a race
// that is decided, start more fetches if needed. The result is true when every fetch that could be
// timed is slow, from which Update derives the stall events.
bool StandardDownloaderImpl::CheckDownload(ActiveDownload* download, uint64_t now) {
    AssertDispatcherThread();
    DownloadRef hold(download);
    bool additional = false;
    bool healthy = false;
    uint32_t examined = 0;
    uint32_t slow = 0;
    uint32_t live = 0;
    // For dynamic content the soft limits do not apply. An extra fetch would have to start from
    // the beginning again, see NextFetchRange, so such a fetch runs on until the hard limit.
    const bool dynamic = download->Dynamic();
    for (size_t i = 0; i < download->m_fetch.size(); ++i) {
        ActiveFetch& fetch = download->m_fetch[i];
        if (fetch.canceled) continue;
        // A fetch whose initialisation has not begun has no time to measure. It counts as live,
        // which prevents a needless second start, but not as examined, so it can neither time out
        // nor hide a stall.
        if (!fetch.begun && fetch.initTime == 0) {
            ++live;
            continue;
        }
        ++examined;
        bool cancel = false;
        if (!fetch.begun) {
            // The clamp matters because now was read before the loop: a later start time would
            // wrap the unsigned difference into a huge elapsed time and cancel a fresh fetch.
            const uint64_t elapsed = now > fetch.initTime ? now - fetch.initTime : 0;
            // The soft limit marks a fetch once and may bring in a rival; the hard limit cancels
            // it. A fetch first seen past both limits is only marked in this check, and the next
            // one cancels it.
            if (!fetch.startTimeout && elapsed > static_cast<uint64_t>(m_settings.softStartTimeout) && !dynamic) {
                DL_LOG(LEVEL_DEBUG, "fetch ID %d of download %d failed to start (soft timeout)") << fetch.fetchId << download->m_id;
                fetch.startTimeout = true;
                // An extra fetch is wanted only while no data has started and no healthy fetch was
                // met earlier in the loop.
                if (!download->m_started && !healthy && QDL_CHECK(!download->m_complete)) additional = true;
            } else if (elapsed > static_cast<uint64_t>(m_settings.hardStartTimeout)) {
                DL_LOG(LEVEL_DEBUG, "fetch ID %d of download %d failed to start (hard timeout), cancel operation")
                    << fetch.fetchId << download->m_id;
                cancel = true;
            }
            // The mark stays set, so the fetch counts as slow in later passes too, for as long as
            // it has not begun.
            if (fetch.startTimeout) ++slow;
        } else {
            // Once a fetch has begun, time is measured from dataTime and not from its start, so a
            // long transfer does not time out while data keeps coming.
            const uint64_t elapsed = now > fetch.dataTime ? now - fetch.dataTime : 0;
            if (!fetch.dataTimeout && elapsed > static_cast<uint64_t>(m_settings.softDataTimeout) && !dynamic) {
                DL_LOG(LEVEL_DEBUG, "fetch ID %d of download %d failed deliver data (soft timeout)")
                    << fetch.fetchId << download->m_id;
                fetch.dataTimeout = true;
                QDL_CHECK(download->m_started);
                if (!healthy && !download->m_complete) additional = true;
            } else if (elapsed > static_cast<uint64_t>(m_settings.hardDataTimeout)) {
                DL_LOG(LEVEL_DEBUG, "fetch ID %d of download %d failed deliver data (hard timeout), cancel operation")
                    << fetch.fetchId << download->m_id;
                cancel = true;
            } else if (!fetch.dataTimeout) {
                // One fetch that still delivers is enough. It withdraws a wish for an extra fetch
                // raised by an earlier entry, and healthy blocks one from a later entry, so the
                // order of the fetches does not matter.
                healthy = true;
                additional = false;
            }
            if (fetch.dataTimeout) {
                // Time without data is charged to the host as zero bytes, which lowers its rate.
                // Moving updateTime on keeps the same span from being charged again in the next
                // pass.
                if (now > fetch.updateTime) {
                    fetch.host->meter.Update(0, static_cast<int64_t>(now - fetch.updateTime), now);
                }
                fetch.updateTime = now;
                ++slow;
            }
        }
        if (cancel) {
            // An error of the cancellation is only logged. The entry is flagged either way, so
            // later checks pass over it instead of canceling it again.
            const FetchError error = download->CancelFetch(fetch);
            if (error != FETCH_OK) {
                DL_LOG(LEVEL_ERROR, "error in cancellation of fetch ID %d: %s") << fetch.fetchId << GetFetchErrorName(error);
            }
            fetch.canceled = true;
            fetch.timedOut = true;
        } else {
            ++live;
        }
    }
    // Fetches not yet initialised are left out: with one of those and one slow fetch, examined and
    // slow are both 1 and the download counts as stalled.
    const bool stalled = examined > 0 && slow == examined;

    // Race decision: once one healthy fetch has carried the download past the race threshold,
    // the fetches racing it only duplicate its bytes.
    if (live >= 2 && !download->m_complete) {
        ActiveFetch* best = nullptr;
        // Only a fetch that has begun and is not in a data timeout can win, so a large byte count
        // does not save one that has stopped delivering.
        for (ActiveFetch& fetch : download->m_fetch) {
            if (fetch.canceled || !fetch.begun || fetch.dataTimeout) continue;
            if (!best || fetch.receivedBytes > best->receivedBytes) best = &fetch;
        }
        // With a threshold of 100000, fetches at 120000 and 40000 bytes leave only the first one
        // running, while at 90000 and 40000 both go on.
        if (best && best->receivedBytes > m_settings.raceThreshold) {
            // The winner is matched by ID, so the loop does not depend on best staying valid while
            // CancelFetch runs.
            const uint64_t keep = best->fetchId;
            for (size_t i = 0; i < download->m_fetch.size(); ++i) {
                ActiveFetch& fetch = download->m_fetch[i];
                if (fetch.canceled || fetch.fetchId == keep) continue;
                DL_LOG(LEVEL_NOISE, "fetch ID %d of download %d lost the race to fetch ID %d")
                    << fetch.fetchId << download->m_id << keep;
                const FetchError error = download->CancelFetch(fetch);
                if (error != FETCH_OK) {
                    DL_LOG(LEVEL_ERROR, "error in cancellation of fetch ID %d: %s") << fetch.fetchId << GetFetchErrorName(error);
                }
                fetch.canceled = true;
                --live;
            }
        }
    }

    // With no live fetch a start is due in any case; otherwise only a soft timeout without a
    // healthy fetch asks for one. This comes last because StartFetches may move the download to
    // the pending list or fail it.
    if ((live == 0 && !download->m_complete) || (additional && !download->m_complete)) StartFetches(download, now);
    return stalled;
}

DownloadError StandardDownloaderImpl::SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download, uint64_t now,
                                                  detail::DlHostInfo** hosts, uint32_t* count, uint32_t* available,
                                                  bool fallback) {
    // Both outputs are set before any return. A count of 0 with available above 0 means that hosts
    // exist but are busy, which the caller answers by letting the download wait.
    AssertDispatcherThread();
    *count = 0;
    *available = 0;
    // A retry tied to a host gets that host or none. It waits for a free slot there instead of
    // moving to another host.
    if (download.m_retry && download.m_retryHost) {
        // A tied retry must not have a fetch running elsewhere; only canceled entries of other
        // hosts may still be listed.
        QDL_CHECK(all_of(download.m_fetch.begin(), download.m_fetch.end(), [&](const ActiveFetch& fetch) -> bool {
            return fetch.host == download.m_retryHost || fetch.canceled;
        }));
        const std::shared_ptr<Fetcher>& fetcher = download.m_retryHost->server->fetcher;
        // A server without a fetcher yields a limit of 0, so its host is not offered.
        const uint32_t limit = fetcher ? fetcher->GetParams().maxConnectionsPerHost : 0;
        QDL_CHECK(limit > 0);
        if (download.m_retryHost->activeFetches < limit) {
            hosts[0] = download.m_retryHost;
            *count = 1;
        }
        *available = 1;
        return DOWNLOAD_OK;
    }
    // Hosts that already have an entry in this download, canceled ones included, are left out, so
    // an additional fetch goes to a host not yet in the race.
    detail::DlHostInfo* exclude[64];
    uint32_t excludeCount = 0;
    // Matches the four slots of the hosts array in StartFetches, so raising one means raising the
    // other.
    uint32_t wanted = 4;
    if (download.m_fetch.empty()) {
        // A retry that is not tied to a host and has no fetch left goes to a single host and
        // starts no new race.
        if (download.m_retry) wanted = 1;
    } else {
        for (const ActiveFetch& fetch : download.m_fetch) {
            if (excludeCount < 64) exclude[excludeCount++] = fetch.host;
        }
    }
    return set.SelectHosts(download.m_request, now, hosts, count, available, wanted, fallback, exclude, excludeCount);
}

// Running fetches may still complete the download, so with any of them left it is only marked, and
// the mark makes StartFetches refuse further attempts. With none left it fails at once.
void StandardDownloaderImpl::FetchLimit(ActiveDownload* download, uint32_t limit) {
    DL_LOG(LEVEL_INFO, "fetch limit exceeded for download ID %d (%d/%d attempts)") << download->m_id << download->m_attempts << limit;
    download->m_limitExceeded = true;
    if (!download->m_fetch.empty()) {
        DL_LOG(LEVEL_NOISE, "failed download ID %d: pending fetch operations:") << download->m_id;
        for (const ActiveFetch& fetch : download->m_fetch) {
            DL_LOG(LEVEL_NOISE, "failed download ID %d: pending fetch ID %d") << download->m_id << fetch.fetchId;
        }
        return;
    }
    DL_LOG(LEVEL_ERROR, "failing download ID %d: fetch limit exceeded") << download->m_id;
    download->Fail(DOWNLOAD_ERR_NOT_AVAILABLE);
}

// A retry alone sets just the no-cache bit, which is not enough for the fallback servers. A path
// entered by EnableNoCacheTier adds both bits, on a first attempt too.
uint32_t StandardDownloaderImpl::TierFlags(const ActiveDownload& download) const {
    uint32_t tier = download.m_retry ? static_cast<uint32_t>(FETCH_FLAG_NO_CACHE) : 0u;
    const auto mapped = m_tierFlags.find(download.PathText());
    if (mapped != m_tierFlags.end()) tier |= mapped->second;
    return tier;
}

// There are three outcomes. False means start nothing now and leave the download where it is; true
// with count 0 means no host may be used, so it may go to the pending list; otherwise allowance
// caps the bytes of a fetch.
bool StandardDownloaderImpl::LimitThroughput(StandardDownloadServerSet& set, ActiveDownload& download, uint64_t now,
                                             uint32_t* count, uint64_t* allowance) {
    double limit = 0.0;
    // A set without a limit leaves both the host count and the unlimited allowance of the caller
    // untouched.
    if (!set.ThroughputLimit(&limit)) return true;
    const double current = set.Meter().rate;
    // With an update interval of 1 s, a download given its allowance 0.3 s ago is refused, and
    // after 0.5 s it may go on.
    if (download.m_limitedStart != 0 && now - download.m_limitedStart < static_cast<uint64_t>(m_settings.updateInterval) / 2) {
        // One allowance per update pass: a fetch that ended early does not start the next
        // one at once, or the set's meter, which settles only over half a second, would let
        // the download run at full speed.
        return false;
    }
    if (current > limit) {
        *count = 0;
    } else if (*count > 0) {
        // Each pass hands out the limit's worth of one period: taking the current rate off
        // it as well would settle the download at half the limit.
        const double perHost = limit / *count;
        // The interval is in nanoseconds: it is cut to whole milliseconds and then turned into
        // seconds. For a limit of 1000000 bytes/s, two hosts and 500 ms, the allowance is 0.5 *
        // 500000 = 250000 bytes.
        const double interval = static_cast<double>(m_settings.updateInterval / 1000000) / 1000.0;
        DL_LOG(LEVEL_NOISE, "download ID %d: limiting throughput to %f kb/s per selected host")
            << download.m_id << perHost / 1000.0;
        *allowance = std::max<uint64_t>(static_cast<uint64_t>(interval * perHost), 1000);
        download.m_limitedStart = now;
    }
    return true;
}

// Works out which part of the resource the next fetch asks for, so that a retry or an extra fetch
// resumes behind the bytes already delivered. False means no fetch is to be started.
bool StandardDownloaderImpl::NextFetchRange(ActiveDownload& download, uint64_t allowance, FetchRange* range) {
    const DownloadRequest& request = download.m_request;
    range->offset = request.offset;
    range->size = request.size;
    range->type = FETCH_REQ_GET;
    if (request.type == DOWNLOAD_REQ_GET) {
        // Two responses for dynamic content need not match, so bytes of a new one cannot be joined
        // to an old beginning. The whole range is fetched again.
        if (download.Dynamic() && download.m_offset > request.offset) {
            DL_LOG(LEVEL_NOISE, "dynamic content, restarting at offset %d") << request.offset;
            download.m_offset = request.offset;
        }
        // The size learned during the download replaces the requested one, which may have been
        // open-ended.
        uint64_t size = download.m_downloadSize != kDownloadSizeAll ? download.m_downloadSize : request.size;
        if (download.m_offset > request.offset) {
            range->offset = download.m_offset;
            if (size != kDownloadSizeAll) {
                // Example: a request for offset 100 and size 1000 that has reached offset 400 has
                // 300 bytes delivered and goes on with offset 400 and size 700. An allowance of
                // 250 then cuts the range to 250.
                const uint64_t delivered = download.m_offset - request.offset;
                QDL_CHECK(delivered <= size);
                size -= std::min(delivered, size);
            }
        }
        range->size = std::min(size, allowance);
        // Nothing left to fetch trips the check, as a download whose bytes are all there should
        // not ask for more.
        return QDL_CHECK(range->size > 0);
    }
    // A size request covers the whole resource from its start, whatever range the caller gave, and
    // the allowance does not apply to it.
    if (request.type == DOWNLOAD_REQ_SIZE) {
        range->type = FETCH_REQ_SIZE;
        range->offset = 0;
        range->size = FetchResource::kAll;
        return true;
    }
    download.Fail(DOWNLOAD_ERR_INVALID_ARGUMENT);
    return false;
}

// Starts one fetch on one host, with the download itself as the receiver of the fetch's events.
// False means the whole download has failed, not only this host.
bool StandardDownloaderImpl::StartFetch(ActiveDownload* download, detail::DlHostInfo* host, const URL& url,
                                        const FetchRange& range, uint32_t tier) {
    detail::DlServerInfo* server = host->server;
    HostFetchRequest fetchRequest;
    fetchRequest.type = range.type;
    fetchRequest.resource.address = host->address;
    fetchRequest.resource.url = url;
    fetchRequest.resource.offset = range.offset;
    fetchRequest.resource.size = range.size;
    fetchRequest.priority = download->m_request.priority;
    fetchRequest.flags = tier;
    fetchRequest.host = host;
    if (server->viaProxy.load()) {
        // A request sent through a proxy names the absolute URL, so one without a scheme gets http
        // here.
        if (!fetchRequest.resource.url.GetScheme()) fetchRequest.resource.url = URL("http:") + fetchRequest.resource.url;
        fetchRequest.flags |= FETCH_FLAG_PROXY;
    }
    if (server->fallback.load()) {
        // Counted before the fetch starts, so attempts that fail count too. SendFallbackSummary
        // reports the number.
        ++m_fallbackCalls;
        DL_LOG(LEVEL_INFO, "Download by using fallback server: %s(%s), offset=%d, size=%d")
            << host->address << fetchRequest.resource.url << range.offset << range.size;
    }
    DL_LOG(LEVEL_NOISE, "requesting resource '%s' from host address %s, %s, offset=%d, size=%d")
        << fetchRequest.resource.url << host->address << FetchRequestTypeName(range.type) << range.offset << range.size;
    const std::shared_ptr<Fetcher>& fetcher = server->fetcher;
    const uint64_t fetchId = fetcher ? fetcher->Fetch(fetchRequest, download, download->m_fetchError, Action()) : 0;
    // An ID of 0 means no fetch was started; a server without a fetcher takes the same path.
    if (fetchId == 0) {
        DL_LOG(LEVEL_ERROR, "failed to start fetch operation for download %d") << download->m_id;
        download->Fail(DOWNLOAD_ERR_FAILURE);
        return false;
    }
    return true;
}

// Takes one download from "needs a fetch" to running fetches, to the pending list, or to failure.
// The steps depend on their order: the tier decides which servers qualify, the hosts found set the
// attempt limit, and the allowance caps the range.
void StandardDownloaderImpl::StartFetches(ActiveDownload* download, uint64_t now) {
    AssertDispatcherThread();
    // Unlist and Fail can drop the reference of the active list, and the download is still used
    // after them.
    DownloadRef hold(download);
    // 1. The tier, and with it whether the fallback servers serve this download.
    const uint32_t tier = TierFlags(*download);
    std::shared_ptr<StandardDownloadServerSet> set = download->m_set.lock();
    if (!set) return;
    // Both tier bits are required, and the set must have at least one server that is not primary.
    // Without such a server the download keeps to the primary ones and merely bypasses caches.
    download->m_fallback = (tier & kNoCacheTierFlags) == kNoCacheTierFlags && set->CountPrimaryServers() < set->Servers().size();

    // 2. The hosts to race.
    detail::DlHostInfo* hosts[4] = {};
    uint32_t count = 0;
    uint32_t available = 0;
    const DownloadError error = SelectHosts(*set, *download, now, hosts, &count, &available, download->m_fallback);
    QDL_CHECK(count <= available || error != DOWNLOAD_OK);
    if (error != DOWNLOAD_OK) {
        DL_LOG(LEVEL_ERROR, "failed to select host for download %d: %s") << download->m_id << DownloadErrorName(error);
        download->Fail(error);
        return;
    }
    if (count > 4) count = 4;

    // 3. The set's throughput limit: how much this pass may fetch, or no fetch at all.
    uint64_t allowance = UINT64_MAX;
    // The download stays active without a new fetch, so the next update pass finds it there and
    // tries again.
    if (!LimitThroughput(*set, *download, now, &count, &allowance)) return;

    // 4. Without a host the download waits among the pending ones.
    if (count == 0) {
        // A download that still has a fetch stays active and simply gets no extra one. Only one
        // with no entries at all may wait, as AddPending checks.
        if (download->m_fetch.empty()) {
            const bool listed = Unlist(m_activeDownloads, download);
            QDL_CHECK(listed);
            // Queued only if it really was in the active list, so it cannot end up in the queue
            // twice.
            if (listed) AddPending(hold);
            DL_LOG(LEVEL_DEBUG, "no host available for download %d, moved to pending") << download->m_id;
        } else {
            DL_LOG(LEVEL_NOISE, "no additional hosts available for download %d") << download->m_id;
        }
        return;
    }

    // 5. The attempt limit.
    const uint32_t attemptLimit = download->m_retry
                                      ? std::min(m_settings.maxFetchAttempts, m_settings.fetchAttemptsPerHost)
                                      : std::min<uint64_t>(m_settings.maxFetchAttempts,
                                                           static_cast<uint64_t>(m_settings.fetchAttemptsPerHost) * available);
    // With 10 attempts in all and 3 per host, four available hosts give min(10, 12) = 10, while a
    // retry gets min(10, 3) = 3. The product is taken in 64 bits so that large settings cannot
    // wrap it to a small limit.
    if (download->m_attempts >= attemptLimit || download->m_limitExceeded) {
        FetchLimit(download, attemptLimit);
        return;
    }

    // 6. The bytes still to fetch.
    FetchRange range;
    // On false there is either nothing to ask for or the download has already failed, so no
    // attempt is counted.
    if (!NextFetchRange(*download, allowance, &range)) return;
    const DownloadRequest& request = download->m_request;
    // Dynamic content falls under this even without the racing flag, since the bytes of two racing
    // responses could not be mixed.
    if ((request.flags & (DOWNLOAD_FLAG_DISABLE_HOST_RACING | DOWNLOAD_FLAG_DYNAMIC)) && count > 1) {
        DL_LOG(LEVEL_INFO, "download %d restricted to one fetch operation") << download->m_id;
        count = 1;
    }

    // 7. One fetch per host, while attempts are left.
    for (uint32_t i = 0; i < count; ++i) {
        const URL url = hosts[i]->server->url + request.path;
        // Checked again for each host, as the loop itself uses up attempts: with a limit of 3 and
        // 2 already made, the first host gets a fetch and the second one ends the loop.
        if (download->m_attempts >= attemptLimit) {
            download->m_limitExceeded = true;
            DL_LOG(LEVEL_WARNING, "fetch attempt limit reached for download request ID %d, (%s, offset %s, size %s, %d/%d attempts)")
                << download->m_id << url << request.offset << request.size << download->m_attempts << attemptLimit;
            break;
        }
        // Counted before the start, so a start that fails uses up an attempt as well.
        ++download->m_attempts;
        if (!StartFetch(download, hosts[i], url, range, tier)) return;
    }
}

// Affects fetches started from now on; those already running keep their flags. m_tierFlags has no
// lock, so the call belongs on the dispatcher thread, where TierFlags reads the map.
void StandardDownloaderImpl::EnableNoCacheTier(const std::string& path) {
    auto it = m_tierFlags.find(path);
    if (it == m_tierFlags.end()) {
        m_tierFlags.emplace(path, kNoCacheTierFlags);
        DL_LOG(LEVEL_INFO, "Enabled Tier two no cache method: %s") << path.c_str();
    } else {
        it->second |= kNoCacheTierFlags;
    }
}

// Recounts the fetches per host and compares the result with the running counts that host
// selection uses. It only checks and corrects nothing.
void StandardDownloaderImpl::VerifyHostFetchCounts() {
    // This runs at every fetch end: the hosts are visited in place, without copying the lists.
    const std::vector<std::shared_ptr<StandardDownloadServerSet>> sets = ServerSets();
    for (const auto& set : sets) set->ForEachHost([](detail::DlHostInfo& host) { host.statCount = 0; });
    // Pending downloads hold no fetch (AddPending checks it), so only the other lists are counted:
    // this runs at every fetch end, and the pending list may hold thousands.
    for (const std::vector<DownloadRef>* list : {&m_activeDownloads, &m_retiredDownloads}) {
        for (const DownloadRef& download : *list) {
            for (const ActiveFetch& fetch : download->m_fetch) {
                // Canceled fetches are counted for as long as they are listed, so a host's
                // activeFetches must go down when the entry is removed and not when it is
                // canceled.
                if (QDL_CHECK(fetch.host != nullptr)) ++fetch.host->statCount;
            }
        }
    }
    for (const auto& set : sets) {
        set->ForEachHost([](detail::DlHostInfo& host) { QDL_CHECK(host.statCount == host.activeFetches); });
    }
}

// ---- cancellation ------------------------------------------------------------------------------------

void StandardDownloaderImpl::CancelLiveFetches(ActiveDownload* download) { download->CancelLive(); }

// A download is in the active list or in the queue, so the first match ends the search. An unknown
// ID is no error, as the download may have ended before the action ran.
void StandardDownloaderImpl::CancelDownload(uint64_t id) {
    AssertDispatcherThread();
    for (const DownloadRef& entry : m_activeDownloads) {
        if (entry->m_id != id) continue;
        // A reference of its own is needed, because Fail may remove the entry from the list the
        // loop is walking. For the same reason the loop is left right after it.
        DownloadRef download = entry;
        download->Fail(DOWNLOAD_CANCELED);
        CancelLiveFetches(download.Get());
        return;
    }
    for (auto it = m_pendingDownloads.begin(); it != m_pendingDownloads.end(); ++it) {
        if ((*it)->m_id != id) continue;
        // A waiting download has no fetch, so failing it is enough and there is nothing to cancel.
        DownloadRef download = TakePending(it);
        QDL_CHECK(download->m_fetch.empty());
        download->Fail(DOWNLOAD_CANCELED);
        return;
    }
}

void StandardDownloaderImpl::CancelSet(const std::string& name) {
    AssertDispatcherThread();
    std::shared_ptr<StandardDownloadServerSet> set;
    for (const auto& candidate : ServerSets()) {
        if (name == candidate->GetName()) set = candidate;
    }
    if (!set) return;
    // The matches are collected first, because failing a download can change m_activeDownloads.
    std::vector<DownloadRef> matched;
    for (const DownloadRef& download : m_activeDownloads) {
        if (download->m_set.lock() == set) matched.push_back(download);
    }
    for (const DownloadRef& download : matched) {
        download->Fail(DOWNLOAD_CANCELED);
        CancelLiveFetches(download.Get());
    }
    matched.clear();
    // One pass over the queue, keeping the order of the downloads that stay.
    std::deque<DownloadRef> pending;
    // The queue is rebuilt through AddPending, which counts the sticky entries anew. The count and
    // the flags therefore start from zero, or the entries that stay would be counted twice.
    pending.swap(m_pendingDownloads);
    m_pendingSticky = 0;
    for (DownloadRef& download : pending) {
        download->m_stickyPending = false;
        if (download->m_set.lock() == set) {
            matched.push_back(std::move(download));
        } else {
            AddPending(std::move(download));
        }
    }
    // Failed only once the queue is complete again, so that code run by Fail sees it in a valid
    // state.
    for (const DownloadRef& download : matched) download->Fail(DOWNLOAD_CANCELED);
}

// ---- the update pass -------------------------------------------------------------------------------

struct StandardDownloaderImpl::UpdateTimer {
    // A weak reference, so that an armed timer does not keep the downloader alive; one that fires
    // too late does nothing.
    std::weak_ptr<StandardDownloaderImpl> impl;
    void operator()() {
        auto self = impl.lock();
        if (!self) return;
        // The timer counts as fired before Update runs. Otherwise the ScheduleUpdate at the end of
        // Update would find one armed and the passes would stop.
        self->m_armedTimers.fetch_sub(1);
        self->Update();
    }
};

// Arms the timer for the next update pass. Changing the count from 0 to 1 in one atomic step lets
// a single caller through, so at most one timer is armed however many threads call this.
void StandardDownloaderImpl::ScheduleUpdate() {
    uint32_t armed = 0;
    if (!m_armedTimers.compare_exchange_strong(armed, 1)) return;
    Action action = MakeAction(m_timerActions.Get(), UpdateTimer{weak_from_this()});
    if (!action || !m_timerService) {
        // Gives the claim back, so that a later call can try again.
        m_armedTimers.store(0);
        return;
    }
    const int64_t due = static_cast<int64_t>(SteadyClock::Now()) + m_settings.updateInterval;
    m_timerService->Schedule(&due, std::move(action));
}

// The periodic pass. It drives everything that no event would trigger: timeouts, stall events,
// host updates, throughput samples and waiting downloads.
void StandardDownloaderImpl::Update() {
    const uint64_t now = SteadyClock::Now();
    if (m_dispatcherThreadId.load() == std::thread::id()) m_dispatcherThreadId.store(std::this_thread::get_id());
    ++m_updatePasses;
    VerifyHostFetchCounts();

    bool anyStalled = false;
    // Checking one download may end it or change the list, so the pass walks a copy. The
    // references in the copy also keep an address from being reused, which makes the comparison by
    // pointer below reliable.
    const std::vector<DownloadRef> active = m_activeDownloads;
    for (const DownloadRef& download : active) {
        if (std::none_of(m_activeDownloads.begin(), m_activeDownloads.end(),
                         [&](const DownloadRef& d) { return d.Get() == download.Get(); })) {
            continue;
        }
        if (CheckDownload(download.Get(), now)) anyStalled = true;
    }
    // One stalled download is enough. The first such pass only notes the time: with a delay of 5 s
    // and a stall noted at 100 s, the passes before 105 s stay silent, and from then on each one
    // reports the growing duration.
    if (anyStalled) {
        if (m_stallStart == 0) {
            m_stallStart = now;
        } else if (now - m_stallStart >= static_cast<uint64_t>(m_settings.stallNotifyDelay)) {
            m_stalled = true;
            for (const auto& listener : Listeners()) listener->OnStalled(static_cast<int64_t>(now - m_stallStart));
        }
    } else {
        m_stallStart = 0;
        // OnResumed is sent only after an OnStalled; a stall shorter than the delay passes without
        // either event.
        if (m_stalled) {
            m_stalled = false;
            for (const auto& listener : Listeners()) listener->OnResumed();
        }
    }

    // Periodic host update of the sets whose servers all finished resolving.
    if (m_settings.hostUpdateInterval != 0 && m_lastHostUpdate != 0 &&
        now - m_lastHostUpdate >= static_cast<uint64_t>(m_settings.hostUpdateInterval)) {
        // m_lastHostUpdate is set by OnServerReady, so this does not run before a server has
        // reported back.
        for (const auto& set : ServerSets()) {
            if (!set->AllServersInitialized()) continue;
            DL_LOG(LEVEL_DEBUG, "running periodic host update (proxyBypass = %s)")
                << (m_settings.proxyBypass ? "true" : "false");
            set->RefreshServers(m_settings.proxyBypass, false);
        }
        m_lastHostUpdate = now;
    }
    UpdateStatistics(now);
    // With no active download there is no fetch left whose end could start the waiting ones, so
    // without this line they could wait forever.
    if (m_activeDownloads.empty() && !m_pendingDownloads.empty()) StartPending();
    WriteStatFile();
    // Armed only at the end, so the interval runs from the end of one pass and a slow pass does
    // not overlap the next.
    ScheduleUpdate();
}

// ---- statistics ----------------------------------------------------------------------------------

void StandardDownloaderImpl::UpdateStatistics(uint64_t now) {
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        // The first call only sets the base, as there is no span yet over which to compute a rate.
        if (m_sampleTime == 0) {
            m_sampleTime = now;
            return;
        }
        // Very short spans would make the rate jump. With an interval of 1 s a call after 0.4 s is
        // skipped, and its bytes stay in m_pendingBytes for the next sample.
        if (now <= m_sampleTime ||
            static_cast<double>(now - m_sampleTime) < static_cast<double>(m_settings.updateInterval) / 2.0) {
            return;
        }
        // The bytes move from the pending counter to the meter under one lock, so GetStatistics
        // does not see them twice or not at all.
        m_stats.Update(m_pendingBytes, static_cast<int64_t>(now - m_sampleTime), now);
        m_sampleTime = now;
        m_pendingBytes = 0;
    }
    // Zero bytes are recorded so that the rate of an idle set falls instead of staying at its last
    // value. The statistics lock is already released here.
    for (const auto& set : ServerSets()) set->RecordTransfer(0, now);
}

namespace {

// Finish has to come before Text, as it completes the line. Copying the text lets the caller use
// the same buffer for the next line.
void AppendLine(std::string& out, Diag::Formatter& line) {
    line.Finish();
    out += line.Text();
}

// The stream prints up to six significant digits, so 1234.5678 becomes 1234.57, where
// std::to_string would give 1234.567800.
std::string Number(double value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace

// Builds the full report in memory and then replaces the file with it. It reads the download lists
// without a lock and so has to run on the dispatcher thread.
void StandardDownloaderImpl::WriteStatFile() {
    if (m_settings.statFile.empty()) return;
    const uint64_t now = SteadyClock::Now();
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        out += "Total Throughput: average = " + Number(m_stats.AverageRate() / 1000.0) + " kb/s, current = " +
               Number(m_stats.rate / 1000.0) + " kb/s, total bytes = " + std::to_string(m_stats.bytes + m_pendingBytes) +
               " bytes\n";
    }
    out += "\nHost Statistics:\n";
    char buffer[256];
    for (const auto& set : ServerSets()) {
        const ThroughputMeter meter = set->Meter();
        out += std::string("  Server set '") + set->GetName() + "' (" + Number(meter.AverageRate() / 1000.0) +
               " kb/s average, " + Number(meter.rate / 1000.0) + " kb/s current, " + std::to_string(meter.bytes) +
               " bytes total):\n";
        for (const auto& server : set->Servers()) {
            {
                Diag::Formatter line(nullptr, "    %s, priority %d", buffer, sizeof buffer, Diag::LEVEL_INFO, nullptr);
                line << server->url << static_cast<int>(server->priority.load());
                AppendLine(out, line);
            }
            if (server->viaProxy.load()) out += ", proxy";
            if (!server->complete.load()) out += ", incomplete";
            out += '\n';
            for (auto& host : server->hosts) {
                {
                    Diag::Formatter line(nullptr, "      host %s (id %d), throughput %f kb/s", buffer, sizeof buffer,
                                         Diag::LEVEL_INFO, nullptr);
                    line << host.address << host.id << host.meter.rate / 1000.0;
                    AppendLine(out, line);
                }
                // until is compared as a signed time, and an expired penalty is left out even if
                // its error count remains. The rest is cut to whole seconds, so 2.9 s shows as 2.
                if (host.penalty.count > 0 && static_cast<int64_t>(now) < host.penalty.until) {
                    out += ", penalty (" + std::to_string((host.penalty.until - static_cast<int64_t>(now)) / 1000000000) +
                           "s remaining, " + std::to_string(host.penalty.count) + " errors)";
                }
                if (host.activeFetches > 0) out += " *** fetch " + std::to_string(host.activeFetches);
                out += '\n';
                // The ranges a host did not have and the ranges to retry are printed under the
                // same heading, so a host can show it twice.
                for (const std::vector<detail::DlRangeEntry>* list : {&host.unavailable, &host.retryRanges}) {
                    if (list->empty()) continue;
                    out += "        not found (" + std::to_string(list->size()) + " requests):\n";
                    for (const detail::DlRangeEntry& entry : *list) {
                        Diag::Formatter line(nullptr, "          %s, offset %d, size %s\n", buffer, sizeof buffer,
                                             Diag::LEVEL_INFO, nullptr);
                        line << entry.url << entry.offset << entry.size;
                        AppendLine(out, line);
                    }
                }
            }
        }
    }
    out += "\nDownloads:\n";
    for (const DownloadRef& download : m_activeDownloads) DumpDownload(out, *download.Get(), now);
    out += "\nPending downloads:\n";
    for (const DownloadRef& download : m_pendingDownloads) DumpDownload(out, *download.Get(), now);
    out += "\nRetired downloads:\n";
    for (const DownloadRef& download : m_retiredDownloads) DumpDownload(out, *download.Get(), now);

    const int fd = qdl_open(m_settings.statFile.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    // The report is only a diagnostic aid, so a file that cannot be opened costs a warning and the
    // pass goes on.
    if (fd < 0) {
        DL_LOG(LEVEL_WARNING, "error updating stat file '%s'") << m_settings.statFile.c_str();
        return;
    }
    qdl_write(fd, out.data(), static_cast<unsigned int>(out.size()));
    _close(fd);
}

// Appends one download and its fetches to the report. The same form serves active, pending and
// retired downloads, so parts that do not apply are left out.
void StandardDownloaderImpl::DumpDownload(std::string& out, const ActiveDownload& download, uint64_t now) {
    char buffer[256];
    const DownloadRequest& request = download.m_request;
    {
        const char* type = DownloadRequestTypeName(request.type);
        Diag::Formatter line(nullptr, "  [%d] %s %s, offset %d, size %s, priority %d", buffer, sizeof buffer,
                             Diag::LEVEL_INFO, nullptr);
        line << download.m_id << (type ? type : "") << request.path << request.offset << request.size << request.priority;
        AppendLine(out, line);
    }
    if (request.flags != 0) {
        char flags[64];
        out += std::string(", flags ") + DownloadFlagsText(request.flags, flags, sizeof flags);
    }
    if (download.m_setName != "default") out += ", set " + download.m_setName;
    out += '\n';
    // A download that has neither started nor has a fetch, such as a fresh one in the queue, has
    // no state worth a second line.
    if (download.m_started || !download.m_fetch.empty()) {
        out += "    ";
        // The result slot belongs to the caller and may be null, in which case the line shows the
        // OK code.
        out += DownloadErrorName(download.m_result ? *download.m_result : DOWNLOAD_OK);
        out += ", offset " + std::to_string(download.m_offset);
        if (download.m_started) out += ", started";
        if (download.m_complete) out += ", complete";
        if (download.m_rejected) out += ", rejected";
        if (download.m_retired) out += ", retired";
        if (download.m_retry) out += ", retry";
        if (download.m_retryHost) {
            Diag::Formatter line(nullptr, " (%s, id %d)", buffer, sizeof buffer, Diag::LEVEL_INFO, nullptr);
            line << download.m_retryHost->address << download.m_retryHost->id;
            AppendLine(out, line);
        }
        if (download.m_attempts > 0) {
            out += ", " + std::to_string(download.m_attempts) + " fetch attempts";
            if (download.m_limitExceeded) out += " (limit exceeded)";
        }
        out += '\n';
    }
    for (const ActiveFetch& fetch : download.m_fetch) {
        {
            char address[64];
            FormatNetAddress(fetch.address, address, sizeof address);
            const std::string host = std::string(address) + "<" + std::to_string(fetch.host ? fetch.host->id : 0) + ">";
            Diag::Formatter line(nullptr, "    fetch ID %d, host %s", buffer, sizeof buffer, Diag::LEVEL_INFO, nullptr);
            line << fetch.fetchId << host.c_str();
            AppendLine(out, line);
        }
        char duration[32];
        // A time of zero means the event has not happened. The min turns a time later than now
        // into a duration of 0 instead of a wrapped, huge one.
        if (fetch.initTime) out += std::string(", init ") + FormatDuration(now - std::min(now, fetch.initTime), duration);
        if (fetch.dataTime) out += std::string(", data ") + FormatDuration(now - std::min(now, fetch.dataTime), duration);
        if (fetch.updateTime) out += std::string(", update ") + FormatDuration(now - std::min(now, fetch.updateTime), duration);
        if (fetch.startTimeout) out += ", start timeout";
        if (fetch.dataTimeout) out += ", data timeout";
        if (fetch.timedOut) out += ", timed out";
        out += '\n';
    }
}

// Reports once, from the destructor, how much the fallback servers were used. The bytes are the
// sum of the meters of their hosts, while the calls were counted in StartFetch.
void StandardDownloaderImpl::SendFallbackSummary() {
    uint64_t totalBytes = 0;
    for (const auto& set : ServerSets()) {
        for (const auto& server : set->Servers()) {
            if (!server->fallback.load()) continue;
            for (const auto& host : server->hosts) totalBytes += host.meter.bytes;
        }
    }
    const StandardEventAnalyzer::Counters counters = m_analyzer.GetCounters();
    // Nothing is sent when no fallback server was used and no first-tier failure was counted.
    if (m_fallbackCalls == 0 && counters.tier1Failed == 0) return;
    {
        // The format has nine placeholders for the nine fields below; a new field needs one more.
        Diag::AnalyticMessage record(Diag::LEVEL_INFO, "qdl_downloader", __FILE__, __LINE__,
                                     "|summary=fallback%s%s%s%s%s%s%s%s%s");
        record << Diag::Field("success", counters.success) << Diag::Field("totalbytes", totalBytes)
               << Diag::Field("totalcalls", m_fallbackCalls) << Diag::Field("tier2Failed", counters.tier2Failed)
               << Diag::Field("diffMD5other", counters.diffMD5other) << Diag::Field("diffMD5same", counters.diffMD5same)
               << Diag::Field("sameMD5other", counters.sameMD5other) << Diag::Field("sameMD5same", counters.sameMD5same)
               << Diag::Field("tier1Failed", counters.tier1Failed);
    }
    DL_LOG(LEVEL_INFO, "Fllback: total calls %d, total bytes %d, success %d") << m_fallbackCalls << totalBytes << counters.success;
}

// ---- servers ------------------------------------------------------------------------------------

void StandardDownloaderImpl::ServerAdded() { m_serverGeneration.fetch_add(1); }

// Runs when a server has finished initialising, with or without success. It tells the listeners,
// checks whether all sets are resolved, and gives the waiting downloads another chance.
void StandardDownloaderImpl::OnServerReady(detail::DlServerInfo* server, DownloadError error, uint32_t added) {
    if (error != DOWNLOAD_OK) {
        DL_LOG(LEVEL_DEBUG, "server '%s' is ready with %s") << server->url << DownloadErrorName(error);
    }
    // One copy serves both events, and the listeners are called without the lock held.
    const std::vector<std::shared_ptr<DownloadListener>> listeners = Listeners();
    if (added != 0) {
        for (const auto& listener : listeners) listener->OnServerAddresses(&server->url, added);
    }
    // A server added after the generation was read keeps the check open for its own completion.
    const uint64_t generation = m_serverGeneration.load();
    // Announces the resolved state once per generation. With the generation at 3 and 2 recorded,
    // the event goes out when every set is initialised and 3 is recorded; later completions find
    // the numbers equal and skip this.
    if (m_resolvedGeneration != generation) {
        const std::vector<std::shared_ptr<StandardDownloadServerSet>> sets = ServerSets();
        bool all = true;
        ServerCounts counts;
        for (const auto& set : sets) {
            if (!set->AllServersInitialized()) {
                all = false;
                // The counts are incomplete after this, but they are used only when all is still
                // true.
                break;
            }
            const ServerCounts setCounts = set->CountServersAndHosts();
            counts.servers += setCounts.servers;
            counts.hosts += setCounts.hosts;
        }
        if (all) {
            // Recorded before the listeners are called, so one that adds a set moves the
            // generation past this value and opens the check again.
            m_resolvedGeneration = generation;
            for (const auto& listener : listeners) listener->OnServersResolved(counts);
            if (m_settings.proxyBypass) {
                for (const auto& set : sets) set->RefreshServers(true, true);
            }
        }
    }
    // Starts, or restarts, the span after which Update refreshes the hosts.
    m_lastHostUpdate = SteadyClock::Now();
    // Called even after an error: the server may have brought new hosts, and waiting downloads
    // should not depend on the next update pass.
    StartPending();
}

// ---- the front end --------------------------------------------------------------------------------

StandardDownloader::StandardDownloader(const StandardDownloaderParams& params, std::shared_ptr<Dispatcher> dispatcher,
                                       std::shared_ptr<NetworkResolver> resolver, std::shared_ptr<TimerService> timerService,
                                       std::shared_ptr<ProxyInfoService> proxyInfoService)
    : m_impl(std::make_shared<StandardDownloaderImpl>(params, std::move(dispatcher), std::move(resolver),
                                                      std::move(timerService), std::move(proxyInfoService), this)) {}

// The front end only forwards. Its m_impl is the shared owner that the weak references in posted
// actions and timers refer to, so those stop having an effect once it is gone.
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
// For callers that do not wait: no completion is passed, and whether the dispatcher took the
// action is not reported.
void StandardDownloader::Shutdown() { m_impl->Shutdown(Action()); }
// Unlike Cancel this is not posted to the dispatcher, so the caller has to be on that thread
// already.
void StandardDownloader::EnableNoCacheTier(const std::string& path) { m_impl->EnableNoCacheTier(path); }

// ---- the factory ------------------------------------------------------------------------------------

DownloadError CreateStandardDownloader(std::shared_ptr<Downloader>* out, const StandardDownloaderParams& params) {
    // Builds a downloader from the services of the given network. The output is written only at
    // the very end, so on any error the caller's pointer is left as it was.
    if (!QDL_CHECK(out != nullptr)) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    Network* network = params.network;
    if (!network) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    std::shared_ptr<Dispatcher> dispatcher = SharedFrom(network->GetDispatcher());
    std::shared_ptr<NetworkResolver> resolver = SharedFrom(network->GetResolver());
    std::shared_ptr<TimerService> timerService = SharedFrom(network->GetTimerService());
    // Only the dispatcher is required here. Without a timer service ScheduleUpdate arms nothing,
    // and there are no periodic passes.
    if (!dispatcher) return DOWNLOAD_ERR_INVALID_ARGUMENT;

    std::shared_ptr<ProxyInfoService> proxyInfoService;
    // There are three cases: proxies disabled leave the service null, a service from the caller is
    // shared, and otherwise a standard one is created.
    if (!params.disableProxy) {
        if (params.proxyInfoService) {
            proxyInfoService = SharedFrom(params.proxyInfoService);
        } else {
            StandardProxyInfoServiceParams proxyParams;
            proxyParams.network = network;
            const FetchError error = CreateStandardProxyInfoService(&proxyInfoService, proxyParams);
            if (error != FETCH_OK) {
                DL_LOG(LEVEL_ERROR, "failed to initialize proxy information service: %s") << GetFetchErrorName(error);
                // A missing proxy service is not fatal; the downloader is created without one.
                proxyInfoService.reset();
            }
        }
    }

    auto downloader = std::make_shared<StandardDownloader>(params, dispatcher, resolver, timerService, proxyInfoService);
    StandardDownloaderImpl* impl = downloader->Impl();
    // Done after construction, because the shared pointer to the front end exists only once
    // make_shared has returned.
    impl->SetOwner(downloader);

    // protocols is a bit mask: 1 registers http, 2 registers https and 3 both. A fetcher that
    // cannot be created makes the whole call fail.
    if (params.protocols & 1) {
        HTTPFetcherParams fetcherParams;
        fetcherParams.network = network;
        std::shared_ptr<Fetcher> fetcher;
        if (CreateHTTPFetcher(&fetcher, fetcherParams) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
        impl->SetFetcher("http", fetcher);
    }
    if (params.protocols & 2) {
        // https uses the same kind of fetcher as http, but on a TLS network laid over the caller's
        // network.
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

    // The first timer is armed only after the fetchers are registered; from then on Update keeps
    // itself going.
    impl->ScheduleUpdate();
    *out = downloader;
    return DOWNLOAD_OK;
}

// These three counts read the lists without a lock, so they are reliable only on the dispatcher
// thread or while it is idle.
size_t StandardDownloaderImpl::ActiveDownloads() const { return m_activeDownloads.size(); }
size_t StandardDownloaderImpl::PendingDownloads() const { return m_pendingDownloads.size(); }
size_t StandardDownloaderImpl::RetiredDownloads() const { return m_retiredDownloads.size(); }

}  // namespace qdl
