/*
 * Packs an archive's name lookup and block entries into bit-level tables, and reads such tables
 * back from payload bytes. A name's hash is split into a home slot, a byte kept per slot in
 * HashEntryTable and a tail kept per entry in BlockEntryTable, so Find and Insert need both tables
 * together. FieldLayout says where a field lies in a record, and BitArray moves the bits and
 * refuses ranges past its end. For a new pair, build the BlockEntryTable and call SetTailWidth
 * before the first Insert, because building it leaves the tails zero bits wide. Save writes its
 * sections in the order in which Parse reads them.
 */
#include "legacy/archive/packed_tables.h"

#include <cstring>

#include "foundation/hash.h"
#include "legacy/archive/archive_format.h"
#include "legacy/archive/block_entry.h"
#include "legacy/archive/little_endian.h"

namespace System_ZFile {

// Counts the shifts needed to bring the value down to 0: 5 goes 5, 2, 1, 0 and so needs 3 bits.
uint32_t BitLength64(uint64_t value) {
    uint32_t bits = 0;
    while (value) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

void FieldLayout::SetWidth(uint32_t field, uint32_t width) {
    // A field outside the layout is ignored, so the positions and the total stay as they were.
    if (field >= count_) return;
    width_[field] = width;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        position_[i] = at;
        at += width_[i];
    }
    total_ = at;
}

void FieldLayout::Assign(uint32_t totalBits, const uint32_t* positions, const uint32_t* widths) {
    // Both arrays must hold one value per field of this layout. A later SetWidth would replace the
    // stored positions and total with computed ones.
    total_ = totalBits;
    for (uint32_t i = 0; i < count_; ++i) {
        position_[i] = positions[i];
        width_[i] = widths[i];
    }
}

void BitArray::Create(uint64_t bitCount, uint8_t fill) {
    bits_ = bitCount;
    bytes_.assign((bitCount + 7) / 8, fill);
}

bool BitArray::Get(uint64_t at, uint32_t width, uint64_t* value) const {
    // The start is tested before the subtraction, so bits_ - at cannot wrap around. A field of
    // width 0 passes even on an empty array at position 0 and reads as 0, which the zero-width
    // fields of the tables rely on.
    if (width > 64 || at > bits_ || width > bits_ - at) return false;
    uint64_t v = 0;
    // Each round takes what one byte can give. For at = 6 and width = 5, the first round takes
    // bits 6 and 7 of byte 0, and the second takes the low 3 bits of byte 1 and places them from
    // bit 2 of the value.
    for (uint32_t i = 0; i < width;) {
        const uint64_t bit = at + i;
        const uint32_t offset = uint32_t(bit % 8);
        uint32_t take = 8 - offset;
        if (take > width - i) take = width - i;
        const uint64_t chunk = (bytes_[bit / 8] >> offset) & ((1u << take) - 1);
        v |= chunk << i;
        i += take;
    }
    *value = v;
    return true;
}

bool BitArray::Set(uint64_t at, uint32_t width, uint64_t value) {
    // The range is checked before the first byte changes, so a refused write leaves the array
    // untouched. Bits of the value above the width are dropped without an error, so callers must
    // choose a wide enough field.
    if (width > 64 || at > bits_ || width > bits_ - at) return false;
    for (uint32_t i = 0; i < width;) {
        const uint64_t bit = at + i;
        const uint32_t offset = uint32_t(bit % 8);
        uint32_t take = 8 - offset;
        if (take > width - i) take = width - i;
        const uint32_t mask = ((1u << take) - 1) << offset;
        const uint32_t chunk = uint32_t((value >> i) << offset) & mask;
        uint8_t& byte = bytes_[bit / 8];
        // Only the masked bits change; neighbouring fields that share this byte keep theirs.
        byte = uint8_t((byte & ~mask) | chunk);
        i += take;
    }
    return true;
}

bool BitArray::GetBytes(uint64_t at, uint32_t width, uint8_t* out) const {
    if (at > bits_ || width > bits_ - at) return false;
    std::memset(out, 0, (width + 7) / 8);
    // The whole range was checked above, so no single piece can fail. A width of 12 is read as 8
    // bits and then 4, and the upper half of the second output byte stays 0.
    for (uint32_t i = 0; i < width; i += 8) {
        uint64_t v = 0;
        Get(at + i, width - i < 8 ? width - i : 8, &v);
        out[i / 8] = uint8_t(v);
    }
    return true;
}

bool BitArray::SetBytes(uint64_t at, uint32_t width, const uint8_t* in) {
    if (at > bits_ || width > bits_ - at) return false;
    // The last piece may be shorter than 8 bits; Set then uses only the low bits of that input
    // byte.
    for (uint32_t i = 0; i < width; i += 8) Set(at + i, width - i < 8 ? width - i : 8, in[i / 8]);
    return true;
}

uint64_t HetNameHash(const char* name) {
    char copy[260];
    size_t n = 0;
    if (name) {
        for (; n < 259 && name[n]; ++n) {
            char c = name[n];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c == '/') c = '\\';
            copy[n] = c;
        }
    }
    // The copy has no terminator; its length alone tells the hash where the name ends.
    return Velmora::Hash::Lookup3Hash64(copy, n);
}

