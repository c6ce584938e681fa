// The network loop, its socket operations, connections and acceptor, over loopback sockets and
// over socket layers with faults of their own.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/net/net_test_support.h"
#include "qdl_dl2/net/select_poll_set.h"
#include "qdl_dl2/net/standard_network.h"

namespace qdl {
namespace {

using namespace std::chrono_literals;
using test_support::DiagRecorder;

using test_support::Loopback4;

// Steady-clock nanoseconds in signed form, the clock and unit a timer's due time is given in, so a
// test can add a plain offset: 50'000'000 is 50 ms from now.
int64_t Now() { return static_cast<int64_t>(SteadyClock::Now()); }

// A poll set over the standard one that keeps the interests it was given, and can be told to fail.
class RecordingPollSet : public SocketPollSet {
public:
    explicit RecordingPollSet(vmr::intrusive_ptr<SocketPollSet> inner) : m_inner(std::move(inner)) {}
    NetError AddInterest(NetSocket socket, uint32_t events) override {
        // Held across the inner call, so the record and the real set change together; the bits add
        // up over several calls. Zero events are passed on but make no entry here.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (events) m_interests[socket] |= events;
        return m_inner->AddInterest(socket, events);
    }
    NetError RemoveInterest(NetSocket socket, uint32_t events) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_interests.find(socket);
            // Clears just the named bits and erases the entry when none is left: readable and
            // writable minus readable keeps writable, and a second removal drops the socket. An
            // unknown socket changes nothing in the record.
            if (it != m_interests.end() && (it->second &= ~events) == 0) m_interests.erase(it);
        }
        return m_inner->RemoveInterest(socket, events);
    }
    // Takes no lock, because the inner wait may last without limit and another thread must still
    // be able to add or remove an interest meanwhile. Failures go by the number of the call: with
    // failFrom 1 and succeedAt 600, calls 1 to 599 fail, 600 goes through and 601 onwards fail
    // again.
    NetError Poll(const PollEvent** events, size_t* count, const int64_t* timeout) override {
        ++polls;
        const int call = ++m_calls;
        if (failFrom && call >= failFrom) {
            *events = nullptr;
            *count = 0;
            if (call != succeedAt) return NET_ERR_FAILURE;
            // The one success must not wait for the caller's time-out, which in a manual network
            // would be the watchdog timer many seconds away; with zero it returns at once.
            const int64_t zero = 0;
            return m_inner->Poll(events, count, &zero);
        }
        return m_inner->Poll(events, count, timeout);
    }
    void Notify() override { m_inner->Notify(); }

    // Zero stands both for a socket never added and for one whose last bit was removed, so a test
    // can compare with 0 without knowing which happened.
    uint32_t Interest(NetSocket socket) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_interests.find(socket);
        return it == m_interests.end() ? 0 : it->second;
    }

    // Plain integers read by whichever thread polls, so set them before the loop runs or from the
    // thread that runs it.
    int failFrom = 0;   // the first failing call (1-based), 0: none fail
    int succeedAt = 0;  // one call that succeeds all the same
    std::atomic<int> polls{0};

private:
    vmr::intrusive_ptr<SocketPollSet> m_inner;
    std::mutex m_mutex;
    std::map<NetSocket, uint32_t> m_interests;
    std::atomic<int> m_calls{0};
};

// The standard layer with a recording poll set; connects can be made to stay "in progress".
class TestLayer : public StandardSocketNetwork {
public:
    // The sleep of 15 ms is above kSlowCallNanoseconds (10 ms), so a single delayed call is enough
    // to be reported.
    NetError Recv(NetSocket socket, void* buffer, size_t* length) override {
        // A receive that blocks although its socket is non-blocking.
        if (slowReceives) std::this_thread::sleep_for(15ms);
        return StandardSocketNetwork::Recv(socket, buffer, length);
    }
    // With the switch on, no connect reaches the system: the socket stays unconnected and the loop
    // has to park the operation, which leaves a close, a second connect or a shutdown to end it.
    NetError Connect(NetSocket socket, const NetAddress& remote) override {
        if (connectsStayInProgress) return NET_ERR_IN_PROGRESS;
        return StandardSocketNetwork::Connect(socket, remote);
    }
    // Keeps a typed reference to the very set the loop polls, so tests can read its interests and
    // make it fail. A later call replaces that reference, so use one layer for one network. The
    // failure path returns before out is written.
    NetError CreatePollSet(vmr::intrusive_ptr<SocketPollSet>* out) override {
        if (failPollSet) return NET_ERR_FAILURE;
        vmr::intrusive_ptr<SocketPollSet> inner;
        const NetError error = StandardSocketNetwork::CreatePollSet(&inner);
        if (error != NET_OK) return error;
        pollSet = new RecordingPollSet(inner);
        *out = pollSet.Get();
        return NET_OK;
    }

    bool connectsStayInProgress = false;
    bool failPollSet = false;
    bool slowReceives = false;
    vmr::intrusive_ptr<RecordingPollSet> pollSet;
};

// A network driven by the test thread itself (it is the network thread).
struct Manual {
    // Held by a shared pointer because the parameters carry a bare one and creation refuses a
    // layer that no shared pointer owns.
    std::shared_ptr<TestLayer> layer = std::make_shared<TestLayer>();
    std::shared_ptr<Network> network;
    // Borrowed from the front end, which holds the counted reference; use it no longer than
    // network lives.
    StandardNetworkImpl* impl = nullptr;

