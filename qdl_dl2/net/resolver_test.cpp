// The name resolver over the world's hosts table: results, failures, and cancellation order.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/world.h"
#include "platform/ws2_32/host_socket.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/async/action_results.h"
#include "qdl_dl2/async/standard_dispatcher.h"
#include "qdl_dl2/net/resolver.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace qdl {
namespace {

using test_support::DiagRecorder;

// The result owns its characters, so it outlives the local buffer.
std::string Text(const NetAddress& address) {
    char buffer[kNetAddressTextSize];
    return FormatNetAddress(address, buffer, sizeof buffer);
}

std::vector<std::string> Texts(const ResolvedAddressList& list) {
    std::vector<std::string> out;
    for (const ResolvedAddress& entry : list) out.push_back(Text(entry.address));
    return out;
}

// Without a family the request carries NET_ADDR_NONE, which ResolveNow turns into an IPv4 look-up.
ResolveRequest Request(const char* host, const char* service, NetAddressFamily family = NET_ADDR_NONE) {
    ResolveRequest request;
    request.family = family;
    request.host = host;
    request.service = service;
    return request;
}

TEST(Resolver, NamesComeFromTheHostsTableInItsOrder) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::AddHostName("two.test", "127.0.0.2");
    // Two addresses under one name show that ResolveNow keeps the order and drops neither; the
    // port in each expected text comes from the request's service.
    thalgrim::testing::AddHostName("two.test", "127.0.0.3");
    thalgrim::testing::AddHostName("six.test", "::1");
    ResolvedAddressList list;
    ASSERT_EQ(NET_OK, SimpleNetworkResolver::ResolveNow(Request("localhost", "8080"), &list));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:8080"}, Texts(list));
    ASSERT_EQ(NET_OK, SimpleNetworkResolver::ResolveNow(Request("two.test", "80", NET_ADDR_INET4), &list));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2:80", "127.0.0.3:80"}), Texts(list));
    ASSERT_EQ(NET_OK, SimpleNetworkResolver::ResolveNow(Request("six.test", "443", NET_ADDR_INET6), &list));
    EXPECT_EQ(std::vector<std::string>{"[::1]:443"}, Texts(list));
}

TEST(Resolver, UnknownNamesAndMissingFamiliesFailAtOnceAndAreLogged) {
    thalgrim::testing::ScopedWorld world;
    thalgrim::testing::AddHostName("six.test", "::1");
    DiagRecorder recorder;
    // Starts with two entries, so the empty list checked below proves that ResolveNow clears its
    // output even when the look-up fails.
    ResolvedAddressList list(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NET_ERR_FAILURE, SimpleNetworkResolver::ResolveNow(Request("patch.invalid", "80"), &list));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(list.empty());
    // The bracketed number is the error code that ResolveNow reads from WSAGetLastError after the
    // failure.
    EXPECT_EQ(1u, recorder.Count("error resolving network address 'patch.invalid': [11001] "));
    EXPECT_EQ("Resolver", recorder.records.back().channel);
    // No IPv4 address: the default family is IPv4 only.
    EXPECT_EQ(NET_ERR_FAILURE, SimpleNetworkResolver::ResolveNow(Request("six.test", "80"), &list));
    // The host is known here; the unknown service name alone makes the look-up fail.
    EXPECT_EQ(NET_ERR_FAILURE, SimpleNetworkResolver::ResolveNow(Request("localhost", "no-such-service"), &list));
    // A name from outside is logged with its control bytes escaped.
    EXPECT_EQ(NET_ERR_FAILURE, SimpleNetworkResolver::ResolveNow(Request("evil\r\nname\x01", "80"), &list));
    // The doubled backslashes in the literal stand for single ones in the log, so the record holds
    // the visible text \r\n and \x01 in place of the control bytes.
    EXPECT_EQ(1u, recorder.Count("'evil\\r\\nname\\x01'"));
}

// The network side: a dispatcher the test thread runs, and the completions it has seen.
struct NetworkSide {
    // This is the strong reference that keeps the dispatcher alive, as the resolver holds only a
    // weak one. Completions run when the test calls RunOne, so `done` is filled on the test's own
    // thread and needs no lock.
    std::shared_ptr<StandardDispatcher> dispatcher = std::make_shared<StandardDispatcher>();
    std::shared_ptr<NetworkResolver> resolver;
    struct Done {
        std::string tag;
        NetError error;
        std::vector<std::string> addresses;
    };
    std::vector<Done> done;

