/*
 * Sends real requests through SendRequest to an in-process HTTP peer and checks both ends: what
 * the callback received, and what the peer's journal says arrived. A recorder object carries one
 * request's settings out and gathers its answer on the transport's threads; the test thread blocks
 * on the recorder's condition variable until the completion comes, then reads the fields. Most
 * cases go through the fixture, which also checks that the completion came exactly once. Cancel,
 * refusal, TLS and synchronous cases call SendRequest themselves, because they must act during the
 * transfer, expect a refusal, need another peer, or block inside the call. A recorder must outlive
 * its request, since the transport keeps a plain pointer to it.
 */
#include "foundation/url_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/md5.h"
#include "platform/core/world.h"
#include "testing/http_peer.h"
#include "testing/world.h"

namespace {

using namespace std::chrono_literals;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using Velmora::URL::DownloadResult;

// Records everything the transport tells it; the test then waits for the one completion.
class Recorder : public Velmora::URL::DownloadCallback {
public:
    bool wantsBody = true;
    // Half of Wait's default 10 s, so a stalled request should end with its own time-out result
    // before the test gives up waiting.
    uint32_t timeoutMs = 5000;
    int64_t first = -1, last = -1;
    const char* postData = nullptr;
    const char* contentType = nullptr;
    const char* authorization = nullptr;
    std::map<std::string, std::string> headers;
    // Atomic because the test thread sets it while the transport's worker polls it through
    // IsCancelled.
    std::atomic<bool> cancel{false};
    const char* cookieName = nullptr;
    const char* cookieData = nullptr;
    bool noCookies = false;

    bool WantsBody() override { return wantsBody; }
    uint32_t GetTimeout() override { return timeoutMs; }
    void GetRange(int64_t* f, int64_t* l) override {
        *f = first;
        *l = last;
    }
    const char* GetPostData() override { return postData; }
    const char* GetContentType() override { return contentType; }
    const char* GetAuthorization() override { return authorization; }
    // An empty map is reported as null, the callback's way of saying that there are no extra
    // headers.
    const std::map<std::string, std::string>* GetHeaders() override { return headers.empty() ? nullptr : &headers; }
    bool IsCancelled() override { return cancel; }
    void GetCookie(const char** name, const char** data) override {
        *name = cookieName;
        *data = cookieData;
    }
    bool DisableCookies() override { return noCookies; }
    void OnStatusCode(int32_t s) override { status = s; }
    void OnContentLength(uint64_t length) override { contentLength = length; }
    void OnResponseStarted() override { ++started; }
    // Runs on a pool worker. The lock is needed because the cancel test reads pieces from its own
    // thread while the body is still arriving.
    bool OnData(const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> held(lock);
        body.append(static_cast<const char*>(data), length);
        ++pieces;
        return true;
    }
    // Completions are counted rather than flagged, so that a second one would show. Notifying with
    // the lock held keeps the waiter from leaving Wait, and perhaps destroying the recorder, while
    // notify_all is still using the condition variable.
    void OnComplete(DownloadResult r) override {
        std::lock_guard<std::mutex> held(lock);
        result = r;
        ++completions;
        completedAt = std::chrono::steady_clock::now();
        done.notify_all();
    }
    // True when the completion arrived within `limit`.
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> held(lock);
        // The predicate makes a completion that arrived before the wait began return at once, and
        // keeps a spurious wake-up from counting as one.
        return done.wait_for(held, limit, [this] { return completions > 0; });
    }

    // Guards body, pieces, completions, result and completedAt while a request is running. The
    // tests read these without it once the completion has been seen.
    std::mutex lock;
    std::condition_variable done;
    std::string body;
    int pieces = 0;
    std::atomic<int> started{0};
    int completions = 0;
    // Starts at -1 because the transport reports 0 for a status it cannot read; -1 therefore means
    // OnStatusCode was not called.
    int32_t status = -1;
    uint64_t contentLength = 0;
    // Starts as a failure, so a test that expects OK cannot pass without a completion.
    DownloadResult result = Velmora::URL::URL_RESULT_FAILED;
    std::chrono::steady_clock::time_point completedAt;
};

