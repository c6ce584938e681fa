// The file level of the archive library: finding a name among the open archives (and on disk when
// asked), opening it as a handle, reading it at its position, and whether a name exists or is a
// deletion marker. The byte work is the stream's (the tarvex_read layer for archived files).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/module_registry.h"
#include "foundation/path.h"
#include "foundation/relative_name.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/tarvex_read.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

constexpr uint32_t kErrorBadEntry = 1006;
constexpr uint32_t kErrorOpenFailed = 104;
// Files with none of these bits are stored as they are: compression, encryption and every patch
// bit (a patch file's stored bytes are its patch, its size that of the patched result).
constexpr uint32_t kStoredAsIsBits = 0xFFFF00;

// The module's teardown: the global state (handles, options and their lock) stays for the rest of
// the process, since open files and archives may still hold references into it.
void ShutdownGlobalState() {}

Velmora::Using::StaticModule g_module("Velmora::Tarvex", ShutdownGlobalState,
                                      {"Velmora::Memory", "Velmora::File", "Velmora::ThreadLocalStorage",
                                       "System_Tarvex::IOStackManager"});

// Carried from archive to archive within one search. diskTried stops folder archives from trying
// the bare name on disk again; blockIndex is -1 while nothing is found; path must point to 260
// bytes and receives a disk result.
struct SearchState {
    bool diskTried = false;
    ArchiveRecord* archive = nullptr;
    int64_t blockIndex = -1;
    char* path = nullptr;
};

bool IsFile(const char* path) { return Velmora::File::GetPathType(path) == Velmora::File::KIND_FILE; }

// Null counts as all zero; either way SearchArchive compares no MD5.
bool AllZero(const uint8_t* md5) {
    if (!md5) return true;
    for (int i = 0; i < 16; ++i) {
        if (md5[i]) return false;
    }
    return true;
}

// 1 go on with the tables; 0, 2 or 3 as the search's result.
int CheckFolderArchive(ArchiveRecord* archive, const char* path, bool prefixUsed, uint32_t flags, SearchState* state) {
    if (!archive->container) {
        // Without a prefix the path is the same for each folder archive, so one failed try settles
        // it. A prefix makes a different path, which is still tried.
        if (state->diskTried && !prefixUsed) return 0;
        if (FindFileOnDisk(path, 0x1, state->path)) {
            state->archive = archive;
            return 2;
        }
        if (!prefixUsed) state->diskTried = true;
        return 0;
    }
    // With flag 0x1 a disk file at the prefixed path wins over the archive's tables.
    if (prefixUsed && (flags & 0x1) && IsFile(path)) {
        Velmora::String::Format(state->path, 260, "%s", path);
        return 3;
    }
    return 1;
}

// Looks for the name in one archive: 0 is no match, 1 an archived file, 2 a file below a folder
// archive, 3 a disk file in place of an archived one, 4 a deletion marker. For 1 and 4
// state->archive is the record whose tables matched, which can be the parent.
int SearchArchive(ArchiveRecord* archive, const char* name, uint64_t hetHash, const uint8_t* md5, int64_t storedSize,
                  uint32_t flags, SearchState* state) {
    // Archives with an open count below 1 are passed over unless 0x10 is set, as ZFileFileExists
    // does.
    if (!(flags & 0x10) && archive->openCount < 1) return 0;
    ArchiveRecord* searched = archive;
    // Below a folder archive a name becomes a disk path: only one that stays inside the folder,
    // as Windows resolves it, names a file there.
    if (!archive->container && !Velmora::RelativeName::IsSafe(name, Velmora::RelativeName::Separators::kEither)) return 0;
    if (state->blockIndex < 0) {
        char path[260];
        const bool prefixUsed = !archive->folderPrefix.empty();
        if (prefixUsed) {
            Velmora::String::Format(path, sizeof path, "%s%s", archive->folderPrefix.c_str(), name);
        } else {
            Velmora::String::Format(path, sizeof path, "%s", name);
        }
        const int r = CheckFolderArchive(archive, path, prefixUsed, flags, state);
        if (r != 1) return r;
        if (archive->parentHandle) {
            // The path already carries this archive's prefix, so it can be looked up in the
            // parent's tables as it stands.
            searched = GetArchivePtr(false, archive->parentHandle);
            if (!searched) return 0;
        }
        InitializeTables(searched);
        if (searched->hashEntries.empty() && searched->het && searched->bet) {
            // hetHash was made once from the bare name, so a prefixed path needs a hash of its
            // own.
            state->blockIndex = searched->het->Find(prefixUsed ? HetNameHash(path) : hetHash, *searched->bet);
        } else {
            const int64_t slot = FindHashEntry(searched, path, true);
            state->blockIndex = slot >= 0 ? int64_t(searched->hashEntries[size_t(slot)].blockIndex) : -1;
        }
    }
    if (state->blockIndex < 0) return 0;
    BlockEntry entry;
    // A match can still be refused: no readable block entry, another MD5, no BLOCK_EXISTS, or a
    // stored size other than the one asked for. A negative storedSize accepts any size.
    if (!GetBlockEntry(searched, &entry, uint32_t(state->blockIndex)) || (!AllZero(md5) && std::memcmp(md5, entry.md5, 16)) ||
        !(entry.flags & BLOCK_EXISTS) || (storedSize >= 0 && uint64_t(storedSize) != entry.storedSize)) {
        // Must go back to -1: a kept index would make the next archive skip its own lookup and
        // test its block of the same number.
        state->blockIndex = -1;
        return 0;
    }
    state->archive = searched;
    return (entry.flags & BLOCK_DELETION_MARKER) ? 4 : 1;
}

}  // namespace

