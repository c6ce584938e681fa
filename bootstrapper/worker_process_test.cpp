// The worker in processes of its own: a second copy, the elevated relaunch, the idle cost.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/worker_test_support.h"
#include "foundation/code_signature.h"
#include "platform/crypt32/code_signing.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WorkerProcess : public ::testing::Test {
protected:
    void MakeWorld(const std::string& conf) {
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>(conf);
        report_ = world_->Prefix() + "/probe-report.txt";
        logs_ = world_->NativePath(u"C:\\ProgramData\\Quendra\\Setup\\tgm_2\\Logs");
    }
    // The worker program as the setup a user downloaded, optionally signed by the maker under a
    // CA the world trusts.
    std::string InstallSetup(bool sign, const fs::path& target = fs::path()) {
        const fs::path folder = world_->NativePath(u"C:\\Downloads");
        fs::create_directories(folder);
        std::string path = (folder / "Thalgrim-Setup-probe.exe").string();
        if (!target.empty()) {
            fs::create_directories(target.parent_path());
            path = target.string();
        }
        fs::copy_file(THALGRIM_WORKER_PROBE, path, fs::copy_options::overwrite_existing);
        if (sign) {
            const std::string keys = world_->Prefix() + "/keys";
            fs::create_directories(keys);
            fs::create_directories(world_->Prefix() + "/trust");
            std::string error;
            platform::signing::Identity ca;
            ca.commonName = "Test CA";
            ca.certificateAuthority = true;
            EXPECT_TRUE(platform::signing::MakeCertificate(ca, "", "", keys + "/ca.pem", keys + "/ca.key", error)) << error;
            fs::copy_file(keys + "/ca.pem", world_->Prefix() + "/trust/anchors.pem", fs::copy_options::overwrite_existing);
            platform::signing::Identity signer;
            signer.commonName = "Signer";
            signer.organization = Velmora::Process::kExpectedPublisher;
            EXPECT_TRUE(platform::signing::MakeCertificate(signer, keys + "/ca.pem", keys + "/ca.key", keys + "/s.pem",
                                                           keys + "/s.key", error))
                << error;
            EXPECT_TRUE(platform::signing::SignFile(path, keys + "/s.pem", keys + "/s.key", "", error)) << error;
        }
        return path;
    }
    // Starts the program through the shell; `background` does not wait.
    void Run(const std::string& path, const std::string& arguments, long holdMs, bool background) {
        std::string command = "THALGRIM_PROBE_REPORT='" + report_ + "' ";
        if (holdMs > 0) command += "THALGRIM_PROBE_HOLD_MS=" + std::to_string(holdMs) + " ";
        command += "'" + path + "' " + arguments + " >/dev/null 2>>'" + report_ + ".stderr'";
        if (background) command += " &";
        ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadText(report_ + ".stderr");
    }
    // Waits until the report holds `count` lines (every probe writes one as it ends).
    std::vector<std::string> WaitForReports(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::istringstream in(ReadText(report_));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }
    // The log lines of every process the test started, in order.
    std::string AllLogs() const { return ReadText(report_ + ".log"); }
    // The run's log files in the setup's Logs folder.
    size_t LogFileCount() const {
        size_t count = 0;
        if (fs::exists(logs_))
            for (const auto& entry : fs::directory_iterator(logs_)) count += entry.path().extension() == ".log";
        return count;
    }
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (AllLogs().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    std::string report_;
    fs::path logs_;
};

// A first copy idles on the language screen for 5 s; a second copy started meanwhile ends with
// code 11. The idle copy sleeps until it is woken: it uses about half a percent of a core even
// under the sanitizers (a worker that looks every millisecond used 5%), so 5% is a wide bound.
TEST_F(WorkerProcess, SecondCopyEndsWithCode11AndTheIdleCopyDoesNotSpin) {
    MakeWorld("admin = 1\n");
    const std::string setup = InstallSetup(false);
    Run(setup, "--locale=enUS --region=us --selectlang", 5000, true);
    ASSERT_TRUE(WaitForLog("Bootstrapper State: STATE_SELECT_LANGUAGE"));
    Run(setup, "--locale=enUS --region=us", 0, false);
    const std::vector<std::string> reports = WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("error=VMRQDNBTS0000000B ", 0), 0u) << reports[0];
    EXPECT_NE(AllLogs().find("W [Main] Another instance of bootstrapper is running. Shutting down..."), std::string::npos);
    EXPECT_GE(LogFileCount(), 1u);
    // The idle copy: no error, and its processor time while the language screen waited.
    EXPECT_EQ(reports[1].rfind("error= ", 0), 0u) << reports[1];
    const size_t idleAt = reports[1].find(" idle_ms=");
    const size_t cpuAt = reports[1].find(" idle_cpu_ms=");
    ASSERT_TRUE(idleAt != std::string::npos && cpuAt != std::string::npos) << reports[1];
    const long idleMs = std::stol(reports[1].substr(idleAt + 9));
    const long idleCpuMs = std::stol(reports[1].substr(cpuAt + 13));
    EXPECT_GE(idleMs, 4000) << reports[1];
    EXPECT_LT(idleCpuMs * 100, idleMs * 5) << "more than 5% of a core: " << reports[1];
}

