// The pure building blocks of the packed HET and BET tables: bit-field layouts, LSB-first bit
// arrays and the HET name hash with its split into home slot, name-hash byte and tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_ZFile {

// Bits needed for the value: 0 for 0, 64 for values with the top bit set.
uint32_t BitLength64(uint64_t value);

// A bit-field layout of up to five fields. Setting a width recomputes the positions (each field
// starts where the previous one ends) and the total (the sum of the widths).
class FieldLayout {
public:
    static constexpr uint32_t kMaxFields = 5;

    explicit FieldLayout(uint32_t fieldCount = 1) : count_(fieldCount > kMaxFields ? kMaxFields : fieldCount) {}
    void SetWidth(uint32_t field, uint32_t width);
    // Takes a stored layout as it stands (positions and total as read).
    void Assign(uint32_t totalBits, const uint32_t* positions, const uint32_t* widths);
    uint32_t TotalBits() const { return total_; }
    uint32_t Position(uint32_t field) const { return field < count_ ? position_[field] : 0; }
    uint32_t Width(uint32_t field) const { return field < count_ ? width_[field] : 0; }
    uint32_t FieldCount() const { return count_; }

private:
    uint32_t count_;
    uint32_t total_ = 0;
    uint32_t position_[kMaxFields] = {};
    uint32_t width_[kMaxFields] = {};
};

// A bit array of N bits in ceil(N / 8) bytes; bit k is bit (k mod 8) of byte (k div 8).
class BitArray {
public:
    BitArray() = default;
    BitArray(uint64_t bitCount, uint8_t fill) { Create(bitCount, fill); }
    void Create(uint64_t bitCount, uint8_t fill);
    uint64_t BitCount() const { return bits_; }
    size_t ByteCount() const { return bytes_.size(); }
    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }

    // Reads `width` bits (at most 64) at bit position `at` into value, bit 0 of the value first.
    // False when the field runs past the array.
    bool Get(uint64_t at, uint32_t width, uint64_t* value) const;
    // Writes the low `width` bits of value at `at`; false (and nothing written) past the array.
    bool Set(uint64_t at, uint32_t width, uint64_t value);
    // The same for fields wider than 64 bits (MD5 digests), as little-endian bytes.
    bool GetBytes(uint64_t at, uint32_t width, uint8_t* out) const;
    bool SetBytes(uint64_t at, uint32_t width, const uint8_t* in);

private:
    uint64_t bits_ = 0;
    std::vector<uint8_t> bytes_;
};

// The HET hash of a name: at most 259 bytes of it, 'A'-'Z' folded to 'a'-'z' and '/' to '\',
// hashed with the foundation's 64-bit lookup3 hash. A null name hashes as the empty one.
uint64_t HetNameHash(const char* name);

// Where a name's HET hash goes in a table of h hash bits (8..64) and c slots.
struct HetHashParts {
    uint64_t slot;      // home slot
    uint8_t nameByte;   // the name-hash byte, never 0
    uint64_t tail;      // the rest of the hash, kept in the BET
};
// x = (hash AND mask) OR top bit; slot = x mod c (0 for c = 0); byte = x >> (h - 8);
// tail = x AND (mask >> 8).
HetHashParts SplitHetHash(uint64_t hash, uint32_t hashBits, uint32_t slotCount);

// The slot count of an HET for n entries: n x 100 / 75, rounded down.
uint32_t HetSlotCount(uint32_t entryCount);

struct BlockEntry;
class BlockEntryTable;

// The HET table in memory: a name-hash byte per slot (0: free) and a packed block index per slot.
class HashEntryTable {
public:
    // An empty table for n entries with h hash bits (9..64): c = n x 100 / 75 slots and an index
    // width of bitlen(n). False for c = 0 or h outside 9..64.
    bool Create(uint32_t entryCount, uint32_t hashBits);
    // Parses an HET payload. The counts come from outside: a payload whose arrays do not fit it,
    // whose slot count is 0 or not that of its entry count, whose hash bits lie outside 9..64, or
    // whose index record is not exactly its one field of at most 64 bits gives null.
    static HashEntryTable* Parse(const uint8_t* payload, size_t size);

