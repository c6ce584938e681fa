// Archive indices and the archive-group key as the content servers publish them. The group key is
// computed from all archives' entries sorted at once (key, then archive number) and written out,
// not by a k-way merge, so it checks the library's merge rather than repeating it.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/content_builder/content_digest.h"

namespace thalgrim::content_builder {

struct IndexEntry {
    Bytes key;  // at least keyBytes long; only the first keyBytes are written
    uint64_t size = 0;
    uint64_t offset = 0;
};

struct IndexFormat {
    uint32_t blockKiB = 4;
    uint32_t offsetBytes = 4;
    uint32_t sizeBytes = 4;
    uint32_t keyBytes = 16;
    uint32_t hashBytes = 8;
    uint8_t version = 1;     // anything else only for tests of readers
    uint8_t unread[2] = {};  // the two tail bytes readers skip
};

// The whole index file: entries sorted by key, blocks zero padded, last keys, block digests,
// their digest, the 20-byte tail with its checksum.
Bytes WriteArchiveIndex(std::vector<IndexEntry> entries, const IndexFormat& format);
// The name of an index (and of its archive): the MD5 of its last hashBytes + 20 bytes.
Digest IndexKey(const Bytes& index);

struct GroupArchive {
    IndexFormat format;
    std::vector<IndexEntry> entries;
};

// The group index over the archives in their order: 4 KiB blocks, 8-byte digests, the common key
// width, the widest size, the widest offset plus one byte of archive number (two above 256
// archives). Throws on key widths that differ.
Bytes WriteGroupIndex(const std::vector<GroupArchive>& archives);
// The "archive-group" value: the group index's own key.
inline Digest GroupKey(const std::vector<GroupArchive>& archives) { return IndexKey(WriteGroupIndex(archives)); }

}  // namespace thalgrim::content_builder
