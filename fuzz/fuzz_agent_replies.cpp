// The agent's replies as the client reads them: the handshake body (JSON, or the text scan when
// it is no JSON object), a pipe reply message, and every record a reply body is read into (the
// game record with its merge, the progress record, the game session, the install form, the job
// list entries). Invariants: no crash, the kept texts respect their limits and hold no 0 byte, a
// pipe reply shorter than its status is refused, a merge of the body a record was read from
// changes nothing, and a progress merge repeated changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/handshake_reply.h"
#include "agent/transport.h"
#include "agent/wire_records.h"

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

    Agent::ParsedData parsed;
    Transport::Response body;
    body.body = text;
    if (!parsed.Parse(body)) return 0;
    if (parsed.names.size() != parsed.object.Size()) std::abort();
    Agent::ServerData game;
    Agent::ParseServerData(parsed.object, game);
    if (game.binaries.count("") != 1) std::abort();
    // Only a NaN progress (never equal to itself) may count as a change of the same body.
    if (Agent::UpdateServerData(parsed.object, game) && game.updateProgress == game.updateProgress) std::abort();
    Agent::InstallProgressInfo progress;
    Agent::UpdateProgressInfo(parsed.object, progress);
    bool hasNan = progress.progress != progress.progress || progress.playableProgress != progress.playableProgress;
    for (double threshold : progress.thresholds) hasNan |= threshold != threshold;
    if (Agent::UpdateProgressInfo(parsed.object, progress) && !hasNan) std::abort();
    Agent::GameSession session;
    if (Agent::ParseGameSession(parsed.object, session) && session.launchArguments.size() != 1) std::abort();
    Agent::InstallForm form;
    Agent::ParseInstallForm(parsed.object, form);
    std::string name, value;
    Agent::GetFirstStringMember(parsed.object, name, value);
    return 0;
}