HetHashParts SplitHetHash(uint64_t hash, uint32_t hashBits, uint32_t slotCount) {
    if (hashBits < 8) hashBits = 8;
    if (hashBits > 64) hashBits = 64;
    // A shift by 64 is undefined in C++, so the full width gets its mask directly.
    const uint64_t mask = hashBits == 64 ? ~0ull : (1ull << hashBits) - 1;
    // Forcing the top bit keeps the name byte at 0x80 or above, which leaves 0 free to mean an
    // empty slot. With 16 hash bits and 4 slots, 0x1234 becomes 0x9234: slot 0, byte 0x92, tail
    // 0x34.
    const uint64_t top = 1ull << (hashBits - 1);
    const uint64_t x = (hash & mask) | top;
    HetHashParts parts;
    parts.slot = slotCount ? x % slotCount : 0;
    parts.nameByte = uint8_t(x >> (hashBits - 8));
    parts.tail = x & (mask >> 8);
    return parts;
}

// 3 entries get 4 slots and 75 get 100. The multiplication is done in 64 bits because the count
// times 100 can exceed 32. No entries means no slots, which both Create and Parse of the HET
// refuse.
uint32_t HetSlotCount(uint32_t entryCount) { return uint32_t(uint64_t(entryCount) * 100 / 75); }

namespace {

// Rounds up to whole bytes: 3 entries of 3 bits are 9 bits and take 2 bytes.
uint64_t BitBytes(uint64_t entries, uint64_t bits) { return (entries * bits + 7) / 8; }

// Open flags that choose the BET's per-entry arrays.
enum : uint32_t {
    KEEP_MD5 = 0x40,
    KEEP_CRC32 = 0x80,
    KEEP_TIME = 0x100,
    KEEP_MODIFIED = 0x200,
    KEEP_DELTA = 0x1000,
};

}  // namespace

// ---- HET ----

bool HashEntryTable::Create(uint32_t entryCount, uint32_t hashBits) {
    const uint32_t slots = HetSlotCount(entryCount);
    // Nine hash bits are the least that leave a tail bit beside the 8 bits of the name byte.
    if (slots == 0 || hashBits < 9 || hashBits > 64) return false;
    entryCount_ = entryCount;
    slotCount_ = slots;
    hashBits_ = hashBits;
    indexLayout_ = FieldLayout(1);
    // The width is that of the count, not of the last index. 4 entries get 3 bits, so the all-ones
    // filler 7 cannot be mistaken for an index from 0 to 3.
    indexLayout_.SetWidth(0, BitLength64(entryCount));
    nameBytes_.assign(slots, 0);
    index_ = BitArray();
    // The index array is made by the first Insert; until then Save writes a filler array in its
    // place.
    indexCreated_ = false;
    return true;
}

