// The WinINet subset against the loopback test server: the notifications a caller sees, in order.
#include <gtest/gtest.h>

#include <wininet.h>
#include <windows.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/world.h"
#include "platform/testing_http/loopback_http_server.h"

namespace {

using namespace std::chrono_literals;
using platform::testing_http::LoopbackHttpServer;
using platform::testing_http::Reply;

// Record appends to notes and handles in one locked step, so entry i of both describes the same
// notification. FailuresBeforeTheResponse clears notes alone; from then on the indexes differ and
// only the two back() entries still belong together.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<DWORD, DWORD>> notes;  // status, count or error
    std::vector<HINTERNET> handles;
    int closings = 0;
};
// Record has no other way to reach the fixture. It uses the pointer unchecked, so a test has to
// wait for the closing of its handles before it ends and TearDown resets this.
Journal* g_journal = nullptr;

// Runs on the test's own thread for HANDLE_CREATED and on the layer thread for what follows a send
// or a close, hence the lock. Because HANDLE_CREATED arrives inside the opening call, a test must
// not hold the journal's lock while it opens a handle. What info points to depends on the status;
// for a status without a case here the value stays 0.
void Record(HINTERNET handle, DWORD_PTR, DWORD status, LPVOID info, DWORD) {
    std::lock_guard<std::mutex> held(g_journal->lock);
    DWORD value = 0;
    if (status == INTERNET_STATUS_REQUEST_COMPLETE) value = static_cast<INTERNET_ASYNC_RESULT*>(info)->dwError;
    if (status == INTERNET_STATUS_RESPONSE_RECEIVED) value = *static_cast<DWORD*>(info);
    if (status == INTERNET_STATUS_HANDLE_CLOSING) ++g_journal->closings;
    g_journal->notes.emplace_back(status, value);
    g_journal->handles.push_back(handle);
    g_journal->changed.notify_all();
}

class WinInetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the callback is installed, since Record dereferences it.
        g_journal = &journal_;
        ASSERT_TRUE(server_.Start());
        session_ = InternetOpenA("test agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
        ASSERT_NE(session_, nullptr);
        // Set before any connection exists, because handles take the callback from their parent
        // when they are made. The null result says that none was set before.
        EXPECT_EQ(InternetSetStatusCallback(session_, Record), nullptr);
    }
    void TearDown() override {
        InternetCloseHandle(session_);
        g_journal = nullptr;
    }
    // The predicate runs with the journal's lock held, so it reads notes directly and must not
    // call Count, which would lock the same non-recursive mutex again. The result is the
    // predicate's last value, false after five seconds without success.
    template <class Predicate>
    bool WaitFor(Predicate done) {
        std::unique_lock<std::mutex> held(journal_.lock);
        return journal_.changed.wait_for(held, 5s, done);
    }
    // Until a REQUEST_COMPLETE is among the notes.
    bool WaitForAComplete() {
        // Searches the whole list, so a note that arrives after the completion does not hide it.
        return WaitFor([&] {
            for (auto& note : journal_.notes)
                if (note.first == INTERNET_STATUS_REQUEST_COMPLETE) return true;
            return false;
        });
    }
    size_t Count(DWORD status) {
        std::lock_guard<std::mutex> held(journal_.lock);
        size_t n = 0;
        for (auto& note : journal_.notes) n += note.first == status;
        return n;
    }

    // Declared first, so it is destroyed last and outlives the server and the journal.
    platform::test::ScratchWorld world_;
    LoopbackHttpServer server_;
    Journal journal_;
    HINTERNET session_ = nullptr;
};

