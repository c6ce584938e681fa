/*
 * Serves scripted HTTP/1.x replies, plain or over TLS, on a loopback address, and can misbehave on
 * purpose with stalls, resets, cut bodies and odd framing. An acceptor thread gives each
 * connection its own worker, which reads a request, records it in the journal, picks a reply and
 * lets Answer write it, until one side ends the connection. The configuration and the journal are
 * shared by the workers and the public methods under one mutex. Stop sets a flag, wakes stalled or
 * blocked workers and joins the threads, after which the server may be started again.
 */
#include "platform/testing_http/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::testing_http {

namespace {

// The size test comes first because std::equal reads as many characters from b as a has. tolower
// needs the unsigned char cast: a negative char would be undefined behaviour.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Used when a reply gives no reason of its own; a status outside the list gets the placeholder
// "Status".
const char* Phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The pattern, long enough that any run of 64 KiB starts somewhere in its first 251 bytes.
const std::string& Pattern() {
    // Built once, on first use; initialisation of a local static is thread-safe, so workers may
    // race to it. Answer indexes it with position % 251, which is right only while PatternByte
    // repeats every 251 positions.
    static const std::string pattern = [] {
        std::string p(65536 + 251, '\0');
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(LoopbackHttpServer::PatternByte(i));
        return p;
    }();
    return pattern;
}

}  // namespace

// Returns the first match. An absent field and an empty one both give an empty string; HasHeader
// tells them apart.
std::string Received::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (EqualNoCase(key, name)) return value;
    return std::string();
}

bool Received::HasHeader(const std::string& name) const {
    for (const auto& header : headers)
        if (EqualNoCase(header.first, name)) return true;
    return false;
}

// lock guards the containers and settings below. listener, port and tls are written before the
// acceptor starts and torn down after the threads are joined, so the threads read them without the
// lock.
struct LoopbackHttpServer::Impl {
    // -1 means not running; StartOn and Stop both decide by it.
    int listener = -1;
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::thread acceptor;
    // Atomic because the loops poll it without the lock. Stop still sets it under the lock, so
    // that a waiter on wake cannot miss the change.
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::condition_variable wake;  // ends stalls on Stop
    std::map<std::string, Reply> replies;
    // Answer for targets that have neither a reply nor a sequence: 404 until SetDefault replaces
    // it.
    Reply fallback = [] {
        Reply r;
        r.status = 404;
        return r;
    }();
    std::vector<Received> journal;
    Handler handler;
    // Finished workers stay here until Stop joins them.
    std::vector<std::thread> workers;
    // Descriptors of open connections, kept so that Stop can shut them down; Finish removes each
    // before closing it.
    std::vector<int> sockets;
    // Total accepted so far, also the source of connection ids, which start at 1. Not reset by
    // Stop.
    std::size_t connections = 0;
    // 0 means no limit.
    std::size_t closeAfterResponses = 0;
    // 0 means that a connection may idle for as long as the client likes.
    std::uint32_t idleCloseMs = 0;
    // Takes precedence over replies for the same target as long as its list is not empty.
    std::map<std::string, std::vector<Reply>> sequences;

    // One connection's byte stream, plain or TLS.
    struct Stream {
        int fd;
        SSL* ssl;
        // End of stream and errors both come back as -1: callers treat either as the end of the
        // connection.
        long Read(char* buffer, std::size_t size) {
            if (ssl) {
                int n = SSL_read(ssl, buffer, static_cast<int>(size));
                return n > 0 ? n : -1;
            }
            ssize_t n = ::recv(fd, buffer, size, 0);
            return n > 0 ? n : -1;
        }
        // Loops because send may take only part of the data. False means that the connection is
        // unusable.
        bool Write(const char* data, std::size_t size) {
            while (size > 0) {
                long n;
                if (ssl) {
                    // SSL_write takes an int length, so large buffers go out in pieces of at most
                    // 1 MiB.
                    n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
                } else {
                    n = ::send(fd, data, size, MSG_NOSIGNAL);
                }
                if (n <= 0) return false;
                data += n;
                size -= static_cast<std::size_t>(n);
            }
            return true;
        }
    };

