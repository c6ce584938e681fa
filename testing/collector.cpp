/*
 * Keeps one scripted reply for a local HTTP peer and writes received requests out as files. The
 * setters change reply_ and then hand it to the peer through Apply, so an edit of reply_ alone has
 * no effect on what is served.
 */
#include "testing/collector.h"

#include <fstream>

namespace thalgrim::testing {

Collector::Collector() { SetReply(204); }

Collector::Collector(const std::string& address, std::uint16_t port) : peer_(address, port) { SetReply(204); }

void Collector::SetReply(int status, const std::string& body) {
    // The reply is built anew here, which drops the Location of an earlier redirect. The delay is
    // carried over so that SetDelayMs and SetReply can be called in either order.
    const std::uint32_t delay = reply_.stallBeforeHeadersMs;
    reply_ = HttpPeer::Bytes(body, status);
    reply_.stallBeforeHeadersMs = delay;
    Apply();
}

void Collector::SetDelayMs(std::uint32_t ms) {
    reply_.stallBeforeHeadersMs = ms;
    Apply();
}

void Collector::RedirectTo(const std::string& location) {
    reply_.status = 302;
    reply_.body.clear();
    reply_.headers = {{"Location", location}};
    Apply();
}

void Collector::Apply() { peer_.SetDefault(reply_); }

std::string Collector::Host() const { return "127.0.0.1:" + std::to_string(Port()); }

bool Collector::WriteRecord(const std::string& folder, std::size_t index, const HttpReceived& record) {
    const std::string stem = folder + "/" + std::to_string(index);
    std::ofstream head(stem + ".txt", std::ios::binary);
    head << record.method << " " << record.target << "\n";
    for (const auto& [name, value] : record.headers) head << name << ": " << value << "\n";
    std::ofstream body(stem + ".body", std::ios::binary);
    body << record.body;
    // Flushing before the test brings out a write error that would otherwise stay hidden in the
    // buffer.
    return bool(head.flush()) && bool(body.flush());
}

std::uint16_t Collector::ClosedPort() {
    Collector gone;
    const std::uint16_t port = gone.Port();
    gone.peer_.Stop();
    return port;
}

}  // namespace thalgrim::testing
