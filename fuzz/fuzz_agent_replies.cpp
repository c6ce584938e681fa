// The agent's replies as the client reads them: the handshake body (JSON, or the text scan when
// it is no JSON object) and a pipe reply message. Invariants: no crash, the kept texts respect
// their limits and hold no 0 byte, a pipe reply shorter than its status is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/handshake_reply.h"
#include "agent/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Agent::HandshakeReply reply = Agent::ReadHandshakeReply(text.c_str());
    if (reply.hasVersion && (reply.version.size() > 31 || reply.version.find('\0') != std::string::npos)) std::abort();
    if (reply.hasAuthorization && reply.authorization.size() > 32) std::abort();
    if (reply.hasSession && reply.session.size() > 31) std::abort();

    Transport::Response response;
    Transport::ClientDispatcher dispatcher(std::string(), &response, "\\\\.\\pipe\\fuzz");
    // The reply in two pieces, as the exchange hands it over.
    const size_t half = size / 2;
    dispatcher.OnResponse(data, static_cast<uint32_t>(half), false);
    dispatcher.OnResponse(data + half, static_cast<uint32_t>(size - half), true);
    if (dispatcher.IsRunning()) std::abort();
    if (dispatcher.Malformed() != (size < 4)) std::abort();
    if (size >= 4 && response.body.size() + 4 > size) std::abort();
    return 0;
}
