// Runs the built Thalgrim-Setup.exe as its own process in a fresh world, in a real X11 window on
// a private Xvfb, and follows it through the test driver's control socket from here. Without the
// local peers the run ends on its coded error screen; Enter closes it.
#include <windows.h>

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <utility>
#include <memory>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/path_map.h"
#include "platform/crypt32/code_signing.h"
#include "platform/user32/test_driver.h"
#include "testing/collector.h"
#include "testing/http_peer.h"
#include "testing/world.h"
#include "tests/e2e_support.h"

namespace {

using namespace e2e;

// The PNG as 8-bit RGBA rows; empty when it cannot be read.
std::vector<uint8_t> ReadPng(const std::string& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = int(image.width);
    height = int(image.height);
    return pixels;
}

// Pixels of the rectangle brighter than the error screen's dark background.
int BrightPixels(const std::vector<uint8_t>& rgba, int width, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            if (p[0] + p[1] + p[2] > 300) ++count;
        }
    return count;
}

// The top window's origin once it has the given size. The screen's change is logged before the
// window is shown and fitted to the new screen, so on a loaded machine the first answers may come
// from no window or from the window of the screen before: the question is asked again, within a
// bound, until the window has the screen's size. False when it never had; reply is the last answer.
bool WindowOrigin(const std::string& prefix, int width, int height, int& left, int& top, std::string& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        reply = Command(prefix, "window");
        int w = 0, h = 0;
        if (std::sscanf(reply.c_str(), "ok %d %d %d %d", &left, &top, &w, &h) == 4 && w == width && h == height)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            reply += " (not " + std::to_string(width) + "x" + std::to_string(height) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool ConfirmTheLanguage(const std::string& prefix) {
    if (!driver::WaitForLogLine("Active screen changed: language", 30000)) return false;
    int left = 0, top = 0;
    // The language screen's frame is 428 x 343; Continue lies at (214, 298) in it.
    std::string window;
    if (!WindowOrigin(prefix, 428, 343, left, top, window)) {
        ADD_FAILURE() << window;
        return false;
    }
    Command(prefix, "click " + std::to_string(left + 214) + " " + std::to_string(top + 298));
    return true;
}

TEST(SetupRun, EndsOnTheCodedErrorScreenAndExitsZero) {
    PrivateDisplay display;
    if (display.name.empty() && !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(display.name.empty()) << "Xvfb could not start a private display";
    const std::string name = display.name;

    thalgrim::testing::ScopedWorld world("admin = 1\nuser32.control_socket = 1\nuser32.display = " + name + "\n");
    Child setup;
    ASSERT_TRUE(setup.Start(THALGRIM_SETUP_EXE, ""));

    ASSERT_TRUE(ConfirmTheLanguage(world.Prefix()));
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: error", 30000));
    // The screen is drawn after its change is logged: capture until its link row shows.
    const std::string shot = world.Prefix() + "/error.png";
    std::string captured;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        captured = Command(world.Prefix(), "capture " + shot);
        width = height = 0;
        rgba = ReadPng(shot, width, height);
        const bool drawn = width == 738 && height == 468 && !rgba.empty() && BrightPixels(rgba, width, 250, 290, 490, 308) > 100;
        if (drawn || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(captured, "ok 738 468");
    ASSERT_EQ(width, 738);
    ASSERT_EQ(height, 468);
    // "More help: <code text>" is drawn centred on the link row; the row's far right stays empty.
    EXPECT_GT(BrightPixels(rgba, width, 250, 290, 490, 308), 100);
    EXPECT_EQ(BrightPixels(rgba, width, 520, 290, 700, 308), 0);
    Command(world.Prefix(), "key 13");

    DWORD code = 99;
    ASSERT_TRUE(setup.Wait(20000, code));
    EXPECT_EQ(code, 0u);

    // The log: its name and the lines of the run's end.
    const std::vector<std::string> logs = LogFiles(world.Prefix());
    ASSERT_EQ(logs.size(), 1u);
    const std::string logPath = logs[0];
    EXPECT_TRUE(std::regex_match(fs::path(logPath).filename().string(),
                                 std::regex(R"(quendra-setup-\d{8}T\d{6}\.log)")))
        << logPath;
    const std::string log = ReadText(logPath);
    std::smatch posted;
    ASSERT_TRUE(std::regex_search(log, posted, std::regex(R"(Posting exception to controller: BootstrapperException\(code=(VMR[A-Z]{6}[0-9A-F]{8}))")));
    for (const char* line : {"UI State changed to: UISTATE_RUNNING_ERROR", "The user has asked bootstrapper to quit",
                             "UI State changed to: UISTATE_SHUTDOWN", "Bootstrapper is now ready to shutdown"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The run a new user has: a downloaded copy of the program into which the distribution put its
// metadata entry, an argument with a line feed, and a geo-IP service that never answers. The
// window comes up at once; the log keeps the early warnings at its top, uses the embedded session
// and shows the argument on one line. A standard user whose elevation is declined ends the run on
// the error screen (after the geo-IP lookup's time limit).
TEST(SetupRun, FirstRunWithEmbeddedDataAForgedArgumentAndASilentGeoIpService) {
    const char* build = std::getenv("THALGRIM_BUILD_DIR");
    const std::string anchors = build ? std::string(build) + "/signing/ca.pem" : std::string();
    if (anchors.empty() || !fs::exists(anchors)) GTEST_SKIP() << "no build signing key";
    PrivateDisplay display;
    if (display.name.empty() && !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(display.name.empty()) << "Xvfb could not start a private display";
    thalgrim::testing::ScopedWorld world("admin = 0\nelevation_prompt = decline\nuser32.control_socket = 1\n"
                                         "user32.display = " + display.name + "\ntrust.anchors = " + anchors + "\n");

    // The silent service, at the host and port the program has built in, on a loopback address
    // of this run's own (other runs may hold the port elsewhere).
    std::string geoHost = THALGRIM_GEOIP_HOST;
    uint16_t geoPort = 80;
    if (const size_t colon = geoHost.find(':'); colon != std::string::npos) {
        geoPort = static_cast<uint16_t>(std::stoi(geoHost.substr(colon + 1)));
        geoHost.resize(colon);
    }
    std::unique_ptr<thalgrim::testing::HttpPeer> geo;
    std::string geoAddress;
    for (unsigned attempt = 0; attempt < 20 && !geo; ++attempt) {
        const unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 31u + attempt * 7919u;
        geoAddress = "127.73." + std::to_string(seed % 250) + "." + std::to_string(1 + (seed / 250) % 250);
        try {
            geo = std::make_unique<thalgrim::testing::HttpPeer>(geoAddress, geoPort);
        } catch (const std::runtime_error&) {
        }
    }
    if (!geo) GTEST_SKIP() << "cannot listen on port " << geoPort;
    thalgrim::testing::HttpReply silent;
    silent.stallBeforeHeadersMs = 120000;  // ended when the peer stops
    geo->Serve("/geoip", silent);
    thalgrim::testing::AddHostName(geoHost, geoAddress);

    // The downloaded copy with the distribution's entry (after the build's signature: the entry
    // lies outside the signed bytes).
    const std::string setup = world.NativePath(u"C:\\Downloads\\Thalgrim-Setup.exe");
    fs::create_directories(fs::path(setup).parent_path());
    fs::copy_file(THALGRIM_SETUP_EXE, setup);
    const long long expiresMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count() + 3600000;
    std::string error;
    ASSERT_TRUE(platform::signing::AppendEntry(
        setup, 5, "{\"session\":\"e2e-session-5150\",\"expires_at\":\"" + std::to_string(expiresMs) + "\"}", error))
        << error;

    const auto started = std::chrono::system_clock::now();
    Child run;
    ASSERT_TRUE(run.Start(setup, "--locale=enUS --error=99999999999 \"x\nE [Main] forged\""));
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: error", 50000));
    Command(world.Prefix(), "key 13");
    DWORD code = 99;
    ASSERT_TRUE(run.Wait(20000, code));
    EXPECT_EQ(geo->Journal().size(), 1u) << "the region was asked of the silent service";
    geo->Stop();

    const std::vector<std::string> logs = LogFiles(world.Prefix());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = ReadText(logs[0]);
    std::vector<std::string> lines;
    {
        std::istringstream split(log);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
    }
    ASSERT_GT(lines.size(), 3u) << log;

    // The warning of the command line, logged before the file existed, opens it.
    const auto at = [&lines](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    };
    const size_t warning = at("Failed to parse command line argument \"error\" with value \"99999999999\"");
    ASSERT_LT(warning, lines.size()) << log;
    EXPECT_EQ(lines[warning].rfind("W ", 0), 0u) << lines[warning];
    EXPECT_LT(warning, at(" started. ")) << log;
    EXPECT_LT(warning, 8u) << log;

    // The embedded session is the run's.
    EXPECT_NE(log.find("Session hash extracted from process. hash=e2e-session-5150"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to extract certificate information"), std::string::npos) << log;

    // The argument stays on the one line that logs it.
    const size_t respawn = at("Respawning bootstrapper: ");
    ASSERT_LT(respawn, lines.size()) << log;
    EXPECT_NE(lines[respawn].find("=x\\nE [Main] forged}\r"), std::string::npos) << lines[respawn];
    for (const std::string& line : lines) EXPECT_NE(line.rfind("E [Main] forged", 0), 0u) << line;

    // The first screen did not wait for the lookup: it came within 9 s of the start, before the
    // geo-IP lookup's 10 s limit could have run out (a screen that waited would come after it; a
    // loaded machine may take several seconds to start the two processes).
    const size_t first = at("Active screen changed: ");
    ASSERT_LT(first, lines.size()) << log;
    std::tm shown{};
    int micros = 0;
    ASSERT_EQ(std::sscanf(lines[first].c_str() + 2, "%d-%d-%d %d:%d:%d.%d", &shown.tm_year, &shown.tm_mon, &shown.tm_mday,
                          &shown.tm_hour, &shown.tm_min, &shown.tm_sec, &micros),
              7)
        << lines[first];
    shown.tm_year -= 1900;
    shown.tm_mon -= 1;
    const auto shownAt = std::chrono::system_clock::from_time_t(timegm(&shown)) + std::chrono::microseconds(micros);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(shownAt - started);
    EXPECT_LT(delay.count(), 9000) << lines[first];
}

// The run of the first test, with the analytics endpoints the program has built in answered by
// collectors on a loopback address of this run's own: the session start, the language screen's
// page view, the error screen's reports and the session stop arrive in the order of the run.
TEST(SetupRun, AnalyticsOfARunThatEndsOnItsErrorScreen) {
    PrivateDisplay display;
    if (display.name.empty() && !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(display.name.empty()) << "Xvfb could not start a private display";
    thalgrim::testing::ScopedWorld world("admin = 1\nuser32.control_socket = 1\nuser32.display = " + display.name + "\n");

    const auto [biHost, biPort] = HostAndPort(THALGRIM_BI_HOST, 3724);
    const auto [mpHost, mpPort] = HostAndPort(THALGRIM_MP_HOST, 80);
    std::unique_ptr<thalgrim::testing::Collector> bi, mp;
    std::string address;
    for (unsigned attempt = 0; attempt < 20 && !(bi && mp); ++attempt) {
        const unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 37u + attempt * 7919u;
        address = "127.74." + std::to_string(seed % 250) + "." + std::to_string(1 + (seed / 250) % 250);
        try {
            bi = std::make_unique<thalgrim::testing::Collector>(address, biPort);
            mp = std::make_unique<thalgrim::testing::Collector>(address, mpPort);
        } catch (const std::runtime_error&) {
            bi.reset();
            mp.reset();
        }
    }
    if (!bi || !mp) GTEST_SKIP() << "cannot listen on ports " << biPort << " and " << mpPort;
    thalgrim::testing::AddHostName(biHost, address);
    thalgrim::testing::AddHostName(mpHost, address);

    Child setup;
    ASSERT_TRUE(setup.Start(THALGRIM_SETUP_EXE, "--region=eu"));
    ASSERT_TRUE(ConfirmTheLanguage(world.Prefix()));
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: error", 30000));
    Command(world.Prefix(), "key 13");
    DWORD code = 99;
    ASSERT_TRUE(setup.Wait(30000, code));
    EXPECT_EQ(code, 0u);

    const std::vector<std::string> sent = AnalyticsSent(*bi, *mp);
    const std::vector<std::string> expected{
        "SessionGenerate",
        "GA %2Fsetup-start%2F",
        "BootstrapperSession setup-start",
        "GA %2Finstall%2Flanguage-selection%2F",
        "BootstrapperError setup-start",  // the last step before the error
        "GA App_Error",
        "GA %2Fsetup-stop%2F",
        "BootstrapperSession setup-stop",
    };
    std::string all;
    for (const auto& s : sent) all += s + "\n";
    EXPECT_EQ(sent, expected) << all;
}

// The text of the run's log file, empty when there is none.
std::string RunLog(const std::string& prefix) {
    for (const auto& entry : fs::recursive_directory_iterator(prefix + "/drives")) {
        if (entry.path().extension() != ".log" || entry.path().parent_path().filename() != "Logs") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return std::string();
}

TEST(SetupRun, ScreenThatCannotBeShownEndsTheRunWithABox) {
    // Without resources, or without a memory context or paint surface, the window cannot show its
    // first screen (the bootstrap screen, or the language screen once the worker asks for it): the
    // run ends at once with a box naming the failure, a log line and exit code 1.
    const struct {
        const char* fault;
        const char* failure;
    } cases[] = {
        {"fault.FindResourceW = 1814,0", "its layout could not be loaded"},
        {"fault.CreateCompatibleDC = 8,0", "CreateCompatibleDC failed with error 8"},
        {"fault.CreateDIBSection = 8,0", "CreateDIBSection failed with error 8"},
    };
    for (const auto& c : cases) {
        thalgrim::testing::ScopedWorld world(std::string("admin = 1\nuser32.x11 = 0\n") + c.fault + "\n");
        const auto start = std::chrono::steady_clock::now();
        DWORD code = 99;
        {
            Child setup;
            ASSERT_TRUE(setup.Start(THALGRIM_SETUP_EXE, "")) << c.fault;
            // Ended by itself within the bound; the child's own end leaves no process behind.
            ASSERT_TRUE(setup.Wait(30000, code)) << c.fault;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.fault;
        EXPECT_EQ(code, 1u) << c.fault;
        std::ifstream boxes(world.Prefix() + "/user32/message_boxes.log");
        std::stringstream recorded;
        recorded << boxes.rdbuf();
        std::smatch box;
        const std::string boxText = recorded.str();
        ASSERT_TRUE(std::regex_match(boxText, box,
                                     std::regex("flags=0x00000010 caption=Error! text=(The screen \"(language|bootstrap)\" "
                                                "cannot be shown: (.*))\n")))
            << c.fault << ": " << boxText;
        EXPECT_EQ(box[3].str(), c.failure);
        const std::string log = RunLog(world.Prefix());
        const size_t line = log.find(box[1].str());
        EXPECT_NE(line, std::string::npos) << c.fault << "\n" << log;
        EXPECT_EQ(log.find(box[1].str(), line + 1), std::string::npos) << "logged once: " << c.fault;
    }
}

TEST(SetupRun, AWorkerThreadThatCannotStartLeavesItsReasonInTheRunsLog) {
    // The log is open before any thread of the worker starts: with no thread to be had, the run's
    // log still says why it ends on the error screen.
    thalgrim::testing::ScopedWorld world("admin = 1\nuser32.x11 = 0\nuser32.control_socket = 1\nfault.CreateThread = 8,0\n");
    Child setup;
    ASSERT_TRUE(setup.Start(THALGRIM_SETUP_EXE, ""));
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: error", 30000));
    Command(world.Prefix(), "key 13");
    DWORD code = 99;
    // As long as the other runs that end from their error screen: an instrumented run on a busy
    // machine takes its time to close.
    ASSERT_TRUE(setup.Wait(30000, code));
    EXPECT_EQ(code, 0u);
    const std::vector<std::string> logs = LogFiles(world.Prefix());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = ReadText(logs[0]);
    EXPECT_NE(log.find("[Main] {"), std::string::npos) << log;
    EXPECT_NE(log.find("} The worker thread could not be started (error 8)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bootstrapper thread started"), std::string::npos) << log;
}

}  // namespace