    NetworkSide() {
        EXPECT_EQ(NET_OK, CreateSimpleNetworkResolver(&resolver));
        // Has to come before the first Resolve, which takes its copy of the dispatcher reference
        // at the time of the call.
        resolver->SetDispatcher(dispatcher);
    }

    // The address list and the error live inside the action's block, which keeps them valid until
    // the completion has run. The addresses are copied out as text because the block does not last
    // beyond that. The lambda captures `this`, so the NetworkSide must still exist when a
    // completion runs.
    void Resolve(const std::string& tag, const ResolveRequest& request) {
        detail::ResolveFn<std::function<void(NetError, ResolvedAddressList&)>, ResolvedAddressList>* results = nullptr;
        Action action = MakeAction(
            detail::ResolveFn<std::function<void(NetError, ResolvedAddressList&)>, ResolvedAddressList>{
                .fn = [this, tag](NetError error, ResolvedAddressList& list) { done.push_back({tag, error, Texts(list)}); }},
            &results);
        resolver->Resolve(request, &results->addresses, &results->error, std::move(action));
    }
};

TEST(Resolver, CompletionsRunOnTheNetworkDispatcher) {
    thalgrim::testing::ScopedWorld world;
    NetworkSide side;
    side.Resolve("a", Request("localhost", "8080"));
    side.Resolve("b", Request("nothing.invalid", "80"));
    // One worker serves the requests in the order they were made, so "a" completes before "b"
    // although they are independent.
    ASSERT_TRUE(side.dispatcher->RunOne());
    ASSERT_TRUE(side.dispatcher->RunOne());
    ASSERT_EQ(2u, side.done.size());
    EXPECT_EQ("a", side.done[0].tag);
    EXPECT_EQ(NET_OK, side.done[0].error);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:8080"}, side.done[0].addresses);
    EXPECT_EQ(NET_ERR_FAILURE, side.done[1].error);
}

TEST(Resolver, ShutdownCancelsTheQueuedRequestsBeforeTheSlowOneEnds) {
    thalgrim::testing::ScopedWorld world;
    NetworkSide side;
    platform::world::Set("net.resolve_delay_ms", "300");
    const uint64_t before = platform::sock::LookUpsBegun();
    side.Resolve("slow", Request("localhost", "80"));
    // The slow look-up must already be running before the shutdown; still in the queue, it would
    // be cancelled with the others. The 300 ms delay leaves time to queue three more and shut down
    // while it runs.
    ASSERT_TRUE(platform::sock::WaitForLookUpsBegun(before + 1, 10000));
    for (const char* tag : {"q1", "q2", "q3"}) side.Resolve(tag, Request("localhost", "81"));
    side.resolver->Shutdown();
    // Four completions are due: three from queued blocks destroyed unrun, which report
    // NET_CANCELED, and one from the look-up in progress, which finishes normally. The cancelled
    // ones arrive first, in queue order.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(side.dispatcher->RunOne());
    platform::world::Set("net.resolve_delay_ms", "");
    ASSERT_EQ(4u, side.done.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string("q") + char('1' + i), side.done[i].tag);
        EXPECT_EQ(NET_CANCELED, side.done[i].error);
    }
    EXPECT_EQ("slow", side.done[3].tag);
    EXPECT_EQ(NET_OK, side.done[3].error);
    // Only the slow request added to the count, so the cancelled ones never reached the system's
    // look-up.
    EXPECT_EQ(before + 1, platform::sock::LookUpsBegun());

    // After the shutdown a request is cancelled at once.
    side.Resolve("late", Request("localhost", "80"));
    // The worker refuses the block, and dropping it posts the cancellation to the network
    // dispatcher. The answer thus still arrives through RunOne and not inside Resolve.
    ASSERT_TRUE(side.dispatcher->RunOne());
    EXPECT_EQ(NET_CANCELED, side.done.back().error);
}

TEST(Resolver, ACompletionForADispatcherThatIsGoneIsDroppedUnrun) {
    thalgrim::testing::ScopedWorld world;
    auto side = std::make_unique<NetworkSide>();
    std::weak_ptr<StandardDispatcher> gone = side->dispatcher;
    std::shared_ptr<NetworkResolver> resolver = side->resolver;
    // Drops the last strong reference, so the weak one that the resolver holds can no longer be
    // locked when the request completes.
    side->dispatcher.reset();
    EXPECT_TRUE(gone.expired());
    side->Resolve("lost", Request("localhost", "80"));
    // Waits for the worker before looking at `done`; checked earlier, the list could be empty
    // merely because the request was still pending.
    resolver->ShutdownAndWait();
    EXPECT_TRUE(side->done.empty());
}

}  // namespace
}  // namespace qdl
