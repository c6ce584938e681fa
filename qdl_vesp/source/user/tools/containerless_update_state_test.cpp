/*
 * Checks the reporter gate and the update state from outside, using a recording reporter and a
 * fake downloader. The gate tests cover message length, a missing reporter and calls from two
 * threads. The state tests cover the life of the cancel flag and the report of a key ring that
 * fails to load.
 */
#include "qdl_vesp/include/game/vesp/containerless_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qdl_vesp/source/user/tools/fake_downloader_for_tests.h"

namespace {

struct Recorder : vesp::ContainerlessReporter {
    std::vector<std::pair<int, std::string>> errors;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int progress = 0;
    // Copies the message, since the gate formats it in a buffer on its own stack.
    void OnError(int code, const char* message) override { errors.emplace_back(code, message); }
    bool OnProgress(int, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t) override {
        // fetch_add returns the count before this call, so anything but zero means another call is
        // still inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++progress;  // unlocked on purpose: the gate must serialise the calls
        // Gives the other thread a chance to enter while this call is still counted as inside.
        std::this_thread::yield();
        inside.fetch_sub(1);
        return true;
    }
};

TEST(ReporterGate, MessagesAreCutTo199Characters) {
    Recorder recorder;
    vesp::ReporterGate gate(&recorder);
    gate.Error(vesp::CU_ERR_BUILD_CONFIG, std::string(250, 'x').c_str());
    // The fixed text before the argument takes 45 characters, so 154 of the 250 k's fit into the
    // 199.
    gate.Error(vesp::CU_ERR_PANGOLET_KEY, "Failed to initialize with the pangolet key - %s", std::string(250, 'k').c_str());
    ASSERT_EQ(recorder.errors.size(), 2u);
    EXPECT_EQ(recorder.errors[0].first, 2);
    EXPECT_EQ(recorder.errors[0].second, std::string(199, 'x'));
    EXPECT_EQ(recorder.errors[1].second.size(), 199u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(recorder.errors[1].second.rfind("Failed to initialize with the pangolet key - kkk", 0), 0u);
}

TEST(ReporterGate, WithoutAReporterEveryReportIsSkipped) {
    vesp::ReporterGate gate(nullptr);
    gate.Error(1, "ignored");
    gate.CleanupFailure("C:/game/x");
    EXPECT_TRUE(gate.Progress(vesp::CU_STAGE_INSTALL, "", 1, 2));
}

TEST(ReporterGate, CallsFromTwoThreadsNeverOverlap) {
    Recorder recorder;
    vesp::ReporterGate gate(&recorder);
    constexpr int kCalls = 20000;
    auto report = [&] {
        for (int i = 0; i < kCalls; ++i) gate.Progress(vesp::CU_STAGE_FILE_DOWNLOAD, "u", i, kCalls, 0, 0, 1);
    };
    std::thread network(report);
    report();
    network.join();
    EXPECT_FALSE(recorder.overlapped);
    // Both threads together make 40000 calls; an unserialised increment could lose some of them.
    EXPECT_EQ(recorder.progress, 2 * kCalls);
}

TEST(ContainerlessUpdateState, SharedDownloaderAndCancel) {
    auto fake = std::make_shared<vesp::test::FakeDownloader>();
    vesp::ContainerlessUpdateParams params;
    params.sharedDownloader = fake;
    params.sourcePath = params.targetPath = "C:/game";
    {
        // The inner scope destroys the state before the last check, because its destructor is what
        // clears the flag.
        vesp::ContainerlessUpdateState state(params);
        EXPECT_TRUE(state.m_inPlace);
        ASSERT_EQ(state.InitDownloader({"http://cdn.test"}), vesp::E_SUCCESS);
        EXPECT_EQ(state.Downloader(), fake);
        EXPECT_FALSE(state.IsCancelled());
        state.Cancel();
        EXPECT_TRUE(state.IsCancelled());
        EXPECT_TRUE(vesp::ProcessCancelFlag().load());
    }
    // The flag of the process is cleared with the update object.
    EXPECT_FALSE(vesp::ProcessCancelFlag().load());
}

TEST(ContainerlessUpdateState, KeyRingTextThatDoesNotLoadIsReported) {
    // Declared before the state, so the reporter outlives the object that points to it.
    Recorder recorder;
    vesp::ContainerlessUpdateParams params;
    params.reporter = &recorder;
    params.keyRingText = "key-zz not a key\n";
    vesp::ContainerlessUpdateState state(params);
    EXPECT_NE(state.InitKeyRing(), vesp::E_SUCCESS);
    // Stops the test here if nothing was recorded, as the checks below index the first error.
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].first, vesp::CU_ERR_KEY_RING);
    EXPECT_EQ(recorder.errors[0].second, "Failed to initialize with the keyring buffer");
}

}  // namespace