    Manual() {
        StandardNetworkParams params;
        params.socketNetwork = layer.get();
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&network, params));
        impl = static_cast<StandardNetwork*>(network.get())->Impl();
        // A watchdog: no wait of these tests lasts longer.
        impl->AddTimer(Now() + 20'000'000'000, MakeAction([] {}));
    }
    // The test's locals, which its actions captured by reference, can be gone by now. Shutting
    // down first makes the remaining steps drop queued and parked actions instead of running them;
    // stepping until false then lets the loop finish on this thread. A test that has already shut
    // the network down can pass through here as well.
    ~Manual() {
        network->Shutdown();
        while (impl->RunOne()) {
        }
    }
    // Runs loop steps until the predicate holds (false when the watchdog fires first).
    bool RunUntil(const std::function<bool()>& done) {
        // The limit is looked at between steps only, and a step may wait as long as the earliest
        // timer allows. The 20 s watchdog ends such a wait, and the next check finds the 15 s
        // over, provided that this call began within the first 5 s of the network's life.
        const int64_t limit = Now() + 15'000'000'000;
        // The predicate comes first, so one that already holds runs no step, and it is asked again
        // after each step, so a test can look at the state between two completions.
        while (!done()) {
            if (Now() > limit || !impl->RunOne()) return false;
        }
        return true;
    }
};

// A connected pair inside a manual network: a client connection and the accepted one.
struct ConnectedPair {
    std::shared_ptr<NetworkAcceptor> acceptor;
    std::shared_ptr<NetworkConnection> client, server;
    NetError acceptResult = NET_ERR_FAILURE, connectResult = NET_ERR_FAILURE;

    explicit ConnectedPair(Manual& m) {
        EXPECT_EQ(NET_OK, m.network->CreateAcceptor(&acceptor, Loopback4(0)));
        bool accepted = false, connected = false;
        // The accept comes before the address is read: the first accept binds and listens, and
        // until then an acceptor made for port 0 has no port to connect to. Neither call waits,
        // which lets one thread drive both ends.
        acceptor->Accept(&server, &acceptResult, MakeAction([&] { accepted = true; }));
        EXPECT_NE(0u, acceptor->LocalAddress().port);
        EXPECT_EQ(NET_OK, m.network->CreateConnection(&client, acceptor->LocalAddress(), "localhost"));
        client->Connect(&connectResult, MakeAction([&] { connected = true; }));
        // Both completions write to locals of this constructor, so they have to run before it
        // returns.
        EXPECT_TRUE(m.RunUntil([&] { return accepted && connected; }));
        EXPECT_EQ(NET_OK, acceptResult);
        EXPECT_EQ(NET_OK, connectResult);
    }
};

// Works for connections made by the standard network only. A close or a new connect changes the
// socket, so ask again after either instead of keeping the number.
NetSocket SocketOf(const std::shared_ptr<NetworkConnection>& connection) {
    return static_cast<StandardNetworkConnection*>(connection.get())->Socket();
}

// A network whose loop runs on a thread of its own.
struct Threaded {
    std::shared_ptr<Network> network;
    StandardNetworkImpl* impl = nullptr;
    std::thread thread;
    std::thread::id id;
    std::promise<void> ended;

    explicit Threaded(SocketNetwork* layer = nullptr) {
        StandardNetworkParams params;
        params.socketNetwork = layer;
        EXPECT_EQ(NET_OK, CreateStandardNetwork(&network, params));
        impl = static_cast<StandardNetwork*>(network.get())->Impl();
        std::promise<std::thread::id> started;
        Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([this, dispatcher, &started] {
            started.set_value(std::this_thread::get_id());
            while (dispatcher->RunOne()) {
            }
            ended.set_value();
        });
        // Waits until the thread has reported its id, so that a test can compare thread ids from
        // its first action on.
        id = started.get_future().get();
    }
    ~Threaded() { Stop(); }
    // May be called repeatedly, and also after a test has joined the thread itself. The shutdown
    // has to come before the join, since RunOne returns false only once the loop is told to stop.
    // Not for the network thread, which cannot join itself.
    void Stop() {
        if (!thread.joinable()) return;
        network->ShutdownAndWait();
        thread.join();
    }
    // Runs f on the network thread and waits for it.
    void On(const std::function<void()>& f) { ASSERT_TRUE(test_support::RunOnNetworkThread(*network, f)); }
};

// ---- connections and acceptor over a running network thread ----------------------------------

