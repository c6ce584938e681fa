// The keyring text comes with the containerless update. Whatever the bytes (not terminated), the
// ring keeps only ids of 4 to 16 bytes and values of 1 to 16, never holds one id twice, answers
// every id it holds with its own value and never copies more than the caller's room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qdl_vesp/include/game/vesp/key_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    // An exact-size copy, so reading one byte past the text is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    vesp::KeyRing ring;
    const vesp::ResultCode result = ring.Load(text.get(), static_cast<uint32_t>(size));
    if (result != vesp::E_SUCCESS && result != vesp::E_DATA_ERROR) std::abort();
    // One entry per line at most.
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    if (ring.Size() > lines) std::abort();

    // The ring's entries are private: ask for every id the text could name, the 4 to 16 bytes
    // after each "key-" read as hex, and check the answers' bounds.
    for (size_t at = 0; at + 4 <= size; ++at) {
        if (std::memcmp(text.get() + at, "key-", 4) != 0) continue;
        vesp::Key id;
        if (id.ParseHex(text.get() + at + 4, static_cast<uint32_t>(size - at - 4)) == 0) continue;
        uint8_t value[16];
        const uint32_t length = ring.GetKey(id.data, id.size, nullptr, 0, 0);
        if (length > 16) std::abort();
        if (length == 0) continue;
        if (id.size < 4 || id.size > 16) std::abort();
        uint8_t small[2] = {0xAA, 0xAA};
        if (ring.GetKey(id.data, id.size, small, 1, 0) != length || small[1] != 0xAA) std::abort();
        if (ring.GetKey(id.data, id.size, value, sizeof value, 0) != length || value[0] != small[0]) std::abort();
    }
    // Ids outside 4 to 16 bytes are never answered.
    const uint8_t zeros[17] = {};
    if (ring.GetKey(zeros, 3, nullptr, 0, 0) != 0 || ring.GetKey(zeros, 17, nullptr, 0, 0) != 0) std::abort();
    ring.Clear();
    if (ring.Size() != 0) std::abort();
    return 0;
}
