/*
 * Checks who owns what in the download helper and how its shutdown answers. A fake downloader
 * plays the confirmed, unconfirmed and refused shutdown, and the last test builds a real network
 * with its thread. Elapsed time tells a real wait from an immediate return, and recorded messages
 * tell the failures apart.
 */
#include "qdl_vesp/include/game/vesp/download_util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"
#include "testing/world.h"

namespace {

using vesp::DownloadUtil;
using vesp::test::FakeDownloader;
using Clock = std::chrono::steady_clock;

TEST(DownloadUtil, GivenDownloaderIsUsedAsItIs) {
    auto fake = std::make_shared<FakeDownloader>();
    // With this mode a wait at destruction would run to its limit, which the time check below
    // would notice.
    fake->SetShutdownMode(FakeDownloader::ShutdownMode::kNever);
    const auto start = Clock::now();
    {
        DownloadUtil::Params params;
        params.downloader = fake;
        params.servers = {"http://cdn.test"};
        DownloadUtil util(params);
        EXPECT_EQ(util.GetDownloader(), fake);
        EXPECT_FALSE(util.HasNetworkThread());
    }
    // No thread of its own, so no shutdown to wait for at destruction.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(DownloadUtil, ShutdownThatIsNeverConfirmedEndsAtTheLimit) {
    auto fake = std::make_shared<FakeDownloader>();
    fake->SetShutdownMode(FakeDownloader::ShutdownMode::kNever);
    DownloadUtil::Params params;
    params.downloader = fake;
    // Short enough for a test. The upper bound of ten times this leaves room for the wait's step
    // and a slow machine.
    const auto limit = std::chrono::milliseconds(300);
    qdl::test_support::DiagRecorder recorder;
    const auto start = Clock::now();
    {
        // The destructor adds no wait of its own, as a given downloader comes without a thread, so
        // the time measured is that of the one call.
        DownloadUtil util(params, limit);
        EXPECT_FALSE(util.ShutdownDownloader(fake));
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit * 10);
    EXPECT_EQ(recorder.Count("downloader shutdown timeout"), 1u);
}

TEST(DownloadUtil, ShutdownAnswers) {
    auto fake = std::make_shared<FakeDownloader>();
    DownloadUtil::Params params;
    params.downloader = fake;
    DownloadUtil util(params);
    EXPECT_TRUE(util.ShutdownDownloader(fake));
    // After the network has shut down the request itself is refused: false at once.
    fake->SetShutdownMode(FakeDownloader::ShutdownMode::kRefuse);
    qdl::test_support::DiagRecorder recorder;
    const auto start = Clock::now();
    EXPECT_FALSE(util.ShutdownDownloader(fake));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(recorder.Count("downloader shutdown requested after network shutdown"), 1u);
}

TEST(DownloadUtil, OwnNetworkRegistersServersAndShutsDown) {
    thalgrim::testing::ScopedWorld world;
    qdl::test_support::DiagRecorder recorder;
    const auto start = Clock::now();
    {
        DownloadUtil::Params params;
        // Two usable servers around one with a scheme that is refused, which shows that
        // registration goes on after a failure.
        params.servers = {"http://cdn.test/?maxhosts=2", "gopher://old.test", "https://cdn2.test/?fallback=1"};
        DownloadUtil util(params);
        ASSERT_TRUE(util.GetDownloader());
        EXPECT_TRUE(util.HasNetworkThread());
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(recorder.Count("failed to register download server 'gopher://old.test': "), 1u);
    // The shorter text matches a failure of any server, so a count of one means that the other two
    // were registered.
    EXPECT_EQ(recorder.Count("failed to register download server"), 1u);
    EXPECT_EQ(recorder.Count("downloader shutdown timeout"), 0u);
}

}  // namespace