// Gives the 16 raw digest bytes, not hex text. Comparing digests keeps a mismatch from printing
// megabytes of body.
std::string Md5(const std::string& bytes) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::string(reinterpret_cast<char*>(digest), 16);
}

class UrlTransportTest : public ::testing::Test {
protected:
    // Sends and waits; then gives the transport a moment to show a second completion, if it had one.
    DownloadResult Run(const std::string& url, Recorder& recorder) {
        // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that
        // returns a value. After a refused send, Wait therefore still runs its full 10 s before
        // the failure is reported.
        EXPECT_TRUE(Velmora::URL::SendRequest(url.c_str(), &recorder)) << url;
        EXPECT_TRUE(recorder.Wait()) << url;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(recorder.completions, 1) << url;
        // At most one, not exactly one: a request that fails to connect has no response to
        // announce.
        EXPECT_LE(recorder.started.load(), 1) << url;
        return recorder.result;
    }

    // Declared before peer_, so it is set up first and torn down last, and the peer lives wholly
    // inside it.
    thalgrim::testing::ScopedWorld world_;
    HttpPeer peer_;
};

TEST_F(UrlTransportTest, OneMebibyteGetDeliversTheSameBytes) {
    std::string body(1 << 20, '\0');
    // Byte 1 is 7919 >> 3 = 989, whose low eight bits are 221. The pattern takes all 256 byte
    // values, NUL, CR and LF included, so treating the body as text would change the digest.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
    peer_.Serve("/big?x=1", HttpPeer::Bytes(body));
    Recorder r;
    EXPECT_EQ(Run(peer_.Url("/big?x=1"), r), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentLength, body.size());
    EXPECT_EQ(Md5(r.body), Md5(body));
    // A plain GET carries none of the optional headers, and the query reached the server.
    auto journal = peer_.Journal();
    // ASSERT, because the checks below index the first entry.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].target, "/big?x=1");
    // Content-Type and Content-Length belong to a posted body: with no post data postLength is -1
    // and FormRequestHeaders writes neither.
    for (const char* absent : {"Range", "Content-Type", "Content-Length", "If-Modified-Since", "Authorization", "Accept-Encoding"})
        EXPECT_FALSE(journal[0].HasHeader(absent)) << absent;
    EXPECT_EQ(journal[0].Header("User-Agent"), "Velmora Web Client");
}

TEST(UrlTransportText, ContentLengthIsAPlainDecimalNumber) {
    const struct {
        const char* text;
        bool ok;
        uint64_t length;
    } cases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},  // past 64 bits
        {"-1", false, 0},                    // would read as the largest length
        {"+5", false, 0},
        {"12abc", false, 0},
        {"", false, 0},
        {"1 2", false, 0},
    };
    // The refusals come from different checks: the empty text is turned away first, the value past
    // 64 bits is a range error, and "12abc" parses as 12 but stops before the end of the text.
    for (const auto& c : cases) {
        // A marker value: a refused text must leave the caller's length untouched, so 77 has to
        // survive.
        uint64_t length = 77;
        EXPECT_EQ(Velmora::URL::ParseContentLength(c.text, length), c.ok) << c.text;
        EXPECT_EQ(length, c.ok ? c.length : 77u) << c.text;
    }
}

// A reader that falls behind: the layer holds what it cannot hand over, wraps its buffer around,
// holds the server back at its limit and lets it go on; every byte arrives once, in order, in
// pieces no larger than the transport's buffer.
class SlowRecorder : public Recorder {
public:
    bool OnData(const void* data, uint32_t length) override {
        largest = std::max(largest, length);
        // The base class counts the piece afterwards, so calls with pieces at 0 to 3 sleep, 120 ms
        // in total. The sleep is outside the lock.
        if (pieces < 4) std::this_thread::sleep_for(30ms);  // the first pieces come slowly
        // The base method takes the lock itself; holding it here would deadlock, as std::mutex is
        // not recursive.
        return Recorder::OnData(data, length);
    }
    uint32_t largest = 0;
};

