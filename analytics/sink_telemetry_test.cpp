/*
 * Drives the sink at two levels. Most tests send real messages through an AnalyticsManager to
 * local HTTP peers and then read the peers' journals, the proxy's request list or the captured
 * log; one calls Dispatch directly with a recording processor and inspects the request unsent. The
 * networked tests share a pattern: set the world and the base URL first, send inside an inner
 * block, and check after it, because the manager's destructor drains the queued requests.
 */
#include "analytics/sink_telemetry.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "analytics/http_request.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "platform/core/world.h"
#include "testing/collector.h"
#include "testing/http_peer.h"
#include "testing/tinyproxy_server.h"
#include "testing/world.h"
#include "vesp-telemetry/proto/TruncatedError.pb.h"
#include "vesp-telemetry/proto/Unrecognized.pb.h"
#include "vesp-telemetry/proto/telemetry_envelope.pb.h"
#include "vesp-telemetry/src/MessageParserRegistry.h"

namespace qdp::analytics {
namespace {

using test_support::RecordingProcessor;
using thalgrim::testing::HttpPeer;

namespace Vesp = Velmora::Telemetry::Distribution::Vesp;

// The encoded context that opens each envelope: field 1 with 13 bytes, in it field 1 with 11
// bytes, in that "dist" (4 bytes) as field 1 and "bts" (3 bytes) as field 2. That makes 2 + 2 + 6
// + 5 = 15 bytes. The literals are split because 'd' and 'b' are hex digits and would otherwise be
// read as part of the escapes before them.
const std::string kContextBlock("\x0A\x0D\x0A\x0B\x0A\x04" "dist" "\x12\x03" "bts", 15);

// The telemetry endpoint at a TLS peer whose throwaway CA the world trusts.
class TelemetryEndpoint {
public:
    // The old URL is saved in the initializer list, before the body replaces it, so the destructor
    // can put it back even when an ASSERT leaves the test early.
    explicit TelemetryEndpoint(const std::string& baseUrl) : saved_(TelemetryBaseUrl()) { SetTelemetryBaseUrl(baseUrl); }
    ~TelemetryEndpoint() { SetTelemetryBaseUrl(saved_); }

private:
    std::string saved_;
};

// Counts the headers of this exact name, so a default user agent sent beside the sink's own would
// show as 2.
size_t CountHeaders(const thalgrim::testing::HttpReceived& request, const std::string& name) {
    size_t count = 0;
    for (const auto& [n, v] : request.headers) count += n == name;
    return count;
}

const char* const kTruncated =
    "level=ERROR|subsystem=qdl_downloader|source=a.cpp|line=7|error=truncated|status=404|addr=10.0.0.1|host=h|path=/p";

// Three records go in and one request comes out: only the one with error=truncated produces a
// message, while the info summary and error=broken produce none.
TEST(SinkTelemetry, ARecordBecomesOneHttpsPostOfItsEnvelope) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer(true);
    peer.SetDefault(HttpPeer::Bytes("", 204));
    platform::world::Set("net.ca_bundle", peer.CaPem());
    TelemetryEndpoint endpoint(peer.Url(""));
    {
        // Declared after the endpoint and so destroyed first: the queue drains while the test's
        // base URL is still in place, and the journal is complete once the block ends.
        AnalyticsManager manager;
        vesp::MessageParserRegistry registry(&SendTelemetryMessage, "product=Agent");
        registry.HandleRecord(kTruncated);
        registry.HandleRecord("level=info|subsystem=qdl_downloader|summary=tls_errors|hostip=1.2.3.4|num404=2");
        registry.HandleRecord(
            "level=ERROR|subsystem=qdl_downloader|source=a.cpp|line=7|error=broken|status=404|addr=10.0.0.1|host=h|path=/p");
    }
    const auto journal = peer.Journal();
    ASSERT_EQ(journal.size(), 1u);
    const auto& request = journal[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/data");
    EXPECT_EQ(CountHeaders(request, "User-Agent"), 1u);
    EXPECT_EQ(request.Header("User-Agent"), "Bootstrapper1.15.0.2916");
    EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
    // Has to be an ASSERT, so that the prefix comparison below works on a body that holds at least
    // 15 bytes.
    ASSERT_GE(request.body.size(), kContextBlock.size());
    EXPECT_EQ(request.body.substr(0, 15), kContextBlock);

    const std::string decoded =
        test_support::ProtocDecode("Velmora.Telemetry.Envelope", THALGRIM_TELEMETRY_PROTO_DIR, "telemetry_envelope.proto", request.body);
    EXPECT_NE(decoded.find("package: \"Velmora.Telemetry.Distribution.Vesp\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("name: \"TruncatedError\""), std::string::npos) << decoded;

    Velmora::Telemetry::Envelope envelope;
    // The payload is opaque bytes to the envelope's schema, so it is taken out here and decoded a
    // second time with the schema of its own message.
    ASSERT_TRUE(envelope.ParseFromString(request.body));
    const std::string payload = test_support::ProtocDecode("Velmora.Telemetry.Distribution.Vesp.TruncatedError",
                                                           THALGRIM_TELEMETRY_PROTO_DIR, "TruncatedError.proto",
                                                           envelope.payload());
    // The product comes from the registry's "product=Agent", the other fields from the record; its
    // source and line values are not carried over.
    EXPECT_EQ(payload, "product: \"Agent\"\nhost: \"h\"\naddr: \"10.0.0.1\"\npath: \"/p\"\nstatus: 404\n");
}

// The first peer answers 302 with the second peer's address. One entry in the first journal and
// none in the second show that the redirect ended the exchange.
TEST(SinkTelemetry, ARedirectOfTheIngestionServiceIsNotFollowed) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer elsewhere(true);
    HttpPeer peer(true);
    thalgrim::testing::HttpReply redirect = HttpPeer::Bytes("", 302);
    redirect.headers = {{"Location", elsewhere.Url("/data")}};
    peer.SetDefault(redirect);
    platform::world::Set("net.ca_bundle", peer.CaPem());
    TelemetryEndpoint endpoint(peer.Url(""));
    {
        AnalyticsManager manager;
        Vesp::Unrecognized message;
        message.set_data("|a=1|");
        SendTelemetryMessage(message);
    }
    EXPECT_EQ(peer.Journal().size(), 1u);
    EXPECT_TRUE(elsewhere.Journal().empty());
}

// Works without a manager or a network: the recording processor keeps the requests and the posted
// work for inspection. Each case gets a new sink, processor and log capture, so nothing carries
// over from one case to the next.
TEST(SinkTelemetry, DispatchBuildsTheRequestOnlyWhenEnabled) {
    Vesp::TruncatedError message;
    message.set_status(0);
    const struct {
        const char* name;
        bool enabled, trackResponse;
        const char* base;
        const char* url;  // null: no request
    } cases[] = {
        {"enabled", true, false, "https://t.example", "https://t.example/data"},
        {"a base ending in '/' gives two", true, true, "https://t.example/", "https://t.example//data"},
        {"disabled", false, false, "https://t.example", nullptr},
    };
    for (const auto& c : cases) {
        TelemetryEndpoint endpoint(c.base);
        RecordingProcessor processor;
        Bootstrapper::test_support::LogCapture log;
        SinkTelemetry sink;
        sink.CreateEnvelope();
        sink.SetMessage(message);
        sink.SetOptions({c.enabled, false, c.trackResponse});
        sink.Dispatch(processor);
        ASSERT_NE(sink.Envelope(), nullptr);
        EXPECT_EQ(sink.Envelope()->package(), "Velmora.Telemetry.Distribution.Vesp") << c.name;
        EXPECT_EQ(sink.Envelope()->name(), "TruncatedError") << c.name;
        EXPECT_EQ(sink.Envelope()->payload(), message.SerializeAsString()) << c.name;
        // In the disabled case the package, name and payload checked above are still there, since
        // SetMessage ignores the options; only the context, the request and the log output are
        // absent.
        if (!c.url) {
            EXPECT_TRUE(processor.requests.empty()) << c.name;
            EXPECT_FALSE(sink.Envelope()->has_context()) << c.name;
            EXPECT_EQ(log.Text(), "") << c.name;
            continue;
        }
        ASSERT_EQ(processor.requests.size(), 1u) << c.name;
        ASSERT_EQ(processor.posted.size(), 1u) << c.name;
        EXPECT_EQ(processor.requests[0]->Url(), c.url) << c.name;
        EXPECT_EQ(processor.requests[0]->Method(), "POST") << c.name;
        EXPECT_EQ(processor.Body(0).substr(0, 15), kContextBlock) << c.name;
        EXPECT_EQ(processor.requests[0]->Headers().count("User-Agent"), 1u) << c.name;
        // Sent is said once the request has gone out, not when it is handed over.
        EXPECT_EQ(log.Text().find("Analytics request sent."), std::string::npos) << c.name << log.Text();
    }
}

// The user's settings name the proxy only by a configuration script: an analytics request and a
// telemetry envelope both ask the same discovery and reach their collectors through the proxy
// (plain HTTP forwarded, HTTPS through a CONNECT tunnel with the collector's certificate checked).
TEST(SinkTelemetry, AnalyticsAndTelemetryReachTheirCollectorsThroughTheProxyAScriptNames) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::TinyproxyServer proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.Error();
    HttpPeer scripts;
    scripts.Serve("/proxy.pac", HttpPeer::Bytes("function FindProxyForURL(url, host) { return 'PROXY " +
                                                proxy.Authority() + "'; }"));
    const std::string scriptUrl = scripts.Url("/proxy.pac");
    // Widens char by char, which is correct only because the URL is plain ASCII.
    const std::u16string wideScriptUrl(scriptUrl.begin(), scriptUrl.end());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a URL of 30 characters gives (30 +
    // 1) * 2 = 62.
    RegSetValueExW(key, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideScriptUrl.c_str()),
                   static_cast<DWORD>((wideScriptUrl.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);

    thalgrim::testing::Collector collector;
    HttpPeer ingestion(true);
    ingestion.SetDefault(HttpPeer::Bytes("", 204));
    platform::world::Set("net.ca_bundle", ingestion.CaPem());
    TelemetryEndpoint endpoint(ingestion.Url(""));

    // Executed directly on the test's thread and finished before the telemetry record is handled,
    // which fixes the order of the two entries in the proxy's list.
    http::AnalyticsRequest hit(collector.Url("/collect"), HTTP_POST);
    hit.SetBody("v=1", 3, "");
    // Starts at -1, which is no HTTP status, so a callback that never ran cannot pass for an
    // answer. The lambda writes to this local by reference, so it has to run before Execute
    // returns, as the next check expects.
    long status = -1;
    hit.Execute([&status](const std::shared_ptr<const http::Response>& response) { status = response->GetStatus(); });
    EXPECT_EQ(status, 204);
    {
        AnalyticsManager manager;
        vesp::MessageParserRegistry registry(&SendTelemetryMessage, "product=Agent");
        registry.HandleRecord(kTruncated);
    }
    const auto hits = collector.Records();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].body, "v=1");
    ASSERT_EQ(ingestion.Journal().size(), 1u);
    EXPECT_EQ(ingestion.Journal()[0].target, "/data");
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(requests);
    // A forwarded plain HTTP request names its full URL in the request line. The tunnel below
    // shows only host and port, because the path travels encrypted inside it; "/data" is therefore
    // checked in the peer's own journal.
    EXPECT_EQ(requests[0], "POST " + collector.Url("/collect") + " HTTP/1.1");
    EXPECT_EQ(requests[1], "CONNECT 127.0.0.1:" + std::to_string(ingestion.Port()) + " HTTP/1.1");
}

