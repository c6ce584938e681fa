/*
 * Fetches byte ranges over pooled, pipelined HTTP/1.x connections and hands the body to the
 * caller's sink. A fetch is a shared record that moves from the name resolution queue to its
 * host's pending list, then to a connection's send list and receive list, until it ends. A
 * scheduler run, posted when the state changes, drops old connections, opens new ones and assigns
 * pending records; completion callbacks carry each exchange on from there. The hosts and queues
 * have no lock, so these steps belong on one thread, and cancel and shutdown requests are posted
 * to it.
 */
#include "qdl_dl2/fetcher/http_fetcher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/embedded_vector.h"
#include "qdl_base/source/base/environment.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/fetcher/chunked_decoder.h"
#include "qdl_dl2/fetcher/http_header.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/network.h"

// The level is given without its scope, and the arguments for the format follow the macro with <<.
#define FETCH_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

constexpr uint64_t kAll = FetchResource::kAll;
// Room asked for by one read of a response head. The read may also bring the start of the body or
// of later responses, which stays buffered.
constexpr size_t kHeadReadSize = 4096;
// The most one body read asks for; with a known end the read is cut to what is left of the body.
constexpr size_t kBodyReadSize = 65536;
// Decoded chunk data goes through a stack block of this size, so the sink gets a chunked body in
// pieces of at most 1024 bytes.
constexpr size_t kChunkBlockSize = 1024;

// The counters hold the last number given out. Adding one to the old value makes 1 the first ID,
// and 0 stays the value of a record that has none yet.
std::atomic<uint64_t> g_nextFetchId{0};
std::atomic<uint64_t> g_nextConnectionId{0};
// A statistics file that cannot be written is reported once per process, whichever network
// thread finds it first.
std::atomic<bool> g_statFileFailureReported{false};

// Signed, so that the difference of two times can be compared with the int64_t timeouts of the
// parameters.
int64_t Now() { return static_cast<int64_t>(SteadyClock::Now()); }

// URLs as they may appear in logs and statistics: never with their user information.
URL Loggable(const URL& url) { return URL(url, URL::URL_ALL & ~URL::URL_USER_INFO); }

std::string StatFileFromEnvironment() { return EnvironmentValue("DL2_HTTP_STAT_FILE"); }

// A negative duration is shown as zero; the cast alone would turn it into a huge unsigned one.
std::string DurationText(int64_t nanoseconds) {
    char buffer[kDurationTextSize];
    return FormatDuration(nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds), buffer);
}

// A URL without a scheme counts as plain HTTP.
bool IsHttps(const URL& url) { return url.GetScheme() && StrCaseCmp(url.GetScheme(), "https") == 0; }

// Two missing texts are equal and a missing one differs from a present one, so StrCaseCmp is
// reached with two real strings.
bool SameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return StrCaseCmp(a, b) == 0;
}

}  // namespace

// The environment is read each time parameters are made, and the creator can still replace or
// clear statFile before it makes the fetcher.
HTTPFetcherParams::HTTPFetcherParams() : statFile(StatFileFromEnvironment()) {}

// Failures of the connection itself share one code, and errors not listed become
// FETCH_ERR_FAILURE. SendMore depends on the mapping too: when it gets no action it reports
// NET_ERR_INSUFFICIENT_CAPACITY, and the fetch ends with FETCH_ERR_NETWORK.
FetchError FetchErrorFromNetError(NetError error) {
    switch (error) {
        case NET_OK: return FETCH_OK;
        case NET_CANCELED: return FETCH_CANCELED;
        case NET_ERR_NOT_CONNECTED:
        case NET_ERR_INSUFFICIENT_CAPACITY:
        case NET_ERR_ACCESS_DENIED:
        case NET_ERR_CONNECTION_REFUSED:
        case NET_ERR_CONNECTION_RESET:
        case NET_ERR_CONNECTION_ABORTED:
        case NET_ERR_CONNECTION_TIMED_OUT:
        case NET_ERR_UNREACHABLE: return FETCH_ERR_NETWORK;
        case NET_ERR_PROTOCOL: return FETCH_ERR_PROTOCOL;
        default: return FETCH_ERR_FAILURE;
    }
}

class HTTPFetcherImpl;
struct HTTPFetcherHost;
struct HTTPFetcherConnection;
struct HTTPFetcherRequest;
// Shared, because a list and the callbacks of running operations can hold the same record at once.
// A record taken off its list lives until the last callback lets go.
typedef std::shared_ptr<HTTPFetcherRequest> RequestPtr;

// Owns every live fetch record: records are linked here and unlinked by their deleter, from
// whichever thread drops the last reference.
class HTTPFetcherRequestContainer : public vmr::atomic_ref_count_base<HTTPFetcherRequestContainer> {
public:
    void Link(HTTPFetcherRequest* record);
    void Unlink(HTTPFetcherRequest* record);
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    // Guards the head, the count and also the prev and next links inside the records.
    std::mutex m_mutex;
    HTTPFetcherRequest* m_head = nullptr;
    size_t m_count = 0;
};

// One fetch, from the call of Fetch until the last reference goes. It waits in the resolve queue,
// in a host's pending list, or in the send or receive list of a connection, and connection is set
// for the last two. As the connection's list refers back to the record, that cycle has to be
// broken whenever the record leaves the connection.
struct HTTPFetcherRequest {
    // Held by the record so that its deleter can unlink it even after the fetcher has gone.
    vmr::intrusive_ptr<HTTPFetcherRequestContainer> container;
    HTTPFetcherRequest* prev = nullptr;
    HTTPFetcherRequest* next = nullptr;

    uint64_t id = 0;
    std::weak_ptr<HTTPFetcherImpl> fetcher;
    FetchRequest request;
    // The URL before the cache-busting query, so a re-sent request merges it once.
    URL baseUrl;
    // One reference is taken in Fetch and given back by the destructor, not by End, so the sink
    // outlives the callbacks that still hold the record.
    FetchSink* sink = nullptr;
    // A redirect can be followed only while this is false, since the sink gets Begin at most once.
    bool sinkBeginCalled = false;
    // Makes Finish act once; a record with this set may still be held by a callback or wait for
    // its look-up to complete.
    bool sinkEndCalled = false;
    // Tells a send or receive step already under way that its result no longer matters.
    bool canceled = false;
    FetchError* callerError = nullptr;
    Action completion;
    // The code of an error status, delivered by End once the body is read.
    FetchError error = FETCH_OK;
    vmr::intrusive_ptr<HTTPFetcherConnection> connection;

    // The response.
    uint32_t status = 0;
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    bool closeConnection = false;
    // The body is still read but not handed to the sink, which leaves the connection at the start
    // of the next response.
    bool skipBody = false;
    // Null for a body measured by its length; otherwise the decoder alone decides where the body
    // ends.
    std::unique_ptr<Coder> decoder;
    // False until the head has been processed. After that contentOffset is the resource offset of
    // the next body byte and contentEnd the one after the last, or kAll while the end is unknown.
    bool contentSet = false;
    uint64_t contentOffset = 0;
    uint64_t contentEnd = 0;

    // The redirect target (invalid URL: none) and the redirects followed.
    FetchResource redirect;
    uint32_t redirectCount = 0;

    ~HTTPFetcherRequest() {
        if (sink) sink->DropRef();
    }

    // Makes the record ready to be sent again. The redirect count stays, so that it bounds the
    // whole chain. error needs no reset: it is set while the record's own response is being read,
    // and such a record is not put back in a pending list.
    void ResetResponse() {
        status = versionMajor = versionMinor = 0;
        closeConnection = skipBody = contentSet = false;
        decoder.reset();
        contentOffset = contentEnd = 0;
    }
    // Bytes still expected of this request (at least 1; all ones up to the end).
    uint64_t Remaining() const {
        // Before the head arrives the requested size is the estimate. With offset 250 and end 400
        // the result is 150; with nothing left it is 1, so a request still on the connection keeps
        // a weight in Usable.
        uint64_t remaining = request.resource.size;
        if (contentSet) remaining = contentEnd == kAll ? kAll : contentEnd - contentOffset;
        return std::max<uint64_t>(remaining, 1);
    }
};

void HTTPFetcherRequestContainer::Link(HTTPFetcherRequest* record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    record->next = m_head;
    if (m_head) m_head->prev = record;
    m_head = record;
    ++m_count;
}

void HTTPFetcherRequestContainer::Unlink(HTTPFetcherRequest* record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a predecessor the record is the head itself, so the head moves on.
    if (record->prev) record->prev->next = record->next;
    else m_head = record->next;
    if (record->next) record->next->prev = record->prev;
    --m_count;
}

// One connection with its pipeline. Requests are written one after another from the front of
// m_sendList and move to m_recvList once sent; responses arrive in the same order, so the front of
// m_recvList owns the next bytes in the receive buffer. Callbacks of running operations hold
// references, so the object can outlive its place in the host.
struct HTTPFetcherConnection : vmr::atomic_ref_count_base<HTTPFetcherConnection> {
    // Not counted. It is null once the host has removed the connection or is gone, so it has to be
    // tested before use.
    HTTPFetcherHost* host = nullptr;
    NetAddress address;
    std::weak_ptr<HTTPFetcherImpl> fetcher;
    std::shared_ptr<NetworkConnection> m_conn;
    std::deque<RequestPtr> m_sendList;
    std::deque<RequestPtr> m_recvList;
    // Holds one request head at a time, that of the front of m_sendList; m_sendOffset counts the
    // bytes already written.
    vmr::embedded_vector<char, 2048> m_sendBuffer;
    size_t m_sendOffset = 0;
    // Received bytes: [m_recvStart, m_recvEnd) not yet consumed; the vector's size is the room.
    vmr::embedded_vector<char, 2048> m_recvBuffer;
    size_t m_recvStart = 0;
    size_t m_recvEnd = 0;
    // Set on connecting and on each successful send or receive; the reuse timeout counts from
    // here.
    int64_t lastActivity = 0;
    // True from the start of Connect until its callback. In this state the connection takes no
    // requests, yet does not count as idle.
    bool m_connecting = false;
    bool m_established = false;
    // The connect was ended by the connect timeout: its cancellation is a time-out.
    bool m_connectTimedOut = false;
    int64_t connectStart = 0;
    // Once set it stays set: no new request is assigned, and the scheduler drops the connection
    // when its lists are empty.
    bool m_closing = false;
    uint64_t id = g_nextConnectionId.fetch_add(1) + 1;

