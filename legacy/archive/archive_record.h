// The record of one open archive, and the engine entry points the archive Parts call one another
// through. The table state is that of the table loader; the handle, locking and open fields are
// those of the archive open.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/archive/archive_format.h"
#include "legacy/archive/block_entry.h"
#include "legacy/iostack/io_stream.h"

namespace System_ZFile {

// Open flags kept in the record.
enum : uint32_t {
    OPEN_REPAIR_MISSING_HEADER = 0x8,
    OPEN_WRITABLE = 0x10,
    OPEN_LAST_ARCHIVE = 0x20,
    OPEN_KEEP_MD5 = 0x40,
    OPEN_KEEP_CRC32 = 0x80,
    OPEN_KEEP_TIME = 0x100,
    OPEN_KEEP_MODIFIED = 0x200,
    OPEN_PACKED_TABLES = 0x400,
    OPEN_LOAD_TABLES = 0x800,
    OPEN_KEEP_DELTA = 0x1000,
    OPEN_RAW_PATCHES = 0x2000,
    OPEN_NO_TRUNCATE = 0x4000,
    OPEN_SHARE = 0x8000,
    OPEN_REQUIRE_LOCAL = 0x20000,
};

class HashEntryTable;
class BlockEntryTable;

// The names known for an archive, with their block indexes (0xFFFFFFFF once removed).
struct NameList {
    struct Entry {
        std::string name;
        uint32_t blockIndex;
    };
    std::vector<Entry> entries;
    uint32_t acquireCount = 0;
};

struct ArchiveRecord;
typedef bool (*ArchiveCloseHook)(ArchiveRecord* record);

struct ArchiveRecord {
    CRITICAL_SECTION lock;
    uint64_t handle = 0;
    System_Tarvex::IOStreamRef container;   // none for a folder archive
    uint32_t priority = 0;
    uint32_t openSequence = 0;
    uint64_t parentHandle = 0;
    ArchiveHeader header;
    uint64_t archiveOffset = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 16384;            // until the header is read
    uint8_t tablesStoredCompressed = 0;
    uint8_t truncateOnWrite = 1;
    uint32_t newFileAttributeKinds = 0;
    std::vector<uint16_t> compressionMethods{uint16_t(0x02)};  // {type, parameter}: zlib, default
    char name[260] = {};
    std::string folderPrefix;
    // Table state.
    std::vector<HashEntry> hashEntries;
    std::vector<BlockEntry> blockEntries;
    HashEntryTable* het = nullptr;
    BlockEntryTable* bet = nullptr;
    uint8_t tablesReady = 0;
    uint8_t tablesReset = 0;
    uint16_t currentLocale = 0;
    uint8_t currentPlatform = 0;
    uint32_t attributeKinds = 0;            // the kinds "(attributes)" had
    NameList nameList;
    void* nameToMd5Map = nullptr;
    ArchiveCloseHook closeHook = nullptr;
    uint32_t openCount = 0;
};

// Loads the archive's tables once; true when they are ready.
bool InitializeTables(ArchiveRecord* record);
// Replays a write-cache backup left by an interrupted write; false when there is none.
bool RestoreWriteCacheBackup(ArchiveRecord* record);

}  // namespace System_ZFile
