// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/advapi32/security.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/ansi.h"
#include "platform/kernel32/file_internal.h"

#ifndef ERROR_PIPE_LISTENING
#define ERROR_PIPE_LISTENING 536L
#endif

namespace {

using namespace platform;

// A message travels as packets: one flag byte (kLast on the message's final packet), then at
// most kPacketPayload bytes of the message. An empty message is one packet of the flag alone,
// so a zero-length receive can only mean that the other end has gone.
constexpr size_t kPacketPayload = 64 * 1024;
constexpr unsigned char kLast = 1;

// The bound socket of a pipe name, shared by this process's server instances of that name.
struct Listener {
    // Runs when the last server instance sharing the listener goes. AcquireListener builds a
    // Listener only once the name is linked or bound, so its failure paths clean up for themselves
    // and never come through here.
    ~Listener() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    int fd = -1;
    std::string path;
};

// Guards the registry below and is held by AcquireListener from lookup to registration.
std::mutex g_listenersLock;
// The map is allocated once and not destroyed, so it stays usable while other statics are torn
// down. It holds weak pointers so that the registry does not keep a socket open: the server
// instances own the listener, and an expired entry counts as no listener.
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
    static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>;
    return *listeners;
}

// Fills a Unix socket address, or returns false when the path does not fit. The test is >= because
// the terminating zero needs a byte too: with Linux's 108-byte sun_path, 107 characters fit and
// 108 do not.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One end of a pipe, client or server. A client has its socket from the start; a server instance
// holds a listener and has fd -1 until ConnectNamedPipe accepts a client, and again after
// DisconnectNamedPipe. Reads and writes take separate locks, so one thread may block in a read
// while another writes.
class PipeObject : public KernelObject, public ByteStream {
public:
    ~PipeObject() override {
        if (fd >= 0) ::close(fd);
        if (cancelEvent >= 0) ::close(cancelEvent);
    }
    const char* TypeName() const override { return "Pipe"; }

    BOOL StreamRead(LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) override;
    BOOL StreamWrite(LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) override;

    // Receives one packet into `pending`. False with the error set.
    bool ReceivePacket();
    // Sets the error and returns false, so callers can write `return Fail(...)`. A cancelled
    // handle reports ERROR_OPERATION_ABORTED whatever the caller saw, because the shutdown in
    // CancelIoEx looks to recv and sendmsg like a peer that has left.
    bool Fail(DWORD error) {
        SetLastError(cancelled.load() ? static_cast<DWORD>(ERROR_OPERATION_ABORTED) : error);
        return false;
    }

    // Atomic because CancelIoEx and DisconnectNamedPipe reach it without first taking the locks a
    // blocked read or write is holding.
    std::atomic<int> fd{-1};
    bool server = false;
    bool messageType = false;  // server instances: created PIPE_TYPE_MESSAGE
    std::atomic<bool> messageRead{false};
    std::shared_ptr<Listener> listener;
    // Only server instances create one; it wakes the poll in ConnectNamedPipe.
    int cancelEvent = -1;
    // Set by CancelIoEx and not cleared again.
    std::atomic<bool> cancelled{false};
    // Keeps the last client's id after a disconnect, so on a server it means something only while
    // fd is not negative.
    pid_t peerPid = 0;

    // readLock also guards pending, pendingAt and messageOpen. DisconnectNamedPipe takes both
    // locks, read first; code that needs both must keep that order. CancelIoEx takes neither,
    // since the call it has to wake is holding one.
    std::mutex readLock, writeLock;
    std::vector<unsigned char> pending;  // received bytes of the current message not yet read
    // Index of the first unread byte in pending, at most pending.size(); equal to it when nothing
    // is left.
    size_t pendingAt = 0;
    bool messageOpen = false;  // more packets of the current message are still to come
};

// Called with readLock held, and by StreamRead only once pending is used up, so pending never
// holds more than one packet's payload.
bool PipeObject::ReceivePacket() {
    // One byte more than the payload, for the flag. A SEQPACKET receive drops whatever part of a
    // packet does not fit the buffer, so a smaller one would lose data without an error.
    std::vector<unsigned char> packet(kPacketPayload + 1);
    for (;;) {
        const int socket = fd.load();
        if (socket < 0) return Fail(server ? ERROR_PIPE_LISTENING : ERROR_BROKEN_PIPE);
        const ssize_t got = ::recv(socket, packet.data(), packet.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : ERROR_BROKEN_PIPE);
        if (got == 0) return Fail(ERROR_BROKEN_PIPE);  // the other end has gone
        // Packets queued before the shutdown in CancelIoEx can still be received after it; they
        // are dropped so that the cancelled call fails.
        if (cancelled.load()) return Fail(ERROR_OPERATION_ABORTED);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingAt));
        pendingAt = 0;
        // At least the flag byte has arrived here, so packet[0] exists and the range is valid,
        // though empty for an empty message.
        pending.insert(pending.end(), packet.begin() + 1, packet.begin() + got);
        messageOpen = (packet[0] & kLast) == 0;
        return true;
    }
}

