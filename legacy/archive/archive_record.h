// The record of one open archive, and the engine entry points through which the pieces of the
// archive code call one another. The table state is that of the table loader; the handle, locking and open fields are
// those of the archive open.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/md5.h"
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
    OPEN_CACHE = 0x10000,          // a cache archive: the repair may purge bad files from it
    OPEN_REQUIRE_LOCAL = 0x20000,
};

class HashEntryTable;
class BlockEntryTable;
struct ListfileNames;

// The names known for an archive, with their block indexes (0xFFFFFFFF once removed).
struct NameList {
    struct Entry {
        std::string name;
        uint32_t blockIndex;
    };
    std::vector<Entry> entries;
    int32_t acquireCount = 0;
};

struct ArchiveRecord;
typedef bool (*ArchiveCloseHook)(ArchiveRecord* record);

// Where the running checksum of a file read only in part stopped, kept until it is opened again.
struct SavedChecksumState {
    uint32_t blockIndex;
    uint64_t hashedPosition;
    Velmora::Hash::MD5Context md5;
    uint32_t crc32;
};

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
    std::atomic<uint8_t> tablesReady{0};    // set last, once the tables may be read without the lock
    uint8_t tablesReset = 0;
    uint16_t currentLocale = 0;
    uint8_t currentPlatform = 0;
    uint32_t attributeKinds = 0;            // the kinds "(attributes)" had
    NameList nameList;
    ListfileNames* listfileNames = nullptr;
    uint8_t nameListComplete = 0;           // every used table entry has a known name
    void* nameToMd5Map = nullptr;
    ArchiveCloseHook closeHook = nullptr;
    uint32_t openCount = 0;
    std::vector<SavedChecksumState> savedChecksums;  // under the archive's lock
    // Space accounting of an archive opened for writing, in archive-relative physical bytes, under
    // spaceLock: where the next appended region starts (all ones until computed), the bytes
    // promised to files being created, and the free regions (size -> block index).
    uint64_t endOfData = ~uint64_t(0);
    int64_t reservedSpace = 0;
    std::multimap<uint64_t, uint32_t> freeSpace;
    CRITICAL_SECTION spaceLock;
    uint8_t appending = 0;                  // a sectored file is being appended (spaceLock held)
    uint8_t writeFailed = 0;                // the close hook could not write the archive back
};

// Loads the archive's tables once; true when they are ready.
bool InitializeTables(ArchiveRecord* record);
// Replays a write-cache backup left by an interrupted write of the container; false when there
// is none.
bool RestoreWriteCacheBackup(const System_Tarvex::IOStreamRef& container);

// The archive error handler's repairs of the header search: of a candidate header whose MD5
// failed (the region from the candidate's position to the end of the window's bytes, whose first
// bytes are the header), and of a region in which no header was found. True when the bytes were
// repaired.
bool RepairArchiveHeader(ArchiveRecord* record, uint8_t candidate[kHeaderSizeV3], uint64_t position,
                         uint32_t bytes);
bool RepairArchiveRegion(ArchiveRecord* record, uint64_t windowPosition, uint32_t windowBytes);
// The table reader's repair of size bytes at the container position, which must have the MD5.
bool RepairTableData(ArchiveRecord* record, void* buffer, uint64_t position, uint32_t size,
                     const uint8_t expectedMd5[16]);

// The MD5 the archive's name-to-MD5 map holds for a name; false without a map or an entry.
bool FindFileMD5(const void* map, const char* name, uint8_t out[16]);
// Clears the modified mark of the archive's block entry.
void ClearModifiedFlag(ArchiveRecord* record, uint32_t blockIndex);

// ---- handles ----

// The record of an open archive's handle, or null (code 6, or nothing for handle 0). With
// addReference the caller owns one reference and gives it back with ReleaseArchive.
ArchiveRecord* GetArchivePtr(bool addReference, uint64_t handle);
// Gives back one reference; the last one destroys the archive. False only when the last
// release's close work failed.
bool ReleaseArchive(ArchiveRecord* record);
// Adds one reference to the record's slot.
void AddArchiveRef(ArchiveRecord* record);
// Opens an archive on an open container stream (the record keeps its own reference).
bool OpenArchiveFromStream(const System_Tarvex::IOStreamRef& container, const char* name, uint32_t priority,
                           uint32_t flags, uint64_t* outHandle);
// A folder archive: no container; files are looked up on disk below the folder.
bool OpenFolderArchive(const char* path, uint32_t priority, uint32_t flags, uint64_t* outHandle);
// Set while the calling thread destroys an archive, so that code run from there may still use it.
uint32_t& GetThreadCloseFlag();

// A counted reference to an archive, and in its locking form its critical section too.
class ArchiveLock {
public:
    ArchiveLock(uint64_t handle, bool lock);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    // Moves the guard to another archive: unlock, release, acquire, and lock again if it was.
    void MoveTo(uint64_t handle);
    ArchiveRecord* Get() const { return record_; }

private:
    void Acquire(uint64_t handle);
    void Drop();
    ArchiveRecord* record_ = nullptr;
    bool lock_;
};

// ---- header search ----

// Finds, checks and accepts the archive header of the record's container and finishes the open.
bool s_OpenArchive(ArchiveRecord* record, uint32_t flags, uint64_t* outHandle);
// Checks the header copy in the record against the container size; on success sets the end.
bool ValidateArchiveHeader(ArchiveRecord* record, uint64_t containerSize);
// Fills the derived fields of headers older than version 2.
inline void NormalizeArchiveHeader(ArchiveHeader* header) { DeriveOlderHeaderFields(header); }

// The search's window and step.
constexpr uint32_t kHeaderSearchWindow = 4096;
constexpr uint32_t kMinimumHeaderBytes = 44;
constexpr uint32_t kArchiveHandleSlots = 256;

}  // namespace System_ZFile