    // Sleeps, or less when the server stops; false when it stopped.
    bool Pause(std::uint32_t ms) {
        // The wait releases the lock while sleeping, so a stalled reply does not hold up other
        // connections or the setters.
        std::unique_lock<std::mutex> held(lock);
        wake.wait_for(held, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
        return !stopping;
    }

    void AcceptLoop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping even when no client ever connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            // Without TCP_NODELAY the kernel could hold back small writes, such as chunk size
            // lines, and distort the scripted timing.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> held(lock);
            // Checked again under the lock: if Stop has already gone through sockets, a descriptor
            // added now would never be shut down, and its worker could block in a read while Stop
            // waits to join it.
            if (stopping) {
                ::close(fd);
                break;
            }
            const std::size_t id = ++connections;
            sockets.push_back(fd);
            workers.emplace_back([this, fd, id] { Connection(fd, id); });
        }
    }

    // Body of one worker thread. Every way out passes through Finish, which owns the closing of
    // fd.
    void Connection(int fd, std::size_t id) {
        Stream stream{fd, nullptr};
        if (tls != nullptr) {
            stream.ssl = SSL_new(tls);
            SSL_set_fd(stream.ssl, fd);
            // The handshake runs here, not in AcceptLoop, so a slow or silent client blocks only
            // its own worker.
            if (SSL_accept(stream.ssl) != 1) {
                ERR_clear_error();
                Finish(stream);
                return;
            }
        }
        // Bytes read beyond the current request stay here for the next turn, so pipelined requests
        // are answered in order.
        std::string pending;
        std::size_t answered = 0;
        while (!stopping) {
            std::uint32_t idle;
            {
                std::lock_guard<std::mutex> held(lock);
                // Read anew for each request, so SetIdleCloseMs also affects connections that are
                // already open.
                idle = idleCloseMs;
            }
            // poll sees only what is still in the kernel. Bytes already held in pending or inside
            // OpenSSL would not wake it, and the connection would be closed with a request
            // waiting.
            if (idle != 0 && pending.empty() && (stream.ssl == nullptr || SSL_pending(stream.ssl) == 0)) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(idle)) <= 0) break;
            }
            Received request;
            if (!ReadRequest(stream, pending, request)) break;
            request.connection = id;
            // Steady clock nanoseconds, taken once the whole request including its body has been
            // read. Good for differences, not for wall time.
            request.arrival = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
            Reply reply;
            Handler program;
            std::size_t closeAfter;
            {
                // One critical section covers the journal entry and the choice of reply. The entry
                // is made before anything is sent, so a client that has its response will find its
                // request in Journal().
                std::lock_guard<std::mutex> held(lock);
                closeAfter = closeAfterResponses;
                journal.push_back(request);
                // The target must match exactly, query string included.
                auto at = replies.find(request.target);
                reply = at != replies.end() ? at->second : fallback;
                auto sequence = sequences.find(request.target);
                if (sequence != sequences.end() && !sequence->second.empty()) {
                    // Copied before the erase. The last entry is never removed: a sequence of 503,
                    // 200 answers 503 once and then 200 for every later request.
                    reply = sequence->second.front();
                    if (sequence->second.size() > 1) sequence->second.erase(sequence->second.begin());
                }
                program = handler;
            }
            // Runs on a copy and without the lock, so a handler may call the server's own methods
            // or block. Workers can run it at the same time, so state it shares needs its own
            // protection. When it returns false the reply chosen above stands; a sequence has
            // moved on in either case.
            if (program) {
                Reply programmed;
                if (program(request, programmed)) reply = programmed;
            }
            if (!Answer(stream, request, reply)) break;
            if (EqualNoCase(request.Header("Connection"), "close")) break;
            // With a limit of 2 the connection closes after its second reply. Replies sent while
            // the limit was 0 are not counted, because the increment is skipped then.
            if (closeAfter != 0 && ++answered >= closeAfter) break;
        }
        Finish(stream);
    }

    // Ends the TLS session first, while the socket is still open to carry its closing message.
    void Finish(Stream& stream) {
        if (stream.ssl) {
            SSL_shutdown(stream.ssl);
            SSL_free(stream.ssl);
            ERR_clear_error();
        }
        // Removal and close share one locked step. Otherwise Stop could call shutdown on a
        // descriptor number that had been closed and already reused for something else.
        std::lock_guard<std::mutex> held(lock);
        auto at = std::find(sockets.begin(), sockets.end(), stream.fd);
        if (at != sockets.end()) sockets.erase(at);
        ::close(stream.fd);
    }

    // Fills request from pending, reading more as needed, and leaves in pending only what follows
    // the request. False means end of stream, a head that grew too large or a malformed request
    // line; the connection is then dropped without a reply.
    static bool ReadRequest(Stream& stream, std::string& pending, Received& request) {
        char buffer[16384];
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            // Bounds a head that never ends at about 1 MiB.
            if (pending.size() > (1 << 20)) return false;
            long n = stream.Read(buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        // First and last space, so a target may itself contain spaces: "GET /a b HTTP/1.1" gives
        // the target "/a b". A line with a single space has s1 == s2 and is refused.
        std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) return false;
        request.method = line.substr(0, s1);
        request.target = line.substr(s1 + 1, s2 - s1 - 1);
        request.version = line.substr(s2 + 1);
        // With no header fields there is no line end in head, and starting at its size skips the
        // loop.
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            // The last field has no line end of its own, since head was cut just before the blank
            // line.
            if (next == std::string::npos) next = head.size();
            std::string field = head.substr(at, next - at);
            std::size_t colon = field.find(':');
            // Lines without a colon are skipped rather than failing the request.
            if (colon != std::string::npos) {
                std::size_t v = colon + 1;
                while (v < field.size() && field[v] == ' ') ++v;
                request.headers.emplace_back(field.substr(0, colon), field.substr(v));
            }
            at = next + 2;
        }
        const std::string length = request.Header("Content-Length");
        // The length comes from Content-Length alone. A missing or non-numeric value gives 0,
        // hence an empty body.
        std::size_t bodySize = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        while (pending.size() < bodySize) {
            long n = stream.Read(buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = pending.substr(0, bodySize);
        pending.erase(0, bodySize);
        return true;
    }

    // False when the connection is to be closed.
    bool Answer(Stream& stream, const Received& request, Reply reply) {
        // reply was taken by value because the range handling below rewrites its status, headers
        // and body.
        if (reply.closeWithoutReply) return false;
        if (reply.stallBeforeHeadersMs && !Pause(reply.stallBeforeHeadersMs)) return false;
        // A synthetic size wins over body, and its bytes are generated while sending, so huge
        // downloads need no memory.
        std::uint64_t total = reply.syntheticSize != 0 ? reply.syntheticSize : reply.body.size();
        std::uint64_t first = 0;
        std::uint64_t count = total;
        const std::string range = request.Header("Range");
        // Lower-cases field names generated here when asked to. Names supplied in reply.headers
        // keep their spelling.
        auto name = [&reply](const char* field) {
            std::string text = field;
            if (reply.lowerCaseNames)
                for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        // Only a reply that would be a 200 can turn into a 206 or 416.
        if (reply.honourRanges && reply.status == 200 && range.rfind("bytes=", 0) == 0) {
            unsigned long long a = 0, b = 0;
            char dash = 0;
            // "100-199" fills three fields and "100-" two. A suffix range such as "-500" fills
            // only one, so it is ignored and the full 200 is sent.
            const int fields = std::sscanf(range.c_str() + 6, "%llu%c%llu", &a, &dash, &b);
            if (fields >= 2 && dash == '-') {
                if (fields == 2) b = total == 0 ? 0 : total - 1;
                // Also taken when total is 0. The header must be built before total is cleared, as
                // it reports the real size.
                if (a >= total) {
                    reply.status = 416;
                    reply.headers.emplace_back(name("Content-Range"), "bytes */" + std::to_string(total));
                    count = 0;
                    reply.syntheticSize = 0;
                    reply.body.clear();
                    total = 0;
                } else if (a <= b) {
                    // For total 1000, "bytes=900-5000" gives first 900 and count min(4100, 99) + 1
                    // = 100, so "bytes 900-999/1000". A wrongRangeShift of 10 turns
                    // "bytes=100-199" into 110-209: header and data agree with each other but not
                    // with the request. A range with a > b is ignored.
                    first = std::min<std::uint64_t>(a + reply.wrongRangeShift, total - 1);
                    count = std::min<std::uint64_t>(b - a, total - 1 - first) + 1;
                    reply.status = 206;
                    reply.headers.emplace_back(name("Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                                          std::to_string(first + count - 1) + "/" +
                                                                          std::to_string(total));
                }
            }
        }
        // Listing chunk sizes is what selects chunked encoding; no Content-Length is generated
        // then.
        const bool chunked = !reply.chunks.empty();
        const bool http10 = reply.version == "1.0";
        bool keepAliveSaid = false;
        for (const auto& header : reply.headers)
            keepAliveSaid |= EqualNoCase(header.first, "Connection") && EqualNoCase(header.second, "keep-alive");
        std::string head;
        if (!reply.rawHead.empty()) {
            // Sent exactly as given: the caller supplies the status line, fields and closing blank
            // line. The body still follows by the normal rules.
            head = reply.rawHead;
        } else {
            head = "HTTP/" + reply.version + " " + std::to_string(reply.status) + " " +
                   (reply.reason.empty() ? std::string(Phrase(reply.status)) : reply.reason) + "\r\n";
            for (const auto& [field, value] : reply.headers) head += field + ": " + value + "\r\n";
            // For an unchunked reply, contentLength -1 announces the real count, 0 or more
            // announces that number even if it is untrue, and -2 announces nothing, so that only
            // the close marks the end.
            if (chunked) head += name("Transfer-Encoding") + ": chunked\r\n";
            else if (reply.contentLength == -1) head += name("Content-Length") + ": " + std::to_string(count) + "\r\n";
            else if (reply.contentLength >= 0) head += name("Content-Length") + ": " + std::to_string(reply.contentLength) + "\r\n";
            // Rounds up to whole lines of just under 1000 bytes: headPadding 2500 adds three.
            for (std::size_t padded = 0; padded < reply.headPadding; padded += 1000)
                head += "X-Padding: " + std::string(986, 'p') + "\r\n";
        }
        // An HTTP/1.0 reply closes unless its headers say keep-alive; that is the default there,
        // so no Connection field is added for it below.
        const bool closeAtEnd = (reply.contentLength == -2 && !chunked) || reply.closeAfterBytes >= 0 ||
                                (http10 && !keepAliveSaid);
        if (reply.rawHead.empty()) {
            if (closeAtEnd && !http10) head += name("Connection") + ": close\r\n";
            head += "\r\n";
        }
        if (!stream.Write(head.data(), head.size())) return false;
        // The head still announces the length a GET would have, but no body may follow. The body
        // stalls and cuts below are skipped too.
        const bool noBody = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
        if (noBody) return !closeAtEnd;
        if (reply.stallBeforeBodyMs && !Pause(reply.stallBeforeBodyMs)) return false;
        // The smallest of the cuts wins, while the head has already announced its length. For a
        // count of 1000 and closeAfterBytes 300, the client is promised 1000 bytes, gets 300 and
        // then sees the close.
        std::uint64_t limit = reply.closeAfterBytes >= 0 ? std::min<std::uint64_t>(count, reply.closeAfterBytes) : count;
        if (reply.resetAfterBytes >= 0) limit = std::min<std::uint64_t>(limit, reply.resetAfterBytes);
        if (reply.stallAfterBytes >= 0) limit = std::min<std::uint64_t>(limit, reply.stallAfterBytes);
        // Affects the chunk framing only; the head keeps CRLF.
        const char* lineEnd = reply.bareLf ? "\n" : "\r\n";
        std::size_t chunkIndex = 0;
        std::uint64_t sent = 0;
        std::string block;
        // Fills block and returns a pointer into it, valid until the next call. Needed only for
        // synthetic pieces longer than Pattern() can supply.
        auto bytesAt = [&](std::uint64_t position, std::size_t n) {
            block.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                block[i] = reply.syntheticSize != 0 ? static_cast<char>(PatternByte(position + i)) : reply.body[position + i];
            return block.data();
        };
        const std::size_t step = reply.chunkSize != 0 ? reply.chunkSize : 65536;
        while (sent < limit) {
            if (stopping) return false;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - sent));
            if (chunked) {
                // When the listed sizes run out, the rest goes as one chunk: 10 bytes with chunks
                // 3, 4 are sent as 3, 4, 3.
                n = chunkIndex < reply.chunks.size() ? reply.chunks[chunkIndex++] : static_cast<std::size_t>(limit - sent);
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - sent));
                // A listed size of 0 is skipped, because a zero-length chunk would tell the client
                // that the body is over.
                if (n == 0) continue;
                char size[32];
                std::snprintf(size, sizeof size, "%zx", n);
                std::string line = size + reply.chunkExtension + lineEnd;
                if (!stream.Write(line.data(), line.size())) return false;
            }
            // sent counts from the start of this reply and first from the start of the resource,
            // so a range gets the bytes that belong at its offset.
            const std::uint64_t position = first + sent;
            bool ok;
            if (reply.syntheticSize != 0 && n <= 65536) {
                // Position 503 starts at pattern offset 503 % 251 = 1, so a resumed download
                // matches the same bytes of a full one.
                ok = stream.Write(Pattern().data() + position % 251, n);
            } else if (reply.syntheticSize != 0) {
                ok = stream.Write(bytesAt(position, n), n);
            } else {
                ok = stream.Write(reply.body.data() + position, n);
            }
            if (ok && chunked) ok = stream.Write(lineEnd, std::strlen(lineEnd));
            if (!ok) return false;
            sent += n;
            // No delay after the final piece.
            if (reply.chunkDelayMs && sent < limit && !Pause(reply.chunkDelayMs)) return false;
        }
        if (reply.resetAfterBytes >= 0) {
            // A zero linger time makes the later close in Finish send a reset instead of an
            // orderly end.
            linger hard{1, 0};
            ::setsockopt(stream.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return false;
        }
        if (reply.stallAfterBytes >= 0) {
            // A stallMs of 0 holds the connection open until Stop; any other value drops it after
            // that time. Neither goes on to send the rest.
            if (reply.stallMs == 0) {
                std::unique_lock<std::mutex> held(lock);
                wake.wait(held, [this] { return stopping.load(); });
                return false;
            }
            if (!Pause(reply.stallMs)) return false;
            return false;
        }
        if (chunked) {
            // With no extension or trailer this is "0", a line end and the blank line. Trailer
            // fields must bring their own line ends, since only the blank line is added after
            // them.
            std::string last = std::string("0") + reply.chunkExtension + lineEnd + reply.trailer + lineEnd;
            if (!stream.Write(last.data(), last.size())) return false;
        }
        return !closeAtEnd;
    }
};

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {}