TEST(Network, AnAcceptorAndAConnectionExchangeFourMebibytes) {
    std::vector<char> data(4 << 20);
    // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());

    Threaded loop;
    std::shared_ptr<NetworkAcceptor> acceptor;
    std::shared_ptr<NetworkConnection> client, server;
    NetError acceptResult = NET_ERR_FAILURE, connectResult = NET_ERR_FAILURE;
    // Operations write results and lengths through pointers after the starting call has returned.
    // These variables therefore outlive the whole exchange, and each kind of operation has its
    // own, reused only after its previous completion has run.
    NetError clientSendResult, serverRecvResult, serverSendResult, clientRecvResult;
    size_t clientSendLength = 0, serverRecvLength = 0, serverSendLength = 0, clientRecvLength = 0;
    size_t clientSent = 0, serverSent = 0;
    std::vector<char> serverGot, clientGot, serverBuffer(64 << 10), clientBuffer(64 << 10);
    NetError afterClose = NET_OK;
    std::promise<void> finished;

    // Probes: every completion runs on the network thread and never inside the call that started
    // its operation.
    bool inCall = false;
    // Plain integers, because they change on the network thread alone and are read here after Stop
    // has joined it.
    int misplaced = 0, completions = 0;
    auto probe = [&] {
        ++completions;
        if (std::this_thread::get_id() != loop.id || inCall) ++misplaced;
    };
    // Marks the time spent inside a starting call. Were a completion run inline, probe would find
    // inCall set and count it as misplaced.
    auto call = [&](const std::function<void()>& f) {
        inCall = true;
        f();
        inCall = false;
    };

    // Each function starts one operation whose completion calls the same function again or the
    // next one. The client sends all data and closes its sending side; the server reads to the
    // end, sends everything back and closes its own; the client then reads to the end. They are
    // declared first because the lambdas refer to one another.
    std::function<void()> clientSend, serverRecv, serverSend, clientRecv;
    clientSend = [&] {
        if (clientSent == data.size()) {
            // Closing only the sending side gives the server its zero-length receive while the
            // client can still receive the reply.
            EXPECT_EQ(NET_OK, client->ShutdownWrite());
            clientRecv();
            return;
        }
        // Offers at most 256 KiB, so 4 MiB take at least 16 sends. The length is overwritten with
        // what was really sent, and the completion advances by that, so a partial send simply
        // leads to another round.
        clientSendLength = std::min<size_t>(256 << 10, data.size() - clientSent);
        call([&] {
            client->Send(data.data() + clientSent, &clientSendLength, &clientSendResult, MakeAction([&] {
                             probe();
                             ASSERT_EQ(NET_OK, clientSendResult);
                             clientSent += clientSendLength;
                             clientSend();
                         }));
        });
    };
    serverRecv = [&] {
        serverRecvLength = serverBuffer.size();
        call([&] {
            server->Recv(serverBuffer.data(), &serverRecvLength, &serverRecvResult, MakeAction([&] {
                             probe();
                             ASSERT_EQ(NET_OK, serverRecvResult);
                             // Zero bytes with NET_OK, although the buffer had room, mean that the
                             // peer has finished sending. The reply starts only now, when
                             // serverGot is complete.
                             if (serverRecvLength == 0) {
                                 serverSend();
                                 return;
                             }
                             serverGot.insert(serverGot.end(), serverBuffer.begin(), serverBuffer.begin() + serverRecvLength);
                             serverRecv();
                         }));
        });
    };
    serverSend = [&] {
        if (serverSent == serverGot.size()) {
            EXPECT_EQ(NET_OK, server->ShutdownWrite());
            return;
        }
        // Offers all that is left. A parked send keeps the bare pointer, which stays valid because
        // serverGot no longer grows once the reply has begun.
        serverSendLength = serverGot.size() - serverSent;
        call([&] {
            server->Send(serverGot.data() + serverSent, &serverSendLength, &serverSendResult, MakeAction([&] {
                             probe();
                             ASSERT_EQ(NET_OK, serverSendResult);
                             serverSent += serverSendLength;
                             serverSend();
                         }));
        });
    };
    clientRecv = [&] {
        clientRecvLength = clientBuffer.size();
        call([&] {
            client->Recv(clientBuffer.data(), &clientRecvLength, &clientRecvResult, MakeAction([&] {
                             probe();
                             ASSERT_EQ(NET_OK, clientRecvResult);
                             if (clientRecvLength == 0) {
                                 // The peer has closed: the receiving direction is closed too.
                                 clientRecvLength = 1;
                                 // One byte is asked for, so this receive is not an empty request;
                                 // it has to be refused through its completion, with the error
                                 // landing in afterClose.
                                 call([&] {
                                     client->Recv(clientBuffer.data(), &clientRecvLength, &afterClose, MakeAction([&] {
                                                      probe();
                                                      finished.set_value();
                                                  }));
                                 });
                                 return;
                             }
                             clientGot.insert(clientGot.end(), clientBuffer.begin(), clientBuffer.begin() + clientRecvLength);
                             clientRecv();
                         }));
        });
    };

    // Everything is started on the network thread, so inCall and the counters need no lock.
    loop.On([&] {
        ASSERT_EQ(NET_OK, loop.network->CreateAcceptor(&acceptor, Loopback4(0)));
        call([&] {
            acceptor->Accept(&server, &acceptResult, MakeAction([&] {
                                 probe();
                                 ASSERT_EQ(NET_OK, acceptResult);
                                 EXPECT_TRUE(server->HostName().empty());
                                 serverRecv();
                             }));
        });
        // The acceptor made for port 0 knows its port now.
        ASSERT_NE(0u, acceptor->LocalAddress().port);
        ASSERT_EQ(NET_OK, loop.network->CreateConnection(&client, acceptor->LocalAddress(), "localhost"));
        call([&] {
            client->Connect(&connectResult, MakeAction([&] {
                                probe();
                                ASSERT_EQ(NET_OK, connectResult);
                                clientSend();
                            }));
        });
    });
    ASSERT_EQ(std::future_status::ready, finished.get_future().wait_for(60s));
    loop.Stop();
    EXPECT_EQ(0, misplaced);
    // Keeps the probe check from passing on nothing: the client's 16 or more sends alone exceed
    // ten.
    EXPECT_GT(completions, 10);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, afterClose);
    EXPECT_TRUE(serverGot == data);
    EXPECT_TRUE(clientGot == data);
}

