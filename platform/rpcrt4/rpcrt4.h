// RPCRT4: UUIDs, as far as the program makes and prints them.
#pragma once

#include "platform/core/win32_types.h"

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;

#define RPC_S_OK 0L
#define RPC_S_OUT_OF_MEMORY 14L
#define RPC_S_INVALID_ARG 87L
#define RPC_S_UUID_NO_ADDRESS 1739L

// A new random (version 4, RFC 4122 variant) UUID from the system's random source. RPC_S_OK, or
// RPC_S_INVALID_ARG for a null pointer; an armed fault returns its error as the status.
RPC_STATUS UuidCreate(UUID* Uuid);

// The 36-character text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, allocated for the
// caller to free with RpcStringFreeA. RPC_S_INVALID_ARG for null arguments, RPC_S_OUT_OF_MEMORY
// when it cannot be allocated (*StringUuid is then null).
RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);

// Frees a string of UuidToStringA and nulls the pointer; a null string is fine. RPC_S_OK.
RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