    size_t Buffered() const { return m_recvEnd - m_recvStart; }
    const char* BufferedData() const { return m_recvBuffer.data() + m_recvStart; }
    // Room for n more bytes after the unconsumed ones.
    char* Reserve(size_t n) {
        // Moves the unconsumed bytes to the front before growing. With start 300, end 500 and n
        // 4096 the 200 bytes move to 0, the vector holds at least 4296 and the result points at
        // 200. Earlier pointers into the buffer are void after this, and a running read writes
        // through the returned one, so nothing may call this again until that read has ended.
        if (m_recvStart > 0) {
            std::memmove(m_recvBuffer.data(), m_recvBuffer.data() + m_recvStart, Buffered());
            m_recvEnd -= m_recvStart;
            m_recvStart = 0;
        }
        if (m_recvBuffer.size() < m_recvEnd + n) m_recvBuffer.resize(m_recvEnd + n);
        return m_recvBuffer.data() + m_recvEnd;
    }
    void Commit(size_t n) { m_recvEnd += n; }
    void Consume(size_t n) {
        m_recvStart += n;
        // An emptied buffer starts again at zero, which spares Reserve the move.
        if (m_recvStart == m_recvEnd) m_recvStart = m_recvEnd = 0;
    }
    // Discards the newest bytes, so those at the front keep their offsets.
    void DropEnd(size_t n) {
        m_recvEnd -= n;
        if (m_recvStart == m_recvEnd) m_recvStart = m_recvEnd = 0;
    }
    // A connection that is still connecting has empty lists too, but must not be cleaned up as
    // idle.
    bool Idle() const { return m_sendList.empty() && m_recvList.empty() && !m_connecting; }
    size_t UseCount() const { return m_sendList.size() + m_recvList.size(); }
    bool Usable(const HTTPFetcherParams& params) const {
        if (m_closing || m_connecting || !m_established) return false;
        // The limit is what the connection may already hold: with 3, a fourth request is still
        // taken and a fifth has to wait.
        if (UseCount() > params.maxPipelineRequests) return false;
        uint64_t outstanding = 0;
        for (const auto* list : {&m_sendList, &m_recvList}) {
            for (const RequestPtr& record : *list) {
                const uint64_t remaining = record->Remaining();
                // A body without a known end would hold up whatever is queued behind it for an
                // unknown time, so nothing is queued there.
                if (remaining == kAll) return false;
                outstanding += remaining;
                // With 4096 allowed, requests of 3000 and 1000 bytes leave the connection open to
                // another one, while 3000 and 1200 do not.
                if (outstanding > params.maxPipelineBytes) return false;
            }
        }
        return true;
    }
};

// One server or proxy address with its connections and the requests that wait for it. Plain HTTP
// requests for several names on one address share it. It stays until shutdown or the end of the
// fetcher, so its counters cover that whole time.
struct HTTPFetcherHost : vmr::atomic_ref_count_base<HTTPFetcherHost> {
    NetAddress address;
    // Only the host component of the URL that made the record: the name connections are made for.
    URL hostUrl;
    bool proxy = false;
    // TLS hosts are told apart by name too: a connection verified for one name serves only it.
    bool tls = false;
    std::vector<vmr::intrusive_ptr<HTTPFetcherConnection>> connections;
    // In order of arrival; requests taken back from a connection are added at the end.
    std::deque<RequestPtr> pending;
    // Attempts made while the host had no connection at all; ConnectFailed compares the number
    // with maxConnectAttempts.
    uint32_t connectAttempts = 0;
    // Filled by CountStatus; a 404 goes to num404 and not to num4xx.
    uint32_t num3xx = 0;
    uint32_t num4xx = 0;
    uint32_t num404 = 0;
    uint32_t num5xx = 0;

    ~HTTPFetcherHost() override {
        char text[kNetAddressTextSize];
        FormatNetAddress(address, text, sizeof text);
        // The counters are reported once, when the host goes.
        Diag::AnalyticMessage(Diag::LEVEL_INFO, "qdl_downloader", __FILE__, __LINE__,
                              "|summary=performance%s%s%s%s%s")
            << Diag::Field("hostip", static_cast<const char*>(text)) << Diag::Field("num3xx", num3xx)
            << Diag::Field("num4xx", num4xx) << Diag::Field("num404", num404) << Diag::Field("num5xx", num5xx);
        // A callback may still hold a connection, whose plain pointer would otherwise lead to the
        // destroyed host.
        for (auto& connection : connections) connection->host = nullptr;
    }

    // The first one that fits is taken, so earlier connections fill up before later ones are used.
    HTTPFetcherConnection* UsableConnection(const HTTPFetcherParams& params) const {
        for (const auto& connection : connections)
            if (connection->Usable(params)) return connection.Get();
        return nullptr;
    }
    // While one connect is running the scheduler starts no second one for the same host.
    bool HasConnecting() const {
        for (const auto& connection : connections)
            if (connection->m_connecting) return true;
        return false;
    }
    void Remove(HTTPFetcherConnection* connection) {
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->Get() != connection) continue;
            // The pointer is cleared before the erase, which may drop the last reference and
            // destroy the connection. A caller that goes on using the connection must hold its own
            // reference.
            connection->host = nullptr;
            connections.erase(it);
            return;
        }
    }
};

// Holds the state and the steps behind the HTTPFetcher front end. Posted steps and callbacks refer
// to it weakly and lock it when they run, so work under way does not keep it alive.
class HTTPFetcherImpl : public std::enable_shared_from_this<HTTPFetcherImpl> {
public:
    HTTPFetcherImpl(const HTTPFetcherParams& params)
        : m_params(params),
          m_fetchActions(new ActionFreeList<4>()),
          m_sendActions(new ActionFreeList<4>()),
          m_headerActions(new ActionFreeList<4>()),
          m_bodyActions(new ActionFreeList<4>()),
          m_notifyActions(new ActionFreeList<2>()),
          m_container(new HTTPFetcherRequestContainer()) {
        // Without a network m_network stays null, which the methods that post work test for.
        if (params.network) m_network = params.network->shared_from_this();
    }
    ~HTTPFetcherImpl() {
        // Records still held end without End. A record and its connection refer to each other:
        // the lists let go first.
        m_resolveQueue.clear();
        for (const auto& host : m_hosts) {
            for (const auto& connection : host->connections) {
                for (auto* list : {&connection->m_sendList, &connection->m_recvList}) {
                    for (const RequestPtr& record : *list) record->connection = nullptr;
                    list->clear();
                }
            }
        }
        m_hosts.clear();
    }

    void Init();
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion);
    void PostCancel(uint64_t id);
    bool PostShutdown(Action&& completion);
    const HTTPFetcherParams& Params() const { return m_params; }
    size_t LiveRequests() { return m_container->Count(); }
    uint64_t Iterations() const { return m_iterations; }
    void SetOwner(const std::shared_ptr<HTTPFetcher>& owner) { m_owner = owner; }

private:
    // The periodic job. Each run schedules a copy of itself, and the chain ends when the fetcher
    // is gone.
    struct UpdateFunctor {
        std::weak_ptr<HTTPFetcherImpl> fetcher;
        int64_t period;
        void operator()();
    };

    void CheckThread();
    void Accept(const RequestPtr& record);
    void AddToHost(const RequestPtr& record);
    void StartResolve();
    void OnResolved(const std::weak_ptr<HTTPFetcherRequest>& weak, NetError error, const ResolvedAddressList& list);
    void Notify();
    void RunScheduler();
    void ManageConnections(int64_t now);
    void AssignRequests();
    void StartConnect(HTTPFetcherHost* host, const vmr::intrusive_ptr<HTTPFetcherConnection>& connection);
    void OnConnected(const vmr::intrusive_ptr<HTTPFetcherConnection>& connection, NetError error);
    void ConnectFailed(HTTPFetcherConnection* connection, NetError error);
    void Update();
    void Cancel(uint64_t id);
    void CancelRecord(const RequestPtr& record);
    bool CancelOnConnection(HTTPFetcherConnection* connection, uint64_t id);
    void Shutdown();

    // Ending a fetch: the caller's code, End once, the completion once.
    void Finish(const RequestPtr& record, FetchError code);
    void Fail(const RequestPtr& record, FetchError code);

    // Connection moves.
    void Requeue(HTTPFetcherConnection* connection, std::deque<RequestPtr>& list, size_t from);
    void ClearConnection(const RequestPtr& record, bool close);
    void CloseConnection(HTTPFetcherConnection* connection);
    void HeaderSent(const RequestPtr& record);
    void ResponseComplete(const RequestPtr& record);
    void SendFailed(const RequestPtr& record);
    void ReceiveFailed(const RequestPtr& record);
    void MakeExclusive(HTTPFetcherConnection* connection, const RequestPtr& record);

    // The exchange.
    void BuildAndSend(const RequestPtr& record);
    void SendMore(const RequestPtr& record);
    void OnSent(const RequestPtr& record, NetError error, size_t count);
    void ReceiveHeader(const RequestPtr& record, bool forceRead);
    void OnHeaderReceived(const RequestPtr& record, NetError error, size_t count, size_t asked);
    void ProcessHeader(const RequestPtr& record, size_t headerLength);
    void ReceiveBody(const RequestPtr& record);
    void OnBodyReceived(const RequestPtr& record, NetError error, size_t count, size_t asked);
    // False when the record ended.
    bool ProcessBuffered(const RequestPtr& record);
    void BodyComplete(const RequestPtr& record, NetError error);
    void ReceiveFailure(const RequestPtr& record, FetchError code);
    bool IsFrontOf(const RequestPtr& record, bool sendList) const;
    // Whether a step of the record's exchange goes on: a canceled record is finished here, one that
    // is no longer first on its connection's list is left to where it went; each logs its text.
    bool StepMayGoOn(const RequestPtr& record, bool sendList, const char* canceledText, const char* movedText);

    // Redirects, counters and the statistics file.
    void DetermineRedirect(const RequestPtr& record, const HTTPResponseHeader& header);
    void FollowRedirect(const RequestPtr& record);
    void CountStatus(HTTPFetcherConnection* connection, uint32_t status);
    void Truncated(const RequestPtr& record, HTTPFetcherConnection* connection);
    void WriteStatFile();
    void DumpRequest(std::string& out, const HTTPFetcherRequest& record, const char* indent, int64_t now) const;
    void DumpConnection(std::string& out, const HTTPFetcherConnection& connection, int64_t now) const;

    HTTPFetcherParams m_params;
    vmr::intrusive_ptr<ActionFreeList<4>> m_fetchActions;
    vmr::intrusive_ptr<ActionFreeList<4>> m_sendActions;
    vmr::intrusive_ptr<ActionFreeList<4>> m_headerActions;
    vmr::intrusive_ptr<ActionFreeList<4>> m_bodyActions;
    vmr::intrusive_ptr<ActionFreeList<2>> m_notifyActions;
    vmr::intrusive_ptr<HTTPFetcherRequestContainer> m_container;
    std::shared_ptr<Network> m_network;
    // Weak, as the owner holds this object. Once it has expired, Notify posts no more scheduler
    // runs.
    std::weak_ptr<HTTPFetcher> m_owner;
    // Look-ups run one at a time, and the front record is the one being looked up.
    std::deque<RequestPtr> m_resolveQueue;
    std::vector<vmr::intrusive_ptr<HTTPFetcherHost>> m_hosts;
    // Set while a scheduler run is posted and has not begun, so that several changes lead to one
    // run.
    bool m_schedulerPosted = false;
    uint64_t m_iterations = 0;
    std::thread::id m_dispatcherThreadId;
};

// ---- interface ---------------------------------------------------------------------------------

void HTTPFetcherImpl::CheckThread() {
    // Until the first scheduler run the thread is not known, and the check lets a caller on any
    // thread pass.
    QDL_CHECK(m_dispatcherThreadId == std::thread::id() || std::this_thread::get_id() == m_dispatcherThreadId);
}

void HTTPFetcherImpl::Init() {
    FETCH_LOG(LEVEL_NOISE, "HTTP: initializing periodic update");
    if (!m_network) return;
    // Posted and not called here, so the first update runs on the dispatcher. This is apart from
    // the constructor because weak_from_this gives an empty pointer until a shared_ptr owns the
    // object.
    m_network->GetDispatcher()->Post(MakeAction(UpdateFunctor{weak_from_this(), m_params.updateInterval}));
}