bool ResolveInBaseFolder(const char* name, char out[260]) {
    char joined[260];
    CRITICAL_SECTION* lock = ZFileGetGlobalOptionsLock();
    // The base folder is read under the options lock; the full path is then built from the local
    // copy.
    EnterCriticalSection(lock);
    Velmora::Path::Join(joined, sizeof joined, ZFileGetGlobalOptions()->baseFolder, name);
    LeaveCriticalSection(lock);
    return Velmora::File::GetFullPath(joined, out);
}

// Tries the bare file name in the base folder (0x2) first, then the name as given (0x1). With both
// set, "sub\a.txt" is tried as "a.txt" and then as "sub\a.txt", both below the base folder. out
// needs 260 bytes, and after a failure it may hold the last path tried.
bool FindFileOnDisk(const char* name, uint32_t flags, char* out) {
    char local[260];
    char* path = out ? out : local;
    path[0] = '\0';
    if (flags & 0x2) {
        if (ResolveInBaseFolder(Velmora::Path::GetFileName(name), path) && IsFile(path)) return true;
    }
    if (flags & 0x1) {
        if (Velmora::File::GetRootLength(name) > 0) {
            Velmora::String::Format(path, 260, "%s", name);
            if (IsFile(path)) return true;
        } else if (ResolveInBaseFolder(name, path) && IsFile(path)) {
            return true;
        }
    }
    return false;
}

