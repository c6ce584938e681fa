// The socket layer and the select poll set over loopback sockets.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/select_poll_set.h"
#include "qdl_dl2/net/socket_network.h"
#include "testing/world_environment.h"

THALGRIM_TEST_WORLD("");

namespace qdl {
namespace {

using test_support::DiagRecorder;

using test_support::Loopback4;

// A connected pair through the socket layer: a listener on 127.0.0.1:0, a client and the accepted
// end, all non-blocking.
struct Pair {
    std::shared_ptr<StandardSocketNetwork> net = std::make_shared<StandardSocketNetwork>();
    NetSocket listener = NET_INVALID_SOCKET, client = NET_INVALID_SOCKET, server = NET_INVALID_SOCKET;
    NetAddress bound;

    // Uses EXPECT throughout because ASSERT returns from the function, which a constructor does
    // not allow. A failed step is therefore reported and the later ones still run.
    Pair() {
        EXPECT_EQ(NET_OK, net->Socket(&listener, NET_ADDR_INET4));
        EXPECT_EQ(NET_OK, net->Bind(listener, Loopback4(0)));
        EXPECT_EQ(NET_OK, net->Listen(listener));
        EXPECT_EQ(NET_OK, net->GetSockName(listener, &bound));
        // Binding to port 0 made the system choose a port; the client needs the real number to
        // connect.
        EXPECT_NE(0u, bound.port);
        EXPECT_EQ(NET_OK, net->Socket(&client, NET_ADDR_INET4));
        EXPECT_EQ(NET_OK, net->SetBlocking(client, false));
        const NetError connect = net->Connect(client, bound);
        // Both answers are right for a non-blocking connect over loopback, depending on whether it
        // finishes within the call.
        EXPECT_TRUE(connect == NET_OK || connect == NET_ERR_IN_PROGRESS) << NetErrorName(connect);
        NetAddress peer;
        // Accept has to wait here, as the connection may still be on its way. The listener stays
        // blocking afterwards, so a test that wants a would-block Accept must switch it first.
        EXPECT_EQ(NET_OK, net->SetBlocking(listener, true));
        EXPECT_EQ(NET_OK, net->Accept(listener, &server, &peer));
        EXPECT_EQ(NET_ADDR_INET4, peer.family);
        EXPECT_EQ(NET_OK, net->SetBlocking(server, false));
    }
    // Handles that were never opened are still NET_INVALID_SOCKET and are skipped, so a half-built
    // pair adds no failed closes to the log.
    ~Pair() {
        for (NetSocket s : {listener, client, server}) {
            if (s != NET_INVALID_SOCKET) net->Close(s);
        }
    }
};

// Runs the text through a real formatter whose only conversion is the %s that AppendSystemError
// fills.
std::string SystemErrorText(int code) {
    char buffer[256];
    Diag::Formatter formatter(nullptr, "%s", buffer, sizeof buffer, Diag::LEVEL_ERROR, "Test");
    Diag::AppendSystemError(formatter, code);
    formatter.Finish();
    return formatter.Text();
}

TEST(SocketLayer, SystemErrorsReadAsTextThenCode) {
    // The system text ends with its own line break, which stays between the text and the code.
    EXPECT_EQ("Connection refused.\r\n [10061]", SystemErrorText(WSAECONNREFUSED));
    // The system has no text for this code, so only the space and the bracketed number remain.
    EXPECT_EQ(" [424242]", SystemErrorText(424242));
}

TEST(SocketLayer, AFamilyOtherThanIpIsRefusedWithoutALogOrASystemCall) {
    DiagRecorder recorder;
    StandardSocketNetwork net;
    // Every socket() would fail: none may be made.
    platform::faults::Arm("socket", 0, WSAEMFILE);
    // Starts at a value that is neither valid nor NET_INVALID_SOCKET, to show that a refused call
    // still overwrites it.
    NetSocket s = 7;
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, net.Socket(&s, NET_ADDR_NONE));
    EXPECT_EQ(NET_INVALID_SOCKET, s);
    EXPECT_TRUE(recorder.records.empty());
    // A supported family does reach the system call and meets the armed error, which proves that
    // the quiet refusal above was not just an inactive fault.
    EXPECT_EQ(NET_ERR_INSUFFICIENT_CAPACITY, net.Socket(&s, NET_ADDR_INET6));
    // Cleared before the ASSERT below, which could leave the test early with the fault still
    // armed.
    platform::faults::Clear();
    ASSERT_EQ(1u, recorder.records.size());
    EXPECT_EQ("Downloader", recorder.records[0].channel);
    EXPECT_EQ(1u, recorder.Count("error creating socket for address family NET_ADDR_INET6: "));
}

TEST(SocketLayer, InProgressAndWouldBlockAreStatusesNotLogged) {
    DiagRecorder recorder;
    Pair pair;
    char buffer[8];
    size_t length = sizeof buffer;
    EXPECT_EQ(NET_ERR_WOULD_BLOCK, pair.net->Recv(pair.client, buffer, &length));
    // The room passed in must survive a would-block answer, so the caller can retry with the same
    // variable.
    EXPECT_EQ(sizeof buffer, length);
    NetSocket none = 5;
    NetAddress peer;
    EXPECT_EQ(NET_OK, pair.net->SetBlocking(pair.listener, false));
    EXPECT_EQ(NET_ERR_WOULD_BLOCK, pair.net->Accept(pair.listener, &none, &peer));
    // Still the value from before the call: a failed Accept stores nothing.
    EXPECT_EQ(5u, none);
    // The text of record 0 is evaluated only if the expectation fails, that is, when there is a
    // record to show.
    EXPECT_TRUE(recorder.records.empty()) << recorder.records[0].text;
}

TEST(SocketLayer, TransfersAndSeesThePeersClose) {
    Pair pair;
    size_t length = 5;
    ASSERT_EQ(NET_OK, pair.net->Send(pair.server, "hello", &length));
    EXPECT_EQ(5u, length);
    // Blocking, so that Recv waits for the bytes and for the close instead of racing the loopback
    // delivery.
    ASSERT_EQ(NET_OK, pair.net->SetBlocking(pair.client, true));
    char buffer[16] = {};
    length = sizeof buffer;
    ASSERT_EQ(NET_OK, pair.net->Recv(pair.client, buffer, &length));
    EXPECT_EQ("hello", std::string(buffer, length));
    // Mode 1 ends only the server's sending side; the client sees that as a successful receive of
    // 0 bytes.
    ASSERT_EQ(NET_OK, pair.net->Shutdown(pair.server, 1));
    length = sizeof buffer;
    EXPECT_EQ(NET_OK, pair.net->Recv(pair.client, buffer, &length));
    EXPECT_EQ(0u, length);
    // An orderly close by the peer is not an error, so nothing is pending on the socket.
    EXPECT_EQ(NET_OK, pair.net->GetError(pair.client));
    // One past the highest mode, refused before the system is asked.
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, pair.net->Shutdown(pair.client, 3));
}

