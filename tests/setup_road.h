// The whole road's world and peers, shared by the scenarios that run the built setup as a
// downloaded copy against local peers only (see setup_road_test.cpp).
#pragma once

#include <windows.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/unicode.h"
#include "testing/command_output.h"
#include "testing/content_server.h"
#include "testing/helper_programs.h"
#include "testing/patch_service.h"
#include "testing/world.h"
#include "tests/e2e_support.h"
#include "tools/content_builder/content_tree.h"
#include "tools/content_builder/table_writer.h"

namespace e2e {

namespace builder = thalgrim::content_builder;

constexpr const char* kInstallPath = "C:\\Program Files\\Quendra";
constexpr const char* kSetupWindowsPath = "C:\\Users\\tester\\Downloads\\Thalgrim-Setup.exe";
constexpr const char* kAgentFolder = "C:\\ProgramData\\Quendra\\Agent";
// The agent client's waits in the runs: a tenth of its own, so that an agent that never answers
// ends the run within seconds, while a loaded machine still has the time to start one.
constexpr const char* kAgentTimeScale = "0.1";
// A quit ends the run within a second; a loaded machine gets this much more.
constexpr long kQuitMarginMs = 1000;

inline std::string BuildDir() {
    const char* dir = std::getenv("THALGRIM_BUILD_DIR");
    return dir ? dir : "";
}

inline void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The lines in this order in the log, each after the one before; the first missing one, or empty.
inline std::string MissingInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        if (found == std::string::npos) return line;
        at = found + line.size();
    }
    return std::string();
}

// The bootstrapper states the run entered, in order.
inline std::vector<std::string> States(const std::string& log) {
    std::vector<std::string> states;
    const std::string marker = "Bootstrapper State: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t begin = at + marker.size();
        states.push_back(log.substr(begin, log.find_first_of("\r\n", begin) - begin));
    }
    return states;
}

#define TO_TEXT_(x) #x
#define TO_TEXT(x) TO_TEXT_(x)

inline std::string HexOf(char digit) { return std::string(32, digit); }

// One run's world and peers.
class Road {
public:
    // patchConfig: text for the patch service's server block (a location of its own for a path).
    explicit Road(const std::string& extraConf = std::string(), const std::string& patchConfig = std::string()) {
        anchors_ = BuildDir() + "/signing/ca.pem";
        if (BuildDir().empty() || !fs::exists(anchors_)) {
            skip = "no build signing key";
            return;
        }
        if (!fs::exists("/usr/bin/Xvfb")) {
            skip = "no Xvfb";
            return;
        }
        if (display_.name.empty()) {
            failure = "Xvfb could not start a private display";
            return;
        }
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>(
            "admin = 1\nuac = 1\nservice.seclogon.start_type = demand\nuser_name = tester\nuser32.control_socket = 1\n"
            "user32.message_box_ms = 2000\nuser32.display = " + display_.name + "\ntrust.anchors = " + anchors_ + "\n" + extraConf);
        if (!patchConfig.empty()) patch_.AddServerConfig(patchConfig);
        if (!patch_.Start()) {
            failure = "the patch service did not start: " + patch_.Error();
            return;
        }
        patch_.MapRegion("us", THALGRIM_PATCH_HOST_SUFFIX);

        // The downloaded copy; the geo-IP lookup of the launch fails at once (nobody listens).
        setup_ = world_->NativePath(platform::Utf8ToWide(kSetupWindowsPath));
        fs::create_directories(fs::path(setup_).parent_path());
        fs::copy_file(THALGRIM_SETUP_EXE, setup_);
        SetEnvironmentVariableA("THALGRIM_GEOIP_HOST", ("127.0.0.1:" + std::to_string(thalgrim::testing::Collector::ClosedPort())).c_str());
        SetEnvironmentVariableA("THALGRIM_AGENT_TIME_SCALE", kAgentTimeScale);
        ServeSetupVersions(2916);
    }
    ~Road() {
        // No run of the road may trip a check of the program's own: every log is read for one.
        if (world_) {
            for (const std::string& file : LogFiles(Prefix())) {
                const std::string text = ReadText(file);
                EXPECT_EQ(text.find("assertion failed"), std::string::npos) << file << "\n" << text;
            }
        }
        for (const char* variable : {"THALGRIM_GEOIP_HOST", "THALGRIM_AGENT_TIME_SCALE"}) SetEnvironmentVariableA(variable, nullptr);
        run_.reset();
        EndProcesses("Thalgrim-Setup.exe");  // an elevated copy the run started
        StopAgents();
        patch_.Stop();
    }