void HTTPFetcherImpl::UpdateFunctor::operator()() {
    // The lock keeps the fetcher alive for the length of this run and no longer.
    std::shared_ptr<HTTPFetcherImpl> self = fetcher.lock();
    if (!self) return;
    self->Update();
    if (!self->m_network) return;
    // The next time is counted from the end of this update, so a slow one moves the later ones
    // back instead of piling them up.
    const int64_t due = Now() + period;
    self->m_network->GetTimerService()->Schedule(&due, MakeAction(UpdateFunctor{fetcher, period}));
}

// Builds the record, tells the sink its ID and posts the rest. Init is called here with the
// caller's own request, because the record keeps just the four base fields; the later sink calls
// come from Accept and the steps that follow it.
uint64_t HTTPFetcherImpl::Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion) {
    CheckThread();
    const uint64_t id = g_nextFetchId.fetch_add(1) + 1;
    HTTPFetcherRequest* raw = new HTTPFetcherRequest();
    raw->container = m_container;
    m_container->Link(raw);
    // Unlinking comes before the delete, since the neighbours in the list would otherwise point at
    // a freed record. The deleter runs on whichever thread drops the last reference, hence the
    // container's mutex.
    RequestPtr record(raw, [](HTTPFetcherRequest* r) {
        vmr::intrusive_ptr<HTTPFetcherRequestContainer> container = r->container;
        container->Unlink(r);
        delete r;
    });
    record->id = id;
    record->fetcher = weak_from_this();
    record->request.type = request.type;
    record->request.resource = request.resource;
    record->request.priority = request.priority;
    record->request.flags = request.flags;
    record->baseUrl = request.resource.url;
    // The reference comes first, so the sink is already held when its Init runs.
    sink->AddRef();
    record->sink = sink;
    record->callerError = &error;
    record->completion = std::move(completion);
    sink->Init(id, request);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    if (m_network) {
        // The record is captured strongly and the fetcher weakly: if the fetcher goes first, the
        // callback just lets the record go.
        m_network->GetDispatcher()->Post(MakeAction(m_fetchActions.Get(), [weak, record] {
            if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->Accept(record);
        }));
    }
    return id;
}

void HTTPFetcherImpl::PostCancel(uint64_t id) {
    if (!m_network) return;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // Cancel may come from another thread, so just the ID crosses over and the lists are searched
    // on the network thread.
    m_network->GetDispatcher()->Post(MakeAction([weak, id] {
        if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->Cancel(id);
    }));
}

bool HTTPFetcherImpl::PostShutdown(Action&& completion) {
    FETCH_LOG(LEVEL_INFO, "HTTP: shutdown requested");
    if (!m_network) return false;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    return m_network->GetDispatcher()->Post(MakeAction([weak, done = std::move(completion)]() mutable {
        if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->Shutdown();
        done.Invoke();
    }));
}

void HTTPFetcherImpl::Finish(const RequestPtr& record, FetchError code) {
    // Several paths may end the same record, such as a cancel followed by the callback of the read
    // it interrupted; the first one counts. The flag is set before the callbacks, so a call back
    // into the fetcher from End finds the fetch already ended. The caller's code is written before
    // End, and the completion runs last, moved out of the record first.
    if (record->sinkEndCalled) return;
    record->sinkEndCalled = true;
    if (record->callerError) *record->callerError = code;
    record->sink->End(record->id, code);
    Action completion = std::move(record->completion);
    completion.Invoke();
}

void HTTPFetcherImpl::Fail(const RequestPtr& record, FetchError code) {
    FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: failed (%s)") << record->id << GetFetchErrorName(code);
    Finish(record, code);
}

// ---- hosts, resolution and the scheduler -------------------------------------------------------

void HTTPFetcherImpl::Accept(const RequestPtr& record) {
    CheckThread();
    // Reached from Fetch and again from FollowRedirect; a fetch that has ended in the meantime
    // goes no further.
    if (record->canceled || record->sinkEndCalled) return;
    if (record->request.resource.address.family == NET_ADDR_NONE) {
        m_resolveQueue.push_back(record);
        // With more than one record queued a look-up is already running, and its OnResolved starts
        // the next.
        if (m_resolveQueue.size() == 1) StartResolve();
        return;
    }
    AddToHost(record);
}

// Finds the host record or makes one, then queues the request there. Plain requests are matched by
// address alone. TLS ones also need the same name and the same use of a proxy, so two HTTPS names
// on one address get two hosts, and through a proxy the port must match as well.
void HTTPFetcherImpl::AddToHost(const RequestPtr& record) {
    const FetchResource& resource = record->request.resource;
    const bool tls = IsHttps(resource.url);
    const bool proxy = (record->request.flags & FETCH_FLAG_PROXY) != 0;
    HTTPFetcherHost* host = nullptr;
    for (const auto& candidate : m_hosts) {
        if (candidate->address != resource.address || candidate->tls != tls) continue;
        if (tls && !SameText(candidate->hostUrl.GetHost(), resource.url.GetHost())) continue;
        // A tunnel through a proxy leads to one origin port only.
        if (tls && (candidate->proxy != proxy || (proxy && candidate->hostUrl.GetPort() != resource.url.GetPort())))
            continue;
        host = candidate.Get();
        break;
    }
    if (!host) {
        vmr::intrusive_ptr<HTTPFetcherHost> created(new HTTPFetcherHost());
        created->address = resource.address;
        // Only a tunnel needs the port, for the comparison above and for the target of its
        // CONNECT.
        created->hostUrl = URL(resource.url, tls && proxy ? URL::URL_HOST | URL::URL_PORT : URL::URL_HOST);
        created->proxy = proxy;
        created->tls = tls;
        m_hosts.push_back(created);
        host = created.Get();
    }
    host->pending.push_back(record);
    Notify();
}

void HTTPFetcherImpl::StartResolve() {
    // Goes on until one look-up has started or the queue is empty, so a record that cannot be
    // looked up does not hold up those behind it.
    while (!m_resolveQueue.empty()) {
        RequestPtr record = m_resolveQueue.front();
        const URL& url = record->request.resource.url;
        if (!url.GetHost() || url.GetHost()[0] == '\0') {
            m_resolveQueue.pop_front();
            Fail(record, FETCH_ERR_INVALID_ARGUMENT);
            Notify();
            continue;
        }
        ResolveRequest query;
        query.host = url.GetHost();
        // Port 0 takes the service name of the scheme, and 443 is https under either scheme. A
        // port such as 8080 goes as its digits.
        const unsigned port = url.GetPort();
        if (port == 0 || port == 80) query.service = IsHttps(url) ? "https" : "http";
        else if (port == 443) query.service = "https";
        else query.service = std::to_string(port);
        FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: issuing name resolution request for host '%s', service '%s'")
            << record->id << query.host.c_str() << query.service.c_str();
        // Weak, since the queue holds the record: a shutdown that empties the queue need not wait
        // for the look-up.
        std::weak_ptr<HTTPFetcherRequest> weakRecord = record;
        std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
        auto done = [weak, weakRecord](NetError error, const ResolvedAddressList& list) {
            if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->OnResolved(weakRecord, error, list);
        };
        // The addresses and the error live in the functor that the action owns. results points
        // there, so Resolve can fill them in before the callback reads them.
        typedef detail::ResolveFn<decltype(done), ResolvedAddressList> Fn;
        Fn* results = nullptr;
        Action action = MakeAction(Fn{.fn = std::move(done)}, &results);
        // Without an action the look-up could not report back, so the fetch fails here and the
        // loop takes the next record.
        if (!m_network || !action) {
            m_resolveQueue.pop_front();
            Fail(record, FETCH_ERR_NAME);
            continue;
        }
        m_network->GetResolver()->Resolve(query, &results->addresses, &results->error, std::move(action));
        return;
    }
}

void HTTPFetcherImpl::OnResolved(const std::weak_ptr<HTTPFetcherRequest>& weak, NetError error,
                                 const ResolvedAddressList& list) {
    RequestPtr record = weak.lock();
    if (!record) return;
    // Noted first, because failing the record runs the caller's code, which may change the queue.
    // A record that is no longer in the queue starts no further look-up.
    const bool wasFront = !m_resolveQueue.empty() && m_resolveQueue.front() == record;
    bool resolved = false;
    // A canceled fetch has had its End already and is just taken off the queue below.
    if (record->canceled || record->sinkEndCalled) {
    } else if (error != NET_OK) {
        FETCH_LOG(LEVEL_ERROR, "HTTP: name resolution failed for '%s': %s")
            << Loggable(record->request.resource.url) << NetErrorName(error);
        Fail(record, FETCH_ERR_NAME);
    } else if (list.empty()) {
        FETCH_LOG(LEVEL_ERROR, "HTTP: name resolution found no address for '%s'") << Loggable(record->request.resource.url);
        Fail(record, FETCH_ERR_NAME);
    } else {
        // The first address is used; the rest of the list is not tried.
        record->request.resource.address = list.front().address;
        resolved = true;
        FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: name resolution complete, using address %s")
            << record->id << record->request.resource.address;
    }
    // The record leaves the queue before AddToHost, so that it is in one place at a time. The next
    // look-up starts last, with the new front of the queue.
    auto it = std::find(m_resolveQueue.begin(), m_resolveQueue.end(), record);
    if (it != m_resolveQueue.end()) m_resolveQueue.erase(it);
    if (resolved) AddToHost(record);
    else Notify();
    if (wasFront) StartResolve();
}

void HTTPFetcherImpl::Notify() {
    // One posted run serves the changes made before it starts, so further calls until then do
    // nothing.
    if (m_schedulerPosted) {
        FETCH_LOG(LEVEL_NOISE, "HTTP: notification: scheduler already posted");
        return;
    }
    if (m_owner.expired()) {
        FETCH_LOG(LEVEL_WARNING, "HTTP fetcher notification dropped, shutting down");
        return;
    }
    if (!m_network) return;
    m_schedulerPosted = true;
    FETCH_LOG(LEVEL_NOISE, "HTTP: notification: posting scheduler");
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // A refused post clears the flag again; otherwise no later call would post a run.
    if (!m_network->GetDispatcher()->Post(MakeAction(m_notifyActions.Get(), [weak] {
            if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->RunScheduler();
        })))
        m_schedulerPosted = false;
}

// One pass over the hosts, connections first and requests second. A connection opened here becomes
// usable when OnConnected has marked it, and that call posts the run which gives it requests.
void HTTPFetcherImpl::RunScheduler() {
    // Cleared before the work, so a change made during this run leads to another one.
    m_schedulerPosted = false;
    FETCH_LOG(LEVEL_NOISE, "HTTP: scheduler");
    if (m_dispatcherThreadId == std::thread::id()) m_dispatcherThreadId = std::this_thread::get_id();
    CheckThread();
    ManageConnections(Now());
    AssignRequests();
    ++m_iterations;
    WriteStatFile();
    FETCH_LOG(LEVEL_NOISE, "HTTP: scheduler done");
}

