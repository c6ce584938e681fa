// The connection state of one agent server and what it does before it can speak to the agent:
// the lookup of "Agent.exe" (with the developer override file), the port file, the launch after
// the code-signature check, and the handshake with its retries after a launch.
//
// Every operation runs on the connecting thread under the server's lock; only `cancelled` is set
// from other threads.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_timings.h"

namespace Agent {

enum ServerKind : int32_t {
    SERVERKIND_DEFAULT = 1,
    SERVERKIND_RETAIL = 2,
    SERVERKIND_BETA = 3,
    SERVERKIND_PTR = 4,
};

// Appends "Agent.exe" to the folder path in `path` (one separator, in the path's own style);
// true when the result fits `size` bytes with its terminator and names a file (not a folder).
bool AppendAgentExecutable(std::string& path, size_t size);
// The value behind the first occurrence of `key` in `text` (case-sensitive, anywhere), up to the
// first CR or LF or the end; false when the key is missing or the value's length plus one
// exceeds `size`.
bool FindSettingValue(const std::string& text, const char* key, std::string& value, size_t size);
// The leading decimal integer of a port file's text (leading white space and a sign allowed); 0
// when there is no digit.
int32_t ParsePortText(const std::string& text);

class AsyncStatusCheck {
public:
    // How one handshake ended.
    enum HandshakeOutcome {
        HANDSHAKE_OK,
        HANDSHAKE_NO_PROCESS,   // no "Agent.exe" runs: nothing was sent
        HANDSHAKE_NOT_STARTED,  // the request could not be started
        HANDSHAKE_TIMED_OUT,    // the request ran out of time
        HANDSHAKE_FAILED,       // another failure, a bad status or a reply that is not accepted
    };

    class Impl {
    public:
        Impl(const std::string& setupPath, const std::string& locale, const char* session, ServerKind kind,
             const AgentSettings& settings = AgentSettings());
        ~Impl();  // sets cancelled
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        // Lookup: the override file's folder, the agent folder of the setup's platform tree, the
        // agent folder under the common application data. `out` holds the full path when found,
        // else the last path tried. `size` is the caller's buffer size in bytes.
        bool FindAgentExecutable(std::string& out, size_t size = 260);
        bool ReadDebugOverride(std::string& out, size_t size = 260);
        int32_t GetAgentPort();
        bool LaunchAgent();

        // A handshake, launching the agent when none answers (a step of the server's Connect).
        bool Connect();
        HandshakeOutcome Handshake(uint32_t timeoutMs);

        // ---- state (the server reads these after a connection) ----
        bool connected = false;
        int32_t agentPid = -1;
        std::string userId;
        int32_t port = 1120;
        char version[32] = {};
        char authorization[33] = {};
        char session[32] = {};
        std::string setupPath;
        std::string locale;
        int32_t lastError = 0;
        ServerKind serverKind;
        int32_t lastGoodPort = 0;
        std::string lastUrl;
        std::atomic<bool> cancelled{false};
        // Set together with `cancelled` (Cancel): the connection's waits end on it.
        HANDLE cancelEvent = nullptr;
        // Gives up connecting, from any thread: sets `cancelled` and `cancelEvent`.
        void Cancel();

        const AgentSettings settings;
        // Attempts of the last retry loop (for its log line and the tests).
        uint32_t retryAttempts = 0;

    private:
        bool VerifyPeer(int32_t pid, int32_t peerPort);
        // A pause of the connection that a cancel cuts short.
        void PauseUnlessCancelled(uint64_t ms);
    };

    AsyncStatusCheck(const std::string& setupPath, const std::string& locale, const char* session, ServerKind kind,
                     const AgentSettings& settings = AgentSettings());
    Impl& State() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Agent
