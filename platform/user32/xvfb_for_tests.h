// A private Xvfb for the layer's own tests of what windows and dialogs do on a display.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform::test {

class XvfbServer {
public:
    // A display number nobody answers on (a server of another run on this machine may share the
    // abstract socket namespace without sharing /tmp); -displayfd reports when ours is ready.
    XvfbServer() {
        for (int n = 100 + int(::getpid() % 800), tries = 0; tries < 20 && !running(); ++n, ++tries) {
            std::string candidate = ":" + std::to_string(n);
            if (Display* d = XOpenDisplay(candidate.c_str())) {
                XCloseDisplay(d);
                continue;
            }
            Start(candidate);
        }
    }
    void Start(const std::string& display) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", display, "-displayfd", fd, "-screen", "0", "1280x1024x24",
                                         "+extension", "Composite", "-noreset", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 5000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) {  // this one could not start (the number was taken after all)
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            return;
        }
        pid_ = pid;
        name_ = ":" + number;
    }
    bool running() const { return pid_ > 0 && !name_.empty(); }
    ~XvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace platform::test
