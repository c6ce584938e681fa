// Creating and removing files in a writable archive, and the close hook that writes it back.
//
// The first change opens the archive for writing: a write-cache backup of the header and of the
// tail from the first special file on is made, the special files are removed and the header's
// magic is wiped, so that a write that never completes leaves no archive that looks valid; the
// next open of the container replays the backup.
#include "legacy/archive/archive_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/relative_name.h"
#include "foundation/string.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_format.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/name_list.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/compression/compression.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/tarvex_write.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

// Every file made through ZFileCreateFileEx starts with these block flags, with the caller's
// ZFILE_CREATE_PATCH bit added when it is given.
constexpr uint32_t kCreatedFileFlags = 0x04000200u;
constexpr uint32_t kErrorFileInvalid = 1006;
constexpr uint32_t kErrorPackedTablesOnly = 50;  // the archive is of a form this path does not write
constexpr uint64_t kWriteScanChunk = 65536;      // bytes read at a time looking behind the archive
// A bit in openFlags that lets ZFileDeleteFile take an entry out of the tables even when
// OpenArchiveForWriting has refused the archive.
constexpr uint32_t kOpenAllowRemoval = 0x10000;
// Size of the fixed head of a backup: position1 at 0 (64 bits), length1 at 8 (32 bits), position2
// at 16 (64 bits), length2 at 24 (32 bits). The gaps at 12 and 28 stay zero.
constexpr uint32_t kBackupHeadSize = 32;

void Message(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

bool HasLineBreak(const char* name) { return std::strchr(name, '\r') || std::strchr(name, '\n'); }

// Cuts at 259 characters and always ends the text. The callers pass names that PrefixedName has
// already held to 259 characters, so nothing is cut there. Lookups and inserts both use this form,
// so "a/b" and "a\b" are one file.
void WithBackslashes(const char* name, char out[260]) {
    size_t i = 0;
    for (; name[i] && i + 1 < 260; ++i) out[i] = name[i] == '/' ? '\\' : name[i];
    out[i] = '\0';
}

// The container's own path, when it is a file on disk.
bool ContainerPath(const System_Tarvex::IOStreamRef& container, char out[260]) {
    const Velmora::File::StreamRecord* file = System_Tarvex::StreamOsFile(container);
    if (!file || !file->path[0]) return false;
    Velmora::String::Copy(out, file->path, 260);
    return true;
}

void BackupPath(const char* containerPath, char out[300]) {
    std::snprintf(out, 300, "%s%s", containerPath, kWriteCacheBackupSuffix);
}

// ---- container I/O in container positions (the container stream adds the archive offset) ----

bool ContainerRead(ArchiveRecord* record, uint64_t position, void* out, uint32_t size) {
    // The caller gives a position counted from the start of the container, and the offset is taken
    // off because the stream adds it again. A short read counts as a failure.
    uint32_t got = 0;
    return System_Tarvex::StreamRead(record->container, out, position - record->archiveOffset, size, &got) &&
           got == size;
}

// Unlike ContainerRead, this takes a position counted from the start of the archive: 0 is the
// archive's header, wherever the archive lies in its container. AllocateSpace results are passed
// here unchanged.
bool WriteAtArchive(ArchiveRecord* record, uint64_t position, const void* data, uint32_t size) {
    return System_Tarvex::StreamWrite(record->container, data, position, size);
}

}  // namespace

// Where the backed-up tail starts, in the container: at the first special file, or where the
// data of the files ends when that comes first (the tables lie behind it, and new files are
// written over them).
static uint64_t BackupTailStart(ArchiveRecord* record) {
    // All ones in endOfData means that the end of the data is not known, so it must not take part
    // in the minimum.
    uint64_t start = uint64_t(GetFirstSpecialFileOffset(record));
    if (record->endOfData != ~uint64_t(0)) start = std::min(start, record->endOfData);
    // The offset from the first special file may be huge, for instance a negative value turned
    // unsigned. Capping it at INT64_MAX keeps the sum from wrapping, and archiveEnd then wins,
    // which gives an empty tail instead of a wrong start.
    return std::min(record->archiveEnd, record->archiveOffset + std::min<uint64_t>(start, INT64_MAX));
}

// Says whether head, header, tail and digest together stay within 32 bits. It reserves
// kHeaderSizeV3 for the header, whatever the archive's own version needs, so the answer does not
// depend on the format version.
bool BackupTailFits(ArchiveRecord* record) {
    const uint64_t position2 = BackupTailStart(record);
    const uint64_t tail = record->archiveEnd > position2 ? record->archiveEnd - position2 : 0;
    // The backup keeps the tail's length in 32 bits, and is read whole.
    return tail <= 0xFFFFFFFFull - kHeaderSizeV3 - kBackupHeadSize - 16;
}

// ---- the backup ----

