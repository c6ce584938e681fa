/*
 * Runs asynchronous socket operations over one poll loop: each is tried at once and, if it would
 * block, parked until the poll set reports its socket ready. A finished operation writes its
 * result and puts its completion action in the queue that posted actions and due timers also go
 * through, and RunOne or Poll takes one step per call. One mutex guards the queue, the timers and
 * the parked lists, while actions run outside it. Connections, acceptors, the dispatcher and the
 * timer service are thin layers over this shared state. After Shutdown the loop must step once
 * more, unless it has already ended, before ShutdownAndWait can return.
 */
#include "qdl_dl2/net/standard_network.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/net/net_log.h"

namespace qdl {

namespace {

const char* const kChannel = "Network";

// Steady time in nanoseconds. Timer due times are compared with this value, so they must come from
// the same clock, and changes of the wall clock do not move them.
int64_t Now() { return static_cast<int64_t>(SteadyClock::Now()); }

// The format must take the socket as %d and then the duration as %s. A call that took exactly the
// limit is not reported.
void LogSlowCall(const char* format, NetSocket socket, int64_t took) {
    if (took <= StandardNetworkImpl::kSlowCallNanoseconds) return;
    Diag::LogMessage(Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, format)
        << static_cast<int>(socket) << std::chrono::nanoseconds(took);
}

void LogNetError(int level, const char* format, NetError error) {
    QDL_NET_LOG(level, kChannel, format) << NetErrorName(error);
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

StandardNetworkImpl::StandardNetworkImpl(const StandardNetworkParams& params) : m_params(params) {
    // Step 1: the socket layer (a given one is shared with its owner).
    if (m_initError == NET_OK) {
        if (!params.socketNetwork) {
            m_socketNetwork = std::make_shared<StandardSocketNetwork>();
        } else {
            // The lookup yields null when the given object is not owned by a shared_ptr;
            // construction then stops with an error instead of keeping a pointer with no share in
            // the ownership.
            m_socketNetwork = std::static_pointer_cast<SocketNetwork>(params.socketNetwork->weak_from_this().lock());
            if (!QDL_CHECK(m_socketNetwork != nullptr)) m_initError = NET_ERR_INVALID_ARGUMENT;
        }
    }
    // Step 2: the dispatcher.
    if (m_initError == NET_OK) {
        QDL_CHECK(m_dispatcher == nullptr);
        m_dispatcher = std::make_shared<StandardNetworkDispatcher>(this);
    }
    // Step 3: the resolver, completing on the dispatcher.
    if (m_initError == NET_OK) {
        const NetError error = CreateSimpleNetworkResolver(&m_resolver);
        if (error != NET_OK) {
            LogNetError(Diag::LEVEL_ERROR, "failed to create network resolver: %s", error);
            m_initError = error;
        } else if (QDL_CHECK(m_resolver != nullptr) && QDL_CHECK(m_dispatcher != nullptr)) {
            m_resolver->SetDispatcher(m_dispatcher);
        }
    }
    // Step 4: the timer service.
    if (m_initError == NET_OK) {
        QDL_CHECK(m_timerService == nullptr);
        m_timerService = std::make_shared<StandardNetworkTimerService>(this);
    }
    // Step 5: the poll set.
    if (m_initError == NET_OK && QDL_CHECK(m_socketNetwork != nullptr)) {
        const NetError error = m_socketNetwork->CreatePollSet(&m_pollSet);
        if (error != NET_OK) {
            LogNetError(Diag::LEVEL_ERROR, "error creating socket poll set: %s", error);
            m_initError = error;
        }
    }
}

StandardNetworkImpl::~StandardNetworkImpl() = default;

// The dispatcher and the timer service refer back to this object while it owns them. Until these
// links are cut the cycle keeps all three alive, so this must run before the last outside
// reference goes. Both pointers are tested because a failed construction may have stopped before
// creating them.
void StandardNetworkImpl::Detach() {
    if (m_dispatcher) m_dispatcher->Detach();
    if (m_timerService) m_timerService->Detach();
}

// The constructor cannot return an error, so it records one and skips its later steps; it is read
// here. *out is written only on success.
NetError CreateStandardNetwork(std::shared_ptr<Network>* out, const StandardNetworkParams& params) {
    vmr::intrusive_ptr<StandardNetworkImpl> impl(new StandardNetworkImpl(params));
    const NetError error = impl->InitError();
    if (error != NET_OK) {
        // The dispatcher and the timer service hold the state object too.
        impl->Detach();
        // Null when construction failed before the resolver was made.
        if (NetworkResolver* resolver = impl->GetResolver()) resolver->Shutdown();
        return error;
    }
    *out = std::make_shared<StandardNetwork>(impl.Get());
    return NET_OK;
}

// ---- the queue and the timers -------------------------------------------------------------------

void StandardNetworkImpl::NoteNetworkThread() { m_networkThread.store(std::this_thread::get_id(), std::memory_order_relaxed); }

// Needs m_mutex held. m_polling is set only around the blocking wait of RunOne; outside it the
// next step looks at the queue anyway, so no notification is needed.
void StandardNetworkImpl::WakeIfPollingLocked() {
    if (m_polling) m_pollSet->Notify();
}

// Needs m_mutex held, and does not end a running wait: callers on other threads follow it with
// WakeIfPollingLocked. The event handlers need not, as they run after the wait, on the thread that
// will take the next step.
void StandardNetworkImpl::EnqueueLocked(Action&& action) {
    m_dispatcherQueue.push_back(std::move(action));
    if (m_dispatcherQueue.size() == 1) m_condition.notify_all();
}

// On refusal the action is not moved from, so it stays with the caller and is not run.
bool StandardNetworkImpl::Post(Action&& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown) {
        Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "network dispatcher: action posted after shutdown");
        return false;
    }
    EnqueueLocked(std::move(action));
    WakeIfPollingLocked();
    return true;
}

// The due time is absolute. One already reached skips the timer list and joins the end of the
// action queue, behind actions posted earlier. The list is kept sorted by due time, so the loop
// needs to look only at its front.
void StandardNetworkImpl::AddTimer(int64_t due, Action&& action) {
    // Declared outside the locked block so that a refused action is destroyed after the mutex is
    // released; its destructor may call back into the network.
    Action dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t now = Now();
        if (m_shutdown) {
            // The message's wording is the one the logs have always had.
            Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                             "network dispatched: timer action posted after shutdown");
            dropped = std::move(action);
        } else if (due <= now) {
            EnqueueLocked(std::move(action));
            WakeIfPollingLocked();
        } else if (!m_timerQueue.empty() && m_timerQueue.front().due <= due) {
            // After every entry due at or before it, so equal times keep their order.
            auto at = std::upper_bound(m_timerQueue.begin(), m_timerQueue.end(), due,
                                       [](int64_t value, const Timer& timer) { return value < timer.due; });
            m_timerQueue.insert(at, Timer{due, std::move(action)});
        } else {
            m_timerQueue.insert(m_timerQueue.begin(), Timer{due, std::move(action)});
            // Only a new earliest timer can shorten the wait, and a poll deadline of 0 means a
            // wait without end. With a wait running until 100, a timer due at 50 ends it so that
            // the next step waits only until 50; one due at 150 was inserted behind the front
            // above and needs no wake.
            if (m_polling && (m_pollDeadline == 0 || m_pollDeadline > due)) m_pollSet->Notify();
        }
    }
}

