// Binary install manifests for tests: the writer side of the "IN" form, so each test states its
// tags and entries and gets the bytes the loader reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::test {

using Bytes = std::vector<uint8_t>;

struct FixtureTag {
    std::string name;
    uint16_t groupId;
    std::vector<uint32_t> entries;  // the entries that have the tag
};

struct FixtureEntry {
    std::string name;
    Bytes ckey;
    uint32_t csize;
};

inline void PutBE(Bytes& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The tag section alone, for numEntries entries.
inline Bytes TagSection(const std::vector<FixtureTag>& tags, uint32_t numEntries) {
    Bytes out;
    for (const FixtureTag& tag : tags) {
        out.insert(out.end(), tag.name.begin(), tag.name.end());
        out.push_back(0);
        PutBE(out, tag.groupId, 2);
        Bytes bitmap((numEntries + 7) / 8, 0);
        for (uint32_t i : tag.entries) bitmap[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
        out.insert(out.end(), bitmap.begin(), bitmap.end());
    }
    return out;
}

inline Bytes BinaryManifest(const std::vector<FixtureTag>& tags, const std::vector<FixtureEntry>& entries,
                            uint8_t keySize = 16) {
    Bytes out = {'I', 'N', 1, keySize};
    PutBE(out, tags.size(), 2);
    PutBE(out, entries.size(), 4);
    const Bytes section = TagSection(tags, static_cast<uint32_t>(entries.size()));
    out.insert(out.end(), section.begin(), section.end());
    for (const FixtureEntry& entry : entries) {
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.push_back(0);
        Bytes key = entry.ckey;
        key.resize(keySize, 0);
        out.insert(out.end(), key.begin(), key.end());
        PutBE(out, entry.csize, 4);
    }
    return out;
}

}  // namespace vesp::test