bool CreateWriteCacheBackup(ArchiveRecord* record) {
    // A set close hook means that the header's magic is already wiped and the special files are
    // gone, so a backup taken now would preserve the damaged state.
    if (!record->container || record->closeHook || !(record->openFlags & OPEN_WRITABLE)) return false;
    char containerPath[260];
    if (!ContainerPath(record->container, containerPath)) return false;
    char path[300];
    BackupPath(containerPath, path);
    const uint64_t position1 = record->archiveOffset;
    const uint32_t length1 = WrittenHeaderSize(record->header.formatVersion);
    const uint64_t position2 = BackupTailStart(record);
    const uint64_t tail = record->archiveEnd > position2 ? record->archiveEnd - position2 : 0;
    if (!BackupTailFits(record)) return false;
    const uint32_t length2 = uint32_t(tail);
    // The 16 bytes at the end hold the digest. They also keep the index of the tail's first byte
    // inside the vector when the tail is empty.
    std::vector<uint8_t> bytes(kBackupHeadSize + size_t(length1) + length2 + 16, 0);
    // Both positions are counted from the start of the container, not of the archive, because the
    // restore writes straight into the container's file without the stream that adds the offset.
    LittleEndian::Put64(&bytes[0], position1);
    LittleEndian::Put32(&bytes[8], length1);
    LittleEndian::Put64(&bytes[16], position2);
    LittleEndian::Put32(&bytes[24], length2);
    bool ok = ContainerRead(record, position1, &bytes[kBackupHeadSize], length1) &&
              ContainerRead(record, position2, &bytes[kBackupHeadSize + length1], length2);
    Velmora::Hash::MD5(&bytes[bytes.size() - 16], bytes.data(), uint32_t(bytes.size() - 16));
    Velmora::File::StreamRecord* file = nullptr;
    if (ok) {
        ok = Velmora::File::Open(path, &file,
                                 Velmora::File::MODE_READ | Velmora::File::MODE_WRITE | Velmora::File::MODE_CREATE);
    }
    if (ok) {
        ok = Velmora::File::WriteAt(file, 0, bytes.data(), uint32_t(bytes.size()));
        // Close comes first in the expression so that the file is closed even after a failed
        // write. Its own failure counts too, as buffered bytes may be lost there.
        ok = Velmora::File::Close(file) && ok;
    }
    // A partial backup must not stay behind, and the delete also covers the case where reading the
    // archive failed before the backup was opened.
    if (!ok) Velmora::File::Delete(path);
    return ok;
}

// For a container that is already open. It gives false for a null stream and for one that is not
// backed by a file with a path, since there is no place to look for a backup.
bool RestoreWriteCacheBackup(const System_Tarvex::IOStreamRef& container) {
    char containerPath[260];
    return container && ContainerPath(container, containerPath) && RestoreWriteCacheBackupFile(containerPath);
}

// Checks the backup's length and digest before it touches the container, then writes the saved
// bytes back and cuts the file to its old end. True means that all of this succeeded; a missing
// backup gives false, like a failed restore.
bool RestoreWriteCacheBackupFile(const char* containerPath) {
    char path[300];
    BackupPath(containerPath, path);
    if (Velmora::File::GetPathType(path) != Velmora::File::KIND_FILE) return false;
    bool restored = false;
    bool valid = false;
    Velmora::File::StreamRecord* file = nullptr;
    if (Velmora::File::Open(path, &file, Velmora::File::MODE_READ | Velmora::File::MODE_SHARE_READ)) {
        uint8_t head[kBackupHeadSize];
        const Velmora::File::FileInfo* info = Velmora::File::GetFileInfoPtr(file);
        if (info && Velmora::File::ReadAt(file, 0, head, sizeof head)) {
            const uint64_t position1 = LittleEndian::Get64(&head[0]);
            const uint32_t length1 = LittleEndian::Get32(&head[8]);
            const uint64_t position2 = LittleEndian::Get64(&head[16]);
            const uint32_t length2 = LittleEndian::Get32(&head[24]);
            // The sum is made in 64 bits, so two large lengths from a damaged head cannot wrap
            // round to a small size that happens to match the file.
            const uint64_t expected = uint64_t(kBackupHeadSize) + length1 + length2 + 16;
            std::vector<uint8_t> bytes;
            if (info->size == expected && expected <= 0xFFFFFFFFull) {
                bytes.resize(size_t(expected));
                if (Velmora::File::ReadAt(file, 0, bytes.data(), uint32_t(expected))) {
                    uint8_t md5[16];
                    Velmora::Hash::MD5(md5, bytes.data(), uint32_t(expected - 16));
                    valid = std::memcmp(md5, &bytes[size_t(expected - 16)], 16) == 0;
                }
            }
            // The container may be open for reading only: the bytes go back through a writing
            // open of its file.
            Velmora::File::StreamRecord* target = nullptr;
            if (valid && Velmora::File::Open(containerPath, &target,
                                             Velmora::File::MODE_READ | Velmora::File::MODE_WRITE |
                                                 Velmora::File::MODE_SHARE_READ | Velmora::File::MODE_SHARE_WRITE)) {
                // The tail goes back before the header. As the header carries the magic, a restore
                // that stops halfway leaves the archive still marked as incomplete, and the backup
                // can be applied again.
                restored = Velmora::File::WriteAt(target, int64_t(position2), &bytes[kBackupHeadSize + length1], length2) &&
                           Velmora::File::WriteAt(target, int64_t(position1), &bytes[kBackupHeadSize], length1) &&
                           Velmora::File::SetSize(target, int64_t(position2 + length2));
                // The target is closed whether or not the writes went well, and a failing close
                // turns the restore into a failure, which keeps the backup.
                restored = Velmora::File::Close(target) && restored;
            }
        }
        Velmora::File::Close(file);
    }
    // A backup that could not be applied although it is whole stays for the next open: deleting
    // it would lose the only copy of the archive's header and tail.
    if (restored || !valid) Velmora::File::Delete(path);
    return restored;
}

// WriteArchiveChanges does not call this. As long as a whole backup lies beside the container, a
// restore puts the old header and tail back, even over a write that has finished. A null or empty
// path does nothing.
void DeleteWriteCacheBackup(const char* containerPath) {
    if (!containerPath || !containerPath[0]) return;
    char path[300];
    BackupPath(containerPath, path);
    if (Velmora::File::GetPathType(path) == Velmora::File::KIND_FILE) Velmora::File::Delete(path);
}

// ---- creation and removal ----