// Decides which connections go and which hosts get a new one, in four steps: drop idle connections
// that are closing or too old, give up idle ones of hosts with nothing pending, choose the hosts
// that need a connection, and connect to them.
void HTTPFetcherImpl::ManageConnections(int64_t now) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: scheduler: cleaning connections");
    int closing = 0, timedOut = 0, scheduling = 0;
    for (const auto& host : m_hosts) {
        for (size_t i = 0; i < host->connections.size();) {
            HTTPFetcherConnection* connection = host->connections[i].Get();
            if (!connection->Idle()) {
                ++i;
                continue;
            }
            if (connection->m_closing) {
                FETCH_LOG(LEVEL_NOISE, "HTTP: dropping connection ID %d (closing)") << connection->id;
                ++closing;
                // Removing erases entry i, so the index stays and the next connection moves into
                // its place.
                host->Remove(connection);
                continue;
            }
            const int64_t idle = now - connection->lastActivity;
            if (idle > m_params.reuseTimeout) {
                FETCH_LOG(LEVEL_NOISE, "HTTP: dropping connection ID %d (reuse timeout, idle for %s)")
                    << connection->id << DurationText(idle).c_str();
                ++timedOut;
                host->Remove(connection);
                continue;
            }
            ++i;
        }
    }
    // Counts the hosts with pending requests and no connection that could serve them now or soon.
    // This is how many idle connections of other hosts may be given up.
    size_t inNeed = 0;
    for (const auto& host : m_hosts)
        if (!host->pending.empty() && !host->UsableConnection(m_params) && !host->HasConnecting()) ++inNeed;
    size_t available = 0;
    size_t droppedForScheduling = 0;
    // Hosts with pending requests keep their connections here and are left out of available. With
    // 3 hosts in need and 5 idle connections elsewhere, 3 are dropped and the 2 that stay count
    // toward maxConnections below.
    for (const auto& host : m_hosts) {
        if (!host->pending.empty()) continue;
        for (size_t i = 0; i < host->connections.size() && droppedForScheduling < inNeed;) {
            HTTPFetcherConnection* connection = host->connections[i].Get();
            if (!connection->Idle()) {
                ++i;
                continue;
            }
            FETCH_LOG(LEVEL_NOISE, "HTTP: dropping idle connection ID %d (free connections needed for scheduling)")
                << connection->id;
            host->Remove(connection);
            ++droppedForScheduling;
            ++scheduling;
        }
        available += host->connections.size();
    }
    FETCH_LOG(LEVEL_NOISE,
              "HTTP: scheduler: %d connections dropped (%d timeout, %d closing, %d scheduling), %d connections available")
        << (timedOut + closing + scheduling) << timedOut << closing << scheduling << available;

    std::vector<HTTPFetcherHost*> chosen;
    auto isChosen = [&](HTTPFetcherHost* host) { return std::find(chosen.begin(), chosen.end(), host) != chosen.end(); };
    for (const auto& host : m_hosts) {
        if (host->UsableConnection(m_params) || host->HasConnecting()) continue;
        // One request with a priority above 0 is enough to choose the host, before the others and
        // regardless of both limits.
        bool priority = false;
        for (const RequestPtr& record : host->pending) priority |= record->request.priority > 0;
        if (!priority) continue;
        FETCH_LOG(LEVEL_NOISE, "HTTP: scheduler: new connection for host %s (priority)") << host->address;
        chosen.push_back(host.Get());
    }
    // Fills up to maxConnections, with one new connection per host and run. With 1 host chosen and
    // 3 connections available, a limit of 10 leaves room for 6 more.
    while (chosen.size() + available < m_params.maxConnections) {
        HTTPFetcherHost* best = nullptr;
        for (const auto& host : m_hosts) {
            if (isChosen(host.Get())) continue;
            // Picks the longest pending list. On a tie the earlier host stays, and a host with
            // nothing pending is not picked, as 0 is not above 0.
            if (host->pending.size() <= (best ? best->pending.size() : 0)) continue;
            // A proxy stands for many origins, so it gets the overall limit instead of the
            // per-host one.
            const uint32_t limit = host->proxy ? m_params.maxConnections : m_params.maxConnectionsPerHost;
            if (host->connections.size() >= limit) continue;
            if (host->UsableConnection(m_params) || host->HasConnecting()) continue;
            best = host.Get();
        }
        if (!best) break;
        FETCH_LOG(LEVEL_NOISE, "HTTP: scheduler: new connection for host %s") << best->address;
        chosen.push_back(best);
    }
    for (HTTPFetcherHost* host : chosen) {
        // Looks at the connections before this one is added. A host without any counts up, so two
        // failures in a row take it from 0 to 2, while a host that has another connection starts
        // again from 0.
        host->connectAttempts = host->connections.empty() ? host->connectAttempts + 1 : 0;
        vmr::intrusive_ptr<HTTPFetcherConnection> connection(new HTTPFetcherConnection());
        connection->host = host;
        connection->address = host->address;
        connection->fetcher = weak_from_this();
        // Listed before StartConnect, which may fail at once and then takes the connection off the
        // host through ConnectFailed. The local reference keeps the object until the loop goes on.
        host->connections.push_back(connection);
        StartConnect(host, connection);
    }
}

void HTTPFetcherImpl::AssignRequests() {
    for (const auto& hostRef : m_hosts) {
        HTTPFetcherHost* host = hostRef.Get();
        if (!host->pending.empty()) {
            FETCH_LOG(LEVEL_NOISE, "scheduler: %d pending requests for host %s (%d connections)")
                << host->pending.size() << host->address << host->connections.size();
        }
        // The connection is chosen anew for each request, since the one just assigned adds to the
        // count and the outstanding bytes of its connection.
        while (!host->pending.empty()) {
            HTTPFetcherConnection* connection = host->UsableConnection(m_params);
            if (!connection) break;
            RequestPtr record = host->pending.front();
            host->pending.pop_front();
            FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: setting connection ID %d") << record->id << connection->id;
            record->connection = connection;
            connection->m_sendList.push_back(record);
            // The first request on the list starts the sending; one behind it is sent by
            // HeaderSent when its turn comes.
            if (connection->m_sendList.size() == 1) BuildAndSend(record);
        }
    }
}

void HTTPFetcherImpl::StartConnect(HTTPFetcherHost* host, const vmr::intrusive_ptr<HTTPFetcherConnection>& connection) {
    if (!m_network) return;
    const char* name = host->hostUrl.GetHost() ? host->hostUrl.GetHost() : "";
    NetError created;
    if (host->tls && host->proxy) {
        // HTTPS through a proxy: a CONNECT tunnel to the origin, then TLS with the origin's name.
        const unsigned port = host->hostUrl.GetPort() != 0 ? host->hostUrl.GetPort() : 443;
        // A name with a colon is an IPv6 literal and needs brackets, or the colon before the port
        // could not be told from those in the address. A name that already has them is left alone.
        const bool literal6 = std::strchr(name, ':') != nullptr && name[0] != '[';
        const std::string authority =
            (literal6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + std::to_string(port);
        created = m_network->CreateTunnelConnection(&connection->m_conn, connection->address, name, authority);
    } else {
        created = m_network->CreateConnection(&connection->m_conn, connection->address, name);
    }
    // No callback will come from a connection that was not made, so the failure is handled here.
    if (created != NET_OK) {
        ConnectFailed(connection.Get(), created);
        return;
    }
    FETCH_LOG(LEVEL_NOISE, "HTTP: connecting to %s") << connection->address;
    // Both are set before Connect is called, since its callback resets them.
    connection->m_connecting = true;
    connection->connectStart = Now();
    detail::ConnectFn<std::function<void(NetError)>>* results = nullptr;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // The callback holds the connection itself, as the host may drop it before the connect ends.
    vmr::intrusive_ptr<HTTPFetcherConnection> held = connection;
    Action action = detail::MakeResultAction<detail::ConnectFn>(
        std::function<void(NetError)>([weak, held](NetError error) {
            // Comes before the fetcher is looked for, so the connection's state is right even if
            // the fetcher has gone.
            held->m_connecting = false;
            held->connectStart = 0;
            // Update ends a slow connect by closing it, which arrives here as a cancellation. The
            // flag restores the cause, so the waiting fetches can fail with FETCH_ERR_NETWORK and
            // not with FETCH_CANCELED.
            if (error == NET_CANCELED && held->m_connectTimedOut) error = NET_ERR_CONNECTION_TIMED_OUT;
            FETCH_LOG(LEVEL_NOISE, "HTTP: connection to %s: %s") << held->address << NetErrorName(error);
            std::shared_ptr<HTTPFetcherImpl> self = weak.lock();
            if (!self) {
                FETCH_LOG(LEVEL_WARNING, "HTTP: connect callback after fetcher shutting (%s)") << NetErrorName(error);
                return;
            }
            self->OnConnected(held, error);
        }),
        &results);
    connection->m_conn->Connect(&results->error, std::move(action));
}

void HTTPFetcherImpl::OnConnected(const vmr::intrusive_ptr<HTTPFetcherConnection>& connection, NetError error) {
    if (error == NET_OK) {
        FETCH_LOG(LEVEL_NOISE, "HTTP: connection to %s established") << connection->address;
        connection->lastActivity = Now();
        connection->m_established = true;
        // A host that connects again gets its full count of attempts for the next failure.
        if (connection->host) connection->host->connectAttempts = 0;
        // No request is assigned here; the scheduler run does that.
        Notify();
        return;
    }
    FETCH_LOG(LEVEL_ERROR, "HTTP: connection failed for host %s: %s") << connection->address << NetErrorName(error);
    ConnectFailed(connection.Get(), error);
}

void HTTPFetcherImpl::ConnectFailed(HTTPFetcherConnection* connection, NetError error) {
    const FetchError code = FetchErrorFromNetError(error);
    // Remove drops the host's reference, which may be the last one apart from this.
    vmr::intrusive_ptr<HTTPFetcherConnection> keep = connection;
    HTTPFetcherHost* host = connection->host;
    if (host) {
        host->Remove(connection);
        // Pending requests fail only if no other connection is left that is not closing and the
        // attempts are used up. With maxConnectAttempts at 2 the first failure leaves them
        // pending, and the run posted below tries again; the second failure ends them.
        bool live = false;
        for (const auto& other : host->connections) live |= !other->m_closing;
        if (!live && host->connectAttempts >= m_params.maxConnectAttempts) {
            std::deque<RequestPtr> pending;
            // Taken out of the host first: ending a fetch runs the caller's code, which must not
            // meet a list that is being walked.
            pending.swap(host->pending);
            for (const RequestPtr& record : pending) Fail(record, code);
        }
    }
    Notify();
}

void HTTPFetcherImpl::Update() {
    const int64_t now = Now();
    for (const auto& host : m_hosts) {
        for (size_t i = 0; i < host->connections.size(); ++i) {
            HTTPFetcherConnection* connection = host->connections[i].Get();
            if (!connection->m_connecting || now - connection->connectStart <= m_params.connectTimeout) continue;
            if (connection->m_connectTimedOut) continue;
            FETCH_LOG(LEVEL_WARNING, "HTTP: connection timeout for '%s'") << connection->address;
            // The close leads to the connect callback, which turns the cancellation into a
            // time-out and removes the connection; nothing is removed here. The flag also keeps
            // the next update from closing it a second time.
            connection->m_connectTimedOut = true;
            if (connection->m_conn) connection->m_conn->Close();
        }
    }
    WriteStatFile();
}

// ---- cancellation and the connection moves ------------------------------------------------------

void HTTPFetcherImpl::CancelRecord(const RequestPtr& record) {
    FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: canceled") << record->id;
    // Set before End and the completion run, so that a send or receive still under way stops in
    // StepMayGoOn when it comes back.
    record->canceled = true;
    Finish(record, FETCH_CANCELED);
}

// Searches the places in the order in which a record passes through them and stops at the first
// match, as a record is in one of them at a time.
void HTTPFetcherImpl::Cancel(uint64_t id) {
    for (auto it = m_resolveQueue.begin(); it != m_resolveQueue.end(); ++it) {
        RequestPtr record = *it;
        if (record->id != id) continue;
        // The front's look-up is running: it leaves the queue when the look-up completes.
        if (it != m_resolveQueue.begin()) m_resolveQueue.erase(it);
        CancelRecord(record);
        Notify();
        return;
    }
    for (const auto& host : m_hosts) {
        for (auto it = host->pending.begin(); it != host->pending.end(); ++it) {
            RequestPtr record = *it;
            if (record->id != id) continue;
            // Erased before CancelRecord, because the iterator might not survive changes that the
            // caller's code makes to the list.
            host->pending.erase(it);
            CancelRecord(record);
            Notify();
            return;
        }
    }
    for (const auto& host : m_hosts) {
        for (size_t i = 0; i < host->connections.size(); ++i) {
            // The copy holds the connection while the records and the host's list change.
            vmr::intrusive_ptr<HTTPFetcherConnection> connection = host->connections[i];
            if (CancelOnConnection(connection.Get(), id)) {
                Notify();
                return;
            }
        }
    }
}

bool HTTPFetcherImpl::CancelOnConnection(HTTPFetcherConnection* connection, uint64_t id) {
    for (size_t i = 0; i < connection->m_sendList.size(); ++i) {
        RequestPtr record = connection->m_sendList[i];
        if (record->id != id) continue;
        // The front may be partly written, so nothing can follow it on this connection and the
        // records behind it go back to the host. A record further back has sent nothing and leaves
        // alone.
        if (i == 0) Requeue(connection, connection->m_sendList, 1);
        connection->m_sendList.erase(connection->m_sendList.begin() + static_cast<ptrdiff_t>(i));
        // The socket stays open, as responses to requests sent earlier may still arrive.
        ClearConnection(record, false);
        connection->m_closing = true;
        CancelRecord(record);
        return true;
    }
    for (size_t i = 0; i < connection->m_recvList.size(); ++i) {
        RequestPtr record = connection->m_recvList[i];
        if (record->id != id) continue;
        // Responses come in order, so those behind the canceled one cannot be used. With A, B and
        // C awaiting responses and D unsent, canceling B sends C and then D back to the host,
        // while A is still read to its end. Taking the receive list before the send list keeps
        // that order.
        Requeue(connection, connection->m_recvList, i + 1);
        Requeue(connection, connection->m_sendList, 0);
        connection->m_recvList.erase(connection->m_recvList.begin() + static_cast<ptrdiff_t>(i));
        // For the front record the close ends the read that is running. For a later one the socket
        // must stay open for the responses before it.
        ClearConnection(record, i == 0);
        connection->m_closing = true;
        CancelRecord(record);
        return true;
    }
    return false;
}

// Moves list[from..] to the end of the host's pending list, in order.
void HTTPFetcherImpl::Requeue(HTTPFetcherConnection* connection, std::deque<RequestPtr>& list, size_t from) {
    // The index stays at from while the list shrinks, and the records before it keep their place.
    while (list.size() > from) {
        RequestPtr record = list[from];
        list.erase(list.begin() + static_cast<ptrdiff_t>(from));
        ClearConnection(record, false);
        record->ResetResponse();
        // A connection already taken from its host has no pending list to return the record to.
        if (connection->host) connection->host->pending.push_back(record);
        else Fail(record, FETCH_ERR_NETWORK);
    }
}

void HTTPFetcherImpl::CloseConnection(HTTPFetcherConnection* connection) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: closing connection ID %d") << connection->id;
    if (!connection->m_conn) return;
    const NetError error = connection->m_conn->Close();
    // A failed close is just logged, as the callers mark the connection closing in either case.
    if (error != NET_OK) {
        QDL_NET_LOG(Diag::LEVEL_WARNING, "Network", "HTTP: failed to close connection ID %d: %s")
            << connection->id << NetErrorName(error);
    }
}