// A standard user in setup mode restarts elevated through the prompt; the new process carries
// the relaunch options, the unknown argument last.
TEST_F(WorkerProcess, StandardUserRestartsElevated) {
    MakeWorld("admin = 0\n");
    const std::string setup = InstallSetup(true);
    Run(setup, "--locale=enUS --region=us --session=4242 stray 'x\nE [Main] forged'", 0, false);
    const std::vector<std::string> reports = WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u) << AllLogs();
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("Restart triggered with reason: RESTART_ELEVATE"), std::string::npos);
    // The pass-through argument with a line feed stays on the line that logs it.
    const std::string expected = "Respawning bootstrapper: path=C:\\Downloads\\Thalgrim-Setup-probe.exe elevate=1 "
                                 "arguments={[0]=--cmdver=1, [1]=--elevated, [2]=--locale=enUS, [3]=--mode=setup, "
                                 "[4]=--region=us, [5]=--session=4242, [6]=stray, [7]=x\\nE [Main] forged}";
    EXPECT_NE(logs.find(expected), std::string::npos) << logs;
    EXPECT_EQ(logs.find("\nE [Main] forged"), std::string::npos) << logs;

    // Parent and child started within the same second or not, each run keeps a file of its own.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(logs_))
        if (entry.path().extension() == ".log") files.push_back(ReadText(entry.path()));
    ASSERT_EQ(files.size(), 2u);
    const size_t parent = files[0].find("Respawning bootstrapper: ") != std::string::npos ? 0 : 1;
    EXPECT_NE(files[parent].find("Restart triggered with reason: RESTART_ELEVATE"), std::string::npos);
    EXPECT_EQ(files[1 - parent].find("Respawning bootstrapper: "), std::string::npos);
    EXPECT_NE(files[1 - parent].find(" started. "), std::string::npos) << files[1 - parent];
    EXPECT_EQ(reports[0].rfind("error= ", 0), 0u) << "the first process ends quietly: " << reports[0];
    // The child ran behind the elevation prompt and asked for no second elevation: without an
    // administrator it ends with 35, with one it goes on to the self-update (40 without network).
    EXPECT_NE(reports[1].find("elevated=1"), std::string::npos) << reports[1];
    if (reports[1].find("admin=1") != std::string::npos) {
        EXPECT_NE(logs.find("Running as admin"), std::string::npos);
        EXPECT_EQ(reports[1].rfind("error=VMRQDNBTS00000028 ", 0), 0u) << reports[1];
    } else {
        EXPECT_EQ(reports[1].rfind("error=VMRQDNBTS00000023 ", 0), 0u) << reports[1];
    }
}

TEST_F(WorkerProcess, ElevatedRunThatIsStillNoAdministratorEndsWithCode35) {
    MakeWorld("admin = 0\n");
    const std::string setup = InstallSetup(true);
    Run(setup, "--locale=enUS --region=us --elevated", 0, false);
    const std::vector<std::string> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("error=VMRQDNBTS00000023 ", 0), 0u) << reports[0];
}

// An executable whose signature does not check out is never started.
TEST_F(WorkerProcess, UnsignedRelaunchTargetIsNotStarted) {
    MakeWorld("admin = 0\n");
    const std::string setup = InstallSetup(false);
    Run(setup, "--locale=enUS --region=us", 0, false);
    const std::vector<std::string> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("error=VMRQDNBTS0000005B ", 0), 0u) << reports[0];
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("Velmora code signature check failed on 'C:\\Downloads\\Thalgrim-Setup-probe.exe', not launching. Error="),
              std::string::npos) << logs;
    EXPECT_NE(logs.find(" OS err details1="), std::string::npos);
    EXPECT_NE(logs.find(" OS err details2="), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(WaitForReports(1).size(), 1u) << "no second process may have run";
}

