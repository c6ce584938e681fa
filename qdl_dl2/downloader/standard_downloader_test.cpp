// The standard downloader over a real network thread: the factory, its fetchers and parameters,
// server sets, the listener's view of server resolution, download IDs and the sink's calls for
// requests refused at once, and shutdown.
#include "qdl_dl2/downloader/standard_downloader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/socket_test_support.h"
#include "qdl_dl2/downloader/active_download.h"
#include "qdl_dl2/net/network.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;

// A wait returns as soon as its condition holds, so this length costs time only when something
// hangs.
constexpr auto kWait = 30s;

// Collects calls as text from the network thread while the test thread reads them. Entries are
// appended and stay, so a wait that starts after the call was made still finds it.
class Recorder {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_changed.notify_all();
    }
    // Hands out a copy taken under the lock, so the caller can walk it while the network thread
    // goes on adding.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Looks for an entry equal to the whole string, not a part of it, and gives false after kWait.
    // The predicate runs before the first sleep and again after each Add, so a call recorded
    // earlier is not missed.
    bool WaitFor(const std::string& call) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            for (const std::string& c : m_calls) {
                if (c == call) return true;
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// Turns the downloader's notifications into strings with their numbers, for example "resolved 1 2"
// for one server with two hosts, so that a test can wait for one by its exact text.
class Listener : public DownloadListener {
public:
    void OnServerAddresses(const URL* server, uint32_t count) override {
        calls.Add("addresses " + (server ? server->ToString() : std::string("(null)")) + " " + std::to_string(count));
    }
    void OnServersResolved(const ServerCounts& counts) override {
        calls.Add("resolved " + std::to_string(counts.servers) + " " + std::to_string(counts.hosts));
    }
    // The duration is dropped: it varies from run to run and would defeat the exact match in
    // WaitFor.
    void OnStalled(int64_t) override { calls.Add("stalled"); }
    void OnResumed() override { calls.Add("resumed"); }
    Recorder calls;
};

// Writes down each call with the download's ID. Begin and Content accept everything, so an End
// with an error comes from the downloader and not from a refusal here.
class Sink : public DownloadSink {
public:
    void Init(uint64_t id, const DownloadRequest&) override { calls.Add("Init " + std::to_string(id)); }
    bool Begin(uint64_t id, const DownloadResource& resource) override {
        // The last word tells whether the total size is known: kDownloadSizeAll in totalSize is
        // written as "all".
        calls.Add("Begin " + std::to_string(id) + " " + std::to_string(resource.offset) + " " +
                  std::to_string(resource.size) + (resource.totalSize == kDownloadSizeAll ? " all" : " known"));
        return true;
    }
    bool Content(uint64_t id, const DownloadContent&) override {
        calls.Add("Content " + std::to_string(id));
        return true;
    }
    void End(uint64_t id, DownloadError error) override {
        // The test passes the address of result to Download, so reading it at this moment shows
        // whether the downloader had stored the outcome before it called End.
        calls.Add("End " + std::to_string(id) + " " + DownloadErrorName(error) + " result " +
                  DownloadErrorName(result));
    }
    // Starts as DOWNLOAD_OK, so an error seen in End's text must have been written by the
    // downloader.
    DownloadError result = DOWNLOAD_OK;
    Recorder calls;
};

// A network whose loop runs on its own thread, with a downloader over it.
struct DownloadLoop {
    std::shared_ptr<Network> network;
    std::shared_ptr<Downloader> downloader;
    std::thread thread;

    // The network and its thread come first, since the downloader is built over a running loop.
    // adjust is called after the defaults are set and can therefore override each of them, the
    // network included.
    explicit DownloadLoop(const std::function<void(StandardDownloaderParams&)>& adjust = nullptr) {
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&network, StandardNetworkParams()));
        Dispatcher* dispatcher = network->GetDispatcher();
        // The thread holds a bare pointer to the dispatcher. That works because Stop joins the
        // thread before the network member can go.
        thread = std::thread([dispatcher] {
            // The thread ends when RunOne returns false; Stop's join depends on that happening
            // once the network is shut down.
            while (dispatcher->RunOne()) {
            }
        });
        StandardDownloaderParams params;
        params.network = network.get();
        // The tests below show the values: 3 registers fetchers for http and https, 1 leaves https
        // unsupported and 0 registers none.
        params.protocols = 3;
        // The parameters take their file name from the environment when constructed, so it is
        // cleared here to keep a DL2_STAT_FILE set on the machine out of the tests.
        params.statFile.clear();
        if (adjust) adjust(params);
        EXPECT_EQ(DOWNLOAD_OK, CreateStandardDownloader(&downloader, params));
    }
    ~DownloadLoop() { Stop(); }
    // Takes everything down in the one order that works: the downloader's shutdown, its release on
    // the network thread, the network, then the join. Each step needs the later ones still
    // running. A second call finds the thread joined and returns, so a test may call Stop itself
    // before the destructor does.
    void Stop() {
        if (!thread.joinable()) return;
        // A test that has already shut down its downloader resets the pointer, and this part is
        // skipped.
        if (downloader) {
            std::promise<void> done;
            EXPECT_TRUE(downloader->Shutdown(MakeAction([&] { done.set_value(); })));
            EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
            // The release runs on the network thread, where the downloader's state is used, and so
            // has to come before the network is shut down.
            On([&] { downloader.reset(); });
        }
        network->ShutdownAndWait();
        thread.join();
    }
    // Runs f on the network thread and waits for it.
    void On(const std::function<void()>& f) { ASSERT_TRUE(test_support::RunOnNetworkThread(*network, f)); }
    // Both casts are unchecked. They hold because the constructor makes the downloader with
    // CreateStandardDownloader, and they need downloader to be set.
    StandardDownloaderImpl* Impl() const { return static_cast<StandardDownloader*>(downloader.get())->Impl(); }
    // Asking for a name makes the set if there is none yet, so a bare Set("cdns") is enough to
    // create an empty one. A null name means "default".
    std::shared_ptr<StandardDownloadServerSet> Set(const char* name) {
        std::shared_ptr<DownloadServerSet> set;
        downloader->GetServerSet(&set, name);
        return std::static_pointer_cast<StandardDownloadServerSet>(set);
    }
};

// ReadUrlOptions takes settings out of the URL's query, such as the ?maxhosts=1 and ?fallback=1
// used below. Without it they would have no effect on the parameters.
ServerParams Server(const std::string& url) {
    ServerParams params;
    params.url = URL(url);
    params.ReadUrlOptions();
    return params;
}

TEST(StandardDownloader, TheFactoryNeedsANetworkAndRegistersTheFetchersAsked) {
    std::shared_ptr<Downloader> untouched;
    StandardDownloaderParams params;
    // params has no network yet; that alone makes the factory refuse, and the output pointer stays
    // as it was.
    EXPECT_EQ(DOWNLOAD_ERR_INVALID_ARGUMENT, CreateStandardDownloader(&untouched, params));
    EXPECT_EQ(nullptr, untouched);

    DownloadLoop withHttp;
    EXPECT_EQ(DOWNLOAD_OK, withHttp.Set("cdns")->AddServer(Server("http://127.0.0.1:1")));
    EXPECT_EQ(DOWNLOAD_OK, withHttp.Set("cdns")->AddServer(Server("127.0.0.1:2"))) << "no scheme: http";
    EXPECT_NE(nullptr, withHttp.Impl()->GetFetcher("http"));

    DownloadLoop none([](StandardDownloaderParams& p) { p.protocols = 0; });
    auto set = none.Set("cdns");
    uint32_t hostCount = 99;
    DownloadError error = DOWNLOAD_OK;
    bool done = false;
    // The refusal is reported three ways: as the return value, in error and through the
    // completion. A plain bool is enough for done because the completion runs on this thread,
    // inside AddServer.
    EXPECT_EQ(DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED,
              set->AddServer(Server("http://127.0.0.1:1"), &hostCount, &error, MakeAction([&] { done = true; })));
    EXPECT_TRUE(done) << "done runs before AddServer returns";
    EXPECT_EQ(DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED, error);
    EXPECT_TRUE(set->Servers().empty());
    EXPECT_EQ(nullptr, none.Impl()->GetFetcher("http"));
}

TEST(StandardDownloader, BothProtocolsAcceptHttpAndHttpsServers) {
    DownloadLoop loop;
    EXPECT_NE(nullptr, loop.Impl()->GetFetcher("https"));
    // The two schemes have separate fetcher objects, which is why replacing one with SetFetcher
    // leaves the other in place.
    EXPECT_NE(loop.Impl()->GetFetcher("http"), loop.Impl()->GetFetcher("https"));
    EXPECT_EQ(DOWNLOAD_OK, loop.Set("cdns")->AddServer(Server("https://127.0.0.1:1")));
    EXPECT_EQ(DOWNLOAD_OK, loop.Set("cdns")->AddServer(Server("http://127.0.0.1:1")));

    // With https left out, the same address is refused under https and accepted under http, so the
    // scheme decides and not the host.
    DownloadLoop httpOnly([](StandardDownloaderParams& p) { p.protocols = 1; });
    EXPECT_EQ(DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED, httpOnly.Set("cdns")->AddServer(Server("https://127.0.0.1:1")));
    EXPECT_EQ(DOWNLOAD_OK, httpOnly.Set("cdns")->AddServer(Server("http://127.0.0.1:1")));
}

