// The HTTP fetcher over a network thread of its own, against the scriptable HTTP peer on
// loopback: the request it writes, the responses it accepts, connections, pipelining, failures,
// redirects, the statistics file and shutdown.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/socket_test_support.h"
#include "qdl_dl2/net/network.h"
#include "testing/fresh_process.h"
#include "testing/http_peer.h"
#include "testing/nginx_server.h"
#include "testing/world.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using test_support::FullBacklog;
using test_support::ReservedPort;

constexpr auto kWait = 30s;

std::string PatternBytes(uint64_t offset, uint64_t count) {
    std::string bytes(count, '\0');
    for (uint64_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(platform::testing_http::LoopbackHttpServer::PatternByte(offset + i));
    return bytes;
}

// Every record of every channel, readable while the network thread logs.
class LogRecorder {
public:
    LogRecorder() { Diag::AddSink(this, nullptr, &Callback); }
    ~LogRecorder() { Diag::RemoveSink(this, &Callback); }
    size_t Count(const std::string& needle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const std::string& line : m_lines) n += line.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    static void Callback(void* context, int, const char*, const char* text) {
        auto* self = static_cast<LogRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back(text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A sink that keeps every call; the test thread waits for End. The fetcher may hold its
// reference a little beyond End (until the network hands back the last operation of the fetch),
// so the sink waits for its Release before it goes.
class Sink : public FetchSink {
public:
    ~Sink() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Init follows the fetcher's reference; Release comes after the count reached zero.
        m_changed.wait_for(lock, kWait, [this] { return released || initId == 0; });
    }
    void Init(uint64_t id, const FetchRequest&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("Init");
        initId = id;
    }
    void Issue(uint64_t, const FetchResource& resource) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("Issue");
        issued.push_back(resource);
        issueTimes.push_back(SteadyClock::Now());
    }
    bool Begin(uint64_t, const FetchResource& resource) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("Begin");
        begun = resource;
        beginTime = SteadyClock::Now();
        return acceptBegin;
    }
    bool Content(uint64_t, const void* data, uint64_t offset, uint32_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (calls.empty() || calls.back() != "Content") calls.push_back("Content");
        if (count == 0) ++emptyContents;
        ++contents;
        if (offset != nextOffset && contents > 1) outOfOrder = true;
        if (contents == 1) firstOffset = offset;
        nextOffset = offset + count;
        body.append(static_cast<const char*>(data), count);
        return acceptContent;
    }
    void End(uint64_t, FetchError e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("End");
        endError = e;
        ++ends;
        endTime = SteadyClock::Now();
        m_changed.notify_all();
    }
    void Release() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        released = true;
        m_changed.notify_all();
    }
    bool WaitEnd(std::chrono::milliseconds limit = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return ends > 0; });
    }
    bool WaitReleased() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [this] { return released; });
    }
    template <class F>
    auto Locked(F f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }

    FetchError error = FETCH_OK;  // the caller's slot
    bool acceptBegin = true;
    bool acceptContent = true;
    std::vector<std::string> calls;
    std::vector<FetchResource> issued;
    std::vector<uint64_t> issueTimes;
    FetchResource begun;
    uint64_t beginTime = 0, endTime = 0;
    std::string body;
    uint64_t firstOffset = 0, nextOffset = 0;
    int contents = 0, emptyContents = 0, ends = 0;
    bool outOfOrder = false, released = false;
    uint64_t initId = 0;
    FetchError endError = FETCH_OK;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

FetchRequest Get(const std::string& url, uint64_t offset = 0, uint64_t size = FetchResource::kAll) {
    FetchRequest request;
    request.type = FETCH_REQ_GET;
    request.resource.url = URL(url.c_str());
    request.resource.offset = offset;
    request.resource.size = size;
    return request;
}

// A network whose loop runs on its own thread, with one fetcher over it.
struct FetchLoop {
    std::shared_ptr<Network> network;
    std::shared_ptr<Fetcher> fetcher;
    std::thread thread;

    explicit FetchLoop(const std::function<void(HTTPFetcherParams&)>& adjust = nullptr) {
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&network, StandardNetworkParams()));
        Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        HTTPFetcherParams params;
        params.network = network.get();
        params.statFile.clear();
        if (adjust) adjust(params);
        On([&] { EXPECT_EQ(0, CreateHTTPFetcher(&fetcher, params)); });
    }
    ~FetchLoop() { Stop(); }
    void Stop() {
        if (!thread.joinable()) return;
        if (fetcher) {
            std::promise<void> done;
            fetcher->Shutdown(MakeAction([&] { done.set_value(); }));
            done.get_future().wait_for(kWait);
            On([&] { fetcher.reset(); });
        }
        network->ShutdownAndWait();
        thread.join();
    }
    // Runs f on the network thread and waits for it.
    void On(const std::function<void()>& f) { ASSERT_TRUE(test_support::RunOnNetworkThread(*network, f)); }
    uint64_t Start(const FetchRequest& request, Sink& sink) {
        uint64_t id = 0;
        On([&] { id = fetcher->Fetch(request, &sink, sink.error, Action()); });
        return id;
    }
    // Starts the fetch and waits for its End.
    FetchError Run(const FetchRequest& request, Sink& sink) {
        Start(request, sink);
        EXPECT_TRUE(sink.WaitEnd());
        return sink.Locked([&] { return sink.endError; });
    }
    HTTPFetcher* Http() const { return static_cast<HTTPFetcher*>(fetcher.get()); }
};

// ---- the interface -----------------------------------------------------------------------------

