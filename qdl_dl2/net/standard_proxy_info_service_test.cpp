// The asynchronous proxy information service over a look-up that blocks until the test lets it
// go: completions on the network thread, cancellation after shutdown, and waiting for running
// look-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/async/standard_dispatcher.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/proxy_info.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

// A network that offers only its dispatcher, which a thread of its own runs.
class DispatcherOnlyNetwork final : public Network {
public:
    explicit DispatcherOnlyNetwork(bool withDispatcher) {
        if (!withDispatcher) return;
        m_dispatcher = std::make_shared<StandardDispatcher>();
        m_thread = std::thread([this] {
            m_threadId = std::this_thread::get_id();
            while (m_dispatcher->RunOne()) {
            }
        });
    }
    ~DispatcherOnlyNetwork() override {
        if (!m_dispatcher) return;
        m_dispatcher->Shutdown();
        m_thread.join();
    }
    NetError CreateConnection(std::shared_ptr<NetworkConnection>*, const NetAddress&, const char*) override {
        return NET_ERR_NOT_IMPLEMENTED;
    }
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetAddress&) override {
        return NET_ERR_NOT_IMPLEMENTED;
    }
    Dispatcher* GetDispatcher() override { return m_dispatcher.get(); }
    NetworkResolver* GetResolver() override { return nullptr; }
    TimerService* GetTimerService() override { return nullptr; }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

    std::thread::id ThreadId() const { return m_threadId; }

private:
    std::shared_ptr<StandardDispatcher> m_dispatcher;
    std::thread m_thread;
    std::thread::id m_threadId;
};

// Answers each look-up with one proxy whose port is the call's number, once the gate is open; a
// look-up that honours Cancel ends with FETCH_CANCELED when it comes.
class GatedLookup final : public SyncProxyInfoService {
public:
    explicit GatedLookup(bool honoursCancel = false) : m_honoursCancel(honoursCancel) {}
    FetchError GetProxyInfo(const URL& url, ProxyInfo* out) override {
        std::unique_lock<std::mutex> held(m_lock);
        const uint32_t call = ++m_calls;
        m_changed.notify_all();
        m_changed.wait(held, [this] { return m_open || m_cancelled; });
        out->url = url;
        if (m_cancelled) return FETCH_CANCELED;
        out->proxies.push_back(test_support::Loopback4(call));
        return FETCH_OK;
    }
    void Open() {
        std::lock_guard<std::mutex> held(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool WaitForCalls(uint32_t count) {
        std::unique_lock<std::mutex> held(m_lock);
        return m_changed.wait_for(held, kDeadline, [&] { return m_calls >= count; });
    }
    uint32_t Calls() {
        std::lock_guard<std::mutex> held(m_lock);
        return m_calls;
    }
    void Cancel() override {
        if (!m_honoursCancel) return;
        std::lock_guard<std::mutex> held(m_lock);
        m_cancelled = true;
        m_changed.notify_all();
    }

private:
    const bool m_honoursCancel;
    bool m_cancelled = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_calls = 0;
    bool m_open = false;
};

// What one completion saw.
struct Answer {
    FetchError error = FETCH_ERR_UNKNOWN_ID;
    std::vector<uint32_t> ports;
    std::thread::id thread;
};

template <class F>
using ProxyInfoFn = detail::GetProxyInfoFn<F, ProxyInfo>;

// Starts a look-up whose completion fulfils the returned future.
std::future<Answer> Look(ProxyInfoService& service, const char* url) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = promise->get_future();
    auto callback = [promise](FetchError error, ProxyInfo& info) {
        Answer answer{error, {}, std::this_thread::get_id()};
        for (const NetAddress& address : info.proxies) answer.ports.push_back(address.port);
        promise->set_value(answer);
    };
    ProxyInfoFn<decltype(callback)>* results = nullptr;
    Action done = detail::MakeResultAction<ProxyInfoFn>(std::move(callback), &results);
    ProxyInfoRequest request;
    request.url = URL(url);
    service.GetProxyInfo(request, &results->info, &results->error, std::move(done));
    return future;
}

TEST(StandardProxyInfoService, CreationNeedsANetworkWithADispatcher) {
    auto lookup = std::make_shared<GatedLookup>();
    std::shared_ptr<ProxyInfoService> service;
    EXPECT_EQ(FETCH_ERR_INVALID_ARGUMENT, CreateStandardProxyInfoService(&service, {nullptr, lookup}));
    EXPECT_EQ(service, nullptr);

    DispatcherOnlyNetwork without(false);
    EXPECT_EQ(FETCH_ERR_INVALID_ARGUMENT, CreateStandardProxyInfoService(&service, {&without, lookup}));
    EXPECT_EQ(service, nullptr);

    auto network = std::make_shared<DispatcherOnlyNetwork>(true);
    ASSERT_EQ(FETCH_OK, CreateStandardProxyInfoService(&service, {network.get(), lookup}));
    ASSERT_NE(service, nullptr);
    // Nothing running: returns at once, and so does the destructor's wait.
    service->ShutdownAndWait();
    service.reset();
}

TEST(StandardProxyInfoService, RequestsAfterShutdownAreCanceledOnTheNetworkThreadWithoutALookup) {
    auto network = std::make_shared<DispatcherOnlyNetwork>(true);
    auto lookup = std::make_shared<GatedLookup>();
    std::shared_ptr<ProxyInfoService> service;
    ASSERT_EQ(FETCH_OK, CreateStandardProxyInfoService(&service, {network.get(), lookup}));
    service->Shutdown();
    std::future<Answer> answer = Look(*service, "http://cdn.example/a");
    ASSERT_EQ(std::future_status::ready, answer.wait_for(kDeadline));
    const Answer got = answer.get();
    EXPECT_EQ(FETCH_CANCELED, got.error);
    EXPECT_TRUE(got.ports.empty());
    EXPECT_EQ(network->ThreadId(), got.thread);
    EXPECT_EQ(0u, lookup->Calls());
}

TEST(StandardProxyInfoService, DestroyingTheServiceWaitsForEveryRunningLookup) {
    auto network = std::make_shared<DispatcherOnlyNetwork>(true);
    auto lookup = std::make_shared<GatedLookup>();
    std::shared_ptr<ProxyInfoService> service;
    ASSERT_EQ(FETCH_OK, CreateStandardProxyInfoService(&service, {network.get(), lookup}));
    std::future<Answer> first = Look(*service, "http://cdn.example/a");
    std::future<Answer> second = Look(*service, "https://cdn.example/b");
    ASSERT_TRUE(lookup->WaitForCalls(2));

    std::future<void> destroyed = std::async(std::launch::async, [&service] { service.reset(); });
    // Both look-ups are held at the gate, so the destructor cannot have returned yet.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(50ms));
    EXPECT_EQ(std::future_status::timeout, first.wait_for(0ms));
    lookup->Open();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(kDeadline));