// Reached on the first step after a shutdown. Shutdown emptied these lists and m_shutdown keeps
// new entries out, so anything found here would be an operation that never completes. Setting
// m_stopped is what releases ShutdownAndWait.
void StandardNetworkImpl::StopLocked() {
    QDL_CHECK(m_dispatcherQueue.empty());
    QDL_CHECK(m_timerQueue.empty());
    QDL_CHECK(m_pendingConnect.empty());
    QDL_CHECK(m_pendingAccept.empty());
    QDL_CHECK(m_pendingRecv.empty());
    QDL_CHECK(m_pendingSend.empty());
    if (!m_stopped) {
        m_stopped = true;
        m_condition.notify_all();
    }
}

// Takes at most one step that needs no polling: the stop after a shutdown, a queued action, or
// else one due timer. False means nothing was ready, with the lock still held and *stepResult
// untouched. When an action ran, the lock comes back released, so callers must return without
// touching guarded state.
bool StandardNetworkImpl::RunQueued(std::unique_lock<std::mutex>& lock, bool* stepResult) {
    if (m_shutdown) {
        StopLocked();
        *stepResult = false;
        return true;
    }
    Action action;
    if (!m_dispatcherQueue.empty()) {
        action = std::move(m_dispatcherQueue.front());
        m_dispatcherQueue.pop_front();
        if (m_dispatcherQueue.empty()) m_condition.notify_all();
    } else if (!m_timerQueue.empty() && m_timerQueue.front().due <= Now()) {
        action = std::move(m_timerQueue.front().action);
        m_timerQueue.erase(m_timerQueue.begin());
    } else {
        return false;
    }
    // The action may post, start operations or close sockets, each of which locks m_mutex;
    // invoking it with the lock held would deadlock.
    lock.unlock();
    action.Invoke();
    // Destroys the action and whatever it captured before the step is reported, still outside the
    // lock.
    action = Action();
    *stepResult = true;
    return true;
}

void StandardNetworkImpl::LogPollingLocked() {
    QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d")
        << static_cast<int>(m_pendingConnect.size() + m_pendingAccept.size() + m_pendingRecv.size() + m_pendingSend.size())
        << static_cast<int>(m_pendingConnect.size()) << static_cast<int>(m_pendingAccept.size())
        << static_cast<int>(m_pendingRecv.size()) << static_cast<int>(m_pendingSend.size());
}

