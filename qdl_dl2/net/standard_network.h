// The standard network: a front end over a counted state object that owns the socket layer, the
// poll set, the queue of posted actions, the timer queue and the socket operations waiting for
// readiness. It has no thread of its own: the network thread is whoever calls its dispatcher's
// RunOne until it returns false. Each step runs one queued action, else one due timer, else one
// wait in the poll set (with the earliest timer as its time-out) and the readiness it reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/socket_network.h"

namespace qdl {

class StandardNetworkDispatcher;
class StandardNetworkTimerService;

class StandardNetworkImpl : public vmr::atomic_ref_count_base<StandardNetworkImpl> {
public:
    // More consecutive failed waits than this end the loop.
    static constexpr uint32_t kMaxPollFailures = 1000;
    // A non-blocking socket call taking longer than this is reported.
    static constexpr int64_t kSlowCallNanoseconds = 10'000'000;
    // The time-out of a wait without deadline (any negative value waits without limit).
    static constexpr int64_t kNoDeadline = -1'000'000'000;

    explicit StandardNetworkImpl(const StandardNetworkParams& params);
    ~StandardNetworkImpl() override;
    StandardNetworkImpl(const StandardNetworkImpl&) = delete;
    StandardNetworkImpl& operator=(const StandardNetworkImpl&) = delete;

    NetError InitError() const { return m_initError; }

    // One step of the network thread: false when the thread should stop.
    bool RunOne();
    // One step without waiting: true when something ran or completed.
    bool Poll();
    // Queues the action for the network thread; false (the action left with the caller) after
    // shutdown.
    bool Post(Action&& action);
    // Runs the action at due (steady-clock nanoseconds); dropped after shutdown.
    void AddTimer(int64_t due, Action&& action);
    void Shutdown();
    // Shutdown, then waits until the network thread has seen it. Called on the network thread it
    // is reported and only shuts down (waiting there would never end).
    void ShutdownAndWait();
    bool IsShutdown();

    // The asynchronous socket operations: each is tried at once; one that must wait is parked
    // until the poll set reports its socket ready. Completions are queued, never run inline.
    NetError CreateSocket(NetSocket* socket, NetAddressFamily family);
    NetError CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& peer, const char* hostName,
                              NetSocket socket, bool connected);
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetAddress& local, NetSocket socket);
    void Connect(NetSocket socket, const NetAddress& remote, const char* hostName, NetError* result, Action&& done);
    void Accept(NetSocket listener, std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& done);
    void Recv(NetSocket socket, void* buffer, size_t* length, NetError* result, Action&& done);
    void Send(NetSocket socket, const void* data, size_t* length, NetError* result, Action&& done);
    // Completes the socket's parked operations with NET_CANCELED (accepts, connects, receives,
    // sends), drops its interests and closes it.
    NetError CloseSocket(NetSocket socket);

    SocketNetwork* Sockets() const { return m_socketNetwork.get(); }
    StandardNetworkDispatcher* GetDispatcher() const { return m_dispatcher.get(); }
    NetworkResolver* GetResolver() const { return m_resolver.get(); }
    StandardNetworkTimerService* GetTimerService() const { return m_timerService.get(); }
    // Drops the dispatcher's and the timer service's references to this object (the front end
    // is going away).
    void Detach();

    struct PendingCounts {
        size_t connect, accept, recv, send;
    };
    PendingCounts Pending();

private:
    struct PendingConnect {
        NetSocket socket;
        NetError* result;
        Action done;
    };
    struct PendingAccept {
        NetSocket socket;
        std::shared_ptr<NetworkConnection>* out;
        NetError* result;
        Action done;
    };
    struct PendingTransfer {
        NetSocket socket;
        void* buffer;
        size_t* length;
        NetError* result;
        Action done;
    };
    struct Timer {
        int64_t due;
        Action action;
    };

    // Shared by RunOne and Poll: step 1 (after shutdown) and one queued action or due timer. True
    // when the step is decided (*stepResult holds it); the lock is released when an action ran.
    bool RunQueued(std::unique_lock<std::mutex>& lock, bool* stepResult);
    void StopLocked();
    void EnqueueLocked(Action&& action);
    void WakeIfPollingLocked();
    void LogPollingLocked();
    bool HandleEventsLocked(NetSocket socket, uint32_t events);
    bool TryAcceptLocked(PendingAccept& entry);
    bool TryTransferLocked(PendingTransfer& entry, bool receive);
    // The connection object of an accepted socket (its NetError).
    NetError MakeAcceptedLocked(NetSocket socket, const NetAddress& peer, std::shared_ptr<NetworkConnection>* out);
    // Parks an operation whose first try must wait; false when shutdown came meanwhile.
    template <class Entry>
    bool Park(std::vector<Entry>& list, Entry&& entry, uint32_t interest, const char* name);
    void NoteNetworkThread();
    // Switches the socket to non-blocking mode; on failure logs, closes it and returns the error.
    NetError NonBlockingOrClosed(NetSocket socket);
    // After shutdown: logs "<name>(1) called after shutdown", stores NET_CANCELED, true.
    bool RefusedAfterShutdown(const char* name, NetError* result);
    void Transfer(bool receive, NetSocket socket, void* buffer, size_t* length, NetError* result, Action&& done);

    StandardNetworkParams m_params;
    NetError m_initError = NET_OK;
    std::shared_ptr<SocketNetwork> m_socketNetwork;
    std::shared_ptr<StandardNetworkDispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<StandardNetworkTimerService> m_timerService;
    vmr::intrusive_ptr<SocketPollSet> m_pollSet;

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Action> m_dispatcherQueue;
    std::vector<Timer> m_timerQueue;
    std::vector<PendingConnect> m_pendingConnect;
    std::vector<PendingAccept> m_pendingAccept;
    std::vector<PendingTransfer> m_pendingRecv;
    std::vector<PendingTransfer> m_pendingSend;
    // Sockets Shutdown closed while their owners still hold them: an owner's later close must not
    // close the number again (by then it may name another file of the process).
    std::set<NetSocket> m_closedAtShutdown;
    int64_t m_pollDeadline = 0;
    uint32_t m_pollFailures = 0;
    bool m_polling = false;
    bool m_shutdown = false;
    bool m_stopped = false;
    // The loop gave up on a failing poll set.
    bool m_loopEnded = false;
    std::atomic<std::thread::id> m_networkThread{};
};