bool InsertHashEntry(ArchiveRecord* record, const char* name, const BlockEntry& entry, uint32_t blockIndex) {
    // Finds the first free slot from the name's home slot on, wrapping at the end; -1 when the
    // table is empty or full. The mask n - 1 works only because the size is a power of two. With 8
    // slots and home slot 7, the search goes 7, 0, 1 and so on.
    auto probe = [&]() -> int64_t {
        const size_t n = record->hashEntries.size();
        if (n == 0) return -1;
        uint32_t i = HashString(name, HASH_HOME_SLOT) & uint32_t(n - 1);
        for (size_t steps = 0; steps < n; ++steps) {
            // Values from kHashSlotDeleted up mean a free slot, deleted or never used, so a
            // removed file's slot is taken again.
            if (record->hashEntries[i].blockIndex >= kHashSlotDeleted) return i;
            i = (i + 1) & uint32_t(n - 1);
        }
        return -1;
    };
    int64_t slot = probe();
    if (slot < 0) {
        // The table grows only when no slot is free: 1024 full slots become 2048, and an empty
        // table starts at kMinimumGrownHashTable.
        const uint32_t grown = std::max<uint32_t>(uint32_t(record->hashEntries.size()) * 2, kMinimumGrownHashTable);
        if (grown >= kLargeHashTable) Message("ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        // A rehash moves every entry and changes the mask, so the slot has to be searched again.
        // The new name need not be in the name list for this, because its entry is not in the
        // table yet.
        if (!RehashHashTable(record, grown) || (slot = probe()) < 0) {
            Message("ZFileCreateFile: unable to insert an entry into the hash table!\n");
            return false;
        }
    }
    HashEntry& h = record->hashEntries[size_t(slot)];
    h.hashA = HashString(name, HASH_NAME_A);
    h.hashB = HashString(name, HASH_NAME_B);
    // The locale and platform come from the record's current settings, not from the caller.
    // WriteArchiveChanges clears both before it creates the special files.
    h.locale = record->currentLocale;
    h.platform = record->currentPlatform;
    h.reserved = 0;
    h.blockIndex = blockIndex;
    const BlockEntry copy = entry;  // the entry may live in the vector that grows
    record->blockEntries.push_back(copy);
    return true;
}

// Takes a file out of the name list, the hash table and the used space, but leaves its block entry
// in place so that the indices in other hash slots stay right. CompactBlockTable renumbers later.
// False means that there was no such file.
bool RemoveFileEntry(ArchiveRecord* record, const char* name) {
    const int64_t slot = FindHashEntry(record, name, true);
    if (slot < 0) return false;
    std::vector<HashEntry>& hashes = record->hashEntries;
    const uint32_t b = hashes[size_t(slot)].blockIndex;
    if (b >= record->blockEntries.size()) return false;
    BlockEntry e = record->blockEntries[b];
    std::vector<NameList::Entry>& names = record->nameList.entries;
    // Walking from the end makes the swap with the last entry correct: the entry moved into the
    // gap has been looked at already. Entries with the same name in different case all go.
    for (size_t i = names.size(); i-- > 0;) {
        if (Velmora::String::CompareI(names[i].name.c_str(), name) == 0) {
            names[i] = names.back();
            names.pop_back();
        }
    }
    e.flags &= ~BLOCK_EXISTS;
    const size_t next = (size_t(slot) + 1) & (hashes.size() - 1);
    // A search stops at an empty slot. The slot may become empty only when the next one is empty
    // as well; otherwise it is marked deleted, so that files stored further along the same chain
    // can still be found.
    hashes[size_t(slot)].blockIndex = hashes[next].blockIndex == kHashSlotEmpty ? kHashSlotEmpty : kHashSlotDeleted;
    ResizeRegion(record, e.position, e.storedSize, 0, false);
    // When the data of the files now ends where this file began, its space has been given back at
    // the end. With sizes of zero the entry is dropped by CompactBlockTable; an entry with a
    // stored size is kept there.
    if (record->endOfData == e.position) {
        e.storedSize = 0;
        e.fileSize = 0;
    }
    record->blockEntries[b] = e;
    return true;
}

// Whether an archive header, or the user-data block that leads to one, begins at a 512-byte
// boundary of the container behind this archive's end: the rewrite would cut the container at the
// archive's end, or write its growth over those bytes, and that archive would be lost.
static bool AnotherArchiveFollows(ArchiveRecord* record) {
    const uint64_t relativeSize = System_Tarvex::StreamGetSize(record->container);
    // All ones means that the size is not known, and then nothing can be scanned.
    if (relativeSize == ~uint64_t(0)) return false;
    // The stream counts its size from the archive's offset, while the scan uses container
    // positions, so the offset is added back.
    const uint64_t size = record->archiveOffset + relativeSize;
    constexpr uint64_t kAlignment = 512;
    static_assert(kWriteScanChunk % kAlignment == 0, "the scan keeps the alignment from chunk to chunk");
    std::vector<uint8_t> chunk;
    // The start is rounded up to the next boundary: an archive end of 1000 gives 1024, and 1024
    // stays 1024. The last chunk may be shorter than the others, and adding its length brings the
    // position to the container's end and stops the loop.
    for (uint64_t at = (record->archiveEnd + kAlignment - 1) / kAlignment * kAlignment; at + 4 <= size;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kWriteScanChunk, size - at));
        chunk.resize(n);
        if (!ContainerRead(record, at, chunk.data(), n)) return true;  // unknown bytes are kept too
        for (uint32_t i = 0; i + 4 <= n; i += kAlignment) {
            const uint32_t magic = LittleEndian::Get32(&chunk[i]);
            if (magic == kHeaderMagic || magic == kUserDataMagic) return true;
        }
        at += n;
    }
    return false;
}