TEST(StandardDownloader, TheStandardProxyServiceGivesPlainServersTheProxysAddress) {
    thalgrim::testing::ScopedWorld world;
    // Set before either loop is built. origin.test is given no address in this world, so resolving
    // it can succeed only by way of the proxy.
    ASSERT_TRUE(SetEnvironmentVariableA("http_proxy", "http://127.0.0.1:3128"));
    auto listener = std::make_shared<Listener>();
    {
        DownloadLoop loop([&](StandardDownloaderParams& p) { p.listener = listener; });
        auto set = loop.Set("cdns");
        EXPECT_EQ(DOWNLOAD_OK, set->AddServer(Server("http://origin.test:8080")));
        // One server and one host: the proxy's address stands in for the server's own.
        ASSERT_TRUE(listener->calls.WaitFor("resolved 1 1"));
        bool viaProxy = false;
        std::string host;
        // The host list belongs to the network thread, so the values are copied out there and
        // checked here afterwards.
        loop.On([&] {
            auto server = set->Servers()[0];
            viaProxy = server->viaProxy.load();
            char text[64];
            if (!server->hosts.empty()) host = FormatNetAddress(server->hosts[0].address, text, sizeof text);
        });
        EXPECT_TRUE(viaProxy);
        EXPECT_EQ("127.0.0.1:3128", host);

        // The variable is still set at this point, so disableProxy is the one thing that makes
        // this loop look the name up itself.
        DownloadLoop direct([&](StandardDownloaderParams& p) { p.disableProxy = true; });
        auto other = direct.Set("cdns");
        uint32_t hostCount = 0;
        DownloadError error = DOWNLOAD_OK;
        std::promise<void> done;
        other->AddServer(Server("http://origin.test:8080"), &hostCount, &error, MakeAction([&] { done.set_value(); }));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
        EXPECT_EQ(DOWNLOAD_ERR_NAME_RESOLUTION_FAILED, error) << "without proxies the name is looked up, and unknown";
    }
    // A null value removes the variable, so that later tests do not go through the proxy. Both
    // loops were stopped at the end of the block above.
    ASSERT_TRUE(SetEnvironmentVariableA("http_proxy", nullptr));
}

TEST(StandardDownloader, ServerSetsAreMadeOnceByNameAndTakeTheDownloadersSettings) {
    // Two of these values are out of range and get adjusted: an interval of 0 is raised to
    // kMinimumUpdateInterval, and 9 hosts per download is cut to 4.
    DownloadLoop loop([](StandardDownloaderParams& p) {
        p.updateInterval = 0;
        p.maxHostsPerDownload = 9;
        p.raceThreshold = 1234;
    });
    auto a = loop.Set("cdns");
    EXPECT_EQ(a, loop.Set("cdns"));
    EXPECT_NE(a, loop.Set("patch-service"));
    // A null name and "default" lead to the same set object.
    EXPECT_EQ(loop.Set(nullptr), loop.Set("default"));
    EXPECT_STREQ("default", loop.Set(nullptr)->GetName());
    // The set shows the adjusted 4, not the 9 asked for, so it was made from the settings after
    // they were brought into range.
    EXPECT_EQ(4u, a->MinHosts());
    EXPECT_EQ(4u, loop.Impl()->GetSettings().maxHostsPerDownload);
    EXPECT_EQ(kMinimumUpdateInterval, loop.Impl()->GetSettings().updateInterval);

    // The pass runs every 10 ms: over a window of half a second about fifty passes (the default
    // period would give at most one); a tenth of that suffices.
    const uint64_t first = loop.Impl()->UpdatePasses();
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(loop.Impl()->UpdatePasses() - first, 5u);
}

TEST(StandardDownloader, ListenersHearOfAServersAddressesThenOfEveryServerResolved) {
    thalgrim::testing::ScopedWorld world;
    // Two addresses under one name give one server with two hosts, hence "resolved 1 2" below.
    thalgrim::testing::AddHostName("multi.test", "127.0.0.2");
    thalgrim::testing::AddHostName("multi.test", "127.0.0.3");
    auto listener = std::make_shared<Listener>();
    DownloadLoop loop([&](StandardDownloaderParams& p) { p.listener = listener; });
    loop.downloader->AddListener(listener);  // listed once only
    auto set = loop.Set("cdns");
    const std::string url = "http://multi.test:8081";
    EXPECT_EQ(DOWNLOAD_OK, set->AddServer(Server(url)));
    // This is the later of the two notifications, so once it is there the whole list can be
    // compared. A listener registered twice would show up there as doubled entries.
    ASSERT_TRUE(listener->calls.WaitFor("resolved 1 2"));
    EXPECT_EQ((std::vector<std::string>{"addresses " + url + " 2", "resolved 1 2"}), listener->calls.Calls());

    // Again, with a host limit: no resolution, no listener call, only the newest host usable.
    uint32_t hostCount = 0;
    // Starts as a failure, so the DOWNLOAD_OK checked below must have been written by the call.
    DownloadError error = DOWNLOAD_ERR_FAILURE;
    // The server is already known and resolved, so the outputs are filled in before AddServer
    // returns and can be read at once, without a completion.
    EXPECT_EQ(DOWNLOAD_OK, set->AddServer(Server(url + "?maxhosts=1"), &hostCount, &error, Action()));
    EXPECT_EQ(2u, hostCount);
    EXPECT_EQ(DOWNLOAD_OK, error);
    std::vector<bool> usable;
    loop.On([&] {
        for (const auto& host : set->Servers()[0]->hosts) usable.push_back(host.usable);
    });
    EXPECT_EQ((std::vector<bool>{true, true}), usable) << "the limit applies at the next host update";
    // A refresh that brings a third address: it is the one usable host.
    thalgrim::testing::AddHostName("multi.test", "127.0.0.4");
    set->RefreshServers(false, false);
    // The first report had a count of 2, so this text cannot be satisfied by the entry that is
    // already in the list.
    ASSERT_TRUE(listener->calls.WaitFor("addresses " + url + " 1"));
    loop.On([&] {
        usable.clear();
        for (const auto& host : set->Servers()[0]->hosts) usable.push_back(host.usable);
    });
    // Hosts beyond the limit stay in the list and are marked unusable; the new address is added at
    // the end.
    EXPECT_EQ((std::vector<bool>{false, false, true}), usable);
    // Two entries from the first resolution and one for the refresh.
    EXPECT_EQ(3u, listener->calls.Calls().size()) << "the set was resolved before; that is not told again";
}

