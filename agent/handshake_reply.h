// Reading the agent's handshake reply. The agent writes a small JSON object ("version", "pid" and
// optionally "user_id", "authorization", "session"). The reply is read as a JSON document; only a
// body that is no JSON object falls back to the text scan, which knows the agent's layout (one
// blank after each colon) and misreads any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Agent {

// ---- The text scan ----

// The key's string value in `text`: [*begin, *end) between its quotes, as written (escapes not
// decoded). False when the quoted key or either quote is not found.
bool FindJsonStringValue(const char* text, const char* key, const char** begin, const char** end);
// The raw value copied and terminated into out when found and its length plus one fits `size`.
bool GetJsonStringValue(const char* text, const char* key, char* out, size_t size);
// The integer behind "pid": characters other than digits, '.' and '-' are skipped (so a quoted
// number is read too), then an optional '-' and decimal digits. False when neither a '-' nor a
// digit was taken, or the number does not fit 32 bits.
bool GetJsonPid(const char* text, int32_t* out);

// ---- The reply as the handshake uses it ----

struct HandshakeReply {
    bool hasVersion = false;  // present, a string, and at most 31 characters
    std::string version;
    bool hasPid = false;  // an integer, or a string of decimal digits
    int32_t pid = 0;
    bool hasUserId = false;  // any length
    std::string userId;
    bool hasAuthorization = false;  // at most 32 characters, none of them a control character
    std::string authorization;
    bool hasSession = false;  // at most 31 characters
    std::string session;
    bool parsedAsJson = false;  // false: the text scan read it
};

// Reads the reply body (text up to its first 0 byte). Never throws.
HandshakeReply ReadHandshakeReply(const char* text);

}  // namespace Agent
