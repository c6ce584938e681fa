// What callers of the downloader hand it and get back: the request, the resource and content
// records its sinks receive, its statistics, and the description of one download server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qdl_dl2/fetcher/url.h"
#include "qdl_dl2/net/net_address.h"

namespace qdl {

enum DownloadRequestType : uint32_t {
    DOWNLOAD_REQ_NONE = 0,
    // Fetch the data.
    DOWNLOAD_REQ_GET = 1,
    // Learn the size only: the download completes at the first Begin.
    DOWNLOAD_REQ_SIZE = 2,
};

// "DOWNLOAD_REQ_NONE", "DOWNLOAD_REQ_GET", "DOWNLOAD_REQ_SIZE"; null for other values.
const char* DownloadRequestTypeName(uint32_t type);

// Bits of DownloadRequest::flags.
enum : uint32_t {
    // The range is downloaded again because an earlier copy was bad: no-cache requests, the
    // download sticks to the first host that delivers, and its result goes to the fetch-event
    // analysis.
    DOWNLOAD_FLAG_RETRY = 1,
    // At most one fetch at a time.
    DOWNLOAD_FLAG_DISABLE_HOST_RACING = 2,
    // The resource may change while it is downloaded: no soft timeouts, size changes accepted, a
    // new fetch restarts at the request offset.
    DOWNLOAD_FLAG_DYNAMIC = 4,
};

// The names of the set bits ("retry", "disable-host-racing", "dynamic") in that order joined by
// '|'; "none" for 0; the empty text when none of the three bits is set. Cut to the buffer and
// always NUL-terminated when capacity is above 0. Returns buffer.
char* DownloadFlagsText(uint32_t flags, char* buffer, size_t capacity);

// All ones in a size: up to the end of the resource, or not reported.
constexpr uint64_t kDownloadSizeAll = UINT64_MAX;

// The caller's request; the downloader copies it (and the set's name).
struct DownloadRequest {
    uint32_t type = DOWNLOAD_REQ_GET;
    // The server set's name; null means "default".
    const char* set = nullptr;
    // The resource's path (and query) relative to the servers.
    URL path;
    uint64_t offset = 0;
    uint64_t size = kDownloadSizeAll;
    // Higher first when downloads wait for hosts.
    int32_t priority = 0;
    uint32_t flags = 0;
};

// Given to DownloadSink::Begin. The default record (all zero, total not reported) is the empty
// resource of a download that failed before any data came.
struct DownloadResource {
    uint64_t id = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t totalSize = kDownloadSizeAll;
};

// Given to DownloadSink::Content: the next bytes in order. data and server are valid only during
// the call.
struct DownloadContent {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Absolute offset in the resource.
    uint64_t offset = 0;
    // The host the bytes came from, and its server.
    NetAddress address;
    const URL* server = nullptr;
};

struct DownloadStatistics {
    // Bytes per second.
    double averageThroughput = 0.0;
    double currentThroughput = 0.0;
    uint64_t totalBytes = 0;
};

// One server of a server set.
struct ServerParams {
    static constexpr uint32_t kNoHostLimit = UINT32_MAX;

    // Scheme, host and port; no path.
    URL url;
    int32_t priority = 0;
    // Used only for downloads sent to the fallback servers.
    bool fallback = false;
    // How many of the server's addresses (the newest) may be used.
    uint32_t maxhosts = kNoHostLimit;

    // Reads the options a configured server address carries in its query: "fallback" equal to 1
    // sets fallback, "maxhosts" sets maxhosts (unsigned decimal); then drops the query.
    void ReadUrlOptions();
};

// The counts OnServersResolved reports.
struct ServerCounts {
    uint32_t servers = 0;
    uint32_t hosts = 0;
};

}  // namespace qdl