TEST(SocketLayer, FailuresAreLoggedAndMapped) {
    DiagRecorder recorder;
    StandardSocketNetwork net;
    const NetSocket bad = 987654;
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, net.Close(bad));
    EXPECT_EQ(1u, recorder.Count("error closing socket decriptor 987654: "));
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, net.SetBlocking(bad, false));
    EXPECT_EQ(1u, recorder.Count("error setting socket blocking flag: "));
    // SetBlocking logs to its own channel, unlike the Close before it.
    EXPECT_EQ("Network", recorder.records.back().channel);

    // A connect to a port nobody listens on, blocking: refused at once.
    NetSocket s;
    ASSERT_EQ(NET_OK, net.Socket(&s, NET_ADDR_INET4));
    // The probe borrows a free port from the system and gives it back, which yields a port number
    // that has no listener.
    NetSocket probe;
    ASSERT_EQ(NET_OK, net.Socket(&probe, NET_ADDR_INET4));
    ASSERT_EQ(NET_OK, net.Bind(probe, Loopback4(0)));
    NetAddress closed;
    ASSERT_EQ(NET_OK, net.GetSockName(probe, &closed));
    net.Close(probe);
    EXPECT_EQ(NET_ERR_CONNECTION_REFUSED, net.Connect(s, closed));
    EXPECT_EQ(1u, recorder.Count("error connecting socket descriptor"));
    net.Close(s);

    // Binding a port in use.
    Pair pair;
    ASSERT_EQ(NET_OK, net.Socket(&s, NET_ADDR_INET4));
    // The pair's listener still holds this address, so the second bind collides with it.
    EXPECT_EQ(NET_ERR_INSUFFICIENT_CAPACITY, net.Bind(s, pair.bound));
    char text[kNetAddressTextSize];
    // The address in the log must read exactly as FormatNetAddress writes it, followed by the
    // system text.
    EXPECT_EQ(1u, recorder.Count(std::string("to address ") + FormatNetAddress(pair.bound, text, sizeof text) + ": "));
    net.Close(s);
}

