#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <thread>

#include "analytics/analytics_test_support.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/vesp_product.h"
#include "bootstrapper/worker_test_support.h"
#include "testing/http_peer.h"
#include "testing/world.h"
#include "ui/strings.h"
#include "vesp-telemetry/src/MessageParserRegistry.h"

namespace Bootstrapper {
namespace {

using test_support::CapturedLog;
using test_support::OptionsGuard;
using test_support::RecordingController;

class WorkerConstruction : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>("admin = 1\n");
        g_installerCommandLine.region = "us";
        g_installerCommandLine.locale = "enUS";
    }
    OptionsGuard options_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    RecordingController controller_;
};

TEST_F(WorkerConstruction, ModeAndFirstState) {
    struct Case {
        const char* name;
        std::string mode;
        std::string processPath;  // a relaunch names the first process's executable
        bool selectlang;
        int cmdver;
        bool setupMode;
        int32_t firstState;
    };
    const Case cases[] = {
        {"mode launcher in any case", "LAUNCHER", "", false, 0, false, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"any other mode text is setup", "whatever", "", false, 0, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"first process follows the settings", "", "", false, 0, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"relaunch of a setup executable", "", "C:\\Downloads\\Thalgrim-SETUP.exe", false, 0, true,
         Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"relaunch of another executable", "", "C:\\Downloads\\Quendra.exe", false, 0, false, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"selectlang asks for the language", "", "", true, 0, true, Bootstrap::STATE_SELECT_LANGUAGE},
        {"selectlang with cmdver 1 does not", "", "", true, 1, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {"selectlang in a relaunch does not", "", "C:\\Downloads\\Thalgrim-Setup.exe", true, 0, true,
         Bootstrap::STATE_CHECK_ENVIRONMENT},
    };
    for (const Case& c : cases) {
        OptionsGuard guard;
        g_installerCommandLine.mode = c.mode;
        g_installerCommandLine.processpath = c.processPath;
        g_installerCommandLine.selectlang = c.selectlang;
        g_installerCommandLine.cmdver = c.cmdver;
        Bootstrap worker(&controller_);
        EXPECT_EQ(worker.setupMode, c.setupMode) << c.name;
        EXPECT_EQ(worker.nextState.load(), c.firstState) << c.name;
        EXPECT_EQ(worker.currentState.load(), Bootstrap::STATE_INVALID_PROGRESS_STATE) << c.name;
        EXPECT_EQ(worker.agentUpdateWanted, c.setupMode) << c.name;
    }
}

TEST_F(WorkerConstruction, DiagnosticsRouting) {
    struct Case {
        int level;
        const char* channel;
        const char* text;
        const char* logged;  // null: nothing
    };
    const Case cases[] = {
        {2, "net", "[fetcher 12] connected to host", "I [Main] net - connected to host\n"},
        {3, "dl", "no bracketed prefix", "W [Main] dl - no bracketed prefix\n"},
        {4, "dl", "a] b] c", "E [Main] dl - b] c\n"},
        {1, "dl", "detail", "D [Main] dl - detail\n"},
        {7, "dl", "odd level", "D [Main] dl - odd level\n"},
        {2, "Analytic", "{\"record\":1}", nullptr},
    };
    Bootstrap worker(&controller_);
    worker.RegisterTelemetry("product=bts");
    for (const Case& c : cases) {
        CapturedLog log;
        Bootstrap::OnDiagnosticsRecord(&worker, c.level, c.channel, c.text);
        EXPECT_EQ(log.Text(), c.logged ? c.logged : "") << c.text;
    }
    const vesp::RecordFields bts{{"product", "bts"}};
    EXPECT_EQ(worker.telemetryRegistry->registry->ContextFields(), bts);
    worker.RegisterTelemetry("product=Agent");
    const vesp::RecordFields agent{{"product", "Agent"}};
    EXPECT_EQ(worker.telemetryRegistry->registry->ContextFields(), agent);
}

// The registry is replaced (the setup's update, then the agent's) while records of the network
// library arrive on another thread: each record meets one whole registry. Analytics is switched
// off so the messages stop at their sinks.
TEST_F(WorkerConstruction, TelemetryRegistriesAreReplacedWhileRecordsArrive) {
    ASSERT_TRUE(qdp::analytics::test_support::WriteAnalyticsSwitchNumber(0));
    Bootstrap worker(&controller_);
    worker.RegisterTelemetry("product=bts");
    constexpr int kRecords = 2000;
    constexpr int kSwaps = 200;
    std::thread feeder([&worker] {
        const char* const records[] = {
            "level=ERROR|subsystem=qdl_downloader|error=truncated|status=404|addr=10.0.0.1|host=h|path=/p",
            "level=info|subsystem=EncodingTable|action=make_non_resident|key=ab|span={offset=0,size=4}",
            "level=info|subsystem=qdl_downloader|summary=tls_errors|num404=1",
        };
        for (int i = 0; i < kRecords; ++i) Bootstrap::OnDiagnosticsRecord(&worker, 2, "analytic", records[i % 3]);
    });
    for (int i = 0; i < kSwaps; ++i) worker.RegisterTelemetry(i % 2 ? "product=bts" : "product=Agent");
    feeder.join();
    const vesp::RecordFields last{{"product", "bts"}};
    EXPECT_EQ(worker.telemetryRegistry->registry->ContextFields(), last);
}

// A patch address given on the command line survives the locale switch; the derived one is
// rebuilt.
TEST_F(WorkerConstruction, LocaleSwitchKeepsAGivenPatchAddress) {
    g_installerCommandLine.patchurl = "http://127.0.0.1:8080";
    Bootstrap worker(&controller_);
    worker.SetLocale("deDE");
    EXPECT_EQ(worker.locator->locale, "deDE");
    EXPECT_EQ(worker.locator->patchUrl, "http://127.0.0.1:8080");
}

// A locale the string table does not know is named in a warning before the fallback is used;
// known ones are taken without a word.
TEST_F(WorkerConstruction, AnUnknownLocaleIsNamedInAWarning) {
    // The setup's own string table, as the build wrote it (this test program embeds none).
    const char* buildDir = std::getenv("THALGRIM_BUILD_DIR");
    if (!buildDir) GTEST_SKIP() << "THALGRIM_BUILD_DIR is not set";
    std::ifstream in(std::string(buildDir) + "/resources/STRINGS.BIN", std::ios::binary);
    const std::vector<char> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Strings::LoadFromMemory(table.data(), table.size()));
    const struct {
        const char* locale;
        bool warned;
    } cases[] = {{"xxXX", true}, {"enUS", false}, {"deDE", false}};
    for (const auto& c : cases) {
        OptionsGuard guard;
        g_installerCommandLine.locale = c.locale;
        CapturedLog log;
        Bootstrap worker(&controller_);
        const bool warned = log.Text().find(std::string("Unknown locale \"") + c.locale + "\"; falling back to enUS") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.locale << "\n" << log.Text();
    }
}