// One blocking step of the network thread. False tells the caller to stop its loop, after a
// shutdown or too many poll errors. True may mean no more than that the wait ended: completions
// found by polling are only queued here and run in later calls, one each.
bool StandardNetworkImpl::RunOne() {
    NoteNetworkThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    bool stepResult = false;
    if (RunQueued(lock, &stepResult)) return stepResult;
    int64_t timeout = kNoDeadline;
    m_pollDeadline = 0;
    if (!m_timerQueue.empty()) {
        m_pollDeadline = m_timerQueue.front().due;
        // A timer due at 1500 with the clock at 1200 gives a wait of 300. One that came due since
        // RunQueued looked, say with the clock now at 1501, gives 0 instead of a negative timeout.
        timeout = std::max<int64_t>(0, m_pollDeadline - Now());
    }
    LogPollingLocked();
    QDL_CHECK(!m_polling);
    // Set before the lock is released, so a thread that queues something from here on sees that it
    // has to notify the poll set.
    m_polling = true;
    // A reference of its own keeps the poll set alive while the lock is not held.
    vmr::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
    lock.unlock();
    const PollEvent* events = nullptr;
    size_t count = 0;
    const NetError error = pollSet->Poll(&events, &count, &timeout);
    lock.lock();
    QDL_CHECK(m_polling);
    m_pollDeadline = 0;
    m_polling = false;
    if (error != NET_OK) {
        Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "poll error: %s") << NetErrorName(error);
        // Counts failures in a row, since a successful poll resets it. With a limit of N, the
        // first N failures let the loop go on and failure N+1 ends it.
        if (++m_pollFailures > kMaxPollFailures) {
            Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                             "poll calls keep failing, terminating network thread");
            // The thread ends without a shutdown: a later ShutdownAndWait must not wait for it.
            m_loopEnded = true;
            m_condition.notify_all();
            return false;
        }
        return true;
    }
    m_pollFailures = 0;
    // A shutdown during the wait has taken every pending operation out already.
    if (!m_shutdown) {
        for (size_t i = 0; i < count; ++i) HandleEventsLocked(events[i].socket, events[i].events);
    }
    return true;
}

// The step that does not block: the poll gets a zero timeout, so m_polling stays unset and nobody
// needs to wake it. True means that an action ran or that an operation completed, whose action is
// then queued for a later call. Poll errors add to the counter RunOne uses, but do not end the
// loop here.
bool StandardNetworkImpl::Poll() {
    NoteNetworkThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    bool stepResult = false;
    if (RunQueued(lock, &stepResult)) return stepResult;
    // Without parked operations no socket is being waited for, so the poll is skipped.
    if (m_pendingConnect.empty() && m_pendingAccept.empty() && m_pendingRecv.empty() && m_pendingSend.empty()) {
        return false;
    }
    LogPollingLocked();
    vmr::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
    lock.unlock();
    const PollEvent* events = nullptr;
    size_t count = 0;
    const int64_t zero = 0;
    const NetError error = pollSet->Poll(&events, &count, &zero);
    lock.lock();
    if (error != NET_OK) {
        Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "poll error: %s") << NetErrorName(error);
        ++m_pollFailures;
        return false;
    }
    m_pollFailures = 0;
    // The lock was released during the poll; a shutdown in between has emptied the lists and
    // closed the sockets these events name.
    if (m_shutdown) return false;
    for (size_t i = 0; i < count; ++i) {
        // Stops at the first socket on which something completed. Operations on the sockets after
        // it stay parked, with their interest in place.
        if (HandleEventsLocked(events[i].socket, events[i].events)) return true;
    }
    return false;
}

// ---- shutdown -----------------------------------------------------------------------------------

bool StandardNetworkImpl::IsShutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutdown;
}

// Parked operations get NET_CANCELED in their results, but neither their completions nor queued
// actions and timers are run. The result pointers must therefore still be valid here. Sockets with
// nothing parked on them stay open until their owners close them. Repeated calls return at once.
void StandardNetworkImpl::Shutdown() {
    std::deque<Action> queue;
    std::vector<Timer> timers;
    std::vector<PendingConnect> connects;
    std::vector<PendingAccept> accepts;
    std::vector<PendingTransfer> receives, sends;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown) return;
        // Set under the same lock as the swaps below: whoever locks afterwards sees the flag and
        // adds nothing more to the emptied lists.
        m_shutdown = true;
        queue.swap(m_dispatcherQueue);
        timers.swap(m_timerQueue);
        connects.swap(m_pendingConnect);
        accepts.swap(m_pendingAccept);
        receives.swap(m_pendingRecv);
        sends.swap(m_pendingSend);
        // Each socket once, however many operations wait on it.
        auto cancel = [this](NetSocket& socket, NetError* result) {
            // The set remembers what was closed here, so that the owner's later CloseSocket does
            // not close the number again. With a receive and a send parked on socket 7, the first
            // closes it and the second only gets its result.
            if (socket != NET_INVALID_SOCKET && m_closedAtShutdown.insert(socket).second) {
                m_pollSet->RemoveInterest(socket, NET_POLL_READABLE | NET_POLL_WRITABLE | NET_POLL_EXCEPTION);
                m_socketNetwork->Close(socket);
            }
            socket = NET_INVALID_SOCKET;
            *result = NET_CANCELED;
        };
        for (PendingConnect& entry : connects) cancel(entry.socket, entry.result);
        for (PendingAccept& entry : accepts) cancel(entry.socket, entry.result);
        for (PendingTransfer& entry : receives) cancel(entry.socket, entry.result);
        for (PendingTransfer& entry : sends) cancel(entry.socket, entry.result);
        WakeIfPollingLocked();
    }
    if (m_resolver) m_resolver->Shutdown();
    m_condition.notify_all();
    // The taken-out actions are released here, unrun, outside the lock (their destructors may
    // call the network).
}

