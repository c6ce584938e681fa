/*
 * Waits on a list of sockets with one select() per poll and lets another thread cut the wait
 * short. AddInterest and RemoveInterest edit the list under the mutex; Poll copies it into three
 * sets, releases the mutex for select(), then takes it again to collect the ready sockets into
 * m_results. Notify leaves m_wakePending for the next Poll or, while m_polling is set, sends a
 * byte through the loop-back pair. CreateWakePair has to succeed before the first Poll, and one
 * Poll may run at a time.
 */
#include "qdl_dl2/net/select_poll_set.h"

#include <winsock2.h>

#include <chrono>

#include "qdl_base/source/base/assertion.h"
#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/net/net_log.h"

namespace qdl {

namespace {

const char* const kChannel = "Network";

// The format needs one %s, filled with the text of the thread's last socket error, so call this
// before any other socket call can replace that error.
void LogError(const char* format) {
    Diag::LogMessage message(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, format);
    Diag::AppendSystemError(message, WSAGetLastError());
}

// Adds the socket unless the set has it or is full; counts every socket not yet in the set.
void AddToSet(fd_set* set, NetSocket socket, int* counter) {
    if (FD_ISSET(socket, set)) return;
    ++*counter;
    FD_SET(socket, set);
}

}  // namespace

SelectSocketPollSet::~SelectSocketPollSet() { CloseWakePair(); }

// Copes with a half-made pair and with being called twice, because closed handles go back to
// NET_INVALID_SOCKET: CreateWakePair runs it on failure and the destructor runs it again.
void SelectSocketPollSet::CloseWakePair() {
    if (m_wakeRead != NET_INVALID_SOCKET) ::closesocket(m_wakeRead);
    if (m_wakeWrite != NET_INVALID_SOCKET) ::closesocket(m_wakeWrite);
    m_wakeRead = m_wakeWrite = NET_INVALID_SOCKET;
}

// Windows select() accepts only sockets, so the wake-up channel is a TCP connection to itself. One
// thread can make both ends: connect() completes against the listener's backlog before accept() is
// called.
NetError SelectSocketPollSet::CreateWakePair() {
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    auto fail = [&](const char* format) {
        // Logged before the sockets are closed, since closesocket() may replace the last error
        // that the message reports.
        LogError(format);
        if (listener != INVALID_SOCKET) ::closesocket(listener);
        CloseWakePair();
        return NET_ERR_FAILURE;
    };
    if (listener == INVALID_SOCKET) return fail("failed to create socket: %s");
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return fail("failed to configured socket via setsockopt(): %s");
    }
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_addr.S_un.S_addr = htonl(0x7f000001);
    // Port 0 lets the system pick a free port; getsockname() below writes the chosen one back into
    // address for the connect.
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) != 0) {
        return fail("failed to bind socket: %s");
    }
    if (::listen(listener, 1) != 0) return fail("failed to listen on socket: %s");
    int length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<SOCKADDR*>(&address), &length) != 0) {
        return fail("failed to obtain socket address: %s");
    }
    const SOCKET reader = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (reader == INVALID_SOCKET) return fail("failed to create socket: %s");
    // Stored before the connect so that a failure from here on closes it through CloseWakePair.
    m_wakeRead = reader;
    if (::connect(reader, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) != 0) {
        return fail("error connecting loopback socket: %s");
    }
    const SOCKET writer = ::accept(listener, nullptr, nullptr);
    if (writer == INVALID_SOCKET) return fail("error accepting loopback socket connection: %s");
    m_wakeWrite = writer;
    ::closesocket(listener);
    // Keeps the fail() below from closing the listener a second time.
    listener = INVALID_SOCKET;
    // The reading end must not block, or Poll's drain loop would hang once the bytes are used up;
    // the writing end must not, because Notify sends with the mutex held.
    ULONG nonBlocking = 1;
    if (::ioctlsocket(m_wakeRead, FIONBIO, &nonBlocking) != 0 || ::ioctlsocket(m_wakeWrite, FIONBIO, &nonBlocking) != 0) {
        return fail("error setting loopback to non-blocking: %s");
    }
    return NET_OK;
}

// A change made while another thread waits in Poll does not alter that wait: its sets are already
// filled, so new bits count from the next Poll.
NetError SelectSocketPollSet::AddInterest(NetSocket socket, uint32_t events) {
    if (events == 0) return NET_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Interest& interest : m_interests) {
        if (interest.socket == socket) {
            interest.events |= events;
            return NET_OK;
        }
    }
    // select() takes 64 sockets per set; one place is the wake socket's. A socket left out of the
    // wait would never be reported, so it is refused instead.
    if (m_interests.size() + 1 >= kMaxSockets) {
        if (!m_reportedFull) {
            m_reportedFull = true;
            Diag::LogMessage(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                             "poll set full: socket %d refused, at most %d sockets are watched")
                << static_cast<int>(socket) << static_cast<int>(kMaxSockets - 1);
        }
        return NET_ERR_INSUFFICIENT_CAPACITY;
    }
    m_interests.push_back({events, socket});
    return NET_OK;
}

