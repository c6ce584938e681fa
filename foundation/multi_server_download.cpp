/*
 * Requests a path from one of several equivalent servers, moving on to the next when the current
 * one stays silent too long. Download orders the ServerList, then wraps the caller's callback in a
 * new MultiServerCallback for each server it tries and hands that wrapper to the transport. The
 * wrapper writes its measurements into the list's entry for its server, and Score turns them into
 * the order of later downloads. The list's lock guards the entries and their order, while each
 * wrapper's forwardLock_ decides whether a call still reaches the caller.
 */
#include "foundation/multi_server_download.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/path.h"
#include "foundation/string.h"
#include "foundation/time.h"

namespace Velmora::URL {

namespace {

constexpr size_t kUrlSize = MAX_PATH;
constexpr int32_t kWeightRange = 100;

// Holds the list's lock for a scope, so early returns release it too. A critical section may be
// entered again by the thread that owns it, so nesting on one thread does not block.
class ListLock {
public:
    explicit ListLock(ServerList* list) : list_(list) { EnterCriticalSection(&list_->lock); }
    ~ListLock() { LeaveCriticalSection(&list_->lock); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    ServerList* list_;
};

// Picks the results that lower a server's score. For a result that is neither listed here nor
// URL_RESULT_OK, OnComplete changes neither failures nor throughput.
bool CountsAsFailure(DownloadResult result) {
    switch (result) {
        case URL_RESULT_FAILED:
        case URL_RESULT_TIMED_OUT:
        case URL_RESULT_NOT_FOUND:
        case URL_RESULT_FORBIDDEN:
        case URL_RESULT_NAME_NOT_RESOLVED:
        case URL_RESULT_CANNOT_CONNECT:
            return true;
        default:
            return false;
    }
}

}  // namespace

// --- ServerList -----------------------------------------------------------------------------------

ServerList::ServerList() { InitializeCriticalSection(&lock); }

// The list owns its entries, so pointers from Snapshot and FindServer end here. That is why
// Download and each MultiServerCallback keep a reference to the list while they use them.
ServerList::~ServerList() {
    for (ServerEntry* entry : servers) delete entry;
    DeleteCriticalSection(&lock);
}

bool ServerList::AddServer(const std::string& url, const std::string& host, int32_t window) {
    ListLock held(this);
    // The url is the key by which callbacks find their entry again, and FindServer stops at the
    // first match, so a duplicate would never collect measurements.
    if (FindServer(url) != nullptr) return false;
    auto* entry = new ServerEntry;
    entry->url = url;
    entry->host = host;
    entry->responseTime = Util::MovingAverage(window);
    entry->throughput = Util::MovingAverage(window);
    servers.push_back(entry);
    return true;
}

ServerEntry* ServerList::FindServer(const std::string& url) {
    for (ServerEntry* entry : servers)
        if (entry->url == url) return entry;
    return nullptr;
}

// Multiplies four factors, each lowest at 0.1, so a bad server keeps a small positive score and
// can still be drawn. With a mean response of 250 ms, one failure in four attempts, no timeouts
// and half the best throughput, t = 0.25, f = 0.25, o = 0 and r = 0.5, giving 0.85 x 100 x 0.85 x
// 1.1 x 0.6 = 47.685.
double ServerList::Score(const ServerEntry& entry) const {
    if (entry.attempts == 0.0) return kFreshServerScore;
    const double t = std::min(entry.responseTime.Average() / (timeScale * 1000000.0), 1.0);
    const double f = entry.failures / entry.attempts;
    const double o = entry.timeouts / entry.attempts;
    const double average = entry.throughput.Average();
    // A server without a measured throughput counts as the best (r = 1), so it is not held back
    // for lack of data. The test of bestThroughput avoids a division by zero.
    const double r = average == 0.0 ? 1.0 : bestThroughput == 0.0 ? 0.0 : average / bestThroughput;
    return (1.1 - t) * 100.0 * (1.1 - f) * (1.1 - o) * (r + 0.1);
}

void ServerList::Order() {
    if (Thread::TryEnterCriticalSection(&lock) == nullptr) return;  // another download is updating
    // The weights are drawn before the sort because the comparison must give the same answer for a
    // pair each time; drawing inside it would break std::sort. A score of 47.685 with weight 40
    // (1907.4) goes ahead of 146.41 with weight 10 (1464.1), and weight 0 makes the product 0.
    for (ServerEntry* entry : servers) entry->weight = std::rand() % kWeightRange;
    std::sort(servers.begin(), servers.end(), [this](const ServerEntry* a, const ServerEntry* b) {
        return Score(*a) * a->weight > Score(*b) * b->weight;
    });
    LeaveCriticalSection(&lock);
}

// Returns a copy of the pointers, so Download can walk it without the lock while another thread
// reorders the list.
std::vector<ServerEntry*> ServerList::Snapshot() {
    ListLock held(this);
    return servers;
}

size_t ServerList::Size() {
    ListLock held(this);
    return servers.size();
}

// --- MultiServerCallback -----------------------------------------------------------------------

MultiServerCallback::MultiServerCallback(DownloadCallback* inner, const std::string& serverUrl,
                                         const std::string& hostHeader, ServerList* list)
    : inner_(inner),
      forwarding_(true),
      references_(2),  // the transport's and Download's
      serverUrl_(serverUrl),
      hostHeader_(hostHeader),
      userAgent_(inner->GetUserAgent() ? inner->GetUserAgent() : kDefaultUserAgent),
      list_(list),
      startTime_(Time::GetNanoseconds()),
      bytes_(0) {
    signal_.handle = nullptr;
    Thread::CreateEvent(&signal_);
    InitializeCriticalSection(&forwardLock_);
    // An abandoned request can outlive Download and its hold on the list, yet still records its
    // measurements, so the wrapper needs a reference of its own.
    list_->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
    if (signal_.handle != nullptr) CloseHandle(signal_.handle);
    DeleteCriticalSection(&forwardLock_);
    list_->Release();
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// caller must not touch the object afterwards.
void MultiServerCallback::Release() {
    if (references_.fetch_sub(1) == 1) delete this;
}

// A non-null result comes with forwardLock_ held and must be paired with EndForward; after null
// there is nothing to release. Holding the lock during the forwarded call is what makes Abandon
// wait for it.
DownloadCallback* MultiServerCallback::BeginForward() {
    EnterCriticalSection(&forwardLock_);
    if (forwarding_ && inner_ != nullptr) return inner_;
    LeaveCriticalSection(&forwardLock_);
    return nullptr;
}

void MultiServerCallback::EndForward() { LeaveCriticalSection(&forwardLock_); }

void MultiServerCallback::Abandon() {
    // Taken across every forward: once this returns, no call is on its way to the caller.
    EnterCriticalSection(&forwardLock_);
    inner_ = nullptr;
    forwarding_ = false;
    LeaveCriticalSection(&forwardLock_);
}

bool MultiServerCallback::IsForwarding() {
    EnterCriticalSection(&forwardLock_);
    const bool forwarding = forwarding_ && inner_ != nullptr;
    LeaveCriticalSection(&forwardLock_);
    return forwarding;
}

// A null from WaitEvent means the time ran out. The signal is set by OnResponseStarted and also by
// OnComplete, so a request that ends without a response start ends the wait as well.
bool MultiServerCallback::WaitForAnswer() {
    if (Thread::WaitEvent(&signal_, kAnswerWaitMs) != nullptr) return false;
    ListLock held(list_);
    if (ServerEntry* entry = list_->FindServer(serverUrl_)) entry->timeouts += 1.0;
    return true;
}

bool MultiServerCallback::Download(ServerList* list, const char* path, DownloadCallback* callback) {
    if (path == nullptr || callback == nullptr) return false;
    if (list == nullptr || list->Size() == 0 || String::EqualNI(path, "http://", 7)) return SendRequest(path, callback);
    // Keeps the list, and with it the entries in the snapshot, alive until Download returns, even
    // if the caller's reference goes away meanwhile.
    Lock::RefPtr<ServerList> hold(list);
    list->Order();
    {
        ListLock held(list);
        // Score multiplies this by 1000000 ns, so 1000 stands for one second: a mean response of 1
        // s or longer gives t = 1, the worst value.
        list->timeScale = 1000.0;
    }
    // Asked now, while the caller's callback is certainly alive: after its OnComplete the
    // caller may free it.
    const bool synchronous = callback->IsSynchronous();
    MultiServerCallback* previous = nullptr;
    bool sent = false;
    for (ServerEntry* entry : list->Snapshot()) {
        if (previous != nullptr) {
            if (!previous->WaitForAnswer()) break;  // it answered: the download stays with it
            previous->Abandon();
            // Drops only Download's reference. The transport may still be using the wrapper, which
            // then lives until its OnComplete gives up the other one.
            previous->Release();
            previous = nullptr;
        }
        std::string url, host;
        {
            ListLock held(list);
            url = entry->url;
            host = entry->host;
            // Counted before the request is sent, so the attempts already include this one when a
            // failure or timeout is recorded against it.
            entry->attempts += 1.0;
        }
        auto* server = new MultiServerCallback(callback, url, host, list);
        // Every server's URL is joined the same way: exactly one separator before the path.
        char requestUrl[kUrlSize];
        Path::Join(requestUrl, sizeof requestUrl, url.c_str(), path);
        sent = SendRequest(requestUrl, server);
        if (!sent) server->Release();  // the transport's reference: it will never call
        previous = server;
    }
    if (previous != nullptr) {
        // The last server tried is not subject to WaitForAnswer, so it is never abandoned for
        // being slow. MultiServerCallback does not override IsSynchronous, so the waiting for a
        // synchronous caller is done here, on the caller's own callback.
        if (sent && synchronous && previous->IsForwarding()) callback->WaitForCompletion();
        previous->Release();
    }
    return sent;
}

// --- operations on the transport's side ------------------------------------------------------

void MultiServerCallback::OnResponseStarted() {
    {
        // Measured even after Abandon, so a server that was too slow still gets its real response
        // time recorded. The scope ends before the forward, so the list is not locked while the
        // caller's code runs.
        ListLock held(list_);
        if (ServerEntry* entry = list_->FindServer(serverUrl_)) {
            entry->responseTime.Add(static_cast<double>(Time::GetNanoseconds() - startTime_ + 1));
            entry->maxResponseTime = std::max(entry->maxResponseTime, entry->responseTime.Average());
        }
    }
    if (DownloadCallback* inner = BeginForward()) {
        // Signalled before the caller's handler runs, so time spent in that handler does not count
        // towards the answer wait in Download.
        SetEvent(signal_.handle);
        inner->OnResponseStarted();
        EndForward();
    }
}

void MultiServerCallback::OnComplete(DownloadResult result) {
    {
        ListLock held(list_);
        if (ServerEntry* entry = list_->FindServer(serverUrl_)) {
            if (result == URL_RESULT_OK) {
                // The added 1 keeps the divisor above zero. Time runs from the construction of the
                // wrapper, so it includes the wait for the response: 5,000,000 bytes in 0.5 s
                // count as 10,000,000 bytes per second.
                const double elapsed = static_cast<double>(Time::GetNanoseconds() - startTime_ + 1);
                entry->throughput.Add(static_cast<double>(bytes_.load()) * 1000000000.0 / elapsed);
                entry->maxThroughput = std::max(entry->maxThroughput, entry->throughput.Average());
                list_->bestThroughput = std::max(list_->bestThroughput, entry->throughput.Average());
            } else if (CountsAsFailure(result)) {
                entry->failures += 1.0;
            }
        }
    }
    if (DownloadCallback* inner = BeginForward()) {
        inner->OnComplete(result);
        EndForward();
        SetEvent(signal_.handle);
    }
    // Must stay last: it may delete this object, and with it the lock and the event used just
    // above.
    Release();  // the transport's reference
}

bool MultiServerCallback::OnData(const void* data, uint32_t length) {
    // Counted before the forwarding check; the total feeds the throughput in OnComplete. Once
    // abandoned, the function returns false instead of passing the data on.
    bytes_ += length;
    DownloadCallback* inner = BeginForward();
    if (inner == nullptr) return false;
    const bool more = inner->OnData(data, length);
    EndForward();
    return more;
}

// Works on a copy, so the Host entry can be added or replaced without touching the caller's map,
// and the returned pointer stays usable after Abandon. A filled map is kept for later calls; an
// empty one is built again.
const std::map<std::string, std::string>* MultiServerCallback::GetHeaders() {
    if (headers_.empty()) {
        if (DownloadCallback* inner = BeginForward()) {
            if (const auto* theirs = inner->GetHeaders()) headers_ = *theirs;
            EndForward();
        }
        if (!hostHeader_.empty()) headers_["Host"] = hostHeader_;
    }
    return &headers_;
}

// Copied in the constructor, so it needs neither the lock nor the caller's callback, which may be
// gone by now.
const char* MultiServerCallback::GetUserAgent() { return userAgent_.c_str(); }

// Every other operation goes to the caller's callback while forwarding; an abandoned callback
// answers so that its request stops as soon as it can.
#define FORWARD_OR(call, abandoned)                        \
    if (DownloadCallback* inner = BeginForward()) {        \
        auto answer = inner->call;                         \
        EndForward();                                      \
        return answer;                                     \
    }                                                      \
    return abandoned;
#define FORWARD_VOID(call)                                 \
    if (DownloadCallback* inner = BeginForward()) {        \
        inner->call;                                       \
        EndForward();                                      \
    }

const char* MultiServerCallback::GetIfModifiedSince() { FORWARD_OR(GetIfModifiedSince(), nullptr) }
bool MultiServerCallback::WantsBody() { FORWARD_OR(WantsBody(), false) }
void MultiServerCallback::OnLastModified(const char* text) { FORWARD_VOID(OnLastModified(text)) }
void MultiServerCallback::OnContentLength(uint64_t length) { FORWARD_VOID(OnContentLength(length)) }
void MultiServerCallback::OnStatusCode(int32_t status) { FORWARD_VOID(OnStatusCode(status)) }
uint32_t MultiServerCallback::GetTimeout() { FORWARD_OR(GetTimeout(), kDefaultTimeoutMs) }
void MultiServerCallback::GetRange(int64_t* first, int64_t* last) {
    if (DownloadCallback* inner = BeginForward()) {
        inner->GetRange(first, last);
        EndForward();
        return;
    }
    *first = -1;
    *last = -1;
}
const char* MultiServerCallback::GetAuthorization() { FORWARD_OR(GetAuthorization(), nullptr) }
bool MultiServerCallback::IsCancelled() { FORWARD_OR(IsCancelled(), true) }
void MultiServerCallback::WaitForCompletion() { FORWARD_VOID(WaitForCompletion()) }
const char* MultiServerCallback::GetPostData() { FORWARD_OR(GetPostData(), nullptr) }
const char* MultiServerCallback::GetContentType() { FORWARD_OR(GetContentType(), nullptr) }
// The qualified call runs the base class's version; an unqualified one would call this override
// again without end.
const char* MultiServerCallback::GetMethod() {
    if (DownloadCallback* inner = BeginForward()) {
        const char* method = inner->GetMethod();
        EndForward();
        return method;
    }
    return DownloadCallback::GetMethod();
}
bool MultiServerCallback::UseDirectConnection() { FORWARD_OR(UseDirectConnection(), true) }
void MultiServerCallback::GetCookie(const char** name, const char** data) {
    if (DownloadCallback* inner = BeginForward()) {
        inner->GetCookie(name, data);
        EndForward();
        return;
    }
    *name = nullptr;
    *data = nullptr;
}
bool MultiServerCallback::DisableCookies() { FORWARD_OR(DisableCookies(), true) }

#undef FORWARD_OR
#undef FORWARD_VOID

}  // namespace Velmora::URL