    ASSERT_EQ(std::future_status::ready, first.wait_for(kDeadline));
    ASSERT_EQ(std::future_status::ready, second.wait_for(kDeadline));
    const Answer a = first.get();
    const Answer b = second.get();
    EXPECT_EQ(FETCH_OK, a.error);
    EXPECT_EQ(FETCH_OK, b.error);
    EXPECT_EQ(network->ThreadId(), a.thread);
    EXPECT_EQ(network->ThreadId(), b.thread);
    // Each got its own answer: the two calls were numbered 1 and 2 in whichever order they ran.
    ASSERT_EQ(1u, a.ports.size());
    ASSERT_EQ(1u, b.ports.size());
    EXPECT_EQ(3u, a.ports[0] + b.ports[0]);
}

// A quit destroys the service under look-ups that would never end by themselves: it cancels them
// and they post their answers before it returns.
TEST(StandardProxyInfoService, DestroyingTheServiceCancelsTheRunningLookups) {
    auto network = std::make_shared<DispatcherOnlyNetwork>(true);
    auto lookup = std::make_shared<GatedLookup>(true);
    std::shared_ptr<ProxyInfoService> service;
    ASSERT_EQ(FETCH_OK, CreateStandardProxyInfoService(&service, {network.get(), lookup}));
    std::future<Answer> first = Look(*service, "http://cdn.example/a");
    std::future<Answer> second = Look(*service, "https://cdn.example/b");
    ASSERT_TRUE(lookup->WaitForCalls(2));
    service.reset();  // the gate is never opened
    for (std::future<Answer>* answer : {&first, &second}) {
        ASSERT_EQ(std::future_status::ready, answer->wait_for(kDeadline));
        const Answer got = answer->get();
        EXPECT_EQ(FETCH_CANCELED, got.error);
        EXPECT_TRUE(got.ports.empty());
    }
}

}  // namespace
}  // namespace qdl