TEST(SocketLayer, ABackgroundConnectToAClosedPortReportsRefused) {
    DiagRecorder recorder;
    auto net = std::make_shared<StandardSocketNetwork>();
    NetSocket probe, s;
    ASSERT_EQ(NET_OK, net->Socket(&probe, NET_ADDR_INET4));
    ASSERT_EQ(NET_OK, net->Bind(probe, Loopback4(0)));
    NetAddress closed;
    ASSERT_EQ(NET_OK, net->GetSockName(probe, &closed));
    net->Close(probe);
    ASSERT_EQ(NET_OK, net->Socket(&s, NET_ADDR_INET4));
    ASSERT_EQ(NET_OK, net->SetBlocking(s, false));
    const NetError started = net->Connect(s, closed);
    // The system may refuse within the call or later. Both paths must end in
    // NET_ERR_CONNECTION_REFUSED, the late one through GetError.
    if (started == NET_ERR_IN_PROGRESS) {
        EXPECT_TRUE(recorder.records.empty());
        vmr::intrusive_ptr<SocketPollSet> set;
        ASSERT_EQ(NET_OK, net->CreatePollSet(&set));
        set->AddInterest(s, NET_POLL_WRITABLE);
        const PollEvent* events;
        size_t count;
        // An upper limit only: a wait that is never answered fails the test after ten seconds
        // instead of hanging it.
        const int64_t tenSeconds = 10'000'000'000;
        ASSERT_EQ(NET_OK, set->Poll(&events, &count, &tenSeconds));
        ASSERT_EQ(1u, count);
        EXPECT_EQ(NET_ERR_CONNECTION_REFUSED, net->GetError(s));
    } else {
        EXPECT_EQ(NET_ERR_CONNECTION_REFUSED, started);
    }
    net->Close(s);
}

// ---- the poll set -----------------------------------------------------------------------------

vmr::intrusive_ptr<SocketPollSet> NewPollSet() {
    StandardSocketNetwork net;
    vmr::intrusive_ptr<SocketPollSet> set;
    EXPECT_EQ(NET_OK, net.CreatePollSet(&set));
    return set;
}

TEST(SelectPollSet, InterestBitsCombineAndClear) {
    vmr::intrusive_ptr<SocketPollSet> set = NewPollSet();
    Pair pair;
    const NetSocket s = pair.client;
    // The bits go 1, then 1 | 2 = 3, stay 3 after adding 0 and removing 4, and end as 2 once 1 is
    // removed.
    EXPECT_EQ(NET_OK, set->AddInterest(s, 1));
    EXPECT_EQ(NET_OK, set->AddInterest(s, 2));
    EXPECT_EQ(NET_OK, set->AddInterest(s, 0));
    EXPECT_EQ(NET_OK, set->RemoveInterest(s, 4));  // not among its bits: unchanged
    EXPECT_EQ(NET_OK, set->RemoveInterest(s, 1));
    // Bits 2 are left: the socket is writable, never readable.
    const PollEvent* events;
    size_t count;
    const int64_t zero = 0;
    ASSERT_EQ(NET_OK, set->Poll(&events, &count, &zero));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(s, events[0].socket);
    EXPECT_EQ(NET_POLL_WRITABLE, events[0].events);
    EXPECT_EQ(NET_OK, set->RemoveInterest(s, 2));
    // Removing the last bit dropped the whole entry, so the same call now finds no socket.
    EXPECT_EQ(NET_ERR_NOT_FOUND, set->RemoveInterest(s, 2));
    // Zero bits succeed even for a socket that is not listed, because they are tested before the
    // search.
    EXPECT_EQ(NET_OK, set->RemoveInterest(s, 0));
    // With no interests left, the set still polls without an error, since the wake socket remains
    // in the read set.
    ASSERT_EQ(NET_OK, set->Poll(&events, &count, &zero));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, events);
}

TEST(SelectPollSet, ResultsComeInInterestOrder) {
    vmr::intrusive_ptr<SocketPollSet> set = NewPollSet();
    Pair a, b;
    // Added highest descriptor first.
    std::vector<NetSocket> sockets = {a.client, a.server, b.client, b.server};
    // Sorting through reverse iterators gives descending order, so results in ascending descriptor
    // order would fail the comparison below.
    std::sort(sockets.rbegin(), sockets.rend());
    for (NetSocket s : sockets) set->AddInterest(s, NET_POLL_WRITABLE);
    const PollEvent* events;
    size_t count;
    const int64_t zero = 0;
    // Idle connected sockets have room to send, so all four are ready even with a zero time-out.
    ASSERT_EQ(NET_OK, set->Poll(&events, &count, &zero));
    ASSERT_EQ(4u, count);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sockets[i], events[i].socket);
}