void HTTPFetcherImpl::ClearConnection(const RequestPtr& record, bool close) {
    // Moving the pointer out ends the cycle between record and connection. The local reference
    // keeps the connection until the end of this call.
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = std::move(record->connection);
    if (!connection) return;
    if (close) CloseConnection(connection.Get());
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: connection cleared (connection ID %d)") << record->id << connection->id;
}

void HTTPFetcherImpl::HeaderSent(const RequestPtr& record) {
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    // From here on the record waits for its response. The next request is written without waiting
    // for that, which is what makes the pipeline.
    connection->m_sendList.pop_front();
    connection->m_recvList.push_back(record);
    // The next records are handed as copies: a step that fails them takes them off their lists.
    if (!connection->m_sendList.empty()) BuildAndSend(RequestPtr(connection->m_sendList.front()));
    // Reading starts here if no earlier response is awaited; otherwise ResponseComplete starts it.
    // The second test stops a record that has left this connection during the send above.
    if (connection->m_recvList.size() == 1 && record->connection.Get() == connection.Get()) ReceiveHeader(record, false);
}

void HTTPFetcherImpl::ResponseComplete(const RequestPtr& record) {
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    ClearConnection(record, false);
    // The record may have been taken off the list already, and then it is not up to this call to
    // start the next response.
    if (!connection || connection->m_recvList.empty() || connection->m_recvList.front() != record) return;
    connection->m_recvList.pop_front();
    // A copy: a response already buffered may fail its record, which then leaves the list.
    if (!connection->m_recvList.empty()) ReceiveHeader(RequestPtr(connection->m_recvList.front()), false);
}

// Requests behind the failed one go back to the host. The receive list stays and so does the
// socket: responses on their way are still read, and the scheduler drops the connection once it is
// idle.
void HTTPFetcherImpl::SendFailed(const RequestPtr& record) {
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    if (!connection) return;
    connection->m_closing = true;
    auto it = std::find(connection->m_sendList.begin(), connection->m_sendList.end(), record);
    if (it != connection->m_sendList.end()) {
        const size_t at = static_cast<size_t>(it - connection->m_sendList.begin());
        Requeue(connection.Get(), connection->m_sendList, at + 1);
        connection->m_sendList.erase(connection->m_sendList.begin() + static_cast<ptrdiff_t>(at));
    }
    ClearConnection(record, false);
}

// After a failed response there is no known place where the next one starts. The records behind
// it, sent or not, go back to the host in their order, and the socket is closed.
void HTTPFetcherImpl::ReceiveFailed(const RequestPtr& record) {
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    if (!connection) return;
    connection->m_closing = true;
    auto it = std::find(connection->m_recvList.begin(), connection->m_recvList.end(), record);
    if (it != connection->m_recvList.end()) {
        const size_t at = static_cast<size_t>(it - connection->m_recvList.begin());
        Requeue(connection.Get(), connection->m_recvList, at + 1);
        Requeue(connection.Get(), connection->m_sendList, 0);
        connection->m_recvList.erase(connection->m_recvList.begin() + static_cast<ptrdiff_t>(at));
    }
    // Whatever else the peer sent on this connection belongs to no one now.
    ClearConnection(record, true);
}

// Makes the record the last one on its connection: requests behind it go back to the host, no new
// one is assigned, and those before it keep their place. BuildAndSend uses it when connections
// serve a single request, ProcessHeader when the server is going to close.
void HTTPFetcherImpl::MakeExclusive(HTTPFetcherConnection* connection, const RequestPtr& record) {
    connection->m_closing = true;
    auto inRecv = std::find(connection->m_recvList.begin(), connection->m_recvList.end(), record);
    if (inRecv != connection->m_recvList.end()) {
        Requeue(connection, connection->m_recvList, static_cast<size_t>(inRecv - connection->m_recvList.begin()) + 1);
        Requeue(connection, connection->m_sendList, 0);
        return;
    }
    auto inSend = std::find(connection->m_sendList.begin(), connection->m_sendList.end(), record);
    if (inSend != connection->m_sendList.end())
        Requeue(connection, connection->m_sendList, static_cast<size_t>(inSend - connection->m_sendList.begin()) + 1);
}

// Looks at the connection the record is on now; a record sent back to its host has none, and the
// answer is no.
bool HTTPFetcherImpl::IsFrontOf(const RequestPtr& record, bool sendList) const {
    const HTTPFetcherConnection* connection = record->connection.Get();
    if (!connection) return false;
    const auto& list = sendList ? connection->m_sendList : connection->m_recvList;
    return !list.empty() && list.front() == record;
}

bool HTTPFetcherImpl::StepMayGoOn(const RequestPtr& record, bool sendList, const char* canceledText,
                                  const char* movedText) {
    if (record->canceled) {
        FETCH_LOG(LEVEL_DEBUG, canceledText) << record->id;
        // Does nothing if CancelRecord has given the End already.
        Finish(record, FETCH_CANCELED);
        return false;
    }
    if (!IsFrontOf(record, sendList)) {
        FETCH_LOG(LEVEL_DEBUG, movedText) << record->id;
        return false;
    }
    return true;
}

// ---- the request ---------------------------------------------------------------------------------

void HTTPFetcherImpl::BuildAndSend(const RequestPtr& record) {
    QDL_CHECK(!record->canceled);
    FetchResource& resource = record->request.resource;
    // A range of no bytes cannot be expressed in a Range field, whose last position is inclusive.
    QDL_CHECK(resource.size > 0);
    HTTPFetcherConnection* connection = record->connection.Get();
    if (record->request.flags & FETCH_FLAG_NO_CACHE) {
        // The longest text has two numbers of 20 digits and takes 7 + 20 + 6 + 20 bytes plus the
        // end mark, 54 in all. FormatU64 returns the number of digits it wrote, which moves the
        // write position. Offset 1000 and size 500 give offset=1000&size=500.
        char query[64];
        char* at = query;
        std::memcpy(at, "offset=", 7);
        at += 7;
        at += FormatU64(at, resource.offset);
        std::memcpy(at, "&size=", 6);
        at += 6;
        at += FormatU64(at, resource.size);
        *at = '\0';
        resource.url = record->baseUrl + URL(nullptr, nullptr, nullptr, 0, nullptr, query, nullptr);
    }
    // Through a tunnel the origin itself reads the request: the absolute form is for a proxy
    // that forwards plain HTTP.
    const bool proxy = (record->request.flags & FETCH_FLAG_PROXY) != 0 && !IsHttps(resource.url);
    HTTPRequestHeader header;
    // The absolute form for a proxy carries no user information: it would reach the proxy in the
    // clear, and a request target may not hold it.
    header.Start(record->request.type == FETCH_REQ_SIZE ? "HEAD" : "GET",
                 proxy ? URL(resource.url, URL::URL_ALL & ~URL::URL_USER_INFO & ~URL::URL_FRAGMENT) : resource.url, proxy);
    // A size request sends no range. A fetch of everything from offset 0 needs none either, while
    // offset 1000 without an end gives bytes=1000-.
    if (record->request.type == FETCH_REQ_GET) {
        if (resource.size == kAll) {
            if (resource.offset > 0) {
                char value[40] = "bytes=";
                char* at = value + 6;
                at += FormatU64(at, resource.offset);
                *at++ = '-';
                *at = '\0';
                header.AddField("Range", value);
            }
        } else {
            header.AddRange(resource.offset, resource.size);
        }
    }
    header.AddField("Connection", m_params.keepAlive ? "keep-alive" : "close");
    // The server answers nothing after a request marked close, so no other request may follow this
    // one.
    if (!m_params.keepAlive) MakeExclusive(connection, record);
    if (record->request.flags & FETCH_FLAG_NO_CACHE) header.AddField("Cache-Control", "max-age=0, no-cache");
    header.Close();
    // The buffer is free here, since a request is built when it has reached the front of the send
    // list.
    connection->m_sendBuffer.clear();
    connection->m_sendBuffer.append(header.Data(), header.Size());
    connection->m_sendOffset = 0;
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: sending HTTP request (%d bytes)") << record->id << header.Size();
    // Comes before SendMore, which may fail the fetch at once, so that End cannot precede Issue.
    record->sink->Issue(record->id, resource);
    SendMore(record);
}

