// Downloads through a real forward proxy (tinyproxy) that the user's settings name only by a
// configuration script or leave to automatic detection: plain HTTP goes to the proxy in absolute
// form, HTTPS through a CONNECT tunnel with the origin's certificate checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/core/world.h"
#include "qdl_dl2/downloader/standard_downloader.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/network.h"
#include "testing/http_peer.h"
#include "testing/tinyproxy_server.h"
#include "testing/world.h"

namespace qdl {
namespace {

using thalgrim::testing::HttpPeer;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr uint64_t kFileSize = 300000;

// Collects one download for the test thread. The callbacks and the waiting side share data, done
// and ended under the mutex.
class DataSink : public DownloadSink {
public:
    void Init(uint64_t, const DownloadRequest&) override {}
    bool Begin(uint64_t, const DownloadResource&) override { return true; }
    bool Content(uint64_t, const DownloadContent& content) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Appended in order of arrival without looking at offsets, so Whole also fails when pieces
        // come out of order.
        data.append(reinterpret_cast<const char*>(content.data), content.size);
        return true;
    }
    void End(uint64_t, DownloadError error) override {
        std::lock_guard<std::mutex> lock(mutex);
        ended = error;
        done = true;
        changed.notify_all();
    }
    // Blocks until End has run and returns its error. The predicate covers an End that came before
    // the wait, and a timeout after kWait is reported as DOWNLOAD_ERR_FAILURE.
    DownloadError Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kWait, [&] { return done; })) return DOWNLOAD_ERR_FAILURE;
        return ended;
    }
    // The size is checked first, so the loop never indexes past the data. Each byte is then
    // compared with the pattern value for its offset, which shows up lost, repeated or swapped
    // pieces.
    bool Whole() {
        std::lock_guard<std::mutex> lock(mutex);
        if (data.size() != kFileSize) return false;
        for (uint64_t i = 0; i < kFileSize; ++i) {
            if (static_cast<unsigned char>(data[i]) != platform::testing_http::LoopbackHttpServer::PatternByte(i))
                return false;
        }
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    bool done = false;
    DownloadError ended = DOWNLOAD_OK;
    // The slot handed to Download for its own result; Wait reports the error passed to End
    // instead.
    DownloadError result = DOWNLOAD_OK;
};

// Writes the user's proxy settings to the registry. An empty script URL writes no AutoConfigURL
// value at all rather than an empty one. Both tests call this before DownloadWhole creates its
// network.
void WriteInternetSettings(const std::u16string& autoConfigUrl, DWORD autoDetect) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                             0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    if (!autoConfigUrl.empty()) {
        RegSetValueExW(key, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(autoConfigUrl.c_str()),
                       static_cast<DWORD>((autoConfigUrl.size() + 1) * sizeof(WCHAR)));
    }
    RegSetValueExW(key, u"AutoDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&autoDetect), sizeof autoDetect);
    RegCloseKey(key);
}

