// The standard downloader over a real network thread: the factory, its fetchers and parameters,
// server sets, the listener's view of server resolution, download IDs and the sink's calls for
// requests refused at once, and shutdown.
#include "qdl_dl2/downloader/standard_downloader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/fetcher/fetcher.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/network.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class Recorder {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_changed.notify_all();
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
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

class Listener : public DownloadListener {
public:
    void OnServerAddresses(const URL* server, uint32_t count) override {
        calls.Add("addresses " + (server ? server->ToString() : std::string("(null)")) + " " + std::to_string(count));
    }
    void OnServersResolved(const ServerCounts& counts) override {
        calls.Add("resolved " + std::to_string(counts.servers) + " " + std::to_string(counts.hosts));
    }
    void OnStalled(int64_t) override { calls.Add("stalled"); }
    void OnResumed() override { calls.Add("resumed"); }
    Recorder calls;
};

class Sink : public DownloadSink {
public:
    void Init(uint64_t id, const DownloadRequest&) override { calls.Add("Init " + std::to_string(id)); }
    bool Begin(uint64_t id, const DownloadResource& resource) override {
        calls.Add("Begin " + std::to_string(id) + " " + std::to_string(resource.offset) + " " +
                  std::to_string(resource.size) + (resource.totalSize == kDownloadSizeAll ? " all" : " known"));
        return true;
    }
    bool Content(uint64_t id, const DownloadContent&) override {
        calls.Add("Content " + std::to_string(id));
        return true;
    }
    void End(uint64_t id, DownloadError error) override {
        calls.Add("End " + std::to_string(id) + " " + DownloadErrorName(error) + " result " +
                  DownloadErrorName(result));
    }
    DownloadError result = DOWNLOAD_OK;
    Recorder calls;
};

// A network whose loop runs on its own thread, with a downloader over it.
struct DownloadLoop {
    std::shared_ptr<Network> network;
    std::shared_ptr<Downloader> downloader;
    std::thread thread;

    explicit DownloadLoop(const std::function<void(StandardDownloaderParams&)>& adjust = nullptr) {
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&network, StandardNetworkParams()));
        Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        StandardDownloaderParams params;
        params.network = network.get();
        params.protocols = 3;
        params.statFile.clear();
        if (adjust) adjust(params);
        EXPECT_EQ(DOWNLOAD_OK, CreateStandardDownloader(&downloader, params));
    }
    ~DownloadLoop() { Stop(); }
    void Stop() {
        if (!thread.joinable()) return;
        if (downloader) {
            std::promise<void> done;
            EXPECT_TRUE(downloader->Shutdown(MakeAction([&] { done.set_value(); })));
            EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
            On([&] { downloader.reset(); });
        }
        network->ShutdownAndWait();
        thread.join();
    }
    // Runs f on the network thread and waits for it.
    void On(const std::function<void()>& f) { ASSERT_TRUE(test_support::RunOnNetworkThread(*network, f)); }
    StandardDownloaderImpl* Impl() const { return static_cast<StandardDownloader*>(downloader.get())->Impl(); }
    std::shared_ptr<StandardDownloadServerSet> Set(const char* name) {
        std::shared_ptr<DownloadServerSet> set;
        downloader->GetServerSet(&set, name);
        return std::static_pointer_cast<StandardDownloadServerSet>(set);
    }
};

ServerParams Server(const std::string& url) {
    ServerParams params;
    params.url = URL(url);
    params.ReadUrlOptions();
    return params;
}

TEST(StandardDownloader, TheFactoryNeedsANetworkAndRegistersTheFetchersAsked) {
    std::shared_ptr<Downloader> untouched;
    StandardDownloaderParams params;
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
    EXPECT_NE(loop.Impl()->GetFetcher("http"), loop.Impl()->GetFetcher("https"));
    EXPECT_EQ(DOWNLOAD_OK, loop.Set("cdns")->AddServer(Server("https://127.0.0.1:1")));
    EXPECT_EQ(DOWNLOAD_OK, loop.Set("cdns")->AddServer(Server("http://127.0.0.1:1")));

    DownloadLoop httpOnly([](StandardDownloaderParams& p) { p.protocols = 1; });
    EXPECT_EQ(DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED, httpOnly.Set("cdns")->AddServer(Server("https://127.0.0.1:1")));
    EXPECT_EQ(DOWNLOAD_OK, httpOnly.Set("cdns")->AddServer(Server("http://127.0.0.1:1")));
}

TEST(StandardDownloader, TheStandardProxyServiceGivesPlainServersTheProxysAddress) {
    thalgrim::testing::ScopedWorld world;
    ASSERT_TRUE(SetEnvironmentVariableA("http_proxy", "http://127.0.0.1:3128"));
    auto listener = std::make_shared<Listener>();
    {
        DownloadLoop loop([&](StandardDownloaderParams& p) { p.listener = listener; });
        auto set = loop.Set("cdns");
        EXPECT_EQ(DOWNLOAD_OK, set->AddServer(Server("http://origin.test:8080")));
        ASSERT_TRUE(listener->calls.WaitFor("resolved 1 1"));
        bool viaProxy = false;
        std::string host;
        loop.On([&] {
            auto server = set->Servers()[0];
            viaProxy = server->viaProxy.load();
            char text[64];
            if (!server->hosts.empty()) host = FormatNetAddress(server->hosts[0].address, text, sizeof text);
        });
        EXPECT_TRUE(viaProxy);
        EXPECT_EQ("127.0.0.1:3128", host);

        DownloadLoop direct([&](StandardDownloaderParams& p) { p.disableProxy = true; });
        auto other = direct.Set("cdns");
        uint32_t hostCount = 0;
        DownloadError error = DOWNLOAD_OK;
        std::promise<void> done;
        other->AddServer(Server("http://origin.test:8080"), &hostCount, &error, MakeAction([&] { done.set_value(); }));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
        EXPECT_EQ(DOWNLOAD_ERR_NAME_RESOLUTION_FAILED, error) << "without proxies the name is looked up, and unknown";
    }
    ASSERT_TRUE(SetEnvironmentVariableA("http_proxy", nullptr));
}

