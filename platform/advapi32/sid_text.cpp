/*
 * Turns a binary SID into its "S-1-..." text. Both exported functions build the same ASCII text
 * with one helper and copy it into LocalAlloc memory that the caller owns; the output pointer is
 * written only on success.
 */
#include "platform/advapi32/sid_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/localmem.h"

#ifndef ERROR_INVALID_SID
#define ERROR_INVALID_SID 1337L
#endif

namespace {

bool SidText(PSID sid, std::string& out) {
    if (!sid || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    const unsigned count = bytes[1];
    unsigned long long authority = 0;
    // The six authority bytes are stored most significant first: 00 00 00 00 00 05 gives 5, hence
    // "S-1-5".
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
    char part[32];
    if (authority <= 0xFFFFFFFFull) std::snprintf(part, sizeof part, "%llu", authority);
    else std::snprintf(part, sizeof part, "0x%012llX", authority);
    out = "S-" + std::to_string(bytes[0]) + "-" + part;
    for (unsigned i = 0; i < count; ++i) {
        DWORD sub;
        // Sub-authorities are four bytes each after the 8-byte header, in native byte order.
        // Copying avoids relying on the SID's alignment.
        std::memcpy(&sub, bytes + 8 + 4 * i, 4);
        out += "-" + std::to_string(sub);
    }
    return true;
}

}  // namespace

BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid) {
    if (PLATFORM_FAULT("ConvertSidToStringSidA")) return FALSE;
    if (!StringSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    if (!SidText(Sid, text)) return FALSE;
    char* out = static_cast<char*>(LocalAlloc(0, text.size() + 1));
    if (!out) return FALSE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *StringSid = out;
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (PLATFORM_FAULT("ConvertSidToStringSidW")) return FALSE;
    if (!StringSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    if (!SidText(Sid, text)) return FALSE;
    auto* out = static_cast<char16_t*>(LocalAlloc(0, (text.size() + 1) * sizeof(char16_t)));
    if (!out) return FALSE;
    // The text is plain ASCII, so each char widens to one UTF-16 unit. The bound includes the
    // terminating NUL.
    for (size_t i = 0; i <= text.size(); ++i) out[i] = static_cast<char16_t>(text[i]);
    *StringSid = reinterpret_cast<LPWSTR>(out);
    return TRUE;
}
