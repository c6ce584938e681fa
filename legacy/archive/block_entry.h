// The block entry of an archive, in memory and on disk, and the classic hash entry.
#pragma once

#include <cstdint>

namespace System_ZFile {

// Block flags fixed by the archive format; the others describe how a file's data is stored.
enum : uint32_t {
    BLOCK_EXISTS = 0x80000000u,            // without it and with stored size 0: a dead entry
    BLOCK_DELETION_MARKER = 0x02000000u,
};

// Hash entry block indexes with a meaning of their own.
constexpr uint32_t kHashSlotEmpty = 0xFFFFFFFFu;
constexpr uint32_t kHashSlotDeleted = 0xFFFFFFFEu;  // in memory only

// One classic hash table slot, 16 bytes on disk.
struct HashEntry {
    uint32_t hashA;
    uint32_t hashB;
    uint16_t locale;    // 0: neutral
    uint8_t platform;   // 0: neutral
    uint8_t reserved;   // written as 0, cleared on reading
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

// One classic block table entry as stored: 16 bytes.
struct StoredBlockEntry {
    uint32_t positionLow;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
static_assert(sizeof(StoredBlockEntry) == 16);

// The in-memory block entry, shared by the tables, the file level and the I/O stack.
struct BlockEntry {
    uint64_t position;     // of the data, relative to the archive start
    uint64_t storedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;
    uint32_t crc32;
    uint8_t md5[16];       // all zero: none
    uint8_t modified;
    uint8_t deltaFlag;
};

}  // namespace System_ZFile