    std::string skip, failure;

    std::string Native(const std::string& windowsPath) const { return world_->NativePath(platform::Utf8ToWide(windowsPath)); }
    const std::string& Prefix() const { return world_->Prefix(); }
    thalgrim::testing::PatchService& PatchService() { return patch_; }
    // The loopback address of this run's own, where the patch service listens.
    const std::string& Address() const { return patch_.Address(); }

    // /bts/versions: the setup's row "tgm" with this build (0: an empty file).
    void ServeSetupVersions(std::uint32_t build) {
        if (build == 0)
            patch_.WriteFile("bts/versions", "");
        else
            patch_.WriteVersions("bts", {{"tgm", HexOf('1'), HexOf('2'), build, "1.15.0." + std::to_string(build), ""}});
    }

    // The agent build written by the content builder and served by nginx; the patch service's
    // agent tables name it, with the agent build's number. False (with `failure`) when the
    // content server does not start.
    bool ServeAgentBuild(const std::string& contentConfig = std::string()) {
        if (!contentConfig.empty()) cdn_.AddServerConfig(contentConfig);
        if (!cdn_.Start()) {
            failure = "the content server did not start: " + cdn_.Error();
            return false;
        }
        builder::BuildOptions options;
        options.product = "agent";
        options.cdnPath = "tpr/agent";
        options.region = "us";
        options.branch = "us";
        options.server = cdn_.Base();
        options.LanguageNeutral();  // the agent is one build for every language
        options.buildId = THALGRIM_AGENT_BUILD;
        options.versionsName = "7.4.0." + std::to_string(THALGRIM_AGENT_BUILD);
        agentBuild_ = builder::BuildContent(THALGRIM_AGENT_BUILD_TREE, cdn_.Root(), options);
        const std::string tables = cdn_.Root() + "/agent/";
        for (const char* table : {"versions", "cdns", "blobs", "blob/game"})
            patch_.WriteFile(std::string("agent/") + table, ReadText(tables + table));
        return true;
    }

    // The content server's request lines so far.
    std::vector<std::string> ContentRequests() const {
        std::vector<std::string> lines;
        for (const auto& line : cdn_.AccessLog()) lines.push_back(line.request);
        return lines;
    }
    const builder::BuildResult& AgentBuild() const { return agentBuild_; }