// Prepares an archive for its first change; later calls return true at once because the close hook
// is set. Each refusal comes before the backup and before the first byte is changed, so a refused
// archive stays as it was on disk.
bool OpenArchiveForWriting(ArchiveRecord* record) {
    if (!(record->openFlags & OPEN_WRITABLE)) return false;
    // A folder archive has no container and nothing to prepare. A set close hook is the mark that
    // the preparation has been done.
    if (!record->container || record->closeHook) return true;
    InitializeTables(record);
    // The write path writes the classic tables and builds the packed ones from them: files only
    // the packed tables know would be dropped by the rewrite, so such an archive is not written.
    if (!ClassicTablesNameEveryPackedFile(record)) {
        SetArchiveError(kErrorPackedTablesOnly,
                        "OpenArchiveForWriting - files only the HET and BET tables hold would be lost - %s",
                        record->name);
        return false;
    }
    if (AnotherArchiveFollows(record)) {
        SetArchiveError(kErrorPackedTablesOnly,
                        "OpenArchiveForWriting - another archive follows this one in its file and would be lost - %s",
                        record->name);
        return false;
    }
    InitializeSpace(record, record->header.headerSize);
    // A tail the backup cannot hold could not be restored after an interrupted write: such an
    // archive is not written at all.
    if (!BackupTailFits(record)) {
        Message("*** CreateWriteCacheBackup: archive tail too large for a backup\n");
        return false;
    }
    CreateWriteCacheBackup(record);
    // The names are needed while the listfile is still there, as rehashing depends on them later.
    // This hold on the list is given back at the end of WriteArchiveChanges.
    AcquireNameList(record);
    // A missing special file is no error, so the results are not looked at. Removing all three
    // also lets WriteArchiveChanges create the listfile and the attributes again without meeting
    // an existing name.
    RemoveFileEntry(record, "(attributes)");
    RemoveFileEntry(record, "(signature)");
    RemoveFileEntry(record, "(listfile)");
    static const uint8_t kZero[4] = {};
    // Zeroes the magic at the start of the archive. WriteArchiveHeaderBytes puts it back once the
    // data and tables are written.
    WriteAtArchive(record, 0, kZero, sizeof kZero);
    record->closeHook = WriteArchiveChanges;
    return true;
}

}  // namespace System_ZFile

using namespace System_ZFile;

namespace {

// The archive's folder prefix followed by the name, into out; false when that does not fit, as a
// cut name could be another one.
bool PrefixedName(const ArchiveRecord* record, const char* name, char* out, size_t size) {
    const size_t prefix = record->folderPrefix.size();
    const size_t length = std::strlen(name);
    if (prefix + length >= size) return false;
    std::memcpy(out, record->folderPrefix.data(), prefix);
    std::memcpy(out + prefix, name, length + 1);
    return true;
}

// Sets the error and gives false, so that a caller can return its result directly.
bool RefuseName(const char* name) {
    SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFileEx - ZFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
}

}  // namespace

bool ZFileCreateFile(const char* name, uint32_t size, ZFileArchiveHandle handle, HZFILE* out) try {
    return ZFileCreateFileEx(name, size, 0, handle, out);
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileCreateFile");
    return false;
}