TEST_F(WinInetTest, NotificationsOfAGetInOrder) {
    server_.Serve("/a", [] {
        Reply r;
        r.body = std::string(40000, 'a');
        return r;
    }());
    // The contexts 1 and 2 only need to be non-zero; with 0 no notification would be made for the
    // handle and the counts below would stay at 0.
    HINTERNET connection = InternetConnectA(session_, "127.0.0.1", server_.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(Count(INTERNET_STATUS_HANDLE_CREATED), 1u);  // delivered before the call returned
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/a", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 2);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(Count(INTERNET_STATUS_HANDLE_CREATED), 2u);
    EXPECT_FALSE(HttpSendRequestA(request, "X-Test: 1\r\n", static_cast<DWORD>(-1), nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Looking at the last note is enough: after this completion nothing more is delivered until a
    // read is issued or a handle is closed.
    ASSERT_TRUE(WaitFor([&] { return !journal_.notes.empty() && journal_.notes.back().first == INTERNET_STATUS_REQUEST_COMPLETE; }));

    DWORD status = 0, size = sizeof status;
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    EXPECT_EQ(status, 200u);
    // Too small for the five digits of 40000, which forces the failure that reports the size
    // needed.
    char tiny[2];
    size = sizeof tiny;
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, tiny, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 6u);  // "40000" and its NUL
    // The failed query above left 6 in size, so the capacity has to be set again. An absent header
    // is expected to be reported as absent, not as a buffer that is too small.
    size = sizeof tiny;
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_LAST_MODIFIED, tiny, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));

    std::string body;
    // Smaller than the body on purpose of the loop: 40000 bytes need at least three reads of up to
    // 16416, and one more that returns 0.
    char buffer[16416];
    for (;;) {
        INTERNET_BUFFERSA piece{};
        piece.dwStructSize = sizeof piece;
        piece.lpvBuffer = buffer;
        piece.dwBufferLength = sizeof buffer;
        // Counted before the read, because the layer thread may complete it before the call has
        // returned. Counted afterwards, that completion could already be included and the wait
        // would run into its time-out.
        const size_t before = Count(INTERNET_STATUS_REQUEST_COMPLETE);
        if (!InternetReadFileExA(request, &piece, IRF_ASYNC, 2)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            // The layer thread writes into piece and buffer until the completion arrives, so both
            // must stay alive and unread up to here. The notes are counted by hand since Count
            // would lock again.
            ASSERT_TRUE(WaitFor([&] {
                size_t n = 0;
                for (auto& note : journal_.notes) n += note.first == INTERNET_STATUS_REQUEST_COMPLETE;
                return n > before;
            }));
        }
        // Holds for both ways a read can end: at once, or filled in later by the layer thread.
        if (piece.dwBufferLength == 0) break;
        body.append(buffer, piece.dwBufferLength);
    }
    EXPECT_EQ(body, std::string(40000, 'a'));
    EXPECT_EQ(server_.Journal().at(0).Header("X-Test"), "1");
    EXPECT_EQ(server_.Journal().at(0).Header("User-Agent"), "test agent");

    // Closing the connection also closes the request under it, which is why two closings are
    // awaited.
    ASSERT_TRUE(InternetCloseHandle(connection));
    ASSERT_TRUE(WaitFor([&] { return journal_.closings == 2; }));
    // Gives a stray notification time to arrive; it would then displace the two closings expected
    // at the end of the list.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> held(journal_.lock);
    const auto& notes = journal_.notes;
    // The response: RECEIVING_RESPONSE, RESPONSE_RECEIVED with the header bytes, REQUEST_COMPLETE.
    ASSERT_GE(notes.size(), 7u);
    // Entries 0 and 1 are the HANDLE_CREATED notes of the connection and the request, so the
    // response starts at 2.
    EXPECT_EQ(notes[2].first, static_cast<DWORD>(INTERNET_STATUS_RECEIVING_RESPONSE));
    EXPECT_EQ(notes[3].first, static_cast<DWORD>(INTERNET_STATUS_RESPONSE_RECEIVED));
    EXPECT_GT(notes[3].second, 0u);
    EXPECT_EQ(notes[4].first, static_cast<DWORD>(INTERNET_STATUS_REQUEST_COMPLETE));
    EXPECT_EQ(notes[4].second, 0u);
    // Every read that returned bytes said so with RESPONSE_RECEIVED, before its REQUEST_COMPLETE.
    DWORD received = 0;
    // Starts behind the first completion, which leaves out the header bytes counted in entry 3,
    // and stops before the two closings. With 12 notes, i runs from 5 to 9.
    for (size_t i = 5; i + 2 < notes.size(); ++i)
        if (notes[i].first == INTERNET_STATUS_RESPONSE_RECEIVED) received += notes[i].second;
    EXPECT_EQ(received, 40000u);
    // Closing: the request, then the connection, and nothing after.
    EXPECT_EQ(notes[notes.size() - 2].first, static_cast<DWORD>(INTERNET_STATUS_HANDLE_CLOSING));
    EXPECT_EQ(journal_.handles[notes.size() - 2], request);
    EXPECT_EQ(notes.back().first, static_cast<DWORD>(INTERNET_STATUS_HANDLE_CLOSING));
    EXPECT_EQ(journal_.handles.back(), connection);
}

