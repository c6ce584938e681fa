// A first install as a person goes through it, on the whole road (tests/setup_road.h): the
// language screen confirmed, a folder picked on the install form and the desktop shortcut
// unticked, the install, the launch. Every screen the run shows is held against its golden image
// in tests/golden (THALGRIM_UPDATE_GOLDENS=1 refreshes them; look at each before committing).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent/agent_journal.h"
#include "testing/collector.h"
#include "testing/golden_image.h"
#include "tests/e2e_support.h"
#include "tests/setup_road.h"

namespace {

using namespace e2e;

// Where the program's screens are drawn, in its window's coordinates (resources/screens).
constexpr int kLanguageContinueX = 214, kLanguageContinueY = 298;
constexpr int kChangeLinkX = 654, kChangeLinkY = 194;
constexpr int kShortcutBoxX = 48, kShortcutBoxY = 314;
constexpr int kInstallButtonX = 628, kInstallButtonY = 428;

// An agent whose form shows the EULA accepted already: the client sends no "eula" then.
constexpr const char* kFormWithTheEulaAccepted =
    "install_form = {\"game_dir\":{\"default\":\"C:\\\\Games\\\\\",\"dirname\":\"Quendra\",\"required_space\":1500000000,"
    "\"game_dir\":\"\",\"error\":0,\"warning\":0,\"replace_install\":false},"
    "\"language\":{\"list\":[\"enUS\"],\"default\":[\"enUS\"],\"language\":[],\"error\":0},"
    "\"eula\":{\"url\":\"\",\"eula\":true,\"error\":0},"
    "\"tome_path\":{\"tome_path\":\"\",\"tome_dir\":\"\",\"tome_torrent\":\"\",\"error\":0},\"finalized\":false}\n";

std::string Golden(const std::string& name) { return std::string(THALGRIM_E2E_GOLDENS) + "/" + name; }

// The top window's origin once a frame of its size has been presented; false after the bound.
::testing::AssertionResult ScreenOrigin(const std::string& prefix, int width, int height, int& left, int& top) {
    // Within the driver's own answer time.
    const std::string waited = Command(prefix, "wait_screen " + std::to_string(width) + " " + std::to_string(height) + " 9000");
    if (waited.rfind("ok", 0) != 0) return ::testing::AssertionFailure() << "wait_screen: " << waited;
    int w = 0, h = 0;
    const std::string window = Command(prefix, "window");
    if (std::sscanf(window.c_str(), "ok %d %d %d %d", &left, &top, &w, &h) == 4 && w == width && h == height)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "window: " << window;
}

void Click(const std::string& prefix, int left, int top, int x, int y) {
    Command(prefix, "click " + std::to_string(left + x) + " " + std::to_string(top + y));
}

// The agent stand-in's requests so far whose path starts with `path` and whose body holds `text`.
bool AgentWasAsked(const std::string& path, const std::string& text) {
    for (const auto& request : thalgrim::agent_stand_in::JournalRequests(thalgrim::agent_stand_in::ReadJournal())) {
        if (request.path.rfind(path, 0) == 0 && request.body.find(text) != std::string::npos) return true;
    }
    return false;
}

// Waits, within a bound, until the agent stand-in was asked so.
bool WaitUntilAgentWasAsked(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AgentWasAsked(path, text)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The window's frames captured until one matches the golden (the screen repaints on its own
// tick after input), within a bound; the last comparison. When the goldens are being refreshed,
// the frame a moment after the call is taken as it is (look at it before committing).
::testing::AssertionResult CaptureMatches(const std::string& prefix, const std::string& golden) {
    const std::string shot = prefix + "/" + golden;
    if (std::getenv("THALGRIM_UPDATE_GOLDENS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a review aid only, never a check
        Command(prefix, "capture " + shot);
        return thalgrim::testing::MatchesGoldenFile(shot, Golden(golden));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        Command(prefix, "capture " + shot);
        ::testing::AssertionResult result = thalgrim::testing::MatchesGoldenFile(shot, Golden(golden));
        if (result || std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The first frames of the screens the run showed (user32.screens_dir), in the order shown.
std::vector<std::string> ScreensShown(const std::string& folder) {
    std::vector<std::string> shown;
    for (const auto& entry : fs::directory_iterator(folder)) shown.push_back(entry.path().filename().string());
    std::sort(shown.begin(), shown.end());
    return shown;
}

TEST(InstallFormRun, APersonPicksAFolderUnticksTheShortcutAndEveryScreenMatchesItsGolden) {
    const std::string screens = ::testing::TempDir() + "/install-form-run-" + std::to_string(::getpid());
    fs::remove_all(screens);
    // The free space the form shows is the world's, not the host's.
    Road road("user32.screens_dir = " + screens + "\ndrive.c.free_bytes = 52600000000\n");
    ROAD_OR_SKIP(road);
    // The agent's self-update stays at half way for a while: the bootstrap screen holds still
    // (but for its status line's dots) long enough to be compared.
    std::string scenario = kFormWithTheEulaAccepted;
    for (int i = 0; i < 30; ++i) scenario += "progress.agent = {\"state\":1005,\"progress\":0.5}\n";
    scenario += "progress.agent = {\"state\":1004,\"progress\":1.0}\n";
    ASSERT_TRUE(PrepareTheFirstInstall(road, std::string(), scenario));
    fs::create_directories(road.Native("C:\\Thalgrim Games"));
    // The geo-IP lookup of the launch is answered after three seconds (it gives up after ten):
    // the launch screen stays up that long.
    thalgrim::testing::Collector geoIp;
    geoIp.SetDelayMs(3000);
    SetEnvironmentVariableA("THALGRIM_GEOIP_HOST", geoIp.Host().c_str());
    const std::string prefix = road.Prefix();
    // No locale and no folder given: the person chooses both.
    ASSERT_TRUE(road.Start("--region=us"));

    int left = 0, top = 0;
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: language", 60000));
    ASSERT_TRUE(ScreenOrigin(prefix, 428, 343, left, top));
    EXPECT_TRUE(CaptureMatches(prefix, "install_run_2_language.png"));
    Click(prefix, left, top, kLanguageContinueX, kLanguageContinueY);

    ASSERT_TRUE(driver::WaitForLogLine("Progress zone changed to: ZONE_UPDATEAGENT", 60000)) << road.Log();
    EXPECT_TRUE(CaptureMatches(prefix, "install_run_1_bootstrap.png"));

    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: splash", 60000)) << road.Log();
    ASSERT_TRUE(ScreenOrigin(prefix, 738, 468, left, top));
    // The folder dialog's answer waits for it; the picked folder exists, so the form proposes it
    // with the platform's folder name.
    EXPECT_EQ(Command(prefix, "folder pick C:\\Thalgrim Games"), "ok");
    Click(prefix, left, top, kChangeLinkX, kChangeLinkY);
    // The dialog has closed once the install context asks the agent about the picked folder.
    const std::string picked = "\"game_dir\" : \"C:\\\\Thalgrim Games\\\\Quendra\"";
    ASSERT_TRUE(WaitUntilAgentWasAsked("/install/", picked)) << road.Log();
    EXPECT_EQ(Command(prefix, "folders"), "ok 1");
    Click(prefix, left, top, kShortcutBoxX, kShortcutBoxY);
    EXPECT_TRUE(CaptureMatches(prefix, "install_run_3_install_form.png"));
    Click(prefix, left, top, kInstallButtonX, kInstallButtonY);

    ASSERT_TRUE(driver::WaitForLogLine("Progress zone changed to: ZONE_DONE", 60000)) << road.Log();
    EXPECT_TRUE(CaptureMatches(prefix, "install_run_5_launch.png"));
    EXPECT_EQ(road.WaitForTheEnd(), 0) << road.Log();

    // The install went where the person pointed, without the shortcut, and the client never sent
    // "eula" (the form showed it accepted).
    std::string finalRequest;
    for (const auto& request : thalgrim::agent_stand_in::JournalRequests(thalgrim::agent_stand_in::ReadJournal())) {
        if (request.method == "POST" && request.path.rfind("/install/", 0) == 0) finalRequest = request.body;
    }
    EXPECT_NE(finalRequest.find(picked), std::string::npos) << finalRequest;
    EXPECT_NE(finalRequest.find("\"shortcut\" : \"none\""), std::string::npos) << finalRequest;
    EXPECT_NE(finalRequest.find("\"finalized\" : true"), std::string::npos) << finalRequest;
    EXPECT_EQ(finalRequest.find("\"eula\""), std::string::npos) << finalRequest;

    // The install screen moves on by itself: it is held at its first frame, the one after the
    // form's (the screens before it may include a bootstrap frame ahead of the language screen,
    // by how fast the run starts).
    const std::vector<std::string> shown = ScreensShown(screens);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_NE(shown.back().find("-738x468"), std::string::npos) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[shown.size() - 2].find("-738x468"), std::string::npos) << ::testing::PrintToString(shown);
    EXPECT_TRUE(thalgrim::testing::MatchesGoldenFile(screens + "/" + shown.back(), Golden("install_run_4_install.png")));
    if (!::testing::Test::HasFailure()) fs::remove_all(screens);  // else kept for review
}

}  // namespace