// Serves leftover bytes first and receives only when there are none. For example, a 100000-byte
// message arrives as packets of 65536 and 34464 bytes. A message-mode read with an 80000-byte
// buffer takes the first whole and 14464 of the second, then fails with ERROR_MORE_DATA; the next
// read returns the last 20000 and TRUE.
BOOL PipeObject::StreamRead(LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (count && !buffer) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Held even while recv blocks, so a second reader waits its turn and cannot take packets from
    // the middle of this message.
    std::lock_guard<std::mutex> guard(readLock);
    if (pendingAt == pending.size() && !ReceivePacket()) return FALSE;
    DWORD copied = 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (;;) {
        const size_t take = std::min<size_t>(count - copied, pending.size() - pendingAt);
        if (take) std::memcpy(out + copied, pending.data() + pendingAt, take);
        copied += static_cast<DWORD>(take);
        pendingAt += take;
        if (!messageRead.load()) break;  // byte mode: what is there
        // Getting past this line means the buffer has room and the message goes on, so pending is
        // used up and the next packet is needed.
        if (copied == count || !messageOpen) break;
        if (pendingAt == pending.size() && !ReceivePacket()) {
            if (done) *done = copied;
            return FALSE;
        }
    }
    if (done) *done = copied;
    // messageOpen matters even with pending empty: a 65536-byte buffer takes the first packet of a
    // 100000-byte message exactly, yet the message is not over.
    if (messageRead.load() && (pendingAt < pending.size() || messageOpen)) {
        SetLastError(ERROR_MORE_DATA);  // the rest of the message waits for the next read
        return FALSE;
    }
    if (pendingAt == pending.size()) {
        pending.clear();
        pendingAt = 0;
    }
    return TRUE;
}

BOOL PipeObject::StreamWrite(LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (count && !buffer) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Held for the whole message. Packets carry no message number, so those of two writers mixed
    // together would be joined into wrong messages by the reader.
    std::lock_guard<std::mutex> guard(writeLock);
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    size_t sent = 0;
    // The body runs once even when count is zero, since an empty message still needs its flag
    // packet.
    do {
        const size_t take = std::min(kPacketPayload, count - sent);
        // The packet that reaches the end carries kLast, so no empty closing packet follows: 65536
        // bytes make one packet, 65537 make two, the second with one byte.
        unsigned char flag = sent + take == count ? kLast : 0;
        // Flag and payload go out in one sendmsg, which makes them one packet; two sends would
        // make two.
        iovec parts[2] = {{&flag, 1}, {const_cast<unsigned char*>(in + sent), take}};
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = parts;
        message.msg_iovlen = take ? 2 : 1;
        const int socket = fd.load();
        if (socket < 0) return Fail(server ? ERROR_PIPE_LISTENING : ERROR_NO_DATA);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default
        // end the process.
        const ssize_t put = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            if (errno == EMSGSIZE || errno == ENOBUFS) return Fail(ERROR_NOT_ENOUGH_MEMORY);
            return Fail(ERROR_NO_DATA);  // the other end has closed the pipe
        }
        // A SEQPACKET send takes the whole packet or fails, so there is no partial count to
        // handle.
        sent += take;
        if (done) *done = static_cast<DWORD>(sent);
    } while (sent < count);
    return TRUE;
}

// The kernel records these credentials when the peer calls connect or listen, so they name the
// process that did so. Returns -1 when they cannot be read.
pid_t PeerPid(int socket, uid_t* uid) {
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    if (uid) *uid = credentials.uid;
    return credentials.pid;
}

