// The TLS network against the TLS test peer on loopback: fetches over https, certificate and
// name failures with their record, the end of a stream, one connection per host name, and the
// connection's answers to calls out of turn.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/proxy_info.h"
#include "qdl_dl2/net/proxy_tunnel.h"
#include "qdl_dl2/net/tls_network.h"
#include "qdl_dl2/net/tls_test_support.h"
#include "platform/testing_http/loopback_http_server.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
constexpr auto kWait = 30s;

// Every record of every channel, readable while the network thread logs.
class Records {
public:
    Records() { Diag::AddSink(this, nullptr, &Callback); }
    ~Records() { Diag::RemoveSink(this, &Callback); }
    size_t Count(const std::string& needle) {
        std::lock_guard<std::mutex> held(m_lock);
        size_t n = 0;
        for (const std::string& line : m_lines) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    static void Callback(void* context, int, const char*, const char* text) {
        auto* self = static_cast<Records*>(context);
        std::lock_guard<std::mutex> held(self->m_lock);
        self->m_lines.push_back(text);
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A standard network on a thread of its own and a TLS network over it.
struct TlsLoop {
    std::shared_ptr<Network> base;
    std::shared_ptr<Network> tls;
    std::thread thread;

    TlsLoop() {
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&base, StandardNetworkParams()));
        Dispatcher* dispatcher = base->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        TLSNetworkParams params;
        params.network = base.get();
        EXPECT_EQ(NET_OK, CreateTLSNetwork(&tls, params));
    }
    ~TlsLoop() {
        DropTls();
        base->ShutdownAndWait();
        thread.join();
    }
    // Destroys the TLS network on the network thread (its record goes out then).
    void DropTls() {
        if (tls) On([&] { tls.reset(); });
    }
    void On(const std::function<void()>& f) {
        std::promise<void> done;
        ASSERT_TRUE(base->GetDispatcher()->Post(MakeAction([&] {
            f();
            done.set_value();
        })));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    }
};

// Keeps the body and the End of one fetch.
class BodySink : public FetchSink {
public:
    ~BodySink() override {
        std::unique_lock<std::mutex> held(m_lock);
        m_changed.wait_for(held, kWait, [this] { return m_released || !m_initialized; });
    }
    void Init(uint64_t, const FetchRequest&) override {
        std::lock_guard<std::mutex> held(m_lock);
        m_initialized = true;
    }
    void Issue(uint64_t, const FetchResource&) override {}
    bool Begin(uint64_t, const FetchResource&) override { return true; }
    bool Content(uint64_t, const void* data, uint64_t, uint32_t count) override {
        std::lock_guard<std::mutex> held(m_lock);
        body.append(static_cast<const char*>(data), count);
        return true;
    }
    void End(uint64_t, FetchError error) override {
        std::lock_guard<std::mutex> held(m_lock);
        endError = error;
        m_ended = true;
        m_changed.notify_all();
    }
    void Release() override {
        std::lock_guard<std::mutex> held(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    FetchError WaitEnd() {
        std::unique_lock<std::mutex> held(m_lock);
        EXPECT_TRUE(m_changed.wait_for(held, kWait, [this] { return m_ended; }));
        return endError;
    }

    FetchError slot = FETCH_OK;
    FetchError endError = FETCH_ERR_UNKNOWN_ID;
    std::string body;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_initialized = false, m_ended = false, m_released = false;
};

FetchRequest Get(const std::string& url) {
    FetchRequest request;
    request.type = FETCH_REQ_GET;
    request.resource.url = URL(url.c_str());
    return request;
}

// Fetches one after another through one fetcher over the network (the TLS network by default).
std::vector<FetchError> FetchAll(TlsLoop& loop, const std::vector<FetchRequest>& requests,
                                 std::vector<std::string>* bodies = nullptr, Network* network = nullptr) {
    std::shared_ptr<Fetcher> fetcher;
    HTTPFetcherParams params;
    params.network = network ? network : loop.tls.get();
    params.statFile.clear();
    // One connection attempt per host, so that a failed handshake happens (and is counted) once.
    params.maxConnectAttempts = 1;
    loop.On([&] { EXPECT_EQ(0, CreateHTTPFetcher(&fetcher, params)); });
    std::vector<FetchError> results;
    for (const FetchRequest& request : requests) {
        BodySink sink;
        loop.On([&] { fetcher->Fetch(request, &sink, sink.slot, Action()); });
        results.push_back(sink.WaitEnd());
        if (bodies) bodies->push_back(sink.body);
    }
    std::promise<void> stopped;
    fetcher->Shutdown(MakeAction([&] { stopped.set_value(); }));
    EXPECT_EQ(std::future_status::ready, stopped.get_future().wait_for(kWait));
    loop.On([&] { fetcher.reset(); });
    return results;
}

std::string PatternBytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(platform::testing_http::LoopbackHttpServer::PatternByte(i));
    return bytes;
}

TEST(TLSNetwork, FetchesOverHttpsFromAServerWhoseCertificateChainsToTheTrustedCa) {
    HttpPeer peer(true);
    peer.Serve("/f.bin", HttpPeer::Pattern(3 << 20));
    // The peer ends each connection with its closing alert after the response.
    peer.SetCloseAfterResponses(1);
    thalgrim::testing::ScopedWorld world("net.ca_bundle = " + peer.CaPem() + "\n");
    ReportTLSErrorStatistics();
    Records records;
    TlsLoop loop;
    std::vector<std::string> bodies;
    EXPECT_EQ(std::vector<FetchError>{FETCH_OK}, FetchAll(loop, {Get(peer.Url("/f.bin", "localhost"))}, &bodies));
    ASSERT_EQ(1u, bodies.size());
    EXPECT_TRUE(bodies[0] == PatternBytes(3 << 20));
    loop.DropTls();
    EXPECT_EQ(1u, records.Count("|summary=tls_errors|neg_err=0|rcv_err=0|snd_err=0|last_s2nerr=0"));
}

TEST(TLSNetwork, AnUntrustedOrMisnamedServerFailsTheFetchAsAProtocolError) {
    HttpPeer peer(true);
    peer.Serve("/f.bin", HttpPeer::Bytes("data"));
    test_support::TestCertificates certificates;
    const std::string other = certificates.MakeServer("other", {"other.test"});
    platform::testing_http::LoopbackHttpServer otherServer;
    ASSERT_TRUE(otherServer.Start(other + ".pem", other + ".key"));
    otherServer.Serve("/f.bin", HttpPeer::Bytes("data"));
    struct Case {
        std::string conf;
        std::string url;
    } cases[] = {
        {"", peer.Url("/f.bin", "localhost")},
        {"net.ca_bundle = " + certificates.CaPem() + "\n",
         "https://localhost:" + std::to_string(otherServer.Port()) + "/f.bin"},
    };
    for (const Case& c : cases) {
        thalgrim::testing::ScopedWorld world(c.conf);
        ReportTLSErrorStatistics();
        Records records;
        TlsLoop loop;
        EXPECT_EQ(std::vector<FetchError>{FETCH_ERR_PROTOCOL}, FetchAll(loop, {Get(c.url)})) << c.url;
        EXPECT_EQ(1u, records.Count("S2N TLS negotiation failed: ")) << c.url;
        loop.DropTls();
        EXPECT_EQ(1u, records.Count("|summary=tls_errors|neg_err=1|rcv_err=0|snd_err=0|last_s2nerr=")) << c.url;
        EXPECT_EQ(0u, records.Count("|last_s2nerr=0")) << c.url;
    }
}

TEST(TLSNetwork, TwoNamesOfOneAddressUseTwoConnections) {
    HttpPeer peer(true, {"alias.test"});
    peer.Serve("/f.bin", HttpPeer::Bytes("data"));
    thalgrim::testing::ScopedWorld world("net.ca_bundle = " + peer.CaPem() + "\n");
    thalgrim::testing::AddHostName("alias.test");
    TlsLoop loop;
    EXPECT_EQ((std::vector<FetchError>{FETCH_OK, FETCH_OK}),
              FetchAll(loop, {Get(peer.Url("/f.bin", "localhost")), Get(peer.Url("/f.bin", "alias.test"))}));
    // The second name does not reuse the first one's idle connection to the same address.
    EXPECT_EQ(2u, peer.Connections());
    const std::vector<thalgrim::testing::HttpReceived> journal = peer.Journal();
    ASSERT_EQ(2u, journal.size());
    EXPECT_EQ("alias.test:" + std::to_string(peer.Port()), journal[1].Header("Host"));
    EXPECT_NE(journal[0].connection, journal[1].connection);
}

// One TLS connection driven from the test thread; every call and completion on the network
// thread.
struct Exchange {
    TlsLoop& loop;
    std::shared_ptr<NetworkConnection> connection;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;