    // The agent build installed as the agent's own update leaves it.
    void InstallAgent() {
        const std::string folder = Native(kAgentFolder);
        fs::create_directories(folder);
        fs::copy(THALGRIM_AGENT_BUILD_TREE, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // The platform application as the agent's record names it: argv-echo, signed as the build
    // signs, at the install folder + relative path. False (with `failure`) when it cannot be signed.
    bool InstallPlatformApplication(const std::string& relativePath) {
        const std::string target = Native(std::string(kInstallPath) + "\\" + relativePath);
        fs::create_directories(fs::path(target).parent_path());
        fs::copy_file(thalgrim::testing::HelperPath("argv-echo"), target, fs::copy_options::overwrite_existing);
        int code = -1;
        const std::string output = thalgrim::testing::CommandOutput(
            BuildDir() + "/tools/signtool/signtool sign --cert " + BuildDir() + "/signing/signer.pem --key " + BuildDir() +
                "/signing/signer.key '" + target + "' 2>&1",
            &code);
        if (code != 0) failure = "signing the platform application failed: " + output;
        return code == 0;
    }
    void AgentScenario(const std::string& text) { WriteText(Prefix() + "/agent-scenario.txt", text); }

    // Starts the setup with the options of a first install from the download folder.
    bool Start() { return Start(std::string("--locale=enUS --region=us \"--installpath=") + kInstallPath + "\""); }
    // Starts the setup with the given command line, as a person starts the downloaded copy.
    bool Start(const std::string& arguments) {
        run_ = std::make_unique<Child>();
        return run_->Start(setup_, arguments);
    }
    // Waits for the error screen, closes it with Enter and waits for the end; the exit code, or
    // -1 when the screen or the end did not come.
    long CloseTheErrorScreen() {
        if (!driver::WaitForLogLine("Active screen changed: error", 45000)) return -1;
        Command(Prefix(), "key 13");
        return WaitForTheEnd();
    }
    // Closes the window as a user would (WM_CLOSE to it).
    // The run's first request can reach its peer before the first screen is shown; a close that
    // finds no window then waits, within a bound, for the bootstrap screen and is asked again.
    std::string CloseTheWindow() {
        std::string reply = Command(Prefix(), "close");
        if (reply.rfind("error", 0) == 0 && Command(Prefix(), "wait_screen 408 108 10000") == "ok") {
            reply = Command(Prefix(), "close");
        }
        return reply;
    }
    long WaitForTheEnd() {
        DWORD code = 99;
        if (!run_->Wait(30000, code)) return -1;
        return static_cast<long>(code);
    }
    std::string Log() const {
        const std::vector<std::string> logs = LogFiles(Prefix());
        return logs.size() == 1 ? ReadText(logs[0]) : std::string();
    }

    // Waits for a process of the world with that image name other than the run this test started
    // (started by it); false when there is none or it does not end in time.
    bool WaitForOtherProcess(const std::string& image, DWORD ms, DWORD& code) {
        const DWORD own = run_ ? run_->info.dwProcessId : 0;
        for (DWORD pid : Processes(image)) {
            if (pid == own) continue;
            HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            if (!process) continue;
            const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
            CloseHandle(process);
            return ended;
        }
        return false;
    }

private:
    static std::vector<DWORD> Processes(const std::string& image) {
        std::vector<DWORD> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return pids;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            if (platform::WideToUtf8(entry.szExeFile) == image) pids.push_back(entry.th32ProcessID);
        CloseHandle(snapshot);
        return pids;
    }

    void StopAgents() { EndProcesses("Agent.exe"); }
    void EndProcesses(const std::string& image) {
        if (!world_) return;
        for (DWORD pid : Processes(image)) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
        }
    }

    std::string anchors_;
    PrivateDisplay display_;
    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    thalgrim::testing::PatchService patch_;
    builder::BuildResult agentBuild_;
    thalgrim::testing::ContentServer cdn_;
    std::string setup_;
    std::unique_ptr<Child> run_;
};

#define ROAD_OR_SKIP(road)                                     \
    do {                                                       \
        if (!(road).skip.empty()) GTEST_SKIP() << (road).skip; \
        ASSERT_TRUE((road).failure.empty()) << (road).failure; \
    } while (false)

// Nothing installed: the agent build on the content server, the platform application where the
// agent's record will name it, and an agent stand-in of this user that plays the agent's jobs and
// knows the platform application once its install has finished.
inline bool PrepareTheFirstInstall(Road& road, const std::string& contentConfig = std::string(),
                                   const std::string& moreScenario = std::string()) {
    if (!road.ServeAgentBuild(contentConfig) || !road.InstallPlatformApplication("Quendra.exe")) return false;
    road.AgentScenario("lifetime_ms = 60000\njobs = on\nuser_id = S-1-22-1-" + std::to_string(getuid()) + "\n" + moreScenario +
                       "install_game = quendra {\"install_dir\":\"C:\\\\Program Files\\\\Quendra\",\"playable\":true,"
                       "\"binaries\":{\"game\":{\"relative_path\":\"Quendra.exe\"}}}\n");
    return true;
}

}  // namespace e2e