TEST(Network, AConnectToAClosedPortIsRefusedThroughDone) {
    DiagRecorder recorder;
    Threaded loop;
    NetAddress closed;
    {
        // Binding to port 0 lets the system choose a free port. Once this socket is closed nobody
        // listens there, and a connect to it is refused.
        StandardSocketNetwork net;
        NetSocket probe;
        ASSERT_EQ(NET_OK, net.Socket(&probe, NET_ADDR_INET4));
        ASSERT_EQ(NET_OK, net.Bind(probe, Loopback4(0)));
        ASSERT_EQ(NET_OK, net.GetSockName(probe, &closed));
        net.Close(probe);
    }
    std::shared_ptr<NetworkConnection> connection;
    NetError result = NET_OK;
    size_t parked = 0;
    std::promise<std::thread::id> done;
    loop.On([&] {
        ASSERT_EQ(NET_OK, loop.network->CreateConnection(&connection, closed, "localhost"));
        connection->Connect(&result, MakeAction([&] { done.set_value(std::this_thread::get_id()); }));
        // Read in the same action as the Connect, so the loop has had no chance to complete the
        // operation in between.
        parked = loop.impl->Pending().connect;
    });
    auto future = done.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(30s));
    EXPECT_EQ(loop.id, future.get());
    EXPECT_EQ(NET_ERR_CONNECTION_REFUSED, result);
    // The connect went on in the background and was not logged as a failure when it started.
    EXPECT_EQ(1u, parked);
    EXPECT_EQ(0u, recorder.Count("error connecting socket"));
}

TEST(Network, AfterShutdownTheLoopEndsAndQueuedWorkNeverRuns) {
    Threaded loop;
    // These two hold the network thread inside an action: inside tells that it has got there,
    // release lets it go on.
    std::promise<void> inside, release;
    std::shared_future<void> gate = release.get_future().share();
    ASSERT_TRUE(loop.network->GetDispatcher()->Post(MakeAction([&] {
        inside.set_value();
        gate.wait();
    })));
    inside.get_future().wait();
    int counter = 0;
    // Queued behind the action that is still held, so it can run only if the loop goes on with its
    // queue after the shutdown.
    ASSERT_TRUE(loop.network->GetDispatcher()->Post(MakeAction([&] { ++counter; })));
    std::chrono::steady_clock::time_point released;
    std::thread waiter([&] {
        loop.network->ShutdownAndWait();
        EXPECT_LT(std::chrono::steady_clock::now() - released, 100ms);
    });
    // Shutdown has begun once posts are refused.
    while (loop.network->GetDispatcher()->Post(MakeAction([] {}))) std::this_thread::yield();
    // Written before the gate opens. The waiter reads it after ShutdownAndWait has returned, which
    // needs a further step of the held thread, so the read comes after this write.
    released = std::chrono::steady_clock::now();
    release.set_value();
    waiter.join();
    // Joined by hand; the destructor's Stop then finds nothing joinable and returns.
    loop.thread.join();
    EXPECT_EQ(0, counter);
    EXPECT_FALSE(loop.network->GetDispatcher()->RunOne());
    EXPECT_FALSE(loop.network->GetDispatcher()->Poll());
    std::shared_ptr<NetworkConnection> connection;
    EXPECT_EQ(NET_CANCELED, loop.network->CreateConnection(&connection, Loopback4(1), "x"));
}

TEST(Network, PostsAfterShutdownAreLoggedAndDropped) {
    DiagRecorder recorder;
    Manual m;
    m.network->Shutdown();
    int ran = 0;
    Action action = MakeAction([&] { ++ran; });
    EXPECT_FALSE(m.network->GetDispatcher()->Post(std::move(action)));
    EXPECT_EQ(1u, recorder.Count("network dispatcher: action posted after shutdown"));
    // Already due, so the refusal is all that keeps it from running in the step below.
    const int64_t due = Now();
    m.network->GetTimerService()->Schedule(&due, MakeAction([&] { ++ran; }));
    EXPECT_EQ(1u, recorder.Count("network dispatched: timer action posted after shutdown"));
    EXPECT_FALSE(m.impl->RunOne());
    EXPECT_EQ(0, ran);
}

// ---- timers -------------------------------------------------------------------------------------

TEST(Network, TimersRunInDueOrderAndEqualTimesInInsertionOrder) {
    Manual m;
    std::mt19937 random(11);
    // One second ahead, so no timer is due while the thousand are being added; the assertion after
    // the loop checks that this held.
    const int64_t base = Now() + 1'000'000'000;
    struct Entry {
        int64_t due;
        int index;
    };
    std::vector<Entry> expected;
    std::vector<int> ran;
    for (int i = 0; i < 1000; ++i) {
        // 50 distinct times, so many share one.
        const int64_t due = base + static_cast<int64_t>(random() % 50) * 1'000'000;
        expected.push_back({due, i});
        m.network->GetTimerService()->Schedule(&due, MakeAction([&ran, i] { ran.push_back(i); }));
    }
    ASSERT_LT(Now(), base) << "the timers were added too slowly for the test to mean anything";
    // A stable sort by due time alone is the rule under test: where timers 3 and 7 share a time, 3
    // stays ahead of 7.
    std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
    ASSERT_TRUE(m.RunUntil([&] { return ran.size() == 1000; }));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i].index, ran[i]) << i;
}