// Returns once some thread has made a step after the shutdown, or once the loop has given up on
// poll errors. If nobody drives the loop any more, the wait does not end.
void StandardNetworkImpl::ShutdownAndWait() {
    // The id is the one stored by the latest RunOne or Poll. Relaxed order suffices, as the test
    // matters only when this thread stored its own id, and a thread sees its own writes.
    const bool onNetworkThread = m_networkThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    Shutdown();
    // The network thread would wait for a step that only it can make, so it shuts down and leaves
    // without waiting.
    if (!QDL_CHECK(!onNetworkThread)) return;
    if (m_resolver) m_resolver->ShutdownAndWait();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_stopped || m_loopEnded; });
}

// ---- the socket operations ----------------------------------------------------------------------

NetError StandardNetworkImpl::CreateSocket(NetSocket* socket, NetAddressFamily family) {
    if (IsShutdown()) return NET_CANCELED;
    NetError error = m_socketNetwork->Socket(socket, family);
    if (error != NET_OK) return error;
    // Non-blocking mode is what lets a connect report "in progress" instead of holding up the
    // caller. When setting it fails, the socket stays open in *socket and is the caller's to
    // close.
    error = m_socketNetwork->SetBlocking(*socket, false);
    if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to set socket to non-blocking: %s", error);
    return error;
}

// Takes over the socket: on failure it is closed already and the caller must not use it. It closes
// through the socket layer and not through CloseSocket, because TryAcceptLocked gets here with
// m_mutex held and CloseSocket would lock it again.
NetError StandardNetworkImpl::NonBlockingOrClosed(NetSocket socket) {
    const NetError error = m_socketNetwork->SetBlocking(socket, false);
    if (error != NET_OK) {
        LogNetError(Diag::LEVEL_ERROR, "failed to set socket to non-blocking: %s", error);
        m_socketNetwork->Close(socket);
    }
    return error;
}

// Owns the socket from the call on, whether it succeeds or not. The flag is true for accepted
// sockets, which may transfer at once, and false for outgoing ones, which must Connect first. A
// null host name is stored as empty.
NetError StandardNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& peer,
                                               const char* hostName, NetSocket socket, bool connected) {
    const NetError error = NonBlockingOrClosed(socket);
    if (error != NET_OK) return error;
    *out = std::make_shared<StandardNetworkConnection>(this, peer, hostName ? hostName : "", socket, connected);
    return NET_OK;
}

// Takes over the socket as CreateConnection does. Binding and listening wait until the first
// Accept.
NetError StandardNetworkImpl::CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetAddress& local,
                                             NetSocket socket) {
    const NetError error = NonBlockingOrClosed(socket);
    if (error != NET_OK) return error;
    *out = std::make_shared<StandardNetworkAcceptor>(this, local, socket);
    return NET_OK;
}

// The early test, made before the socket is touched. A shutdown can still come right after it,
// which is why Park tests again under the lock; (1) and (2) in the messages tell the two apart.
// The completion is not run in either case.
bool StandardNetworkImpl::RefusedAfterShutdown(const char* name, NetError* result) {
    if (!IsShutdown()) return false;
    Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "%s(1) called after shutdown") << name;
    *result = NET_CANCELED;
    return true;
}

// Adds an operation that would block to its list, to be retried when the socket becomes ready.
// Result and action are completed by HandleEventsLocked or CloseSocket, or canceled by Shutdown.
// Returns false only when a shutdown came first.
template <class Entry>
bool StandardNetworkImpl::Park(std::vector<Entry>& list, Entry&& entry, uint32_t interest, const char* name) {
    Action dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested under the lock that Shutdown empties the lists with. An entry added after that
        // would never be completed or canceled.
        if (m_shutdown) {
            Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "%s(2) called after shutdown") << name;
            *entry.result = NET_CANCELED;
            dropped = std::move(entry.done);
            return false;
        }
        const NetError error = m_pollSet->AddInterest(entry.socket, interest);
        if (error != NET_OK) {
            // The poll set cannot watch the socket: the operation fails instead of waiting forever.
            *entry.result = error;
            EnqueueLocked(std::move(entry.done));
            WakeIfPollingLocked();
            return true;
        }
        list.push_back(std::move(entry));
        // Ends a wait that began before this interest was added, so that the next one starts with
        // it.
        WakeIfPollingLocked();
    }
    return true;
}

// Starts the connect on the calling thread. Whatever the outcome, the completion is not invoked
// inside this call but goes through the queue, so the caller may hold state that the action also
// needs.
void StandardNetworkImpl::Connect(NetSocket socket, const NetAddress& remote, const char* /*hostName*/, NetError* result,
                                  Action&& done) {
    if (RefusedAfterShutdown("Connect", result)) return;
    const int64_t start = Now();
    NetError error = m_socketNetwork->Connect(socket, remote);
    *result = error;
    LogSlowCall("asynchronous connect() on socket %d blocked for %s", socket, Now() - start);
    if (error == NET_ERR_IN_PROGRESS) {
        // Writable when the connect ends, either way; the exceptional bit costs nothing here and
        // is where Windows' select() reports a failed one.
        Park(m_pendingConnect, PendingConnect{socket, result, std::move(done)},
             NET_POLL_WRITABLE | NET_POLL_EXCEPTION, "Connect");
        return;
    }
    if (error == NET_OK) {
        error = m_socketNetwork->SetBlocking(socket, false);
        if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to set socket to non-blocking: %s", error);
        *result = error;
    }
    Post(std::move(done));
}

