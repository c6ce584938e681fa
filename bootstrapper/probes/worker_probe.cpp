// The worker as a program of the tests' world: the setup's worker run against a stand-in of the
// GUI controller, for the runs that need a process of their own (a second copy, an elevated
// relaunch, the idle cost). The stand-in's user quits as soon as an error is shown, or after
// THALGRIM_PROBE_HOLD_MS milliseconds (counted from the language screen's request once there is
// one). At the end one line is appended to the file named by THALGRIM_PROBE_REPORT:
// "error=<code text> admin=<0|1> elevated=<0|1> cpu_ms=<n> idle_ms=<n> idle_cpu_ms=<n>"
// (idle: from the language screen's request to the quit).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/worker_controller.h"
#include "foundation/process_info.h"
#include "log/log.h"

namespace {

// Every log line of this process, appended to "<report>.log": one journal of every process of a
// test, in the order the lines were written.
class ProbeLogSink : public qdra::log::Sink {
public:
    explicit ProbeLogSink(std::string path) : path_(std::move(path)) {}
    void WriteLine(const qdra::log::Entry& entry) override {
        const int level = entry.level;
        std::ofstream(path_, std::ios::app) << ((level >= 0 && level < qdra::log::kLevelCount) ? qdra::log::kLevelLetters[level] : '?')
                                            << " [" << entry.source << "] " << entry.message << "\n";
    }

private:
    std::string path_;
};

class ProbeController : public Bootstrapper::WorkerController {
public:
    void SetProgress(int32_t, float) override {}
    void SetError(const std::string& codeText, const std::string&, bool) override { errorCode = codeText; }
    std::string errorCode;
};

}  // namespace

int main() {
    std::vector<std::string> arguments;
    Bootstrapper::SplitProcessArguments(arguments);
    Bootstrapper::g_installerCommandLine.Parse(arguments);

    const char* holdText = std::getenv("THALGRIM_PROBE_HOLD_MS");
    const long holdMs = holdText ? std::atol(holdText) : 0;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();

    if (const char* report = std::getenv("THALGRIM_PROBE_REPORT"))
        qdra::log::SinkList::Get()->Add(new ProbeLogSink(std::string(report) + ".log"));

    ProbeController controller;
    // The idle window: from the language screen's request to the user's quit (the teardown after
    // it is not idle time).
    bool idling = false;
    bool idleEnded = false;
    std::clock_t idleCpuStart = 0;
    std::clock_t idleCpuEnd = 0;
    auto idleStart = start;
    auto idleEnd = start;
    {
        auto worker = std::make_shared<Bootstrapper::Bootstrap>(&controller);
        if (!worker->StartThread()) return 3;
        for (;;) {
            std::deque<std::function<void()>> batch;
            controller.closureQueue.Swap(batch);
            for (auto& closure : batch) closure();
            if (!idling && controller.requestedUiState.load() == 1) {
                idling = true;
                idleCpuStart = std::clock();
                idleStart = std::chrono::steady_clock::now();
            }
            // The hold runs from the language screen's request once there is one, so a slow
            // start on a loaded machine does not eat into the idle window.
            const bool holdOver = holdMs > 0 && std::chrono::steady_clock::now() - (idling ? idleStart : start) >=
                                                    std::chrono::milliseconds(holdMs);
            if ((!controller.errorCode.empty() || holdOver) && !controller.quitRequested.load()) {
                if (idling && !idleEnded) {
                    idleEnded = true;
                    idleCpuEnd = std::clock();
                    idleEnd = std::chrono::steady_clock::now();
                }
                controller.quitRequested.store(true);
            }
            if (controller.quitRequested.load() || controller.workerDone.load()) {
                worker->RequestState(Bootstrapper::Bootstrap::STATE_EXITING);
                if (!worker->running.load() && controller.workerDone.load()) break;
            }
            // The stand-in's tick: long enough that its own cost stays small beside the idle
            // worker's in the process's processor time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::clock_t cpuEnd = std::clock();
    const long cpuMs = static_cast<long>((cpuEnd - cpuStart) * 1000 / CLOCKS_PER_SEC);
    if (idling && !idleEnded) {  // the worker ended on its own while the screen waited
        idleCpuEnd = cpuEnd;
        idleEnd = std::chrono::steady_clock::now();
    }
    const long idleCpuMs = idling ? static_cast<long>((idleCpuEnd - idleCpuStart) * 1000 / CLOCKS_PER_SEC) : 0;
    const long idleMs =
        idling ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(idleEnd - idleStart).count()) : 0;
    if (const char* report = std::getenv("THALGRIM_PROBE_REPORT")) {
        const char* elevatedMarker = std::getenv("PLATFORM_ELEVATED");
        std::ofstream(report, std::ios::app) << "error=" << controller.errorCode
                                             << " admin=" << (Velmora::Process::IsCurrentUserAdmin() ? 1 : 0)
                                             << " elevated=" << (elevatedMarker && std::string(elevatedMarker) == "1" ? 1 : 0)
                                             << " cpu_ms=" << cpuMs << " idle_ms=" << idleMs
                                             << " idle_cpu_ms=" << idleCpuMs << "\n";
    }
    return 0;
}