TEST(Network, ATimerOrPostFromAnotherThreadWakesAWaitWithoutDeadline) {
    Threaded loop;
    std::promise<int64_t> fired;
    // Fixed before the other thread starts: after its 20 ms sleep the timer still lies about 30 ms
    // ahead.
    const int64_t due = Now() + 50'000'000;
    std::thread other([&] {
        // The loop is (almost certainly) waiting without deadline by now; either way the timer
        // must fire at its time.
        std::this_thread::sleep_for(20ms);
        loop.network->GetTimerService()->Schedule(&due, MakeAction([&] { fired.set_value(Now()); }));
    });
    auto future = fired.get_future();
    // A loop that was not woken for the new timer would go on waiting without limit and fail here;
    // Threaded sets no watchdog timer that could end the wait by chance.
    ASSERT_EQ(std::future_status::ready, future.wait_for(10s));
    const int64_t late = future.get() - due;
    other.join();
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 1'000'000'000);
}

// ---- the loop over a failing poll set -----------------------------------------------------------

TEST(Network, APollSetThatKeepsFailingEndsTheLoop) {
    DiagRecorder recorder;
    Manual m;
    m.layer->pollSet->failFrom = 1;
    m.layer->pollSet->succeedAt = 600;  // one success restarts the count
    int steps = 0;
    while (m.impl->RunOne()) ++steps;
    // Calls 1 to 599 fail, call 600 succeeds and restarts the count, and 601 to 1600 are a
    // thousand failures in a row, still within kMaxPollFailures. Each of these steps returns true.
    // Call 1601 is the 1001st failure in a row and ends the loop, so it is not counted as a step.
    EXPECT_EQ(599 + 1 + 1000, steps);
    EXPECT_EQ(1u, recorder.Count("poll calls keep failing, terminating network thread"));
    // 599 failures before the success and 1001 after it, the last one included. That this equals
    // the number of steps is chance: the success is a step without an error, the final failure an
    // error without a counted step.
    EXPECT_EQ(1600u, recorder.Count("poll error: NET_ERR_FAILURE"));
    m.layer->pollSet->failFrom = 0;
    // The thread has ended without a shutdown; waiting for it must not hang.
    auto waited = std::async(std::launch::async, [&] { m.network->ShutdownAndWait(); });
    // The wait is made on another thread because this one has been running the loop and counts as
    // the network thread, where ShutdownAndWait would only report and return.
    EXPECT_EQ(std::future_status::ready, waited.wait_for(10s));
}

TEST(Network, CreationFailsWithoutTouchingTheOutPointerWhenThePollSetCannotBeMade) {
    DiagRecorder recorder;
    auto layer = std::make_shared<TestLayer>();
    layer->failPollSet = true;
    std::shared_ptr<Network> previous;
    ASSERT_EQ(NET_OK, CreateStandardNetwork(&previous, StandardNetworkParams{}));
    // Starts out holding a network, so a failed creation that cleared or replaced the pointer
    // would show in the comparison below.
    std::shared_ptr<Network> out = previous;
    StandardNetworkParams params;
    params.socketNetwork = layer.get();
    EXPECT_EQ(NET_ERR_FAILURE, CreateStandardNetwork(&out, params));
    EXPECT_EQ(previous, out);
    EXPECT_EQ(1u, recorder.Count("error creating socket poll set: NET_ERR_FAILURE"));
    previous->Shutdown();
    // A layer not owned by a shared pointer cannot be shared.
    TestLayer unowned;
    params.socketNetwork = &unowned;
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, CreateStandardNetwork(&out, params));
}

TEST(Network, ADispatcherOutlivingItsFrontEndRunsNothing) {
    std::shared_ptr<Network> network;
    ASSERT_EQ(NET_OK, CreateStandardNetwork(&network, StandardNetworkParams{}));
    network->Shutdown();
    // These references keep both objects alive beyond the front end. Its destructor detaches them
    // from the loop, after which each call finds no loop and does nothing.
    std::shared_ptr<Dispatcher> dispatcher = network->GetDispatcher()->shared_from_this();
    std::shared_ptr<TimerService> timers = network->GetTimerService()->shared_from_this();
    network.reset();
    EXPECT_FALSE(dispatcher->RunOne());
    EXPECT_FALSE(dispatcher->Poll());
    EXPECT_FALSE(dispatcher->Post(MakeAction([] {})));
    const int64_t due = 0;
    timers->Schedule(&due, MakeAction([] {}));
}

TEST(Network, ShutdownAndWaitOnTheNetworkThreadIsReportedInsteadOfDeadlocking) {
    DiagRecorder recorder;
    Manual m;
    // RunOne on this thread makes it the network thread, so the wait inside the action would be
    // for the very step that is running it.
    m.network->GetDispatcher()->Post(MakeAction([&] { m.network->ShutdownAndWait(); }));
    EXPECT_TRUE(m.impl->RunOne());
    EXPECT_EQ(1u, recorder.Count("!onNetworkThread"));
    EXPECT_FALSE(m.impl->RunOne());
}

// ---- socket operations --------------------------------------------------------------------------

