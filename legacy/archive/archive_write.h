// The write side of an archive: its space accounting (where appended data goes, what is promised
// to files being created, which regions of removed files are free), the creation and removal of
// files, and the close hook that writes "(listfile)", "(attributes)", the tables and the header
// back, guarded by a write-cache backup of the header and the tail.
//
// Every space position is relative to the archive start, also for an archive that lies further
// inside its container; only the backup file speaks in container positions.
#pragma once

#include <cstdint>

#include "legacy/archive/archive_record.h"

namespace System_ZFile {

// ---- space accounting (all under the record's spaceLock) ----

// Computes the end of data and the free-space map once, the first time the archive is written.
void InitializeSpace(ArchiveRecord* record, uint32_t headerSize);
// Promises size data bytes to a file being created; false when the archive cannot grow by that.
bool ReserveSpace(ArchiveRecord* record, uint64_t size);
// A region for size bytes (data bytes unless physical): from the free map when asked, else at the
// end of data. Returns its position.
uint64_t AllocateSpace(ArchiveRecord* record, uint64_t size, bool useFreeMap, bool physical);
// A region that ends at the end of data moves the end with it.
void ResizeRegion(ArchiveRecord* record, uint64_t position, uint64_t oldSize, uint64_t newSize, bool physical);
// The sector writer's end of one append: moves the end of data past the file, settles its
// reservation and leaves the space lock the writer entered when it began.
void FinishAppend(ArchiveRecord* record, uint64_t storedSize, uint64_t fileSize);
void RebuildFreeSpaceMap(ArchiveRecord* record);
// How many more bytes the archive's format takes; negative when it is already over.
int64_t GetAvailableSpace(ArchiveRecord* record);

// ---- creation and removal ----

// Opens the archive for writing once: backup, space, name list, special files removed, header
// magic wiped, close hook set. False without the writable open flag.
bool OpenArchiveForWriting(ArchiveRecord* record);
bool RemoveFileEntry(ArchiveRecord* record, const char* name);
// Puts the name in a free hash slot (growing the table when none is left) and appends a copy of
// the entry to the block entries.
bool InsertHashEntry(ArchiveRecord* record, const char* name, const BlockEntry& entry, uint32_t blockIndex);

// ---- the write path ----

bool WriteArchiveChanges(ArchiveRecord* record);
void CompactBlockTable(ArchiveRecord* record);
uint32_t ChooseHashTableSize(const ArchiveRecord* record);
bool RehashHashTable(ArchiveRecord* record, uint32_t size);
// out64: some block position needs more than 32 bits.
bool WriteBlockTable(ArchiveRecord* record, bool* needsHighPositions);

bool CreateWriteCacheBackup(ArchiveRecord* record);
// The tail from the first special file to the archive end fits a backup.
bool BackupTailFits(ArchiveRecord* record);
void DeleteWriteCacheBackup(const char* containerPath);
// Replays the backup of the container file at the path, before the container is opened (so that
// also an archive opened for reading only is put back); a backup of the wrong size or MD5 is
// deleted unapplied, one that could not be written back stays. True when it was applied.
bool RestoreWriteCacheBackupFile(const char* containerPath);
// The backup of a container: its path + ".writeCacheBackup".
constexpr const char* kWriteCacheBackupSuffix = ".writeCacheBackup";

// Room kept free below the format's size limit, and the in-memory cost counted per entry.
constexpr int64_t kSpaceHeadroom = 65536;
constexpr int64_t kSpacePerName = 262;
constexpr int64_t kSpacePerHashSlot = 16;
constexpr int64_t kSpacePerBlock = 58;
// Hash table sizes: the smallest growth, and the size from which growing is warned about.
constexpr uint32_t kMinimumGrownHashTable = 65536;
constexpr uint32_t kLargeHashTable = 1048576;

}  // namespace System_ZFile
