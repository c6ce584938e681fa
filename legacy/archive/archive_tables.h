// The archive's tables in memory: loading the classic hash and block tables (or the packed HET
// and BET tables), the high-position table and "(attributes)"; looking names up in them and
// reading block entries; and building the packed tables from the classic ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/archive/archive_record.h"

namespace System_ZFile {

// Sizes read from an archive are believed only as far as the archive can hold them: a table, a
// name list or a file's stored bytes lie inside the container, and what they unpack to is no
// larger than the container or, for a small archive, than a fixed bound: 4 MiB for a table (a
// 256k-entry hash table) and 64 MiB for the unit a stored file is unpacked in (a sector, or the
// whole of a file stored as one unit).
constexpr uint64_t kLargestUnpackedSize = 4ull << 20;
constexpr uint64_t kLargestUnpackedUnit = 64ull << 20;

// The bytes the archive's container holds from the archive's start (0 without a container).
uint64_t ArchiveRoom(const ArchiveRecord* record);
// True when size bytes at the archive-relative position lie inside the container.
bool FitsArchive(const ArchiveRecord* record, uint64_t position, uint64_t size);
// True when a table (or, with the unit bound, a file's unit) of this unpacked size is one the
// archive can hold.
bool FitsUnpacked(const ArchiveRecord* record, uint64_t size, uint64_t bound = kLargestUnpackedSize);

// Empties the tables after a failed load: no block entries, no packed tables, a block count of 0
// and a single empty hash slot; marks them reset and ready, so they are not loaded again.
void ResetTables(ArchiveRecord* record);
// Frees the packed-table objects and the listfile names of a record being destroyed.
void FreeTableObjects(ArchiveRecord* record);

// Reads size bytes of table data at the archive-relative position; with MD5 pieces in the archive
// they must have the expected MD5 (a mismatch goes to the region repair unless repairs are off).
bool ReadTableData(ArchiveRecord* record, uint64_t position, void* out, uint32_t size, const uint8_t expectedMd5[16]);
bool LoadHashTable(ArchiveRecord* record);
// False when the archive's BET table holds a file that its classic tables do not name (an archive
// whose files are in its HET and BET tables only): a rewrite, which starts from the classic
// tables, would lose it.
bool ClassicTablesNameEveryPackedFile(ArchiveRecord* record);
bool LoadBlockTable(ArchiveRecord* record);

// The slot of the name in the classic hash table, or -1. With fallback an entry whose locale and
// platform are neutral (or the current ones) answers when no exact one exists.
int64_t FindHashEntry(ArchiveRecord* record, const char* name, bool allowFallback);
// The number of block entries (of the BET when the archive has one).
uint32_t BlockEntryCount(const ArchiveRecord* record);
// A copy of block entry index (from the BET when the archive has one); false past the table.
bool GetBlockEntry(const ArchiveRecord* record, BlockEntry* out, uint32_t index);
void SetBlockTime(ArchiveRecord* record, uint32_t index, uint64_t time);

// The position of a special file's data, or 0x7FFFFFFFFFFFFFFF when it is absent; the smallest of
// those of "(attributes)", "(listfile)" and "(signature)".
int64_t GetSpecialFileOffset(ArchiveRecord* record, const char* name);
int64_t GetFirstSpecialFileOffset(ArchiveRecord* record);

// The bytes of a file's MD5 piece table for a stored size, and the offset in it of the piece that
// holds a position; 0 without MD5 pieces.
uint64_t MD5PieceTableSize(const ArchiveRecord* record, int64_t size);
uint64_t MD5PieceTableOffset(const ArchiveRecord* record, uint64_t position);

// Reads "(attributes)" into the block entries (or the BET's arrays); true also when the archive
// has none. requireLocal: its data must be present locally.
bool ReadAttributes(ArchiveRecord* record, bool requireLocal);

// Builds the BET from the classic block entries (and frees them when asked).
bool BuildBlockEntryTable(ArchiveRecord* record, bool dropBlockEntries);
// Builds a 64-bit HET (the BET must exist) from the names of the text (lines), or of the
// archive's "(listfile)" when names is null. Fails, leaving no HET, when a listed name other than
// a special one is not in the classic table, when an insertion fails, or when the names do not
// reach every used hash slot (an archive without a complete "(listfile)" keeps its classic
// entries). On success frees the classic hash entries when asked.
bool BuildHashEntryTable(ArchiveRecord* record, const char* names, size_t length, bool dropHashEntries);

}  // namespace System_ZFile
