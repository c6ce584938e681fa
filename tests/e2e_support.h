// What the end-to-end scenarios share: a started child process, a private X display, the test
// driver's commands, and the run's log files.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/path_map.h"
#include "platform/user32/test_driver.h"
#include "testing/collector.h"

namespace e2e {

namespace driver = platform::user32::driver;
namespace fs = std::filesystem;

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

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

inline std::string Command(const std::string& prefix, const std::string& line) {
    std::string reply;
    driver::SendControlCommand(prefix, line, reply, 10000);
    return reply;
}

// A private X display on Xvfb for the program's window; its name is empty when there is none.
// Tests run side by side: a display counts as ours only when its lock names our Xvfb.
// A display is taken while the server named in its lock file lives; a lock or socket left by a
// server that was killed is stale, and the new server takes the display over.
inline bool DisplayInUse(const std::string& lock) {
    std::ifstream lockFile(lock);
    unsigned owner = 0;
    if (!(lockFile >> owner) || owner == 0) return fs::exists(lock);
    return fs::exists("/proc/" + std::to_string(owner));
}

struct PrivateDisplay {
    std::unique_ptr<Child> xvfb;
    std::string name;
    PrivateDisplay() {
        if (!fs::exists("/usr/bin/Xvfb")) return;
        const int first = 140 + static_cast<int>(GetCurrentProcessId() % 40);
        for (int i = 0; i < 40 && name.empty(); ++i) {
            const int n = 140 + (first - 140 + i) % 40;
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (DisplayInUse(lock)) continue;
            // What a killed server left would pass for the new server's socket before it is ready.
            std::error_code ignored;
            fs::remove(lock, ignored);
            fs::remove(socket, ignored);
            auto candidate = std::make_unique<Child>();
            if (!candidate->Start("/usr/bin/Xvfb", ":" + std::to_string(n) + " -screen 0 1280x800x24 -nolisten tcp")) return;
            bool ended = false;
            for (int wait = 0; wait < 100 && !fs::exists(socket) && !ended; ++wait)
                ended = WaitForSingleObject(candidate->info.hProcess, 50) == WAIT_OBJECT_0;
            std::ifstream lockFile(lock);
            unsigned owner = 0;
            lockFile >> owner;
            if (!ended && fs::exists(socket) && owner == candidate->info.dwProcessId) {
                xvfb = std::move(candidate);
                name = ":" + std::to_string(n);
            }
        }
    }
};

// The run's log files (under a "Logs" folder of the world's drives).
inline std::vector<std::string> LogFiles(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(prefix + "/drives"))
        if (entry.path().extension() == ".log" && entry.path().parent_path().filename() == "Logs")
            found.push_back(entry.path().string());
    return found;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "name[:port]" of a built-in endpoint: the name, and the port (the default when none is given).
inline std::pair<std::string, uint16_t> HostAndPort(std::string host, uint16_t defaultPort) {
    uint16_t port = defaultPort;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(host.substr(colon + 1)));
        host.resize(colon);
    }
    return {host, port};
}

// What the BI and measurement-protocol collectors received, in arrival order (one thread sends
// them, one after the other): "GA <page or category>", or the BI message type followed by the
// session or install step its body names.
inline std::vector<std::string> AnalyticsSent(const thalgrim::testing::Collector& bi, const thalgrim::testing::Collector& mp) {
    std::vector<thalgrim::testing::HttpReceived> records = bi.Records();
    for (const auto& r : mp.Records()) records.push_back(r);
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.arrival < b.arrival; });
    std::vector<std::string> sent;
    for (const auto& r : records) {
        if (r.target == "/collect") {
            std::smatch hit;
            const std::regex what(R"(&t=(pageview|event)&(?:dh=[^&]*&dp=([^&]*)|ec=([^&]*)))");
            sent.push_back(std::regex_search(r.body, hit, what) ? "GA " + hit[2].str() + hit[3].str() : "GA ?");
        } else {
            std::string type = r.Header("irrh-x-proto-message-type");
            type = type.substr(type.rfind('.') + 1);
            for (const char* step : {"setup-start", "setup-stop", "install-landing", "install-qdra"})
                if (r.body.find(step) != std::string::npos) type += std::string(" ") + step;
            sent.push_back(type);
        }
    }
    return sent;
}

}  // namespace e2e
