#include "legacy/archive/packed_tables.h"

#include <cstring>

#include "foundation/hash.h"

namespace System_ZFile {

uint32_t BitLength64(uint64_t value) {
    uint32_t bits = 0;
    while (value) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

void FieldLayout::SetWidth(uint32_t field, uint32_t width) {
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
    if (width > 64 || at > bits_ || width > bits_ - at) return false;
    uint64_t v = 0;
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
    if (width > 64 || at > bits_ || width > bits_ - at) return false;
    for (uint32_t i = 0; i < width;) {
        const uint64_t bit = at + i;
        const uint32_t offset = uint32_t(bit % 8);
        uint32_t take = 8 - offset;
        if (take > width - i) take = width - i;
        const uint32_t mask = ((1u << take) - 1) << offset;
        const uint32_t chunk = uint32_t((value >> i) << offset) & mask;
        uint8_t& byte = bytes_[bit / 8];
        byte = uint8_t((byte & ~mask) | chunk);
        i += take;
    }
    return true;
}

bool BitArray::GetBytes(uint64_t at, uint32_t width, uint8_t* out) const {
    if (at > bits_ || width > bits_ - at) return false;
    std::memset(out, 0, (width + 7) / 8);
    for (uint32_t i = 0; i < width; i += 8) {
        uint64_t v = 0;
        Get(at + i, width - i < 8 ? width - i : 8, &v);
        out[i / 8] = uint8_t(v);
    }
    return true;
}

bool BitArray::SetBytes(uint64_t at, uint32_t width, const uint8_t* in) {
    if (at > bits_ || width > bits_ - at) return false;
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
    return Velmora::Hash::Lookup3Hash64(copy, n);
}

HetHashParts SplitHetHash(uint64_t hash, uint32_t hashBits, uint32_t slotCount) {
    if (hashBits < 8) hashBits = 8;
    if (hashBits > 64) hashBits = 64;
    const uint64_t mask = hashBits == 64 ? ~0ull : (1ull << hashBits) - 1;
    const uint64_t top = 1ull << (hashBits - 1);
    const uint64_t x = (hash & mask) | top;
    HetHashParts parts;
    parts.slot = slotCount ? x % slotCount : 0;
    parts.nameByte = uint8_t(x >> (hashBits - 8));
    parts.tail = x & (mask >> 8);
    return parts;
}

uint32_t HetSlotCount(uint32_t entryCount) { return uint32_t(uint64_t(entryCount) * 100 / 75); }

}  // namespace System_ZFile
