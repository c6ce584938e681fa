// The analytics collector: a local test peer on 127.0.0.1 (the HTTP test peer underneath) that
// answers every request with one scripted reply and records each request whole: method, target,
// every header in arrival order with repeats, and the raw body. Named as a proxy, it records the
// absolute-form targets a forward proxy receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace thalgrim::testing {

class Collector {
public:
    // An ephemeral port; answers 204 with no body until told otherwise.
    Collector();
    // A fixed loopback address and port, for a run whose endpoints name a host of the world's
    // hosts table (map it with AddHostName). Throws std::runtime_error when it cannot listen.
    Collector(const std::string& address, std::uint16_t port);
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // The reply to every request: status and body; the delay before the reply's first byte; a
    // redirect (status 302 with this Location) instead.
    void SetReply(int status, const std::string& body = std::string());
    void SetDelayMs(std::uint32_t ms);
    void RedirectTo(const std::string& location);

    std::uint16_t Port() const { return peer_.Port(); }
    // "127.0.0.1:<port>", the form the endpoint settings and a static proxy list take.
    std::string Host() const;
    std::string Url(const std::string& target) const { return peer_.Url(target); }

    // Every request received so far, in arrival order.
    std::vector<HttpReceived> Records() const { return peer_.Journal(); }
    // Writes record i (counting from 1) as <folder>/<i>.txt ("<method> <target>", then one
    // "Name: value" line per header) and the body's bytes as <folder>/<i>.body; false when a file
    // cannot be written.
    static bool WriteRecord(const std::string& folder, std::size_t index, const HttpReceived& record);

    // A loopback port on which nothing listens (a collector's, after it stopped).
    static std::uint16_t ClosedPort();

private:
    void Apply();

    HttpPeer peer_;
    HttpReply reply_;
};

}  // namespace thalgrim::testing
