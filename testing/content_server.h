// The content servers of the tests, over a folder the content builder wrote:
// - nginx (NginxServer) for the server as deployed: write the build into Root() before Start();
// - ContentPeer, the project's own peer, where a fault must be played on one path: the first N
//   responses corrupted, the connection closed mid-body, 503 or 404, a delay before the head.
// Both answer ranges with 206 and keep an access log a test can assert on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_peer.h"
#include "testing/nginx_server.h"

namespace thalgrim::testing {

// nginx serving a content tree: Root() is the folder below which the URLs' paths lie.
class ContentServer {
public:
    ContentServer() = default;
    std::string Root() const { return nginx_.Folder() + "/html"; }
    bool Start() { return nginx_.Start(); }
    // Text placed inside the server block (a location of its own for one path); before Start.
    void AddServerConfig(const std::string& text) { nginx_.AddServerConfig(text); }
    void Stop() { nginx_.Stop(); }
    std::uint16_t Port() const { return nginx_.Port(); }
    // "http://127.0.0.1:<port>"
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(nginx_.Port()); }
    std::string Url(const std::string& path) const { return nginx_.Url(path); }
    std::vector<NginxServer::AccessLine> AccessLog() const { return nginx_.AccessLog(); }
    const std::string& Error() const { return nginx_.Error(); }

private:
    NginxServer nginx_;
};

class ContentPeer {
public:
    struct Access {
        std::string method;
        std::string target;  // the path, without the query
        std::string range;   // empty when the request had none
        int status = 0;      // as scripted: 200 (206 for a range), 404, 503
        bool corrupted = false;
        std::string query;   // empty when the request had none
    };

    // Serves the files below root (paths with ".." or a backslash are 404); a query is ignored,
    // as a deployed server ignores it. Throws when the peer cannot listen.
    explicit ContentPeer(std::string root);
    ContentPeer(const ContentPeer&) = delete;
    ContentPeer& operator=(const ContentPeer&) = delete;

    std::uint16_t Port() const { return peer_.Port(); }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(peer_.Port()); }
    std::string Url(const std::string& path) const { return peer_.Url(path); }

    // Knobs for one target ("/tpr/thalgrim/data/ab/cd/..."); a count of 0 means every response.
    // The first `count` responses carry every body byte inverted.
    void CorruptFirst(const std::string& target, std::uint32_t count);
    // The first `count` responses close the connection after `bytes` body bytes.
    void CloseMidBody(const std::string& target, std::uint64_t bytes, std::uint32_t count);
    // The first `count` responses are `status` (503, 404) with an empty body.
    void FailWith(const std::string& target, int status, std::uint32_t count);
    // Every response waits `ms` before its head.
    void Delay(const std::string& target, std::uint32_t ms);

    std::vector<Access> AccessLog() const;
    // Requests of that target so far.
    std::size_t Requests(const std::string& target) const;

private:
    struct Knobs {
        std::uint32_t corrupt = 0;
        std::uint32_t close = 0;
        std::uint64_t closeBytes = 0;
        std::uint32_t fail = 0;
        int failStatus = 0;
        bool corruptAll = false, closeAll = false, failAll = false;
        std::uint32_t delayMs = 0;
        std::uint32_t seen = 0;  // responses so far
    };
    bool Answer(const HttpReceived& request, HttpReply& reply);

    std::string root_;
    mutable std::mutex mutex_;
    std::map<std::string, Knobs> knobs_;
    std::vector<Access> log_;
    HttpPeer peer_;
};

// curl (the system's) run with these arguments, bounded to 20 s: its exit code and what it wrote
// to its output (head and body as asked). The tests' reference client of the content servers.
struct CurlResult {
    int exitCode = -1;
    std::string output;
};
CurlResult Curl(const std::string& arguments);

}  // namespace thalgrim::testing