// Looks on disk first when asked, then in the given archive or the open ones, and returns
// SearchArchive's codes. When outArchive comes back non-null, the caller owns a reference and must
// pass it to ReleaseArchive. outPath needs 260 bytes.
int GetFileBlockEntry(const char* name, const uint8_t* expectedMd5, uint64_t handle, uint32_t flags,
                      uint64_t* outHandle, ArchiveRecord** outArchive, int32_t* outBlockIndex, char* outPath,
                      int64_t expectedStoredSize) {
    if (outHandle) *outHandle = 0;
    if (outArchive) *outArchive = nullptr;
    if (outBlockIndex) *outBlockIndex = -1;
    if (!name) name = "";
    ArchiveLock given(handle, false);
    // Handle 0 searches the list of open archives; any other handle has to resolve to an archive.
    if (handle != 0 && !given.Get()) {
        SetArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
        return 0;
    }
    // An archive open for writing stays locked for the whole search, up to the exit below.
    ArchiveRecord* locked = given.Get() && (given.Get()->openFlags & OPEN_WRITABLE) ? given.Get() : nullptr;
    if (locked) EnterCriticalSection(&locked->lock);
    char localPath[260] = {};
    SearchState state;
    state.path = outPath ? outPath : localPath;
    int result = 0;
    uint64_t foundHandle = 0;
    ArchiveRecord* held = nullptr;  // the record found, with a reference of its own
    if (flags & 0x3) {
        state.diskTried = true;
        if (FindFileOnDisk(name, flags, state.path)) result = 3;
    }
    // 0x8 ends the search at the disk.
    if (!(flags & 0x8) && result == 0) {
        const uint64_t hetHash = HetNameHash(name);
        // A handle normally limits the search to its archive; 0x1000 searches the archives after
        // it instead.
        if (handle != 0 && !(flags & 0x1000)) {
            result = SearchArchive(given.Get(), name, hetHash, expectedMd5, expectedStoredSize, flags, &state);
            foundHandle = handle;
            // The record gets a reference of its own so that it outlasts the ArchiveLock it was
            // found through. Result 3 is a disk path and has no archive to keep.
            if (result != 0 && result != 3 && state.archive) AddArchiveRef(held = state.archive);
        } else {
            ZFileArchiveHandle handles[kArchiveHandleSlots];
            const uint32_t count = ZFileGetOpenArchives(handles);
            uint32_t start = 0;
            if (handle != 0) {
                start = count;  // a handle that is not open searches nothing
                for (uint32_t i = 0; i < count; ++i) {
                    // With open handles A, B, C and handle A, start is 1: B and C are searched, A
                    // is not.
                    if (handles[i] == handle) start = i + 1;
                }
            }
            // The first result of any kind ends the loop. A deletion marker (4) does too, so it
            // hides the name in the archives after it.
            for (uint32_t i = start; i < count && result == 0; ++i) {
                ArchiveLock each(handles[i], false);
                if (!each.Get()) continue;
                result = SearchArchive(each.Get(), name, hetHash, expectedMd5, expectedStoredSize, flags, &state);
                if (result != 0) foundHandle = handles[i];
                if (result != 0 && result != 3 && state.archive) AddArchiveRef(held = state.archive);
            }
        }
    }
    if (held) {
        // This is the handle of the archive searched, even when held is its parent.
        if (outHandle) *outHandle = foundHandle;
        // Only an archived file gets a block index; a deletion marker leaves -1.
        if (result == 1 && outBlockIndex) *outBlockIndex = int32_t(state.blockIndex);
        if (outArchive) {
            *outArchive = held;
        } else {
            ReleaseArchive(held);
        }
    }
    if (locked) LeaveCriticalSection(&locked->lock);
    return result;
}

}  // namespace System_ZFile

using System_ZFile::ArchiveRecord;

// Opens by what the search found: 2 and 3 as a disk file, 1 through its block entry, while 0 and 4
// both fail as not found. Returns 1 for an archived file, 2 for a disk file and 0 on failure.
int ZFileOpenFileEx(const char* name, const uint8_t* expectedMd5, ZFileArchiveHandle handle, uint32_t flags,
                    HZFILE* outFile) try {
    if (outFile) *outFile = nullptr;
    if (!name) name = "";
    uint32_t code = System_ZFile::kErrorOpenFailed;
    uint64_t foundHandle = 0;
    ArchiveRecord* found = nullptr;
    int32_t blockIndex = -1;
    char path[260] = {};
    const int r = System_ZFile::GetFileBlockEntry(name, expectedMd5, handle, flags, &foundHandle, &found, &blockIndex,
                                                  path, -1);
    System_Tarvex::IOStreamRef stream;
    int value = 0;
    if (r == 0 || r == 4) {
        code = ZFILE_ERROR_FILE_NOT_FOUND;
    } else if (r == 2 || r == 3) {
        if (System_Tarvex::OpenDiskFile(path, flags, nullptr, &stream)) value = 2;
    } else {
        System_ZFile::BlockEntry entry;
        // A file with none of the kStoredAsIsBits must have equal sizes: 100 bytes stored for a
        // 120-byte file gives kErrorBadEntry.
        if (!System_ZFile::GetBlockEntry(found, &entry, uint32_t(blockIndex)) ||
            !(entry.flags & System_ZFile::BLOCK_EXISTS) ||
            (!(entry.flags & System_ZFile::kStoredAsIsBits) && entry.storedSize != entry.fileSize)) {
            code = System_ZFile::kErrorBadEntry;
        } else if (System_Tarvex::OpenArchivedFile(name, found, foundHandle, entry, uint32_t(blockIndex), flags,
                                                   &stream)) {
            value = 1;
        }
    }
    // The search's reference goes back whether or not a stream was opened; if the release reports
    // failure, so does the open.
    if (found && !System_ZFile::ReleaseArchive(found)) {
        value = 0;
        code = System_ZFile::kErrorOpenFailed;
    }
    if (value != 0) {
        HZFILERecord* record = new (std::nothrow) HZFILERecord();
        if (record) {
            record->stream = std::move(stream);
            *outFile = record;
            return value;
        }
        code = System_ZFile::kErrorOpenFailed;
    }
    // An empty name fails without setting an error.
    if (name[0] != '\0') System_ZFile::SetArchiveError(code, "ZFileOpenFileEx - %s", name);
    return 0;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileOpenFileEx");
    return 0;
}