// Checks the counts before anything is allocated and returns a new table that the caller owns, or
// null.
HashEntryTable* HashEntryTable::Parse(const uint8_t* payload, size_t size) {
    HetHead head;
    if (!payload || !ReadHetHead(payload, size, &head)) return nullptr;
    // The slot count sizes both arrays; it must be the one the entry count gives (which also
    // keeps it from being 0, the divisor of every probe).
    if (head.slotCount != HetSlotCount(head.entryCount) || head.slotCount == 0) return nullptr;
    if (head.hashBits < 9 || head.hashBits > 64 || head.indexBitWidth > 64) return nullptr;
    // One field per slot: its record is exactly as wide as the field, never wider than 64 bits (a
    // wider record would only size the index array from outside).
    if (head.indexBitWidth == 0 || head.indexTotalBits != head.indexBitWidth) return nullptr;
    const uint64_t indexBytes = BitBytes(head.slotCount, head.indexTotalBits);
    // A shorter index array than the slots need is accepted, a longer one is not. The slots it
    // does not reach keep the all-ones filler set below.
    if (head.indexArrayBytes > indexBytes) return nullptr;
    // The sum is taken in 64 bits so that large counts cannot wrap round and appear to fit.
    if (uint64_t(kHetHeadSize) + head.slotCount + head.indexArrayBytes > head.payloadSize) return nullptr;
    HashEntryTable* table = new HashEntryTable();
    table->entryCount_ = head.entryCount;
    table->slotCount_ = head.slotCount;
    table->hashBits_ = head.hashBits;
    const uint32_t positions[1] = {head.indexBitPosition};
    const uint32_t widths[1] = {head.indexBitWidth};
    table->indexLayout_.Assign(head.indexTotalBits, positions, widths);
    const uint8_t* at = payload + kHetHeadSize;
    table->nameBytes_.assign(at, at + head.slotCount);
    at += head.slotCount;
    table->index_.Create(uint64_t(head.slotCount) * head.indexTotalBits, 0xFF);
    if (head.indexArrayBytes) std::memcpy(table->index_.Data(), at, head.indexArrayBytes);
    table->indexCreated_ = true;
    return table;
}

// Records lie end to end with no padding between slots, so with 3-bit records slot 5 starts at bit
// 15.
bool HashEntryTable::ReadIndex(uint64_t slot, uint64_t* index) const {
    return index_.Get(slot * indexLayout_.TotalBits() + indexLayout_.Position(0), indexLayout_.Width(0), index);
}

// Probes slot by slot from the home slot. The name byte is a cheap first filter; the tail in the
// BET settles the match, so the table passed in must be the one the tails were stored in.
int64_t HashEntryTable::Find(uint64_t nameHash, const BlockEntryTable& bet) const {
    if (slotCount_ == 0) return -1;
    const HetHashParts parts = SplitHetHash(nameHash, hashBits_, slotCount_);
    uint64_t i = parts.slot;
    do {
        const uint8_t byte = nameBytes_[i];
        // No slot is ever freed on its own, only all together by Clear, so a free slot proves that
        // the name was not placed further along.
        if (byte == 0) return -1;
        if (byte == parts.nameByte) {
            uint64_t block = 0, tail = 0;
            // Index fields may be up to 64 bits wide. Larger values have to be refused before the
            // cast, or 0x100000002 would look up the tail of entry 2.
            if (ReadIndex(i, &block) && block < 0xFFFFFFFFull && bet.GetTail(uint32_t(block), &tail) &&
                tail == parts.tail) {
                return int64_t(block);
            }
        }
        // Wraps past the last slot; in a table of 4, home slot 3 leads to 0, 1 and 2. Small tables
        // can be completely full (2 entries get 2 slots), and then only the return to the home
        // slot ends the search.
        i = (i + 1) % slotCount_;
    } while (i != parts.slot);
    return -1;
}

// The BET's tail field must be at least hashBits_ - 8 bits wide. Set drops what does not fit, and
// Find would then compare a shortened tail with the full one.
bool HashEntryTable::Insert(uint64_t nameHash, uint32_t blockIndex, BlockEntryTable* bet) {
    if (slotCount_ == 0 || !bet) return false;
    if (!indexCreated_) {
        index_.Create(uint64_t(slotCount_) * indexLayout_.TotalBits(), 0xFF);
        indexCreated_ = true;
    }
    const HetHashParts parts = SplitHetHash(nameHash, hashBits_, slotCount_);
    uint64_t i = parts.slot;
    do {
        const uint8_t byte = nameBytes_[i];
        if (byte == 0) {
            if (!index_.Set(i * indexLayout_.TotalBits() + indexLayout_.Position(0), indexLayout_.Width(0), blockIndex)) {
                return false;
            }
            if (!bet->SetTail(blockIndex, parts.tail)) return false;
            // Marking the slot as used comes last. If the index or the tail cannot be written, the
            // slot still counts as free.
            nameBytes_[i] = parts.nameByte;
            return true;
        }
        if (byte == parts.nameByte) {
            uint64_t block = 0, tail = 0;
            if (ReadIndex(i, &block) && block < 0xFFFFFFFFull && bet->GetTail(uint32_t(block), &tail) &&
                tail == parts.tail) {
                return false;  // the name is there already
            }
        }
        i = (i + 1) % slotCount_;
    } while (i != parts.slot);
    return false;
}

