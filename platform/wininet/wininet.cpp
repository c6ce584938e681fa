/*
 * Offers an asynchronous subset of the WinINet interface on top of one libcurl multi handle that a
 * single background thread drives. API calls look a handle up, change its object under the
 * engine's lock and post commands; the thread runs them, performs the transfers and queues notes.
 * The curl callbacks fill the response head and the unread bytes, which the query and read calls
 * hand out. Notes reach the caller's callback with the lock released, so it may call the interface
 * again. The order of use is session, connection, request, send, then query and read once the
 * completion arrives.
 */
#include "platform/wininet/wininet.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/core/hosts_table.h"
#include "platform/wininet/curl_transfer.h"
#include "platform/wininet/response_head.h"

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes kept per request before the transfer is paused until the reader catches up.
constexpr std::size_t kBufferLimit = 4u << 20;
constexpr DWORD kDefaultTimeoutMs = 60000;
// While transfers run the layer thread looks for stalled ones this often; with none it sleeps
// until a command wakes it (the long wait only bounds a sleep nothing needs to end).
constexpr int kStallCheckMs = 20;
constexpr int kIdleWaitMs = 60 * 60 * 1000;

// Handles form a tree by these kinds: a session has connections, a connection has requests, and
// Lookup refuses a handle of the wrong kind.
enum class Kind { kSession, kConnect, kRequest };

// Body bytes received and not read yet, in one buffer that serves the whole response: curl's
// pieces go in behind the unread ones (wrapping at the end), reads take from the front. It grows,
// keeping the order, only when a piece does not fit; nothing is allocated per piece.
class ByteRing {
public:
    ByteRing() = default;
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    ~ByteRing() { Recycle(std::move(data_)); }

    std::size_t Size() const { return size_; }

    void Append(const char* from, std::size_t count) {
        if (count == 0) return;
        // size_ is at most data_.size(), so the subtraction cannot wrap, and after Grow the
        // storage is not empty, so the modulo below has a divisor.
        if (count > data_.size() - size_) Grow(size_ + count);
        const std::size_t end = (start_ + size_) % data_.size();
        // With a capacity of 524288, start_ 524000 and size_ 200, a piece of 300 goes in at
        // 524200: 88 bytes up to the end and 212 at the front.
        const std::size_t first = std::min(count, data_.size() - end);
        std::memcpy(data_.data() + end, from, first);
        std::memcpy(data_.data(), from + first, count - first);
        size_ += count;
    }

    // Whether `count` more bytes fit without growing (which cannot happen while a read copies).
    bool Fits(std::size_t count) const { return count <= data_.size() - size_; }
    // True between BeginRead and EndRead. While it is, the storage must not be replaced, since the
    // reader copies from it without the lock.
    bool Reading() const { return reading_; }

    // A read in two steps, so that the copy needs no lock: BeginRead (under the owner's lock)
    // names up to `count` of the oldest bytes as at most two runs, which stay in place until
    // EndRead (under the lock again) drops the `count` bytes that were copied. Meanwhile Append
    // still adds behind them, as long as that fits.
    struct Runs {
        const char* first;
        std::size_t firstLength;
        const char* second;
        std::size_t secondLength;
    };
    Runs BeginRead(std::size_t count) {
        // Fewer bytes than asked for is normal. A count of 0 leaves reading_ false, so an empty
        // read does not block later ones.
        count = std::min(count, size_);
        reading_ = count != 0;
        if (count == 0) return Runs{nullptr, 0, nullptr, 0};
        const std::size_t first = std::min(count, data_.size() - start_);
        return Runs{data_.data() + start_, first, data_.data(), count - first};
    }
    void EndRead(std::size_t count) {
        reading_ = false;
        if (count == 0) return;
        // The copied bytes leave size_ only here, so an Append in the meantime cannot write over
        // them. An emptied ring starts again at 0, which lets the next piece lie in one run.
        size_ -= count;
        start_ = size_ == 0 ? 0 : (start_ + count) % data_.size();
    }

    // Moves up to `count` of the oldest bytes to `out`; returns how many.
    std::size_t Take(char* out, std::size_t count) {
        count = std::min(count, size_);
        if (count == 0) return 0;
        const std::size_t first = std::min(count, data_.size() - start_);
        std::memcpy(out, data_.data() + start_, first);
        std::memcpy(out + first, data_.data(), count - first);
        size_ -= count;
        start_ = size_ == 0 ? 0 : (start_ + count) % data_.size();
        return count;
    }

private:
    static constexpr std::size_t kFirstCapacity = 512u << 10;

    // The storage of finished responses, kept for the next ones: a download after a download
    // touches no fresh pages.
    struct Spares {
        std::mutex lock;
        std::vector<std::vector<char>> kept;
    };
    static constexpr std::size_t kSpareCount = 4;
    static Spares& TheSpares() {
        static Spares* spares = new Spares;  // used by handles closed at exit too
        return *spares;
    }
    static void Recycle(std::vector<char> storage) {
        if (storage.empty()) return;
        Spares& spares = TheSpares();
        std::lock_guard<std::mutex> held(spares.lock);
        // The vector keeps its full size, which serves as its capacity when it is handed out
        // again; with four kept already, it is freed on return.
        if (spares.kept.size() < kSpareCount) spares.kept.push_back(std::move(storage));
    }
    // A kept storage of at least `capacity` bytes, or a new one.
    static std::vector<char> Storage(std::size_t capacity) {
        Spares& spares = TheSpares();
        {
            std::lock_guard<std::mutex> held(spares.lock);
            for (auto it = spares.kept.begin(); it != spares.kept.end(); ++it) {
                // First fit: a larger one than asked for will do, since a ring takes its capacity
                // from the vector's size.
                if (it->size() < capacity) continue;
                std::vector<char> found = std::move(*it);
                spares.kept.erase(it);
                return found;
            }
        }
        return std::vector<char>(capacity);
    }