// Tries to accept at once and parks only if no connection is waiting. *result and *out are filled
// before the action is posted, since the network thread may run it immediately afterwards.
void StandardNetworkImpl::Accept(NetSocket listener, std::shared_ptr<NetworkConnection>* out, NetError* result,
                                 Action&& done) {
    if (RefusedAfterShutdown("Accept", result)) return;
    const int64_t start = Now();
    NetSocket accepted = NET_INVALID_SOCKET;
    NetAddress peer;
    NetError error = m_socketNetwork->Accept(listener, &accepted, &peer);
    LogSlowCall("asynchronous accept() on socket %d blocked for %s", listener, Now() - start);
    *result = error;
    if (error == NET_ERR_WOULD_BLOCK) {
        Park(m_pendingAccept, PendingAccept{listener, out, result, std::move(done)}, NET_POLL_READABLE, "Accept");
        return;
    }
    if (error == NET_OK) *result = CreateConnection(out, peer, "", accepted, true);
    Post(std::move(done));
}

void StandardNetworkImpl::Recv(NetSocket socket, void* buffer, size_t* length, NetError* result, Action&& done) {
    Transfer(true, socket, buffer, length, result, std::move(done));
}

// The const is dropped only to share PendingTransfer with receives; entries in the send list are
// only ever passed to the socket layer's Send.
void StandardNetworkImpl::Send(NetSocket socket, const void* data, size_t* length, NetError* result, Action&& done) {
    Transfer(false, socket, const_cast<void*>(data), length, result, std::move(done));
}

// Common path of Recv and Send. *length is the size asked for on entry and the count moved at the
// end, and buffer, length and result must stay valid until the completion runs. One successful
// call completes the operation, even if it moved less than was asked.
void StandardNetworkImpl::Transfer(bool receive, NetSocket socket, void* buffer, size_t* length, NetError* result,
                                   Action&& done) {
    if (RefusedAfterShutdown(receive ? "Recv" : "Send", result)) return;
    const int64_t start = Now();
    const NetError error = receive ? m_socketNetwork->Recv(socket, buffer, length) : m_socketNetwork->Send(socket, buffer, length);
    LogSlowCall(receive ? "asynchronous recv() on socket %d blocked for %s" : "asynchronous send() on socket %d blocked for %s",
                socket, Now() - start);
    *result = error;
    if (error == NET_ERR_WOULD_BLOCK) {
        Park(receive ? m_pendingRecv : m_pendingSend, PendingTransfer{socket, buffer, length, result, std::move(done)},
             receive ? NET_POLL_READABLE : NET_POLL_WRITABLE, receive ? "Recv" : "Send");
        return;
    }
    Post(std::move(done));
}

NetError StandardNetworkImpl::MakeAcceptedLocked(NetSocket socket, const NetAddress& peer,
                                                 std::shared_ptr<NetworkConnection>* out) {
    return CreateConnection(out, peer, "", socket, true);
}

// Retries a parked accept with m_mutex held. False leaves the entry parked, as when the connection
// that caused the event is gone again; any other outcome, failures included, completes it.
bool StandardNetworkImpl::TryAcceptLocked(PendingAccept& entry) {
    NetSocket accepted = NET_INVALID_SOCKET;
    NetAddress peer;
    const NetError error = m_socketNetwork->Accept(entry.socket, &accepted, &peer);
    if (error == NET_ERR_WOULD_BLOCK) return false;
    if (error == NET_OK) {
        *entry.result = MakeAcceptedLocked(accepted, peer, entry.out);
    } else {
        LogNetError(Diag::LEVEL_ERROR, "failed to accept connection: %s", error);
        *entry.result = error;
    }
    EnqueueLocked(std::move(entry.done));
    return true;
}

// Same contract as TryAcceptLocked: only "would block" keeps the entry, and an error ends it with
// that error in its result.
bool StandardNetworkImpl::TryTransferLocked(PendingTransfer& entry, bool receive) {
    const NetError error = receive ? m_socketNetwork->Recv(entry.socket, entry.buffer, entry.length)
                                   : m_socketNetwork->Send(entry.socket, entry.buffer, entry.length);
    if (error == NET_ERR_WOULD_BLOCK) return false;
    if (error != NET_OK) {
        LogNetError(Diag::LEVEL_ERROR, receive ? "failed to receive data from socket: %s" : "error sending data to socket: %s",
                    error);
    }
    *entry.result = error;
    EnqueueLocked(std::move(entry.done));
    return true;
}