TEST(NetworkSockets, AnImmediateReceiveIsNotParkedAndCompletesOnTheNextStep) {
    Manual m;
    ConnectedPair pair(m);
    size_t length = 5;
    NetError sendResult = NET_ERR_FAILURE;
    bool sent = false;
    pair.server->Send("hello", &length, &sendResult, MakeAction([&] { sent = true; }));
    ASSERT_TRUE(m.RunUntil([&] { return sent; }));
    RecordingPollSet& set = *m.layer->pollSet;
    char buffer[16];
    size_t got = 0;
    NetError result = NET_ERR_FAILURE;
    bool received = false;
    const int64_t tenSeconds = 10'000'000'000;
    {
        // Wait for the bytes outside the loop, so the receive finds them.
        vmr::intrusive_ptr<SocketPollSet> probe;
        // A separate poll set on the same socket: waiting here leaves the loop's own set, its
        // recorded interests and its count of polls untouched.
        ASSERT_EQ(NET_OK, StandardSocketNetwork().CreatePollSet(&probe));
        probe->AddInterest(SocketOf(pair.client), NET_POLL_READABLE);
        const PollEvent* events;
        size_t count;
        ASSERT_EQ(NET_OK, probe->Poll(&events, &count, &tenSeconds));
        ASSERT_EQ(1u, count);
    }
    // The length goes in as the room in the buffer and comes back as the number of bytes received.
    got = sizeof buffer;
    pair.client->Recv(buffer, &got, &result, MakeAction([&] { received = true; }));
    // The bytes have been taken already, but the completion is queued and needs a step of the
    // loop.
    EXPECT_FALSE(received);
    EXPECT_EQ(0u, m.impl->Pending().recv);
    EXPECT_EQ(0u, set.Interest(SocketOf(pair.client)));
    const int polls = set.polls;
    EXPECT_TRUE(m.impl->RunOne());
    EXPECT_TRUE(received);
    EXPECT_EQ(polls, set.polls.load());  // the queued action ran; no wait was needed
    EXPECT_EQ(NET_OK, result);
    EXPECT_EQ("hello", std::string(buffer, got));
}

TEST(NetworkSockets, ParkedReceivesCompleteInOrderAndKeepTheirInterestWhileOneWaits) {
    Manual m;
    ConnectedPair pair(m);
    const NetSocket s = SocketOf(pair.client);
    char first[4], second[4];
    size_t firstLength = sizeof first, secondLength = sizeof second;
    NetError firstResult = NET_ERR_FAILURE, secondResult = NET_ERR_FAILURE;
    int order = 0, firstAt = 0, secondAt = 0;
    // Nothing has been sent yet, so both receives are parked; they share the one readable interest
    // of their socket.
    pair.client->Recv(first, &firstLength, &firstResult, MakeAction([&] { firstAt = ++order; }));
    pair.client->Recv(second, &secondLength, &secondResult, MakeAction([&] { secondAt = ++order; }));
    EXPECT_EQ(2u, m.impl->Pending().recv);
    EXPECT_EQ(NET_POLL_READABLE, m.layer->pollSet->Interest(s));

    // Three bytes fit into the first receive's four-byte buffer, which leaves nothing for the
    // second.
    size_t length = 3;
    NetError sendResult;
    pair.server->Send("abc", &length, &sendResult, MakeAction([] {}));
    ASSERT_TRUE(m.RunUntil([&] { return firstAt != 0; }));
    EXPECT_EQ(NET_OK, firstResult);
    EXPECT_EQ("abc", std::string(first, firstLength));
    // The second was tried in the same pass, found nothing and stays parked.
    EXPECT_EQ(1u, m.impl->Pending().recv);
    // Dropping the interest together with the first receive would leave the second with nothing to
    // wake it.
    EXPECT_EQ(NET_POLL_READABLE, m.layer->pollSet->Interest(s));

    length = 2;
    pair.server->Send("de", &length, &sendResult, MakeAction([] {}));
    ASSERT_TRUE(m.RunUntil([&] { return secondAt != 0; }));
    EXPECT_EQ(2, secondAt);
    EXPECT_EQ("de", std::string(second, secondLength));
    EXPECT_EQ(0u, m.impl->Pending().recv);
    EXPECT_EQ(0u, m.layer->pollSet->Interest(s));
}

TEST(NetworkSockets, ClosingASocketCancelsItsParkedReceiveAndSend) {
    Manual m;
    ConnectedPair pair(m);
    // Fill the send buffers until a send has to wait.
    std::vector<char> block(1 << 20, 'x');
    size_t length = 0;
    NetError sendResult = NET_ERR_FAILURE;
    int sendsDone = 0;
    // The server never reads, so the system's buffers fill up and a send has to wait; 200 blocks
    // of 1 MiB bound the attempt.
    for (int i = 0; i < 200 && m.impl->Pending().send == 0; ++i) {
        length = block.size();
        pair.client->Send(block.data(), &length, &sendResult, MakeAction([&] { ++sendsDone; }));
        if (m.impl->Pending().send == 0) {
            // A send that was not parked has its completion in the queue. It must run before
            // length and sendResult are used for the next one.
            ASSERT_TRUE(m.RunUntil([&] { return sendsDone == i + 1; }));
        }
    }
    ASSERT_EQ(1u, m.impl->Pending().send);
    char buffer[8];
    size_t got = sizeof buffer;
    NetError recvResult = NET_ERR_FAILURE;
    bool receivedDone = false;
    pair.client->Recv(buffer, &got, &recvResult, MakeAction([&] { receivedDone = true; }));
    ASSERT_EQ(1u, m.impl->Pending().recv);
    const int before = sendsDone;
    EXPECT_EQ(NET_OK, pair.client->Close());
    ASSERT_TRUE(m.RunUntil([&] { return receivedDone && sendsDone == before + 1; }));
    EXPECT_EQ(NET_CANCELED, recvResult);
    EXPECT_EQ(NET_CANCELED, sendResult);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, pair.client->ShutdownWrite());
}