    void Grow(std::size_t needed) {
        // Doubles from the present size or the first capacity: 600000 bytes needed in a new ring
        // give 1048576.
        std::size_t capacity = std::max<std::size_t>(data_.size(), kFirstCapacity);
        while (capacity < needed) capacity *= 2;
        std::vector<char> larger = Storage(capacity);
        // Take unwraps the bytes into one run at the front, oldest first, which is why start_ can
        // go back to 0. It also brings size_ down to 0, so the count must be set again after the
        // swap.
        const std::size_t count = Take(larger.data(), size_);
        data_.swap(larger);
        Recycle(std::move(larger));
        start_ = 0;
        size_ = count;
    }

    std::vector<char> data_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    bool reading_ = false;
};

// One structure serves sessions, connections and requests; the groups below are used by kind. The
// engine's lock guards what callers and the layer thread share, such as closed, pendingRead, head
// and unread, while the transfer belongs to the layer thread once the send command is posted.
struct Object {
    Kind kind;
    HINTERNET handle = nullptr;
    DWORD_PTR context = 0;
    INTERNET_STATUS_CALLBACK callback = nullptr;
    // A child keeps its parent alive, and the parent refers only weakly to its children, so the
    // tree has no ownership cycle.
    std::shared_ptr<Object> parent;
    std::vector<std::weak_ptr<Object>> children;
    // Set under the lock by the close call; from then on only closing notifications are delivered,
    // and arriving body bytes are dropped.
    bool closed = false;
    DWORD connectTimeout = kDefaultTimeoutMs;
    DWORD receiveTimeout = kDefaultTimeoutMs;
    // Session.
    std::string agent;
    DWORD access = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    bool async = false;
    // Connection.
    std::string host;
    INTERNET_PORT port = 0;
    // Request.
    std::string method, path, url;
    DWORD flags = 0;
    // The transfer and the lists it needs; `easy` is its handle.
    std::unique_ptr<platform::net::Transfer> transfer;
    CURL* easy = nullptr;
    std::string postBody;
    bool sent = false;
    bool inMulti = false;
    // Set just before the first request goes out. The receive time-out counts only from then;
    // until then libcurl's connect time-out applies.
    bool connected = false;
    // True once the head of the response that the caller is to see is complete; queries and reads
    // are refused before that.
    bool finalHeaders = false;
    bool transferDone = false;
    // Kept for the read that finds the buffer empty after a transfer broke off, so the bytes
    // before the break are handed out first.
    DWORD bodyError = 0;
    bool paused = false;
    Clock::time_point lastActivity;
    platform::wininet::ResponseHead head;
    // Body bytes not read yet.
    ByteRing unread;
    // The caller's structure while a read waits for bytes. It is the caller's memory and must stay
    // valid until the read completes or the handle is closed.
    LPINTERNET_BUFFERSA pendingRead = nullptr;
};

// A status notification waiting for delivery outside every lock.
struct Note {
    // Shared ownership keeps the object alive until the callback has run, even after its handle
    // was closed.
    std::shared_ptr<Object> object;
    DWORD status;
    bool closing = false;
    INTERNET_ASYNC_RESULT async{};
    DWORD count = 0;
    HINTERNET handle = nullptr;
};

struct Engine {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<Object>> handles;
    // Handle values count up in steps of 4 and are not given out twice (0x10000, 0x10004 and so
    // on), so a stale handle does not find a newer object.
    std::uintptr_t nextHandle = 0x10000;
    CURLM* multi = nullptr;
    CURLSH* cookies = nullptr;
    CURL* cookieSetter = nullptr;
    std::vector<std::function<void()>> commands;
    std::vector<std::shared_ptr<Object>> active;  // requests owned by the layer thread
    std::vector<Note> notes;                      // layer thread only
    std::thread::id threadId;
};

Engine& TheEngine();

void Deliver(const Note& note) {
    Object& object = *note.object;
    // A context of 0 means that this object gets no notifications. The lock below is let go before
    // the callback runs, since the callback may call functions that take it.
    if (object.callback == nullptr || object.context == 0) return;
    if (!note.closing) {
        std::lock_guard<std::mutex> held(TheEngine().lock);
        if (object.closed) return;  // after a close only the closing notifications arrive
    }
    switch (note.status) {
        case INTERNET_STATUS_HANDLE_CREATED:
        case INTERNET_STATUS_REQUEST_COMPLETE: {
            INTERNET_ASYNC_RESULT result = note.async;
            object.callback(object.handle, object.context, note.status, &result, sizeof result);
            break;
        }
        case INTERNET_STATUS_RESPONSE_RECEIVED: {
            DWORD count = note.count;
            object.callback(object.handle, object.context, note.status, &count, sizeof count);
            break;
        }
        case INTERNET_STATUS_HANDLE_CLOSING: {
            HINTERNET handle = note.handle;
            object.callback(object.handle, object.context, note.status, &handle, sizeof handle);
            break;
        }
        default:
            object.callback(object.handle, object.context, note.status, nullptr, 0);
    }
}

Note MakeNote(const std::shared_ptr<Object>& object, DWORD status) {
    Note note;
    note.object = object;
    note.status = status;
    return note;
}

Note CompleteNote(const std::shared_ptr<Object>& object, DWORD error) {
    Note note = MakeNote(object, INTERNET_STATUS_REQUEST_COMPLETE);
    note.async.dwResult = error == 0 ? TRUE : FALSE;
    note.async.dwError = error;
    return note;
}

void Post(std::function<void()> command) {
    Engine& engine = TheEngine();
    {
        // Commands run in the order they were posted, which closing a request relies on. The
        // wake-up follows the push, so the thread finds the command when it looks.
        std::lock_guard<std::mutex> held(engine.lock);
        engine.commands.push_back(std::move(command));
    }
    curl_multi_wakeup(engine.multi);
}