// The threads use impl_, and destroying a std::thread that is still joinable would terminate the
// process.
LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::StartAt(const std::string& address, std::uint16_t port) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) return false;
    return StartOn(parsed.s_addr, port, std::string(), std::string());
}

// Both arguments are paths of PEM files, not their contents; an empty certificate path means plain
// HTTP. Port 0 lets the system choose a free port, which Port() then reports.
bool LoopbackHttpServer::Start(const std::string& certPem, const std::string& keyPem) {
    return StartOn(htonl(INADDR_LOOPBACK), 0, certPem, keyPem);
}

bool LoopbackHttpServer::StartOn(std::uint32_t networkAddress, std::uint16_t port, const std::string& certPem,
                                 const std::string& keyPem) {
    // Refuses a second start while running, which would overwrite the live listener and its
    // thread.
    if (impl_->listener >= 0) return false;
    // OpenSSL writes to the socket with write(): a client that hangs up must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    if (!certPem.empty()) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        if (impl_->tls == nullptr || SSL_CTX_use_certificate_chain_file(impl_->tls, certPem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->tls, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
            ERR_clear_error();
            // Also reached when SSL_CTX_new failed; SSL_CTX_free accepts null.
            SSL_CTX_free(impl_->tls);
            impl_->tls = nullptr;
            return false;
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = networkAddress;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname overwrites address with the bound one, which is how the port chosen for 0
    // becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    // All of this must be in place before the acceptor thread starts, as it reads the fields
    // without the lock. Replies, journal and connection count from an earlier run are kept.
    impl_->listener = fd;
    impl_->port = ntohs(address.sin_port);
    impl_->stopping = false;
    impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
    return true;
}