TEST(NetworkSockets, ShutdownDropsAParkedConnectUnrun) {
    Manual m;
    m.layer->connectsStayInProgress = true;
    std::shared_ptr<NetworkConnection> connection;
    ASSERT_EQ(NET_OK, m.network->CreateConnection(&connection, Loopback4(9), "localhost"));
    auto destroyed = std::make_shared<int>(0);
    // Counts the destruction of the action's captured state. A moved-from Probe holds no counter,
    // so however often the action is moved on its way into the loop, only the last holder counts:
    // exactly 1 means dropped once.
    struct Probe {
        std::shared_ptr<int> count;
        Probe(std::shared_ptr<int> c) : count(std::move(c)) {}
        Probe(Probe&& o) noexcept : count(std::move(o.count)) {}
        ~Probe() {
            if (count) ++*count;
        }
    };
    bool ran = false;
    NetError result = NET_OK;
    connection->Connect(&result, MakeAction([&ran, p = Probe(destroyed)] { ran = true; }));
    ASSERT_EQ(1u, m.impl->Pending().connect);
    m.network->Shutdown();
    EXPECT_FALSE(m.impl->RunOne());
    EXPECT_FALSE(ran);
    EXPECT_EQ(1, *destroyed);
    // The result is stored although the action never runs, so the caller's variable has to live
    // until the shutdown is done.
    EXPECT_EQ(NET_CANCELED, result);
    // The connection's own close does not close the number a second time.
    EXPECT_EQ(NET_OK, connection->Close());
}

TEST(NetworkSockets, ACloseFromAnotherThreadEndsAWaitWithoutDeadline) {
    Threaded loop;
    std::shared_ptr<NetworkAcceptor> acceptor;
    NetError result = NET_OK;
    std::shared_ptr<NetworkConnection> accepted;
    std::promise<void> done;
    loop.On([&] {
        ASSERT_EQ(NET_OK, loop.network->CreateAcceptor(&acceptor, Loopback4(0)));
        acceptor->Accept(&accepted, &result, MakeAction([&] { done.set_value(); }));
        ASSERT_EQ(1u, loop.impl->Pending().accept);
    });
    // The loop now waits without deadline, for the accept only. Dropping the acceptor here closes
    // its socket from this thread; the cancelled accept must not wait for some later event.
    acceptor.reset();
    // No timer and no other socket could end this wait, so the completion arrives in time only if
    // the close itself wakes the loop.
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(10s));
    EXPECT_EQ(NET_CANCELED, result);
}

TEST(NetworkSockets, ASocketCallThatBlocksIsReportedAndPollStepsWithoutWaiting) {
    DiagRecorder recorder;
    Manual m;
    ConnectedPair pair(m);
    // The watchdog timer is in the queue but not due, so it does not count as work.
    EXPECT_FALSE(m.impl->Poll());  // nothing queued, nothing parked
    // On for the first try only, the one made inside Recv; with no data there it takes its 15 ms,
    // is reported and is then parked.
    m.layer->slowReceives = true;
    char buffer[4];
    size_t length = sizeof buffer;
    NetError result = NET_OK;
    bool done = false;
    pair.client->Recv(buffer, &length, &result, MakeAction([&] { done = true; }));
    m.layer->slowReceives = false;
    EXPECT_EQ(1u, recorder.Count("asynchronous recv() on socket "));
    EXPECT_EQ(1u, recorder.Count(" blocked for "));
    EXPECT_EQ(Diag::LEVEL_WARNING, recorder.records.back().level);
    // Parked: a step without waiting finds the socket not ready and completes nothing.
    ASSERT_EQ(1u, m.impl->Pending().recv);
    EXPECT_FALSE(m.impl->Poll());
    EXPECT_FALSE(done);
    size_t one = 1;
    NetError sent;
    pair.server->Send("z", &one, &sent, MakeAction([] {}));
    EXPECT_TRUE(m.RunUntil([&] { return done; }));
    EXPECT_EQ(NET_OK, result);
}

// ---- connection contract ------------------------------------------------------------------------

TEST(NetworkConnection, OperationsWithoutADirectionReportNotConnectedThroughDone) {
    Manual m;
    std::shared_ptr<NetworkConnection> connection;
    ASSERT_EQ(NET_OK, m.network->CreateConnection(&connection, Loopback4(9), "host.test"));
    EXPECT_EQ("host.test", connection->HostName());
    char buffer[4];
    size_t length = sizeof buffer;
    NetError result = NET_OK;
    bool done = false;
    // A new connection has no open direction before a connect. The refusal still goes through the
    // queue, so callers see the same order as with a real receive.
    connection->Recv(buffer, &length, &result, MakeAction([&] { done = true; }));
    EXPECT_FALSE(done);
    EXPECT_TRUE(m.impl->RunOne());
    EXPECT_TRUE(done);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, result);
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, connection->ShutdownRead());
    EXPECT_EQ(NET_OK, connection->Close());
}