DWORD ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
        case CURLE_PARTIAL_FILE:  // a short body ends like a whole one; the reader compares lengths
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// The returned pointer keeps the object alive if another thread closes the handle meanwhile, so
// callers that depend on it being open test closed again under the lock.
std::shared_ptr<Object> Lookup(HINTERNET handle, Kind kind) {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    auto at = engine.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (at == engine.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (at->second->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return at->second;
}

HINTERNET Insert(const std::shared_ptr<Object>& object) {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    object->handle = reinterpret_cast<HINTERNET>(engine.nextHandle);
    engine.handles[engine.nextHandle] = object;
    engine.nextHandle += 4;
    if (object->parent) object->parent->children.push_back(object);
    return object->handle;
}

void ReleaseCurl(Object& request) {
    Engine& engine = TheEngine();
    // The handle must leave the multi handle before the transfer's destructor cleans it up. This
    // runs on the layer thread, which alone drives the multi handle.
    if (request.easy != nullptr && request.inMulti) curl_multi_remove_handle(engine.multi, request.easy);
    request.transfer.reset();
    request.easy = nullptr;
    request.inMulti = false;
}

// --- curl callbacks (layer thread, inside curl_multi_perform) ---------------------------------

std::shared_ptr<Object> Active(Object* raw) {
    for (const auto& object : TheEngine().active)
        if (object.get() == raw) return object;
    return nullptr;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Object*>(user);
    const std::size_t length = size * count;
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    request->lastActivity = Clock::now();
    if (platform::wininet::AddHeadLine(request->head, std::string_view(data, length)) == platform::wininet::HeadLine::kEnd) {
        // The end of a header block: final unless curl goes on (an interim 1xx, or a redirect it
        // follows).
        const int status = request->head.status;
        // A 301 with a Location is passed over while curl follows redirects. The same status
        // without one, a 304, or a request opened with INTERNET_FLAG_NO_AUTO_REDIRECT makes this
        // the response the caller sees.
        const bool redirect = status >= 300 && status < 400 && status != 304 && !request->head.location.empty() &&
                              (request->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
        if (status >= 200 && !redirect && !request->finalHeaders) {
            request->finalHeaders = true;
            auto object = Active(request);
            if (object) {
                engine.notes.push_back(MakeNote(object, INTERNET_STATUS_RECEIVING_RESPONSE));
                Note received = MakeNote(object, INTERNET_STATUS_RESPONSE_RECEIVED);
                received.count = static_cast<DWORD>(request->head.headerBytes);
                engine.notes.push_back(received);
                // This completes the send that returned ERROR_IO_PENDING. The notes are only
                // queued here and go out after curl_multi_perform has returned.
                engine.notes.push_back(CompleteNote(object, 0));
            }
        }
    }
    // curl takes a count other than the one it passed in for a failure.
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Object*>(user);
    const std::size_t length = size * count;
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    request->lastActivity = Clock::now();
    if (request->closed) return length;  // being torn down: drop
    std::size_t taken = 0;
    // A waiting read is served straight from curl's piece: with 1000 bytes wanted and 1500
    // arriving, 1000 go to the caller and the other 500 to the ring. The ring is empty at this
    // point, since a read waits only on an empty ring, so the order holds.
    if (request->pendingRead != nullptr) {
        LPINTERNET_BUFFERSA out = request->pendingRead;
        taken = std::min<std::size_t>(out->dwBufferLength, length);
        std::memcpy(out->lpvBuffer, data, taken);
        out->dwBufferLength = static_cast<DWORD>(taken);
        request->pendingRead = nullptr;
        if (auto object = Active(request)) {
            Note received = MakeNote(object, INTERNET_STATUS_RESPONSE_RECEIVED);
            received.count = static_cast<DWORD>(taken);
            engine.notes.push_back(received);
            engine.notes.push_back(CompleteNote(object, 0));
        }
    } else if (request->unread.Size() + length > kBufferLimit ||
               (request->unread.Reading() && !request->unread.Fits(length))) {
        // There are two reasons to stop: the ring would pass its limit, or a reader is copying and
        // the piece would make the storage move. InternetReadFileExA posts the resume.
        request->paused = true;  // curl keeps the bytes and offers them again on resume
        return CURL_WRITEFUNC_PAUSE;
    }
    request->unread.Append(data + taken, length - taken);
    return length;
}

int OnPrerequest(void* user, char*, char*, int, int) {
    auto* request = static_cast<Object*>(user);
    std::lock_guard<std::mutex> held(TheEngine().lock);
    request->connected = true;
    request->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Without DNS only address literals, "localhost" and names of the hosts table (which curl reaches
// through CONNECT_TO) are looked up; a hop to any other name (a redirect) fails at once instead
// of asking a resolver.
int OnResolverStart(void*, void*, void* user) {
    if (platform::net::DnsAllowed()) return 0;
    std::string host;
    {
        std::lock_guard<std::mutex> held(TheEngine().lock);
        host = static_cast<Object*>(user)->head.currentHost;
    }
    std::string address;
    // Nonzero makes curl give up the look-up. currentHost is the connection's own host until an
    // absolute Location replaces it.
    return platform::net::ResolveName(host, address) ? 0 : 1;
}

curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    if (!platform::net::DnsAllowed()) {
        bool loopback = false;
        if (address->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
            loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (address->family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
            loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        }
        // Tested on the address curl is about to use, so it holds for redirects and proxies too;
        // families other than the two above are refused.
        if (!loopback) return CURL_SOCKET_BAD;  // nothing leaves the machine
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// --- the layer thread ---------------------------------------------------------------------------

void TransferDone(const std::shared_ptr<Object>& request, CURLcode code) {
    Engine& engine = TheEngine();
    {
        std::lock_guard<std::mutex> held(engine.lock);
        request->transferDone = true;
        const DWORD error = ErrorFromCurl(code);
        if (!request->finalHeaders) {
            if (code == CURLE_OK) {
                request->finalHeaders = true;  // a response curl ended without a header block end
                engine.notes.push_back(MakeNote(request, INTERNET_STATUS_RECEIVING_RESPONSE));
                Note received = MakeNote(request, INTERNET_STATUS_RESPONSE_RECEIVED);
                received.count = static_cast<DWORD>(std::max<std::size_t>(request->head.headerBytes, 1));
                engine.notes.push_back(received);
                engine.notes.push_back(CompleteNote(request, 0));
            } else {
                // A body cut short maps to 0, which at this point would report success without a
                // head, so it becomes an aborted connection.
                engine.notes.push_back(CompleteNote(request, error != 0 ? error : ERROR_INTERNET_CONNECTION_ABORTED));
            }
        } else {
            request->bodyError = error;
            if (request->pendingRead != nullptr) {
                // A waiting read ends with 0 bytes: with error 0 that is the end of the body,
                // otherwise the failure.
                request->pendingRead->dwBufferLength = 0;
                request->pendingRead = nullptr;
                engine.notes.push_back(CompleteNote(request, error));
            }
        }
    }
    ReleaseCurl(*request);
    // The argument must not be a reference into this list, since the erase destroys that element;
    // the callers pass pointers of their own.
    engine.active.erase(std::remove(engine.active.begin(), engine.active.end(), request), engine.active.end());
}

void CheckStalls() {
    Engine& engine = TheEngine();
    const auto now = Clock::now();
    // Collected first and ended after the lock is released, because TransferDone takes the lock
    // and removes entries from the list.
    std::vector<std::shared_ptr<Object>> stalled;
    {
        std::lock_guard<std::mutex> held(engine.lock);
        for (const auto& request : engine.active) {
            if (request->paused || (request->pendingRead == nullptr && request->finalHeaders &&
                                    request->unread.Size() > 0)) {
                request->lastActivity = now;  // the reader is behind, not the server
                continue;
            }
            // With the default of 60000 ms, a connected server that stays silent for more than a
            // minute while the reader keeps up ends as CURLE_OPERATION_TIMEDOUT.
            if (request->connected &&
                now - request->lastActivity > std::chrono::milliseconds(request->receiveTimeout))
                stalled.push_back(request);
        }
    }
    for (const auto& request : stalled) TransferDone(request, CURLE_OPERATION_TIMEDOUT);
}

void Run() {
    ::pthread_setname_np(::pthread_self(), "WinINet");
    // Waits here until the first caller has finished making the engine, so threadId and the curl
    // handles are set before the loop starts.
    Engine& engine = TheEngine();
    for (;;) {
        std::vector<std::function<void()>> commands;
        {
            std::lock_guard<std::mutex> held(engine.lock);
            // Swapped out so that commands run without the lock, which they take themselves, and
            // so that new ones can be posted for the next round.
            commands.swap(engine.commands);
        }
        for (auto& command : commands) command();
        int running = 0;
        // Called without the lock: OnHeader, OnBody and the other callbacks take it, and the mutex
        // is not recursive.
        curl_multi_perform(engine.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(engine.multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Object* raw = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            // Read now, because the message does not outlive the removal of its handle in
            // TransferDone.
            CURLcode code = message->data.result;
            if (auto request = Active(raw)) TransferDone(request, code);
        }
        CheckStalls();
        std::vector<Note> notes;
        // Delivery comes after the transfers and the stall check, so one pass hands out what they
        // queued, in order. A callback runs on this thread and holds up every transfer while it
        // lasts.
        notes.swap(engine.notes);
        for (const Note& note : notes) Deliver(note);
        bool more;
        {
            std::lock_guard<std::mutex> held(engine.lock);
            // A callback may have posted a command during delivery, such as a close; then the wait
            // is skipped.
            more = !engine.commands.empty();
        }
        // curl_multi_wakeup ends this wait early, also when it came just before the wait began, so
        // a command posted in between is not left lying.
        if (!more) curl_multi_poll(engine.multi, nullptr, 0, engine.active.empty() ? kIdleWaitMs : kStallCheckMs, nullptr);
    }
}

Engine& TheEngine() {
    // Made on first use and never destroyed: the layer thread runs until the process ends.
    static Engine* engine = [] {
        // Windows has no SIGPIPE: a peer that closes a TLS connection while OpenSSL writes to it
        // must fail that write, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* e = new Engine;
        e->multi = curl_multi_init();
        e->cookies = curl_share_init();
        curl_share_setopt(e->cookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        e->cookieSetter = curl_easy_init();
        curl_easy_setopt(e->cookieSetter, CURLOPT_SHARE, e->cookies);
        curl_easy_setopt(e->cookieSetter, CURLOPT_COOKIEFILE, "");
        std::thread thread(Run);
        e->threadId = thread.get_id();
        thread.detach();
        return e;
    }();
    return *engine;
}

bool OnLayerThread() { return std::this_thread::get_id() == TheEngine().threadId; }

// Every handle under `object`, children first, then `object`.
void CollectForClose(const std::shared_ptr<Object>& object, std::vector<std::shared_ptr<Object>>& out) {
    // Needs the engine's lock held. Expired children are skipped, and so are those closed before,
    // which have a closing command of their own.
    for (const auto& weak : object->children)
        if (auto child = weak.lock())
            if (!child->closed) CollectForClose(child, out);
    object->closed = true;
    out.push_back(object);
}

std::string BuildUrl(const Object& connection, const Object& request) {
    const bool secure = (request.flags & INTERNET_FLAG_SECURE) != 0;
    std::string host = connection.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = std::string(secure ? "https://" : "http://") + host;
    const INTERNET_PORT port = connection.port != 0 ? connection.port : secure ? 443 : 80;
    url += ":" + std::to_string(port);
    url += request.path.empty() || request.path[0] != '/' ? "/" + request.path : request.path;
    return url;
}

HINTERNET CreateChild(const std::shared_ptr<Object>& parent, const std::shared_ptr<Object>& child) {
    // Values are copied from the parent once: a callback or time-out set on it later does not
    // reach children that exist already.
    child->parent = parent;
    child->callback = parent->callback;
    child->connectTimeout = parent->connectTimeout;
    child->receiveTimeout = parent->receiveTimeout;
    HINTERNET handle = Insert(child);
    Note created = MakeNote(child, INTERNET_STATUS_HANDLE_CREATED);
    created.async.dwResult = reinterpret_cast<DWORD_PTR>(handle);
    // Delivered on the caller's thread before the handle is returned, so the callback sees the
    // handle first.
    Deliver(created);
    return handle;
}

const Object* SessionOf(const Object& object) {
    const Object* at = &object;
    while (at->parent) at = at->parent.get();
    return at;
}

}  // namespace

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR, DWORD dwFlags) {
    if (PLATFORM_FAULT("InternetOpenA")) return nullptr;
    // A session is given no context, so it has no notifications of its own; a callback set on it
    // is there for connections to inherit.
    auto session = std::make_shared<Object>();
    session->kind = Kind::kSession;
    session->agent = lpszAgent ? lpszAgent : "";
    session->access = dwAccessType;
    session->proxy = lpszProxy ? lpszProxy : "";
    session->async = (dwFlags & INTERNET_FLAG_ASYNC) != 0;
    SetLastError(ERROR_SUCCESS);
    return Insert(session);
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK callback) {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    auto at = engine.handles.find(reinterpret_cast<std::uintptr_t>(hInternet));
    if (at == engine.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        // Not null, because null is a valid answer: no callback was set before.
        return INTERNET_INVALID_STATUS_CALLBACK;
    }
    INTERNET_STATUS_CALLBACK previous = at->second->callback;
    at->second->callback = callback;
    return previous;
}

BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD, LPURL_COMPONENTSA parts) {
    if (lpszUrl == nullptr || parts == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string url(lpszUrl, dwUrlLength != 0 ? dwUrlLength : std::strlen(lpszUrl));
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    std::string scheme = url.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    INTERNET_SCHEME kind = scheme == "http" ? INTERNET_SCHEME_HTTP : scheme == "https" ? INTERNET_SCHEME_HTTPS
                                                                                      : INTERNET_SCHEME_UNKNOWN;
    if (kind == INTERNET_SCHEME_UNKNOWN) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t pathStart = url.find_first_of("/?#", authorityStart);
    if (pathStart == std::string::npos) pathStart = url.size();
    std::string authority = url.substr(authorityStart, pathStart - authorityStart);
    std::size_t userStart = 0;
    std::string user, password;
    // The last "@" separates, so one inside the password stays in it.
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
        std::string info = authority.substr(0, at);
        std::size_t colon = info.find(':');
        user = info.substr(0, colon);
        if (colon != std::string::npos) password = info.substr(colon + 1);
        userStart = at + 1;
    }
    std::string hostPort = authority.substr(userStart);
    std::string host = hostPort;
    INTERNET_PORT port = kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const std::size_t bracket = hostPort.find(']');
    // In "[::1]:8080" the search begins at the bracket, finds the colon at 5 and leaves "[::1]" as
    // the host, brackets kept.
    const std::size_t colon = hostPort.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon != std::string::npos) {
        host = hostPort.substr(0, colon);
        const std::string digits = hostPort.substr(colon + 1);
        // At most five digits keep std::stoul in range before the comparison with 65535. A colon
        // with nothing behind it is an error, not the default port.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(digits) > 65535) {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return FALSE;
        }
        port = static_cast<INTERNET_PORT>(std::stoul(digits));
    }
    if (host.empty()) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
    }
    std::string path = url.substr(pathStart);
    std::string extra;
    // A caller that asks for the extra part gets "/a" and "?b=1" apart; for others the path keeps
    // both, "/a?b=1".
    const bool wantsExtra = parts->lpszExtraInfo != nullptr || parts->dwExtraInfoLength != 0;
    if (wantsExtra) {
        std::size_t query = path.find_first_of("?#");
        if (query != std::string::npos) {
            extra = path.substr(query);
            path.resize(query);
        }
    }
    // Copies into a caller's buffer or points into the URL; a component nobody asked for stays.
    bool tooSmall = false;
    auto give = [&](LPSTR& buffer, DWORD& length, const std::string& value, std::size_t offsetInUrl) {
        if (buffer != nullptr) {
            // The length counts the buffer with room for the terminator on entry and the text
            // alone on success: "host" needs 5 and reports 4. Too small a buffer gets the needed 5
            // back, and the other components are still handled, so one call reports them all.
            if (length <= value.size()) {
                length = static_cast<DWORD>(value.size() + 1);
                tooSmall = true;
                return;
            }
            std::memcpy(buffer, value.c_str(), value.size() + 1);
            length = static_cast<DWORD>(value.size());
        } else if (length != 0) {
            // A pointer into the caller's own URL is not terminated at the component's end, so the
            // length must be used, and the URL must outlive the pointer.
            buffer = value.empty() ? nullptr : const_cast<LPSTR>(lpszUrl) + offsetInUrl;
            length = static_cast<DWORD>(value.size());
        }
    };
    give(parts->lpszScheme, parts->dwSchemeLength, url.substr(0, schemeEnd), 0);
    give(parts->lpszHostName, parts->dwHostNameLength, host, authorityStart + userStart);
    give(parts->lpszUserName, parts->dwUserNameLength, user, authorityStart);
    give(parts->lpszPassword, parts->dwPasswordLength, password, authorityStart + user.size() + 1);
    give(parts->lpszUrlPath, parts->dwUrlPathLength, path, pathStart);
    if (wantsExtra) give(parts->lpszExtraInfo, parts->dwExtraInfoLength, extra, pathStart + path.size());
    parts->nScheme = kind;
    parts->nPort = port;
    if (tooSmall) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort, LPCSTR, LPCSTR,
                           DWORD dwService, DWORD, DWORD_PTR dwContext) {
    if (PLATFORM_FAULT("InternetConnectA")) return nullptr;
    auto session = Lookup(hInternet, Kind::kSession);
    if (!session) return nullptr;
    if (dwService != INTERNET_SERVICE_HTTP || lpszServerName == nullptr || *lpszServerName == 0) {
        SetLastError(dwService != INTERNET_SERVICE_HTTP ? ERROR_INVALID_PARAMETER : ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    auto connection = std::make_shared<Object>();
    connection->kind = Kind::kConnect;
    connection->host = lpszServerName;
    connection->port = nServerPort;
    connection->context = dwContext;
    SetLastError(ERROR_SUCCESS);
    return CreateChild(session, connection);
}

BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> held(engine.lock);
    auto at = engine.handles.find(reinterpret_cast<std::uintptr_t>(hInternet));
    if (at == engine.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object& object = *at->second;
    switch (dwOption) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
        case INTERNET_OPTION_SEND_TIMEOUT: {
            if (lpBuffer == nullptr || dwBufferLength < sizeof(DWORD)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            DWORD value;
            std::memcpy(&value, lpBuffer, sizeof value);
            if (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT) object.connectTimeout = value;
            if (dwOption == INTERNET_OPTION_RECEIVE_TIMEOUT) object.receiveTimeout = value;
            return TRUE;
        }
        case INTERNET_OPTION_IGNORE_OFFLINE:
            return TRUE;  // there is no offline mode to ignore here
        default:
            SetLastError(ERROR_INTERNET_INVALID_OPTION);
            return FALSE;
    }
}

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    return InternetSetOptionW(hInternet, dwOption, lpBuffer, dwBufferLength);
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR, LPCSTR, LPCSTR*,
                           DWORD dwFlags, DWORD_PTR dwContext) {
    if (PLATFORM_FAULT("HttpOpenRequestA")) return nullptr;
    auto connection = Lookup(hConnect, Kind::kConnect);
    if (!connection) return nullptr;
    auto request = std::make_shared<Object>();
    request->kind = Kind::kRequest;
    request->method = lpszVerb && *lpszVerb ? lpszVerb : "GET";
    request->path = lpszObjectName && *lpszObjectName ? lpszObjectName : "/";
    request->flags = dwFlags;
    request->context = dwContext;
    request->url = BuildUrl(*connection, *request);
    SetLastError(ERROR_SUCCESS);
    return CreateChild(connection, request);
}

namespace {

// platform.conf `wininet.request_log`: one line per sent request, "<method> <url>
// connect_timeout=<ms> receive_timeout=<ms>", so that tests see the time-outs callers chose.
void LogRequest(const Object& request) {
    const std::string path = platform::world::Value("wininet.request_log");
    if (path.empty()) return;
    const std::string line = request.method + " " + request.url + " connect_timeout=" + std::to_string(request.connectTimeout) +
                             " receive_timeout=" + std::to_string(request.receiveTimeout) + "\n";
    if (FILE* out = std::fopen(path.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), out);  // one write: lines of parallel requests stay whole
        std::fclose(out);
    }
}

}  // namespace

// Sets the transfer up on the caller's thread and hands it to the layer thread. When that works it
// still returns FALSE, with ERROR_IO_PENDING; the result comes as INTERNET_STATUS_REQUEST_COMPLETE
// once the head is complete or the transfer has failed.
BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength) {
    if (PLATFORM_FAULT("HttpSendRequestA")) return FALSE;
    auto request = Lookup(hRequest, Kind::kRequest);
    if (!request) return FALSE;
    const Object* session = SessionOf(*request);
    const Object& connection = *request->parent;
    if (!session->async) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // only asynchronous sessions exist here
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> held(TheEngine().lock);
        // Tested and set in one locked step, so two threads cannot both start the same request.
        if (request->sent || request->closed) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        request->sent = true;
    }
    LogRequest(*request);
    Object& r = *request;
    r.transfer = std::make_unique<platform::net::Transfer>();
    CURL* easy = r.transfer->Handle();
    if (easy == nullptr) {
        r.transfer.reset();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    r.easy = easy;
    // Proxies: the environment's for PRECONFIG (curl reads http_proxy and the like), none for
    // DIRECT. Names of the hosts table are local and never go through a proxy; every one of
    // them is mapped, so a redirect to another stays in the world. A name the table does not
    // know fails as the transfer runs (OnResolverStart), as an unknown host does on Windows.
    platform::net::TransferSettings settings;
    settings.mapEveryName = true;
    settings.localNamesDirect = true;
    if (session->access == INTERNET_OPEN_TYPE_DIRECT) {
        settings.proxyMode = platform::net::TransferSettings::Proxy::kNone;
    } else if (session->access == INTERNET_OPEN_TYPE_PROXY) {
        settings.proxyMode = platform::net::TransferSettings::Proxy::kGiven;
        settings.proxy = session->proxy;
    } else {
        settings.proxyMode = platform::net::TransferSettings::Proxy::kEnvironment;
    }
    settings.followRedirects = (r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
    settings.maxRedirects = static_cast<long>(platform::world::Number("wininet.max_redirects", 10));
    settings.connectTimeoutMs = static_cast<long>(r.connectTimeout);
    // Only running out of memory stops the send here. An unreachable host also makes Prepare
    // return an error, but that one is reported later through the completion.
    if (r.transfer->Prepare(r.url, settings) == CURLE_OUT_OF_MEMORY) {
        r.transfer.reset();
        r.easy = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // A raw pointer is enough: the request owns its transfer and so outlives it, and Run finds the
    // shared pointer again through Active.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, request.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session->agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, request.get());
    // The first hop; OnResolverStart reads it until a redirect names another host.
    r.head.currentHost = connection.host;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    // Without this, a proxy's answer to CONNECT would reach OnHeader, and its 200 would be taken
    // for the final response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Larger receive pieces: fewer hand-overs between the layer thread and the reader.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if ((r.flags & INTERNET_FLAG_NO_COOKIES) == 0) {
        curl_easy_setopt(easy, CURLOPT_SHARE, TheEngine().cookies);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    // WinINet sends no Accept and no Expect unless asked; curl would add both.
    r.transfer->AddHeader("Accept:");
    r.transfer->AddHeader("Expect:");
    if (lpszHeaders != nullptr) {
        std::string text(lpszHeaders, dwHeadersLength == static_cast<DWORD>(-1) ? std::strlen(lpszHeaders) : dwHeadersLength);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // "A: 1\r\nB: 2" gives two header lines. An empty line or one without a colon is
            // dropped, and the last needs no line break.
            if (!line.empty() && line.find(':') != std::string::npos) r.transfer->AddHeader(line);
            at = end + 1;
        }
    }
    r.transfer->ApplyHeaders();
    if (r.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && lpOptional == nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // A GET with a body comes here as well. Setting the post fields makes libcurl send POST,
        // so other verbs are put back by name.
        r.postBody.assign(static_cast<const char*>(lpOptional ? lpOptional : ""), lpOptional ? dwOptionalLength : 0);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.postBody.size()));
        // libcurl keeps this pointer and does not copy the bytes, so postBody must stay unchanged
        // until the transfer ends; it lives in the request for that.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.postBody.data());
        if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // A name outside the table fails at once: there is no resolver to wait for.
    std::string address;
    const bool known = platform::net::ResolveName(connection.host, address) || platform::net::DnsAllowed();
    const bool reachable = !known || platform::net::DnsAllowed() || platform::net::IsLoopbackAddress(address);
    // From here the transfer belongs to the layer thread, and this call does not touch it again.
    // The captured pointer keeps the request alive until the command has run.
    Post([request, known, reachable] {
        Engine& engine = TheEngine();
        {
            std::lock_guard<std::mutex> held(engine.lock);
            if (request->closed) return;  // the close, posted after this, frees the transfer
        }
        if (!known || !reachable) {
            ReleaseCurl(*request);
            {
                std::lock_guard<std::mutex> held(engine.lock);
                request->transferDone = true;
            }
            engine.notes.push_back(CompleteNote(request, known ? ERROR_INTERNET_CANNOT_CONNECT : ERROR_INTERNET_NAME_NOT_RESOLVED));
            return;
        }
        {
            std::lock_guard<std::mutex> held(engine.lock);
            request->lastActivity = Clock::now();
        }
        // Listed before the transfer can run, because the curl callbacks find the request through
        // this list and TransferDone takes it off again.
        engine.active.push_back(request);
        request->inMulti = curl_multi_add_handle(engine.multi, request->easy) == CURLM_OK;
        if (!request->inMulti) TransferDone(request, CURLE_FAILED_INIT);
    });
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength, LPDWORD) {
    auto request = Lookup(hRequest, Kind::kRequest);
    if (!request) return FALSE;
    if (lpdwBufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string value;
    bool found = false;
    {
        std::lock_guard<std::mutex> held(TheEngine().lock);
        if (!request->finalHeaders) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        // The low 16 bits name the value; the upper ones hold flags such as
        // HTTP_QUERY_FLAG_NUMBER.
        const DWORD level = dwInfoLevel & 0xFFFF;
        // For HTTP_QUERY_CUSTOM the buffer brings the field's name in and takes its value out, so
        // the value is gathered in a string of its own before the buffer is written.
        found = platform::wininet::QueryHead(request->head, level,
                                             level == HTTP_QUERY_CUSTOM ? static_cast<const char*>(lpBuffer) : nullptr, value);
    }
    if (!found) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    if (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) {
        if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        DWORD number = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        std::memcpy(lpBuffer, &number, sizeof number);
        *lpdwBufferLength = sizeof(DWORD);
        return TRUE;
    }
    // A status of 404 is 3 characters and needs a buffer of 4: a smaller one gets the length 4
    // back, while success reports 3.
    if (lpBuffer == nullptr || *lpdwBufferLength <= value.size()) {
        *lpdwBufferLength = static_cast<DWORD>(value.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpBuffer, value.c_str(), value.size() + 1);
    *lpdwBufferLength = static_cast<DWORD>(value.size());
    return TRUE;
}

// Ends in one of three ways once the arguments pass. Buffered bytes are copied and the call
// returns TRUE. An empty ring after the transfer's end gives TRUE with length 0, or the body's
// error. Otherwise the buffer stays with the request, the call returns FALSE with
// ERROR_IO_PENDING, and OnBody or TransferDone completes it.
BOOL InternetReadFileExA(HINTERNET hFile, LPINTERNET_BUFFERSA lpBuffersOut, DWORD, DWORD_PTR) {
    if (PLATFORM_FAULT("InternetReadFileExA")) return FALSE;
    auto request = Lookup(hFile, Kind::kRequest);
    if (!request) return FALSE;
    if (lpBuffersOut == nullptr || lpBuffersOut->lpvBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Engine& engine = TheEngine();
    std::size_t copied = 0;
    bool resume = false;
    ByteRing::Runs runs{};
    {
        std::lock_guard<std::mutex> held(engine.lock);
        // One read at a time: a second one would replace the waiting buffer or disturb the runs
        // being copied.
        if (!request->finalHeaders || request->pendingRead != nullptr || request->unread.Reading() || request->closed) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        if (request->unread.Size() == 0) {
            if (request->transferDone) {
                lpBuffersOut->dwBufferLength = 0;
                if (request->bodyError != 0) {
                    SetLastError(request->bodyError);
                    return FALSE;
                }
                return TRUE;
            }
            // Stored under the same lock that found the ring empty, so a piece arriving in between
            // cannot be missed.
            request->pendingRead = lpBuffersOut;
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        runs = request->unread.BeginRead(lpBuffersOut->dwBufferLength);
    }
    // The copy runs without the lock: the layer thread goes on receiving meanwhile.
    auto* out = static_cast<char*>(lpBuffersOut->lpvBuffer);
    std::memcpy(out, runs.first, runs.firstLength);
    if (runs.secondLength != 0) std::memcpy(out + runs.firstLength, runs.second, runs.secondLength);
    copied = runs.firstLength + runs.secondLength;
    lpBuffersOut->dwBufferLength = static_cast<DWORD>(copied);
    {
        std::lock_guard<std::mutex> held(engine.lock);
        request->unread.EndRead(copied);
        // A pause at the 4 MiB limit ends only below 2 MiB, so that the transfer does not stop and
        // start with each read.
        if (request->paused && request->unread.Size() < kBufferLimit / 2) {
            request->paused = false;
            resume = true;
        }
    }
    if (resume) {
        Post([request] {
            // curl_easy_pause has to run on the thread that drives the transfer. The transfer may
            // have ended by then, in which case its handle is null.
            if (request->easy != nullptr && !request->closed) curl_easy_pause(request->easy, CURLPAUSE_CONT);
        });
    }
    Note received = MakeNote(request, INTERNET_STATUS_RESPONSE_RECEIVED);
    received.count = static_cast<DWORD>(copied);
    // A read served at once gets this note on the caller's own thread and no
    // INTERNET_STATUS_REQUEST_COMPLETE; the return value stands for it.
    Deliver(received);
    return TRUE;
}

BOOL InternetSetCookieW(LPCWSTR lpszUrl, LPCWSTR lpszCookieName, LPCWSTR lpszCookieData) {
    if (lpszUrl == nullptr || lpszCookieData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string url = platform::WideToUtf8(lpszUrl);
    char host[1024] = "";
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    // Fails too for schemes other than http and https, and for a host of more than 1023
    // characters.
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts)) return FALSE;
    std::string name = lpszCookieName ? platform::WideToUtf8(lpszCookieName) : std::string();
    std::string data = platform::WideToUtf8(lpszCookieData);
    // Attributes after the first semicolon are dropped: "id=5; path=/x" with no name given becomes
    // the name id and the value 5.
    data = data.substr(0, data.find(';'));
    if (name.empty()) {  // "name=value" given as the data
        std::size_t equals = data.find('=');
        if (equals == std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        name = data.substr(0, equals);
        data = data.substr(equals + 1);
    }
    // A tab would add a field to the jar's line and a line break would end it, so neither may
    // occur.
    if (name.find_first_of("\t\r\n") != std::string::npos || data.find_first_of("\t\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A session cookie for the host and every path, in the jar's Netscape line form.
    const std::string line = std::string(host) + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + data;
    auto apply = [line] { curl_easy_setopt(TheEngine().cookieSetter, CURLOPT_COOKIELIST, line.c_str()); };
    // Posting and waiting here would never end, as the thread that is to run the command would be
    // the one waiting.
    if (OnLayerThread()) {
        apply();
        return TRUE;
    }
    // Shared with the command, which may still be inside notify_all when the waiter returns and
    // its locals go.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    Post([apply, done, flag] {
        apply();
        std::lock_guard<std::mutex> held(done->first);
        *flag = true;
        done->second.notify_all();
    });
    std::unique_lock<std::mutex> held(done->first);
    done->second.wait(held, [&] { return *flag; });
    return TRUE;
}

// Works in two stages. Under the lock the whole subtree is marked closed and its handles stop
// being found; the layer thread then frees the transfers and sends the closing notifications,
// requests before their connection and connections before their session.
BOOL InternetCloseHandle(HINTERNET hInternet) {
    Engine& engine = TheEngine();
    std::vector<std::shared_ptr<Object>> closing;
    {
        std::lock_guard<std::mutex> held(engine.lock);
        auto at = engine.handles.find(reinterpret_cast<std::uintptr_t>(hInternet));
        if (at == engine.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        CollectForClose(at->second, closing);
        for (const auto& object : closing) {
            engine.handles.erase(reinterpret_cast<std::uintptr_t>(object->handle));
            object->pendingRead = nullptr;  // the reader's buffer is never written after this
        }
    }
    // The command holds the objects until their notes are queued, and the notes hold them from
    // there. Being posted after the send's command, it finds a transfer which that command left
    // alone and frees it.
    Post([closing] {
        Engine& engine = TheEngine();
        for (const auto& object : closing) {
            if (object->kind == Kind::kRequest) {
                ReleaseCurl(*object);
                engine.active.erase(std::remove(engine.active.begin(), engine.active.end(), object), engine.active.end());
            }
            Note note = MakeNote(object, INTERNET_STATUS_HANDLE_CLOSING);
            // Without this flag Deliver would drop the note, as the object is closed already.
            note.closing = true;
            note.handle = object->handle;
            engine.notes.push_back(note);
        }
        // Break the parent links so the objects can go.
        for (const auto& object : closing) {
            object->children.clear();
        }
    });
    return TRUE;
}
