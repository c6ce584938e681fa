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

// Lookup flags of the file calls (they share the word with the stream open flags).
enum : uint32_t {
    ZFILE_LOOKUP_DISK_FIRST = 0x1,        // the name on disk first (itself when rooted, else below the base folder)
    ZFILE_LOOKUP_DISK_FILE_NAME = 0x2,    // its file-name part below the base folder first
    ZFILE_LOOKUP_DISK_ONLY = 0x8,         // no archive is searched
    ZFILE_LOOKUP_CLOSED_ARCHIVES = 0x10,  // also archives whose open count is below 1
    ZFILE_LOOKUP_AFTER_HANDLE = 0x1000,   // only the archives after the given one in search order
};

// Opens the file `name` of the archive (handle 0: of every open archive, in search order). 0 on
// failure (out handle none, error set: 2 not found or a deletion marker, 104 open failed, 1006 a
// bad entry, each "ZFileOpenFileEx - <name>"), 1 when opened from an archive, 2 from disk. The
// expected MD5 (16 bytes, all zero: any) rejects an entry whose MD5 differs.
int ZFileOpenFileEx(const char* name, const uint8_t* expectedMd5, ZFileArchiveHandle archive, uint32_t flags,
                    HZFILE* outFile);
int ZFileOpenFile(const char* name, uint32_t flags, ZFileArchiveHandle archive, HZFILE* outFile);
// Reads at the file's position and advances it (also by what a failed read got). At or past the
// end: true with 0 when bytesRead is given, false without.
bool ZFileReadFile(HZFILE file, void* buffer, uint32_t count, uint32_t* bytesRead);
// Writes at the position and advances it.
bool ZFileWriteFile(HZFILE file, const void* buffer, uint32_t count);
// Sets the position (a negative one as 0) and returns it; not checked against the size.
int64_t ZFileSetFilePointer(HZFILE file, int64_t position);
// The file's size; all ones for none.
uint64_t ZFileGetFileSize(HZFILE file);
// Closes a file handle; true for a null handle.
bool ZFileCloseFile(HZFILE file);
// Creates the file `name` of size bytes in an archive opened with ZFILE_OPEN_WRITABLE (or on disk
// below a folder archive) and opens it for writing; the bytes are written in order with
// ZFileWriteFile and the file is finished when it is closed. False for a name with a line break,
// a name that exists with the archive's current locale, or no room left.
bool ZFileCreateFile(const char* name, uint32_t size, ZFileArchiveHandle archive, HZFILE* outFile);
// The block entry flag of a file written as a patch against the file of the same name in an
// archive searched after this one.
constexpr uint32_t ZFILE_CREATE_PATCH = 0x100000;
// ZFileCreateFile with creation flags: 0, or ZFILE_CREATE_PATCH for a patch file, whose size is
// that of the patch bytes written ("PTCH" and "MD5_" chunks in the first write) and whose entry
// describes the patched result once the file is closed. Patch files exist only inside archives;
// any other flag is refused.
bool ZFileCreateFileEx(const char* name, uint32_t size, uint32_t flags, ZFileArchiveHandle archive, HZFILE* outFile);
// Removes the file: 0 nothing was removed, 1 from an archive, 2 deleted from disk.
int ZFileDeleteFile(const char* name, ZFileArchiveHandle archive);
// 0 (also for a deletion marker), or where the name was found (1 archive, 2 folder archive, 3 disk).
int ZFileFileExists(const char* name, ZFileArchiveHandle archive);
// The name's newest entry is a deletion marker.
bool ZFileIsDeletionMarker(const char* name, uint32_t flags, ZFileArchiveHandle archive);

// ---- enumerators ----

// An enumerator over the archive's names below subPath (may be null), with the enumeration flags
// of legacy/tarvex_enumerator.h. Out is null on failure.
bool ZFileOpenArchiveEnumerator(const char* subPath, uint32_t flags, ZFileArchiveHandle handle,
                                Velmora::Tarvex::Enumerator** outEnumerator);
// Deletes the enumerator (nothing for null); always true.
bool ZFileCloseArchiveEnumerator(Velmora::Tarvex::Enumerator* enumerator);
