// The multi-server download: one path requested from a list of equivalent servers, tried in an
// order drawn for each download that favours fast, reliable servers with a random weight mixed
// in. The next server is tried when the current one has not begun to answer within one second.
// Each request goes through the URL transport; MultiServerCallback measures the server and
// forwards everything else to the caller's callback, until it is abandoned.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/moving_average.h"
#include "foundation/ref_counted.h"
#include "foundation/sync.h"
#include "foundation/url_transport.h"

namespace Velmora::URL {

struct ServerEntry {
    std::string url;                    // base URL of the server; the entry's key
    Util::MovingAverage responseTime;   // ns from the request's start to the first response bytes
    Util::MovingAverage throughput;     // bytes per second of successful downloads
    double failures = 0.0;              // downloads that ended with 1, 2, 3, 6, 7 or 8
    double attempts = 0.0;
    double timeouts = 0.0;              // times abandoned for not answering within 1000 ms
    double maxResponseTime = 0.0;
    double maxThroughput = 0.0;
    int32_t weight = 0;                 // 0 to 99, drawn for each download
    std::string host;                   // when not empty, sent as the "Host" header
};

constexpr double kFreshServerScore = 146.41;  // (1.1 - 0) x 100 x 1.1 x 1.1 x 1.1
constexpr uint32_t kAnswerWaitMs = 1000;

class ServerList : public Lock::RefCounted {
public:
    ServerList();
    ~ServerList() override;

    // Adds a server with averages over `window` samples (at least 1); the streaming layer fills
    // the list through this. An url already listed is not added twice (false).
    bool AddServer(const std::string& url, const std::string& host, int32_t window);

    // Orders the entries by score x a fresh random weight, highest first; keeps the current order
    // when another thread holds the lock (never waits for it).
    void Order();
    // The first entry whose url equals `url` byte for byte, or null. Call with the lock held.
    ServerEntry* FindServer(const std::string& url);
    // The score of an entry (146.41 before its first attempt). Call with the lock held.
    double Score(const ServerEntry& entry) const;

    // The entries in their latest order (the pointers stay valid for the list's life).
    std::vector<ServerEntry*> Snapshot();
    size_t Size();

    CRITICAL_SECTION lock;
    std::vector<ServerEntry*> servers;
    double bestThroughput = 0.0;
    double timeScale = 1000.0;
};

class MultiServerCallback : public DownloadCallback {
public:
    // One request of `inner` to the entry `serverUrl` of `list`.
    MultiServerCallback(DownloadCallback* inner, const std::string& serverUrl, const std::string& hostHeader,
                        ServerList* list);
    ~MultiServerCallback() override;

    // Requests `path` from the servers of `list` for `callback`. A null or empty list, or a path
    // beginning with "http://" in any case, sends the path as the whole URL. The result of the
    // last SendRequest attempted.
    static bool Download(ServerList* list, const char* path, DownloadCallback* callback);

    // Waits up to 1000 ms for the answer; true when it timed out (then counted on the entry).
    bool WaitForAnswer();
    // Stops forwarding to the caller's callback. Waits for a forward in progress to return;
    // nothing reaches the caller afterwards.
    void Abandon();
    void AddReference() { references_.fetch_add(1); }
    // The callback deletes itself at the last release.
    void Release();

    bool IsForwarding();

    const char* GetIfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* text) override;
    void OnContentLength(uint64_t length) override;
    void OnResponseStarted() override;
    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeout() override;
    void GetRange(int64_t* first, int64_t* last) override;
    const char* GetAuthorization() override;
    const std::map<std::string, std::string>* GetHeaders() override;
    bool IsCancelled() override;
    void WaitForCompletion() override;
    const char* GetPostData() override;
    const char* GetContentType() override;
    const char* GetMethod() override;
    bool UseDirectConnection() override;
    const char* GetUserAgent() override;
    void GetCookie(const char** name, const char** data) override;
    bool DisableCookies() override;
    bool OnData(const void* data, uint32_t length) override;
    void OnComplete(DownloadResult result) override;

private:
    // The caller's callback while forwarding, with the forward lock held; null (lock released)
    // once abandoned.
    DownloadCallback* BeginForward();
    void EndForward();

    DownloadCallback* inner_;
    Thread::EventHolder signal_;
    bool forwarding_;
    CRITICAL_SECTION forwardLock_;
    std::atomic<int32_t> references_;
    std::string serverUrl_;
    std::string hostHeader_;
    std::string userAgent_;
    ServerList* list_;
    uint64_t startTime_;
    std::atomic<uint64_t> bytes_;
    std::map<std::string, std::string> headers_;
};

}  // namespace Velmora::URL