TEST(StandardDownloader, DownloadIdsAreDistinctFromOneAndRefusedRequestsEndInOrder) {
    DownloadLoop loop;
    loop.Set("cdns");

    vmr::intrusive_ptr<Sink> zero(new Sink());
    DownloadRequest request;
    request.set = "cdns";
    request.path = URL::FromPath("f");
    // A size of zero is what makes this request invalid; its set exists.
    request.size = 0;
    Recorder order;
    // The completion comes after the sink's calls, so once "done" is recorded the sink's list is
    // complete and can be compared.
    const uint64_t first =
        loop.downloader->Download(request, zero.Get(), &zero->result, MakeAction([&] { order.Add("done"); }));
    EXPECT_EQ(1u, first);
    ASSERT_TRUE(order.WaitFor("done"));
    // A refused request still goes through the whole sequence: Init, an empty Begin with an
    // unknown total, then End with the error already stored in result.
    EXPECT_EQ((std::vector<std::string>{"Init 1", "Begin 1 0 0 all", "End 1 DOWNLOAD_ERR_INVALID_ARGUMENT result DOWNLOAD_ERR_INVALID_ARGUMENT"}),
              zero->calls.Calls());

    vmr::intrusive_ptr<Sink> unknown(new Sink());
    // No set of this name was made, so the request is refused although its size is valid now. It
    // still uses up an ID.
    request.set = "nowhere";
    request.size = 10;
    std::promise<DownloadError> result;
    const uint64_t second = loop.downloader->Download(request, unknown.Get(), [&](DownloadError e) { result.set_value(e); });
    EXPECT_EQ(2u, second);
    auto future = result.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(DOWNLOAD_ERR_INVALID_ARGUMENT, future.get());

    // From two threads at once: all distinct.
    std::vector<uint64_t> ids[2];
    std::vector<vmr::intrusive_ptr<Sink>> sinks[2];
    auto run = [&](int t) {
        DownloadRequest r;
        r.set = "cdns";
        // A zero size gets each of these refused, so no server is needed.
        r.size = 0;
        for (int i = 0; i < 50; ++i) {
            sinks[t].push_back(new Sink());
            ids[t].push_back(loop.downloader->Download(r, sinks[t].back().Get(), nullptr, Action()));
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    // The set drops duplicates, so 100 entries from 2 x 50 calls means no ID was given twice. The
    // smallest is 3 because the two requests above took 1 and 2.
    std::set<uint64_t> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(100u, all.size());
    EXPECT_EQ(3u, *all.begin());
    // Lets the network thread finish what these requests queued before the sinks and the loop go.
    loop.On([] {});
}

TEST(StandardDownloader, ShutdownRunsItsCompletionOnceTheFetchersAreDownAndIsRefusedAfterTheNetwork) {
    DownloadLoop loop;
    std::promise<std::thread::id> ran;
    // The completion notes its own thread, which shows below that it ran on the network thread and
    // not inside this call.
    EXPECT_TRUE(loop.downloader->Shutdown(MakeAction([&] { ran.set_value(std::this_thread::get_id()); })));
    auto future = ran.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(loop.thread.get_id(), future.get());
    // The implementation object can still be asked after the shutdown; what is gone is its
    // fetchers.
    EXPECT_EQ(nullptr, loop.Impl()->GetFetcher("http")) << "the fetchers left the registry";

    // With the network down there is no loop left to carry a shutdown, so the downloader returns
    // false for it.
    loop.network->Shutdown();
    EXPECT_FALSE(loop.downloader->Shutdown(Action()));
    // Needed for the destructor: Stop would otherwise call the downloader's Shutdown again and
    // expect true, which it no longer gives.
    loop.downloader.reset();
}

TEST(StandardDownloader, TheStatisticsFileComesFromTheEnvironment) {
    thalgrim::testing::ScopedWorld world;
    ASSERT_TRUE(SetEnvironmentVariableA("DL2_STAT_FILE", "C:\\dl2-stats.txt"));
    // The variable is read each time parameters are constructed, so a change takes effect with the
    // next object, as the second half checks.
    EXPECT_EQ("C:\\dl2-stats.txt", StandardDownloaderParams().statFile);
    ASSERT_TRUE(SetEnvironmentVariableA("DL2_STAT_FILE", nullptr));
    EXPECT_EQ("", StandardDownloaderParams().statFile);
}


// ---- the engine ------------------------------------------------------------------------------------

using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;

// Collects the bytes and the calls of one download and lets the test wait for its end.
class DataSink : public DownloadSink {
public:
    void Init(uint64_t, const DownloadRequest&) override {}
    bool Begin(uint64_t, const DownloadResource& resource) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++begins;
        begin = resource;
        return acceptBegin;
    }
    bool Content(uint64_t, const DownloadContent& content) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Each chunk must start where the bytes so far end. With a Begin at 1000 and 500 bytes
        // held, the next offset has to be 1500; a hole or a repeat sets gap, and Matches then
        // fails.
        if (content.offset != begin.offset + data.size()) gap = true;
        data.append(reinterpret_cast<const char*>(content.data), content.size);
        return true;
    }
    void End(uint64_t, DownloadError error) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The error is stored before ends is raised and both happen under the lock, so a waiter
        // that sees ends above zero reads the right error.
        ended = error;
        ++ends;
        changed.notify_all();
    }
    // The error End carried, or DOWNLOAD_ERR_FAILURE when it did not come in time.
    DownloadError Wait(std::chrono::seconds limit = kWait) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is the counter and not the notification, so an End that came before Wait
        // was called is seen too.
        if (!changed.wait_for(lock, limit, [&] { return ends > 0; })) return DOWNLOAD_ERR_FAILURE;
        return ended;
    }
    // Compares with the pattern at the absolute position in the resource, so a range of the right
    // length taken from the wrong place does not pass.
    bool Matches(uint64_t offset, uint64_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        if (gap || data.size() != size) return false;
        for (uint64_t i = 0; i < size; ++i) {
            if (static_cast<unsigned char>(data[i]) != platform::testing_http::LoopbackHttpServer::PatternByte(offset + i)) {
                return false;
            }
        }
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    DownloadResource begin;
    bool gap = false;
    bool acceptBegin = true;
    int begins = 0;
    int ends = 0;
    DownloadError ended = DOWNLOAD_OK;
    // Starts as a failure, so a test that finds DOWNLOAD_OK here knows that the downloader wrote
    // it.
    DownloadError result = DOWNLOAD_ERR_FAILURE;
};

// Asks the set that AddServers fills. The default size means everything from offset on: at offset
// 650000 of a 700000-byte resource that is 50000 bytes.
DownloadRequest Get(const char* path, uint64_t offset = 0, uint64_t size = kDownloadSizeAll) {
    DownloadRequest request;
    request.set = "cdns";
    request.path = URL::FromPath(path);
    request.offset = offset;
    request.size = size;
    return request;
}

// Adds the servers to the set and waits until they are resolved.
void AddServers(DownloadLoop& loop, const std::vector<std::string>& urls) {
    auto set = loop.Set("cdns");
    // One server is finished before the next is added, so the set holds them in the order of urls;
    // tests that look at Servers()[0] rely on this.
    for (const std::string& url : urls) {
        uint32_t hosts = 0;
        DownloadError error = DOWNLOAD_OK;
        std::promise<void> done;
        set->AddServer(Server(url), &hosts, &error, MakeAction([&] { done.set_value(); }));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    }
}

std::string Base(const HttpPeer& peer) { return peer.Url(""); }

// Test timings: short timeouts and passes, so failing hosts are given up within seconds.
void Fast(StandardDownloaderParams& p) {
    // All times are in nanoseconds: a pass every 20 ms, 100 and 300 ms for a start, 100 and 400 ms
    // for data, and a stall reported after 200 ms.
    p.updateInterval = 20'000'000;
    p.softStartTimeout = 100'000'000;
    p.hardStartTimeout = 300'000'000;
    p.softDataTimeout = 100'000'000;
    p.hardDataTimeout = 400'000'000;
    p.stallNotifyDelay = 200'000'000;
}

TEST(DownloadEngine, ADownloadDeliversTheResourceInOrderAndCountsItsBytes) {
    HttpPeer peer;
    peer.Serve("/big.bin", HttpPeer::Pattern(700000));
    DownloadLoop loop(Fast);
    AddServers(loop, {Base(peer)});
    struct Case {
        uint64_t offset, size, expected;
    } cases[] = {{0, kDownloadSizeAll, 700000}, {1000, 200000, 200000}, {650000, kDownloadSizeAll, 50000}};
    for (const Case& c : cases) {
        vmr::intrusive_ptr<DataSink> sink(new DataSink());
        loop.downloader->Download(Get("big.bin", c.offset, c.size), sink.Get(), &sink->result, Action());
        EXPECT_EQ(DOWNLOAD_OK, sink->Wait()) << c.offset;
        EXPECT_EQ(DOWNLOAD_OK, sink->result);
        EXPECT_TRUE(sink->Matches(c.offset, c.expected)) << c.offset << " got " << sink->data.size();
        // Begin carries the real size even where the request said kDownloadSizeAll.
        EXPECT_EQ(c.expected, sink->begin.size);
    }
    DownloadStatistics stats;
    loop.downloader->GetStatistics(&stats);
    // The three downloads add up to 700000 + 200000 + 50000 bytes. The check is a lower bound, so
    // bytes fetched more than once would not break it.
    EXPECT_GE(stats.totalBytes, 950000u);
    loop.downloader->ResetStatistics();
    loop.downloader->GetStatistics(&stats);
    EXPECT_EQ(0u, stats.totalBytes);
    EXPECT_EQ(0.0, stats.averageThroughput);
    // The counts are read on the network thread, so this runs after the turn in which the last End
    // was called.
    loop.On([&] {
        EXPECT_EQ(0u, loop.Impl()->ActiveDownloads());
        EXPECT_EQ(0u, loop.Impl()->PendingDownloads());
    });
}