// Creates a file in an archive or, for a folder archive, on disk. The out handle is null on every
// failure. An existing name inside an archive is refused, not replaced, and exceptions become an
// error and a false result.
bool ZFileCreateFileEx(const char* name, uint32_t size, uint32_t flags, ZFileArchiveHandle handle, HZFILE* out) try {
    if (out) *out = nullptr;
    // The listfile is text with one name to a line, so a name with a line break in it would come
    // back as two names.
    if (!name || !out || HasLineBreak(name) || (flags & ~ZFILE_CREATE_PATCH)) return false;
    ArchiveLock lock(handle, true);
    ArchiveRecord* record = lock.Get();
    if (!record) return false;
    char full[260];
    // The prefix belongs to the archive the caller named, so it must be added before the lock
    // moves to the parent, which may have another prefix.
    if (!PrefixedName(record, name, full, sizeof full)) return RefuseName(name);
    if (record->parentHandle) {
        // The lock changes to the parent, so the record has to be fetched again from it; the
        // parent may be gone by then.
        lock.MoveTo(record->parentHandle);
        record = lock.Get();
        if (!record) return false;
    }
    if (!record->container) {
        if (flags) return false;  // a folder archive holds plain disk files only
        // The name becomes a disk path below the folder: one that would leave it (or that
        // Windows would resolve to another name) is refused and nothing is written.
        if (!Velmora::RelativeName::IsSafe(name, Velmora::RelativeName::Separators::kEither)) {
            SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFileEx - ZFILE_ERROR_INVALID_PARAMETER - %s",
                            name);
            return false;
        }
        // The joined path is measured whole: a cut one could name another file.
        char joined[2 * 260 + 2];
        Velmora::Path::Join(joined, sizeof joined, record->name, full);
        char path[260];
        if (std::strlen(joined) >= sizeof path) return RefuseName(name);
        Velmora::String::Copy(path, joined, sizeof path);
        char folder[260];
        Velmora::String::Copy(folder, path, sizeof folder);
        // Both kinds of separator can occur in the path, and the later one ends the folder part. A
        // path with neither has no folder to create.
        char* cut = std::max(std::strrchr(folder, '\\'), std::strrchr(folder, '/'));
        if (cut) {
            *cut = '\0';
            Velmora::File::CreateDirectory(folder, false);
        }
        System_Tarvex::IOStreamRef stream;
        if (!System_Tarvex::CreateDiskFile(path, 0x200, &stream)) return false;
        HZFILERecord* file = new (std::nothrow) HZFILERecord();
        if (!file) return false;
        file->stream = std::move(stream);
        *out = file;
        return true;
    }
    if (!OpenArchiveForWriting(record)) return false;
    char stored[260];
    WithBackslashes(full, stored);
    // This comes after the archive is opened for writing, which has removed the old special files,
    // so a listfile or attributes file can be created here again.
    if (FindHashEntry(record, stored, false) >= 0) return false;
    if (!ReserveSpace(record, size)) return false;
    BlockEntry entry{};
    // The data has no place yet. All ones is used instead of zero, because zero is the position of
    // the archive's own header.
    entry.position = ~uint64_t(0);
    entry.fileSize = size;
    entry.flags = kCreatedFileFlags | flags;
    // InsertHashEntry appends the entry, so its index is the size before the call.
    const uint32_t blockIndex = uint32_t(record->blockEntries.size());
    if (!InsertHashEntry(record, stored, entry, blockIndex)) return false;
    System_Tarvex::IOStreamRef stream;
    if (!System_Tarvex::CreateArchivedFile(stored, record, entry, blockIndex, 0, &stream)) {
        SetArchiveError(kErrorFileInvalid, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    HZFILERecord* file = new (std::nothrow) HZFILERecord();
    if (!file) return false;
    file->stream = std::move(stream);
    *out = file;
    if (!record->listfileNames) record->listfileNames = new ListfileNames();
    const char* copy = AddListfileName(record->listfileNames, stored);
    // RehashHashTable fails for a file whose name is not in this list, so each new file must be
    // entered here. The plain stored name serves when the listfile names hand back no copy.
    record->nameList.entries.push_back({copy ? copy : stored, blockIndex});
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileCreateFileEx");
    return false;
}

// Returns 1 when the file was removed from an archive, 2 when a file on disk was deleted and 0
// when nothing was done.
int ZFileDeleteFile(const char* name, ZFileArchiveHandle handle) try {
    if (handle == 0 || !name) return 0;
    ZFileArchiveHandle foundHandle = 0;
    ArchiveRecord* found = nullptr;
    char path[260] = {};
    const int r = GetFileBlockEntry(name, nullptr, handle, 0, &foundHandle, &found, nullptr, path, -1);
    int result = 0;
    if (r == 1 && found) {
        EnterCriticalSection(&found->lock);
        // The handle is looked up again under the lock, since the archive may have been closed
        // between the search and this point.
        if (ArchiveRecord* record = GetArchivePtr(false, foundHandle)) {
            char full[260];
            char stored[260];
            const bool fits = PrefixedName(record, name, full, sizeof full);  // a cut name is another file's
            if (fits) WithBackslashes(full, stored);
            // With kOpenAllowRemoval the entry is removed even though the archive could not be
            // opened for writing. No close hook has been set in that case, so WriteArchiveChanges
            // is not arranged to store the removal.
            if (fits && (OpenArchiveForWriting(record) || (record->openFlags & kOpenAllowRemoval)) &&
                RemoveFileEntry(record, stored)) {
                result = 1;
            }
        }
        LeaveCriticalSection(&found->lock);
    } else if ((r == 2 || r == 3) && path[0]) {
        if (Velmora::File::Delete(path)) result = 2;
    }
    // The search may hand back an archive with any result, so the release depends on the pointer
    // and not on the result code.
    if (found) ReleaseArchive(found);
    return result;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileDeleteFile");
    return 0;
}

namespace System_ZFile {

// ---- the write path ----

uint32_t ChooseHashTableSize(const ArchiveRecord* record) {
    const uint64_t b = record->blockEntries.size();
    // Keeps tables in this range at 65536 slots. With 60000 blocks the general rule would want
    // 80000 and return 131072.
    if (b >= 32768 && b < 65536) return 65536;
    const uint64_t want = std::max<uint64_t>(4, b * 4 / 3);
    uint64_t size = 4;
    while (size < want) size *= 2;
    return uint32_t(std::min<uint64_t>(size, 0x80000000ull));
}

// Builds a table of the given size, which must be a power of two, and swaps it in only when every
// live entry has been placed. If a live entry's name is unknown or the size is too small, the old
// table stays and the result is false. Deleted slots are not carried over.
bool RehashHashTable(ArchiveRecord* record, uint32_t size) {
    if (size == 0 || (size & (size - 1))) return false;
    const bool complete = AcquireNameList(record);
    (void)complete;
    // A slot keeps two hashes of its name but not the one that gives the home slot, so moving an
    // entry needs the name. This pairs the two stored hashes with the name they came from; the
    // pointer is valid only while the name list does not change.
    struct Triple {
        uint32_t a, b;
        const std::string* name;
    };
    std::vector<Triple> triples;
    triples.reserve(record->nameList.entries.size());
    for (const NameList::Entry& e : record->nameList.entries) {
        triples.push_back({HashString(e.name.c_str(), HASH_NAME_A), HashString(e.name.c_str(), HASH_NAME_B), &e.name});
    }
    auto key = [](const Triple& t) { return uint64_t(t.b) << 32 | t.a; };
    std::sort(triples.begin(), triples.end(), [&](const Triple& x, const Triple& y) { return key(x) < key(y); });
    std::vector<HashEntry> fresh(size);
    for (HashEntry& h : fresh) {
        std::memset(&h, 0xFF, sizeof h);
        h.blockIndex = kHashSlotEmpty;
    }
    bool ok = true;
    for (const HashEntry& old : record->hashEntries) {
        if (old.blockIndex >= kHashSlotDeleted) continue;
        const uint64_t want = uint64_t(old.hashB) << 32 | old.hashA;
        // The names are sorted by both hashes joined into one 64-bit key, so each slot finds its
        // name by binary search instead of a pass over the whole list.
        auto it = std::lower_bound(triples.begin(), triples.end(), want,
                                   [&](const Triple& t, uint64_t k) { return key(t) < k; });
        if (it == triples.end() || key(*it) != want) {
            ok = false;
            break;
        }
        uint32_t i = HashString(it->name->c_str(), HASH_HOME_SLOT) & (size - 1);
        uint32_t steps = 0;
        while (fresh[i].blockIndex < kHashSlotDeleted && steps < size) {
            i = (i + 1) & (size - 1);
            ++steps;
        }
        // After as many steps as there are slots the table is full, and storing here would
        // overwrite a live entry.
        if (steps == size) {
            ok = false;
            break;
        }
        fresh[i] = old;
    }
    if (ok) {
        record->hashEntries = std::move(fresh);
        record->header.hashEntryCount = size;
    }
    ReleaseNameList(record);
    return ok;
}

// Closes the gaps in the block table and renumbers the hash slots and names. It must run before
// the listfile and the attributes are written, since both go by block index. For a kept, a dropped
// and a kept entry the new indices are 0, none and 1.
void CompactBlockTable(ArchiveRecord* record) {
    RebuildFreeSpaceMap(record);
    std::vector<BlockEntry>& blocks = record->blockEntries;
    std::vector<uint32_t> moved(blocks.size(), kHashSlotEmpty);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        // An entry goes only when it has neither the exists flag nor stored bytes. A removed file
        // that still has a stored size keeps its entry.
        if (!(blocks[i].flags & BLOCK_EXISTS) && blocks[i].storedSize == 0) continue;
        moved[i] = kept;
        // The write position is never ahead of the read position, so no entry is overwritten
        // before it has been moved.
        if (kept != i) blocks[kept] = blocks[i];
        ++kept;
    }
    // A slot of a dropped entry stays a deleted slot, so that no probe chain is cut before the
    // rehash.
    for (HashEntry& h : record->hashEntries) {
        if (h.blockIndex < moved.size()) h.blockIndex = moved[h.blockIndex] == kHashSlotEmpty ? kHashSlotDeleted : moved[h.blockIndex];
    }
    for (NameList::Entry& e : record->nameList.entries) {
        // A name whose block is gone gets kHashSlotEmpty, which WriteListfile leaves out.
        if (e.blockIndex < moved.size()) e.blockIndex = moved[e.blockIndex];
    }
    blocks.resize(kept);
    record->freeSpace.clear();
    RebuildFreeSpaceMap(record);
}

namespace {

// Stores a special file through the same calls as any other file, so it gets its hash slot, block
// entry and name in the usual way. The file is closed even when the write failed, and one failed
// step makes the result false.
bool WriteWholeFile(ArchiveRecord* record, const char* name, const void* data, uint32_t size, const char* createFailed,
                    const char* writeFailed, const char* closeFailed) {
    HZFILE file = nullptr;
    if (!ZFileCreateFile(name, size, record->handle, &file)) {
        Message(createFailed);
        return false;
    }
    bool ok = true;
    if (size && !ZFileWriteFile(file, data, size)) {
        Message(writeFailed);
        ok = false;
    }
    if (!ZFileCloseFile(file)) {
        Message(closeFailed);
        ok = false;
    }
    return ok;
}

// The text written is kept: the packed hash table is built from the same names.
bool WriteListfile(ArchiveRecord* record, std::string* text) {
    std::vector<ListedName> names;
    for (const NameList::Entry& e : record->nameList.entries) {
        if (e.blockIndex != kHashSlotEmpty) names.push_back({e.name, e.blockIndex});
    }
    *text = WriteListFile(std::move(names));
    return WriteWholeFile(record, "(listfile)", text->data(), uint32_t(text->size()),
                          "*** WriteArchiveChanges: creating listfile failed\n",
                          "*** WriteArchiveChanges: writing listfile failed\n",
                          "*** WriteArchiveChanges: closing listfile failed\n");
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i]) return false;
    }
    return true;
}