// Retries what is parked on one socket, with m_mutex held, and drops interest no longer needed, so
// that a ready socket nobody waits on does not keep ending the wait. Returns whether anything
// completed.
bool StandardNetworkImpl::HandleEventsLocked(NetSocket socket, uint32_t events) {
    bool completed = false;
    // Tries each entry of the list that belongs to this socket and erases those that completed.
    // Returns whether some are still waiting, which decides if the interest must stay.
    auto sweep = [&](auto& list, auto&& attempt) {
        bool left = false;
        for (auto it = list.begin(); it != list.end();) {
            if (it->socket != socket) {
                ++it;
                continue;
            }
            if (attempt(*it)) {
                completed = true;
                it = list.erase(it);
            } else {
                left = true;
                ++it;
            }
        }
        return left;
    };
    const bool failed = (events & NET_POLL_EXCEPTION) != 0;
    if (events & NET_POLL_READABLE) {
        bool left = sweep(m_pendingAccept, [&](PendingAccept& entry) { return TryAcceptLocked(entry); });
        // The sweep stands before the || so that it runs even if accepts are left over.
        left = sweep(m_pendingRecv, [&](PendingTransfer& entry) { return TryTransferLocked(entry, true); }) || left;
        if (!left) m_pollSet->RemoveInterest(socket, NET_POLL_READABLE);
    }
    if ((events & NET_POLL_WRITABLE) || failed) {
        bool left = sweep(m_pendingConnect, [&](PendingConnect& entry) {
            // Writable or exceptional says only that the connect has ended; the socket's pending
            // error tells whether it succeeded.
            NetError error = m_socketNetwork->GetError(entry.socket);
            if (error == NET_OK) {
                error = m_socketNetwork->SetBlocking(entry.socket, false);
                if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to set socket to non-blocking: %s", error);
            }
            *entry.result = error;
            EnqueueLocked(std::move(entry.done));
            return true;
        });
        if (!left) m_pollSet->RemoveInterest(socket, NET_POLL_EXCEPTION);
        if (events & NET_POLL_WRITABLE) {
            left = sweep(m_pendingSend, [&](PendingTransfer& entry) { return TryTransferLocked(entry, false); }) || left;
        }
        if (!left) m_pollSet->RemoveInterest(socket, NET_POLL_WRITABLE);
    }
    return completed;
}

// Cancels everything parked on the socket, then closes it. Unlike Shutdown, it queues the
// completions, so they still run and see NET_CANCELED. The lock is held through the close, so no
// event for the old socket is handled in between.
NetError StandardNetworkImpl::CloseSocket(NetSocket socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shutdown closed it already; the number may belong to someone else by now.
    if (m_closedAtShutdown.erase(socket) != 0) return NET_OK;
    bool queued = false;
    auto cancel = [&](auto& list) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->socket != socket) {
                ++it;
                continue;
            }
            *it->result = NET_CANCELED;
            EnqueueLocked(std::move(it->done));
            queued = true;
            it = list.erase(it);
        }
    };
    cancel(m_pendingAccept);
    cancel(m_pendingConnect);
    cancel(m_pendingRecv);
    cancel(m_pendingSend);
    // The interest goes before the close: once closed, the number can be given to a new socket,
    // which must not inherit it. The poll set is null if construction failed early.
    if (m_pollSet) m_pollSet->RemoveInterest(socket, NET_POLL_READABLE | NET_POLL_WRITABLE | NET_POLL_EXCEPTION);
    // A close from another thread during a wait without deadline would leave the cancellations
    // queued until some other event; the wait is ended instead.
    if (queued) WakeIfPollingLocked();
    return m_socketNetwork->Close(socket);
}

// All four sizes are read under one lock, so they belong to the same moment.
StandardNetworkImpl::PendingCounts StandardNetworkImpl::Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_pendingConnect.size(), m_pendingAccept.size(), m_pendingRecv.size(), m_pendingSend.size()};
}

// ---- dispatcher and timer service ---------------------------------------------------------------

vmr::intrusive_ptr<StandardNetworkImpl> StandardNetworkLink::Get() {
    // Hands out a counted reference, so the state object outlives the caller's use of it even if
    // Detach runs meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_network;
}

void StandardNetworkLink::Detach() {
    vmr::intrusive_ptr<StandardNetworkImpl> network;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The state object owns the dispatcher or timer service holding this link; releasing its
        // last reference while locked could destroy the mutex being held.
        network = std::move(m_network);
    }
    // The state object may go with this last reference, outside the lock.
}

// After Detach this and the other forwarding calls find no network: they return false or do
// nothing, and an action passed in is not run.
bool StandardNetworkDispatcher::Poll() {
    vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get();
    return network && network->Poll();
}

bool StandardNetworkDispatcher::RunOne() {
    vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get();
    return network && network->RunOne();
}

void StandardNetworkDispatcher::Shutdown() {
    if (vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get()) network->Shutdown();
}

void StandardNetworkDispatcher::ShutdownAndWait() {
    if (vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get()) network->ShutdownAndWait();
}

bool StandardNetworkDispatcher::Post(Action&& action) {
    vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get();
    return network && network->Post(std::move(action));
}

// Accepted and ignored; no option changes how timers work here.
void StandardNetworkTimerService::SetOption(int64_t /*value*/) {}

// *due is read before the call returns, so it need not outlive it.
void StandardNetworkTimerService::Schedule(const int64_t* due, Action&& action) {
    if (vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get()) network->AddTimer(*due, std::move(action));
}

// Stops the whole network, sockets and posted actions included, and not just the timers.
void StandardNetworkTimerService::Shutdown() {
    if (vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get()) network->Shutdown();
}

void StandardNetworkTimerService::ShutdownAndWait() {
    if (vmr::intrusive_ptr<StandardNetworkImpl> network = m_link.Get()) network->ShutdownAndWait();
}

// ---- front end ----------------------------------------------------------------------------------

StandardNetwork::~StandardNetwork() { m_impl->Detach(); }