// Widens unit by unit, which is right for ASCII text such as the URLs passed here, but not for
// UTF-8 beyond it.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Downloads "file.bin" from the server through the downloader and its proxy discovery.
void DownloadWhole(const std::string& server) {
    std::shared_ptr<Network> network;
    ASSERT_EQ(NET_OK, CreateStandardNetwork(&network, StandardNetworkParams()));
    Dispatcher* dispatcher = network->GetDispatcher();
    // This thread serves the network's dispatcher until RunOne returns false. It must be running
    // before AddServer, whose work is posted to the dispatcher.
    std::thread loop([dispatcher] {
        while (dispatcher->RunOne()) {
        }
    });
    {
        // The inner block drops the downloader, the set and the sink before the network they use
        // is shut down.
        StandardDownloaderParams params;
        params.network = network.get();
        params.protocols = 3;
        params.statFile.clear();
        std::shared_ptr<Downloader> downloader;
        EXPECT_EQ(DOWNLOAD_OK, CreateStandardDownloader(&downloader, params));
        if (downloader) {
            std::shared_ptr<DownloadServerSet> set;
            downloader->GetServerSet(&set, "cdns");
            ServerParams serverParams;
            serverParams.url = URL(server);
            serverParams.ReadUrlOptions();
            uint32_t hosts = 0;
            DownloadError added = DOWNLOAD_OK;
            std::promise<void> ready;
            // The call only starts the initialisation: hosts and added are filled in later on the
            // network thread, so added is read after the wait for ready.
            set->AddServer(serverParams, &hosts, &added, MakeAction([&] { ready.set_value(); }));
            EXPECT_EQ(std::future_status::ready, ready.get_future().wait_for(kWait));
            EXPECT_EQ(DOWNLOAD_OK, added) << server;
            vmr::intrusive_ptr<DataSink> sink(new DataSink());
            DownloadRequest request;
            request.set = "cdns";
            request.path = URL::FromPath("file.bin");
            downloader->Download(request, sink.Get(), &sink->result, Action());
            EXPECT_EQ(DOWNLOAD_OK, sink->Wait()) << server;
            EXPECT_TRUE(sink->Whole()) << server << ": " << sink->data.size() << " bytes";
            std::promise<void> down;
            // Shutdown finishes asynchronously too. The downloader is released only after its
            // action has run, and on the network thread.
            EXPECT_TRUE(downloader->Shutdown(MakeAction([&] { down.set_value(); })));
            EXPECT_EQ(std::future_status::ready, down.get_future().wait_for(kWait));
            ASSERT_TRUE(test_support::RunOnNetworkThread(*network, [&] { downloader.reset(); }));
        }
    }
    network->ShutdownAndWait();
    loop.join();
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// The origins (plain and TLS, each serving file.bin) and the proxy the script names.
struct ProxiedWorld {
    // Declared first, so it is set up before the peers and the proxy start and is torn down after
    // them.
    thalgrim::testing::ScopedWorld world;
    HttpPeer plain;
    HttpPeer secure{true};
    thalgrim::testing::TinyproxyServer proxy;
    std::string script;

    ProxiedWorld(const std::string& conf = std::string()) : world(conf) {
        plain.Serve("/file.bin", HttpPeer::Pattern(kFileSize));
        secure.Serve("/file.bin", HttpPeer::Pattern(kFileSize));
        // The TLS origin's certificate comes from its own CA, so that CA has to be the trusted
        // bundle for the HTTPS download to pass the certificate check.
        platform::world::Set("net.ca_bundle", secure.CaPem());
        if (!proxy.Start()) ADD_FAILURE() << proxy.Error();
        // The script also names DIRECT as a fallback, so a download could succeed without the
        // proxy. That is why the tests look at the proxy's log and not just at the data.
        script = "function FindProxyForURL(url, host) {\n"
                 "  if (isPlainHostName(host) && host != 'localhost') return 'DIRECT';\n"
                 "  return 'PROXY " + proxy.Authority() + "; DIRECT';\n"
                 "}\n";
    }
    // Both downloads, then the proxy's log and the origins' journals show the way they went.
    void DownloadBothThroughTheProxy() {
        const std::string http = plain.Url("");
        // The name localhost has no dot, and the script exempts it from its rule for plain host
        // names, so this URL goes to the proxy as well.
        const std::string https = secure.Url("", "localhost");
        DownloadWhole(http);
        DownloadWhole(https);
        const std::vector<std::string> requests = proxy.Requests();
        EXPECT_TRUE(Contains(requests, "GET " + plain.Url("/file.bin") + " HTTP/1.1")) << ::testing::PrintToString(requests);
        EXPECT_TRUE(Contains(requests, "CONNECT localhost:" + std::to_string(secure.Port()) + " HTTP/1.1"))
            << ::testing::PrintToString(requests);
        // Through the tunnel the origin reads its own request form.
        const auto journal = secure.Journal();
        ASSERT_FALSE(journal.empty());
        // The origin sees only the path, whereas the proxy's log line for plain HTTP carries the
        // whole URL.
        EXPECT_EQ("/file.bin", journal.back().target);
    }
};

TEST(ProxyDownload, AScriptServedByThePeerSendsHttpAndHttpsThroughTheProxy) {
    ProxiedWorld world;
    HttpPeer scripts;
    scripts.Serve("/proxy.pac", HttpPeer::Bytes(world.script));
    WriteInternetSettings(Wide(scripts.Url("/proxy.pac")), 0);
    world.DownloadBothThroughTheProxy();
    // Each DownloadWhole creates a network of its own, so one journal entry after two downloads
    // shows that the script is kept beyond a single network.
    EXPECT_EQ(scripts.Journal().size(), 1u);  // fetched once for every look-up
}

TEST(ProxyDownload, DetectionThroughTheWorldsWpadNameSendsHttpAndHttpsThroughTheProxy) {
    // The wpad script is always on port 80: some loopback address of its own.
    std::unique_ptr<HttpPeer> wpad;
    std::string address;
    std::mt19937 random(std::random_device{}());
    // The constructor throws when it cannot listen, for example because port 80 is taken at that
    // address, and wpad then stays null for the next attempt. The octets stay within 1 to 250, 0
    // to 249 and 2 to 251, so the result is always a valid loopback address.
    for (int attempt = 0; attempt < 20 && !wpad; ++attempt) {
        address = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
                  std::to_string(2 + random() % 250);
        try {
            wpad = std::make_unique<HttpPeer>(address, 80);
        } catch (const std::exception&) {
        }
    }
    if (!wpad) GTEST_SKIP() << "no loopback port 80 to listen on";
    // The suffix leads detection to wpad.corp.test, which the next line maps to the peer's
    // address.
    ProxiedWorld world("net.dns_suffixes = corp.test\n");
    thalgrim::testing::AddHostName("wpad.corp.test", address);
    wpad->Serve("/wpad.dat", HttpPeer::Bytes(world.script));
    WriteInternetSettings(std::u16string(), 1);
    world.DownloadBothThroughTheProxy();
    EXPECT_EQ(wpad->Journal().size(), 1u);  // fetched once for every look-up
}

}  // namespace
}  // namespace qdl
