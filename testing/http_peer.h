// The tests' HTTP peer: a scriptable HTTP/1.1 server on 127.0.0.1 (platform/testing_http), plain
// or TLS with a throwaway CA made when the peer starts. A test states the replies, runs the code
// under test and reads the journal of what the peer received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing_http/loopback_http_server.h"

namespace thalgrim::testing {

using HttpReply = platform::testing_http::Reply;
using HttpReceived = platform::testing_http::Received;

class HttpPeer {
public:
    // Starts listening; a TLS peer first makes a CA and a server certificate for "localhost",
    // 127.0.0.1 and `names`. Throws std::runtime_error when it cannot start.
    explicit HttpPeer(bool tls = false, const std::vector<std::string>& names = {});
    // A plain peer on the given loopback address and port, for a service whose host name and
    // port the program has built in (map the name with AddHostName). Throws std::runtime_error
    // when it cannot listen there.
    HttpPeer(const std::string& address, std::uint16_t port);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::uint16_t Port() const { return server_.Port(); }
    // "http://host:port" + target (https for a TLS peer).
    std::string Url(const std::string& target, const std::string& host = "127.0.0.1") const;

    void Serve(const std::string& target, const HttpReply& reply) { server_.Serve(target, reply); }
    void SetDefault(const HttpReply& reply) { server_.SetDefault(reply); }
    std::vector<HttpReceived> Journal() const { return server_.Journal(); }
    void ClearJournal() { server_.ClearJournal(); }
    std::size_t Connections() const { return server_.Connections(); }
    void Stop() { server_.Stop(); }

    // The CA certificate (PEM file) a TLS peer's certificate chains to; empty for a plain peer.
    const std::string& CaPem() const { return caPem_; }

    // A reply of `status` with `body`.
    static HttpReply Bytes(const std::string& body, int status = 200);

private:
    platform::testing_http::LoopbackHttpServer server_;
    bool tls_;
    std::string folder_;
    std::string caPem_;
};

// Adds "address name" to the hosts table of the current world ($PLATFORM_PREFIX/hosts).
void AddHostName(const std::string& name, const std::string& address = "127.0.0.1");

}  // namespace thalgrim::testing