TEST_F(WinInetTest, FailuresBeforeTheResponse) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the first request looks up a name.
    std::ofstream(world_.prefix() + "/hosts") << "127.0.0.1 known.test\n10.1.2.3 remote.test\n";
    server_.Serve("/", Reply{});
    const struct {
        const char* host;
        INTERNET_PORT port;
        DWORD error;
    } cases[] = {
        {"unknown.test", server_.Port(), ERROR_INTERNET_NAME_NOT_RESOLVED},
        {"remote.test", server_.Port(), ERROR_INTERNET_NAME_NOT_RESOLVED},  // only loopback entries count
        {"10.1.2.3", 80, ERROR_INTERNET_CANNOT_CONNECT},                   // nothing leaves the machine
        {"known.test", server_.Port(), 0},
    };
    for (const auto& c : cases) {
        {
            // Without this, WaitForAComplete would be satisfied by the completion of the previous
            // case.
            std::lock_guard<std::mutex> held(journal_.lock);
            journal_.notes.clear();
        }
        HINTERNET connection = InternetConnectA(session_, c.host, c.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
        HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 2);
        HttpSendRequestA(request, nullptr, 0, nullptr, 0);
        ASSERT_TRUE(WaitForAComplete()) << c.host;
        // Read without the lock: once the completion is in and no read has been issued, nothing is
        // added until the connection is closed below.
        for (auto& note : journal_.notes) {
            if (note.first == INTERNET_STATUS_REQUEST_COMPLETE) {
                EXPECT_EQ(note.second, c.error) << c.host;
            }
        }
        InternetCloseHandle(connection);
        // The connection's closing comes after the request's, so waiting for it keeps late notes
        // of this case out of the next one's journal.
        ASSERT_TRUE(WaitFor([&] { return journal_.notes.back().first == INTERNET_STATUS_HANDLE_CLOSING &&
                                         journal_.handles.back() == connection; }));
    }
}

// The voluntary context switches of the layer's thread (named "WinINet"), or -1 without one.
long LayerThreadWakeUps() {
    // Linux lists one directory per thread of the process here.
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    long wakeUps = -1;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        // If a thread ended after readdir returned it, its comm file is gone, name stays empty and
        // the entry is skipped.
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != "WinINet") continue;
        std::ifstream status(task + "/status");
        // Matching at position 0 keeps out the line that starts with "nonvoluntary". The prefix is
        // 24 characters long and stol skips the blank space behind it, so
        // "voluntary_ctxt_switches: 12" gives 12.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakeUps = std::stol(line.substr(24));
    }
    ::closedir(tasks);
    return wakeUps;
}

// With no transfer under way the layer's thread sleeps until it is given work: it does not wake
// on a timer.
TEST_F(WinInetTest, TheLayerThreadSleepsWhileNoTransferRuns) {
    server_.Serve("/", Reply{});
    HINTERNET connection = InternetConnectA(session_, "127.0.0.1", server_.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 2);
    HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(WaitForAComplete());
    InternetCloseHandle(connection);
    // Both closings must be delivered first, or the work of closing would be counted in the window
    // below.
    ASSERT_TRUE(WaitFor([&] { return journal_.closings == 2; }));
    const long before = LayerThreadWakeUps();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(500ms);  // a window to count in, not a wait for anything
    // The thread gives up the processor voluntarily each time it goes to sleep, so the counter
    // grows with every wake-up. Two are allowed for settling after the last callback; 25 in 500 ms
    // would be a tick every 20 ms.
    EXPECT_LE(LayerThreadWakeUps() - before, 2) << "a timer tick would wake it 25 times";
}