TEST(HTTPFetcher, IdsAreDistinctAcrossFetchersAndInitRunsInsideFetch) {
    HttpPeer peer;
    peer.Serve("/f", HttpPeer::Bytes("abc"));
    FetchLoop a, b;
    Sink s1, s2, s3;
    uint64_t id1 = 0, id2 = 0, id3 = 0;
    bool initBeforeReturn = false;
    a.On([&] {
        id1 = a.fetcher->Fetch(Get(peer.Url("/f")), &s1, s1.error, Action());
        initBeforeReturn = s1.Locked([&] { return s1.calls.size() == 1 && s1.initId == id1; });
        id2 = b.fetcher->Fetch(Get(peer.Url("/f")), &s2, s2.error, Action());
        id3 = a.fetcher->Fetch(Get(peer.Url("/f")), &s3, s3.error, Action());
    });
    EXPECT_TRUE(initBeforeReturn);
    EXPECT_LT(id1, id2);
    EXPECT_LT(id2, id3);
    for (Sink* s : {&s1, &s2, &s3}) {
        ASSERT_TRUE(s->WaitEnd());
        EXPECT_EQ(FETCH_OK, s->endError);
        EXPECT_EQ("abc", s->body);
        EXPECT_TRUE(s->WaitReleased());
        EXPECT_EQ((std::vector<std::string>{"Init", "Issue", "Begin", "Content", "End"}), s->calls);
    }
    EXPECT_EQ(FETCH_OK, a.fetcher->Cancel(987654321)) << "an unknown ID is ignored";
    EXPECT_STREQ("FETCH_ERR_<unknown>", GetFetchErrorName(14));
    EXPECT_STREQ("FETCH_ERR_<unknown>", GetFetchErrorName(-1));
    EXPECT_STREQ("FETCH_ERR_FAILURE", GetFetchErrorName(13));
}

TEST(HTTPFetcher, NetErrorsMapToFetchErrors) {
    EXPECT_EQ(FETCH_OK, FetchErrorFromNetError(NET_OK));
    EXPECT_EQ(FETCH_CANCELED, FetchErrorFromNetError(NET_CANCELED));
    for (NetError e : {NET_ERR_NOT_CONNECTED, NET_ERR_INSUFFICIENT_CAPACITY, NET_ERR_ACCESS_DENIED, NET_ERR_CONNECTION_REFUSED,
                       NET_ERR_CONNECTION_RESET, NET_ERR_CONNECTION_ABORTED, NET_ERR_CONNECTION_TIMED_OUT, NET_ERR_UNREACHABLE})
        EXPECT_EQ(FETCH_ERR_NETWORK, FetchErrorFromNetError(e)) << NetErrorName(e);
    EXPECT_EQ(FETCH_ERR_PROTOCOL, FetchErrorFromNetError(NET_ERR_PROTOCOL));
    for (int e : {2, 4, 5, 6, 15, 16, 17, 99, -1})
        EXPECT_EQ(FETCH_ERR_FAILURE, FetchErrorFromNetError(static_cast<NetError>(e))) << e;
}

TEST(HTTPFetcher, AFetchCancelledBeforeSchedulingEndsOnceAsCancelled) {
    HttpPeer peer;
    FetchLoop loop;
    Sink sink;
    loop.On([&] {
        const uint64_t id = loop.fetcher->Fetch(Get(peer.Url("/f")), &sink, sink.error, Action());
        loop.fetcher->Cancel(id);
    });
    ASSERT_TRUE(sink.WaitEnd());
    EXPECT_TRUE(sink.WaitReleased());
    EXPECT_EQ(FETCH_CANCELED, sink.endError);
    EXPECT_EQ(FETCH_CANCELED, sink.error);
    EXPECT_EQ((std::vector<std::string>{"Init", "End"}), sink.calls);
    EXPECT_EQ(0u, peer.Journal().size());
}

TEST(HTTPFetcher, ShutdownCompletionRunsAfterTheFetcherIsGone) {
    FetchLoop loop;
    std::promise<void> ran;
    loop.On([&] {
        loop.fetcher->Shutdown(MakeAction([&] { ran.set_value(); }));
        loop.fetcher.reset();
    });
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(kWait));
}

// ---- the request -----------------------------------------------------------------------------------

TEST(HTTPFetcher, RequestLinesRangesAndFieldOrder) {
    HttpPeer peer;
    peer.Serve("/d/f", HttpPeer::Pattern(1000));
    struct Case {
        FetchRequestType type;
        uint64_t offset, size;
        const char* method;
        const char* range;  // null: none
    } cases[] = {
        {FETCH_REQ_GET, 0, FetchResource::kAll, "GET", nullptr},
        {FETCH_REQ_GET, 100, FetchResource::kAll, "GET", "bytes=100-"},
        {FETCH_REQ_GET, 100, 50, "GET", "bytes=100-149"},
        {FETCH_REQ_SIZE, 100, 50, "HEAD", nullptr},
    };
    FetchLoop loop;
    for (const Case& c : cases) {
        peer.ClearJournal();
        Sink sink;
        FetchRequest request = Get(peer.Url("/d/f"), c.offset, c.size);
        request.type = c.type;
        ASSERT_EQ(FETCH_OK, loop.Run(request, sink)) << c.method << c.offset;
        auto journal = peer.Journal();
        ASSERT_EQ(1u, journal.size());
        EXPECT_EQ(c.method, journal[0].method);
        EXPECT_EQ("/d/f", journal[0].target);
        EXPECT_EQ("HTTP/1.1", journal[0].version);
        std::vector<std::string> names;
        for (const auto& field : journal[0].headers) names.push_back(field.first);
        if (c.range) {
            EXPECT_EQ((std::vector<std::string>{"Host", "Range", "Connection"}), names);
            EXPECT_EQ(c.range, journal[0].Header("Range"));
        } else {
            EXPECT_EQ((std::vector<std::string>{"Host", "Connection"}), names);
        }
        EXPECT_EQ("127.0.0.1:" + std::to_string(peer.Port()), journal[0].Header("Host"));
        EXPECT_EQ("keep-alive", journal[0].Header("Connection"));
        if (c.type == FETCH_REQ_SIZE) {
            EXPECT_EQ((std::vector<std::string>{"Init", "Issue", "Begin", "End"}), sink.calls) << "HEAD reads no body";
            EXPECT_EQ(1000u, sink.begun.size);
        } else {
            const uint64_t count = c.size == FetchResource::kAll ? 1000 - c.offset : c.size;
            EXPECT_EQ(PatternBytes(c.offset, count), sink.body);
            EXPECT_EQ(c.offset, sink.begun.offset);
            EXPECT_EQ(1000u, sink.begun.totalSize);
        }
    }
    EXPECT_EQ(1u, peer.Connections()) << "every request reused the connection";
    // Offsets beyond 32 bits: the peer's resource is smaller, so it answers 416.
    peer.ClearJournal();
    Sink far;
    EXPECT_EQ(FETCH_ERR_NOT_FOUND, loop.Run(Get(peer.Url("/d/f"), 5ull << 30, 50), far));
    EXPECT_EQ("bytes=5368709120-5368709169", peer.Journal().at(0).Header("Range"));
}

