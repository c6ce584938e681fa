/*
 * Fills a HandshakeReply from the agent's reply body; a value may be used only when its has-flag
 * is set. The strict JSON read comes first and, once it succeeds, decides every member by itself,
 * so the text scan never fills gaps it left. Both paths apply the same size limits to version,
 * authorization and session, and a value over its limit counts as absent instead of being cut
 * short. The check of the authorization for control characters comes last, so it covers both
 * paths.
 */
#include "agent/handshake_reply.h"

#include <cmath>
#include <cstring>
#include <string>

#include "agent/update_agent.h"
#include "json/elements.h"
#include "json/reader.h"

namespace Agent {

namespace {

// Just behind the first occurrence of the quoted key, or null.
const char* BehindQuotedKey(const char* text, const char* key) {
    if (text == nullptr || key == nullptr) return nullptr;
    // The quotes belong to the search, so looking for pid does not stop inside a longer name such
    // as "xpid".
    const std::string quoted = std::string("\"") + key + "\"";
    const char* at = std::strstr(text, quoted.c_str());
    return at == nullptr ? nullptr : at + quoted.size();
}

// Decimal digits with an optional '-'; the whole text, fitting 32 bits.
bool ParseDecimalText(const std::string& text, int32_t* out) {
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) at = 1;
    // Empty text and a lone '-' end here, as neither has a digit.
    if (at == text.size()) return false;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        value = value * 10 + (text[at] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // 2147483648 still passes here because "-2147483648" is valid; without the sign the range
        // check below refuses it.
        if (value > INT32_MAX + int64_t{1}) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// A string member's value that fits `size` bytes with its terminator and holds no 0 byte (the
// client keeps these as C strings).
bool StringMember(const json::Object& object, const char* name, size_t size, std::string& out) {
    const auto member = object.Find(name);
    if (member == object.End() || !member->element.IsString()) return false;
    const std::string& value = member->element.CastToString().Value();
    // The size counts the terminator: with 32 bytes, 31 characters pass and 32 do not.
    if (value.find('\0') != std::string::npos || value.size() + 1 > size) return false;
    out = value;
    return true;
}

// Returns false with the reply untouched when the text cannot be read, so the scan then starts
// from the defaults.
bool ReadAsJson(const char* text, HandshakeReply& reply) {
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (...) {
        return false;
    }
    reply.parsedAsJson = true;
    reply.hasVersion = StringMember(object, kReplyVersion, kVersionSize, reply.version);
    const auto pid = object.Find(kReplyPid);
    if (pid != object.End()) {
        if (pid->element.IsNumber()) {
            const double value = pid->element.CastToNumber().Value();
            // The range is tested before the cast, since casting a double outside int32_t is
            // undefined. 5.0 is taken as 5, while 1.5 is refused because its floor is 1.
            if (std::isfinite(value) && std::floor(value) == value && value >= INT32_MIN && value <= INT32_MAX) {
                reply.pid = static_cast<int32_t>(value);
                reply.hasPid = true;
            }
        } else if (pid->element.IsString()) {
            // ParseDecimalText writes only on success, so a refused text leaves pid at 0.
            reply.hasPid = ParseDecimalText(pid->element.CastToString().Value(), &reply.pid);
        }
    }
    // The largest size_t as size switches the length limit off.
    reply.hasUserId = StringMember(object, kReplyUserId, std::string::npos, reply.userId);
    reply.hasAuthorization = StringMember(object, kReplyAuthorization, kAuthorizationSize, reply.authorization);
    reply.hasSession = StringMember(object, kReplySession, kSessionSize, reply.session);
    return true;
}

void ReadByScan(const char* text, HandshakeReply& reply) {
    char version[kVersionSize];
    if (GetJsonStringValue(text, kReplyVersion, version, sizeof version)) {
        reply.hasVersion = true;
        reply.version = version;
    }
    reply.hasPid = GetJsonPid(text, &reply.pid);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (FindJsonStringValue(text, kReplyUserId, &begin, &end)) {
        reply.hasUserId = true;
        reply.userId.assign(begin, end);
    }
    char authorization[kAuthorizationSize];
    if (GetJsonStringValue(text, kReplyAuthorization, authorization, sizeof authorization)) {
        reply.hasAuthorization = true;
        reply.authorization = authorization;
    }
    char session[kSessionSize];
    if (GetJsonStringValue(text, kReplySession, session, sizeof session)) {
        reply.hasSession = true;
        reply.session = session;
    }
}

}  // namespace

bool FindJsonStringValue(const char* text, const char* key, const char** begin, const char** end) {
    const char* behind = BehindQuotedKey(text, key);
    if (behind == nullptr) return false;
    // The agent writes a colon and one blank there; the search starts behind them, but never
    // behind the end of the text.
    for (int skip = 0; skip < 2; ++skip) {
        if (*behind == 0) return false;
        ++behind;
    }
    const char* open = std::strchr(behind, '"');
    if (open == nullptr) return false;
    // A quote behind a backslash does not end the value, so the search goes on to the next one.
    // Reading close[-1] stays inside the text: at the nearest it is the opening quote.
    const char* close = std::strchr(open + 1, '"');
    while (close != nullptr && close[-1] == '\\') close = std::strchr(close + 1, '"');
    if (close == nullptr) return false;
    *begin = open + 1;
    *end = close;
    return true;
}

bool GetJsonStringValue(const char* text, const char* key, char* out, size_t size) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!FindJsonStringValue(text, key, &begin, &end)) return false;
    const size_t length = static_cast<size_t>(end - begin);
    // A value that does not fit leaves the buffer as it was.
    if (out == nullptr || length + 1 > size) return false;
    std::memcpy(out, begin, length);
    out[length] = 0;
    return true;
}

bool GetJsonPid(const char* text, int32_t* out) {
    const char* at = BehindQuotedKey(text, kReplyPid);
    if (at == nullptr || out == nullptr) return false;
    while (*at != 0 && !(*at >= '0' && *at <= '9') && *at != '.' && *at != '-') ++at;
    // A '.' ends the skipping but starts no number, so ".5" leaves this false and the read fails.
    bool taken = false;
    bool negative = false;
    if (*at == '-') {
        negative = true;
        taken = true;
        ++at;
    }
    int64_t value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10 + (*at - '0');
        if (value > INT32_MAX + int64_t{1}) return false;
        taken = true;
        ++at;
    }
    if (negative) value = -value;
    if (!taken || value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

HandshakeReply ReadHandshakeReply(const char* text) {
    HandshakeReply reply;
    if (text == nullptr) return reply;
    if (!ReadAsJson(text, reply)) ReadByScan(text, reply);
    // The authorization goes into a header line of every request (and a line of the pipe
    // message): a control character in it would end that line and start another.
    for (const char c : reply.authorization) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            reply.hasAuthorization = false;
            reply.authorization.clear();
            // Clearing the string invalidates the loop's iterators, so the loop must end here.
            break;
        }
    }
    return reply;
}

}  // namespace Agent