TEST(WinInetCrackUrlTest, Components) {
    // The rows cover the port taken from the scheme (80), a scheme in capitals with the host's
    // case kept, a missing path, user data cut off before the host, and an IPv6 host that keeps
    // its brackets. Port 99999 is refused because it does not fit the 16 bits of INTERNET_PORT.
    const struct {
        const char* url;
        BOOL ok;
        INTERNET_SCHEME scheme;
        const char* host;
        INTERNET_PORT port;
        const char* path;
    } cases[] = {
        {"http://host/a/b?q=1", TRUE, INTERNET_SCHEME_HTTP, "host", 80, "/a/b?q=1"},
        {"HTTPS://Host:8443", TRUE, INTERNET_SCHEME_HTTPS, "Host", 8443, ""},
        {"http://user:pw@h:1/x", TRUE, INTERNET_SCHEME_HTTP, "h", 1, "/x"},
        {"http://[::1]:99/v6", TRUE, INTERNET_SCHEME_HTTP, "[::1]", 99, "/v6"},
        {"ftp://host/", FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, ""},
        {"http://host:99999/", FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, ""},
        {"no scheme", FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, ""},
    };
    for (const auto& c : cases) {
        // Fresh buffers and lengths for each URL, since the call replaces the capacities with the
        // copied lengths.
        char host[64] = "", path[64] = "";
        URL_COMPONENTSA parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszHostName = host;
        parts.dwHostNameLength = sizeof host;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = sizeof path;
        EXPECT_EQ(InternetCrackUrlA(c.url, 0, 0, &parts), c.ok) << c.url;
        // For a refused URL only the result is checked; the remaining columns of its row are
        // fillers.
        if (!c.ok) continue;
        EXPECT_EQ(parts.nScheme, c.scheme) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(parts.nPort, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST_F(WinInetTest, RequestLogShowsTheTimeOutsAndAProgrammedReplyAnswers) {
    const std::string log = world_.prefix() + "/requests.log";
    platform::world::Set("wininet.request_log", log);
    std::atomic<int> programmed{0};
    // Returns true only when it has filled the reply. It refers to the local counter, so no
    // request may still be running when the test returns.
    server_.SetHandler([&](const platform::testing_http::Received& request, Reply& reply) {
        if (request.target != "/p") return false;
        ++programmed;
        reply.body = "from " + request.method;
        return true;
    });
    HINTERNET connection = InternetConnectA(session_, "127.0.0.1", server_.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    ASSERT_NE(connection, nullptr);
    // Set on the connection before the request is opened: a handle takes over its parent's
    // time-outs when it is made, so the request must show 1234 and 567 in the log.
    DWORD connectMs = 1234, receiveMs = 567;
    ASSERT_TRUE(InternetSetOptionW(connection, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs));
    ASSERT_TRUE(InternetSetOptionW(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs));
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/p", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 2);
    ASSERT_NE(request, nullptr);
    HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return !journal_.notes.empty() && journal_.notes.back().first == INTERNET_STATUS_REQUEST_COMPLETE; }));
    DWORD status = 0, size = sizeof status;
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    EXPECT_EQ(status, 200u);
    // Exactly one, so the request was neither repeated nor answered from elsewhere.
    EXPECT_EQ(programmed.load(), 1);
    ASSERT_TRUE(InternetCloseHandle(connection));
    ASSERT_TRUE(WaitFor([&] { return journal_.closings == 2; }));
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "GET http://127.0.0.1:" + std::to_string(server_.Port()) + "/p connect_timeout=1234 receive_timeout=567");
}

}  // namespace