TEST(HTTPFetcher, NoCacheFormMergesItsQueryOnceAlsoWhenSentAgain) {
    HttpPeer peer;
    HttpReply late = HttpPeer::Pattern(100);
    // Long enough for all three requests to be on the wire before the first answer.
    late.stallBeforeHeadersMs = 300;
    peer.SetDefault(late);
    // The first connection closes after one response: the second request fails as the front of
    // the receive list, the third behind it is sent again on a new connection.
    peer.SetCloseAfterResponses(1);
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    Sink s[3];
    loop.On([&] {
        for (Sink& sink : s) {
            FetchRequest request = Get(peer.Url("/q?a=1"), 10, 20);
            request.flags = FETCH_FLAG_NO_CACHE;
            loop.fetcher->Fetch(request, &sink, sink.error, Action());
        }
    });
    for (Sink& sink : s) ASSERT_TRUE(sink.WaitEnd());
    EXPECT_EQ(FETCH_OK, s[0].endError);
    EXPECT_EQ(FETCH_ERR_NETWORK, s[1].endError);
    EXPECT_EQ(FETCH_OK, s[2].endError);
    EXPECT_EQ(2u, s[2].issued.size()) << "sent again, and Issue again";
    auto journal = peer.Journal();
    ASSERT_GE(journal.size(), 2u);
    for (const auto& received : journal) {
        // The URL writes the query's sub-delimiters escaped.
        EXPECT_EQ("/q?a%3d1%26offset%3d10%26size%3d20", received.target);
        EXPECT_EQ("max-age=0, no-cache", received.Header("Cache-Control"));
    }
    EXPECT_EQ(journal.front().connection + 1, journal.back().connection);
}

TEST(HTTPFetcher, ProxyRequestsUseTheAbsoluteFormWithoutUserInformation) {
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Bytes("via proxy"));
    FetchLoop loop;
    Sink sink;
    FetchRequest request = Get("http://user:secret@origin.test:8080/p/x?k=v#frag");
    request.flags = FETCH_FLAG_PROXY;
    request.resource.address.family = NET_ADDR_INET4;
    request.resource.address.address[0] = 127;
    request.resource.address.address[3] = 1;
    request.resource.address.port = peer.Port();
    ASSERT_EQ(FETCH_OK, loop.Run(request, sink));
    auto journal = peer.Journal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ("http://origin.test:8080/p/x?k%3dv", journal[0].target);
    EXPECT_EQ("origin.test:8080", journal[0].Header("Host"));
}

TEST(HTTPFetcher, AProxiedFetchFollowsARedirectThroughTheSameProxy) {
    HttpPeer proxy;
    HttpReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "http://elsewhere.test/b"}};
    proxy.Serve("http://origin.test/a", moved);
    proxy.Serve("http://elsewhere.test/b", HttpPeer::Bytes("moved here"));
    FetchLoop loop;
    Sink sink;
    FetchRequest request = Get("http://origin.test/a");
    request.flags = FETCH_FLAG_PROXY;
    request.resource.address.family = NET_ADDR_INET4;
    request.resource.address.address[0] = 127;
    request.resource.address.address[3] = 1;
    request.resource.address.port = proxy.Port();
    ASSERT_EQ(FETCH_OK, loop.Run(request, sink));
    EXPECT_EQ("moved here", sink.Locked([&] { return sink.body; }));
    const auto journal = proxy.Journal();
    ASSERT_EQ(2u, journal.size());
    EXPECT_EQ("http://elsewhere.test/b", journal[1].target);
}

// ---- responses -----------------------------------------------------------------------------------