// Keeps the slot count, hash bits and index width, so names can be inserted again straight away.
// The tails live in the BET and are not touched here.
void HashEntryTable::Clear() {
    nameBytes_.assign(nameBytes_.size(), 0);
    index_ = BitArray();
    indexCreated_ = false;
}

std::vector<uint8_t> HashEntryTable::Save() const {
    HetHead head;
    head.entryCount = entryCount_;
    head.slotCount = slotCount_;
    head.hashBits = hashBits_;
    head.indexTotalBits = indexLayout_.TotalBits();
    head.indexBitPosition = indexLayout_.Position(0);
    head.indexBitWidth = indexLayout_.Width(0);
    // A table that has had no insert is saved with an all-ones index array, so the payload has the
    // same size as that of a filled table.
    BitArray index = indexCreated_ ? index_ : BitArray(uint64_t(slotCount_) * indexLayout_.TotalBits(), 0xFF);
    head.indexArrayBytes = uint32_t(index.ByteCount());
    head.payloadSize = uint32_t(kHetHeadSize + nameBytes_.size() + index.ByteCount());
    std::vector<uint8_t> out(head.payloadSize);
    WriteHetHead(head, out.data());
    std::memcpy(out.data() + kHetHeadSize, nameBytes_.data(), nameBytes_.size());
    if (index.ByteCount()) std::memcpy(out.data() + kHetHeadSize + nameBytes_.size(), index.Data(), index.ByteCount());
    return out;
}

// ---- BET ----

void BlockEntryTable::Create(uint32_t entryCount, uint32_t openFlags) {
    entryCount_ = entryCount;
    openFlags_ = openFlags;
    flagValues_.clear();
    entryLayout_ = FieldLayout(5);
    tailLayout_ = FieldLayout(1);
    entries_ = BitArray();
    tails_ = BitArray();
    modified_ = BitArray();
    deltas_ = BitArray();
    // An optional array is either one value per entry or empty, and the setters and GetEntry take
    // empty to mean that the value is not kept. The modified marks are not sized here; Parse and
    // Build do that after calling this.
    times_.assign((openFlags & KEEP_TIME) ? entryCount : 0, 0);
    crcs_.assign((openFlags & KEEP_CRC32) ? entryCount : 0, 0);
    md5s_.assign((openFlags & KEEP_MD5) ? size_t(entryCount) * 16 : 0, 0);
    if (openFlags & KEEP_DELTA) deltas_.Create(entryCount, 0);
}

BlockEntryTable* BlockEntryTable::Parse(const uint8_t* payload, size_t size, uint32_t openFlags) {
    BetHead head;
    if (!payload || !ReadBetHead(payload, size, &head)) return nullptr;
    uint64_t sum = 0;
    for (uint32_t width : head.fieldWidth) {
        // Each width is bounded to what BitArray can move at once, and the sum is kept in 64 bits
        // so that it can be compared with the stored total without wrapping.
        if (width > 64) return nullptr;
        sum += width;
    }
    if (sum != head.entryTotalBits || head.tailBitWidth > 64 || head.tailTotalBits != head.tailBitWidth) return nullptr;
    if (head.entryCount > 0 && (head.flagValueCount == 0 || head.entryTotalBits == 0)) return nullptr;
    // Every array the counts describe lies inside the payload.
    const uint64_t entryBytes = BitBytes(head.entryCount, head.entryTotalBits);
    const uint64_t need = uint64_t(kBetHeadSize) + 4ull * head.flagValueCount + entryBytes + head.tailArrayBytes;
    if (need > head.payloadSize) return nullptr;
    if (head.tailArrayBytes > BitBytes(head.entryCount, head.tailTotalBits)) return nullptr;
    // Each entry keeps up to 48 bytes of values beside its bits: a count the payload cannot
    // describe with at least one byte an entry (the tail alone takes seven) is damage.
    if (head.entryCount > head.payloadSize) return nullptr;
    BlockEntryTable* table = new BlockEntryTable();
    // Has to run before the layouts and arrays are filled, because it resets them all. Times,
    // checksums, digests and delta flags are not in the payload; they start at zero and are filled
    // through the setters.
    table->Create(head.entryCount, openFlags);
    table->entryLayout_.Assign(head.entryTotalBits, head.fieldPosition, head.fieldWidth);
    const uint32_t tailPositions[1] = {head.tailBitPosition};
    const uint32_t tailWidths[1] = {head.tailBitWidth};
    table->tailLayout_.Assign(head.tailTotalBits, tailPositions, tailWidths);
    const uint8_t* at = payload + kBetHeadSize;
    table->flagValues_.resize(head.flagValueCount);
    for (uint32_t i = 0; i < head.flagValueCount; ++i, at += 4) table->flagValues_[i] = LittleEndian::Get32(at);
    table->entries_.Create(uint64_t(head.entryCount) * head.entryTotalBits, 0);
    if (entryBytes) std::memcpy(table->entries_.Data(), at, entryBytes);
    at += entryBytes;
    // The stored tail array may be shorter than the entries need; tails beyond it read as 0.
    table->tails_.Create(uint64_t(head.entryCount) * head.tailTotalBits, 0);
    if (head.tailArrayBytes) std::memcpy(table->tails_.Data(), at, head.tailArrayBytes);
    if (openFlags & KEEP_MODIFIED) table->modified_.Create(head.entryCount, 0);
    return table;
}

