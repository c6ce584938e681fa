// The downloader as its callers see it: resources (a path relative to a named set of servers,
// optionally a byte range) delivered in order and without gaps to a caller's sink, from hosts it
// picks, races, retries and penalises itself. Also the sink and listener interfaces, the server
// set's interface, the parameters and the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/async/action.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/downloader/download_error.h"
#include "qdl_dl2/downloader/download_records.h"
#include "qdl_dl2/downloader/penalty.h"

namespace qdl {

class Fetcher;
class Network;
class ProxyInfoService;

// Where one download delivers. The downloader holds a counted reference while the download
// lives. Init runs on the caller's thread inside Download; Begin, Content and End on the network
// thread, in that order: Begin before any Content, End exactly once and last. A download that
// fails before data flowed gets Begin with the empty resource, then End.
class DownloadSink : public vmr::atomic_ref_count_base<DownloadSink> {
public:
    ~DownloadSink() override = default;
    virtual void Init(uint64_t id, const DownloadRequest& request) = 0;
    // false rejects the download (DOWNLOAD_ERR_REJECTED).
    virtual bool Begin(uint64_t id, const DownloadResource& resource) = 0;
    // The next bytes in order; false rejects the download.
    virtual bool Content(uint64_t id, const DownloadContent& content) = 0;
    virtual void End(uint64_t id, DownloadError error) = 0;
};

// What a caller hears about servers and stalls; called on the network thread. Listeners are
// added during set-up, before the first download.
class DownloadListener {
public:
    virtual ~DownloadListener() = default;
    // A server got count (never 0) network addresses; server may be null.
    virtual void OnServerAddresses(const URL* server, uint32_t count) = 0;
    // Every server of every set finished resolving.
    virtual void OnServersResolved(const ServerCounts& counts) = 0;
    // Each update pass while every active download has been stalled for the notify delay;
    // duration since the stall began, nanoseconds.
    virtual void OnStalled(int64_t duration) = 0;
    // Once when the stall is over.
    virtual void OnResumed() = 0;
};

// A named group of download servers the downloader draws hosts from.
class DownloadServerSet : public std::enable_shared_from_this<DownloadServerSet> {
public:
    virtual ~DownloadServerSet() = default;
    // Adds a server, or updates the one with an equal URL. The returned error is the immediate
    // one; *hostCount and *error are written when done runs, which may be later on the network
    // thread, so they must live until then.
    virtual DownloadError AddServer(const ServerParams& params, uint32_t* hostCount, DownloadError* error,
                                    Action&& done) = 0;
    virtual const char* GetName() const = 0;
    // Enables the set-wide limit (bytes per second); a value not above 0 is stored as 0. True.
    virtual bool SetThroughputLimit(double bytesPerSecond) = 0;
    // The stored limit, also while disabled.
    virtual double GetThroughputLimit() const = 0;
    // Disables the limit and stores 0.
    virtual void ClearThroughputLimit() = 0;

    // Adds the server without waiting for its resolution; the immediate error
    // (DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED when no fetcher serves the URL's scheme).
    DownloadError AddServer(const ServerParams& params);
};

// Settings of the standard downloader, filled with the defaults. Durations are steady-clock
// nanoseconds.
struct StandardDownloaderParams {
    StandardDownloaderParams();