// Hosts that never deliver cost an attempt each time, so the download ends instead of cycling.
TEST(DownloadEngine, FailingHostsEndTheDownloadAtTheAttemptLimit) {
    HttpPeer ignoresRanges;
    HttpReply whole = HttpPeer::Pattern(10000);
    // This peer sends the whole resource even when asked for a part, which does not answer the
    // request below for 5000 bytes from offset 1000.
    whole.honourRanges = false;
    ignoresRanges.Serve("/f", whole);
    HttpPeer silent;
    HttpReply never;
    // Far longer than the 300 ms hard start timeout from Fast, so the downloader gives up on the
    // fetch before the peer answers.
    never.stallBeforeHeadersMs = 60000;
    silent.Serve("/f", never);
    HttpPeer busy;
    busy.Serve("/f", HttpPeer::Bytes("busy", 503));
    // A local port that does not let connections complete. There is no peer behind it and thus no
    // journal, which is why its case has a null peer.
    test_support::FullBacklog blackhole;
    const std::string blackholeUrl = "http://127.0.0.1:" + std::to_string(blackhole.port);

    struct Case {
        const char* name;
        HttpPeer* peer;
        std::string url;
    } cases[] = {{"ignores ranges", &ignoresRanges, Base(ignoresRanges)},
                 {"silent", &silent, Base(silent)},
                 {"503", &busy, Base(busy)},
                 {"blackholed", nullptr, blackholeUrl}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadLoop loop(Fast);
        // Connection attempts time out quickly as well, so the blackholed host fails fast.
        loop.On([&] {
            HTTPFetcherParams fetcherParams;
            fetcherParams.network = loop.network.get();
            // 200 ms for a connection and a pass every 50 ms, in nanoseconds as well.
            fetcherParams.connectTimeout = 200'000'000;
            fetcherParams.updateInterval = 50'000'000;
            std::shared_ptr<Fetcher> fetcher;
            CreateHTTPFetcher(&fetcher, fetcherParams);
            loop.downloader->SetFetcher("http", fetcher);
        });
        AddServers(loop, {c.url});
        vmr::intrusive_ptr<DataSink> sink(new DataSink());
        // Starting at 1000 makes this a range request, which the first peer needs in order to go
        // wrong.
        loop.downloader->Download(Get("f", 1000, 5000), sink.Get(), &sink->result, Action());
        // Wait gives DOWNLOAD_ERR_FAILURE when time runs out, so this value also shows that the
        // download ended by itself.
        EXPECT_EQ(DOWNLOAD_ERR_NOT_AVAILABLE, sink->Wait(std::chrono::seconds(45)));
        EXPECT_EQ(1, sink->begins) << "the empty Begin only";
        EXPECT_EQ(0u, sink->begin.size);
        if (c.peer) {
            // The peer sees at least one request and no more than the five attempts allowed.
            EXPECT_LE(c.peer->Journal().size(), 5u);
            EXPECT_GE(c.peer->Journal().size(), 1u);
        }
        PenaltyState penalty;
        // The state is copied out on the network thread, where penalties are applied.
        loop.On([&] { penalty = loop.Set("cdns")->Servers()[0]->hosts[0].penalty; });
        // Each of the five failed attempts added one penalty to the only host.
        EXPECT_EQ(5u, penalty.count);
        if (c.peer == &busy) {
            // The fifth of five server errors: min(5 s x 2^4, 120 s) x 10.
            EXPECT_EQ(800'000'000'000, penalty.until - penalty.last);
        }
    }
}

TEST(DownloadEngine, ServerErrorPenaltiesDoubleFromTheBase) {
    PenaltyState state;
    PenaltyParams params;
    std::vector<int64_t> seen;
    int64_t now = 1'000'000'000'000;
    for (int i = 0; i < 3; ++i) {
        // With a base of 5 s and the factor 10, the three calls give 5 x 1 x 10 = 50, 5 x 2 x 10 =
        // 100 and 5 x 4 x 10 = 200 seconds. Each is measured from the time of its own call, so a
        // penalty replaces the one still running and is not added to it.
        ApplyPenalty(state, params, now, 10.0);
        seen.push_back((state.until - now) / 1'000'000'000);
        // One second later the last penalty is far from over; the count goes on rising all the
        // same.
        now += 1'000'000'000;
    }
    EXPECT_EQ((std::vector<int64_t>{50, 100, 200}), seen);
}

// A wrapping fetcher that records its shutdown.
class RecordingFetcher : public Fetcher {
public:
    // The Recorder is not owned and must outlive the fetcher and its shutdown. It can be shared
    // with sinks, which puts the calls of both into one sequence.
    RecordingFetcher(std::shared_ptr<Fetcher> inner, std::string name, Recorder* order)
        : m_inner(std::move(inner)), m_name(std::move(name)), m_order(order) {}
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& error, Action&& completion) override {
        return m_inner->Fetch(request, sink, error, std::move(completion));
    }
    FetchError Cancel(uint64_t id) override { return m_inner->Cancel(id); }
    bool Shutdown(Action&& completion) override {
        std::string name = m_name;
        Recorder* order = m_order;
        order->Add("shutdown " + name);
        // Puts the record between the inner fetcher's end and the caller's completion. The lambda
        // holds copies of the name and the pointer, not this, so it still works if the wrapper is
        // gone by the time it runs.
        return m_inner->Shutdown(MakeAction([order, name, done = std::move(completion)]() mutable {
            order->Add("shut down " + name);
            done.Invoke();
        }));
    }
    void Shutdown() override { m_inner->Shutdown(); }
    const HTTPFetcherParams& GetParams() const override { return m_inner->GetParams(); }

private:
    std::shared_ptr<Fetcher> m_inner;
    std::string m_name;
    Recorder* m_order;
};

class OrderSink : public DataSink {
public:
    explicit OrderSink(Recorder* order) : m_order(order) {}
    void End(uint64_t id, DownloadError error) override {
        // Recorded before the base class wakes whoever waits for the end, so a test that has seen
        // the end also finds this entry.
        m_order->Add("End " + std::to_string(id) + " " + DownloadErrorName(error));
        DataSink::End(id, error);
    }
    Recorder* m_order;
};

TEST(DownloadEngine, ShutdownCancelsActiveThenPendingDownloadsBeforeTheFetchers) {
    HttpPeer peer;
    HttpReply slow = HttpPeer::Pattern(100000);
    slow.stallAfterBytes = 10;
    slow.stallMs = 0;
    peer.Serve("/f", slow);
    Recorder order;
    // A host takes one fetch more than this number: 1 lets two downloads run and leaves the third
    // waiting. The tests further down use 0 to get one at a time.
    DownloadLoop loop([](StandardDownloaderParams& p) { p.maxFetchesPerHost = 1; });
    for (const char* scheme : {"http", "https"}) {
        // Each wrapper keeps the downloader's own fetcher inside, so fetches work as usual and
        // just the shutdown is recorded.
        loop.downloader->SetFetcher(scheme, std::make_shared<RecordingFetcher>(loop.Impl()->GetFetcher(scheme), scheme, &order));
    }
    AddServers(loop, {Base(peer)});
    std::vector<vmr::intrusive_ptr<OrderSink>> sinks;
    for (int i = 0; i < 3; ++i) {
        sinks.emplace_back(new OrderSink(&order));
        DownloadRequest request = Get("f");
        // Without racing a download uses one fetch at a time, which makes the split into two
        // active and one pending predictable.
        request.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
        loop.downloader->Download(request, sinks.back().Get(), &sinks.back()->result, Action());
    }
    size_t active = 0, pending = 0;
    // Up to 100 rounds of 20 ms, so about two seconds at most; the asserts below then decide.
    for (int i = 0; i < 100 && (active != 2 || pending != 1); ++i) {
        loop.On([&] {
            active = loop.Impl()->ActiveDownloads();
            pending = loop.Impl()->PendingDownloads();
        });
        if (active != 2 || pending != 1) std::this_thread::sleep_for(20ms);  // polling a state, bounded
    }
    ASSERT_EQ(2u, active);
    ASSERT_EQ(1u, pending);
    std::promise<void> done;
    ASSERT_TRUE(loop.downloader->Shutdown(MakeAction([&] {
        order.Add("completion");
        done.set_value();
    })));
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    const std::vector<std::string> calls = order.Calls();
    // Three ends, two entries for each of the two fetchers, and the completion.
    ASSERT_EQ(8u, calls.size());
    // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, calls[i].rfind("End ", 0)) << calls[i];
    for (int i = 0; i < 3; ++i) EXPECT_NE(std::string::npos, calls[i].find("DOWNLOAD_CANCELED"));
    // The second fetcher's shutdown begins only when the first has finished, and the completion
    // comes after both.
    EXPECT_EQ((std::vector<std::string>{"shutdown http", "shut down http", "shutdown https", "shut down https", "completion"}),
              std::vector<std::string>(calls.begin() + 3, calls.end()));
    // All downloads have ended, so the downloader can go now; Stop then finds it gone and does not
    // shut it down twice.
    loop.On([&] { loop.downloader.reset(); });
    std::promise<void> late;
    // The downloader is gone: a shutdown still runs its completion.
    EXPECT_TRUE(loop.network->GetDispatcher() != nullptr);
}

TEST(DownloadEngine, ListenersHearOfAStallOnceItLastedAndOfItsEndOnce) {
    HttpPeer peer;
    // The first answer stops after 1000 bytes, waits and drops the connection; the next delivers.
    HttpReply pause = HttpPeer::Pattern(20000);
    pause.stallAfterBytes = 1000;
    pause.stallMs = 800;
    peer.ServeSequence("/f", {pause, HttpPeer::Pattern(20000)});
    auto listener = std::make_shared<Listener>();
    DownloadLoop loop([&](StandardDownloaderParams& p) {
        Fast(p);
        // Set after Fast, which would leave 400 ms here and cut the fetch off during the 800 ms
        // pause. The 200 ms notify delay from Fast stays, so the pause is long enough to be
        // reported.
        p.hardDataTimeout = 10'000'000'000;
        p.listener = listener;
    });
    AddServers(loop, {Base(peer)});
    vmr::intrusive_ptr<DataSink> sink(new DataSink());
    // Taken before Download, so the time measured below includes the whole notify delay.
    const uint64_t start = SteadyClock::Now();
    loop.downloader->Download(Get("f"), sink.Get(), &sink->result, Action());
    ASSERT_TRUE(listener->calls.WaitFor("stalled"));
    const uint64_t stalled = SteadyClock::Now();
    EXPECT_GE(stalled - start, 200'000'000u) << "not before the notify delay";
    EXPECT_EQ(DOWNLOAD_OK, sink->Wait());
    ASSERT_TRUE(listener->calls.WaitFor("resumed"));
    // Lets the current turn on the network thread finish, so a second "resumed" from it would be
    // in the list before the count.
    loop.On([] {});
    const std::vector<std::string> calls = listener->calls.Calls();
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "resumed"));
    EXPECT_EQ("resumed", calls.back());
    EXPECT_TRUE(sink->Matches(0, 20000));
}


