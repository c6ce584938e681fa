// Archive indices come from the content servers. Whatever the bytes, loading from memory accepts
// or refuses them without reading past the buffer; a loaded index answers lookups and block
// reads within its layout, and a memory group over it merges or refuses. The expected key is taken
// from the bytes themselves, so inputs get past the key check and reach the footer and blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/static_archive_index.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    uint8_t digest[16] = {};
    if (size >= 20) {
        const size_t hashBytes = data[size - 20 + 7];
        const size_t covered = hashBytes + 20 <= size ? hashBytes + 20 : size;
        qdl_md5(digest, data + size - covered, static_cast<uint32_t>(covered));
    }
    const vesp::Key key(digest, 16);
    void* buffer = std::malloc(size ? size : 1);
    if (size) std::memcpy(buffer, data, size);
    vmr::intrusive_ptr<vesp::StaticArchiveIndex> index(new vesp::StaticArchiveIndex());
    if (index->LoadFromMemory(buffer, size, key) != vesp::E_SUCCESS) return 0;
    const vesp::StaticArchiveIndex::Layout& layout = index->GetLayout();
    if (layout.blockCount && !layout.entriesPerBlock) __builtin_trap();
    std::vector<vesp::Span> locations(layout.entriesPerBlock);
    std::vector<vesp::Key> keys(layout.entriesPerBlock);
    for (uint32_t b = 0; b <= layout.blockCount && b < 64; ++b) {
        const uint32_t count = index->GetBlockEntries(b, locations.data(), keys.data());
        if (count > layout.entriesPerBlock || (b == layout.blockCount && count != 0)) __builtin_trap();
        for (uint32_t i = 0; i < count && i < 4; ++i) {
            vesp::Span location;
            (void)index->FindKey(&location, keys[i]);
        }
    }
    vesp::Span location;
    (void)index->FindKey(&location, key);
    vesp::StaticArchiveIndex* sources[1] = {index.Get()};
    vesp::StaticArchiveIndexGroup* group = nullptr;
    if (vesp::StaticArchiveIndexGroup::Create(&group, vesp::Key(), &key, 1, sources) == vesp::E_SUCCESS)
        __builtin_trap();  // a memory group without a group key is refused
    return 0;
}