TEST_F(UrlTransportTest, ASlowReaderGetsEveryByteOfALargeBodyInOrder) {
    // 12 MiB is twelve times the transport's read buffer, so the body needs at least twelve OnData
    // calls.
    std::string body(12 << 20, '\0');
    // Bytes 1 MiB apart differ in their top bit, because the odd multiplier flips bit 20 of the
    // product, which the shift moves to bit 7. Two full buffers delivered in the wrong order would
    // thus change the digest.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    peer_.Serve("/large", HttpPeer::Bytes(body));
    SlowRecorder r;
    EXPECT_EQ(Run(peer_.Url("/large"), r), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_EQ(Md5(r.body), Md5(body));
    EXPECT_LE(r.largest, 1u << 20);
    EXPECT_GT(r.largest, 64u << 10) << "the body comes in large pieces";
}

TEST_F(UrlTransportTest, StatusesAndShortBodiesMapToResults) {
    HttpReply shortBody = HttpPeer::Bytes(std::string(100, 'x'));
    // The reply announces 100 bytes and the connection ends after 90, so the read loop ends
    // normally and Complete turns OK into a length mismatch.
    shortBody.closeAfterBytes = 90;
    HttpReply noLength = HttpPeer::Bytes(std::string(50, 'y'));
    // With no usable length the context's contentLength stays 0, which switches the comparison
    // off; the 50 bytes read to the end count as complete.
    noLength.contentLength = -2;
    HttpReply redirect = HttpPeer::Bytes("", 302);
    // WinINet follows the redirect by itself, so the callback sees just the final 200 and the five
    // bytes of "final", not the 302.
    redirect.headers = {{"Location", "/final"}};
    // The error replies expect 0 bytes even where they carry a body, such as "gone": ReadResponse
    // closes the connection on a status outside 200 to 299 before it reads anything. 500 has no
    // result of its own and falls to the general failure.
    const struct {
        const char* target;
        HttpReply reply;
        DownloadResult result;
        int32_t status;
        size_t bytes;
    } cases[] = {
        {"/short", shortBody, Velmora::URL::URL_RESULT_LENGTH_MISMATCH, 200, 90},
        {"/no-length", noLength, Velmora::URL::URL_RESULT_OK, 200, 50},
        {"/404", HttpPeer::Bytes("gone", 404), Velmora::URL::URL_RESULT_NOT_FOUND, 404, 0},
        {"/304", HttpPeer::Bytes("", 304), Velmora::URL::URL_RESULT_NOT_MODIFIED, 304, 0},
        {"/403", HttpPeer::Bytes("no", 403), Velmora::URL::URL_RESULT_FORBIDDEN, 403, 0},
        {"/400", HttpPeer::Bytes("bad", 400), Velmora::URL::URL_RESULT_BAD_REQUEST, 400, 0},
        {"/500", HttpPeer::Bytes("oops", 500), Velmora::URL::URL_RESULT_FAILED, 500, 0},
        {"/moved", redirect, Velmora::URL::URL_RESULT_OK, 200, 5},
    };
    peer_.Serve("/final", HttpPeer::Bytes("final"));
    for (const auto& c : cases) {
        peer_.Serve(c.target, c.reply);
        // A fresh recorder for each case, since Run expects the completion count to be exactly 1.
        Recorder r;
        EXPECT_EQ(Run(peer_.Url(c.target), r), c.result) << c.target;
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body.size(), c.bytes) << c.target;
    }
}