void LoopbackHttpServer::Stop() {
    // Makes a repeated call harmless, including the destructor's after an explicit Stop.
    if (impl_->listener < 0) return;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        impl_->stopping = true;
        // Unblocks workers waiting in a read or write. The descriptors stay open here; each worker
        // closes its own in Finish.
        for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->wake.notify_all();
    // The acceptor goes first: once it has ended, no further worker can be added to the list taken
    // below.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        // Taken out under the lock but joined without it, because each worker needs the lock in
        // Finish and joining while holding it would deadlock.
        workers.swap(impl_->workers);
    }
    for (std::thread& worker : workers) worker.join();
    ::close(impl_->listener);
    impl_->listener = -1;
    // Only after the joins, since workers create their sessions from this context.
    if (impl_->tls) SSL_CTX_free(impl_->tls);
    impl_->tls = nullptr;
}

// 0 before the first successful start; the last port is still returned after Stop.
std::uint16_t LoopbackHttpServer::Port() const { return impl_->port; }

// Replaces any earlier reply for the target. Has no visible effect while a non-empty sequence
// exists for it.
void LoopbackHttpServer::Serve(const std::string& target, const Reply& reply) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->replies[target] = reply;
}

void LoopbackHttpServer::SetDefault(const Reply& reply) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->fallback = reply;
}

// An empty handler switches programming off. A worker that has already copied the old one may
// still run it after this returns.
void LoopbackHttpServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->handler = std::move(handler);
}

// A copy, so the caller can go through it while workers keep adding entries.
std::vector<Received> LoopbackHttpServer::Journal() const {
    std::lock_guard<std::mutex> held(impl_->lock);
    return impl_->journal;
}

void LoopbackHttpServer::ClearJournal() {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->journal.clear();
}

// Starts the target's sequence afresh; an empty list hands the target back to Serve or the
// default.
void LoopbackHttpServer::ServeSequence(const std::string& target, const std::vector<Reply>& replies) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->sequences[target] = replies;
}

void LoopbackHttpServer::SetIdleCloseMs(std::uint32_t ms) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->idleCloseMs = ms;
}

void LoopbackHttpServer::SetCloseAfterResponses(std::size_t count) {
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->closeAfterResponses = count;
}

// Includes connections whose TLS handshake failed, as the count is raised on accept.
std::size_t LoopbackHttpServer::Connections() const {
    std::lock_guard<std::mutex> held(impl_->lock);
    return impl_->connections;
}

}  // namespace platform::testing_http