TEST(StandardDownloader, ServerSetsAreMadeOnceByNameAndTakeTheDownloadersSettings) {
    DownloadLoop loop([](StandardDownloaderParams& p) {
        p.updateInterval = 0;
        p.maxHostsPerDownload = 9;
        p.raceThreshold = 1234;
    });
    auto a = loop.Set("cdns");
    EXPECT_EQ(a, loop.Set("cdns"));
    EXPECT_NE(a, loop.Set("patch-service"));
    EXPECT_EQ(loop.Set(nullptr), loop.Set("default"));
    EXPECT_STREQ("default", loop.Set(nullptr)->GetName());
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
    thalgrim::testing::AddHostName("multi.test", "127.0.0.2");
    thalgrim::testing::AddHostName("multi.test", "127.0.0.3");
    auto listener = std::make_shared<Listener>();
    DownloadLoop loop([&](StandardDownloaderParams& p) { p.listener = listener; });
    loop.downloader->AddListener(listener);  // listed once only
    auto set = loop.Set("cdns");
    const std::string url = "http://multi.test:8081";
    EXPECT_EQ(DOWNLOAD_OK, set->AddServer(Server(url)));
    ASSERT_TRUE(listener->calls.WaitFor("resolved 1 2"));
    EXPECT_EQ((std::vector<std::string>{"addresses " + url + " 2", "resolved 1 2"}), listener->calls.Calls());

    // Again, with a host limit: no resolution, no listener call, only the newest host usable.
    uint32_t hostCount = 0;
    DownloadError error = DOWNLOAD_ERR_FAILURE;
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
    ASSERT_TRUE(listener->calls.WaitFor("addresses " + url + " 1"));
    loop.On([&] {
        usable.clear();
        for (const auto& host : set->Servers()[0]->hosts) usable.push_back(host.usable);
    });
    EXPECT_EQ((std::vector<bool>{false, false, true}), usable);
    EXPECT_EQ(3u, listener->calls.Calls().size()) << "the set was resolved before; that is not told again";
}

TEST(StandardDownloader, DownloadIdsAreDistinctFromOneAndRefusedRequestsEndInOrder) {
    DownloadLoop loop;
    loop.Set("cdns");

    vmr::intrusive_ptr<Sink> zero(new Sink());
    DownloadRequest request;
    request.set = "cdns";
    request.path = URL::FromPath("f");
    request.size = 0;
    Recorder order;
    const uint64_t first =
        loop.downloader->Download(request, zero.Get(), &zero->result, MakeAction([&] { order.Add("done"); }));
    EXPECT_EQ(1u, first);
    ASSERT_TRUE(order.WaitFor("done"));
    EXPECT_EQ((std::vector<std::string>{"Init 1", "Begin 1 0 0 all", "End 1 DOWNLOAD_ERR_INVALID_ARGUMENT result DOWNLOAD_ERR_INVALID_ARGUMENT"}),
              zero->calls.Calls());

    vmr::intrusive_ptr<Sink> unknown(new Sink());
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
        r.size = 0;
        for (int i = 0; i < 50; ++i) {
            sinks[t].push_back(new Sink());
            ids[t].push_back(loop.downloader->Download(r, sinks[t].back().Get(), nullptr, Action()));
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    std::set<uint64_t> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(100u, all.size());
    EXPECT_EQ(3u, *all.begin());
    loop.On([] {});
}

TEST(StandardDownloader, ShutdownRunsItsCompletionOnceTheFetchersAreDownAndIsRefusedAfterTheNetwork) {
    DownloadLoop loop;
    std::promise<std::thread::id> ran;
    EXPECT_TRUE(loop.downloader->Shutdown(MakeAction([&] { ran.set_value(std::this_thread::get_id()); })));
    auto future = ran.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(loop.thread.get_id(), future.get());
    EXPECT_EQ(nullptr, loop.Impl()->GetFetcher("http")) << "the fetchers left the registry";

    loop.network->Shutdown();
    EXPECT_FALSE(loop.downloader->Shutdown(Action()));
    loop.downloader.reset();
}

TEST(StandardDownloader, TheStatisticsFileComesFromTheEnvironment) {
    thalgrim::testing::ScopedWorld world;
    ASSERT_TRUE(SetEnvironmentVariableA("DL2_STAT_FILE", "C:\\dl2-stats.txt"));
    EXPECT_EQ("C:\\dl2-stats.txt", StandardDownloaderParams().statFile);
    ASSERT_TRUE(SetEnvironmentVariableA("DL2_STAT_FILE", nullptr));
    EXPECT_EQ("", StandardDownloaderParams().statFile);
}

}  // namespace
}  // namespace qdl