// Works in two passes: the first finds the largest values and the distinct flags, the second packs
// the entries with the widths these give. Any earlier content is dropped, tails included.
bool BlockEntryTable::Build(const BlockEntry* entries, uint32_t count, uint32_t openFlags) {
    Create(count, openFlags);
    uint64_t maxPosition = 0, maxStored = 0, maxSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry& e = entries[i];
        if (e.position > maxPosition) maxPosition = e.position;
        if (e.storedSize > maxStored) maxStored = e.storedSize;
        if (e.fileSize > maxSize) maxSize = e.fileSize;
        bool known = false;
        for (uint32_t f : flagValues_) known = known || f == e.flags;
        if (!known) flagValues_.push_back(e.flags);
    }
    // Largest position 1000, file size 300, stored size 200 and three flag values give widths 10,
    // 9, 8 and 2. The fields then start at bits 0, 10, 19 and 27 of a 29-bit record.
    entryLayout_.SetWidth(0, BitLength64(maxPosition));
    entryLayout_.SetWidth(1, BitLength64(maxSize));
    entryLayout_.SetWidth(2, BitLength64(maxStored));
    // With a single flag value no bits are spent, and GetEntry takes that value for every entry.
    entryLayout_.SetWidth(3, flagValues_.size() > 1 ? BitLength64(flagValues_.size()) : 0);
    if (openFlags & KEEP_MODIFIED) modified_.Create(count, 0);
    entries_.Create(uint64_t(count) * entryLayout_.TotalBits(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry& e = entries[i];
        const uint64_t base = uint64_t(i) * entryLayout_.TotalBits();
        entries_.Set(base + entryLayout_.Position(0), entryLayout_.Width(0), e.position);
        entries_.Set(base + entryLayout_.Position(1), entryLayout_.Width(1), e.fileSize);
        entries_.Set(base + entryLayout_.Position(2), entryLayout_.Width(2), e.storedSize);
        if (flagValues_.size() > 1) {
            uint32_t f = 0;
            while (f < flagValues_.size() && flagValues_[f] != e.flags) ++f;
            if (f == flagValues_.size()) return false;
            entries_.Set(base + entryLayout_.Position(3), entryLayout_.Width(3), f);
        }
        if (!times_.empty()) times_[i] = e.fileTime;
        if (!crcs_.empty()) crcs_[i] = e.crc32;
        if (!md5s_.empty()) std::memcpy(&md5s_[size_t(i) * 16], e.md5, 16);
        if (deltas_.BitCount() && e.deltaFlag) deltas_.Set(i, 1, 1);
    }
    return true;
}

// Fills a local entry and copies it out at the end, so the caller's entry is unchanged when this
// fails.
bool BlockEntryTable::GetEntry(uint32_t index, BlockEntry* out) const {
    if (index >= entryCount_) return false;
    BlockEntry e;
    std::memset(&e, 0, sizeof e);
    const uint64_t base = uint64_t(index) * entryLayout_.TotalBits();
    if (!entries_.Get(base + entryLayout_.Position(0), entryLayout_.Width(0), &e.position) ||
        !entries_.Get(base + entryLayout_.Position(1), entryLayout_.Width(1), &e.fileSize) ||
        !entries_.Get(base + entryLayout_.Position(2), entryLayout_.Width(2), &e.storedSize)) {
        return false;
    }
    if (flagValues_.size() > 1) {
        uint64_t f = 0;
        // A parsed table can hold a flag index beyond its list of values, so the index is checked
        // before use.
        if (!entries_.Get(base + entryLayout_.Position(3), entryLayout_.Width(3), &f) || f >= flagValues_.size()) {
            return false;
        }
        e.flags = flagValues_[f];
    } else if (flagValues_.size() == 1) {
        e.flags = flagValues_[0];
    } else {
        return false;
    }
    if (modified_.BitCount()) {
        uint64_t m = 0;
        if (modified_.Get(index, 1, &m)) e.modified = uint8_t(m);
    }
    if (!crcs_.empty()) e.crc32 = crcs_[index];
    if (!md5s_.empty()) std::memcpy(e.md5, &md5s_[size_t(index) * 16], 16);
    if (!times_.empty()) e.fileTime = times_[index];
    if (deltas_.BitCount()) {
        uint64_t d = 0;
        if (deltas_.Get(index, 1, &d)) e.deltaFlag = uint8_t(d);
    }
    *out = e;
    return true;
}

