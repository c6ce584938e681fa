// The named-pipe transport of the agent client: one exchange (open, one request, one reply,
// close) against an echoing server thread, beside the same exchange over a bare AF_UNIX
// SOCK_SEQPACKET socket (connect, send, receive, close per exchange; an accepting thread echoes):
// the ratio shows what the pipe layer's naming, peer check and message framing cost.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "bench/bench_common.h"
#include "platform/core/test_world.h"

namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\bench.exchange";
constexpr DWORD kMessage = 256;

// An echo server on its own thread, in a scratch world of its own.
class EchoServer {
public:
    EchoServer() {
        pipe_ = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
        thread_ = std::thread([this] { Serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        HANDLE wake = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
        thread_.join();
        CloseHandle(pipe_);
    }

private:
    void Serve() {
        std::vector<char> buffer(65536);
        while (!stop_ && ConnectNamedPipe(pipe_, nullptr)) {
            DWORD got = 0, put = 0;
            while (ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
                   WriteFile(pipe_, buffer.data(), got, &put, nullptr)) {
            }
            DisconnectNamedPipe(pipe_);
        }
    }
    platform::test::ScratchWorld world_;
    HANDLE pipe_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PipeExchange(benchmark::State& state) {
    EchoServer server;
    std::string request(kMessage, 'r');
    std::vector<char> reply(16384);
    for (auto _ : state) {
        HANDLE pipe = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE, put = 0, got = 0;
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        WriteFile(pipe, request.data(), kMessage, &put, nullptr);
        if (!ReadFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &got, nullptr) || got != kMessage) {
            state.SkipWithError("exchange failed");
        }
        CloseHandle(pipe);
    }
}
BENCHMARK(BM_PipeExchange);

// An echo server on a bare socket in the abstract namespace: accepts, echoes until the client
// closes, accepts the next.
class SocketEchoServer {
public:
    SocketEchoServer() {
        std::snprintf(address_.sun_path + 1, sizeof address_.sun_path - 1, "thalgrim-bench-exchange-%d", int(::getpid()));
        address_.sun_family = AF_UNIX;
        length_ = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address_.sun_path + 1));
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), length_) != 0 ||
            ::listen(listener_, 8) != 0) {
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~SocketEchoServer() {
        if (thread_.joinable()) {
            ::shutdown(listener_, SHUT_RDWR);  // ends a blocked accept
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
    }
    bool Ready() const { return thread_.joinable(); }

    // One exchange as a client makes it: connect, send, receive the echo, close.
    bool Exchange(const void* data, size_t size, void* reply) const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), length_) == 0 &&
                  ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) &&
                  ::recv(fd, reply, size, 0) == static_cast<ssize_t>(size);
        if (fd >= 0) ::close(fd);
        return ok;
    }

private:
    void Serve() {
        std::vector<char> buffer(65536);
        for (;;) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            for (;;) {
                const ssize_t got = ::recv(peer, buffer.data(), buffer.size(), 0);
                if (got <= 0 || ::send(peer, buffer.data(), size_t(got), MSG_NOSIGNAL) != got) break;
            }
            ::close(peer);
        }
    }
    sockaddr_un address_{};
    socklen_t length_ = 0;
    int listener_ = -1;
    std::thread thread_;
};

void BM_PipeExchange_Baseline(benchmark::State& state) {
    SocketEchoServer server;
    if (!server.Ready()) return state.SkipWithError("no socket server");
    std::string request(kMessage, 'r');
    std::vector<char> reply(kMessage);
    for (auto _ : state) {
        if (!server.Exchange(request.data(), kMessage, reply.data())) state.SkipWithError("exchange failed");
    }
}
BENCHMARK(BM_PipeExchange_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