TEST_F(WorkerConstruction, ProductsAndCancel) {
    Bootstrap worker(&controller_);
    ASSERT_TRUE(worker.setupProduct && worker.agentProduct);
    EXPECT_EQ(worker.setupProduct->Descriptor().productCode, "bts");
    EXPECT_EQ(worker.setupProduct->Descriptor().branch, "tgm");
    EXPECT_GE(worker.setupProduct->Descriptor().version, 2916);
    EXPECT_EQ(worker.agentProduct->Descriptor().branch, "us");
    EXPECT_EQ(worker.agentProduct->Descriptor().fallbackBranch, "");
    EXPECT_TRUE(worker.agentProduct->Descriptor().needsProductConfig);
    worker.CancelUpdates();  // not running: nothing is cancelled
    EXPECT_FALSE(worker.setupProduct->CancelRequested());
    worker.running = true;
    worker.CancelUpdates();
    EXPECT_TRUE(worker.setupProduct->CancelRequested());
    EXPECT_TRUE(worker.agentProduct->CancelRequested());
    worker.running = false;
}

// A geo-IP service that never answers holds up neither the worker's construction (the window
// is made right after it, on the same thread) nor anything before the region is needed; the work
// that needs it waits for the lookup's time limit and goes on with the default region.
TEST_F(WorkerConstruction, ASilentGeoIpServiceDoesNotHoldUpTheWindow) {
    thalgrim::testing::HttpPeer peer;
    thalgrim::testing::HttpReply silent;
    silent.stallBeforeHeadersMs = 60000;  // ended by the peer's stop
    peer.Serve("/geoip", silent);
    ResetGeoIpForTesting();
    SetGeoIpHost("127.0.0.1:" + std::to_string(peer.Port()));
    g_installerCommandLine.region.clear();

    const auto start = std::chrono::steady_clock::now();
    {
        Bootstrap worker(&controller_);
        const auto built = std::chrono::steady_clock::now() - start;
        // Well within half of the lookup's limit (a loaded machine may take a second or two to
        // construct): the construction did not wait for the network.
        EXPECT_LT(built, std::chrono::milliseconds(kGeoIpTotalTimeoutMs / 2));
        EXPECT_EQ(worker.agentProduct->Descriptor().region, "");

        EXPECT_EQ(worker.ResolveRegion(), "US");
        const auto resolved = std::chrono::steady_clock::now() - start;
        EXPECT_GE(resolved, std::chrono::milliseconds(kGeoIpTotalTimeoutMs / 2));
        EXPECT_EQ(worker.setupProduct->Descriptor().region, "us");
        EXPECT_EQ(worker.agentProduct->Descriptor().branch, "us");
        EXPECT_EQ(worker.locator->GetPatchUrl("bts").rfind("http://us.", 0), 0u);
    }
    EXPECT_EQ(peer.Journal().size(), 1u);
    peer.Stop();
    ResetGeoIpForTesting();
    SetGeoIpHost(THALGRIM_GEOIP_HOST_DEFAULT);
}

// The setup mode takes the session the builder of the executable embedded; the launcher mode
// always makes its own.
TEST_F(WorkerConstruction, SessionByMode) {
    struct Case {
        const char* mode;
        const char* embedded;
        bool generated;
    };
    for (const Case& c : {Case{"setup", "777", false}, Case{"setup", "", true}, Case{"launcher", "777", true}}) {
        OptionsGuard guard;
        g_installerCommandLine.mode = c.mode;
        Bootstrap worker(&controller_);
        EXPECT_EQ(worker.ResolveSession(c.embedded), c.generated) << c.mode << " " << c.embedded;
        if (c.generated) {
            EXPECT_FALSE(worker.sessionHash.empty());
            EXPECT_EQ(worker.sessionHash.find_first_not_of("0123456789"), std::string::npos) << worker.sessionHash;
            EXPECT_NE(worker.sessionHash, "777");
        } else {
            EXPECT_EQ(worker.sessionHash, c.embedded);
        }
    }
}

}  // namespace
}  // namespace Bootstrapper
