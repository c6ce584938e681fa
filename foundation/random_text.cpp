#include "foundation/random_text.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace Velmora::Util {

namespace {

// The bytes of a version-4 UUID that are random whole: byte 6 holds the version and byte 8 the
// variant in their high bits.
constexpr size_t kRandomBytes[] = {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

bool RandomHex(char* out, size_t digits) {
    static const char kHex[] = "0123456789abcdef";
    size_t written = 0;
    while (written < digits) {
        UUID id{};
        if (UuidCreate(&id) != RPC_S_OK) {
            out[0] = '\0';
            return false;
        }
        uint8_t bytes[sizeof id];
        std::memcpy(bytes, &id, sizeof bytes);
        for (size_t i = 0; i < sizeof kRandomBytes / sizeof kRandomBytes[0] && written < digits; ++i) {
            const uint8_t byte = bytes[kRandomBytes[i]];
            out[written++] = kHex[byte >> 4];
            if (written < digits) out[written++] = kHex[byte & 15];
        }
    }
    out[digits] = '\0';
    return true;
}

}  // namespace Velmora::Util