void HTTPFetcherImpl::SendMore(const RequestPtr& record) {
    if (!StepMayGoOn(record, true, "HTTP: fetch ID %d: canceled while sending request header",
                     "HTTP: fetch ID %d: request moved on send"))
        return;
    if (!m_network) return;
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: sending request on connection ID %d") << record->id << connection->id;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // Holding the connection keeps its send buffer alive until the send has finished with it.
    auto done = [weak, record, connection](NetError error, size_t count) {
        if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->OnSent(record, error, count);
    };
    detail::SendFn<decltype(done)>* results = nullptr;
    Action action = detail::MakeResultAction<detail::SendFn>(m_sendActions.Get(), std::move(done), &results);
    if (!action) {
        // Nothing is sent and no callback will come, so the failure is fed into OnSent directly.
        OnSent(record, NET_ERR_INSUFFICIENT_CAPACITY, 0);
        return;
    }
    // Goes in as the number of bytes to send and comes back as the number sent. It lives in the
    // functor, which passes it to the callback as count.
    results->count = connection->m_sendBuffer.size() - connection->m_sendOffset;
    connection->m_conn->Send(connection->m_sendBuffer.data() + connection->m_sendOffset, &results->count,
                             &results->error, std::move(action));
}

void HTTPFetcherImpl::OnSent(const RequestPtr& record, NetError error, size_t count) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: sent %d bytes (%s)") << record->id << count << NetErrorName(error);
    if (!StepMayGoOn(record, true, "HTTP: fetch ID %d: canceled while sending request header",
                     "HTTP: fetch ID %d: request moved while sending request header"))
        return;
    HTTPFetcherConnection* connection = record->connection.Get();
    // A send may take part of the data: of 300 bytes with 180 sent, the next SendMore starts at
    // 180 and offers the remaining 120.
    connection->m_sendOffset += count;
    if (error == NET_OK) {
        connection->lastActivity = Now();
        if (connection->m_sendOffset < connection->m_sendBuffer.size()) {
            SendMore(record);
            return;
        }
        // Emptied before HeaderSent, which may fill the buffer with the next request.
        connection->m_sendBuffer.clear();
        connection->m_sendOffset = 0;
        FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: HTTP request sent") << record->id;
        HeaderSent(record);
        return;
    }
    // SendFailed puts the requests behind this one back into the pending list, and the run that
    // Notify posts finds them a connection.
    Fail(record, FetchErrorFromNetError(error));
    SendFailed(record);
    Notify();
}

// ---- the response ----------------------------------------------------------------------------------

void HTTPFetcherImpl::ReceiveHeader(const RequestPtr& record, bool forceRead) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: receiving response header") << record->id;
    if (!StepMayGoOn(record, false, "HTTP: fetch ID %d: canceled while receiving response header",
                     "HTTP: fetch ID %d: request moved while received response header"))
        return;
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    // The read for an earlier response may have brought this head along, so buffered bytes are
    // looked at first. forceRead skips that when OnHeaderReceived has just found them incomplete;
    // without it the two would call each other without end. Passing 0 as asked says that no read
    // took place, so the count of 0 is not taken for a close.
    if (!forceRead && connection->Buffered() > 0) {
        OnHeaderReceived(record, NET_OK, 0, 0);
        return;
    }
    char* room = connection->Reserve(kHeadReadSize);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // The callback holds the connection, and with it the buffer that the read writes into.
    auto done = [weak, record, connection](NetError error, size_t count) {
        if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->OnHeaderReceived(record, error, count, kHeadReadSize);
    };
    detail::RecvFn<decltype(done)>* results = nullptr;
    Action action = detail::MakeResultAction<detail::RecvFn>(m_headerActions.Get(), std::move(done), &results);
    if (!action) {
        ReceiveFailure(record, FETCH_ERR_FAILURE);
        return;
    }
    results->count = kHeadReadSize;
    connection->m_conn->Recv(room, &results->count, &results->error, std::move(action));
}

void HTTPFetcherImpl::OnHeaderReceived(const RequestPtr& record, NetError error, size_t count, size_t asked) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: received %d bytes (%s)") << record->id << count << NetErrorName(error);
    if (!StepMayGoOn(record, false, "HTTP: fetch ID %d: canceled while receiving response header",
                     "HTTP: fetch ID %d: request moved while received response header"))
        return;
    HTTPFetcherConnection* connection = record->connection.Get();
    // A read that asked for bytes and completes with none is how the end of the stream shows.
    if (error == NET_OK && asked > 0 && count == 0) {
        FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: connection closed by server") << record->id;
        error = NET_ERR_NOT_CONNECTED;
    }
    if (error != NET_OK) {
        ReceiveFailure(record, FetchErrorFromNetError(error));
        return;
    }
    connection->Commit(count);
    connection->lastActivity = Now();
    const size_t buffered = connection->Buffered();
    // The result is negative for a malformed head, 0 for one that has not ended yet, and otherwise
    // the length of the head. Bytes after it stay buffered.
    const int end = HTTPUtil::FindHeaderEnd(connection->BufferedData(), buffered);
    if (end < 0) {
        FETCH_LOG(LEVEL_WARNING, "HTTP: protocol error in response to fetch ID %d") << record->id;
        ReceiveFailure(record, FETCH_ERR_PROTOCOL);
        return;
    }
    if (end == 0) {
        // A head that never ends would grow the buffer without limit.
        if (buffered >= kMaxResponseHeadBytes) {
            FETCH_LOG(LEVEL_WARNING, "HTTP: protocol error in response to fetch ID %d") << record->id;
            ReceiveFailure(record, FETCH_ERR_PROTOCOL);
            return;
        }
        ReceiveHeader(record, true);
        return;
    }
    // A read can bring the end of the head together with the bytes that cross the limit, so the
    // length is checked here as well: with 65000 bytes buffered, one more read may end the head at
    // 66000.
    if (static_cast<size_t>(end) > kMaxResponseHeadBytes) {
        FETCH_LOG(LEVEL_WARNING, "HTTP: protocol error in response to fetch ID %d") << record->id;
        ReceiveFailure(record, FETCH_ERR_PROTOCOL);
        return;
    }
    ProcessHeader(record, static_cast<size_t>(end));
}

void HTTPFetcherImpl::ProcessHeader(const RequestPtr& record, size_t headerLength) {
    vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
    HTTPResponseHeader header(connection->BufferedData(), headerLength);
    // Moves the start offset and leaves the bytes in place, so the body is next in the buffer
    // while header is still used below.
    connection->Consume(headerLength);
    record->status = header.GetStatusCode();
    record->versionMajor = header.GetVersionMajor();
    record->versionMinor = header.GetVersionMinor();
    CountStatus(connection.Get(), record->status);
    const char* statusName = HTTPStatusName(record->status);
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: HTTP response header received with status code %s")
        << record->id << (statusName ? statusName : "HTTP_<unknown>");
    // Must come before the resource is overwritten with the response's values further down,
    // because the redirect target copies the requested offset and size.
    DetermineRedirect(record, header);
    const bool redirecting = record->redirect.url.IsValid();
    if (redirecting) {
        record->skipBody = true;
    } else {
        // Most error statuses do not end the fetch here: the code waits in record->error until the
        // body has been read, so the connection stays usable. Status 0 ends it at once as a
        // protocol error. A success code that is not listed, such as 201, falls to the default and
        // counts as an error.
        switch (record->status) {
            case 200:
            case 204:
            case 206: break;
            case 0: ReceiveFailure(record, FETCH_ERR_PROTOCOL); return;
            case 401:
            case 403: record->error = FETCH_ERR_ACCESS_DENIED; break;
            case 404:
            case 416:
                record->error = FETCH_ERR_NOT_FOUND;
                Truncated(record, connection.Get());
                break;
            case 500:
            case 502:
            case 503:
            case 504: record->error = FETCH_ERR_SERVER; break;
            default: record->error = FETCH_ERR_PROTOCOL; break;
        }
        if (record->error != FETCH_OK) {
            record->skipBody = true;
            // Lets the caller's variable show the code before End is called.
            if (record->callerError) *record->callerError = record->error;
        }
    }

    // Starting the body.
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: start receiving data") << record->id;
    FetchResource& resource = record->request.resource;
    // The response decides where the data starts. A server that ignores the requested range
    // reports no range start, the offset becomes 0, and the sink learns in Begin that the data
    // starts at the beginning.
    resource.offset = header.GetRangeStart() == HTTPResponseHeader::kUnknown ? 0 : header.GetRangeStart();
    resource.size = header.GetContentLength();
    resource.totalSize = header.GetTotalLength();
    if (!record->skipBody) {
        record->sinkBeginCalled = true;
        if (!record->sink->Begin(record->id, resource)) {
            ReceiveFailure(record, FETCH_ERR_REJECTED);
            return;
        }
    }
    const char* connectionField = header.FindValue("Connection");
    bool close = false;
    // HTTP/1.1 keeps the connection unless the field says close. A major version other than 1 is
    // treated as closing whatever the field says.
    if (record->versionMajor != 1) close = true;
    else if (record->versionMinor >= 1) close = connectionField && StrCaseCmp(connectionField, "close") == 0;
    // HTTP/1.0 closes after the response unless the server says it keeps the connection.
    else close = !connectionField || StrCaseCmp(connectionField, "keep-alive") != 0;
    if (close) {
        record->closeConnection = true;
        // The requests behind this one will get no response, so they go back to the host now,
        // while this body is still to be read.
        MakeExclusive(connection.Get(), record);
    }
    // Such a response has no body even if it gives a Content-Length, and waiting for one would
    // hold up the connection. The empty content range lets BodyComplete end the fetch at once.
    if (record->request.type != FETCH_REQ_GET || record->status == 204) {
        if (record->request.type != FETCH_REQ_GET) QDL_CHECK(record->request.type == FETCH_REQ_SIZE);
        record->contentSet = true;
        record->contentOffset = record->contentEnd = resource.offset;
        BodyComplete(record, NET_OK);
        return;
    }
    const uint32_t codings = header.GetCodingCount();
    // A chunked body is measured by its decoder, whatever length the head gives. Another coding,
    // or more than one, has no decoder here and ends the fetch.
    if (codings == 1 && header.GetCoding(0) == HTTP_TRANSFER_CHUNKED) {
        FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: chunked transfer encoding") << record->id;
        record->decoder.reset(new HTTPChunkedDecoder());
    } else if (codings != 0) {
        ReceiveFailure(record, FETCH_ERR_PROTOCOL);
        return;
    }
    record->contentSet = true;
    record->contentOffset = resource.offset;
    // With offset 1000 and a length of 500 the end is 1500; without a length it stays kAll.
    record->contentEnd = resource.size == kAll ? kAll : resource.offset + resource.size;
    ReceiveBody(record);
}

