// The program's start: from starting Thalgrim-Setup.exe (in a fresh world, on a private Xvfb) to
// its first window on the screen, against the same for xlogo, a bare X client of the display's
// own tool set. Both are timed the same way: from the spawn to the display's first MapNotify of
// a new window. Needs Xvfb and xlogo (scripts/install-deps installs both); without them both
// report an error and the pair's ratio line says so.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "testing/world.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(30);

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: ended whole
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Ends the child's whole group: `signal` SIGKILL for the program measured, SIGTERM for the X
// server, which then removes its socket and lock file (killed, it would leave them behind and
// use up the display numbers).
void End(pid_t pid, int signal = SIGKILL) {
    if (pid <= 0) return;
    ::kill(-pid, signal);
    ::waitpid(pid, nullptr, 0);
}

// A private X server and a connection that hears of every window mapped on it.
struct PrivateDisplay {
    PrivateDisplay() {
        if (!Exists("/usr/bin/Xvfb")) return;
        for (int n = 190; n < 230 && number == 0; ++n) {
            if (!Exists("/tmp/.X11-unix/X" + std::to_string(n)) && !Exists("/tmp/.X" + std::to_string(n) + "-lock")) number = n;
        }
        if (number == 0) return;
        name = ":" + std::to_string(number);
        server = Spawn({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (server > 0 && connection == nullptr && Clock::now() < deadline) {
            connection = XOpenDisplay(name.c_str());
            if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server is starting
        }
        if (connection) XSelectInput(connection, DefaultRootWindow(connection), SubstructureNotifyMask);
    }
    ~PrivateDisplay() {
        if (connection) XCloseDisplay(connection);
        End(server, SIGTERM);
    }

    // Seconds from spawning `arguments` to the first window it maps; negative when none came.
    double TimeToFirstWindow(const std::vector<std::string>& arguments) {
        while (XPending(connection)) {
            XEvent stale;
            XNextEvent(connection, &stale);
        }
        const auto start = Clock::now();
        const pid_t child = Spawn(arguments);
        if (child <= 0) return -1;
        double seconds = -1;
        while (seconds < 0 && Clock::now() - start < kStartLimit) {
            if (!XPending(connection)) {
                pollfd wait{ConnectionNumber(connection), POLLIN, 0};
                ::poll(&wait, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(connection, &event);
            if (event.type == MapNotify) seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        End(child);
        return seconds;
    }

    int number = 0;
    std::string name;
    pid_t server = -1;
    Display* connection = nullptr;
};

PrivateDisplay& TheDisplay() {
    static PrivateDisplay display;
    return display;
}

// Every start is a first start: each gets a world of its own, made and removed outside the
// time measured.
void Measure(benchmark::State& state, const std::vector<std::string>& arguments) {
    PrivateDisplay& display = TheDisplay();
    if (!display.connection) return state.SkipWithError("no Xvfb");
    for (auto _ : state) {
        thalgrim::testing::ScopedWorld world("admin = 1\nuser32.display = " + display.name + "\n");
        const double seconds = display.TimeToFirstWindow(arguments);
        if (seconds < 0) return state.SkipWithError("no window appeared");
        state.SetIterationTime(seconds);
    }
}

// Seven starts, one each: the ratio line compares the medians.
constexpr int kStarts = 7;

void BM_StartToFirstScreen(benchmark::State& state) {
    // THALGRIM_BENCH_PROGRAM names another build of the program (an earlier one, measured in the
    // same minutes as this one); unset, the program of this tree is measured.
    const char* other = std::getenv("THALGRIM_BENCH_PROGRAM");
    Measure(state, {other && *other ? other : THALGRIM_SETUP_EXE});
}
BENCHMARK(BM_StartToFirstScreen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(kStarts);

void BM_StartToFirstScreen_Baseline(benchmark::State& state) {
    if (!Exists("/usr/bin/xlogo")) return state.SkipWithError("no xlogo");
    Measure(state, {"/usr/bin/xlogo", "-display", TheDisplay().name});
}
BENCHMARK(BM_StartToFirstScreen_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kStarts);

}  // namespace

THALGRIM_BENCH_MAIN()
