// HET and BET payloads are outside input: whatever their counts and layouts, parsing either refuses
// them or gives tables whose lookups, entry reads and serialisation stay inside their arrays. The
// first byte picks the table (bit 0: BET) and the BET's open flags (bits 1-5: its optional arrays).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "legacy/archive/archive_format.h"
#include "legacy/archive/block_entry.h"
#include "legacy/archive/packed_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t selector = data[0];
    const uint8_t* payload = data + 1;
    const size_t length = size - 1;
    using namespace System_ZFile;
    if (selector & 1) {
        const uint32_t flags = (selector & 2 ? 0x40u : 0) | (selector & 4 ? 0x80u : 0) | (selector & 8 ? 0x100u : 0) |
                               (selector & 16 ? 0x200u : 0) | (selector & 32 ? 0x1000u : 0);
        std::unique_ptr<BlockEntryTable> bet(BlockEntryTable::Parse(payload, length, flags));
        if (!bet) return 0;
        BlockEntry entry;
        for (uint32_t i = 0; i < bet->EntryCount() && i < 64; ++i) {
            bet->GetEntry(i, &entry);
            uint64_t tail = 0;
            bet->GetTail(i, &tail);
        }
        if (bet->EntryCount() <= 4096 && bet->Save().size() < kBetHeadSize) std::abort();
    } else {
        std::unique_ptr<HashEntryTable> het(HashEntryTable::Parse(payload, length));
        if (!het) return 0;
        if (het->SlotCount() == 0) std::abort();
        BlockEntryTable bet;
        bet.Create(het->EntryCount() < 4096 ? het->EntryCount() : 4096, 0);
        bet.SetTailWidth(het->HashBits() - 8);
        for (const char* name : {"a", "(listfile)", "Data\\file.bin"}) het->Find(HetNameHash(name), bet);
        if (het->SlotCount() <= 4096) {
            het->Insert(HetNameHash("new.bin"), 0, &bet);
            het->Save();
        }
    }
    return 0;
}
