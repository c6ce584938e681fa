// The file level's own steps, for the rest of the library and its tests.
#pragma once

#include <cstdint>

#include "legacy/archive/archive_record.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

// Joins the name to the base folder and makes it a full path (260 bytes).
bool ResolveInBaseFolder(const char* name, char out[260]);
// Disk lookup of the file level: flag 0x2 the name's file-name part below the base folder, flag
// 0x1 the name itself when it has a root, else below the base folder. out (may be null, else 260
// bytes) holds the last candidate.
bool FindFileOnDisk(const char* name, uint32_t flags, char* out);
// The lookup of the file level: 0 not found, 1 in an archive, 2 on disk below a folder archive,
// 3 on disk, 4 a deletion marker. The out archive (may be null) carries a reference the caller
// gives back with ReleaseArchive. A negative expected stored size matches any.
int GetFileBlockEntry(const char* name, const uint8_t* expectedMd5, uint64_t handle, uint32_t flags,
                      uint64_t* outHandle, ArchiveRecord** outArchive, int32_t* outBlockIndex, char* outPath,
                      int64_t expectedStoredSize);

// The repair of an open file whose read failed; true when it was repaired and may be read again.
bool RepairOpenFile(HZFILE file);
// One line of the repair log, printf style (the caller ends it with "\n").
void WriteRepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The waits between the repaired reads of ZFileReadFile (Sleep).
constexpr uint32_t kReadRetryDelaysMs[5] = {100, 200, 500, 1000, 1000};

}  // namespace System_ZFile

// A copy of the block entry of a name found in an archive (result 1 of the lookup only); the out
// archive (may be null) carries a reference.
bool ZFileGetFileEntry(const char* name, const uint8_t* expectedMd5, ZFileArchiveHandle handle, uint32_t flags,
                       ZFileArchiveHandle* outHandle, System_ZFile::ArchiveRecord** outArchive,
                       System_ZFile::BlockEntry* outEntry);