TEST(HTTPFetcher, StatusesEndWithTheirCodesAfterTheBodyIsSkipped) {
    struct Case {
        int status;
        FetchError expected;
    } cases[] = {
        {401, FETCH_ERR_ACCESS_DENIED}, {403, FETCH_ERR_ACCESS_DENIED}, {404, FETCH_ERR_NOT_FOUND},
        {416, FETCH_ERR_NOT_FOUND},     {500, FETCH_ERR_SERVER},        {502, FETCH_ERR_SERVER},
        {503, FETCH_ERR_SERVER},        {504, FETCH_ERR_SERVER},        {418, FETCH_ERR_PROTOCOL},
        {302, FETCH_ERR_PROTOCOL},  // without Location
    };
    HttpPeer peer;
    peer.Serve("/ok", HttpPeer::Bytes("fine"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    for (const Case& c : cases) {
        const std::string path = "/s" + std::to_string(c.status);
        peer.Serve(path, HttpPeer::Bytes("twenty bytes of body", c.status));
        // The error response and a request pipelined behind it on the same connection.
        Sink failed, next;
        loop.On([&] {
            loop.fetcher->Fetch(Get(peer.Url(path), 0, 100), &failed, failed.error, Action());
            loop.fetcher->Fetch(Get(peer.Url("/ok"), 0, 100), &next, next.error, Action());
        });
        ASSERT_TRUE(failed.WaitEnd());
        ASSERT_TRUE(next.WaitEnd());
        EXPECT_EQ(c.expected, failed.endError) << c.status;
        EXPECT_EQ(c.expected, failed.error) << c.status;
        EXPECT_EQ((std::vector<std::string>{"Init", "Issue", "End"}), failed.calls) << c.status;
        EXPECT_EQ(FETCH_OK, next.endError) << c.status;
        EXPECT_EQ("fine", next.body);
    }
    EXPECT_EQ(1u, peer.Connections()) << "error bodies are read, the connection stays";
}

TEST(HTTPFetcher, UnusableResponsesEndWithProtocolErrors) {
    struct Case {
        const char* name;
        HttpReply reply;
    };
    std::vector<Case> cases;
    auto raw = [](const char* head, const char* body = "") {
        HttpReply r;
        r.rawHead = head;
        r.body = body;
        r.contentLength = -2;
        return r;
    };
    cases.push_back({"bad status line", raw("HTTP/1.1 abc\r\n\r\n")});
    cases.push_back({"gzip, chunked", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n")});
    cases.push_back({"bad chunk size", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nhello\r\n0\r\n\r\n")});
    cases.push_back({"200 without length", raw("HTTP/1.1 200 OK\r\n\r\n", "hello")});
    cases.push_back({"two lengths", raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n", "hello")});
    HttpReply huge = HttpPeer::Bytes("x");
    huge.headPadding = 1 << 20;
    cases.push_back({"1 MiB head", huge});
    HttpPeer peer;
    FetchLoop loop;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = "/u" + std::to_string(i);
        peer.Serve(path, cases[i].reply);
        Sink sink;
        EXPECT_EQ(FETCH_ERR_PROTOCOL, loop.Run(Get(peer.Url(path)), sink)) << cases[i].name;
    }
}

TEST(HTTPFetcher, BodiesReachTheSinkWhole) {
    HttpPeer peer;
    HttpReply lflf;
    lflf.rawHead = "HTTP/1.1 200 OK\nContent-Length: 5\n\n";
    lflf.body = "hello";
    peer.Serve("/lf", lflf);
    peer.Serve("/empty", HttpPeer::Bytes(""));
    HttpReply full = HttpPeer::Pattern(300);
    full.honourRanges = false;
    peer.Serve("/full", full);
    HttpReply chunked = HttpPeer::Pattern(1 + 7 + 8192 + 65537 + 1000);
    chunked.chunks = {1, 7, 8192, 65537};
    chunked.chunkExtension = ";name=value";
    chunked.trailer = "X-Trailer: done\r\n";
    peer.Serve("/chunked", chunked);
    HttpReply lfChunks = chunked;
    lfChunks.bareLf = true;
    lfChunks.trailer = "X-Trailer: done\n";
    peer.Serve("/chunked-lf", lfChunks);
    FetchLoop loop;
    {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/lf")), sink));
        EXPECT_EQ("hello", sink.body) << "a head ending in LF LF";
    }
    {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/empty")), sink));
        EXPECT_EQ(0u, sink.begun.size);
        EXPECT_EQ(0u, sink.begun.totalSize);
        EXPECT_EQ(1, sink.contents) << "one Content of 0 bytes";
        EXPECT_EQ(1, sink.emptyContents);
    }
    {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/full"), 100, 50), sink));
        EXPECT_EQ(0u, sink.begun.offset) << "a 200 to a ranged request reports offset 0";
        EXPECT_EQ(PatternBytes(0, 300), sink.body);
    }
    for (const char* path : {"/chunked", "/chunked-lf"}) {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url(path)), sink)) << path;
        EXPECT_EQ(PatternBytes(0, 1 + 7 + 8192 + 65537 + 1000), sink.body) << path;
        EXPECT_EQ(0, sink.emptyContents) << path;
        EXPECT_FALSE(sink.outOfOrder) << path;
        EXPECT_EQ(FetchResource::kAll, sink.begun.size);
    }
    EXPECT_EQ(1u, peer.Connections());
}

TEST(HTTPFetcher, ASinkThatRefusesEndsTheFetchRejected) {
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Pattern(200000));
    FetchLoop loop;
    for (bool refuseBegin : {true, false}) {
        Sink sink;
        sink.acceptBegin = !refuseBegin;
        sink.acceptContent = refuseBegin;
        EXPECT_EQ(FETCH_ERR_REJECTED, loop.Run(Get(peer.Url("/r")), sink));
        EXPECT_EQ(1, sink.ends);
    }
}

TEST(HTTPFetcher, AResetOrAnEarlyCloseInTheBodyIsANetworkError) {
    HttpPeer peer;
    HttpReply reset = HttpPeer::Pattern(100000);
    reset.resetAfterBytes = 5000;
    peer.Serve("/reset", reset);
    HttpReply shortBody = HttpPeer::Pattern(100000);
    shortBody.closeAfterBytes = 5000;
    peer.Serve("/short", shortBody);
    HttpReply notModified;
    notModified.status = 304;
    notModified.contentLength = -2;
    peer.Serve("/304", notModified);
    FetchLoop loop;
    for (const char* path : {"/reset", "/short", "/304"}) {
        Sink sink;
        EXPECT_EQ(FETCH_ERR_NETWORK, loop.Run(Get(peer.Url(path)), sink)) << path;
    }
}

TEST(HTTPFetcher, BodyBytesThatCameWithTheHeadReachTheSinkBeforeAnEarlyClose) {
    HttpPeer peer;
    // Head and the first 300 of 1000 announced bytes in one write, then the server closes.
    HttpReply cut;
    cut.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'b');
    cut.closeAfterBytes = 0;
    peer.Serve("/cut", cut);
    FetchLoop loop;
    Sink sink;
    EXPECT_EQ(FETCH_ERR_NETWORK, loop.Run(Get(peer.Url("/cut")), sink));
    sink.Locked([&] {
        EXPECT_EQ(std::string(300, 'b'), sink.body);
        EXPECT_EQ(0u, sink.firstOffset);
        return 0;
    });
}

// ---- connections -----------------------------------------------------------------------------------

TEST(HTTPFetcher, HTTP10ClosesUnlessItSaysKeepAlive) {
    HttpPeer peer;
    HttpReply plain = HttpPeer::Bytes("old");
    plain.version = "1.0";
    peer.Serve("/close", plain);
    HttpReply kept = plain;
    kept.headers.emplace_back("Connection", "Keep-Alive");
    peer.Serve("/kept", kept);
    FetchLoop loop;
    for (int i = 0; i < 2; ++i) {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/kept")), sink));
    }
    EXPECT_EQ(1u, peer.Connections());
    for (int i = 0; i < 3; ++i) {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/close")), sink));
        EXPECT_EQ("old", sink.body);
    }
    // The first reused the kept connection and ended it; each of the others had one of its own.
    EXPECT_EQ(3u, peer.Connections()) << "each HTTP/1.0 response without keep-alive ends its connection";
}

TEST(HTTPFetcher, IdleConnectionsAreReusedWithinTheReuseTimeoutOnly) {
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Bytes("x"));
    FetchLoop loop;  // the reuse timeout of 0.5 s
    Sink a, b, c;
    ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/a")), a));
    ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/b")), b));
    EXPECT_EQ(1u, peer.Connections());
    // Idle for longer than the reuse timeout: the scheduler drops the connection. (The time
    // passing is what is tested, not a hand-over between threads.)
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/c")), c));
    EXPECT_EQ(2u, peer.Connections());
}

TEST(HTTPFetcher, AServerThatClosesAnIdleConnectionFailsTheFetchSentOnIt) {
    HttpPeer peer;
    peer.ServeSequence("/seq", {HttpPeer::Bytes("gone", 404), HttpPeer::Bytes("one"), HttpPeer::Bytes("two")});
    peer.SetIdleCloseMs(50);
    FetchLoop loop;
    Sink a, b, c, d;
    EXPECT_EQ(FETCH_ERR_NOT_FOUND, loop.Run(Get(peer.Url("/seq")), a));
    EXPECT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/seq")), b));
    EXPECT_EQ("one", b.body);
    // The peer closes the idle connection long before the fetcher's reuse timeout: the next
    // request goes out on it and finds it closed. Retrying is the caller's decision.
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (peer.Journal().size() < 2 && std::chrono::steady_clock::now() < limit) b.WaitEnd(10ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(FETCH_ERR_NETWORK, loop.Run(Get(peer.Url("/seq")), c));
    EXPECT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/seq")), d));
    EXPECT_EQ("two", d.body) << "the last reply of a sequence answers every later request";
    EXPECT_EQ(2u, peer.Connections());
}

TEST(HTTPFetcher, WithoutKeepAliveEachConnectionCarriesOneRequest) {
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Bytes("x"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.keepAlive = false; });
    Sink s[3];
    loop.On([&] {
        for (Sink& sink : s) loop.fetcher->Fetch(Get(peer.Url("/k"), 0, 1), &sink, sink.error, Action());
    });
    for (Sink& sink : s) {
        ASSERT_TRUE(sink.WaitEnd());
        EXPECT_EQ(FETCH_OK, sink.endError);
    }
    EXPECT_EQ(3u, peer.Connections());
    for (const auto& received : peer.Journal()) EXPECT_EQ("close", received.Header("Connection"));
}

TEST(HTTPFetcher, SmallRequestsPipelineUpToTheLimits) {
    HttpPeer peer;
    HttpReply slow = HttpPeer::Pattern(8192);
    slow.stallBeforeHeadersMs = 300;
    peer.SetDefault(slow);
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    Sink s[5];
    loop.On([&] {
        for (int i = 0; i < 5; ++i)
            loop.fetcher->Fetch(Get(peer.Url("/p"), 1024 * i, 1024), &s[i], s[i].error, Action());
    });
    for (Sink& sink : s) {
        ASSERT_TRUE(sink.WaitEnd());
        EXPECT_EQ(FETCH_OK, sink.endError);
    }
    for (int i = 0; i < 4; ++i) EXPECT_LT(s[i].issueTimes.at(0), s[0].beginTime) << "request " << i << " pipelined";
    EXPECT_GT(s[4].issueTimes.at(0), s[0].endTime) << "the fifth waited for a free slot";
    EXPECT_EQ(PatternBytes(1024 * 3, 1024), s[3].body);
    EXPECT_EQ(1u, peer.Connections());
}

// Two pipelined responses that arrive in one read: the second is taken from the buffer while the
// first completes, and its sink refuses it there, which takes it off the connection at once.
TEST(HTTPFetcher, ABufferedPipelinedResponseItsSinkRefusesEndsOnlyThatFetch) {
    HttpPeer peer;
    HttpReply both;
    both.stallBeforeHeadersMs = 300;  // the second request is on the connection by then
    both.rawHead =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/8\r\nContent-Length: 4\r\n\r\nabcd"
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-7/8\r\nContent-Length: 4\r\n\r\nefgh";
    both.contentLength = -2;
    peer.Serve("/both", both);
    peer.SetDefault(HttpPeer::Bytes("late"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    Sink first, second;
    second.acceptBegin = false;
    loop.On([&] {
        loop.fetcher->Fetch(Get(peer.Url("/both"), 0, 4), &first, first.error, Action());
        loop.fetcher->Fetch(Get(peer.Url("/second"), 4, 4), &second, second.error, Action());
    });
    ASSERT_TRUE(first.WaitEnd());
    ASSERT_TRUE(second.WaitEnd());
    EXPECT_EQ(FETCH_OK, first.Locked([&] { return first.endError; }));
    EXPECT_EQ("abcd", first.Locked([&] { return first.body; }));
    EXPECT_EQ(FETCH_ERR_REJECTED, second.Locked([&] { return second.endError; }));
    EXPECT_EQ(1, second.Locked([&] { return second.ends; }));
}

TEST(HTTPFetcher, TwoNamesOfOneAddressShareAHostButTLSHostsAreToldApartByName) {
    thalgrim::testing::AddHostName("one.test", "127.0.0.1");
    thalgrim::testing::AddHostName("two.test", "127.0.0.1");
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Bytes("x"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    const std::string port = std::to_string(peer.Port());
    for (const char* name : {"one.test", "two.test"}) {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(std::string("http://") + name + ":" + port + "/n"), sink));
    }
    EXPECT_EQ(1u, peer.Connections());
    // The network here is plain, so the exchange works; what counts is the host record.
    for (const char* name : {"one.test", "two.test"}) {
        Sink sink;
        ASSERT_EQ(FETCH_OK, loop.Run(Get(std::string("https://") + name + ":" + port + "/n"), sink));
    }
    EXPECT_EQ(3u, peer.Connections()) << "a connection made for one TLS name never serves another";
}

TEST(HTTPFetcher, NamesAreResolvedOneAfterAnotherInArrivalOrder) {
    HttpPeer peer;
    peer.SetDefault(HttpPeer::Bytes("x"));
    const std::vector<std::string> names = {"c.test", "a.test", "b.test"};
    for (const std::string& name : names) thalgrim::testing::AddHostName(name, "127.0.0.1");
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    Sink s[3];
    loop.On([&] {
        for (int i = 0; i < 3; ++i)
            loop.fetcher->Fetch(Get("http://" + names[i] + ":" + std::to_string(peer.Port()) + "/r"), &s[i], s[i].error,
                                Action());
    });
    for (Sink& sink : s) ASSERT_TRUE(sink.WaitEnd());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FETCH_OK, s[i].endError);
    EXPECT_LT(s[0].issueTimes.at(0), s[1].issueTimes.at(0));
    EXPECT_LT(s[1].issueTimes.at(0), s[2].issueTimes.at(0));
    Sink bad;
    EXPECT_EQ(FETCH_ERR_NAME, loop.Run(Get("http://nowhere.invalid/x"), bad));
    Sink noHost;
    EXPECT_EQ(FETCH_ERR_INVALID_ARGUMENT, loop.Run(Get("file:///x"), noHost));
}

TEST(HTTPFetcher, TwoRefusedAttemptsEndThePendingFetches) {
    ReservedPort reserved;
    const std::string url = "http://127.0.0.1:" + std::to_string(reserved.port) + "/gone";
    LogRecorder log;
    FetchLoop loop;
    Sink s[2];
    loop.On([&] {
        for (Sink& sink : s) loop.fetcher->Fetch(Get(url), &sink, sink.error, Action());
    });
    for (Sink& sink : s) {
        ASSERT_TRUE(sink.WaitEnd());
        EXPECT_EQ(FETCH_ERR_NETWORK, sink.endError);
    }
    // One refusal does not end them; the second does. A connection the scheduler opened before the
    // second refusal came back may fail as well, but the host is not tried again after that.
    const size_t refusals = log.Count("HTTP: connection failed for host 127.0.0.1");
    EXPECT_GE(refusals, 2u) << "one refusal does not end them";
    EXPECT_LE(refusals, 3u) << "the host is given up after the second refusal";
    if (HasFailure()) for (auto& l : log.Lines()) std::cerr << l << "\n";
}

TEST(HTTPFetcher, AConnectTimeoutIsANetworkErrorNotACancellation) {
    FullBacklog backlog;
    FetchLoop loop([](HTTPFetcherParams& p) {
        p.connectTimeout = 200'000'000;
        p.updateInterval = 50'000'000;
    });
    Sink s[2];
    const auto started = std::chrono::steady_clock::now();
    loop.On([&] {
        for (Sink& sink : s)
            loop.fetcher->Fetch(Get("http://127.0.0.1:" + std::to_string(backlog.port) + "/t"), &sink, sink.error, Action());
    });
    for (Sink& sink : s) {
        ASSERT_TRUE(sink.WaitEnd());
        EXPECT_EQ(FETCH_ERR_NETWORK, sink.endError);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 400ms) << "two attempts, each ended by the connect timeout";
    EXPECT_LT(elapsed, 10s);
}

TEST(HTTPFetcher, APriorityRequestGetsAConnectionBeyondTheTotalLimit) {
    HttpPeer busy;
    HttpReply stall = HttpPeer::Bytes("late");
    stall.stallBeforeHeadersMs = 20000;
    busy.SetDefault(stall);
    HttpPeer other("127.0.0.2", 0);
    other.SetDefault(HttpPeer::Bytes("now"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnections = 1; });
    Sink stalled, urgent;
    loop.Start(Get(busy.Url("/s")), stalled);
    FetchRequest request = Get(other.Url("/u", "127.0.0.2"));
    request.priority = 1;
    EXPECT_EQ(FETCH_OK, loop.Run(request, urgent));
    EXPECT_EQ("now", urgent.body);
    busy.Stop();
    ASSERT_TRUE(stalled.WaitEnd());
}

TEST(HTTPFetcher, CancellingTheArrivingResponseClosesItsConnectionAndResendsTheOthers) {
    HttpPeer peer;
    HttpReply slow = HttpPeer::Pattern(2000);
    slow.chunkSize = 100;
    slow.chunkDelayMs = 200;
    peer.Serve("/slow", slow);
    peer.Serve("/small", HttpPeer::Bytes("small"));
    FetchLoop loop([](HTTPFetcherParams& p) { p.maxConnectionsPerHost = 1; });
    Sink slowSink, behind;
    uint64_t slowId = 0;
    loop.On([&] {
        slowId = loop.fetcher->Fetch(Get(peer.Url("/slow"), 0, 2000), &slowSink, slowSink.error, Action());
        loop.fetcher->Fetch(Get(peer.Url("/small"), 0, 5), &behind, behind.error, Action());
    });
    // Wait, bounded, until the slow body has begun to arrive.
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (slowSink.Locked([&] { return slowSink.contents; }) == 0 && std::chrono::steady_clock::now() < limit)
        slowSink.WaitEnd(10ms);
    loop.fetcher->Cancel(slowId);
    ASSERT_TRUE(slowSink.WaitEnd());
    ASSERT_TRUE(behind.WaitEnd());
    EXPECT_EQ(FETCH_CANCELED, slowSink.endError);
    EXPECT_EQ(FETCH_OK, behind.endError);
    EXPECT_EQ("small", behind.body);
    EXPECT_EQ(2u, behind.issued.size());
    EXPECT_EQ(2u, peer.Connections());
}

TEST(HTTPFetcher, ARangeFromNginxAndASecondFetchOnTheSameConnection) {
    if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
    thalgrim::testing::NginxServer nginx;
    nginx.AddPatternFile("f.bin", 100000);
    nginx.AddServerConfig("location /moved { return 301 http://127.0.0.2:" + std::string("$server_port") + "/f.bin; }");
    ASSERT_TRUE(nginx.Start("127.0.0.2")) << nginx.Error();
    FetchLoop loop;
    Sink first, second, moved;
    ASSERT_EQ(FETCH_OK, loop.Run(Get(nginx.Url("/f.bin"), 100, 50), first));
    EXPECT_EQ(100u, first.begun.offset);
    EXPECT_EQ(50u, first.begun.size);
    EXPECT_EQ(100000u, first.begun.totalSize);
    EXPECT_EQ(PatternBytes(100, 50), first.body);
    FetchRequest noCache = Get(nginx.Url("/f.bin"), 99990, 10);
    noCache.flags = FETCH_FLAG_NO_CACHE;
    ASSERT_EQ(FETCH_OK, loop.Run(noCache, second));
    EXPECT_EQ(PatternBytes(99990, 10), second.body);
    ASSERT_EQ(FETCH_OK, loop.Run(Get(nginx.Url("/moved"), 0, 10), moved));
    EXPECT_EQ(PatternBytes(0, 10), moved.body);
    EXPECT_EQ(2u, moved.issued.size());
    loop.Stop();
    const auto log = nginx.AccessLog(4);
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("bytes=100-149", log[0].range);
    EXPECT_EQ(206, log[0].status);
    EXPECT_EQ(log[0].connection, log[1].connection) << "the second fetch reused the connection";
    EXPECT_EQ(2u, log[1].connectionRequests);
    EXPECT_EQ("max-age=0, no-cache", log[1].cacheControl);
    EXPECT_EQ(301, log[2].status);
    EXPECT_NE(log[2].connection, log[3].connection) << "the redirect went to another address";
}

// ---- redirects ---------------------------------------------------------------------------------------

TEST(HTTPFetcher, ARedirectToAnotherHostIsResolvedAndSentWithTheSameRange) {
    HttpPeer first;
    HttpPeer second("127.0.0.2", 0);
    second.Serve("/f", HttpPeer::Pattern(1000));
    HttpReply moved = HttpPeer::Bytes("moved body", 301);
    moved.headers.emplace_back("Location", second.Url("/f", "127.0.0.2"));
    first.Serve("/f", moved);
    FetchLoop loop;
    Sink sink;
    ASSERT_EQ(FETCH_OK, loop.Run(Get(first.Url("/f"), 100, 50), sink));
    EXPECT_EQ(PatternBytes(100, 50), sink.body);
    ASSERT_EQ(2u, sink.issued.size());
    EXPECT_EQ(sink.issued[0].offset, sink.issued[1].offset);
    EXPECT_EQ(sink.issued[0].size, sink.issued[1].size);
    EXPECT_EQ(2, sink.issued[1].address.address[3]);
    EXPECT_EQ("bytes=100-149", second.Journal().at(0).Header("Range"));
}

TEST(HTTPFetcher, RedirectsThatAreNotFollowed) {
    HttpPeer peer;
    auto redirect = [](int status, const std::string& location) {
        HttpReply r = HttpPeer::Bytes("", status);
        r.headers.emplace_back("Location", location);
        return r;
    };
    peer.Serve("/relative", redirect(302, "/elsewhere"));
    peer.Serve("/loop", redirect(307, peer.Url("/loop")));
    peer.Serve("/tls", redirect(301, "https://127.0.0.1:" + std::to_string(peer.Port()) + "/x"));
    LogRecorder log;
    FetchLoop loop;
    struct Case {
        const char* path;
        size_t requests;
    } cases[] = {{"/relative", 1}, {"/tls", 1}, {"/loop", 1 + kMaxFetchRedirects}};
    for (const Case& c : cases) {
        peer.ClearJournal();
        Sink sink;
        EXPECT_EQ(FETCH_ERR_PROTOCOL, loop.Run(Get(peer.Url(c.path)), sink)) << c.path;
        EXPECT_EQ(c.requests, peer.Journal().size()) << c.path;
        EXPECT_EQ(0u, std::count(sink.calls.begin(), sink.calls.end(), std::string("Begin")));
    }
    loop.Stop();
    // Every 3xx counts for the host, followed or not.
    EXPECT_EQ(1u, log.Count("|summary=performance|hostip=127.0.0.1:" + std::to_string(peer.Port()) + "|num3xx=" +
                            std::to_string(2 + 1 + kMaxFetchRedirects) + "|num4xx=0|num404=0|num5xx=0"));
}

TEST(HTTPFetcher, ARefreshWithUrlEqualsRedirects) {
    HttpPeer peer;
    peer.Serve("/target", HttpPeer::Bytes("target"));
    HttpReply refresh = HttpPeer::Bytes("page");
    refresh.headers.emplace_back("Refresh", "5; URL = " + peer.Url("/target"));
    peer.Serve("/refresh", refresh);
    HttpReply noEquals = HttpPeer::Bytes("page");
    noEquals.headers.emplace_back("Refresh", "5; url " + peer.Url("/target"));
    peer.Serve("/plain", noEquals);
    FetchLoop loop;
    Sink followed, delivered;
    ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/refresh")), followed));
    EXPECT_EQ("target", followed.body);
    EXPECT_EQ(2u, followed.issued.size());
    ASSERT_EQ(FETCH_OK, loop.Run(Get(peer.Url("/plain")), delivered));
    EXPECT_EQ("page", delivered.body);
    EXPECT_EQ(1u, peer.Connections()) << "a redirect to the same address reuses the idle connection";
}

// ---- statistics and shutdown ---------------------------------------------------------------------------

TEST(HTTPFetcher, TheStatisticsFileFollowsEverySchedulerRun) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer;
    peer.Serve("/missing", HttpPeer::Bytes("nope", 404));
    SetEnvironmentVariableA("DL2_HTTP_STAT_FILE", "C:\\http-stat.txt");
    LogRecorder log;
    FetchLoop loop([](HTTPFetcherParams& p) {
        EXPECT_TRUE(HTTPFetcherParams().statFile == "C:\\http-stat.txt");
        p.statFile = "C:\\http-stat.txt";
    });
    SetEnvironmentVariableA("DL2_HTTP_STAT_FILE", nullptr);
    Sink sink;
    EXPECT_EQ(FETCH_ERR_NOT_FOUND, loop.Run(Get(peer.Url("/missing")), sink));
    // The file is rewritten on every scheduler run: read it on the network thread, between runs.
    uint64_t iterations = 0;
    std::stringstream text;
    loop.On([&] {
        iterations = loop.Http()->Iterations();
        std::ifstream in(world.NativePath(u"C:\\http-stat.txt"));
        text << in.rdbuf();
    });
    EXPECT_EQ(0u, text.str().rfind("Iteration ", 0)) << text.str();
    EXPECT_NE(std::string::npos, text.str().find("Iteration " + std::to_string(iterations) + "\n")) << text.str();
    EXPECT_EQ(1u, log.Count("HTTP: truncated in '127.0.0.1:" + std::to_string(peer.Port()) + "'"));
    EXPECT_EQ(1u, log.Count("|error=truncated|status=404|addr=127.0.0.1:" + std::to_string(peer.Port()) +
                            "|host=127.0.0.1|path=missing"));
}