// A connected client socket of the pipe, or -1 with the error set.
int ConnectSocket(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    // A blocking socket, so with a full backlog connect waits for room.
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    while (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(socket);
        // Everything else becomes ERROR_FILE_NOT_FOUND, including ECONNREFUSED from a socket file
        // that no server listens on any more.
        SetLastError(err == EAGAIN ? ERROR_PIPE_BUSY : err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return -1;
    }
    return socket;
}

HANDLE OpenClient(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    (void)access, (void)share, (void)flags;
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string socketPath;
    if (!PipeSocketPath(path, socketPath)) return INVALID_HANDLE_VALUE;
    const int socket = ConnectSocket(socketPath);
    if (socket < 0) return INVALID_HANDLE_VALUE;
    uid_t uid = 0;
    const pid_t pid = PeerPid(socket, &uid);
    if (pid < 0 || uid != security::TokenUid()) {
        // Another user's server could impersonate the agent: never talk to it.
        ::close(socket);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto pipe = std::make_shared<PipeObject>();
    pipe->fd = socket;
    pipe->peerPid = pid;
    return InsertHandle(pipe);
}

// The initializer makes file.h's open path aware of pipes during static initialization; the
// constant only gives the call somewhere to run.
const bool g_registered = (file::RegisterPipeOpener(OpenClient), true);

std::shared_ptr<PipeObject> LookupPipe(HANDLE handle) { return LookupHandleAs<PipeObject>(handle); }

// The listener of a pipe name for a new server instance, or null with the error set.
std::shared_ptr<Listener> AcquireListener(const std::string& path, bool firstInstance) {
    // Held to the end, so two threads creating the same name cannot both find it absent and both
    // bind it.
    std::lock_guard<std::mutex> guard(g_listenersLock);
    if (auto existing = Listeners()[path].lock()) {
        if (firstInstance) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return existing;
    }
    const std::string folder = path.substr(0, path.find_last_of('/'));
    ::mkdir(folder.c_str(), 0700);
    // The socket is bound and listening under a private name first and only then linked to the
    // pipe's name, so a client that sees the name can always connect (a name bound but not yet
    // listening would refuse it as if there were no pipe). A folder too long for the private
    // name binds the pipe's name directly.
    static std::atomic<unsigned> stagingCounter{0};
    // Process id and counter together keep staging names apart between processes and between calls
    // in this one.
    const std::string staging =
        folder + "/#t" + std::to_string(::getpid()) + "." + std::to_string(++stagingCounter);
    const bool staged = staging.size() <= kMaxSocketPath;
    const std::string& bound = staged ? staging : path;
    sockaddr_un address;
    if (!MakeAddress(bound, address)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Non-blocking because several instances may poll this one socket: a single client wakes them
    // all, and those that lose the race must get an error from accept4 and not hang in it.
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    // Someone's socket file already has the name: a live server of another process keeps it, a
    // stale one left by a server that ended is replaced. True when the name may be taken.
    const auto releaseStale = [&path]() {
        const int probe = ConnectSocket(path);
        if (probe >= 0) {
            ::close(probe);
            return false;
        }
        ::unlink(path.c_str());
        return true;
    };
    // Only for use after bind has succeeded. Before that, the file at `bound` may belong to
    // someone else and must not be unlinked.
    const auto fail = [&](DWORD error) {
        ::close(socket);
        ::unlink(bound.c_str());
        SetLastError(error);
        return nullptr;
    };
    // A second attempt happens only for the pipe's own name, after a stale file there was removed.
    for (int attempt = 0;; ++attempt) {
        if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        const int err = errno;
        if (staged || err != EADDRINUSE || attempt > 0) {
            ::close(socket);
            SetLastError(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
            return nullptr;
        }
        if (!releaseStale()) {
            ::close(socket);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    ::chmod(bound.c_str(), 0600);
    // The chmod above comes before listen, because until then a connect is refused and nobody can
    // get in under the wider mode.
    if (::listen(socket, 64) != 0) return fail(ERROR_INVALID_PARAMETER);
    if (staged) {
        for (int attempt = 0;; ++attempt) {
            // link fails with EEXIST when the name is taken, where rename would silently replace a
            // live server's socket. Both names then lead to the same socket, so the staging one
            // can go.
            if (::link(staging.c_str(), path.c_str()) == 0) break;
            const int err = errno;
            if (err != EEXIST || attempt > 0) return fail(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
            if (!releaseStale()) return fail(ERROR_ACCESS_DENIED);
        }
        ::unlink(staging.c_str());
    }
    auto listener = std::make_shared<Listener>();
    listener->fd = socket;
    listener->path = path;
    Listeners()[path] = listener;
    return listener;
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    (void)nMaxInstances, (void)nOutBufferSize, (void)nInBufferSize, (void)nDefaultTimeOut, (void)lpSecurityAttributes;
    if (PLATFORM_FAULT("CreateNamedPipeW")) return INVALID_HANDLE_VALUE;
    // Any direction bit will do. Message reads need a message-type pipe: mode 6 (type 4 with read
    // mode 2) passes, 2 alone is refused.
    if (!lpName || !IsPipePath(lpName) || (dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 ||
        ((dwPipeMode & PIPE_READMODE_MESSAGE) && !(dwPipeMode & PIPE_TYPE_MESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!PipeSocketPath(lpName, path)) return INVALID_HANDLE_VALUE;
    auto listener = AcquireListener(path, (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0);
    if (!listener) return INVALID_HANDLE_VALUE;
    auto pipe = std::make_shared<PipeObject>();
    pipe->server = true;
    pipe->listener = std::move(listener);
    pipe->messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    pipe->messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    pipe->cancelEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return InsertHandle(pipe);
}

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    // A null name is passed on as null, so that CreateNamedPipeW refuses it.
    const std::u16string name = lpName ? AnsiToWide(lpName) : std::u16string();
    return CreateNamedPipeW(lpName ? name.c_str() : nullptr, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
                            nInBufferSize, nDefaultTimeOut, lpSecurityAttributes);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    if (PLATFORM_FAULT("ConnectNamedPipe")) return FALSE;
    auto pipe = LookupPipe(hNamedPipe);
    if (!pipe) return FALSE;
    if (!pipe->server) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (lpOverlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (pipe->fd.load() >= 0) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    for (;;) {
        // Rebuilt on each turn, so revents is zero after an interrupted poll and the loop simply
        // waits again.
        pollfd fds[2] = {{pipe->listener->fd, POLLIN, 0}, {pipe->cancelEvent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return FALSE;
        if (pipe->cancelled.load()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so reads
        // and writes on it block as the callers expect.
        const int socket = ::accept4(pipe->listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;  // another instance took this client
        // Stored before fd, since a non-negative fd is what tells GetNamedPipeClientProcessId that
        // peerPid is this client's.
        pipe->peerPid = PeerPid(socket, nullptr);
        pipe->fd = socket;
        return TRUE;
    }
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
    auto pipe = LookupPipe(hNamedPipe);
    if (!pipe) return FALSE;
    if (!pipe->server) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The exchange hands the descriptor to one caller only, and later reads and writes see -1.
    const int socket = pipe->fd.exchange(-1);
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        // The shutdown has to come before these locks, as it wakes a recv or sendmsg that holds
        // one. The close has to come after them, or the number could be reused while such a call
        // still uses it.
        std::lock_guard<std::mutex> read(pipe->readLock);
        std::lock_guard<std::mutex> write(pipe->writeLock);
        ::close(socket);
        pipe->pending.clear();
        pipe->pendingAt = 0;
        pipe->messageOpen = false;
    }
    return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    (void)nTimeOut;
    if (PLATFORM_FAULT("WaitNamedPipeW")) return FALSE;
    std::string path;
    if (!lpNamedPipeName || !PipeSocketPath(lpNamedPipeName, path)) return FALSE;
    struct stat st;
    // Only the socket file is looked at. No connection is made, so asking does not put a client
    // into the server's backlog.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
    const std::u16string name = lpNamedPipeName ? AnsiToWide(lpNamedPipeName) : std::u16string();
    return WaitNamedPipeW(lpNamedPipeName ? name.c_str() : nullptr, nTimeOut);
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
    (void)lpMaxCollectionCount, (void)lpCollectDataTimeout;  // no collection on a local pipe
    if (PLATFORM_FAULT("SetNamedPipeHandleState")) return FALSE;
    auto pipe = LookupPipe(hNamedPipe);
    if (!pipe) return FALSE;
    if (lpMode) {
        const bool message = (*lpMode & PIPE_READMODE_MESSAGE) != 0;
        // Checked before anything changes, so a refused call leaves the mode as it was. The type
        // test covers servers only, because a client does not know the server's type.
        if ((*lpMode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) || (*lpMode & PIPE_NOWAIT) ||
            (message && pipe->server && !pipe->messageType)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        pipe->messageRead = message;
    }
    return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId) {
    auto pipe = LookupPipe(Pipe);
    if (!pipe) return FALSE;
    if (!ServerProcessId || pipe->server) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ServerProcessId = static_cast<ULONG>(pipe->peerPid);
    return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) {
    auto pipe = LookupPipe(Pipe);
    if (!pipe) return FALSE;
    // The fd test keeps a former client's id from being reported after a disconnect.
    if (!ClientProcessId || !pipe->server || pipe->fd.load() < 0) {
        SetLastError(pipe->server ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ClientProcessId = static_cast<ULONG>(pipe->peerPid);
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto pipe = LookupPipe(hFile);
    if (!pipe) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    if (lpOverlapped) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    // Set before the shutdown and the event, so that a woken call already finds it; the other way
    // round, a read could report ERROR_BROKEN_PIPE.
    pipe->cancelled = true;
    const int socket = pipe->fd.load();
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);  // wakes a blocked read or write
    if (pipe->cancelEvent >= 0) {
        // An eventfd takes an 8-byte number. Nothing reads it back, so the event stays raised and
        // a later ConnectNamedPipe returns at once too.
        const uint64_t one = 1;
        (void)!::write(pipe->cancelEvent, &one, sizeof one);
    }
    return TRUE;
}
