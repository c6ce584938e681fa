// Encoding tables come from the content servers. Whatever the bytes, creation either succeeds or
// refuses them, and every lookup answers within the caller's capacity: never more keys than
// asked for, never a text without room for its terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> handler(new vesp::MemoryBufferHandler(copy, size));
    uint8_t digest[16];
    qdl_md5(digest, data, static_cast<uint32_t>(size));
    std::unique_ptr<vesp::EncodingTable> table;
    if (vesp::EncodingTable::Create(&table, handler.Get(), vesp::Key(digest, 16), vesp::Key(digest, 16)) !=
        vesp::E_SUCCESS) {
        if (table) __builtin_trap();
        return 0;
    }
    // Keys taken from the input itself: they hit index first keys and page entries often.
    for (size_t at = 0; at + 16 <= size && at < 48 * 13; at += 13) {
        const vesp::Key key(data + at, 16);
        vesp::Key keys[3];
        uint64_t contentSize = 0;
        uint32_t count = 0;
        keys[2] = vesp::Key();
        if (table->GetEKeys(key, &contentSize, keys, 2, &count) == vesp::E_SUCCESS && !keys[2].IsEmpty()) {
            __builtin_trap();
        }
        char text[8];
        text[7] = '\x7f';
        uint32_t length = 0;
        uint64_t encodedSize = 0;
        const vesp::ResultCode result = table->GetESpec(key, text, 7, &length, &encodedSize);
        if (text[7] != '\x7f') __builtin_trap();
        if (result == vesp::E_SUCCESS && (length >= 7 || text[length] != '\0')) __builtin_trap();
        (void)table->GetESize(key, &encodedSize);
    }
    return 0;
}