TEST(HTTPFetcher, AnUnwritableStatisticsFileIsReportedOncePerProcess) {
    thalgrim::testing::InFreshProcess([] {
        LogRecorder log;
        {
            FetchLoop a([](HTTPFetcherParams& p) { p.statFile = "C:\\no\\such\\folder\\stat.txt"; });
            FetchLoop b([](HTTPFetcherParams& p) { p.statFile = "C:\\no\\such\\folder\\stat.txt"; });
            a.On([] {});
            b.On([] {});
        }
        EXPECT_EQ(1u, log.Count("HTTP: error updating stat file 'C:\\no\\such\\folder\\stat.txt'"));
    });
}

TEST(HTTPFetcher, ShutdownCancelsPendingAndActiveFetchesThenReportsCompletion) {
    HttpPeer peer;
    HttpReply stall = HttpPeer::Bytes("late");
    stall.stallBeforeHeadersMs = 20000;
    peer.SetDefault(stall);
    LogRecorder log;
    FetchLoop loop([](HTTPFetcherParams& p) {
        p.maxConnectionsPerHost = 1;
        p.maxPipelineRequests = 0;
    });
    Sink s[3];
    loop.On([&] {
        for (Sink& sink : s) loop.fetcher->Fetch(Get(peer.Url("/s"), 0, 10), &sink, sink.error, Action());
    });
    // The first is on the wire; the other two wait for the connection.
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (peer.Journal().empty() && std::chrono::steady_clock::now() < limit) s[0].WaitEnd(10ms);
    std::promise<void> done;
    loop.fetcher->Shutdown(MakeAction([&] { done.set_value(); }));
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    for (Sink& sink : s) {
        EXPECT_EQ(1, sink.ends);
        EXPECT_EQ(FETCH_CANCELED, sink.endError);
    }
    // The two behind the first are canceled where shutdown finds them: waiting for the
    // connection, or (on a slow machine) still in the name-resolution queue.
    const auto lines = log.Lines();
    size_t canceled = 0;
    for (const std::string& line : lines) {
        if (line.find("HTTP: canceling name resolution for URL '" + peer.Url("/s") + "'") != std::string::npos) ++canceled;
        for (size_t n = 1; n <= 3; ++n)
            if (line.find("HTTP: canceling " + std::to_string(n) + " requests for host '127.0.0.1:" +
                          std::to_string(peer.Port()) + "' (1 connections)") != std::string::npos)
                canceled += n;
    }
    EXPECT_EQ(2u, canceled) << ::testing::PrintToString(lines);
    size_t complete = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("HTTP: shutdown complete") != std::string::npos) complete = i;
    ASSERT_LT(complete, lines.size());
    peer.Stop();
}

TEST(HTTPFetcher, ShutdownOfAProxyHostWithoutConnectionsNamesIt) {
    HttpPeer peer;
    LogRecorder log;
    FetchLoop loop;
    Sink s[2];
    std::promise<void> done;
    loop.On([&] {
        for (Sink& sink : s) {
            FetchRequest request = Get("http://origin.test/x");
            request.flags = FETCH_FLAG_PROXY;
            request.resource.address.family = NET_ADDR_INET4;
            request.resource.address.address[0] = 127;
            request.resource.address.address[3] = 1;
            request.resource.address.port = peer.Port();
            loop.fetcher->Fetch(request, &sink, sink.error, Action());
        }
        // Posted after the two fetches are accepted, before any scheduler run.
        loop.fetcher->Shutdown(MakeAction([&] { done.set_value(); }));
    });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    for (Sink& sink : s) EXPECT_EQ(FETCH_CANCELED, sink.endError);
    EXPECT_EQ(1u, log.Count("HTTP: canceling 2 requests for host '127.0.0.1:" + std::to_string(peer.Port()) +
                            "' (proxy, 0 connections)"));
}

}  // namespace
}  // namespace qdl