// Hands on what is buffered and then asks for more. OnBodyReceived calls it again until the end is
// reached, so a record has one read under way at a time.
void HTTPFetcherImpl::ReceiveBody(const RequestPtr& record) {
    {
        vmr::intrusive_ptr<HTTPFetcherConnection> connection = record->connection;
        const uint64_t remaining = record->contentEnd == kAll ? kAll : record->contentEnd - record->contentOffset;
        const size_t buffered = connection->Buffered();
        FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: receiving data, offset %d, end %s, remaining %d, buffered %d")
            << record->id << record->contentOffset << record->contentEnd << remaining << buffered;
        // The rest of the body is here already, which includes a body of length 0, and no read is
        // needed. An unknown end is kAll, which the buffer cannot reach.
        if (!record->decoder && buffered >= remaining) {
            // Bytes behind the body normally start the next response. On a closing connection with
            // no other record waiting they belong to no one: with 100 remaining and 130 buffered,
            // the last 30 are dropped.
            if (connection->m_closing && connection->m_recvList.size() == 1 && buffered > remaining) {
                FETCH_LOG(LEVEL_DEBUG,
                          "HTTP: fetch ID %d: discarding %d bytes of trailing content on closing connection ID %d")
                    << record->id << (buffered - remaining) << connection->id;
                connection->DropEnd(buffered - static_cast<size_t>(remaining));
            }
            if (!ProcessBuffered(record)) return;
            BodyComplete(record, NET_OK);
            return;
        }
        // Bytes that came with the head (or an earlier read) reach the sink before the next read:
        // should the server close the connection then, they still count, and a retry asks only
        // for what is missing.
        if (buffered > 0) {
            if (!ProcessBuffered(record)) return;
            // A chunked body can end within the buffered bytes, and a further read would then wait
            // for data that is not part of it.
            if (record->decoder && record->decoder->IsDone()) {
                BodyComplete(record, NET_OK);
                return;
            }
        }
        // Computed again, as handing on the buffered bytes has moved the offset.
        const uint64_t left = record->contentEnd == kAll ? kAll : record->contentEnd - record->contentOffset;
        size_t want = kBodyReadSize;
        // With a known end the read stops there and takes in nothing of the next response: with
        // 1000 bytes left it asks for 1000. A chunked body has no such bound, and what is read
        // beyond its end stays buffered for the next response.
        if (!record->decoder && left < kBodyReadSize) want = static_cast<size_t>(left);
        char* room = connection->Reserve(want);
        std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
        // Holding the connection keeps the buffer behind room alive while the read writes into it.
        auto done = [weak, record, connection, want](NetError error, size_t count) {
            if (std::shared_ptr<HTTPFetcherImpl> self = weak.lock()) self->OnBodyReceived(record, error, count, want);
        };
        detail::RecvFn<decltype(done)>* results = nullptr;
        Action action = detail::MakeResultAction<detail::RecvFn>(m_bodyActions.Get(), std::move(done), &results);
        if (!action) {
            ReceiveFailure(record, FETCH_ERR_FAILURE);
            return;
        }
        results->count = want;
        connection->m_conn->Recv(room, &results->count, &results->error, std::move(action));
        return;
    }
}

void HTTPFetcherImpl::OnBodyReceived(const RequestPtr& record, NetError error, size_t count, size_t asked) {
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: received %d bytes (%s)") << record->id << count << NetErrorName(error);
    if (!StepMayGoOn(record, false, "HTTP: fetch ID %d: canceled while received data",
                     "HTTP: fetch ID %d: request moved while received data"))
        return;
    // A count of 0 is the end of the stream. It becomes an error, which BodyComplete turns into
    // FETCH_ERR_NETWORK.
    if (error == NET_OK && asked > 0 && count == 0) {
        FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: connection closed by server") << record->id;
        error = NET_ERR_NOT_CONNECTED;
    }
    if (error != NET_OK) {
        BodyComplete(record, error);
        return;
    }
    HTTPFetcherConnection* connection = record->connection.Get();
    connection->lastActivity = Now();
    connection->Commit(count);
    if (!ProcessBuffered(record)) return;
    // A decoder knows its own end. Without one the offsets are compared, and an end of kAll keeps
    // the reading going.
    const bool done = record->decoder ? record->decoder->IsDone() : record->contentOffset >= record->contentEnd;
    if (!done) {
        ReceiveBody(record);
        return;
    }
    BodyComplete(record, NET_OK);
}

// Passes on the buffered bytes of this body and leaves those behind it in the buffer. False means
// that the record has been failed and has left its connection, so the caller must stop there.
bool HTTPFetcherImpl::ProcessBuffered(const RequestPtr& record) {
    HTTPFetcherConnection* connection = record->connection.Get();
    if (!record->decoder) {
        const uint64_t remaining = record->contentEnd == kAll ? kAll : record->contentEnd - record->contentOffset;
        // Capped, since the buffer may already hold the start of the next response.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, connection->Buffered()));
        // The sink gets a pointer into the receive buffer, whose bytes the next read may
        // overwrite, so it is good for the length of the call.
        if (!record->skipBody &&
            !record->sink->Content(record->id, connection->BufferedData(), record->contentOffset, static_cast<uint32_t>(n))) {
            FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: data rejected by target") << record->id;
            ReceiveFailure(record, FETCH_ERR_REJECTED);
            return false;
        }
        // Moved after the sink has accepted the bytes, so that Content is given the offset of
        // their first one.
        record->contentOffset += n;
        connection->Consume(n);
        return true;
    }
    // Decodes a block at a time until the body ends or the buffer is empty. Decode reports the
    // input it used and the output it made; chunk framing is input alone, so a round may use bytes
    // and produce nothing. A round that does neither needs more data and ends the loop.
    while (!record->decoder->IsDone() && connection->Buffered() > 0) {
        char block[kChunkBlockSize];
        size_t input = connection->Buffered();
        size_t output = sizeof block;
        if (!record->decoder->Decode(connection->BufferedData(), &input, block, &output, false)) {
            FETCH_LOG(LEVEL_ERROR,
                      "HTTP: error processing transfer encoding for request '%s', offset %d, size %s: protocol error")
                << Loggable(record->request.resource.url) << record->request.resource.offset
                << record->request.resource.size;
            ReceiveFailure(record, FETCH_ERR_PROTOCOL);
            return false;
        }
        if (!record->skipBody && output > 0 &&
            !record->sink->Content(record->id, block, record->contentOffset, static_cast<uint32_t>(output))) {
            FETCH_LOG(LEVEL_DEBUG, "HTTP: fetch ID %d: data rejected by target") << record->id;
            ReceiveFailure(record, FETCH_ERR_REJECTED);
            return false;
        }
        record->contentOffset += output;
        connection->Consume(input);
        if (input == 0 && output == 0) break;
    }
    // The end is known now, so Remaining falls to 1 and the statistics show the real end.
    if (record->decoder->IsDone()) record->contentEnd = record->contentOffset;
    return true;
}

void HTTPFetcherImpl::BodyComplete(const RequestPtr& record, NetError error) {
    if (error != NET_OK) {
        ReceiveFailure(record, FetchErrorFromNetError(error));
        return;
    }
    FETCH_LOG(LEVEL_NOISE, "HTTP: fetch ID %d: data complete") << record->id;
    // A fetch whose sink got no Begin must have a reason to complete: a redirect or an error
    // status.
    QDL_CHECK(record->sinkBeginCalled || record->redirect.url.IsValid() || record->error != FETCH_OK);
    // A redirect is followed after its own body has been read, so the connection can go on serving
    // other requests.
    if (record->redirect.url.IsValid()) {
        FollowRedirect(record);
        return;
    }
    // The fetch ends before ResponseComplete, which may go straight on to the next response on
    // this connection.
    Finish(record, record->error);
    ResponseComplete(record);
    // The connection has room again, so the scheduler may have something to assign.
    Notify();
}

void HTTPFetcherImpl::ReceiveFailure(const RequestPtr& record, FetchError code) {
    // The fetch ends first. ReceiveFailed then puts the records behind it back into the pending
    // list, and the run posted last finds them another connection.
    Fail(record, code);
    ReceiveFailed(record);
    Notify();
}

// ---- redirects, counters, the statistics file -----------------------------------------------------

const char* FindRefreshUrl(const char* value) {
    // Looks for url in any case, followed by an equals sign with optional spaces around it, and
    // returns the rest of the value as it stands: 5; URL = next gives next. A url without the
    // equals sign is passed over and the search goes on.
    const size_t length = std::strlen(value);
    for (size_t i = 0; i + 3 <= length; ++i) {
        if (StrNCaseCmp(value + i, "url", 3) != 0) continue;
        const char* at = value + i + 3;
        while (IsSpace(*at)) ++at;
        if (*at != '=') continue;
        ++at;
        while (IsSpace(*at)) ++at;
        return at;
    }
    return nullptr;
}

void HTTPFetcherImpl::DetermineRedirect(const RequestPtr& record, const HTTPResponseHeader& header) {
    // Cleared first, so that a valid URL in it means this very response is a redirect.
    record->redirect = FetchResource();
    const char* target = nullptr;
    const uint32_t status = record->status;
    // Another 3xx status gets no target here and ends as FETCH_ERR_PROTOCOL through the switch in
    // ProcessHeader.
    if (status == 301 || status == 302 || status == 303 || status == 307) {
        target = header.FindValue("Location");
    } else if (status == 200) {
        // A 200 whose Refresh field names a URL counts as a redirect too, and its body is then
        // skipped.
        const char* refresh = header.FindValue("Refresh");
        if (refresh) target = FindRefreshUrl(refresh);
    }
    if (!target) return;
    URL url(target);
    // A target without a host is not followed. A 301 then ends as a protocol error, and a 200 is
    // delivered as an ordinary body.
    if (!url.IsValid() || !url.GetHost() || url.GetHost()[0] == '\0') return;
    // Another scheme would need another transport than this fetcher's: plain TCP to a TLS port or
    // TLS to a plain one. Such a target is no redirect.
    if (!SameText(url.GetScheme(), record->request.resource.url.GetScheme())) return;
    // A copy of what was asked for, so the offset and size carry over to the new URL.
    FetchResource redirect = record->request.resource;
    // A proxied fetch follows through the same proxy: the new host is the proxy's to reach (a
    // tunnel to it, or the absolute form); only a direct fetch resolves the new name itself.
    if ((record->request.flags & FETCH_FLAG_PROXY) == 0) redirect.address = NetAddress();
    redirect.url = std::move(url);
    record->redirect = std::move(redirect);
    if (status != 200) {
        const char* statusName = HTTPStatusName(status);
        FETCH_LOG(LEVEL_DEBUG, "HTTP: %s, location %s") << (statusName ? statusName : "") << Loggable(record->redirect.url);
    }
}

void HTTPFetcherImpl::FollowRedirect(const RequestPtr& record) {
    QDL_CHECK(!record->sinkBeginCalled);
    QDL_CHECK(!record->sinkEndCalled);
    // The record has to be off its connection before Accept puts it into another list. This may
    // also start the reading of the next response there.
    ResponseComplete(record);
    // After ten followed redirects the eleventh ends the fetch.
    if (record->redirectCount >= kMaxFetchRedirects) {
        record->redirect = FetchResource();
        Fail(record, FETCH_ERR_PROTOCOL);
        Notify();
        return;
    }
    FetchResource target = std::move(record->redirect);
    record->redirect = FetchResource();
    record->request.resource = std::move(target);
    // From now on the cache-busting query is merged into this URL and not into the first one.
    record->baseUrl = record->request.resource.url;
    // Clears among others the skipBody set for the redirect response; left set, it would keep the
    // new body from the sink.
    record->ResetResponse();
    ++record->redirectCount;
    Accept(record);
    Notify();
}

