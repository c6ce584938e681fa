// The file API of the legacy archive library: opening archives of the older archive format
// (header magic "TVX" and 0x1A), reading and enumerating the files inside them, and the library's
// process-wide options.
//
// Every call returns a bool (or 0) and leaves the reason of a failure in the calling thread's
// Velmora::File::ErrorRecord with category 4 (the archive category). Archive handles are 64-bit
// values, 0 meaning none.
#pragma once

#include <windows.h>

#include <cstdint>

#include "legacy/tarvex_enumerator.h"

// The handle of an open archive: slot index, open sequence number and priority; 0 is none.
typedef uint64_t ZFileArchiveHandle;

// The handle of a file opened inside an archive (or found on disk by the lookup).
struct HZFILERecord;
typedef HZFILERecord* HZFILE;

// The error category every failure of this library is recorded with.
constexpr uint32_t kZFileErrorCategory = 4;

// Error codes of the archive level.
enum : uint32_t {
    ZFILE_ERROR_FILE_NOT_FOUND = 2,
    ZFILE_ERROR_INVALID_HANDLE = 6,
    ZFILE_ERROR_INVALID_PARAMETER = 87,
    ZFILE_ERROR_NOT_ARCHIVE = 108,
    ZFILE_ERROR_OPEN_FAILED = 2012,
    ZFILE_ERROR_NOT_LOCAL = 2100,
    ZFILE_ERROR_INIT_TABLES = 2200,
    ZFILE_ERROR_OUT_OF_HANDLES = 2201,
};

// Open flags of ZFileOpenArchive and ZFileOpenArchiveFromFile (those the program's callers use;
// legacy/archive/archive_record.h has them all).
enum : uint32_t {
    ZFILE_OPEN_WRITABLE = 0x10,
    ZFILE_OPEN_LOAD_TABLES = 0x800,  // load the archive's tables while opening: unreadable tables fail the open
};

// The library's options, one record per process, built on first use. Change fields only while
// holding ZFileGetGlobalOptionsLock.
struct ZFileGlobalOptions {
    // Relative names are resolved against it: the running executable's folder with a trailing
    // separator, empty when that cannot be obtained.
    char baseFolder[260];
    // When not empty, the last release of an archive appends a report to this file.
    char deleteLogPath[260];
    uint32_t modifiedFileReport;                                            // no component sets it
    void (*modifiedFileReportCallback)(const char* fileName, const char* reportText);  // ditto
    uint8_t skipAttributes;     // "(attributes)" is not read
    uint8_t noExtraRead;        // no further read attempt after a failed read that could not be repaired
    uint8_t noRepair;           // no repair is attempted anywhere; files get the plain error handler
};

// ---- options ----

// The options record (built on first use). Never null.
ZFileGlobalOptions* ZFileGetGlobalOptions();
// The critical section that guards it. Never null.
CRITICAL_SECTION* ZFileGetGlobalOptionsLock();

// ---- archives ----

// Opens the archive at path (a file, or a folder), or at a relative path below the base folder.
// The out handle is 0 first; true with a non-zero handle on success.
bool ZFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, ZFileArchiveHandle* outHandle);
// Opens the archive whose bytes are the file container, already open inside another archive; the
// new archive keeps its own reference, so it stays usable after the container and its archive
// are closed. name is the archive's name (260 bytes).
bool ZFileOpenArchiveFromFile(HZFILE container, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* outHandle);
// Closes an archive; false with code 6 for 0, an unknown handle, or one already being closed.
bool ZFileCloseArchive(ZFileArchiveHandle handle);
// The handles of every open archive, sorted ascending (by priority, then by opening order), into
// out (room for 256); the count. 256 when out is null.
uint32_t ZFileGetOpenArchives(ZFileArchiveHandle* out);
// The archive's name (the path it was opened with) into out (260 bytes).
bool ZFileGetArchiveName(char* out, ZFileArchiveHandle handle);
// The name; for a folder archive its folder prefix, or "name#prefix" when it has both.
bool ZFileGetArchiveDisplayName(char* out, ZFileArchiveHandle handle);
// Reads the file `name` of the archive whole into a buffer of its size plus `extraBytes` zero
// bytes, allocated through Velmora::Memory; the caller frees it with Velmora::Memory::FreeEx.
// size may be null. On failure *buffer is null and nothing is allocated.
bool ZFileReadWholeFile(const char* name, void** buffer, ZFileArchiveHandle handle, uint32_t* size,
                        uint32_t extraBytes);

// ---- files ----

// Opens the file `name` of the archive (handle 0: of every open archive, in search order). 0 on
// failure (out handle none, error set), 1 when opened from an archive, 2 from disk.
int ZFileOpenFile(const char* name, uint32_t flags, ZFileArchiveHandle archive, HZFILE* outFile);
// Closes a file handle; true for a null handle.
bool ZFileCloseFile(HZFILE file);

// ---- enumerators ----

// An enumerator over the archive's names below subPath (may be null), with the enumeration flags
// of legacy/tarvex_enumerator.h. Out is null on failure.
bool ZFileOpenArchiveEnumerator(const char* subPath, uint32_t flags, ZFileArchiveHandle handle,
                                Velmora::Tarvex::Enumerator** outEnumerator);
// Deletes the enumerator (nothing for null); always true.
bool ZFileCloseArchiveEnumerator(Velmora::Tarvex::Enumerator* enumerator);