NetError SelectSocketPollSet::RemoveInterest(NetSocket socket, uint32_t events) {
    if (events == 0) return NET_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_interests.size(); ++i) {
        Interest& interest = m_interests[i];
        if (interest.socket != socket) continue;
        // A listed socket without any of these bits is a success and stays as it was; only an
        // unlisted one gives NET_ERR_NOT_FOUND.
        if ((interest.events & events) == 0) return NET_OK;
        interest.events &= ~events;
        // erase() keeps the order of the rest, which is the order in which Poll reports.
        if (interest.events == 0) m_interests.erase(m_interests.begin() + static_cast<ptrdiff_t>(i));
        return NET_OK;
    }
    return NET_ERR_NOT_FOUND;
}

// Rounds down: 1,500,000,000 ns gives 1 s and 500,000 us, while 999 ns gives zero, which makes
// select() return without waiting.
void SelectSocketPollSet::ToTimeval(int64_t nanoseconds, struct timeval* out) {
    const int64_t microseconds = nanoseconds / 1000;
    out->tv_sec = static_cast<decltype(out->tv_sec)>(microseconds / 1000000);
    out->tv_usec = static_cast<decltype(out->tv_usec)>(microseconds % 1000000);
}

NetError SelectSocketPollSet::Poll(const PollEvent** events, size_t* count, const int64_t* timeout) {
    *count = 0;
    *events = nullptr;
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    int readCount = 0, writeCount = 0, exceptCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QDL_CHECK(!m_polling);
        // A Notify that came before this poll is used up here, with no select() and the empty
        // result set above.
        if (m_wakePending) {
            m_wakePending = false;
            return NET_OK;
        }
        for (const Interest& interest : m_interests) {
            if (interest.events & NET_POLL_READABLE) AddToSet(&readSet, interest.socket, &readCount);
            if (interest.events & NET_POLL_WRITABLE) AddToSet(&writeSet, interest.socket, &writeCount);
            if (interest.events & NET_POLL_EXCEPTION) AddToSet(&exceptSet, interest.socket, &exceptCount);
        }
        // Also keeps the read set from being empty: Windows select() fails when all three sets
        // are, so without it a poll with no interests would be an error instead of a wait.
        AddToSet(&readSet, m_wakeRead, &readCount);
        // Set before the mutex is released, so a Notify between here and select() sends its byte
        // and select() finds it waiting.
        m_polling = true;
    }
    timeval wait{};
    const timeval* waitPointer = nullptr;
    if (*timeout >= 0) {
        ToTimeval(*timeout, &wait);
        waitPointer = &wait;
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "select(): #rd=%d #wr=%d #ex=%d tv=%s")
            << readCount << writeCount << exceptCount << std::chrono::nanoseconds(*timeout);
    } else {
        QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "select(): #rd=%d #wr=%d #ex=%d") << readCount << writeCount << exceptCount;
    }
    // nfds is ignored by Windows' select(); it is passed as the count of sockets.
    const int result = ::select(readCount + writeCount + exceptCount, &readSet, &writeSet, &exceptSet, waitPointer);
    // Saved at once, because the logging and locking that follow could change the thread's last
    // error.
    const int selectError = result == SOCKET_ERROR ? WSAGetLastError() : 0;
    QDL_NET_LOG(Diag::LEVEL_DEBUG, kChannel, "select() -> %d") << result;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared under the lock Notify reads them under: a Notify from now on sees no wait and
    // leaves its wake-up pending for the next poll instead of writing into a finished one.
    m_polling = false;
    m_wakePending = false;
    if (result == SOCKET_ERROR) {
        // An interrupted wait counts as a poll with nothing ready.
        if (selectError == WSAEINTR) return NET_OK;
        Diag::LogMessage message(Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "error in select() call: %s");
        Diag::AppendSystemError(message, selectError);
        return NET_ERR_FAILURE;
    }
    m_results.clear();
    // Walks the list as it is now: a socket removed during the wait is not reported, and one added
    // meanwhile is in none of the sets. The wake socket is not in the list, so it never shows up
    // as an event.
    for (const Interest& interest : m_interests) {
        uint32_t ready = 0;
        if (FD_ISSET(interest.socket, &readSet)) ready |= NET_POLL_READABLE;
        if (FD_ISSET(interest.socket, &writeSet)) ready |= NET_POLL_WRITABLE;
        if (FD_ISSET(interest.socket, &exceptSet)) ready |= NET_POLL_EXCEPTION;
        if (ready) m_results.push_back({interest.socket, ready});
    }
    *events = m_results.empty() ? nullptr : m_results.data();
    *count = m_results.size();
    if (FD_ISSET(m_wakeRead, &readSet)) {
        char buffer[16];
        // Several Notify calls during one wait leave several bytes; reading until the socket would
        // block takes them all.
        for (;;) {
            const int n = ::recv(m_wakeRead, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (WSAGetLastError() == WSAEWOULDBLOCK) break;
            LogError("error reading from notification pipe: %s");
            return NET_ERR_FAILURE;
        }
    }
    return NET_OK;
}

void SelectSocketPollSet::Notify() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_polling) {
        m_wakePending = true;
        return;
    }
    const char zero = 0;
    if (::send(m_wakeWrite, &zero, 1, 0) != 1) LogError("error sending poll notification: %s");
}

}  // namespace qdl