// Creates the object without starting to connect. The socket made here is given to the connection
// even if this fails, since the implementation closes it on error. Connect later replaces it with
// a fresh one.
NetError StandardNetwork::CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetAddress& remote,
                                           const char* hostName) {
    if (m_impl->IsShutdown()) return NET_CANCELED;
    NetSocket socket = NET_INVALID_SOCKET;
    const NetError error = m_impl->Sockets()->Socket(&socket, remote.family);
    if (error != NET_OK) return error;
    return m_impl->CreateConnection(out, remote, hostName, socket, false);
}

NetError StandardNetwork::CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetAddress& local) {
    if (m_impl->IsShutdown()) return NET_CANCELED;
    NetSocket socket = NET_INVALID_SOCKET;
    const NetError error = m_impl->Sockets()->Socket(&socket, local.family);
    if (error != NET_OK) return error;
    return m_impl->CreateAcceptor(out, local, socket);
}

Dispatcher* StandardNetwork::GetDispatcher() { return m_impl->GetDispatcher(); }
NetworkResolver* StandardNetwork::GetResolver() { return m_impl->GetResolver(); }
TimerService* StandardNetwork::GetTimerService() { return m_impl->GetTimerService(); }
void StandardNetwork::Shutdown() { m_impl->Shutdown(); }
void StandardNetwork::ShutdownAndWait() { m_impl->ShutdownAndWait(); }

// ---- connection ---------------------------------------------------------------------------------

StandardNetworkConnection::StandardNetworkConnection(StandardNetworkImpl* network, const NetAddress& peer,
                                                     const std::string& hostName, NetSocket socket, bool connected)
    : NetworkConnection(peer, hostName), m_network(network), m_socket(socket), m_canReceive(connected), m_canSend(connected) {}

StandardNetworkConnection::~StandardNetworkConnection() { CloseSocket(); }

// The generation is raised before the close so that completions still under way for the old socket
// no longer count as current. Transfers parked on the socket are canceled, and their actions still
// run.
void StandardNetworkConnection::CloseSocket() {
    if (m_socket == NET_INVALID_SOCKET) return;
    ++m_generation;
    QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "closing connection socket %d") << static_cast<int>(m_socket);
    const NetError error = m_network->CloseSocket(m_socket);
    if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to close connection socket: %s", error);
    m_socket = NET_INVALID_SOCKET;
    m_canReceive = m_canSend = false;
}

// Can be called again on a used connection: the old socket is closed first and a new one takes its
// place.
void StandardNetworkConnection::Connect(NetError* result, Action&& done) {
    CloseSocket();
    *result = m_network->CreateSocket(&m_socket, m_peerAddress.family);
    if (*result != NET_OK) {
        LogNetError(Diag::LEVEL_ERROR, "error creating connection socket: %s", *result);
        m_network->Post(std::move(done));
        return;
    }
    // A strong reference keeps the connection alive until the connect has ended, even if the
    // caller lets go of it.
    std::shared_ptr<StandardNetworkConnection> self =
        std::static_pointer_cast<StandardNetworkConnection>(shared_from_this());
    // Read after CloseSocket raised it. If this connect starts at generation 5 and another Connect
    // raises it to 6, the canceled completion still carries 5 and leaves the new socket alone.
    const uint64_t generation = m_generation;
    Action completion = MakeAction([self, generation, result, done = std::move(done)]() mutable {
        // The state is updated first, so the caller's action can send or receive right away.
        self->OnConnectDone(generation, result);
        done.Invoke();
    });
    // The wrapper could not be made and the caller's action went with it, so nothing will be run;
    // *result is the only sign of the failure.
    if (!completion) {
        *result = NET_ERR_INSUFFICIENT_CAPACITY;
        return;
    }
    m_network->Connect(m_socket, m_peerAddress, m_hostName.c_str(), result, std::move(completion));
}

void StandardNetworkConnection::OnConnectDone(uint64_t generation, const NetError* result) {
    // Only the socket this connect started on is this completion's: once it was closed or
    // replaced by a newer Connect (whose socket may even have the same number), it is left alone.
    const bool current = m_socket != NET_INVALID_SOCKET && m_generation == generation;
    const NetSocket socket = m_socket;
    if (*result == NET_OK && current) {
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "connection socket %d connected") << static_cast<int>(socket);
        m_canReceive = m_canSend = true;
    } else if (current) {
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "connection socket %d connection failed: %s")
            << static_cast<int>(socket) << NetErrorName(*result);
        // A failed connect uses up its socket. It is closed here so that the connection is back in
        // its unconnected state before the caller's action runs.
        ++m_generation;
        m_network->CloseSocket(m_socket);
        m_socket = NET_INVALID_SOCKET;
    } else {
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "socket connection canceled");
    }
}

// Being unconnected is reported through the queue like any other outcome, so the action runs in
// that case too.
void StandardNetworkConnection::Recv(void* buffer, size_t* length, NetError* result, Action&& done) {
    if (m_socket == NET_INVALID_SOCKET || !m_canReceive) {
        *result = NET_ERR_NOT_CONNECTED;
        m_network->Post(std::move(done));
        return;
    }
    // Must not reach the socket: its zero count would look like the peer's close below. *result is
    // left as the caller set it.
    if (*length == 0) {
        m_network->Post(std::move(done));
        return;
    }
    // Only a weak reference, so a waiting receive does not keep the connection alive. Destroying
    // the connection closes the socket, which completes the receive as canceled.
    std::weak_ptr<NetworkConnection> weak = weak_from_this();
    const uint64_t generation = m_generation;
    Action completion = MakeAction([weak, generation, length, result, done = std::move(done)]() mutable {
        if (*result == NET_OK && *length == 0) {
            // The peer closed its side: later receives report "not connected".
            if (std::shared_ptr<NetworkConnection> self = weak.lock()) {
                auto* connection = static_cast<StandardNetworkConnection*>(self.get());
                // If the connection was closed or connected anew meanwhile, the end of the old
                // stream must not stop receives on the new one.
                if (connection->m_generation == generation) connection->m_canReceive = false;
            }
        }
        done.Invoke();
    });
    if (!completion) {
        *result = NET_ERR_INSUFFICIENT_CAPACITY;
        return;
    }
    m_network->Recv(m_socket, buffer, length, result, std::move(completion));
}