// Writes one row of attributes for each block. The result passed in is returned when all goes well
// or when there is nothing to store, and a failed write gives false.
bool WriteAttributeFile(ArchiveRecord* record, bool result) {
    const uint32_t n = uint32_t(record->blockEntries.size());
    Attributes a;
    // The extra row is for the attributes file itself, which is created only after these rows are
    // filled and becomes block n. With 10 blocks there are 11 rows, and the last one stays zero.
    a.crc32.assign(n + 1, 0);
    a.fileTime.assign(n + 1, 0);
    a.md5.assign(size_t(n + 1) * 16, 0);
    a.deltaFlag.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const BlockEntry& e = record->blockEntries[i];
        a.crc32[i] = e.crc32;
        a.fileTime[i] = e.fileTime;
        std::memcpy(&a.md5[size_t(i) * 16], e.md5, 16);
        a.deltaFlag[i] = e.deltaFlag ? 1 : 0;
        // A kind of attribute is stored only when at least one block has a value for it, so a
        // column of zeros takes no space.
        if (e.crc32) a.flags |= ATTRIBUTE_CRC32;
        if (e.fileTime) a.flags |= ATTRIBUTE_TIME;
        if (!AllZero(e.md5, 16)) a.flags |= ATTRIBUTE_MD5;
        if (e.deltaFlag) a.flags |= ATTRIBUTE_DELTA;
    }
    if (a.flags == 0) return result;
    // The file is exactly as long as the blocks it carries.
    const std::vector<uint8_t> bytes = WriteAttributes(a, n + 1);
    if (!WriteWholeFile(record, "(attributes)", bytes.data(), uint32_t(bytes.size()),
                        "*** WriteAttributeFile: creating attributes file failed\n",
                        "*** WriteAttributeFile: writing attributes file header failed\n",
                        "*** WriteAttributeFile: closing attributes file failed\n")) {
        return false;
    }
    return result;
}

// Compresses a table when the archive stores its tables compressed; the bytes to store.
std::vector<uint8_t> StoredTable(const ArchiveRecord* record, std::vector<uint8_t> plain) {
    if (!record->tablesStoredCompressed || plain.empty()) return plain;
    std::vector<uint8_t> out(plain.size() + 64);
    uint32_t size = uint32_t(out.size());
    uint8_t needsChecksum = 0;
    const uint16_t zlib = System_ZComp::MakeMethod(System_ZComp::TYPE_ZLIB);
    // When compression fails, for instance because the result does not fit, the table is stored as
    // it is.
    if (!System_ZComp::Compress(out.data(), &size, &needsChecksum, plain.data(), uint32_t(plain.size()), 1, &zlib)) {
        return plain;
    }
    out.resize(size);
    return out;
}