// The user quits while a request's proxy discovery runs a script that never ends, with another
// request queued behind it: the drain gives the discovery a moment only, and both envelopes go
// without a proxy instead of waiting for the script's time limit.
TEST(SinkTelemetry, TheShutdownsDrainDoesNotWaitForAProxyScriptThatNeverEnds) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer scripts;
    // Manual-reset and initially unsignalled: once set it stays set, so it does not matter whether
    // the script is fetched before or after the test starts to wait.
    HANDLE served = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    scripts.SetHandler([served](const thalgrim::testing::HttpReceived&, thalgrim::testing::HttpReply& reply) {
        reply = HttpPeer::Bytes("function FindProxyForURL(url, host) { while (true) {} }");
        // Set when the script is requested, which tells the test that proxy discovery is under
        // way.
        SetEvent(served);
        return true;
    });
    const std::string scriptUrl = scripts.Url("/proxy.pac");
    const std::u16string wideScriptUrl(scriptUrl.begin(), scriptUrl.end());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideScriptUrl.c_str()),
                   static_cast<DWORD>((wideScriptUrl.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    HttpPeer ingestion(true);
    ingestion.SetDefault(HttpPeer::Bytes("", 204));
    platform::world::Set("net.ca_bundle", ingestion.CaPem());
    TelemetryEndpoint endpoint(ingestion.Url(""));
    // Declared outside the block because it is set just before the manager is destroyed and read
    // after.
    std::chrono::steady_clock::time_point quit;
    {
        AnalyticsManager manager;
        vesp::MessageParserRegistry registry(&SendTelemetryMessage, "product=Agent");
        registry.HandleRecord(kTruncated);
        registry.HandleRecord(kTruncated);
        // Without this wait the manager could end before discovery has started, and the test would
        // time a drain with no script in its way.
        ASSERT_EQ(WaitForSingleObject(served, 20000), WAIT_OBJECT_0);
        quit = std::chrono::steady_clock::now();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
    // Measures from just before the manager's destructor to just after it: the drain's discovery
    // allowance plus 1500 ms for sending both envelopes and for a slow machine.
    EXPECT_LT(took.count(), static_cast<long long>(http::kDrainDiscoveryMs) + 1500);
    EXPECT_EQ(ingestion.Journal().size(), 2u);
    // The server stops before the handle is closed, because its handler still calls SetEvent on
    // that handle.
    scripts.Stop();
    CloseHandle(served);
}

// Sends the same message twice to one peer, first without and then with the peer's CA in the
// bundle. The first pass must log the warning and no "sent" line, the second the reverse.
TEST(SinkTelemetry, ARequestTheTlsLayerRefusesIsAWarningNotSent) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer(true);
    peer.SetDefault(HttpPeer::Bytes("", 204));
    TelemetryEndpoint endpoint(peer.Url(""));
    Vesp::Unrecognized message;
    message.set_data("|a=1|");
    for (const bool trusted : {false, true}) {
        platform::world::Set("net.ca_bundle", trusted ? peer.CaPem() : std::string());
        // A new capture for each pass, so the warning of the first cannot satisfy or spoil the
        // checks of the second.
        Bootstrapper::test_support::LogCapture log;
        {
            AnalyticsManager manager;
            SendTelemetryMessage(message);
        }  // the manager's end waits for the request
        const std::string text = log.Text();
        // The expected type is the package alone, without "Unrecognized", since that is what the
        // sink logs.
        const bool warned = text.find("W [Analytics] Analytics request refused by TLS, not sent. "
                                      "type=Velmora.Telemetry.Distribution.Vesp, url=" + peer.Url("/data")) != std::string::npos;
        const bool sent = text.find("Analytics request sent. type=Velmora.Telemetry.Distribution.Vesp") != std::string::npos;
        EXPECT_EQ(warned, !trusted) << text;
        EXPECT_EQ(sent, trusted) << text;
    }
    // The journal spans both passes, so a single entry means the refused request never reached the
    // peer as HTTP.
    EXPECT_EQ(peer.Journal().size(), 1u) << "only the trusted request arrived";
}

}  // namespace
}  // namespace qdp::analytics
