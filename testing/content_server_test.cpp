/*
 * Checks both content servers against a small real build, with curl as the client. Build writes
 * source files, runs the content builder into the server's root and returns an archive's path,
 * which serves both as a URL path and, after the root, as a file name. The tests compare what curl
 * received with the bytes on disk and then with the server's access log. Request order matters in
 * both: log entries are read by position, and the peer's faults count requests.
 */
#include "testing/content_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/world.h"
#include "tools/content_builder/content_tree.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using thalgrim::testing::ContentPeer;
using thalgrim::testing::ContentServer;
using thalgrim::testing::Curl;
using thalgrim::testing::CurlResult;

// With -D- curl writes the head to the same output as the body, so the body starts 4 characters
// after the first blank line's start. Output without a blank line gives an empty body.
std::string Body(const std::string& output) {
    const size_t end = output.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : output.substr(end + 4);
}

std::string ReadNative(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small build below root; the path of its first archive below root.
std::string Build(const std::string& scratch, const std::string& root) {
    // Six files of 700, 1000 and so on up to 2200 bytes, filled with 'a' to 'f', so that they
    // differ in both size and content. The temporary stream closes at the end of its statement, so
    // the bytes are on disk before the builder reads them.
    for (int i = 0; i < 6; ++i) {
        fs::create_directories(scratch + "/source");
        std::ofstream(scratch + "/source/file" + std::to_string(i), std::ios::binary) << std::string(700 + 300 * i, 'a' + i);
    }
    const cb::BuildResult build = cb::BuildContent(scratch + "/source", root, cb::BuildOptions{});
    return "/" + cb::BuildOptions{}.cdnPath + "/data/" + cb::KeyPath(build.archiveKeys[0]);
}

class ContentServers : public ::testing::Test {
protected:
    // The builder and the servers take native paths, so the world's Windows path is translated
    // first.
    std::string Scratch() const { return world_.NativePath(u"C:\\scratch"); }
    thalgrim::testing::ScopedWorld world_;
};

// nginx answers a range with 206, the range and the numeric total, and exactly its bytes; a
// missing object is 404; the access log has both.
TEST_F(ContentServers, NginxServesRangesOfTheBuild) {
    if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
    ContentServer server;
    const std::string archive = Build(Scratch(), server.Root());
    ASSERT_TRUE(server.Start()) << server.Error();
    const std::string stored = ReadNative(server.Root() + archive);
    // The range below ends at offset 149, so a longer archive keeps it clear of the end and makes
    // it a real part.
    ASSERT_GT(stored.size(), 150u);
    const CurlResult range = Curl("-D- -r 100-149 " + server.Url(archive));
    ASSERT_EQ(range.exitCode, 0);
    EXPECT_NE(range.output.find("HTTP/1.1 206"), std::string::npos) << range.output.substr(0, 200);
    EXPECT_NE(range.output.find("Content-Range: bytes 100-149/" + std::to_string(stored.size())), std::string::npos);
    // Both ends of an HTTP range are inclusive: 100-149 is 50 bytes.
    EXPECT_EQ(Body(range.output), stored.substr(100, 50));
    const CurlResult missing = Curl("-o /dev/null -w '%{http_code}' " + server.Url(archive + "0"));
    EXPECT_EQ(missing.output, "404");
    const CurlResult head = Curl("-I " + server.Url(archive));
    EXPECT_NE(head.output.find("Content-Length: " + std::to_string(stored.size())), std::string::npos) << head.output;
    const auto log = server.AccessLog();
    // One line for each curl run above, in order: the range, the missing object, the HEAD request.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].range, "bytes=100-149");
    EXPECT_EQ(log[1].status, 404);
}

// The peer's corruption changes exactly the first N responses of its path; ranges, 404 and the
// other knobs work through the same peer.
TEST_F(ContentServers, PeerPlaysFaultsOnOnePath) {
    const std::string root = Scratch() + "/root";
    const std::string archive = Build(Scratch(), root);
    const std::string stored = ReadNative(root + archive);
    ContentPeer peer(root);
    // Nothing has been requested yet, so the threshold is 2 and requests 0 and 1 come back
    // inverted.
    peer.CorruptFirst(archive, 2);
    std::vector<bool> intact;
    for (int i = 0; i < 4; ++i) intact.push_back(Curl(peer.Url(archive)).output == stored);
    EXPECT_EQ(intact, (std::vector<bool>{false, false, true, true}));
    const auto log = peer.AccessLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].corrupted && log[1].corrupted && !log[2].corrupted && !log[3].corrupted);

    const CurlResult range = Curl("-D- -r 100-149 " + peer.Url(archive));
    EXPECT_NE(range.output.find("206"), std::string::npos);
    EXPECT_NE(range.output.find("Content-Range: bytes 100-149/" + std::to_string(stored.size())), std::string::npos);
    EXPECT_EQ(Body(range.output), stored.substr(100, 50));
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + peer.Url(archive + "0")).output, "404");
    // Without --path-as-is curl would resolve the ".." itself, and the peer's own check of the
    // path would not be reached.
    EXPECT_EQ(Curl("--path-as-is -o /dev/null -w '%{http_code}' " + peer.Url("/../etc/passwd")).output, "404");

    // Five requests of the archive came before (four whole, one range), so the threshold is 6:
    // number 5 fails and number 6 is served again. The two 404 requests had other targets and do
    // not count.
    peer.FailWith(archive, 503, 1);
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + peer.Url(archive)).output, "503");
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + peer.Url(archive)).output, "200");
    peer.CloseMidBody(archive, 10, 1);
    const CurlResult cut = Curl(peer.Url(archive));
    // The head promises the full length, so curl reports an error when the connection closes after
    // 10 bytes, yet it still outputs those 10.
    EXPECT_NE(cut.exitCode, 0) << "a body cut short";
    EXPECT_EQ(cut.output, stored.substr(0, 10));
    EXPECT_EQ(Curl(peer.Url(archive)).output, stored);
    const CurlResult head = Curl("-I " + peer.Url(archive));
    EXPECT_NE(head.output.find("Content-Length: " + std::to_string(stored.size())), std::string::npos) << head.output;
    EXPECT_EQ(peer.AccessLog().back().method, "HEAD");
    // Four whole, one range, two around the 503, two around the cut and one HEAD make 10. A
    // request added above for this archive changes the sum.
    EXPECT_EQ(peer.Requests(archive), 10u);

    // A delay holds the head back at least that long (a lower bound: it cannot come sooner).
    peer.Delay(archive, 300);
    // The clock starts before curl does, so the time curl needs to start can only lengthen the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl(peer.Url(archive)).output, stored);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