// ---- the data path and the scheduling, over a fetcher the test drives -------------------------------

// A fetcher that only records: the test plays the fetcher's calls to the download on the network
// thread.
class ScriptFetcher : public Fetcher {
public:
    struct Started {
        uint64_t id;
        FetchRequest request;
        FetchSink* sink;
        std::string address;
    };
    // Gives out IDs from 1, while the test addresses fetches by their index from 0. The sink is
    // told Init at once; the completion is not used.
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError&, Action&&) override {
        const uint64_t id = m_next++;
        // This reference is given back in End, so each started fetch needs one End from the test
        // or its sink stays alive.
        sink->AddRef();
        sink->Init(id, request);
        char text[64];
        started.push_back({id, request, sink, FormatNetAddress(request.resource.address, text, sizeof text)});
        return id;
    }
    // Notes the request and does nothing else. The test has to follow up with End(i,
    // FETCH_CANCELED), which lets it look at the state in between.
    FetchError Cancel(uint64_t id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        canceled.push_back(id);
        return FETCH_OK;
    }
    bool Shutdown(Action&& completion) override {
        completion.Invoke();
        return true;
    }
    void Shutdown() override {}
    const HTTPFetcherParams& GetParams() const override { return m_params; }

    // Network thread.
    Started& At(size_t i) { return started.at(i); }
    bool Begin(size_t i, uint64_t offset, uint64_t size, uint64_t total) {
        // Starts from the request's resource, so the address of the host is kept, and replaces the
        // three sizes the peer would have told.
        FetchResource resource = At(i).request.resource;
        resource.offset = offset;
        resource.size = size;
        resource.totalSize = total;
        // Issue goes before Begin: the request is sent first and then answered.
        At(i).sink->Issue(At(i).id, resource);
        return At(i).sink->Begin(At(i).id, resource);
    }
    // Fills the chunk by absolute offset, so pieces from different fetches fit together and
    // ChunkSink can check each byte. The result is the download's answer: false means it refuses
    // the fetch's data.
    bool Content(size_t i, uint64_t offset, uint32_t size) {
        std::string bytes(size, '\0');
        for (uint32_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(Pattern(offset + k));
        return At(i).sink->Content(At(i).id, bytes.data(), offset, size);
    }
    void End(size_t i, FetchError error) {
        // The pointer is copied first because the sink's End may start a follow-up fetch in the
        // same call. That appends to started, and a reference into it would no longer hold for
        // DropRef.
        FetchSink* sink = At(i).sink;
        sink->End(At(i).id, error);
        sink->DropRef();
    }
    bool WasCanceled(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(canceled.begin(), canceled.end(), At(i).id) != canceled.end();
    }
    // Index 40 gives 280 % 253 = 27. The values repeat after 253 bytes, so data shifted by a
    // distance that is not a multiple of 253 is noticed.
    static unsigned char Pattern(uint64_t index) { return static_cast<unsigned char>(index * 7 % 253); }

    std::vector<Started> started;
    // Holds IDs, not indexes; WasCanceled does the translation.
    std::vector<uint64_t> canceled;

private:
    std::mutex m_mutex;
    uint64_t m_next = 1;
    HTTPFetcherParams m_params;
};

// Keeps each chunk with the address it came from.
class ChunkSink : public DownloadSink {
public:
    void Init(uint64_t, const DownloadRequest&) override {}
    bool Begin(uint64_t, const DownloadResource& resource) override {
        calls.push_back("Begin " + std::to_string(resource.offset) + " " + std::to_string(resource.size));
        return acceptBegin;
    }
    bool Content(uint64_t, const DownloadContent& content) override {
        char text[64];
        calls.push_back("Content " + std::to_string(content.offset) + " " + std::to_string(content.size) + " " +
                        FormatNetAddress(content.address, text, sizeof text));
        for (uint32_t k = 0; k < content.size; ++k) {
            // Compared at the chunk's own offset, so bytes from a wrong place are caught even if
            // the chunk has the right length.
            if (content.data[k] != ScriptFetcher::Pattern(content.offset + k)) corrupt = true;
        }
        return true;
    }
    void End(uint64_t, DownloadError error) override { calls.push_back(std::string("End ") + DownloadErrorName(error)); }
    std::vector<std::string> calls;
    bool acceptBegin = true;
    bool corrupt = false;
};

// A downloader whose "http" fetcher is scripted, with a set of loopback servers (port 1).
struct ScriptLoop {
    // Declared before loop, so it is built first and destroyed last, after the downloader that
    // uses it has been stopped.
    std::shared_ptr<ScriptFetcher> fetcher = std::make_shared<ScriptFetcher>();
    DownloadLoop loop;

    explicit ScriptLoop(const std::vector<std::string>& servers,
                        const std::function<void(StandardDownloaderParams&)>& adjust = nullptr)
        : loop([&](StandardDownloaderParams& p) {
              p.updateInterval = 60'000'000'000;  // the test runs the passes
              // Keeps a proxy set on the machine from replacing the loopback addresses that the
              // tests compare.
              p.disableProxy = true;
              if (adjust) adjust(p);
          }) {
        // Takes the place of the real fetcher before there are servers or downloads, so nothing
        // connects to port 1.
        loop.downloader->SetFetcher("http", fetcher);
        AddServers(loop, servers);
    }
    // Returns once the download has been taken up, so the fetches it starts at once are already in
    // fetcher->started.
    uint64_t Start(const DownloadRequest& request, ChunkSink* sink) {
        const uint64_t id = loop.downloader->Download(request, sink, nullptr, Action());
        loop.On([] {});  // AddDownload ran
        return id;
    }
};

TEST(DownloadEngine, RacingFetchesMergeIntoOneStreamWithoutGaps) {
    ScriptLoop s({"http://127.0.0.1:1", "http://127.0.0.2:1"});
    vmr::intrusive_ptr<ChunkSink> sink(new ChunkSink());
    s.Start(Get("f", 0, 20000), sink.Get());
    s.loop.On([&] {
        ASSERT_EQ(2u, s.fetcher->started.size()) << "both hosts race";
        // Which host gets which fetch is not assumed; the addresses are taken from the fetches
        // themselves.
        const std::string a = s.fetcher->At(0).address, b = s.fetcher->At(1).address;
        EXPECT_TRUE(s.fetcher->Begin(0, 0, 20000, 20000));
        EXPECT_TRUE(s.fetcher->Begin(1, 0, 20000, 20000));
        EXPECT_TRUE(s.fetcher->Content(0, 0, 10000));
        EXPECT_TRUE(s.fetcher->Content(1, 0, 12001)) << "10000 behind is within the race threshold";
        // The chunk before this one reached up to 12001, of which 10000 bytes were already
        // delivered. Its 2001 new bytes reach the sink joined with these 7999, as the one chunk of
        // 10000 expected below.
        EXPECT_TRUE(s.fetcher->Content(1, 12001, 7999));
        EXPECT_EQ((std::vector<std::string>{"Begin 0 20000", "Content 0 10000 " + a, "Content 10000 10000 " + b,
                                            "End DOWNLOAD_OK"}),
                  sink->calls);
        s.fetcher->End(1, FETCH_OK);
        EXPECT_TRUE(s.fetcher->WasCanceled(0)) << "the download is complete: the other fetch goes";
        // The download is over for its sink but is kept until its last fetch has ended, which the
        // next line brings about.
        EXPECT_EQ(1u, s.loop.Impl()->RetiredDownloads());
        s.fetcher->End(0, FETCH_CANCELED);
        EXPECT_EQ(0u, s.loop.Impl()->RetiredDownloads());
        EXPECT_EQ(0u, s.loop.Impl()->ActiveDownloads());
    });
    EXPECT_FALSE(sink->corrupt);
}

