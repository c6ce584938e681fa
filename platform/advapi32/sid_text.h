// The text form of a security identifier ("S-1-5-21-..."), as ConvertSidToStringSid gives it.
// The users of this system have SIDs derived from their user ids (security.h, TokenUser).
#pragma once

#include "platform/advapi32/security.h"

// The SID as "S-<revision>-<authority>-<sub>-...": the authority in decimal when it fits in 32
// bits, else in hex "0x...". The text is allocated with LocalAlloc; free it with LocalFree.
// FALSE with ERROR_INVALID_SID for a SID that IsValidSid refuses, ERROR_INVALID_PARAMETER for a
// null output.
BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
