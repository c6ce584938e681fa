/*
 * Runs the multi-server download against local HTTP peers and checks the score arithmetic
 * directly. Caller gathers what reaches the caller's side, and the fixture supplies the
 * surrounding world and an empty ServerList. The cases cover moving on from a stalled server, a
 * single server, a path that is already a full URL, and the scoring of fresh and measured entries.
 * Several checks depend on elapsed time, so the stall, the sleep and the limits must keep fitting
 * the one-second answer wait.
 */
#include "foundation/multi_server_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/http_peer.h"
#include "testing/world.h"

namespace {

using namespace std::chrono_literals;
using thalgrim::testing::HttpPeer;
using thalgrim::testing::HttpReply;
using Velmora::URL::DownloadResult;
using Velmora::URL::MultiServerCallback;
using Velmora::URL::ServerList;

// Records the body and the result under a mutex, because the callbacks may arrive on another
// thread while the test waits.
class Caller : public Velmora::URL::DownloadCallback {
public:
    bool OnData(const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> held(lock);
        body.append(static_cast<const char*>(data), length);
        return true;
    }
    void OnComplete(DownloadResult r) override {
        std::lock_guard<std::mutex> held(lock);
        result = r;
        ++completions;
        done.notify_all();
    }
    // The predicate looks at completions, so a download that finished before this call is not
    // missed and a spurious wakeup does not end the wait. Returns false when the limit passes
    // first.
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> held(lock);
        return done.wait_for(held, limit, [this] { return completions > 0; });
    }
    std::mutex lock;
    std::condition_variable done;
    std::string body;
    int completions = 0;
    DownloadResult result = Velmora::URL::URL_RESULT_FAILED;
};

// Members are built in order and destroyed in reverse, so world_ exists before list_ and outlasts
// the fixture's reference to it.
class MultiServerTest : public ::testing::Test {
protected:
    thalgrim::testing::ScopedWorld world_;
    Velmora::Lock::RefPtr<ServerList> list_{new ServerList};
};

TEST_F(MultiServerTest, SecondServerServesWhenTheFirstStalls) {
    HttpPeer silent, serving;
    HttpReply stall = HttpPeer::Bytes("from the silent one");
    // Longer than the 1000 ms answer wait, so the server is abandoned, yet short enough for its
    // late answer to arrive during the sleep below.
    stall.stallBeforeHeadersMs = 1500;
    silent.Serve("/data/file", stall);
    serving.Serve("/data/file", HttpPeer::Bytes("from the second"));
    ASSERT_TRUE(list_->AddServer(silent.Url("/data"), "", 4));
    ASSERT_TRUE(list_->AddServer(serving.Url("/data"), "cdn.example", 4));
    Caller caller;
    // Both are fresh, so the weights alone decide: find a draw that puts the silent one first,
    // then put the list back as it was and let Download make that same draw.
    const std::vector<Velmora::URL::ServerEntry*> original = list_->Snapshot();
    int seed = 1;
    for (;; ++seed) {
        list_->servers = original;
        std::srand(seed);
        list_->Order();
        const auto drawn = list_->Snapshot();
        // Both weights must be above zero, so that neither product is 0 and the order rests on a
        // real comparison.
        if (drawn[0]->url == silent.Url("/data") && drawn[0]->weight > 0 && drawn[1]->weight > 0) break;
    }
    // Order gives out weights by position in the list, so repeating a draw takes both the same
    // starting order and the same seed.
    list_->servers = original;
    std::srand(seed);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(MultiServerCallback::Download(list_.Get(), "file", &caller));
    ASSERT_TRUE(caller.Wait());
    // The second request goes out only after the silent server has used up its full wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    EXPECT_EQ(caller.result, Velmora::URL::URL_RESULT_OK);
    EXPECT_EQ(caller.body, "from the second");
    // The abandoned request answers later; none of it reaches the caller.
    std::this_thread::sleep_for(1200ms);
    // The silent peer answers about 1500 ms after the start, while the sleep ends at about 2200 ms
    // or later, so a stray second completion would show here.
    EXPECT_EQ(caller.completions, 1);
    EXPECT_EQ(caller.body, "from the second");
    {
        EnterCriticalSection(&list_->lock);
        EXPECT_EQ(list_->FindServer(silent.Url("/data"))->timeouts, 1.0);
        EXPECT_EQ(list_->FindServer(serving.Url("/data"))->attempts, 1.0);
        LeaveCriticalSection(&list_->lock);
    }
    ASSERT_EQ(serving.Journal().size(), 1u);
    EXPECT_EQ(serving.Journal()[0].target, "/data/file");  // one separator, for every server
    EXPECT_EQ(serving.Journal()[0].Header("Host"), "cdn.example");
}

TEST_F(MultiServerTest, OneServerMeansOneAttemptWithoutWaiting) {
    HttpPeer peer;
    peer.Serve("/f", HttpPeer::Bytes("only"));
    ASSERT_TRUE(list_->AddServer(peer.Url(""), "", 1));
    Caller caller;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(MultiServerCallback::Download(list_.Get(), "/f", &caller));
    // With no next server there is nothing to move on to, so Download returns without the
    // one-second answer wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    ASSERT_TRUE(caller.Wait());
    EXPECT_EQ(caller.body, "only");
    EXPECT_EQ(peer.Journal().size(), 1u);
}

TEST_F(MultiServerTest, AbsoluteHttpPathBypassesTheList) {
    HttpPeer listed, direct;
    direct.Serve("/direct", HttpPeer::Bytes("direct"));
    ASSERT_TRUE(list_->AddServer(listed.Url(""), "", 1));
    std::string url = direct.Url("/direct");
    // Upper case proves that the prefix test ignores case.
    url.replace(0, 4, "HTTP");
    Caller caller;
    EXPECT_TRUE(MultiServerCallback::Download(list_.Get(), url.c_str(), &caller));
    ASSERT_TRUE(caller.Wait());
    EXPECT_EQ(caller.body, "direct");
    EXPECT_EQ(listed.Connections(), 0u);
}

TEST_F(MultiServerTest, ScoresFavourFastReliableServers) {
    ASSERT_TRUE(list_->AddServer("http://a", "", 2));
    ASSERT_TRUE(list_->AddServer("http://b", "", 2));
    EXPECT_FALSE(list_->AddServer("http://a", "", 2));
    // FindServer and Score expect the lock to be held by their caller.
    EnterCriticalSection(&list_->lock);
    Velmora::URL::ServerEntry* a = list_->FindServer("http://a");
    Velmora::URL::ServerEntry* b = list_->FindServer("http://b");
    EXPECT_DOUBLE_EQ(list_->Score(*a), 146.41);
    // Half a second to answer, one failure in two attempts, half the best throughput.
    b->attempts = 2;
    b->failures = 1;
    b->responseTime.Add(500e6);
    b->throughput.Add(50.0);
    // Set by hand, since only OnComplete raises it.
    list_->bestThroughput = 100.0;
    // The inputs give t = 500e6 / 1e9 = 0.5, f = 1 / 2, o = 0 and r = 50 / 100 = 0.5, so the score
    // is 0.6 x 100 x 0.6 x 1.1 x 0.6 = 23.76.
    EXPECT_NEAR(list_->Score(*b), (1.1 - 0.5) * 100 * (1.1 - 0.5) * 1.1 * 0.6, 1e-9);
    LeaveCriticalSection(&list_->lock);
}

}  // namespace