int ZFileOpenFile(const char* name, uint32_t flags, ZFileArchiveHandle archive, HZFILE* outFile) try {
    static const uint8_t kAnyMd5[16] = {};
    return ZFileOpenFileEx(name, kAnyMd5, archive, flags, outFile);
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileOpenFile");
    return 0;
}

// Reads at the stream's position and moves it on by the bytes read. A failed read is tried again,
// after a repair if one succeeds. If it still fails, 0 bytes are reported and the position stays.
bool ZFileReadFile(HZFILE file, void* buffer, uint32_t count, uint32_t* bytesRead) try {
    if (bytesRead) *bytesRead = 0;
    if (!file || !file->stream) return false;
    const System_Tarvex::IOStreamRef& stream = file->stream;
    const uint64_t position = stream->position;
    const uint64_t size = System_Tarvex::StreamGetSize(stream);
    // High words compared signed, so an unknown size (all ones) counts as the end.
    const bool atEnd = int32_t(position >> 32) > int32_t(size >> 32) ||
                       (int32_t(position >> 32) == int32_t(size >> 32) && uint32_t(position) >= uint32_t(size));
    // At the end 0 bytes are read without an error, but only bytesRead can tell the caller so;
    // without it the call returns false.
    if (atEnd) return bytesRead != nullptr;
    uint32_t got = 0;
    bool ok = System_Tarvex::StreamRead(stream, buffer, position, count, &got);
    if (!ok) {
        if (System_ZFile::RepairOpenFile(file)) {
            static const uint32_t kDelays[] = {System_ZFile::kReadRetryDelaysMs[0], System_ZFile::kReadRetryDelaysMs[1],
                                               System_ZFile::kReadRetryDelaysMs[2], System_ZFile::kReadRetryDelaysMs[3],
                                               System_ZFile::kReadRetryDelaysMs[4]};
            // At most five more reads, with a wait and a new repair between them. The last one
            // leaves before the wait, and a failed repair ends the tries.
            for (uint32_t attempt = 0; attempt < 5; ++attempt) {
                ok = System_Tarvex::StreamRead(stream, buffer, position, count, &got);
                if (ok || attempt + 1 == 5) break;
                Sleep(kDelays[attempt]);
                if (!System_ZFile::RepairOpenFile(file)) break;
            }
        } else if (!ZFileGetGlobalOptions()->noExtraRead) {
            // Nothing was repaired, so this is one plain second read, unless the option forbids
            // it.
            ok = System_Tarvex::StreamRead(stream, buffer, position, count, &got);
        }
    }
    if (!ok) got = 0;
    stream->position = position + got;
    if (bytesRead) *bytesRead = got;
    if (!ok) {
        char archiveName[260] = {};
        const char* fileName = System_Tarvex::StreamName(stream);
        if (stream->archive && ZFileGetArchiveName(archiveName, stream->archive->handle)) {
            char message[1024];
            Velmora::String::Format(message, sizeof message, "ZFileReadFile - %s - %s", fileName, archiveName);
            System_ZFile::SetArchiveError(0, message);
        } else {
            System_ZFile::SetArchiveError(0, "ZFileReadFile - %s", fileName);
        }
    }
    return ok;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileReadFile");
    return false;
}

bool ZFileWriteFile(HZFILE file, const void* buffer, uint32_t count) try {
    if (!file || !file->stream) return false;
    const uint64_t position = file->stream->position;
    // The position moves only after a successful write, so a failed one can be repeated at the
    // same place.
    if (!System_Tarvex::StreamWrite(file->stream, buffer, position, count)) return false;
    file->stream->position = position + count;
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileWriteFile");
    return false;
}

int64_t ZFileSetFilePointer(HZFILE file, int64_t position) try {
    // Negative positions become 0. There is no upper check: a position past the end makes the next
    // read find the end.
    if (position < 0) position = 0;
    if (file && file->stream) file->stream->position = uint64_t(position);
    return position;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileSetFilePointer");
    return -1;
}