    // With an authority: through the proxy at the port, by a tunnel to that "host:port".
    Exchange(TlsLoop& loop, uint16_t port, const std::string& tunnelTo = std::string()) : loop(loop) {
        loop.On([&] {
            if (tunnelTo.empty()) {
                EXPECT_EQ(NET_OK, loop.tls->CreateConnection(&connection, test_support::Loopback4(port), "localhost"));
            } else {
                EXPECT_EQ(NET_OK, loop.tls->CreateTunnelConnection(&connection, test_support::Loopback4(port),
                                                                   "localhost", tunnelTo));
            }
        });
    }
    ~Exchange() {
        loop.On([&] { connection.reset(); });
    }
    void Note(const std::string& event) {
        std::lock_guard<std::mutex> held(lock);
        events.push_back(event);
        changed.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kWait, [&] { return events.size() >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> held(lock);
        return events;
    }
    void Connect(const std::string& name) {
        detail::ConnectFn<std::function<void(NetError)>>* results = nullptr;
        Action done = detail::MakeResultAction<detail::ConnectFn>(
            std::function<void(NetError)>([this, name](NetError e) { Note(name + " " + NetErrorName(e)); }), &results);
        connection->Connect(&results->error, std::move(done));
    }
    void Recv(const std::string& name, std::string* into, size_t room) {
        auto buffer = std::make_shared<std::vector<char>>(room);
        detail::RecvFn<std::function<void(NetError, size_t)>>* results = nullptr;
        Action done = detail::MakeResultAction<detail::RecvFn>(
            std::function<void(NetError, size_t)>([this, name, into, buffer](NetError e, size_t n) {
                into->append(buffer->data(), n);
                Note(name + " " + NetErrorName(e) + " " + std::to_string(n));
            }),
            &results);
        results->count = room;
        connection->Recv(buffer->data(), &results->count, &results->error, std::move(done));
    }
    void Send(const std::string& name, const std::string* data) {
        detail::SendFn<std::function<void(NetError, size_t)>>* results = nullptr;
        Action done = detail::MakeResultAction<detail::SendFn>(
            std::function<void(NetError, size_t)>([this, name](NetError e, size_t n) {
                Note(name + " " + NetErrorName(e) + " " + std::to_string(n));
            }),
            &results);
        results->count = data->size();
        connection->Send(data->data(), &results->count, &results->error, std::move(done));
    }
};

TEST(TLSNetworkConnection, ConnectsOnceServesReceivesQueuedEarlyAndEndsWithTheClosingAlert) {
    HttpPeer peer(true);
    peer.Serve("/f", HttpPeer::Bytes("hello over tls"));
    peer.SetCloseAfterResponses(1);
    thalgrim::testing::ScopedWorld world("net.ca_bundle = " + peer.CaPem() + "\n");
    TlsLoop loop;
    Exchange exchange(loop, peer.Port());
    const std::string request = "GET /f HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string head;
    loop.On([&] {
        exchange.Connect("connect");
        exchange.Connect("again");
        exchange.Recv("early", &head, 16);
        exchange.Send("send", &request);
    });
    ASSERT_TRUE(exchange.WaitFor(4));
    EXPECT_EQ((std::vector<std::string>{"again NET_ERR_IN_PROGRESS", "connect NET_OK", "send NET_OK 36", "early NET_OK 16"}),
              exchange.Events());

    // Connected: a further Connect is refused without disturbing the connection.
    loop.On([&] { exchange.Connect("third"); });
    ASSERT_TRUE(exchange.WaitFor(5));
    EXPECT_EQ("third NET_ERR_IN_PROGRESS", exchange.Events().back());

    // The rest of the response in pieces, then the peer's closing alert: a zero-byte receive,
    // and "not connected" after it.
    std::string rest;
    for (size_t got = 5; got < 40; ++got) {
        loop.On([&] { exchange.Recv("more", &rest, 4096); });
        ASSERT_TRUE(exchange.WaitFor(got + 1));
        if (exchange.Events().back() == "more NET_OK 0") break;
    }
    EXPECT_EQ("more NET_OK 0", exchange.Events().back());
    EXPECT_NE(std::string::npos, (head + rest).find("\r\n\r\nhello over tls"));
    const size_t seen = exchange.Events().size();
    loop.On([&] { exchange.Recv("after", &rest, 16); });
    ASSERT_TRUE(exchange.WaitFor(seen + 1));
    EXPECT_EQ("after NET_ERR_NOT_CONNECTED 0", exchange.Events().back());
}

TEST(TLSNetworkConnection, AClosedConnectionRefusesEverythingAndCancelsWhatWasQueued) {
    HttpPeer peer(true);
    thalgrim::testing::ScopedWorld world("net.ca_bundle = " + peer.CaPem() + "\n");
    TlsLoop loop;
    Exchange exchange(loop, peer.Port());
    std::string data = "x", into;
    NetError closed = NET_ERR_FAILURE, shutdown = NET_OK, again = NET_OK;
    loop.On([&] {
        exchange.Connect("connect");
        exchange.Recv("queued", &into, 16);
        closed = exchange.connection->Close();
        shutdown = exchange.connection->Shutdown();
        again = exchange.connection->Close();
        exchange.Connect("reconnect");
        exchange.Recv("recv", &into, 16);
        exchange.Send("send", &data);
    });
    ASSERT_TRUE(exchange.WaitFor(5));
    EXPECT_EQ(NET_OK, closed);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, shutdown);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, again);
    EXPECT_EQ((std::vector<std::string>{"connect NET_CANCELED", "queued NET_CANCELED 0", "reconnect NET_ERR_IN_PROGRESS",
                                        "recv NET_ERR_NOT_CONNECTED 0", "send NET_ERR_NOT_CONNECTED 0"}),
              exchange.Events());
}

TEST(TLSNetworkConnection, ATunnelTheProxyDoesNotOpenFailsTheConnectWithTheReason) {
    HttpPeer proxy;
    HttpReply refused = HttpPeer::Bytes("", 403);
    HttpReply credentials = HttpPeer::Bytes("", 407);
    HttpReply noHttp;
    noHttp.rawHead = "SSH-2.0-server\r\n\r\n";
    HttpReply gone;
    gone.closeWithoutReply = true;
    const struct {
        const char* authority;
        HttpReply reply;
        NetError error;
    } cases[] = {
        {"refused.test:443", refused, NET_ERR_CONNECTION_REFUSED},
        {"credentials.test:443", credentials, NET_ERR_ACCESS_DENIED},
        {"nohttp.test:443", noHttp, NET_ERR_PROTOCOL},
        {"gone.test:443", gone, NET_ERR_NOT_CONNECTED},
    };
    TlsLoop loop;
    for (const auto& c : cases) {
        proxy.Serve(c.authority, c.reply);
        Exchange exchange(loop, proxy.Port(), c.authority);
        loop.On([&] { exchange.Connect("connect"); });
        ASSERT_TRUE(exchange.WaitFor(1));
        EXPECT_EQ((std::vector<std::string>{std::string("connect ") + NetErrorName(c.error)}), exchange.Events())
            << c.authority;
        const auto journal = proxy.Journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ("CONNECT", journal.back().method);
        EXPECT_EQ(c.authority, journal.back().target);
        EXPECT_EQ(c.authority, journal.back().Header("Host"));
    }
    const struct {
        const char* head;
        unsigned status;
    } heads[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200}, {"HTTP/1.0 200\r\n\r\n", 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407}, {"HTTP/2 200\r\n\r\n", 0},
        {"HTTP/1.1 20 OK\r\n\r\n", 0}, {"HTTP/1.1 2000 OK\r\n\r\n", 0}, {"HTTP/1.1 099 X\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto& h : heads) EXPECT_EQ(h.status, TunnelReplyStatus(h.head)) << h.head;
}

TEST(TLSNetwork, ForwardsTheWrappedNetworksServicesUntilShutdownAndNeverListens) {
    TlsLoop loop;
    EXPECT_EQ(loop.base->GetDispatcher(), loop.tls->GetDispatcher());
    EXPECT_EQ(loop.base->GetResolver(), loop.tls->GetResolver());
    EXPECT_EQ(loop.base->GetTimerService(), loop.tls->GetTimerService());
    std::shared_ptr<NetworkAcceptor> acceptor;
    EXPECT_EQ(NET_ERR_NOT_IMPLEMENTED, loop.tls->CreateAcceptor(&acceptor, test_support::Loopback4(0)));
    loop.tls->Shutdown();
    EXPECT_EQ(nullptr, loop.tls->GetDispatcher());
    EXPECT_EQ(nullptr, loop.tls->GetResolver());
    EXPECT_EQ(nullptr, loop.tls->GetTimerService());
    std::shared_ptr<NetworkConnection> connection;
    EXPECT_EQ(NET_CANCELED, loop.tls->CreateConnection(&connection, test_support::Loopback4(443), "localhost"));
    EXPECT_EQ(nullptr, connection);
    // The wrapped network goes on.
    EXPECT_NE(nullptr, loop.base->GetDispatcher());

    std::shared_ptr<Network> none;
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, CreateTLSNetwork(&none, TLSNetworkParams{}));
    EXPECT_EQ(nullptr, none);
}

TEST(ProxyInfoService, TheEnvironmentsProxyCarriesAFetchInAbsoluteFormWithoutUserInformation) {
    HttpPeer server, proxy;
    thalgrim::testing::ScopedWorld world;
    const std::string target = "http://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin";
    proxy.Serve(target, HttpPeer::Bytes("through the proxy"));
    struct ProxyVariable {
        explicit ProxyVariable(const std::string& value) { SetEnvironmentVariableA("http_proxy", value.c_str()); }
        ~ProxyVariable() { SetEnvironmentVariableA("http_proxy", nullptr); }
    } variable("http://127.0.0.1:" + std::to_string(proxy.Port()));
    TlsLoop loop;
    std::shared_ptr<ProxyInfoService> service;
    ASSERT_EQ(FETCH_OK, CreateStandardProxyInfoService(&service, {loop.base.get(), nullptr}));
    std::promise<std::pair<FetchError, std::list<NetAddress>>> answer;
    auto done = [&answer](FetchError error, ProxyInfo& info) { answer.set_value({error, info.proxies}); };
    detail::GetProxyInfoFn<decltype(done), ProxyInfo>* results = nullptr;
    Action action = MakeAction(detail::GetProxyInfoFn<decltype(done), ProxyInfo>{.fn = done}, &results);
    ProxyInfoRequest request;
    request.url = URL(("http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/f.bin").c_str());
    loop.On([&] { service->GetProxyInfo(request, &results->info, &results->error, std::move(action)); });
    std::future<std::pair<FetchError, std::list<NetAddress>>> got = answer.get_future();
    ASSERT_EQ(std::future_status::ready, got.wait_for(kWait));
    const auto [error, proxies] = got.get();
    service.reset();
    ASSERT_EQ(FETCH_OK, error);
    ASSERT_EQ(1u, proxies.size());
    EXPECT_EQ(test_support::Loopback4(proxy.Port()), proxies.front());

    FetchRequest fetch = Get(request.url.ToString());
    fetch.resource.address = proxies.front();
    fetch.flags |= FETCH_FLAG_PROXY;
    std::vector<std::string> bodies;
    EXPECT_EQ(std::vector<FetchError>{FETCH_OK}, FetchAll(loop, {fetch}, &bodies, loop.base.get()));
    EXPECT_EQ(std::vector<std::string>{"through the proxy"}, bodies);
    const std::vector<thalgrim::testing::HttpReceived> journal = proxy.Journal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ("GET", journal[0].method);
    EXPECT_EQ(target, journal[0].target);
    EXPECT_EQ("HTTP/1.1", journal[0].version);
    EXPECT_TRUE(server.Journal().empty());
}

}  // namespace
}  // namespace qdl