bool BlockEntryTable::GetTail(uint32_t index, uint64_t* tail) const {
    if (index >= entryCount_) return false;
    return tails_.Get(uint64_t(index) * tailLayout_.TotalBits() + tailLayout_.Position(0), tailLayout_.Width(0), tail);
}

bool BlockEntryTable::SetTail(uint32_t index, uint64_t tail) {
    if (index >= entryCount_) return false;
    return tails_.Set(uint64_t(index) * tailLayout_.TotalBits() + tailLayout_.Position(0), tailLayout_.Width(0), tail);
}

// Throws away the tails stored so far, so it must come before the first Insert into the matching
// HET. For h hash bits the tail needs h - 8 bits.
void BlockEntryTable::SetTailWidth(uint32_t width) {
    tailLayout_ = FieldLayout(1);
    tailLayout_.SetWidth(0, width);
    tails_.Create(uint64_t(entryCount_) * width, 0);
}

bool BlockEntryTable::SetTime(uint32_t index, uint64_t time) {
    // Also refuses when times are not kept, since the array is then empty. The checksum and digest
    // setters work the same way.
    if (index >= times_.size()) return false;
    times_[index] = time;
    return true;
}

bool BlockEntryTable::SetCrc32(uint32_t index, uint32_t crc) {
    if (index >= crcs_.size()) return false;
    crcs_[index] = crc;
    return true;
}

bool BlockEntryTable::SetMd5(uint32_t index, const uint8_t md5[16]) {
    if (size_t(index) * 16 >= md5s_.size()) return false;
    std::memcpy(&md5s_[size_t(index) * 16], md5, 16);
    return true;
}

// Without the delta array there are no bits to write and Set returns false; ClearModified relies
// on the same check.
bool BlockEntryTable::SetDelta(uint32_t index) { return deltas_.Set(index, 1, 1); }

bool BlockEntryTable::ClearModified(uint32_t index) { return modified_.Set(index, 1, 0); }

// Writes head, flag values, entries and tails, in that order. The optional per-entry arrays are
// not part of this payload, so the caller has to store them separately if they are to last.
std::vector<uint8_t> BlockEntryTable::Save() const {
    BetHead head;
    head.entryCount = entryCount_;
    head.openFlags = openFlags_;
    head.entryTotalBits = entryLayout_.TotalBits();
    for (uint32_t i = 0; i < 5; ++i) {
        head.fieldPosition[i] = entryLayout_.Position(i);
        head.fieldWidth[i] = entryLayout_.Width(i);
    }
    head.tailTotalBits = tailLayout_.TotalBits();
    head.tailBitPosition = tailLayout_.Position(0);
    head.tailBitWidth = tailLayout_.Width(0);
    head.tailArrayBytes = uint32_t(tails_.ByteCount());
    head.flagValueCount = uint32_t(flagValues_.size());
    head.payloadSize = uint32_t(kBetHeadSize + 4 * flagValues_.size() + entries_.ByteCount() + tails_.ByteCount());
    std::vector<uint8_t> out(head.payloadSize);
    WriteBetHead(head, out.data());
    uint8_t* at = out.data() + kBetHeadSize;
    for (uint32_t f : flagValues_) {
        LittleEndian::Put32(at, f);
        at += 4;
    }
    if (entries_.ByteCount()) std::memcpy(at, entries_.Data(), entries_.ByteCount());
    at += entries_.ByteCount();
    if (tails_.ByteCount()) std::memcpy(at, tails_.Data(), tails_.ByteCount());
    return out;
}

}  // namespace System_ZFile