TEST(DownloadEngine, LaggingChunksAreRefusedAndOverlongOnesCut) {
    ScriptLoop s({"http://127.0.0.1:1", "http://127.0.0.2:1"});
    vmr::intrusive_ptr<ChunkSink> sink(new ChunkSink());
    s.Start(Get("f", 0, 400000), sink.Get());
    s.loop.On([&] {
        ASSERT_EQ(2u, s.fetcher->started.size());
        EXPECT_TRUE(s.fetcher->Begin(0, 0, 400000, 400000));
        EXPECT_TRUE(s.fetcher->Begin(1, 0, 400000, 400000));
        EXPECT_TRUE(s.fetcher->Content(0, 0, 320000));
        // The position is 320000 by now, and the distance counts from there back to the start of
        // the chunk.
        EXPECT_FALSE(s.fetcher->Content(1, 300000, 30000)) << "20000 behind: beyond the race threshold";
        EXPECT_FALSE(s.fetcher->Content(1, 20000, 30000)) << "300000 behind: the lag refusal";
        // 320000 + 90000 is 410000, so 80000 bytes are used. Reaching the end this way is no
        // error, and the call still returns true.
        EXPECT_TRUE(s.fetcher->Content(0, 320000, 90000)) << "10000 bytes past the end are cut";
        EXPECT_EQ("End DOWNLOAD_OK", sink->calls.back());
        uint64_t delivered = 0;
        for (const std::string& call : sink->calls) {
            // "Content " has eight characters, so the search from there finds the space after the
            // offset. The number behind it is the size, and stoull stops at the space before the
            // address.
            if (call.rfind("Content ", 0) == 0) delivered += std::stoull(call.substr(call.find(' ', 8) + 1));
        }
        EXPECT_EQ(400000u, delivered);
        // Both fetches still hold the sink after the download's end, and these calls release them.
        s.fetcher->End(1, FETCH_ERR_REJECTED);
        s.fetcher->End(0, FETCH_OK);
    });
    EXPECT_FALSE(sink->corrupt);
}

TEST(DownloadEngine, SizeRequestsAndRefusedBeginsEndAtBegin) {
    ScriptLoop s({"http://127.0.0.1:1"});
    vmr::intrusive_ptr<ChunkSink> size(new ChunkSink());
    DownloadRequest request = Get("f");
    request.type = DOWNLOAD_REQ_SIZE;
    s.Start(request, size.Get());
    s.loop.On([&] {
        ASSERT_EQ(1u, s.fetcher->started.size());
        EXPECT_EQ(FETCH_REQ_SIZE, s.fetcher->At(0).request.type);
        // The size is all that was asked for, so End follows from inside Begin, with no Content
        // between.
        EXPECT_TRUE(s.fetcher->Begin(0, 0, 777, 777));
        EXPECT_EQ((std::vector<std::string>{"Begin 0 777", "End DOWNLOAD_OK"}), size->calls);
        s.fetcher->End(0, FETCH_OK);
    });

    vmr::intrusive_ptr<ChunkSink> refusing(new ChunkSink());
    refusing->acceptBegin = false;
    s.Start(Get("f", 0, 100), refusing.Get());
    s.loop.On([&] {
        // started keeps the fetch of the first download, so the new one has index 1.
        ASSERT_EQ(2u, s.fetcher->started.size());
        EXPECT_FALSE(s.fetcher->Begin(1, 0, 100, 100));
        s.fetcher->End(1, FETCH_ERR_REJECTED);
        // After the sink's refusal a second, empty Begin comes before End, as for requests that
        // fail before any data.
        EXPECT_EQ((std::vector<std::string>{"Begin 0 100", "Begin 0 0", "End DOWNLOAD_ERR_REJECTED"}), refusing->calls);
    });
}

TEST(DownloadEngine, AFetchEndingEarlyIsFollowedAtOnceFromThePosition) {
    ScriptLoop s({"http://127.0.0.1:1"});
    vmr::intrusive_ptr<ChunkSink> sink(new ChunkSink());
    DownloadRequest request = Get("f", 1000, 20000);
    request.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
    s.Start(request, sink.Get());
    s.loop.On([&] {
        ASSERT_EQ(1u, s.fetcher->started.size());
        EXPECT_TRUE(s.fetcher->Begin(0, 1000, 20000, 50000));
        EXPECT_TRUE(s.fetcher->Content(0, 1000, 5000));
        // The fetch reports success with 15000 bytes still missing. The download starts the next
        // one from inside this call.
        s.fetcher->End(0, FETCH_OK);
        ASSERT_EQ(2u, s.fetcher->started.size()) << "in the same turn";
        // 1000 + 5000 bytes delivered gives 6000, and 20000 - 5000 leaves 15000.
        EXPECT_EQ(6000u, s.fetcher->At(1).request.resource.offset);
        EXPECT_EQ(15000u, s.fetcher->At(1).request.resource.size);
        EXPECT_TRUE(s.fetcher->Begin(1, 6000, 15000, 50000));
        EXPECT_TRUE(s.fetcher->Content(1, 6000, 15000));
        s.fetcher->End(1, FETCH_OK);
        EXPECT_EQ("End DOWNLOAD_OK", sink->calls.back());
    });
    EXPECT_FALSE(sink->corrupt);
}

TEST(DownloadEngine, ARetryDownloadSticksToTheHostOfItsFirstBegin) {
    ScriptLoop s({"http://127.0.0.1:1", "http://127.0.0.2:1"}, [](StandardDownloaderParams& p) {
        // This test needs real passes, so it overrides the long interval: one every 10 ms, with a
        // soft start timeout of 1 ms.
        p.updateInterval = 10'000'000;
        p.softStartTimeout = 1'000'000;
    });
    vmr::intrusive_ptr<ChunkSink> sink(new ChunkSink());
    DownloadRequest request = Get("f", 0, 5000);
    request.flags = DOWNLOAD_FLAG_RETRY;
    s.Start(request, sink.Get());
    s.loop.On([&] {
        ASSERT_EQ(1u, s.fetcher->started.size()) << "a retry starts with one host";
        EXPECT_EQ(static_cast<uint32_t>(FETCH_FLAG_NO_CACHE), s.fetcher->At(0).request.flags);
        FetchResource resource = s.fetcher->At(0).request.resource;
        // Issue without Begin leaves the fetch sent but unanswered, which is the state the soft
        // start timeout acts on.
        s.fetcher->At(0).sink->Issue(s.fetcher->At(0).id, resource);
    });
    // The silent first fetch gets a companion on the other host after the soft start timeout.
    size_t started = 0;
    for (int i = 0; i < 500 && started < 2; ++i) {
        s.loop.On([&] { started = s.fetcher->started.size(); });
        if (started < 2) std::this_thread::sleep_for(10ms);  // polling a state, bounded
    }
    ASSERT_EQ(2u, started);
    s.loop.On([&] {
        EXPECT_NE(s.fetcher->At(0).address, s.fetcher->At(1).address);
        // Fetch 1 is the first to begin, so its host becomes the one this download stays with.
        EXPECT_TRUE(s.fetcher->Begin(1, 0, 5000, 5000));
        EXPECT_TRUE(s.fetcher->WasCanceled(0)) << "the other host's fetch goes";
        EXPECT_FALSE(s.fetcher->Content(0, 0, 5000)) << "data from another host is refused";
        EXPECT_TRUE(s.fetcher->Content(1, 0, 5000));
        s.fetcher->End(0, FETCH_CANCELED);
        s.fetcher->End(1, FETCH_OK);
        EXPECT_EQ("End DOWNLOAD_OK", sink->calls.back());
        // Entry 0 is the Begin, so entry 1 is the first data, and it comes from the second host.
        EXPECT_EQ("Content 0 5000 " + s.fetcher->At(1).address, sink->calls[1]);
    });
}

TEST(DownloadEngine, PendingDownloadsRestartByPriorityThenInArrivalOrder) {
    ScriptLoop s({"http://127.0.0.1:1"}, [](StandardDownloaderParams& p) { p.maxFetchesPerHost = 0; });
    std::vector<vmr::intrusive_ptr<ChunkSink>> sinks;
    const int32_t priorities[] = {0, 1, 5, 1};
    for (int i = 0; i < 4; ++i) {
        sinks.emplace_back(new ChunkSink());
        // The sizes 100 to 103 serve as names for the downloads in the order they arrive.
        DownloadRequest request = Get("f", 0, 100 + i);
        request.priority = priorities[i];
        s.Start(request, sinks.back().Get());
    }
    s.loop.On([&] {
        ASSERT_EQ(1u, s.fetcher->started.size()) << "the host is busy with the first";
        EXPECT_EQ(3u, s.loop.Impl()->PendingDownloads());
        // End frees the host and starts the next download in the same call, so each round finds
        // exactly one more fetch than the round before.
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(i + 1, s.fetcher->started.size());
            const uint64_t size = s.fetcher->At(i).request.resource.size;
            EXPECT_TRUE(s.fetcher->Begin(i, 0, size, size));
            EXPECT_TRUE(s.fetcher->Content(i, 0, static_cast<uint32_t>(size)));
            s.fetcher->End(i, FETCH_OK);
        }
        std::vector<uint64_t> order;
        for (const auto& started : s.fetcher->started) order.push_back(started.request.resource.size);
        EXPECT_EQ((std::vector<uint64_t>{100, 102, 101, 103}), order) << "priority 5, then the two of priority 1 in order";
    });
}