uint64_t ZFileGetFileSize(HZFILE file) try {
    // A null file gives all ones, the unknown size, not 0.
    return file ? System_Tarvex::StreamGetSize(file->stream) : ~uint64_t(0);
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileGetFileSize");
    return 0;
}

bool ZFileCloseFile(HZFILE file) try {
    if (!file) return true;
    // A file being written is finished by its close: a failure there is the caller's to know.
    const bool closed = file->stream.Release();
    // The record goes even when Release returns false, so the handle is spent either way.
    delete file;
    return closed;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileCloseFile");
    return false;
}

int ZFileFileExists(const char* name, ZFileArchiveHandle handle) try {
    const int r = System_ZFile::GetFileBlockEntry(name, nullptr, handle, 0x10, nullptr, nullptr, nullptr, nullptr, -1);
    // A deletion marker counts as a missing name, so 4 becomes 0; results 1 to 3 pass through.
    return r == 4 ? 0 : r;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileFileExists");
    return 0;
}

bool ZFileIsDeletionMarker(const char* name, uint32_t flags, ZFileArchiveHandle handle) try {
    return System_ZFile::GetFileBlockEntry(name, nullptr, handle, flags, nullptr, nullptr, nullptr, nullptr, -1) == 4;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileIsDeletionMarker");
    return false;
}

bool ZFileGetFileEntry(const char* name, const uint8_t* expectedMd5, ZFileArchiveHandle handle, uint32_t flags,
                       ZFileArchiveHandle* outHandle, ArchiveRecord** outArchive, System_ZFile::BlockEntry* outEntry) try {
    ArchiveRecord* archive = nullptr;
    int32_t blockIndex = -1;
    uint64_t found = 0;
    const int r = System_ZFile::GetFileBlockEntry(name, expectedMd5, handle, flags, &found, &archive, &blockIndex,
                                                  nullptr, -1);
    // Only result 1 has a block entry to give. Results 2 and 4 still bring an archive reference,
    // which has to be released here.
    if (r != 1 || !outEntry || !System_ZFile::GetBlockEntry(archive, outEntry, uint32_t(blockIndex))) {
        if (archive) System_ZFile::ReleaseArchive(archive);
        if (outHandle) *outHandle = 0;
        if (outArchive) *outArchive = nullptr;
        return false;
    }
    if (outHandle) *outHandle = found;
    // With outArchive given, the reference passes to the caller.
    if (outArchive) {
        *outArchive = archive;
    } else {
        System_ZFile::ReleaseArchive(archive);
    }
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileGetFileEntry");
    return false;
}

bool ZFileReadWholeFile(const char* name, void** buffer, ZFileArchiveHandle handle, uint32_t* size,
                        uint32_t extraBytes) try {
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!buffer) return false;
    HZFILE file = nullptr;
    // Flags 0 keep the search off the disk, apart from folder archives.
    if (ZFileOpenFile(name, 0, handle, &file) == 0) return false;
    const uint64_t fileSize = ZFileGetFileSize(file);
    // Content and extra bytes together must fit in 32 bits: with extraBytes 1 the largest file is
    // 0xFFFFFFFE bytes. An unknown size of all ones is refused too.
    if (fileSize > 0xFFFFFFFFull - extraBytes) {
        ZFileCloseFile(file);
        System_ZFile::SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileReadWholeFile - %s", name);
        return false;
    }
    const uint32_t n = uint32_t(fileSize);
    uint8_t* data = static_cast<uint8_t*>(Velmora::Memory::AllocateEx(size_t(n) + extraBytes, Velmora::Memory::FLAG_ZERO,
                                                                      "ZFileReadWholeFile", __FILE__, __LINE__));
    if (!data) {
        ZFileCloseFile(file);
        return false;
    }
    uint32_t got = 0;
    // Less than the whole file counts as failure, and the buffer is freed. An empty file skips the
    // read.
    if (n != 0 && (!ZFileReadFile(file, data, n, &got) || got != n)) {
        Velmora::Memory::FreeEx(data, 0, nullptr);
        ZFileCloseFile(file);
        return false;
    }
    // The extra bytes are zero and not counted in size: a 5-byte text read with extraBytes 1 fills
    // 6 bytes, is terminated, and reports size 5.
    std::memset(data + n, 0, extraBytes);
    ZFileCloseFile(file);
    *buffer = data;
    if (size) *size = n;
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileReadWholeFile");
    return false;
}