void HTTPFetcherImpl::CountStatus(HTTPFetcherConnection* connection, uint32_t status) {
    HTTPFetcherHost* host = connection->host;
    // The connection may have been taken off its host, and then there are no counters to add to.
    if (!host) return;
    if (status >= 300 && status <= 399) ++host->num3xx;
    else if (status == 404) ++host->num404;
    else if (status >= 400 && status <= 499) ++host->num4xx;
    else if (status >= 500) ++host->num5xx;
}

// Reports a 404 or 416 both in the log and as an analytic message; the state of the fetch is not
// touched.
void HTTPFetcherImpl::Truncated(const RequestPtr& record, HTTPFetcherConnection* connection) {
    char address[kNetAddressTextSize];
    FormatNetAddress(connection->address, address, sizeof address);
    const URL& url = record->request.resource.url;
    QDL_NET_LOG(Diag::LEVEL_ERROR, "HttpFetcherImpl", "HTTP: truncated in '%s' %s : %d")
        << static_cast<const char*>(address) << Loggable(url) << record->status;
    // Host and path are given without the query, and a missing one as empty text.
    Diag::AnalyticMessage(Diag::LEVEL_ERROR, "qdl_downloader", __FILE__, __LINE__, "|error=truncated%s%s%s%s")
        << Diag::Field("status", record->status) << Diag::Field("addr", static_cast<const char*>(address))
        << Diag::Field("host", url.GetHost() ? url.GetHost() : "") << Diag::Field("path", url.GetPath() ? url.GetPath() : "");
}

namespace {

void AppendFormatted(std::string& out, Diag::Formatter& formatter) {
    // Must come before Text, so that the text is complete when it is appended.
    formatter.Finish();
    out += formatter.Text();
}

void AppendU64(std::string& out, uint64_t value) {
    // A 64-bit number has at most 20 digits. The length is passed to append, so no end mark is
    // needed.
    char digits[24];
    out.append(digits, FormatU64(digits, value));
}

}  // namespace

void HTTPFetcherImpl::DumpRequest(std::string& out, const HTTPFetcherRequest& record, const char* indent, int64_t) const {
    // Shared by two formatters, one after the other; the inner block ends the first before the
    // redirect part uses the buffer again.
    char buffer[256];
    const FetchResource& resource = record.request.resource;
    const char* type = FetchRequestTypeName(record.request.type);
    {
        Diag::Formatter line(nullptr, "%s[%d] %s %s %s, offset %d, size %s", buffer, sizeof buffer, Diag::LEVEL_INFO, nullptr);
        line << indent << record.id << (type ? type : "") << resource.address << Loggable(resource.url) << resource.offset
             << resource.size;
        AppendFormatted(out, line);
    }
    if (record.request.priority != 0) {
        out += ", priority ";
        out += std::to_string(record.request.priority);
    }
    if (record.request.flags != 0) out += (record.request.flags & FETCH_FLAG_PROXY) ? ", flags proxy" : ", flags none";
    if (record.connection) {
        out += ", conn ID ";
        AppendU64(out, record.connection->id);
    }
    if (record.closeConnection) out += ", close connection";
    if (record.decoder) out += ", transfer encoding";
    out += '\n';
    out += indent;
    out += "  ";
    out += GetFetchErrorName(record.callerError ? *record.callerError : record.error);
    if (record.canceled) out += ", canceled";
    if (record.skipBody) out += ", skip body";
    if (record.redirect.url.IsValid()) {
        Diag::Formatter part(nullptr, ", redirect %s", buffer, sizeof buffer, Diag::LEVEL_INFO, nullptr);
        part << Loggable(record.redirect.url);
        AppendFormatted(out, part);
    }
    if (record.redirectCount != 0) {
        out += ", redirect #";
        AppendU64(out, record.redirectCount);
    }
    out += '\n';
    if (record.status != 0) {
        out += indent;
        out += "  ";
        // A status without a known name is written as its number.
        const char* name = HTTPStatusName(record.status);
        out += name ? name : std::to_string(record.status);
        if (record.contentSet) {
            out += ", content offset ";
            AppendU64(out, record.contentOffset);
            out += ", content end ";
            AppendU64(out, record.contentEnd);
        }
        out += '\n';
    }
}

void HTTPFetcherImpl::DumpConnection(std::string& out, const HTTPFetcherConnection& connection, int64_t now) const {
    char address[kNetAddressTextSize];
    FormatNetAddress(connection.address, address, sizeof address);
    out += "  [";
    AppendU64(out, connection.id);
    out += "] ";
    out += address;
    out += ", use count ";
    AppendU64(out, connection.UseCount());
    // Zero means that the connection has not been established yet, so there is no idle time to
    // show.
    if (connection.lastActivity != 0) out += ", idle " + DurationText(now - connection.lastActivity);
    if (connection.m_connecting) out += ", connecting (" + DurationText(now - connection.connectStart) + ")";
    if (connection.m_closing) out += ", closing";
    // The part of the current request that has not been written yet.
    if (connection.m_sendBuffer.size() > connection.m_sendOffset) {
        out += ", send ";
        AppendU64(out, connection.m_sendBuffer.size() - connection.m_sendOffset);
        out += " bytes";
    }
    if (connection.Buffered() > 0) {
        out += ", recv ";
        AppendU64(out, connection.Buffered());
        out += " bytes";
    }
    out += '\n';
    if (!connection.m_sendList.empty()) {
        out += "    send list:\n";
        for (const RequestPtr& record : connection.m_sendList) DumpRequest(out, *record, "    ", now);
    }
    if (!connection.m_recvList.empty()) {
        out += "    recv list:\n";
        for (const RequestPtr& record : connection.m_recvList) DumpRequest(out, *record, "    ", now);
    }
}

// Rewrites the whole file after each scheduler run and each periodic update, so it shows the
// latest state and no history. The text is built in memory and handed over in one write.
void HTTPFetcherImpl::WriteStatFile() {
    if (m_params.statFile.empty()) return;
    const int64_t now = Now();
    const int fd = qdl_open(m_params.statFile.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        if (!g_statFileFailureReported.exchange(true)) {
            FETCH_LOG(LEVEL_WARNING, "HTTP: error updating stat file '%s'") << m_params.statFile.c_str();
        }
        return;
    }
    std::string out = "Iteration ";
    AppendU64(out, m_iterations);
    out += '\n';
    if (!m_resolveQueue.empty()) {
        out += "Requests pending name resolution:\n";
        for (const RequestPtr& record : m_resolveQueue) DumpRequest(out, *record, "  ", now);
        out += '\n';
    }
    for (const auto& host : m_hosts) {
        char address[kNetAddressTextSize];
        FormatNetAddress(host->address, address, sizeof address);
        if (!host->pending.empty()) {
            out += std::string("Requests pending for host ") + address + ":\n";
            for (const RequestPtr& record : host->pending) DumpRequest(out, *record, "  ", now);
            out += '\n';
        }
        if (!host->connections.empty()) {
            out += std::string("Connections for host ") + address + ":\n";
            for (const auto& connection : host->connections) DumpConnection(out, *connection, now);
            out += '\n';
        }
    }
    qdl_write(fd, out.data(), static_cast<unsigned int>(out.size()));
    _close(fd);
}

// ---- shutdown ----------------------------------------------------------------------------------------

void HTTPFetcherImpl::Shutdown() {
    FETCH_LOG(LEVEL_INFO, "HTTP: shutting down");
    // Each list is taken away from its owner before its records are ended. CancelRecord runs the
    // caller's code, and a call back into the fetcher then finds an empty list and not one that is
    // being walked.
    std::deque<RequestPtr> queue;
    queue.swap(m_resolveQueue);
    for (const RequestPtr& record : queue) {
        FETCH_LOG(LEVEL_INFO, "HTTP: canceling name resolution for URL '%s'") << Loggable(record->request.resource.url);
        // A canceled front record may still be queued for its look-up, with its End already given.
        if (!record->sinkEndCalled) CancelRecord(record);
    }
    // The copy holds the hosts for the loop, whatever the caller's code does to m_hosts meanwhile.
    std::vector<vmr::intrusive_ptr<HTTPFetcherHost>> hosts = m_hosts;
    for (const auto& host : hosts) {
        std::deque<RequestPtr> pending;
        pending.swap(host->pending);
        if (!pending.empty()) {
            FETCH_LOG(LEVEL_INFO, "HTTP: canceling %d requests for host '%s' (%s%d connections)")
                << pending.size() << host->address << (host->proxy ? "proxy, " : "") << host->connections.size();
        }
        for (const RequestPtr& record : pending) CancelRecord(record);
        std::vector<vmr::intrusive_ptr<HTTPFetcherConnection>> connections;
        connections.swap(host->connections);
        for (const auto& connection : connections) {
            FETCH_LOG(LEVEL_INFO, "HTTP: shutting down connection %d for host '%s'") << connection->id << host->address;
            std::deque<RequestPtr> sending, receiving;
            sending.swap(connection->m_sendList);
            receiving.swap(connection->m_recvList);
            for (const RequestPtr& record : sending) {
                // Breaks the cycle with the connection, so both can go when the last callback has
                // let go.
                record->connection = nullptr;
                CancelRecord(record);
            }
            for (const RequestPtr& record : receiving) {
                record->connection = nullptr;
                CancelRecord(record);
            }
            connection->m_closing = true;
            if (connection->m_conn) {
                // A connect still under way is closed, which ends it; an established connection is
                // shut down instead.
                if (connection->m_connecting) connection->m_conn->Close();
                else connection->m_conn->Shutdown();
            }
            // The host is released below, while a callback may still hold the connection.
            connection->host = nullptr;
        }
    }
    hosts.clear();
    // With both references gone the hosts are destroyed, and each reports its counters.
    m_hosts.clear();
    FETCH_LOG(LEVEL_INFO, "HTTP: shutdown complete");
}

// ---- the front end -------------------------------------------------------------------------------

HTTPFetcher::~HTTPFetcher() = default;

// Not posted like the calls below, so it must be made on the network thread; CheckThread tests
// that once the thread is known.
uint64_t HTTPFetcher::Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion) {
    return m_impl->Fetch(request, sink, error, std::move(completion));
}

// The search runs later on the network thread, so the result cannot tell whether the fetch exists.
FetchError HTTPFetcher::Cancel(uint64_t id) {
    m_impl->PostCancel(id);
    return FETCH_OK;
}

bool HTTPFetcher::Shutdown(Action&& completion) { return m_impl->PostShutdown(std::move(completion)); }

// The posted step invokes its action in any case, so an empty one is passed where the caller has
// no completion.
void HTTPFetcher::Shutdown() { m_impl->PostShutdown(Action()); }

const HTTPFetcherParams& HTTPFetcher::GetParams() const { return m_impl->Params(); }

// Counts records until they are deleted, which for one held by a callback can be later than its
// End.
size_t HTTPFetcher::LiveRequests() const { return m_impl->LiveRequests(); }

uint64_t HTTPFetcher::Iterations() const { return m_impl->Iterations(); }

// SetOwner comes before Init, so that Notify does not take the new fetcher for one that is
// shutting down. The owner holds the implementation, which refers back to it weakly, so the two do
// not keep each other alive.
int32_t CreateHTTPFetcher(std::shared_ptr<Fetcher>* out, const HTTPFetcherParams& params) {
    auto impl = std::make_shared<HTTPFetcherImpl>(params);
    auto fetcher = std::make_shared<HTTPFetcher>(impl);
    impl->SetOwner(fetcher);
    impl->Init();
    *out = fetcher;
    return 0;
}

}  // namespace qdl
