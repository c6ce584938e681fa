// Runs the built Thalgrim-Setup.exe as its own process in a fresh world, in a real X11 window on
// a private Xvfb, and follows it through the test driver's control socket from here. Without the
// local peers the run ends on its coded error screen; Enter closes it.
#include <windows.h>

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/path_map.h"
#include "platform/user32/test_driver.h"
#include "testing/world.h"

namespace {

namespace driver = platform::user32::driver;
namespace fs = std::filesystem;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A started process; terminated when still running at the end.
struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
    bool Start(const std::string& nativePath, const std::string& arguments) {
        std::u16string command = u"\"" + platform::NativeToWindows(nativePath) + u"\" " + Wide(arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        return started;
    }
    bool Wait(DWORD ms, DWORD& code) {
        if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return false;
        return GetExitCodeProcess(info.hProcess, &code) != FALSE;
    }
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 5000);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
};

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

std::string Command(const std::string& prefix, const std::string& line) {
    std::string reply;
    driver::SendControlCommand(prefix, line, reply, 10000);
    return reply;
}

TEST(SetupRun, EndsOnTheCodedErrorScreenAndExitsZero) {
    // A private display for the window.
    int display = 0;
    for (int n = 140; n < 180 && !display; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            display = n;
    if (!display || !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    const std::string name = ":" + std::to_string(display);
    Child xvfb;
    if (!xvfb.Start("/usr/bin/Xvfb", name + " -screen 0 1280x800x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 600 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket)) GTEST_SKIP() << "Xvfb did not come up";

    thalgrim::testing::ScopedWorld world("admin = 1\nuser32.control_socket = 1\nuser32.display = " + name + "\n");
    Child setup;
    ASSERT_TRUE(setup.Start(THALGRIM_SETUP_EXE, ""));

    // A fresh world has no language yet: confirm the proposed one with Continue.
    ASSERT_TRUE(driver::WaitForLogLine("Active screen changed: language", 30000));
    std::string window = Command(world.Prefix(), "window");
    int left = 0, top = 0;
    ASSERT_EQ(std::sscanf(window.c_str(), "ok %d %d", &left, &top), 2) << window;
    Command(world.Prefix(), "click " + std::to_string(left + 214) + " " + std::to_string(top + 298));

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
    std::string logPath;
    for (const auto& entry : fs::recursive_directory_iterator(world.Prefix() + "/drives"))
        if (entry.path().extension() == ".log" && entry.path().parent_path().filename() == "Logs") logPath = entry.path();
    ASSERT_FALSE(logPath.empty());
    EXPECT_TRUE(std::regex_match(fs::path(logPath).filename().string(),
                                 std::regex(R"(quendra-setup-\d{8}T\d{6}\.log)")))
        << logPath;
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::smatch posted;
    ASSERT_TRUE(std::regex_search(log, posted, std::regex(R"(Posting exception to controller: BootstrapperException\(code=(VMR[A-Z]{6}[0-9A-F]{8}))")));
    for (const char* line : {"UI State changed to: UISTATE_RUNNING_ERROR", "The user has asked bootstrapper to quit",
                             "UI State changed to: UISTATE_SHUTDOWN", "Bootstrapper is now ready to shutdown"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