// Needs no wrapper, unlike Recv, since the outcome of a send changes nothing in the connection.
void StandardNetworkConnection::Send(const void* data, size_t* length, NetError* result, Action&& done) {
    if (m_socket == NET_INVALID_SOCKET || !m_canSend) {
        *result = NET_ERR_NOT_CONNECTED;
        m_network->Post(std::move(done));
        return;
    }
    m_network->Send(m_socket, data, length, result, std::move(done));
}

// Ends one or both directions but keeps the socket open; Close is still needed. The flags are
// cleared before the socket call, so a direction counts as ended even if that call fails, and
// ending it again gives "not connected".
NetError StandardNetworkConnection::ShutdownDirections(bool read, bool write) {
    if (m_socket == NET_INVALID_SOCKET) return NET_ERR_NOT_CONNECTED;
    int mode;
    if (read && write) {
        // Enough that one direction is still open: after ShutdownWrite, a full Shutdown still goes
        // through.
        if (!m_canReceive && !m_canSend) return NET_ERR_NOT_CONNECTED;
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "shutting down connection socket %d") << static_cast<int>(m_socket);
        m_canReceive = m_canSend = false;
        // The mode numbers are those of the socket shutdown() call: 0 ends receiving, 1 sending, 2
        // both.
        mode = 2;
    } else if (read) {
        if (!m_canReceive) return NET_ERR_NOT_CONNECTED;
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "shutting down connection socket %d for read") << static_cast<int>(m_socket);
        m_canReceive = false;
        mode = 0;
    } else {
        if (!m_canSend) return NET_ERR_NOT_CONNECTED;
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "shutting down connection socket %d for write") << static_cast<int>(m_socket);
        m_canSend = false;
        mode = 1;
    }
    if (m_network->IsShutdown()) return NET_CANCELED;
    return m_network->Sockets()->Shutdown(m_socket, mode);
}

NetError StandardNetworkConnection::ShutdownRead() { return ShutdownDirections(true, false); }
NetError StandardNetworkConnection::ShutdownWrite() { return ShutdownDirections(false, true); }
NetError StandardNetworkConnection::Shutdown() { return ShutdownDirections(true, true); }

// Does what CloseSocket does but returns the error. The socket is given up even if closing it
// failed, so a second Close returns NET_OK.
NetError StandardNetworkConnection::Close() {
    if (m_socket == NET_INVALID_SOCKET) return NET_OK;
    ++m_generation;
    const NetError error = m_network->CloseSocket(m_socket);
    if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to close connection socket: %s", error);
    m_socket = NET_INVALID_SOCKET;
    m_canReceive = m_canSend = false;
    return error;
}

// ---- acceptor -----------------------------------------------------------------------------------

StandardNetworkAcceptor::StandardNetworkAcceptor(StandardNetworkImpl* network, const NetAddress& local, NetSocket socket)
    : NetworkAcceptor(local), m_network(network), m_socket(socket) {}

// An accept still waiting on the listener is completed as canceled by the close.
StandardNetworkAcceptor::~StandardNetworkAcceptor() {
    if (m_socket == NET_INVALID_SOCKET) return;
    const NetError error = m_network->CloseSocket(m_socket);
    if (error != NET_OK) LogNetError(Diag::LEVEL_ERROR, "failed to close socket: %s", error);
}

// The first call also binds and listens, so an address already in use shows up here, through
// *result and the action, and not when the acceptor is created. Once listening, later calls go
// straight to the accept.
void StandardNetworkAcceptor::Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& done) {
    if (!m_listening && m_socket != NET_INVALID_SOCKET) {
        SocketNetwork* sockets = m_network->Sockets();
        NetError error = m_bound ? NET_OK : sockets->Bind(m_socket, m_localAddress);
        // A socket binds once; a later step's failure retries from the step after the bind.
        if (error == NET_OK) m_bound = true;
        if (error == NET_OK) error = sockets->Listen(m_socket);
        // Port 0 lets the system choose one, which is known only after the bind; it is read back
        // so that the stored address names the real port.
        if (error == NET_OK && m_localAddress.port == 0) error = sockets->GetSockName(m_socket, &m_localAddress);
        if (error != NET_OK) {
            // Not listening yet: the next Accept binds again.
            *result = error;
            m_network->Post(std::move(done));
            return;
        }
        m_listening = true;
    }
    if (m_socket == NET_INVALID_SOCKET) {
        *result = NET_ERR_INVALID_ARGUMENT;
        m_network->Post(std::move(done));
        return;
    }
    m_network->Accept(m_socket, out, result, std::move(done));
}

}  // namespace qdl
