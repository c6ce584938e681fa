/*
 * Makes random UUIDs from the kernel's random source and prints them as text. The text comes from
 * malloc and belongs to the caller until RpcStringFreeA releases it. Errors travel as the returned
 * status, and an armed fault is honoured before the arguments are looked at.
 */
#include "platform/rpcrt4/rpcrt4.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/kernel32/module.h"

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so this loops until
// the buffer is full. If 10 of 16 bytes arrive, the next call asks for 6 at out + 10.
bool FillRandom(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* Uuid) {
    if (PLATFORM_FAULT("UuidCreate")) return static_cast<RPC_STATUS>(GetLastError());
    if (!Uuid) return RPC_S_INVALID_ARG;
    unsigned char bytes[16];
    if (!FillRandom(bytes, sizeof bytes)) return RPC_S_UUID_NO_ADDRESS;
    std::memcpy(&Uuid->Data1, bytes, 4);
    std::memcpy(&Uuid->Data2, bytes + 4, 2);
    std::memcpy(&Uuid->Data3, bytes + 6, 2);
    std::memcpy(Uuid->Data4, bytes + 8, 8);
    // The top four bits give way to the version: 0xABCD becomes 0x4BCD.
    Uuid->Data3 = static_cast<WORD>((Uuid->Data3 & 0x0FFF) | 0x4000);              // version 4
    // The top two bits become 10, so 0xFF turns into 0xBF and the fourth group starts with 8, 9, a
    // or b.
    Uuid->Data4[0] = static_cast<BYTE>((Uuid->Data4[0] & 0x3F) | 0x80);             // RFC 4122 variant
    return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (PLATFORM_FAULT("UuidToStringA")) {
        // The arguments are not yet checked here, hence the test before writing.
        if (StringUuid) *StringUuid = nullptr;
        return static_cast<RPC_STATUS>(GetLastError());
    }
    if (!Uuid || !StringUuid) return RPC_S_INVALID_ARG;
    // 32 hex digits, 4 hyphens and the terminator.
    char* text = static_cast<char*>(std::malloc(37));
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    if (!text) return RPC_S_OUT_OF_MEMORY;
    std::snprintf(text, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(Uuid->Data1),
                  static_cast<unsigned>(Uuid->Data2), static_cast<unsigned>(Uuid->Data3), Uuid->Data4[0],
                  Uuid->Data4[1], Uuid->Data4[2], Uuid->Data4[3], Uuid->Data4[4], Uuid->Data4[5], Uuid->Data4[6],
                  Uuid->Data4[7]);
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
    // Nulling the caller's pointer makes a second call harmless, since free accepts null.
    if (String) {
        std::free(*String);
        *String = nullptr;
    }
    return RPC_S_OK;
}

PLATFORM_EXPORT("rpcrt4.dll", UuidCreate);
PLATFORM_EXPORT("rpcrt4.dll", UuidToStringA);
PLATFORM_EXPORT("rpcrt4.dll", RpcStringFreeA);