// Finds space for a table, scrambles it, writes it and takes its MD5. The digest covers the bytes
// as they lie in the archive, so it must come after compression and scrambling. A key of zero
// leaves the table plain.
bool WriteTable(ArchiveRecord* record, std::vector<uint8_t> stored, uint32_t key, uint64_t* position,
                uint8_t md5[16], const char* failed) {
    *position = AllocateSpace(record, stored.size(), false, true);
    // Only whole 32-bit words are scrambled. Of a compressed table of 1003 bytes, the last 3 stay
    // as they are.
    if (key) EncryptBlock(stored.data(), stored.size() & ~size_t(3), key);
    if (!WriteAtArchive(record, *position, stored.data(), uint32_t(stored.size()))) {
        Message(failed);
        return false;
    }
    Velmora::Hash::MD5(md5, stored.data(), uint32_t(stored.size()));
    return true;
}

bool WriteHashTable(ArchiveRecord* record) {
    std::vector<uint8_t> plain(record->hashEntries.size() * 16);
    for (size_t i = 0; i < record->hashEntries.size(); ++i) {
        const HashEntry& h = record->hashEntries[i];
        uint8_t* p = &plain[16 * i];
        LittleEndian::Put32(p, h.hashA);
        LittleEndian::Put32(p + 4, h.hashB);
        LittleEndian::Put16(p + 8, h.locale);
        p[10] = h.platform;
        p[11] = 0;
        LittleEndian::Put32(p + 12, h.blockIndex);
    }
    std::vector<uint8_t> stored = StoredTable(record, std::move(plain));
    // Taken before the vector is moved into WriteTable, after which its size is no longer known.
    const uint64_t storedSize = stored.size();
    uint64_t position = 0;
    ArchiveHeader& hd = record->header;
    if (!WriteTable(record, std::move(stored), HashTableKey(), &position, hd.hashTableMd5,
                    "*** WriteArchiveChanges: writing hash table failed\n")) {
        return false;
    }
    // The header splits the position into 32 low and 16 high bits: 0x123456789 becomes 0x23456789
    // and 1.
    hd.hashTablePositionLow = uint32_t(position);
    hd.hashTablePositionHigh = uint16_t(position >> 32);
    hd.hashEntryCount = uint32_t(record->hashEntries.size());
    hd.hashTableStoredSize = storedSize;
    return true;
}

// Stores bits 32 to 47 of each block's position, two bytes per block in block order. It runs after
// WriteBlockTable and replaces the archive size set there, so that this table lies inside the
// archive too.
bool WriteHiBlockTable(ArchiveRecord* record) {
    std::vector<uint8_t> plain(record->blockEntries.size() * 2);
    for (size_t i = 0; i < record->blockEntries.size(); ++i) {
        LittleEndian::Put16(&plain[2 * i], uint16_t(record->blockEntries[i].position >> 32));
    }
    uint64_t position = 0;
    ArchiveHeader& hd = record->header;
    const uint64_t size = plain.size();
    if (!WriteTable(record, std::move(plain), 0, &position, hd.highPositionTableMd5,
                    "*** WriteArchiveChanges: writing extended block table failed\n")) {
        return false;
    }
    hd.highPositionTablePosition = position;
    hd.highPositionTableStoredSize = size;
    hd.archiveSize64 = position + size;
    return true;
}

// An HET or BET table: the 12-byte head in the clear, then the payload, compressed when the
// archive stores its tables compressed and scrambled with the table's key; with MD5 pieces their
// digests follow the table.
bool WriteExtendedTable(ArchiveRecord* record, uint32_t signature, const std::vector<uint8_t>& payload, uint32_t key,
                        uint64_t* position, uint64_t* storedSize, uint8_t md5[16], const char* failed) {
    ExtendedTableHeader head;
    head.signature = signature;
    head.payloadSize = uint32_t(payload.size());
    // The payload size in the head was taken before this, so it is the plain size even when the
    // body is compressed.
    std::vector<uint8_t> body = StoredTable(record, payload);
    EncryptBlock(body.data(), body.size() & ~size_t(3), key);
    std::vector<uint8_t> bytes(kExtendedTableHeaderSize);
    WriteExtendedTableHeader(head, bytes.data());
    bytes.insert(bytes.end(), body.begin(), body.end());
    *position = AllocateSpace(record, bytes.size(), false, false);
    *storedSize = bytes.size();
    if (!WriteAtArchive(record, *position, bytes.data(), uint32_t(bytes.size()))) {
        Message(failed);
        return false;
    }
    // The digest covers the clear head and the scrambled body together, as they were written.
    Velmora::Hash::MD5(md5, bytes.data(), uint32_t(bytes.size()));
    return System_Tarvex::AppendMD5Pieces(record->container, *position, bytes.size(), record->header.md5PieceSize);
}

// The packed tables of an archive of version 2 or later, built from the classic entries and the
// names of the listfile just written. A table that cannot be built is left out (its header fields
// stay zero), and without both the archive is read through its classic tables; the classic
// entries stay in use for the rest of the write.
bool WritePackedTables(ArchiveRecord* record, const std::string& listText) {
    // The hash side is built only when the block side could be.
    if (BuildBlockEntryTable(record, false)) BuildHashEntryTable(record, listText.data(), listText.size(), false);
    ArchiveHeader& hd = record->header;
    bool ok = !record->het ||
              WriteExtendedTable(record, kHetSignature, record->het->Save(), HashTableKey(), &hd.hetTablePosition,
                                 &hd.hetTableStoredSize, hd.hetTableMd5,
                                 "*** WriteArchiveChangesNew: writing hash table failed\n");
    ok = ok && (!record->bet ||
                WriteExtendedTable(record, kBetSignature, record->bet->Save(), BlockTableKey(), &hd.betTablePosition,
                                   &hd.betTableStoredSize, hd.betTableMd5,
                                   "*** WriteArchiveChangesNew: writing block table failed\n"));
    // The packed tables are dropped whether or not they were written, so that later steps work
    // from the classic entries.
    delete record->het;
    record->het = nullptr;
    delete record->bet;
    record->bet = nullptr;
    return ok;
}