// The counted reference of the dispatcher and the timer service to the loop, which the front end
// drops when it goes away.
class StandardNetworkLink {
public:
    explicit StandardNetworkLink(StandardNetworkImpl* network) : m_network(network) {}
    // A reference for the length of one call; null once detached.
    vmr::intrusive_ptr<StandardNetworkImpl> Get();
    void Detach();

private:
    std::mutex m_mutex;
    vmr::intrusive_ptr<StandardNetworkImpl> m_network;
};

// The network thread's dispatcher: forwards to the loop while attached.
class StandardNetworkDispatcher : public Dispatcher {
public:
    explicit StandardNetworkDispatcher(StandardNetworkImpl* network) : m_link(network) {}
    bool Poll() override;
    bool RunOne() override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    bool Post(Action&& action) override;
    void Detach() { m_link.Detach(); }

private:
    StandardNetworkLink m_link;
};

// The network's timers: forwards to the loop's timer queue while attached.
class StandardNetworkTimerService : public TimerService {
public:
    explicit StandardNetworkTimerService(StandardNetworkImpl* network) : m_link(network) {}
    void SetOption(int64_t value) override;
    void Schedule(const int64_t* due, Action&& action) override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    void Detach() { m_link.Detach(); }

private:
    StandardNetworkLink m_link;
};

// The front end; destroying it detaches the dispatcher and the timer service (it does not shut
// the network down).
class StandardNetwork : public Network {
public:
    explicit StandardNetwork(StandardNetworkImpl* impl) : m_impl(impl) {}
    ~StandardNetwork() override;

    NetError CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& remote,
                              const char* hostName) override;
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetAddress& local) override;
    Dispatcher* GetDispatcher() override;
    NetworkResolver* GetResolver() override;
    TimerService* GetTimerService() override;
    void Shutdown() override;
    void ShutdownAndWait() override;

    StandardNetworkImpl* Impl() const { return m_impl.Get(); }

private:
    vmr::intrusive_ptr<StandardNetworkImpl> m_impl;
};

class StandardNetworkConnection : public NetworkConnection {
public:
    StandardNetworkConnection(StandardNetworkImpl* network, const NetAddress& peer, const std::string& hostName,
                              NetSocket socket, bool connected);
    ~StandardNetworkConnection() override;

    void Connect(NetError* result, Action&& done) override;
    void Recv(void* buffer, size_t* length, NetError* result, Action&& done) override;
    void Send(const void* data, size_t* length, NetError* result, Action&& done) override;
    NetError ShutdownRead() override;
    NetError ShutdownWrite() override;
    NetError Shutdown() override;
    NetError Close() override;

    NetSocket Socket() const { return m_socket; }
    bool CanReceive() const { return m_canReceive; }
    bool CanSend() const { return m_canSend; }

private:
    void CloseSocket();
    void OnConnectDone(uint64_t generation, const NetError* result);
    NetError ShutdownDirections(bool read, bool write);

    vmr::intrusive_ptr<StandardNetworkImpl> m_network;
    NetSocket m_socket;
    // Counts the sockets this connection has closed; a completion that started on an older one
    // leaves the current socket alone.
    uint64_t m_generation = 0;
    bool m_canReceive;
    bool m_canSend;
};

class StandardNetworkAcceptor : public NetworkAcceptor {
public:
    StandardNetworkAcceptor(StandardNetworkImpl* network, const NetAddress& local, NetSocket socket);
    ~StandardNetworkAcceptor() override;

    void Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& done) override;

    bool Listening() const { return m_listening; }

private:
    vmr::intrusive_ptr<StandardNetworkImpl> m_network;
    NetSocket m_socket;
    bool m_bound = false;
    bool m_listening = false;
};

}  // namespace qdl