    // The block index stored for the name's HET hash, or -1; the tail is compared in the BET.
    int64_t Find(uint64_t nameHash, const BlockEntryTable& bet) const;
    // Places a name (by its HET hash) with its block index; false when it is present already, no
    // slot is free, or an index or tail does not fit its array.
    bool Insert(uint64_t nameHash, uint32_t blockIndex, BlockEntryTable* bet);
    void Clear();

    uint32_t EntryCount() const { return entryCount_; }
    uint32_t SlotCount() const { return slotCount_; }
    uint32_t HashBits() const { return hashBits_; }
    uint32_t IndexWidth() const { return indexLayout_.Width(0); }
    uint8_t NameByte(uint32_t slot) const { return slot < nameBytes_.size() ? nameBytes_[slot] : 0; }
    // The serialised payload (head, name-hash bytes, index bits).
    std::vector<uint8_t> Save() const;

private:
    bool ReadIndex(uint64_t slot, uint64_t* index) const;
    uint32_t entryCount_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t hashBits_ = 0;
    FieldLayout indexLayout_{1};
    std::vector<uint8_t> nameBytes_;
    BitArray index_;
    bool indexCreated_ = false;
};

// The BET table in memory: every block entry bit-packed, the distinct flag values, the name-hash
// tails and the per-entry arrays the archive's open flags ask for.
class BlockEntryTable {
public:
    // An empty table of n entries with the optional arrays of the open flags (0x40 MD5, 0x80
    // CRC32, 0x100 time, 0x200 modified marks, 0x1000 delta flags).
    void Create(uint32_t entryCount, uint32_t openFlags);
    // Parses a BET payload. Arrays that do not fit the payload, field widths above 64, a total
    // other than the sum of the widths (for the tail record: its one field), no flag value for a
    // table with entries, or no entry bits for entries give null.
    static BlockEntryTable* Parse(const uint8_t* payload, size_t size, uint32_t openFlags);
    // Builds the table from block entries: widths from the largest values, flags by first
    // appearance. False only when the entries cannot be stored.
    bool Build(const BlockEntry* entries, uint32_t count, uint32_t openFlags);

    // The block entry at index (false past the table or for a flag index without a value).
    bool GetEntry(uint32_t index, BlockEntry* out) const;
    bool GetTail(uint32_t index, uint64_t* tail) const;
    bool SetTail(uint32_t index, uint64_t tail);
    // Recreates the tail array zeroed with the given width.
    void SetTailWidth(uint32_t width);
    bool SetTime(uint32_t index, uint64_t time);
    bool SetCrc32(uint32_t index, uint32_t crc);
    bool SetMd5(uint32_t index, const uint8_t md5[16]);
    bool SetDelta(uint32_t index);
    bool ClearModified(uint32_t index);

    uint32_t EntryCount() const { return entryCount_; }
    uint32_t OpenFlags() const { return openFlags_; }
    const std::vector<uint32_t>& FlagValues() const { return flagValues_; }
    const FieldLayout& EntryLayout() const { return entryLayout_; }
    uint32_t TailWidth() const { return tailLayout_.Width(0); }
    std::vector<uint8_t> Save() const;

private:
    uint32_t entryCount_ = 0;
    uint32_t openFlags_ = 0;
    std::vector<uint32_t> flagValues_;
    FieldLayout entryLayout_{5};
    FieldLayout tailLayout_{1};
    BitArray entries_;
    BitArray tails_;
    BitArray modified_;
    BitArray deltas_;
    std::vector<uint64_t> times_;
    std::vector<uint32_t> crcs_;
    std::vector<uint8_t> md5s_;
};

}  // namespace System_ZFile
