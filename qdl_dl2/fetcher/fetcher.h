// The fetcher: one byte range (or the size) of one resource, fetched for a caller that supplies a
// sink. The downloader is its user; it holds one HTTP fetcher per scheme. Every operation but
// Cancel and Shutdown runs on the network thread, and so does every sink callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/fetcher/fetch_codes.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_dl2/net/net_error.h"

namespace qdl {

class Network;

// What is fetched; the fetcher fills in the sizes from the response.
struct FetchResource {
    static constexpr uint64_t kAll = UINT64_MAX;

    // The server or HTTP proxy to connect to; NET_ADDR_NONE: the URL's host is resolved first.
    NetAddress address;
    URL url;
    uint64_t offset = 0;
    // All ones: up to the end of the resource. Never 0 in a request.
    uint64_t size = kAll;
    // All ones: the server did not report it.
    uint64_t totalSize = kAll;
};

// Bits of FetchRequest::flags the fetcher reads.
enum : uint32_t {
    // resource.address is an HTTP proxy: the target goes in absolute form.
    FETCH_FLAG_PROXY = 1,
    // The cache-busting form: "offset=N&size=M" in the query and "Cache-Control: max-age=0, no-cache".
    FETCH_FLAG_NO_CACHE = 2,
};

// Copied by Fetch; the caller's record may go away at once.
struct FetchRequest {
    FetchRequestType type = FETCH_REQ_NONE;
    FetchResource resource;
    // Above 0: the scheduler opens a connection for the request's host beyond the total limit.
    int32_t priority = 0;
    uint32_t flags = 0;
};

// Where a fetch delivers. Counted: the fetcher holds one reference per fetch it accepted and calls
// Release when a drop brings the count to zero. Order of the calls: Init (inside Fetch), Issue
// for every request sent (again after a re-send or a redirect), Begin at most once, Content in
// offset order, End exactly once and last.
class FetchSink {
public:
    virtual ~FetchSink() = default;
    // The caller's own record (the reference given to Fetch), so an extended record arrives whole.
    virtual void Init(uint64_t id, const FetchRequest& request) = 0;
    virtual void Issue(uint64_t id, const FetchResource& resource) = 0;
    // The resource carries the response's offset, size and totalSize; false refuses the data.
    virtual bool Begin(uint64_t id, const FetchResource& resource) = 0;
    // Decoded body bytes at the resource offset; false refuses them.
    virtual bool Content(uint64_t id, const void* data, uint64_t offset, uint32_t count) = 0;
    virtual void End(uint64_t id, FetchError error) = 0;
    virtual void Release() = 0;

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Release when the count reaches zero.
    void DropRef() {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Release();
    }
    int32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_refCount{0};
};

struct HTTPFetcherParams {
    HTTPFetcherParams();

    // Most connections to one ordinary host.
    uint32_t maxConnectionsPerHost = 2;
    // Bound on the connections one scheduler run opens plus those of hosts with nothing pending;
    // also the per-host limit of a proxy host.
    uint32_t maxConnections = 10;
    // Set by the creator; the fetcher takes a strong reference.
    Network* network = nullptr;
    // "Connection: keep-alive"; false sends "close" and uses each connection for one request.
    bool keepAlive = true;
    // An idle connection idle for longer is closed by the scheduler.
    int64_t reuseTimeout = 500'000'000;
    // A connection takes another request only while at most this many bytes are expected on it...
    uint32_t maxPipelineBytes = 4096;
    // ... and while it holds at most this many requests.
    uint32_t maxPipelineRequests = 3;
    // Period of the connect-timeout check and the statistics file.
    int64_t updateInterval = 1'000'000'000;
    // A connection still connecting after longer is closed (and fails as timed out).
    int64_t connectTimeout = 2'000'000'000;
    // Consecutive fresh connection attempts to a host before its pending requests fail.
    uint32_t maxConnectAttempts = 2;
    // The file that mirrors the fetcher's state (a path of the program's file functions); from
    // "DL2_HTTP_STAT_FILE" by default; empty: none.
    std::string statFile;
};

// Redirects one fetch follows before it ends with FETCH_ERR_PROTOCOL.
constexpr uint32_t kMaxFetchRedirects = 10;
// A response head that has not ended within this many bytes ends the fetch with FETCH_ERR_PROTOCOL.
constexpr uint32_t kMaxResponseHeadBytes = 64 * 1024;

// The code a connection's NetError gives a fetch.
FetchError FetchErrorFromNetError(NetError error);

class Fetcher : public std::enable_shared_from_this<Fetcher> {
public:
    virtual ~Fetcher() = default;
    // On the network thread. error starts as FETCH_OK and lives until completion has run; it
    // receives the final code before End. Returns the fetch ID (process-wide, from 1).
    virtual uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion) = 0;
    // From any thread; FETCH_OK at once. An unknown ID is ignored.
    virtual FetchError Cancel(uint64_t id) = 0;
    // From any thread: ends every fetch with FETCH_CANCELED and closes every connection, then runs
    // completion (also when the fetcher is gone by then). False when the dispatcher refused.
    virtual bool Shutdown(Action&& completion) = 0;
    virtual void Shutdown() = 0;
    virtual const HTTPFetcherParams& GetParams() const = 0;
};

// Always 0.
int32_t CreateHTTPFetcher(std::shared_ptr<Fetcher>* out, const HTTPFetcherParams& params);

}  // namespace qdl