TEST(SelectPollSet, TimeoutsBecomeWholeMicroseconds) {
    timeval tv{};
    SelectSocketPollSet::ToTimeval(1'500'000'000, &tv);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    // Less than a microsecond is cut to zero rather than rounded up.
    SelectSocketPollSet::ToTimeval(999, &tv);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST(SelectPollSet, ANotifyBeforeThePollEndsItWithoutASelect) {
    vmr::intrusive_ptr<SocketPollSet> set = NewPollSet();
    set->Notify();
    // A select() now would fail.
    platform::faults::Arm("select", 0, WSAENETDOWN);
    const PollEvent* events;
    size_t count = 9;
    // An endless wait: if the earlier Notify were lost, this poll would go on to select() and hit
    // the armed error.
    const int64_t forever = -1;
    EXPECT_EQ(NET_OK, set->Poll(&events, &count, &forever));
    EXPECT_EQ(0u, count);
    const int64_t zero = 0;
    // The pending wake-up served one poll only. This one reaches select(), and its failure shows
    // that the fault was armed all along.
    EXPECT_EQ(NET_ERR_FAILURE, set->Poll(&events, &count, &zero));
    platform::faults::Clear();
}

TEST(SelectPollSet, ANotifyFromAnotherThreadEndsAnEndlessPollAtOnce) {
    vmr::intrusive_ptr<SocketPollSet> set = NewPollSet();
    Pair pair;
    set->AddInterest(pair.client, NET_POLL_READABLE);
    // Starts far above any real result, so the first round always replaces it.
    std::chrono::nanoseconds best = std::chrono::hours(1);
    for (int round = 0; round < 5; ++round) {
        std::chrono::steady_clock::time_point notified;
        std::thread notifier([&] {
            // Most likely the poll is inside select() by then; if not, the wake-up is kept for it
            // and the poll returns at once all the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            notified = std::chrono::steady_clock::now();
            set->Notify();
        });
        const PollEvent* events;
        size_t count = 9;
        const int64_t forever = -1;
        EXPECT_EQ(NET_OK, set->Poll(&events, &count, &forever));
        // Read before the join, which is sound because Notify and Poll lock the same mutex: the
        // write to notified comes before the unlock that Poll's last lock waits for.
        const auto took = std::chrono::steady_clock::now() - notified;
        notifier.join();
        EXPECT_EQ(0u, count);  // neither the idle socket nor the wake socket
        // Each round has a generous limit for a busy machine; the strict 10 ms limit after the
        // loop applies only to the best of the five.
        EXPECT_LT(took, std::chrono::milliseconds(100));
        best = std::min<std::chrono::nanoseconds>(best, took);
        // The wake byte was consumed: nothing is left to wake the next poll.
        const int64_t zero = 0;
        EXPECT_EQ(NET_OK, set->Poll(&events, &count, &zero));
        EXPECT_EQ(0u, count);
    }
    EXPECT_LT(best, std::chrono::milliseconds(10));
}

TEST(SelectPollSet, ASetRefusesSocketsBeyondWhatOneSelectWatches) {
    DiagRecorder recorder;
    vmr::intrusive_ptr<SocketPollSet> set = NewPollSet();
    // Numbers 100000 to 100062, 63 in all. They need not be real sockets, because AddInterest only
    // stores them and this test never polls.
    for (NetSocket s = 100000; s < 100000 + SelectSocketPollSet::kMaxSockets - 1; ++s) {
        ASSERT_EQ(NET_OK, set->AddInterest(s, NET_POLL_READABLE));
    }
    // The set is full, but this socket is already listed, so it only gains a bit.
    EXPECT_EQ(NET_OK, set->AddInterest(100000, NET_POLL_WRITABLE));
    EXPECT_EQ(NET_ERR_INSUFFICIENT_CAPACITY, set->AddInterest(200000, NET_POLL_READABLE));
    EXPECT_EQ(NET_ERR_INSUFFICIENT_CAPACITY, set->AddInterest(200001, NET_POLL_READABLE));
    // Two refusals, one log entry: the message is given once per set.
    EXPECT_EQ(1u, recorder.Count("poll set full"));
    // Clearing its only bit drops the entry and frees a place, which the socket refused before can
    // now take.
    EXPECT_EQ(NET_OK, set->RemoveInterest(100001, NET_POLL_READABLE));
    EXPECT_EQ(NET_OK, set->AddInterest(200000, NET_POLL_READABLE));
}

}  // namespace
}  // namespace qdl
