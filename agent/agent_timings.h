// The waits of the agent client's connection, in one record. The defaults are the times the
// client runs with; tests scale the record so that fault paths run in milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {

struct AgentTimings {
    // The handshake tried before any launch, and the last one after the retries.
    uint32_t firstHandshakeMs = 30000;
    uint32_t lastHandshakeMs = 30000;
    // Settling time after a successful launch.
    uint32_t launchSettleMs = 100;
    // After a launch: handshakes are retried for this long, ...
    uint32_t retryWindowMs = 30000;
    // ... the first with this time-out, doubled after each attempt that timed out, ...
    uint32_t firstRetryTimeoutMs = 1000;
    // ... and never more than this per attempt.
    uint32_t maxAttemptMs = 30000;
    // Pause between two retries.
    uint32_t retryPauseMs = 100;
    // One request after the handshake, over HTTP (connect and whole transfer) or over the pipe
    // (open to last reply byte): an agent that hangs fails the request instead of holding the
    // client's worker, and with it the client's shutdown, for ever. 0: no limit.
    uint32_t requestTimeoutMs = 60000;
    // The stop request at shutdown ("DELETE /agent", one attempt): an agent that does not take it
    // within this long is left running, and the shutdown goes on.
    uint32_t stopRequestMs = 1000;

    // Every time multiplied by `factor` (a time above 0 stays at least 1 ms).
    AgentTimings Scaled(double factor) const;
};

// What the agent client may be told beyond its defaults.
struct AgentSettings {
    AgentTimings timings;
    // After a handshake, the process that answered must be the agent: the process that owns the
    // listening socket of the agent's port must be the one the reply names and run the agent
    // executable that was found (and, over the pipe, serve the pipe).
    bool verifyAgentPeer = true;
    // The authorization text used while the agent gave none (the agent accepts it as "none").
    std::string placeholderAuthorization = std::string(32, '0');
};

}  // namespace Agent
