// The script evaluator process: the parent's side (start, feed, wait with a deadline, kill) and
// the child's (read the request, limit itself, run pacparser, answer). Both sides speak over one
// stream socket: the request is three length-prefixed texts (script, URL, host), the reply one
// kind byte ('A' answer, 'F' failure) and its text up to the end of the stream.
#include "platform/winhttp/script_evaluator.h"
#include "platform/core/spawn_signals.h"

#include <pacparser.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::winhttp {

namespace {

// Names the evaluator's parent in the child's environment; nothing else is passed on, so the
// child belongs to no world and shows in no world's process list.
constexpr char kEvaluatorVariable[] = "PLATFORM_PROXY_SCRIPT_EVALUATOR";
// The largest request an evaluator reads: a script of at most 1 MiB, the world's resolver
// functions with its hosts table, the URL and the host.
constexpr size_t kMaxRequestBytes = 8u * 1024 * 1024;

void PutText(std::string& out, const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    out += text;
}

bool TakeText(const std::string& in, size_t& at, std::string& text) {
    if (in.size() - at < 4) return false;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    if (length > in.size() - at) return false;
    text = in.substr(at, length);
    at += length;
    return true;
}

// ---- The child ----

std::string g_engineMessages;

int CaptureEngineMessage(const char* format, va_list arguments) {
    char line[1024];
    const int written = std::vsnprintf(line, sizeof line, format, arguments);
    if (written > 0 && g_engineMessages.size() < 4096) g_engineMessages += line;
    return written;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += static_cast<size_t>(wrote);
    }
    return true;
}

// The private writable memory mapped now (VmData), in bytes; 0 when unknown.
size_t DataInUse() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    unsigned long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "VmData: %lu kB", &kib) == 1;
    std::fclose(status);
    return found ? kib * 1024 : 0;
}

void LimitThisEvaluator() {
    // The CPU limit ends a looping script even if the parent is gone before it can kill it.
    const rlim_t seconds = kScriptTimeLimitMs / 1000 + 2;
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    // The data limit counts what the evaluator maps from here on (the heap and every private
    // writable mapping), whatever the program's image reserved before.
    const size_t inUse = DataInUse();
    if (inUse != 0) {
        const rlimit memory{inUse + kScriptMemoryLimitBytes, inUse + kScriptMemoryLimitBytes};
        ::setrlimit(RLIMIT_DATA, &memory);
    }
}

[[noreturn]] void Evaluate(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    std::string request;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ::_exit(1);
        if (got == 0) break;
        if (request.size() + static_cast<size_t>(got) > kMaxRequestBytes) ::_exit(1);
        request.append(buffer, static_cast<size_t>(got));
    }
    std::string script, url, host;
    size_t at = 0;
    if (!TakeText(request, at, script) || !TakeText(request, at, url) || !TakeText(request, at, host)) ::_exit(1);
    request.clear();
    request.shrink_to_fit();
    LimitThisEvaluator();
    pacparser_set_error_printer(CaptureEngineMessage);
    std::string reply;
    if (!pacparser_init()) {
        reply = "Fthe script engine did not start";
    } else if (script.find('\0') != std::string::npos) {
        reply = "Fthe script holds a NUL character";
    } else if (!pacparser_parse_pac_string(script.c_str())) {
        reply = "Fthe script does not compile: " + g_engineMessages;
    } else if (const char* found = pacparser_find_proxy(url.c_str(), host.c_str())) {
        reply = std::string("A") + found;
    } else {
        reply = "FFindProxyForURL failed: " + g_engineMessages;
    }
    WriteAll(STDOUT_FILENO, reply);
    ::_exit(0);
}

// Runs before the program's own start-up: an evaluator does its one evaluation and ends.
__attribute__((constructor(101))) void RunAsEvaluatorWhenAsked() {
    const char* parent = std::getenv(kEvaluatorVariable);
    if (!parent) return;
    Evaluate(static_cast<pid_t>(std::strtol(parent, nullptr, 10)));
}

// ---- The parent ----

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Ends the child and reaps it: it is never left running or unreaped.
void EndChild(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool StartEvaluator(int childSocket, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSocket, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childSocket, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    platform::ResetChildSignals(&attributes);
    std::string marker = std::string(kEvaluatorVariable) + "=" + std::to_string(::getpid());
    char name[] = "proxy-script-evaluator";
    char* argv[] = {name, nullptr};
    char* envp[] = {marker.data(), nullptr};
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0;
}

}  // namespace

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cancellation::~Cancellation() {
    if (fd_ >= 0) ::close(fd_);
}

Evaluation EvaluateInChild(const std::string& script, const std::string& url, const std::string& host,
                           const Cancellation& cancellation, std::string& answer, std::string& reason) {
    answer.clear();
    reason.clear();
    if (cancellation.Cancelled()) return Evaluation::Cancelled;
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        reason = std::string("no evaluator: ") + std::strerror(errno);
        return Evaluation::Abandoned;
    }
    pid_t pid = 0;
    const bool started = StartEvaluator(sockets[1], pid);
    ::close(sockets[1]);
    if (!started) {
        ::close(sockets[0]);
        reason = "the script evaluator did not start";
        return Evaluation::Abandoned;
    }
    const int pidfd = PidfdOpen(pid);
    const int own = sockets[0];
    ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
    std::string request;
    PutText(request, script);
    PutText(request, url);
    PutText(request, host);
    size_t sent = 0;
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScriptTimeLimitMs);
    Evaluation outcome = Evaluation::Abandoned;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome = Evaluation::TimedOut;
            break;
        }
        pollfd fds[2] = {{own, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0},
                         {cancellation.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) break;
        if (cancellation.Cancelled()) {
            outcome = Evaluation::Cancelled;
            break;
        }
        if (ready <= 0) continue;
        if ((fds[0].revents & POLLOUT) && sent < request.size()) {
            const ssize_t wrote = ::send(own, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0) sent += static_cast<size_t>(wrote);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) break;
            if (sent == request.size()) ::shutdown(own, SHUT_WR);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t got = ::recv(own, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                ended = true;
            } else if (got > 0) {
                if (reply.size() + static_cast<size_t>(got) > kMaxEvaluatorReplyBytes) break;
                reply.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    ::close(own);
    EndChild(pid, pidfd);
    if (ended && !reply.empty() && reply[0] == 'A') {
        answer = reply.substr(1);
        return Evaluation::Answered;
    }
    if (ended && !reply.empty() && reply[0] == 'F') {
        reason = reply.substr(1);
        // The engine's messages come as lines: one line of text here.
        for (char& c : reason) c = c == '\n' || c == '\r' ? ' ' : c;
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        return Evaluation::Failed;
    }
    switch (outcome) {
        case Evaluation::TimedOut:
            reason = "the script ran longer than " + std::to_string(kScriptTimeLimitMs) + " ms";
            break;
        case Evaluation::Cancelled:
            reason = "the session was closed";
            break;
        default:
            outcome = Evaluation::Abandoned;
            reason = "the script evaluator ended without an answer (its memory limit is " +
                     std::to_string(kScriptMemoryLimitBytes / (1024 * 1024)) + " MiB)";
            break;
    }
    return outcome;
}

}  // namespace platform::winhttp
