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

}  // namespace System_ZFile