    // Used for proxy look-ups; null: the factory creates the standard one over network.
    ProxyInfoService* proxyInfoService = nullptr;
    // No proxy look-ups at all.
    bool disableProxy = false;
    // Required; the caller keeps it alive as long as the downloader.
    Network* network = nullptr;
    // Bit 1 (value 1): an "http" fetcher; bit 2 (value 2): an "https" fetcher over a TLS network.
    uint32_t protocols = 0;
    // Bit 0: analyse the results of retry downloads.
    uint32_t eventAnalysisFlags = 0;
    // Period of the update pass; 10 ms or less becomes 10 ms.
    int64_t updateInterval = 1'000'000'000;
    // Bytes: a racing fetch further behind the download position is refused; the server sets
    // treat requests up to this size as small.
    uint32_t raceThreshold = 16384;
    int64_t softStartTimeout = 5'000'000'000;
    int64_t hardStartTimeout = 15'000'000'000;
    int64_t softDataTimeout = 3'000'000'000;
    int64_t hardDataTimeout = 30'000'000'000;
    // Penalty multipliers by fetch error.
    double serverErrorPenalty = 10.0;
    double protocolErrorPenalty = 2.0;
    double notFoundPenalty = 5.0;
    double networkErrorPenalty = 1.0;
    // How long a host remembers a resource it answered "not found" or "access denied" for...
    int64_t notFoundMemory = 10'000'000'000;
    // ... and a retry request it served.
    int64_t retryMemory = 10'000'000'000;
    // A host with more fetches than this is busy.
    uint32_t maxFetchesPerHost = 3;
    // Age after which a host's throughput record may be discarded and the host tried afresh.
    int64_t hostRetestAge = 86'400'000'000'000;
    // Usable hosts below which host selection ignores penalties; above 4 becomes 4.
    uint32_t maxHostsPerDownload = 2;
    uint32_t maxFetchAttempts = 5;
    uint32_t fetchAttemptsPerHost = 5;
    // How long every download must be stalled before listeners hear of it.
    int64_t stallNotifyDelay = 5'000'000'000;
    // Given to the server sets' host updates.
    bool proxyBypass = false;
    // Period of the server sets' host update; 0 switches it off.
    int64_t hostUpdateInterval = 300'000'000'000;
    PenaltyParams penalty;
    // Added at construction; the downloader shares ownership.
    std::shared_ptr<DownloadListener> listener;
    // The statistics file; from "DL2_STAT_FILE" by default; empty: none.
    std::string statFile;
};

// The smallest update period.
constexpr int64_t kMinimumUpdateInterval = 10'000'000;
// The most usable hosts host selection aims for.
constexpr uint32_t kMaxHostsPerDownloadCap = 4;

class Downloader : public std::enable_shared_from_this<Downloader> {
public:
    virtual ~Downloader() = default;
    // Registers the fetcher of a URL scheme (exact comparison), replacing one of the same scheme.
    virtual void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) = 0;
    // Appends the listener unless it is listed already.
    virtual void AddListener(const std::shared_ptr<DownloadListener>& listener) = 0;
    // The set of that name, created on first use; null means "default".
    virtual void GetServerSet(std::shared_ptr<DownloadServerSet>* out, const char* name) = 0;
    // Never fails synchronously: returns the download ID (from 1, never reused, never 0); the
    // outcome arrives through the sink, *result (written before End) and done (run after End).
    // result and done stay valid until then; either may be empty (null).
    virtual uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                              Action&& done) = 0;
    virtual void Cancel(uint64_t id) = 0;
    // Cancels every download of the named set; name must not be null.
    virtual void CancelServerSet(const char* name) = 0;
    virtual void GetStatistics(DownloadStatistics* out) = 0;
    virtual void ResetStatistics() = 0;
    // Cancels the downloads, shuts the fetchers down, then runs done on the network thread. False
    // when the request can no longer be made (the network has shut down).
    virtual bool Shutdown(Action&& done) = 0;
    virtual void Shutdown() = 0;

    // The same with the completion f(DownloadError) kept, with its result slot, in one action.
    template <class F>
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, F&& f) {
        detail::DownloadFn<std::decay_t<F>>* results = nullptr;
        Action done = detail::MakeResultAction<detail::DownloadFn>(std::forward<F>(f), &results);
        return Download(request, sink, results ? &results->error : nullptr, std::move(done));
    }
};

// DOWNLOAD_ERR_INVALID_ARGUMENT without a network; DOWNLOAD_ERR_FAILURE when a fetcher cannot be
// made. *out is set only on DOWNLOAD_OK.
DownloadError CreateStandardDownloader(std::shared_ptr<Downloader>* out, const StandardDownloaderParams& params);

}  // namespace qdl