// The distribution's metadata entry, added to the signed program after signing, is read from
// this system's certificate container: its session is used while it has not expired.
TEST_F(WorkerProcess, EmbeddedMetadataOfTheProgramIsUsed) {
    const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    const struct {
        long long expiresAtMs;
        bool used;
    } cases[] = {{nowMs + 3600000, true}, {nowMs - 3600000, false}};
    for (const auto& c : cases) {
        MakeWorld("admin = 1\n");
        const std::string setup = InstallSetup(true);
        std::string area = "{\"session\":\"emb-session-77\",\"client_id\":\"c-1\",\"expires_at\":\"" +
                           std::to_string(c.expiresAtMs) + "\"}";
        std::string error;
        ASSERT_TRUE(platform::signing::AppendEntry(setup, 5, area, error)) << error;
        Run(setup, "--locale=enUS --region=us", 0, false);
        ASSERT_EQ(WaitForReports(1).size(), 1u);
        const std::string logs = AllLogs();
        EXPECT_EQ(logs.find("Failed to extract certificate information"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("Session hash extracted from process. hash=emb-session-77") != std::string::npos, c.used) << logs;
        EXPECT_EQ(logs.find("Session hash generated. hash=") != std::string::npos, !c.used) << logs;
        EXPECT_EQ(logs.find("Embedded data found in binary: eyJ") != std::string::npos, c.used) << logs;
    }
}

// The option `metadata` is bounded like the embedded text, and only its start is logged.
TEST_F(WorkerProcess, MetadataOptionIsBoundedAndLoggedShort) {
    const std::string text300 = std::string(299, 'a') + "Z";
    const std::string tooLong(Bootstrapper::kMaximumMetadataSize + 1, 'b');
    MakeWorld("admin = 1\n");
    const std::string setup = InstallSetup(false);
    Run(setup, "--locale=enUS --region=us --metadata=" + text300, 0, false);
    Run(setup, "--locale=enUS --region=us --metadata=" + tooLong, 0, false);
    ASSERT_EQ(WaitForReports(2).size(), 2u);
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("I [Main] Embedded data found on command line: " + text300.substr(0, 256) + "\n"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("W [Main] Embedded data on command line ignored: 16385 bytes is more than 16384\n"),
              std::string::npos) << logs;
    EXPECT_EQ(logs.find("bbbb"), std::string::npos) << "the long text is never logged";
    EXPECT_NE(logs.find("I [Main] Embedded data found in binary: \n"), std::string::npos) << logs;
}

// A relaunched copy that runs the installed setup passes on the first process's path, not its
// own.
TEST_F(WorkerProcess, RunSetupPassesTheFirstProcessPathOn) {
    MakeWorld("admin = 1\n");
    Bootstrapper::test_support::OptionsGuard guard;
    Bootstrapper::g_installerCommandLine.locale = "enUS";
    Bootstrapper::g_installerCommandLine.region = "us";
    Bootstrapper::g_installerCommandLine.processpath = "C:\\Downloads\\First-Setup.exe";
    const std::u16string reportWide(report_.begin(), report_.end());  // the prefix is ASCII
    ASSERT_TRUE(SetEnvironmentVariableW(u"THALGRIM_PROBE_REPORT", reportWide.c_str()));
    Bootstrapper::test_support::CapturedLog log;
    Bootstrapper::test_support::RecordingController controller;
    {
        Bootstrapper::Bootstrap worker(&controller);
        const std::string installed = worker.locator->GetInstalledSetupPath();
        InstallSetup(true, world_->NativePath(std::u16string(installed.begin(), installed.end())));
        worker.restartReason = Bootstrapper::Bootstrap::RESTART_RUN_SETUP;
        worker.TriggerRestart();
        EXPECT_EQ(worker.nextState.load(), Bootstrapper::Bootstrap::STATE_EXITING);
        const std::string text = log.Text();
        EXPECT_NE(text.find("Respawning bootstrapper: path=" + installed + " elevate=0 arguments={[0]=--cmdver=1, "),
                  std::string::npos) << text;
        EXPECT_NE(text.find("--processpath=C:\\Downloads\\First-Setup.exe"), std::string::npos) << text;
    }
    SetEnvironmentVariableW(u"THALGRIM_PROBE_REPORT", nullptr);
    EXPECT_EQ(WaitForReports(1).size(), 1u) << "the installed setup ran";
    // It ran from the copy that was checked, in a folder of the user's own, not from the shared
    // setup folder where another user could have replaced it after the check.
    const std::string logs = AllLogs();
    const size_t running = logs.find("Running from: ");
    ASSERT_NE(running, std::string::npos) << logs;
    const std::string from = logs.substr(running, logs.find('\n', running) - running);
    EXPECT_NE(from.find("\\AppData\\Local\\Temp\\Velmora-"), std::string::npos) << from;
}

}  // namespace