// Fills the header fields that follow from the record and writes the header at the archive's
// start. The record takes over the same values, so memory and disk agree.
bool WriteArchiveHeaderBytes(ArchiveRecord* record) {
    ArchiveHeader copy = record->header;
    copy.magic = kHeaderMagic;
    copy.headerSize = WrittenHeaderSize(copy.formatVersion);
    copy.archiveSize32 = uint32_t(copy.archiveSize64);
    uint16_t shift = 0;
    // Counts how often 512 must be doubled to reach the sector size. For 4096 the loop sees 4, 2
    // and 1, which gives 3; for 512 it does not run and the shift is 0.
    for (uint32_t v = record->sectorSize >> 10; v; v >>= 1) ++shift;
    copy.sectorSizeShift = shift;
    uint8_t bytes[kHeaderSizeV3];
    const uint32_t n = WriteArchiveHeader(&copy, bytes);
    record->header = copy;
    return WriteAtArchive(record, 0, bytes, n);
}

}  // namespace

// Stores the low 32 bits of each position and reports through needsHighPositions whether
// WriteHiBlockTable has to store the rest. A position beyond 32 bits in a format version below 1
// fails before anything is written.
bool WriteBlockTable(ArchiveRecord* record, bool* needsHighPositions) {
    *needsHighPositions = false;
    std::vector<uint8_t> plain(record->blockEntries.size() * 16);
    for (size_t i = 0; i < record->blockEntries.size(); ++i) {
        const BlockEntry& e = record->blockEntries[i];
        uint8_t* p = &plain[16 * i];
        LittleEndian::Put32(p, uint32_t(e.position));
        LittleEndian::Put32(p + 4, uint32_t(e.storedSize));
        LittleEndian::Put32(p + 8, uint32_t(e.fileSize));
        LittleEndian::Put32(p + 12, e.flags);
        if (e.position > 0xFFFFFFFFull) *needsHighPositions = true;
    }
    if (*needsHighPositions && record->header.formatVersion < 1) {
        Message("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    std::vector<uint8_t> stored = StoredTable(record, std::move(plain));
    const uint64_t storedSize = stored.size();
    uint64_t position = 0;
    ArchiveHeader& hd = record->header;
    if (!WriteTable(record, std::move(stored), BlockTableKey(), &position, hd.blockTableMd5,
                    "*** WriteArchiveChanges: writing block table failed\n")) {
        return false;
    }
    hd.blockTablePositionLow = uint32_t(position);
    hd.blockTablePositionHigh = uint16_t(position >> 32);
    hd.blockEntryCount = uint32_t(record->blockEntries.size());
    hd.blockTableStoredSize = storedSize;
    // The archive ends behind this table unless the high positions follow, so the hash table and
    // the packed tables have to be written before it.
    hd.archiveSize64 = position + storedSize;
    return true;
}

// The close hook set by OpenArchiveForWriting. The order matters: compacting fixes the block
// indices, the special files add their own entries, the rehash then sizes the table for all of
// them, the tables follow, and the header comes last because it names their positions and restores
// the magic.
bool WriteArchiveChanges(ArchiveRecord* record) {
    // Marked as failed from the start and cleared only at the end, so leaving early, even by an
    // exception, keeps the mark.
    record->writeFailed = 1;
    // InsertHashEntry stamps these on each new slot, and the special files must not get the locale
    // or platform that was last in use.
    record->currentLocale = 0;
    record->currentPlatform = 0;
    record->newFileAttributeKinds = ATTRIBUTE_CRC32;
    CompactBlockTable(record);
    std::string listText;
    bool ok = WriteListfile(record, &listText);
    if (ok) ok = WriteAttributeFile(record, ok);
    // Done after both special files exist, so their entries count for the size. It also clears the
    // slots that removals left marked as deleted.
    if (ok && !RehashHashTable(record, ChooseHashTableSize(record))) {
        Message("*** WriteArchiveChanges: rehashing the hash table failed\n");
        ok = false;
    }
    // Tables of an earlier write are left behind; only those written now are named in the header.
    ArchiveHeader& hd = record->header;
    hd.hetTablePosition = hd.betTablePosition = 0;
    hd.hetTableStoredSize = hd.betTableStoredSize = 0;
    std::memset(hd.hetTableMd5, 0, 16);
    std::memset(hd.betTableMd5, 0, 16);
    hd.highPositionTablePosition = 0;
    hd.highPositionTableStoredSize = 0;
    std::memset(hd.highPositionTableMd5, 0, 16);
    if (ok && hd.formatVersion >= 2 && !listText.empty()) ok = WritePackedTables(record, listText);
    bool high = false;
    if (ok) ok = WriteHashTable(record) && WriteBlockTable(record, &high) && (!high || WriteHiBlockTable(record));
    if (ok && !WriteArchiveHeaderBytes(record)) {
        Message("*** WriteArchiveChanges: writing archive header failed\n");
        ok = false;
    }
    if (ok) {
        // Old tables and data may lie behind the new end, and the cut removes them. It comes after
        // the header, whose size field is used here.
        if (record->truncateOnWrite) ok = System_Tarvex::StreamSetSize(record->container, hd.archiveSize64);
        if (!ok || !System_Tarvex::StreamFlush(record->container)) {
            Message("*** WriteArchiveChanges: flushing archive failed\n");
            ok = false;
        }
    }
    // Gives back the hold taken in OpenArchiveForWriting. A count still above zero means that some
    // other holder has not released the list.
    ReleaseNameList(record);
    if (record->nameList.acquireCount > 0) Message("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    record->writeFailed = ok ? 0 : 1;
    return ok;
}

}  // namespace System_ZFile
