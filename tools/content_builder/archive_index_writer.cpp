/*
 * Turns lists of keyed entries into the bytes of an index and derives the key that names it. The
 * writer sorts the entries, cuts them into fixed-size blocks, and appends a table of last keys and
 * block digests, that table's digest and a 20-byte tail. The key is a hash over just the end of
 * those bytes. A group index is built by tagging the entries of several archives with their
 * archive number and passing the merged list through the same writer.
 */
#include "tools/content_builder/archive_index_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace thalgrim::content_builder {

namespace {

// Both keys must hold at least width bytes; the writer checks this before it sorts. Bytes past
// width do not affect the order.
bool KeyBefore(const Bytes& a, const Bytes& b, uint32_t width) {
    return std::memcmp(a.data(), b.data(), width) < 0;
}

}  // namespace

Bytes WriteArchiveIndex(std::vector<IndexEntry> entries, const IndexFormat& format) {
    const uint32_t width = format.keyBytes;
    for (const IndexEntry& entry : entries)
        if (entry.key.size() < width) throw std::invalid_argument("index key shorter than the key width");
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const IndexEntry& a, const IndexEntry& b) { return KeyBefore(a.key, b.key, width); });
    const uint32_t blockBytes = format.blockKiB * 1024;
    const uint32_t entrySize = format.keyBytes + format.sizeBytes + format.offsetBytes;
    // A zero entry size would divide by zero below, and an entry larger than a block would give
    // perBlock 0, so the block loop would never advance.
    if (entrySize == 0 || entrySize > blockBytes) throw std::invalid_argument("entry does not fit a block");
    // With 16-byte keys and 4-byte sizes and offsets, an entry takes 24 bytes, so a 4096-byte
    // block holds 170 entries (4080 bytes) and 16 bytes of padding.
    const size_t perBlock = blockBytes / entrySize;
    Bytes out;
    Bytes lastKeys;
    Bytes blockHashes;
    for (size_t first = 0; first < entries.size(); first += perBlock) {
        Bytes block;
        block.reserve(blockBytes);
        const size_t end = std::min(entries.size(), first + perBlock);
        for (size_t i = first; i < end; ++i) {
            block.insert(block.end(), entries[i].key.begin(), entries[i].key.begin() + width);
            AppendBigEndian(block, entries[i].size, format.sizeBytes);
            AppendBigEndian(block, entries[i].offset, format.offsetBytes);
        }
        lastKeys.insert(lastKeys.end(), entries[end - 1].key.begin(), entries[end - 1].key.begin() + width);
        // Padding comes before hashing, so the block digest covers the zeros too.
        block.resize(blockBytes, 0);
        const Digest digest = Md5(block);
        blockHashes.insert(blockHashes.end(), digest.begin(), digest.begin() + format.hashBytes);
        out.insert(out.end(), block.begin(), block.end());
    }
    // All last keys come first, then all digests, not in pairs. Without entries the table is
    // empty, but its digest and the tail are still written.
    Bytes toc = lastKeys;
    toc.insert(toc.end(), blockHashes.begin(), blockHashes.end());
    out.insert(out.end(), toc.begin(), toc.end());
    const Digest tocDigest = Md5(toc);
    out.insert(out.end(), tocDigest.begin(), tocDigest.begin() + format.hashBytes);
    Bytes tail{format.version, format.unread[0], format.unread[1], static_cast<uint8_t>(format.blockKiB),
               static_cast<uint8_t>(format.offsetBytes), static_cast<uint8_t>(format.sizeBytes),
               static_cast<uint8_t>(format.keyBytes), static_cast<uint8_t>(format.hashBytes)};
    AppendLittleEndian(tail, entries.size(), 4);
    // The checksum is taken while its own place, bytes 12 to 19, is still zero.
    tail.resize(20, 0);
    const Digest checksum = Md5(tail);
    std::copy(checksum.begin(), checksum.begin() + 8, tail.begin() + 12);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Digest IndexKey(const Bytes& index) {
    if (index.size() < 20) throw std::invalid_argument("not an index");
    // Byte 7 of the tail holds the digest length. If it is 8, the last 28 bytes are hashed: the
    // table's digest, which depends on every block through the block digests, and the tail.
    const uint32_t hashBytes = index[index.size() - 20 + 7];
    if (index.size() < 20 + size_t{hashBytes}) throw std::invalid_argument("not an index");
    return Md5(index.data() + index.size() - 20 - hashBytes, 20 + hashBytes);
}

Bytes WriteGroupIndex(const std::vector<GroupArchive>& archives) {
    if (archives.empty()) throw std::invalid_argument("a group needs archives");
    IndexFormat group;
    group.blockKiB = 4;
    group.hashBytes = 8;
    group.keyBytes = archives.front().format.keyBytes;
    group.sizeBytes = 0;
    uint32_t widestOffset = 0;
    for (const GroupArchive& archive : archives) {
        if (archive.format.keyBytes != group.keyBytes) throw std::invalid_argument("archives differ in key width");
        group.sizeBytes = std::max(group.sizeBytes, archive.format.sizeBytes);
        widestOffset = std::max(widestOffset, archive.format.offsetBytes);
    }
    // One byte numbers archives 0 to 255, hence the limit of 256.
    group.offsetBytes = widestOffset + (archives.size() <= 256 ? 1 : 2);
    // Every entry with its archive number; sorted by key, equal keys by archive number.
    std::vector<std::tuple<Bytes, uint32_t, IndexEntry>> all;
    for (uint32_t number = 0; number < archives.size(); ++number)
        for (const IndexEntry& entry : archives[number].entries) {
            Bytes key(entry.key.begin(), entry.key.begin() + group.keyBytes);
            all.emplace_back(key, number, entry);
        }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<IndexEntry> merged;
    merged.reserve(all.size());
    // The archive number goes above the offset bytes: with widestOffset 4, archive 3 and offset
    // 0x1000 give 0x0300001000, which fills 5 bytes. An offset must fit widestOffset bytes or it
    // would run into the number.
    for (auto& [key, number, entry] : all)
        merged.push_back(IndexEntry{key, entry.size, uint64_t{number} << (8 * widestOffset) | entry.offset});
    // Already in order; the writer's stable sort keeps equal keys in archive order.
    return WriteArchiveIndex(std::move(merged), group);
}

}  // namespace thalgrim::content_builder