TEST_F(UrlTransportTest, HeadDeliversNoData) {
    peer_.Serve("/file", HttpPeer::Bytes(std::string(1000, 'h')));
    Recorder r;
    r.wantsBody = false;
    EXPECT_EQ(Run(peer_.Url("/file"), r), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(r.pieces, 0);
    // The length is reported before ReadResponse asks whether the body is wanted, so a HEAD
    // request still learns the size.
    EXPECT_EQ(r.contentLength, 1000u);
    EXPECT_EQ(peer_.Journal().at(0).method, "HEAD");
}

TEST_F(UrlTransportTest, RequestHeadersGoOutOneLineEach) {
    peer_.Serve("/post", HttpPeer::Bytes("ok"));
    Recorder r;
    r.postData = "a=1&b=2";
    r.authorization = "Bearer token";
    r.headers = {{"X-B", "2"}, {"X-A", "1"}};
    EXPECT_EQ(Run(peer_.Url("/post"), r), Velmora::URL::URL_RESULT_OK);
    auto got = peer_.Journal().at(0);
    EXPECT_EQ(got.method, "POST");
    // No content type was set, so this is FormRequestHeaders' fallback.
    EXPECT_EQ(got.Header("Content-Type"), "text/html");
    EXPECT_EQ(got.Header("Content-Length"), "7");
    EXPECT_EQ(got.body, "a=1&b=2");  // the length line stays a header, the body stays the body
    EXPECT_EQ(got.Header("Authorization"), "Bearer token");
    EXPECT_EQ(got.Header("X-A"), "1");

    peer_.Serve("/range", HttpPeer::Bytes("0123456789abcdefghij"));
    Recorder ranged;
    ranged.first = 10;
    // Both ends are inclusive: positions 10 to 14 are five bytes, "abcde".
    ranged.last = 14;
    EXPECT_EQ(Run(peer_.Url("/range"), ranged), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(ranged.body, "abcde");
    EXPECT_EQ(peer_.Journal().back().Header("Range"), "bytes=10-14");
}

TEST_F(UrlTransportTest, CookiesGoToTheJarUnlessDisabled) {
    peer_.Serve("/c", HttpPeer::Bytes("ok"));
    Recorder withCookie;
    withCookie.cookieName = "session";
    withCookie.cookieData = "abc123";
    EXPECT_EQ(Run(peer_.Url("/c"), withCookie), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(peer_.Journal().back().Header("Cookie"), "session=abc123");
    // Sets no cookie of its own, so what the peer sees must come from the jar filled by the
    // request before; the order of the three requests matters.
    Recorder later;
    EXPECT_EQ(Run(peer_.Url("/c"), later), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(peer_.Journal().back().Header("Cookie"), "session=abc123");  // the jar keeps it
    Recorder without;
    without.noCookies = true;
    EXPECT_EQ(Run(peer_.Url("/c"), without), Velmora::URL::URL_RESULT_OK);
    EXPECT_FALSE(peer_.Journal().back().HasHeader("Cookie"));
}

TEST_F(UrlTransportTest, RefusedRequestsMakeNoConnection) {
    // The bad texts differ in kind: CR LF in a value, a lone LF in a name, and an empty line that
    // would end the header block. The last recorder asks for a range that runs from 20 back to 10.
    Recorder injected;
    injected.headers = {{"X-Evil", "1\r\nHost: elsewhere"}};
    Recorder injectedName;
    injectedName.headers = {{"X-Evil\nFoo", "1"}};
    Recorder badAuth;
    badAuth.authorization = "Basic x\r\n\r\nGET /";
    Recorder backwards;
    backwards.first = 20;
    backwards.last = 10;
    for (Recorder* r : {&injected, &injectedName, &badAuth, &backwards})
        EXPECT_FALSE(Velmora::URL::SendRequest(peer_.Url("/x").c_str(), r));
    EXPECT_FALSE(Velmora::URL::SendRequest("", &backwards));
    EXPECT_FALSE(Velmora::URL::SendRequest("not a url", &backwards));
    // Leaves time for a stray connection to reach the peer before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer_.Connections(), 0u);
    for (Recorder* r : {&injected, &injectedName, &badAuth, &backwards}) EXPECT_EQ(r->completions, 0);
}

TEST_F(UrlTransportTest, ConnectionFailuresAndTimeouts) {
    uint16_t closedPort;
    {
        // Borrows a port from a short-lived peer. Once that peer is gone nothing should be
        // listening there, so the connection is refused.
        HttpPeer gone;
        closedPort = gone.Port();
    }
    Recorder closed;
    // SendRequest still returns true here: the failure arrives later as the request's asynchronous
    // error, and ReadResponse maps it to a result.
    EXPECT_EQ(Run("http://127.0.0.1:" + std::to_string(closedPort) + "/", closed), Velmora::URL::URL_RESULT_CANNOT_CONNECT);

    Recorder unknown;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("http://nowhere.test/", unknown), Velmora::URL::URL_RESULT_NAME_NOT_RESOLVED);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

    // A name of the hosts table reaches the peer, with its name in the Host header.
    thalgrim::testing::AddHostName("peer.test");
    peer_.Serve("/named", HttpPeer::Bytes("named"));
    Recorder named;
    EXPECT_EQ(Run(peer_.Url("/named", "peer.test"), named), Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(peer_.Journal().back().Header("Host"), "peer.test:" + std::to_string(peer_.Port()));

    HttpReply stall = HttpPeer::Bytes("late");
    stall.stallBeforeHeadersMs = 5000;
    peer_.Serve("/stall", stall);
    Recorder stalled;
    stalled.timeoutMs = 300;
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(peer_.Url("/stall"), stalled), Velmora::URL::URL_RESULT_TIMED_OUT);
    // Measured to the recorded completion, not to Run's return, which adds its own 20 ms pause.
    EXPECT_LT(stalled.completedAt - sent, 4s) << "at the 300 ms limit, long before the 5 s answer";
}

TEST_F(UrlTransportTest, CancelDuringASlowBodyEndsQuickly) {
    HttpReply slow = HttpPeer::Bytes(std::string(100000, 's'));
    slow.chunkSize = 100;
    // 100000 bytes in pieces of 100 are 1000 pieces, 50 ms apart.
    slow.chunkDelayMs = 50;
    peer_.Serve("/slow", slow);
    Recorder r;
    ASSERT_TRUE(Velmora::URL::SendRequest(peer_.Url("/slow").c_str(), &r));
    // Waits up to 200 × 10 ms = 2 s for the first piece, so that the cancel falls in the body and
    // not in the wait for the reply head. The lock is dropped before each sleep to let OnData in.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> held(r.lock);
            if (r.pieces > 0) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto cancelled = std::chrono::steady_clock::now();
    // The worker sees this after handing over a piece, or at its 100 ms poll while a read is
    // pending.
    r.cancel = true;
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.result, Velmora::URL::URL_RESULT_CANCELLED);
    // Seen at the next piece (every 50 ms), far sooner than the 50 s the whole body takes.
    EXPECT_LT(r.completedAt - cancelled, 5s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.completions, 1);
}

TEST(UrlTransportTlsTest, HttpsNeedsTheThrowawayCa) {
    thalgrim::testing::ScopedWorld world;
    HttpPeer peer(true);
    peer.Serve("/secure", HttpPeer::Bytes("secret"));
    platform::world::Set("wininet.ca_bundle", peer.CaPem());
    Recorder trusted;
    ASSERT_TRUE(Velmora::URL::SendRequest(peer.Url("/secure", "localhost").c_str(), &trusted));
    ASSERT_TRUE(trusted.Wait());
    EXPECT_EQ(trusted.result, Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(trusted.body, "secret");

    // Another CA: the peer's certificate does not chain to it, so nothing is delivered.
    HttpPeer other(true);
    platform::world::Set("wininet.ca_bundle", other.CaPem());
    Recorder refused;
    ASSERT_TRUE(Velmora::URL::SendRequest(peer.Url("/secure", "localhost").c_str(), &refused));
    ASSERT_TRUE(refused.Wait());
    // The send itself is accepted and the handshake fails afterwards. ResultOfError has no case
    // for certificate errors, so they end as the general failure.
    EXPECT_EQ(refused.result, Velmora::URL::URL_RESULT_FAILED);
    EXPECT_TRUE(refused.body.empty());
    platform::world::Set("wininet.ca_bundle", "");
}

}  // namespace

// A synchronous request that can be cancelled (the agent's handshake): SendRequest returns once
// the request has completed, and a cancel while the reply head is awaited ends it at once, long
// before its own time limit.
class SynchronousRecorder : public Recorder {
public:
    // Manual-reset, so a cancel signalled before SendRequest starts waiting is still seen; the
    // last case below depends on that.
    SynchronousRecorder() : cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~SynchronousRecorder() override { CloseHandle(cancelEvent); }
    bool IsSynchronous() override { return true; }
    HANDLE GetCancelEvent() override { return cancelEvent; }
    // SendRequest calls this after its own wait for the end of a cancellable request, so the
    // completion is already in and Wait returns at once.
    void WaitForCompletion() override { Wait(60s); }
    void Cancel() {
        // The flag goes first, so whoever wakes on the event already finds IsCancelled true.
        cancel = true;
        SetEvent(cancelEvent);
    }
    HANDLE cancelEvent;
};

TEST_F(UrlTransportTest, ASynchronousRequestEndsOnItsCancelWhileTheReplyHeadIsAwaited) {
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    peer_.SetHandler([arrived](const thalgrim::testing::HttpReceived& received, HttpReply& reply) {
        if (received.target == "/silent") {
            reply.stallBeforeHeadersMs = 60000;  // ends when the peer stops
            SetEvent(arrived);
        } else {
            reply = HttpPeer::Bytes("answered");
        }
        return true;
    });

    // Not cancelled: the request completes as any other, once.
    SynchronousRecorder answered;
    ASSERT_TRUE(Velmora::URL::SendRequest(peer_.Url("/answered").c_str(), &answered));
    // No Wait is needed: a synchronous SendRequest returns after OnComplete has run.
    EXPECT_EQ(answered.completions, 1);
    EXPECT_EQ(answered.result, Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(answered.body, "answered");

    // Cancelled while the peer keeps the head back, with the handshake's 30 s limit.
    SynchronousRecorder silent;
    silent.timeoutMs = 30000;
    // SendRequest blocks this thread, so another one has to cancel. It waits until the peer has
    // the request, which puts the cancel in the wait for the reply head.
    std::thread quit([&] {
        if (WaitForSingleObject(arrived, 20000) == WAIT_OBJECT_0) silent.Cancel();
    });
    const auto sent = std::chrono::steady_clock::now();
    // True even though the request is cancelled: it was sent, and its one completion is delivered.
    EXPECT_TRUE(Velmora::URL::SendRequest(peer_.Url("/silent").c_str(), &silent));
    const auto took = std::chrono::steady_clock::now() - sent;
    quit.join();
    EXPECT_EQ(silent.completions, 1);
    // SendRequest moved head from 0 to 2 before any reply came, recorded the cancel and closed the
    // connection; the closing notification then delivered this result.
    EXPECT_EQ(silent.result, Velmora::URL::URL_RESULT_CANCELLED);
    EXPECT_LT(took, 5s) << "at the cancel, not at the 30 s limit";

    // Cancelled before it is sent: it ends at once too.
    SynchronousRecorder early;
    // The event is already set when SendRequest reaches its wait, so the wait returns at once and
    // the request just sent is closed.
    early.Cancel();
    EXPECT_TRUE(Velmora::URL::SendRequest(peer_.Url("/silent").c_str(), &early));
    EXPECT_EQ(early.completions, 1);
    EXPECT_EQ(early.result, Velmora::URL::URL_RESULT_CANCELLED);
    CloseHandle(arrived);
}
