// The named-pipe transport of the agent client: one exchange (open, one request, one reply,
// close) against an echoing server thread, beside a round trip over a raw AF_UNIX socket pair
// (already connected: the ratio shows what open, the peer check and message framing cost).
#include <atomic>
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

void BM_PipeExchange_Baseline(benchmark::State& state) {
    platform::RawSocketPairEcho pair;
    std::string request(kMessage, 'r');
    std::vector<char> reply(kMessage);
    for (auto _ : state) {
        if (!pair.RoundTrip(request.data(), kMessage, reply.data())) state.SkipWithError("round trip failed");
    }
}
BENCHMARK(BM_PipeExchange_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