TEST(NetworkConnection, AZeroLengthReceiveLeavesTheResultAndShutdownsCloseEachDirectionOnce) {
    Manual m;
    ConnectedPair pair(m);
    char buffer[4];
    size_t length = 0;
    NetError result = NET_ERR_PROTOCOL;  // a value no path writes
    bool done = false;
    pair.client->Recv(buffer, &length, &result, MakeAction([&] { done = true; }));
    EXPECT_TRUE(m.RunUntil([&] { return done; }));
    EXPECT_EQ(NET_ERR_PROTOCOL, result);

    EXPECT_EQ(NET_OK, pair.client->ShutdownWrite());
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, pair.client->ShutdownWrite());
    // Only the receiving direction is left to close, which is enough for NET_OK; the second call
    // finds neither open and fails.
    EXPECT_EQ(NET_OK, pair.client->Shutdown());
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, pair.client->Shutdown());
    EXPECT_EQ(NET_ERR_NOT_CONNECTED, pair.client->ShutdownRead());
    EXPECT_EQ(NET_OK, pair.server->ShutdownRead());
    m.network->Shutdown();
    // The server's sending direction is still open, so this error comes from the network's
    // shutdown, which is checked ahead of the connection's own state.
    EXPECT_EQ(NET_CANCELED, pair.server->ShutdownWrite());
}

TEST(NetworkConnection, ACloseDuringConnectCancelsIt) {
    Manual m;
    m.layer->connectsStayInProgress = true;
    std::shared_ptr<NetworkConnection> connection;
    ASSERT_EQ(NET_OK, m.network->CreateConnection(&connection, Loopback4(9), "localhost"));
    NetError result = NET_OK;
    bool done = false;
    connection->Connect(&result, MakeAction([&] { done = true; }));
    EXPECT_EQ(NET_OK, connection->Close());
    EXPECT_FALSE(done);
    ASSERT_TRUE(m.RunUntil([&] { return done; }));
    EXPECT_EQ(NET_CANCELED, result);
    char ring[Diag::Ring::kSize];
    Diag::ReadRing(0, ring, sizeof ring);
    EXPECT_NE(nullptr, std::strstr(ring, "socket connection canceled"));
}

TEST(NetworkConnection, ASecondConnectCancelsTheFirstWithoutClosingItsOwnSocket) {
    Manual m;
    ConnectedPair pair(m);
    NetError first = NET_OK, second = NET_ERR_FAILURE;
    bool firstDone = false, secondDone = false;
    m.layer->connectsStayInProgress = true;
    pair.client->Connect(&first, MakeAction([&] { firstDone = true; }));
    // The first connect stays parked, while the second one goes to the acceptor of the pair, which
    // is still listening.
    m.layer->connectsStayInProgress = false;
    pair.client->Connect(&second, MakeAction([&] { secondDone = true; }));
    // Taken before the first connect's completion has run. That completion belongs to an older
    // generation; if it closed the current socket, it would end the second connect.
    const NetSocket fresh = SocketOf(pair.client);
    ASSERT_TRUE(m.RunUntil([&] { return firstDone; }));
    EXPECT_EQ(NET_CANCELED, first);
    // The first completion left the second connect's socket alone.
    EXPECT_EQ(fresh, SocketOf(pair.client));
    std::shared_ptr<NetworkConnection> again;
    NetError acceptResult = NET_ERR_FAILURE;
    bool accepted = false;
    pair.acceptor->Accept(&again, &acceptResult, MakeAction([&] { accepted = true; }));
    ASSERT_TRUE(m.RunUntil([&] { return secondDone && accepted; }));
    EXPECT_EQ(NET_OK, second);
}

TEST(NetworkAcceptor, AFailedBindIsReportedAndTheNextAcceptBindsAgain) {
    Manual m;
    std::shared_ptr<NetworkAcceptor> acceptor;
    ASSERT_EQ(NET_OK, m.network->CreateAcceptor(&acceptor, Loopback4(0)));
    // Makes the bind within the first Accept fail as if the address were taken; the bind of the
    // second Accept goes through.
    platform::faults::Arm("bind", 1, WSAEADDRINUSE);
    std::shared_ptr<NetworkConnection> accepted;
    NetError result = NET_OK;
    bool done = false;
    acceptor->Accept(&accepted, &result, MakeAction([&] { done = true; }));
    EXPECT_FALSE(done);
    ASSERT_TRUE(m.RunUntil([&] { return done; }));
    // The error an address in use is translated to. The acceptor stays unbound, which is why its
    // port is still 0 and the next Accept starts with the bind again.
    EXPECT_EQ(NET_ERR_INSUFFICIENT_CAPACITY, result);
    EXPECT_EQ(0u, acceptor->LocalAddress().port);
    EXPECT_FALSE(static_cast<StandardNetworkAcceptor*>(acceptor.get())->Listening());

    done = false;
    acceptor->Accept(&accepted, &result, MakeAction([&] { done = true; }));
    EXPECT_TRUE(static_cast<StandardNetworkAcceptor*>(acceptor.get())->Listening());
    ASSERT_NE(0u, acceptor->LocalAddress().port);
    std::shared_ptr<NetworkConnection> client;
    ASSERT_EQ(NET_OK, m.network->CreateConnection(&client, acceptor->LocalAddress(), "localhost"));
    NetError connectResult = NET_ERR_FAILURE;
    bool connected = false;
    client->Connect(&connectResult, MakeAction([&] { connected = true; }));
    ASSERT_TRUE(m.RunUntil([&] { return done && connected; }));
    EXPECT_EQ(NET_OK, result);
    ASSERT_TRUE(accepted);
    auto* standard = static_cast<StandardNetworkConnection*>(accepted.get());
    // An accepted socket is connected from the start, so both directions are open without a
    // Connect.
    EXPECT_TRUE(standard->CanReceive() && standard->CanSend());
    EXPECT_TRUE(accepted->HostName().empty());
}

}  // namespace
}  // namespace qdl
