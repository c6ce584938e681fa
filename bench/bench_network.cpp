// The network loop against plain sockets: 1 MiB over a loopback connection in 64 KiB sends and
// receives, once through the loop's asynchronous operations (the sending and the receiving
// connection both on the network thread), once through a blocking Winsock loop on one thread
// (send a piece, receive it, repeat). A second pair measures one posted action's round trip
// through the network thread against a std::function call.
#include <winsock2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "qdl_dl2/net/standard_network.h"

namespace {

constexpr size_t kTransfer = 1 << 20;
constexpr size_t kPiece = 64 << 10;

qdl::NetAddress Loopback(uint32_t port) {
    qdl::NetAddress address;
    address.family = qdl::NET_ADDR_INET4;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    return address;
}

// A network with its own thread and a connected pair made on it.
struct LoopPair {
    std::shared_ptr<qdl::Network> network;
    std::thread thread;
    std::shared_ptr<qdl::NetworkAcceptor> acceptor;
    std::shared_ptr<qdl::NetworkConnection> client, server;
    std::vector<char> data = std::vector<char>(kTransfer, 'x'), sink = std::vector<char>(kPiece);

    LoopPair() {
        qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{});
        qdl::Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        std::promise<void> ready;
        qdl::NetError acceptResult, connectResult;
        int done = 0;
        On([&] {
            network->CreateAcceptor(&acceptor, Loopback(0));
            auto step = [&] {
                if (++done == 2) ready.set_value();
            };
            acceptor->Accept(&server, &acceptResult, qdl::MakeAction(step));
            network->CreateConnection(&client, acceptor->LocalAddress(), "localhost");
            client->Connect(&connectResult, qdl::MakeAction(step));
        });
        ready.get_future().wait();
    }
    ~LoopPair() {
        network->ShutdownAndWait();
        thread.join();
    }
    void On(std::function<void()> f) { network->GetDispatcher()->Post(qdl::MakeAction(std::move(f))); }

    // Sends kTransfer bytes from client to server; returns when the server has them all.
    void Transfer() {
        std::promise<void> received;
        size_t sent = 0, got = 0, sendLength = 0, recvLength = 0;
        qdl::NetError sendResult, recvResult;
        std::function<void()> sendNext, recvNext;
        sendNext = [&] {
            if (sent == kTransfer) return;
            sendLength = std::min(kPiece, kTransfer - sent);
            client->Send(data.data() + sent, &sendLength, &sendResult, qdl::MakeAction([&] {
                             sent += sendLength;
                             sendNext();
                         }));
        };
        recvNext = [&] {
            recvLength = sink.size();
            server->Recv(sink.data(), &recvLength, &recvResult, qdl::MakeAction([&] {
                             got += recvLength;
                             if (got >= kTransfer || recvResult != qdl::NET_OK || recvLength == 0) {
                                 received.set_value();
                                 return;
                             }
                             recvNext();
                         }));
        };
        On([&] {
            sendNext();
            recvNext();
        });
        received.get_future().wait();
    }
};

void BM_LoopbackTransfer(benchmark::State& state) {
    LoopPair pair;
    for (auto _ : state) pair.Transfer();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_LoopbackTransfer)->UseRealTime();

void BM_LoopbackTransfer_Baseline(benchmark::State& state) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_addr.S_un.S_addr = htonl(0x7f000001);
    bind(listener, reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    listen(listener, 1);
    int length = sizeof address;
    getsockname(listener, reinterpret_cast<SOCKADDR*>(&address), &length);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    SOCKET server = accept(listener, nullptr, nullptr);
    std::vector<char> data(kTransfer, 'x'), sink(kPiece);
    for (auto _ : state) {
        for (size_t at = 0; at < kTransfer; at += kPiece) {
            int sent = 0;
            while (sent < static_cast<int>(kPiece)) sent += send(client, data.data() + at + sent, static_cast<int>(kPiece) - sent, 0);
            int got = 0;
            while (got < static_cast<int>(kPiece)) got += recv(server, sink.data(), static_cast<int>(kPiece) - got, 0);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    closesocket(client);
    closesocket(server);
    closesocket(listener);
}
BENCHMARK(BM_LoopbackTransfer_Baseline)->UseRealTime();

// One action posted from this thread, run on the network thread, answered through a promise.
void BM_PostedAction(benchmark::State& state) {
    LoopPair pair;
    for (auto _ : state) {
        std::promise<void> ran;
        pair.network->GetDispatcher()->Post(qdl::MakeAction([&] { ran.set_value(); }));
        ran.get_future().wait();
    }
}
BENCHMARK(BM_PostedAction)->UseRealTime();

// The same hand-over through a plain thread that waits on a condition variable for each call.
void BM_PostedAction_Baseline(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> work;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || work; });
            if (stop) return;
            std::function<void()> f = std::move(work);
            work = nullptr;
            lock.unlock();
            f();
            lock.lock();
        }
    });
    for (auto _ : state) {
        std::promise<void> ran;
        {
            std::lock_guard<std::mutex> lock(mutex);
            work = [&] { ran.set_value(); };
        }
        changed.notify_one();
        ran.get_future().wait();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_one();
    worker.join();
}
BENCHMARK(BM_PostedAction_Baseline)->UseRealTime();

}  // namespace

THALGRIM_BENCH_MAIN()