// The calling thread's CPU seconds: what the network thread spent, whatever else the machine runs.
double ThreadSeconds() {
    // The clock belongs to the calling thread, so both readings of a measurement have to be taken
    // on the network thread.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Network-thread seconds per download for `count` downloads queued at once behind one host that
// takes one fetch at a time, each served as it starts; checks they start by priority, then in
// arrival order.
double SecondsPerQueuedDownload(size_t count) {
    ScriptLoop s({"http://127.0.0.1:1"}, [](StandardDownloaderParams& p) { p.maxFetchesPerHost = 0; });
    std::vector<vmr::intrusive_ptr<ChunkSink>> sinks;
    std::vector<uint64_t> expected = {100};  // the first finds the host free
    // Builds the order the queue should give. For a count of 5 the priorities of downloads 1 to 4
    // are 1, 2, 0, 1, and the result is 100, 102, 101, 104, 103.
    for (int32_t priority = 2; priority >= 0; --priority) {
        for (size_t i = 1; i < count; ++i) {
            if (static_cast<int32_t>(i % 3) == priority) expected.push_back(100 + i);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        sinks.emplace_back(new ChunkSink());
        DownloadRequest request = Get("f", 0, 100 + i);
        request.priority = static_cast<int32_t>(i % 3);
        // Calls Download directly, since Start would wait for the network thread each time; one
        // barrier after the loop does for all.
        s.loop.downloader->Download(request, sinks.back().Get(), nullptr, Action());
    }
    double seconds = 0;
    s.loop.On([] {});  // every AddDownload ran
    s.loop.On([&] {
        EXPECT_EQ(count - 1, s.loop.Impl()->PendingDownloads());
        // Both readings lie in one turn on the network thread, so the difference covers serving
        // the queue but not filling it.
        const double begin = ThreadSeconds();
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(i + 1, s.fetcher->started.size());
            const uint64_t size = s.fetcher->At(i).request.resource.size;
            EXPECT_TRUE(s.fetcher->Begin(i, 0, size, size));
            EXPECT_TRUE(s.fetcher->Content(i, 0, static_cast<uint32_t>(size)));
            s.fetcher->End(i, FETCH_OK);
        }
        seconds = ThreadSeconds() - begin;
        std::vector<uint64_t> order;
        for (const auto& started : s.fetcher->started) order.push_back(started.request.resource.size);
        EXPECT_EQ(expected, order);
        EXPECT_EQ(0u, s.loop.Impl()->PendingDownloads());
    });
    for (const auto& sink : sinks) EXPECT_EQ("End DOWNLOAD_OK", sink->calls.back());
    return seconds / static_cast<double>(count);
}

TEST(DownloadEngine, AQueueOfThousandsCostsEachDownloadWhatAShortQueueDoes) {
    // Each fetch end used to try every waiting download again while the host stayed full, so
    // the cost per download grew with the queue: at 2000 more than ten times that at 200.
    double shortQueue = 1e9;
    double longQueue = 1e9;
    // The smallest of three runs is kept for each length, as the one least disturbed by other
    // load.
    for (int run = 0; run < 3; ++run) {
        shortQueue = std::min(shortQueue, SecondsPerQueuedDownload(200));
        longQueue = std::min(longQueue, SecondsPerQueuedDownload(2000));
    }
    // The queue is ten times as long, so a cost that grew with its length would show a ratio near
    // ten; four leaves room for noise.
    EXPECT_LT(longQueue, 4.0 * shortQueue) << longQueue * 1e6 << " us against " << shortQueue * 1e6 << " us";
}

TEST(DownloadEngine, AFreedHostStartsTheFirstWaitingDownloadOfItsOwnSet) {
    ScriptLoop s({"http://127.0.0.1:1"}, [](StandardDownloaderParams& p) { p.maxFetchesPerHost = 0; });
    {
        auto other = s.loop.Set("other");
        uint32_t hosts = 0;
        DownloadError error = DOWNLOAD_OK;
        std::promise<void> done;
        // The second set has a host of its own, so the two sets do not compete for one.
        other->AddServer(Server("http://127.0.0.2:1"), &hosts, &error, MakeAction([&] { done.set_value(); }));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    }
    // Sizes name the downloads: 10x of the first set, 20x of the other, in arrival order.
    std::vector<vmr::intrusive_ptr<ChunkSink>> sinks;
    for (uint64_t size : {100, 200, 101, 201, 102, 202}) {
        sinks.emplace_back(new ChunkSink());
        DownloadRequest request = Get("f", 0, size);
        if (size >= 200) request.set = "other";
        s.Start(request, sinks.back().Get());
    }
    s.loop.On([&] {
        ASSERT_EQ(2u, s.fetcher->started.size()) << "one download per host";
        EXPECT_EQ(4u, s.loop.Impl()->PendingDownloads());
        // Fetches to end in turn: each frees its host for the next download of that host's set.
        for (size_t i : {1, 0, 2, 3}) {
            const uint64_t size = s.fetcher->At(i).request.resource.size;
            EXPECT_TRUE(s.fetcher->Begin(i, 0, size, size));
            EXPECT_TRUE(s.fetcher->Content(i, 0, static_cast<uint32_t>(size)));
            s.fetcher->End(i, FETCH_OK);
        }
        std::vector<uint64_t> order;
        for (const auto& started : s.fetcher->started) order.push_back(started.request.resource.size);
        EXPECT_EQ((std::vector<uint64_t>{100, 200, 201, 101, 202, 102}), order);
        EXPECT_EQ(0u, s.loop.Impl()->PendingDownloads());
        // The last two end too: a fetch left open keeps its download, and the downloader, alive.
        for (size_t i : {4, 5}) {
            const uint64_t size = s.fetcher->At(i).request.resource.size;
            EXPECT_TRUE(s.fetcher->Begin(i, 0, size, size));
            EXPECT_TRUE(s.fetcher->Content(i, 0, static_cast<uint32_t>(size)));
            s.fetcher->End(i, FETCH_OK);
        }
    });
    for (const auto& sink : sinks) EXPECT_EQ("End DOWNLOAD_OK", sink->calls.back());
}

TEST(DownloadEngine, TheNoCacheTierSendsLaterDownloadsToTheFallbackServers) {
    ScriptLoop s({"http://127.0.0.1:1", "http://127.0.0.2:1?fallback=1"});
    // The tier is keyed by the path's text, so it is made through the same FromPath that Get uses.
    s.loop.On([&] { s.loop.Impl()->EnableNoCacheTier(URL::FromPath("f").ToString()); });
    vmr::intrusive_ptr<ChunkSink> sink(new ChunkSink());
    s.Start(Get("f", 0, 10), sink.Get());
    s.loop.On([&] {
        ASSERT_EQ(1u, s.fetcher->started.size());
        EXPECT_EQ(6u, s.fetcher->At(0).request.flags);
        // Of the two servers just the one marked as fallback is used.
        EXPECT_EQ("127.0.0.2:1", s.fetcher->At(0).address);
        EXPECT_EQ(1u, s.loop.Impl()->FallbackCalls());
        s.fetcher->End(0, FETCH_CANCELED);
        ASSERT_EQ(2u, s.fetcher->started.size()) << "a free cancellation: the download starts again";
        EXPECT_EQ(6u, s.fetcher->At(1).request.flags);
    });
    // The first download of a new downloader has ID 1.
    s.loop.downloader->Cancel(1);
    s.loop.On([&] {
        EXPECT_EQ("End DOWNLOAD_CANCELED", sink->calls.back());
        EXPECT_TRUE(s.fetcher->WasCanceled(1));
        // The sink has had its End and the download is no longer active, yet the object stays
        // while its fetch is open.
        EXPECT_EQ(0u, s.loop.Impl()->ActiveDownloads());
        EXPECT_EQ(1u, s.loop.Impl()->RetiredDownloads()) << "until its fetch ends";
        s.fetcher->End(1, FETCH_CANCELED);
        EXPECT_EQ(0u, s.loop.Impl()->RetiredDownloads());
        EXPECT_EQ(0u, s.loop.Impl()->PendingDownloads());
    });
}

TEST(DownloadEngine, AnEmptySetHasNothingToOffer) {
    DownloadLoop loop;
    loop.Set("cdns");
    vmr::intrusive_ptr<DataSink> sink(new DataSink());
    loop.downloader->Download(Get("f", 0, 10), sink.Get(), &sink->result, Action());
    // A set that exists but has no servers gives this error, while an unknown set name is an
    // invalid argument.
    EXPECT_EQ(DOWNLOAD_ERR_NOT_AVAILABLE, sink->Wait());
    EXPECT_EQ(1, sink->begins);
}


// A file that cannot be opened gives an empty string, so the polling loop below simply tries
// again.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DownloadEngine, TheStatisticsFileShowsHostsPenaltiesAndDownloads) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer busy;
    busy.Serve("/f", HttpPeer::Bytes("busy", 503));
    HttpPeer silent;
    HttpReply never;
    never.stallBeforeHeadersMs = 60000;
    silent.Serve("/g", never);
    DownloadLoop loop([](StandardDownloaderParams& p) {
        Fast(p);
        // Long enough for the silent fetch to stay open while the file is written; with the 300 ms
        // from Fast it would be given up.
        p.hardStartTimeout = 60'000'000'000;
        p.statFile = "C:\\dl2-stats.txt";
    });
    AddServers(loop, {Base(busy), Base(silent)});
    vmr::intrusive_ptr<DataSink> failed(new DataSink());
    DownloadRequest request = Get("f", 0, kDownloadSizeAll);
    // This download fails first so that its host carries a penalty for the file to show.
    loop.downloader->Download(request, failed.Get(), &failed->result, Action());
    EXPECT_EQ(DOWNLOAD_ERR_NOT_AVAILABLE, failed->Wait());
    vmr::intrusive_ptr<DataSink> waiting(new DataSink());
    DownloadRequest slow = Get("g");
    slow.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
    const uint64_t id = loop.downloader->Download(slow, waiting.Get(), &waiting->result, Action());
    std::string text;
    // The downloader writes under the world's path; the stream here needs the real one behind it.
    const std::string path = world.NativePath(u"C:\\dl2-stats.txt");
    for (int i = 0; i < 500 && text.find("start timeout") == std::string::npos; ++i) {
        // Written on the network thread, whose state it prints, and finished before the file is
        // read.
        loop.On([&] { loop.Impl()->WriteStatFile(); });
        text = ReadText(path);
        if (text.find("start timeout") == std::string::npos) std::this_thread::sleep_for(10ms);  // polling, bounded
    }
    // Position 0 makes this a test of how the file starts.
    EXPECT_EQ(0u, text.rfind("Total Throughput: average = ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("\nHost Statistics:\n  Server set 'cdns' (")) << text;
    EXPECT_NE(std::string::npos, text.find("    " + Base(busy) + ", priority 0\n")) << text;
    EXPECT_NE(std::string::npos, text.find("s remaining, ")) << text;
    EXPECT_NE(std::string::npos, text.find(", penalty (")) << text;
    EXPECT_NE(std::string::npos, text.find(" *** fetch 1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nDownloads:\n  [" + std::to_string(id) + "] DOWNLOAD_REQ_GET /g, offset 0, size ULONGLONG_MAX, priority 0, flags disable-host-racing, set cdns\n")) << text;
    EXPECT_NE(std::string::npos, text.find(", start timeout")) << text;
    EXPECT_NE(std::string::npos, text.find("\nPending downloads:\n\nRetired downloads:\n")) << text;
    // Ends the open fetch, which would otherwise wait for the peer's 60 seconds.
    loop.downloader->Cancel(id);
    EXPECT_EQ(DOWNLOAD_CANCELED, waiting->Wait());
}

TEST(DownloadEngine, AThroughputLimitHoldsTheDownloadBelowIt) {
    HttpPeer peer;
    peer.Serve("/f", HttpPeer::Pattern(5'000'000));
    DownloadLoop loop([](StandardDownloaderParams& p) { p.updateInterval = 100'000'000; });
    AddServers(loop, {Base(peer)});
    // The limit belongs to the server set and has to be in place before the download starts.
    loop.Set("cdns")->SetThroughputLimit(2'000'000.0);
    vmr::intrusive_ptr<DataSink> sink(new DataSink());
    const uint64_t start = SteadyClock::Now();
    loop.downloader->Download(Get("f"), sink.Get(), &sink->result, Action());
    ASSERT_EQ(DOWNLOAD_OK, sink->Wait());
    const double seconds = static_cast<double>(SteadyClock::Now() - start) / 1e9;
    // At the limit 5'000'000 bytes take 2.5 s, and at the tolerated 2'400'000 a second a little
    // over 2 s.
    const double rate = 5'000'000 / seconds;
    // Never above the limit with its 20 % tolerance; the lower bound only proves it moves (a
    // loaded machine may be slow).
    EXPECT_LE(rate, 2'400'000.0);
    EXPECT_GE(rate, 200'000.0);
    EXPECT_TRUE(sink->Matches(0, 5'000'000));
    EXPECT_GE(peer.Journal().size(), 10u) << "the download went in allowances";
}


// Every record the library writes while it lives.
class Records {
public:
    // The object itself is the context. It registers in the constructor's body, when the mutex and
    // the list already exist.
    Records() { Diag::AddSink(this, nullptr, &Records::Add); }
    // Must name the same pair as AddSink; otherwise later records would be sent to an object that
    // is gone.
    ~Records() { Diag::RemoveSink(this, &Records::Add); }
    // Returns copies in the order written, so a test can ask again and find new matches after the
    // old ones.
    std::vector<std::string> Matching(const std::string& needle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        for (const std::string& line : m_lines) {
            if (line.find(needle) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    static void Add(void* context, int, const char*, const char* text) {
        auto* self = static_cast<Records*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Copies the text, so nothing depends on the caller's buffer afterwards.
        self->m_lines.push_back(text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST(DownloadEngine, EqualRetryResultsFromTwoFallbackAddressesAreFlaggedThenFailed) {
    // Declared before the loop and so still registered when the downloader is destroyed and writes
    // its summary.
    Records records;
    ScriptLoop s({"http://127.0.0.1:1?fallback=1", "http://127.0.0.2:1?fallback=1"},
                 [](StandardDownloaderParams& p) {
                     p.eventAnalysisFlags = 1;
                     // Penalties over at once: a misrouted fetch does not keep its host out.
                     p.penalty.base = 1;
                     p.penalty.max = 1;
                     // Host selection keeps a fallback-only set's hosts from a retry they served
                     // for the retry memory; the second pairing needs them again at once.
                     p.retryMemory = 1;
                 });
    s.loop.On([&] { s.loop.Impl()->EnableNoCacheTier(URL::FromPath("f").ToString()); });
    std::vector<vmr::intrusive_ptr<ChunkSink>> sinks;
    // Each retry download is served by the address given; a fetch that lands elsewhere is
    // canceled (which costs no attempt) until one lands there.
    auto serve = [&](const std::string& address) {
        sinks.emplace_back(new ChunkSink());
        DownloadRequest request = Get("f", 0, 3000);
        request.flags = DOWNLOAD_FLAG_RETRY;
        // Earlier downloads leave their fetches in the list, so this download's begin at the
        // current size.
        const size_t first = s.fetcher->started.size();
        s.Start(request, sinks.back().Get());
        s.loop.On([&] {
            // The size is read again each round, because End with a cancellation adds the next
            // fetch in the same call. The 200 keeps the loop finite if the wanted address does not
            // come up.
            for (size_t i = first; i < s.fetcher->started.size() && i < first + 200; ++i) {
                if (s.fetcher->At(i).address != address) {
                    s.fetcher->End(i, FETCH_CANCELED);
                    continue;
                }
                EXPECT_TRUE(s.fetcher->Begin(i, 0, 3000, 3000));
                EXPECT_TRUE(s.fetcher->Content(i, 0, 3000));
                s.fetcher->End(i, FETCH_OK);
                break;
            }
        });
        EXPECT_EQ("End DOWNLOAD_OK", sinks.back()->calls.back()) << address;
    };
    serve("127.0.0.1:1");
    serve("127.0.0.2:1");
    const std::vector<std::string> flagged = records.Matching("|pattern=transparentProxy");
    ASSERT_EQ(1u, flagged.size());
    EXPECT_NE(std::string::npos, flagged[0].find("|path=/f|offset=0|size=3000|status=FLAGGED|")) << flagged[0];
    // The next result pairs with the newest unpaired one, from the other address again.
    serve("127.0.0.1:1");
    const std::vector<std::string> failed = records.Matching("|pattern=transparentProxy");
    ASSERT_EQ(2u, failed.size());
    EXPECT_NE(std::string::npos, failed[1].find("|status=FAILED|")) << failed[1];
    // The counter stands at 2 after one FLAGGED and one FAILED record.
    EXPECT_EQ(2u, s.loop.Impl()->Analyzer().GetCounters().tier1Failed);

    // The fallback summary goes out when the downloader is destroyed.
    s.loop.Stop();
    const std::vector<std::string> summary = records.Matching("|summary=fallback");
    ASSERT_EQ(1u, summary.size());
    // Three downloads of 3000 bytes make 9000. The number of calls is left open, since it depends
    // on how many fetches landed on the other address.
    EXPECT_NE(std::string::npos, summary[0].find("|totalbytes=9000|totalcalls=")) << summary[0];
    EXPECT_NE(std::string::npos, summary[0].find("|tier1Failed=2")) << summary[0];
    // The search text must keep this spelling, as it has to match the record letter for letter.
    EXPECT_EQ(1u, records.Matching("Fllback: total calls ").size());
}


TEST(DownloadEngine, AnUnwritableStatisticsFileWarnsOnEveryPass) {
    thalgrim::testing::ScopedWorld world;
    Records records;
    DownloadLoop loop([](StandardDownloaderParams& p) {
        // One pass a minute, so within the test the two calls below are the ones that write.
        p.updateInterval = 60'000'000'000;
        p.statFile = "C:\\missing\\folder\\dl2-stats.txt";
    });
    loop.On([&] {
        loop.Impl()->WriteStatFile();
        loop.Impl()->WriteStatFile();
    });
    // Two failed writes give two records, so a repeated warning is not held back.
    EXPECT_EQ(2u, records.Matching("error updating stat file 'C:\\missing\\folder\\dl2-stats.txt'").size());
}

}  // namespace
}  // namespace qdl
