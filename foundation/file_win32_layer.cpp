// The Win32 layer of the file-system stack: each operation performed with the Win32 file calls.
#include <windows.h>
#include <io.h>

#include <cstring>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/inode_registry.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/string.h"
#include "foundation/sync.h"
#include "foundation/utf.h"
#include "foundation/utf16_string.h"

namespace Velmora::File {
namespace {

constexpr uint32_t kCategoryWin32 = 1;
constexpr uint32_t kCopyBufferLimit = 0xA00000;  // 10 MiB
// Room for the paths the layer copies before use. A longer path fails instead of being cut: a
// cut path names another file, which Delete, Move or Copy would then act on.
constexpr size_t kOpenPathSize = 1023;
constexpr size_t kPathSize = 1024;
constexpr size_t kEnumeratePathSize = 512;

// ---- error helpers ----

void Fail(uint32_t code, DWORD osError) {
    if (ErrorRecord* record = GetErrorRecord()) {
        record->code = code;
        record->osError = osError;
    }
}

// Used where the text is worth keeping: the code goes into the record and the message onto the
// error chain.
void FailWithMessage(uint32_t code, DWORD osError, const char* message) {
    Fail(code, osError);
    SetError(code, message, kCategoryWin32);
}

// A path longer than its buffer: code 8 with ERROR_FILENAME_EXCED_RANGE.
bool FitsOrFail(const char* path, size_t size) {
    // The comparison is strict to leave room for the terminator: with a size of 1024, a path of
    // 1023 bytes passes and one of 1024 fails.
    if (String::Length(path) < size) return true;
    Fail(8, ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// A full disk gets its own code, 11, so callers can tell it from other failures, which share 8.
uint32_t WriteCode(DWORD error) { return (error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_FULL) ? 11 : 8; }

// ---- mappings ----

void MapMode(uint32_t mode, DWORD& access, DWORD& share, DWORD& disposition, DWORD& flags) {
    access = 0;
    if (mode & MODE_READ) access |= GENERIC_READ;
    if (mode & MODE_WRITE) access |= GENERIC_WRITE;
    // Bits 2 and 3 of the mode line up with FILE_SHARE_READ (1) and FILE_SHARE_WRITE (2) once
    // shifted: a mode of 12 gives 3, both. With neither bit the file is opened exclusively.
    share = (mode >> 2) & 3;
    if (mode & MODE_CREATE_NEW) {
        disposition = CREATE_NEW;
    } else if (mode & (MODE_CREATE | MODE_TRUNCATE)) {
        disposition = CREATE_ALWAYS;
    } else if (mode & MODE_OPEN_EXISTING) {
        disposition = OPEN_EXISTING;
    } else {
        disposition = OPEN_ALWAYS;
    }
    flags = FILE_ATTRIBUTE_NORMAL;
    if (mode & MODE_TEMPORARY) flags |= FILE_ATTRIBUTE_TEMPORARY;
    if (mode & MODE_UNBUFFERED) flags |= FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
}

// Returns INVALID_HANDLE_VALUE on failure and leaves the reason to GetLastError, which the caller
// must read before doing anything else.
HANDLE OpenWithMode(const char* path, uint32_t mode) {
    DWORD access, share, disposition, flags;
    MapMode(mode, access, share, disposition, flags);
    String::Utf16String wide(path);
    return CreateFileW(wide, access, share, nullptr, disposition, flags, nullptr);
}

// Everything that is not a directory counts as a plain file, because Win32 drops
// FILE_ATTRIBUTE_NORMAL once another attribute is set. A read-only file thus gives both
// ATTRIBUTE_READ_ONLY and ATTRIBUTE_PLAIN_FILE. Win32 bits without a counterpart here are dropped.
uint32_t AttributesFromWin32(DWORD win32) {
    uint32_t attributes = 0;
    if (win32 & FILE_ATTRIBUTE_READONLY) attributes |= ATTRIBUTE_READ_ONLY;
    if (win32 & FILE_ATTRIBUTE_HIDDEN) attributes |= ATTRIBUTE_HIDDEN;
    if (win32 & FILE_ATTRIBUTE_SYSTEM) attributes |= ATTRIBUTE_SYSTEM;
    if (win32 & FILE_ATTRIBUTE_ARCHIVE) attributes |= ATTRIBUTE_ARCHIVE;
    if (win32 & FILE_ATTRIBUTE_TEMPORARY) attributes |= ATTRIBUTE_TEMPORARY;
    if (!(win32 & FILE_ATTRIBUTE_DIRECTORY) || (win32 & FILE_ATTRIBUTE_NORMAL)) attributes |= ATTRIBUTE_PLAIN_FILE;
    if (win32 & FILE_ATTRIBUTE_DIRECTORY) attributes |= ATTRIBUTE_DIRECTORY;
    return attributes;
}

// A plain file with nothing else set becomes FILE_ATTRIBUTE_NORMAL, which is how MakeWritable
// clears the read-only flag. Passing 0 instead would leave the attributes unchanged.
DWORD AttributesToWin32(uint32_t attributes) {
    DWORD win32 = 0;
    if (attributes & ATTRIBUTE_READ_ONLY) win32 |= FILE_ATTRIBUTE_READONLY;
    if (attributes & ATTRIBUTE_HIDDEN) win32 |= FILE_ATTRIBUTE_HIDDEN;
    if (attributes & ATTRIBUTE_SYSTEM) win32 |= FILE_ATTRIBUTE_SYSTEM;
    if (attributes & ATTRIBUTE_ARCHIVE) win32 |= FILE_ATTRIBUTE_ARCHIVE;
    if (attributes & ATTRIBUTE_TEMPORARY) win32 |= FILE_ATTRIBUTE_TEMPORARY;
    if (attributes & ATTRIBUTE_PLAIN_FILE) win32 |= FILE_ATTRIBUTE_NORMAL;
    if (attributes & ATTRIBUTE_DIRECTORY) win32 |= FILE_ATTRIBUTE_DIRECTORY;
    return win32;
}

uint64_t FileTimeValue(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Any failure to read the attributes, not just a missing path, counts as nothing there.
uint32_t KindOf(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) return KIND_NOTHING;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? KIND_DIRECTORY : KIND_FILE;
}

// Leaves path and allocatedSize alone; the callers set those, since the attribute data holds
// neither.
void FillFromAttributeData(FileInfo& info, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.created = Time::FileTimeToTimestamp(FileTimeValue(data.ftCreationTime));
    info.modified = Time::FileTimeToTimestamp(FileTimeValue(data.ftLastWriteTime));
    info.accessed = Time::FileTimeToTimestamp(FileTimeValue(data.ftLastAccessTime));
    info.attributes = AttributesFromWin32(data.dwFileAttributes);
    info.plainFile = (info.attributes & ATTRIBUTE_PLAIN_FILE) ? 1 : 0;
    info.kind = KindOf(data.dwFileAttributes);
}

// GetCompressedFileSizeW, telling a real failure from a size whose low word is all ones.
bool CompressedSize(const char* path, uint64_t& size) {
    String::Utf16String wide(path);
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(wide, &high);
    // A size of 0x1FFFFFFFF has the same low word as the failure value, so the last error decides
    // between them.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    size = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

// Re-reads an open file's description unless it is valid and the file is not shared for writing.
bool Refresh(StreamRecord* record) {
    // A file shared for writing can be changed through another handle, so its cached description
    // is read again each time.
    if (record->descriptionValid && !(record->mode & MODE_SHARE_WRITE)) return true;
    // Cleared before the first step that can fail and set again after the last, so a half-updated
    // description is not taken as valid.
    record->descriptionValid = 0;
    DWORD high = 0;
    const DWORD low = GetFileSize(record->handle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    // When the second attachment word is set, the size already in the record is kept in place of
    // the one on disk.
    const bool keepSize = record->attachment && record->attachment[1] != 0;
    const uint64_t size = keepSize ? record->info.size : (static_cast<uint64_t>(high) << 32) | low;
    if (!CompressedSize(record->path, record->info.allocatedSize)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    String::Utf16String wide(record->path);
    if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) return false;
    FillFromAttributeData(record->info, data);
    // FillFromAttributeData has just overwritten the size with the one from the path lookup, which
    // can lag behind an open file; the value chosen above is put back.
    record->info.size = size;
    record->info.path = record->path;
    record->descriptionValid = 1;
    return true;
}

// A record can outlive its handle: a failed OpReopen leaves INVALID_HANDLE_VALUE in it, and such a
// stream can still be closed.
bool ValidStream(const StreamRecord* stream) { return stream && stream->handle != INVALID_HANDLE_VALUE; }

// ---- positional I/O: chosen once ----

typedef bool (*PositionalRead)(StreamRecord* stream, Request& request);
typedef bool (*PositionalWrite)(StreamRecord* stream, Request& request);

bool ReadWithOverlapped(StreamRecord* stream, Request& request);
bool WriteWithOverlapped(StreamRecord* stream, Request& request);
bool ReadWithSeek(StreamRecord* stream, Request& request);
bool WriteWithSeek(StreamRecord* stream, Request& request);

// The flag guards the choice of the two function pointers. OpReadAt and OpWriteAt go through it
// before using them, so they are set by the time of the first call.
Thread::OnceFlag g_positionalOnce;
PositionalRead g_positionalRead = nullptr;
PositionalWrite g_positionalWrite = nullptr;
CRITICAL_SECTION g_positionalLock;

// Windows 2000 and later (major version 5) take the offset with the call itself. Otherwise a seek
// and a transfer are paired under a lock, which is initialized in that branch alone because the
// seek versions are its only users.
void SelectPositional(void*) {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    // GetVersionExA rejects a structure whose size field is not filled in.
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version) && version.dwMajorVersion >= 5) {
        g_positionalRead = ReadWithOverlapped;
        g_positionalWrite = WriteWithOverlapped;
    } else {
        InitializeCriticalSection(&g_positionalLock);
        g_positionalRead = ReadWithSeek;
        g_positionalWrite = WriteWithSeek;
    }
}

// The read of Read and of the OVERLAPPED ReadAt (overlapped null: at the file pointer).
bool ReadCommon(StreamRecord* stream, Request& request, OVERLAPPED* overlapped) {
    if (!ValidStream(stream)) {
        char message[1024];
        String::Format(message, sizeof message, "Win32 Execute - %s", stream ? stream->path : "");
        FailWithMessage(8, ERROR_INVALID_HANDLE, message);
        return false;
    }
    // Nothing to transfer is a success, but only for a valid stream, since the handle is checked
    // first.
    if (request.count == 0) return true;
    const uint32_t wanted = request.count;
    DWORD got = 0;
    if (ReadFile(stream->handle, request.buffer, wanted, &got, overlapped)) {
        // A short read is a success; the caller compares the count. Read and ReadAt demand the
        // full amount, while ReadAtEx hands the number back.
        request.count = got;
        return true;
    }
    const DWORD error = GetLastError();
    request.count = got;
    // With an OVERLAPPED, ReadFile reports a read at the end of the file as an error; without one
    // it succeeds with 0 bytes. This branch brings the two together: reading at offset 100 of a
    // 100-byte file returns true with a count of 0, and code 7 tells the caller why.
    if (error == ERROR_HANDLE_EOF) {
        LARGE_INTEGER size;
        // The offset is put together from its two 32-bit halves, or taken from the request when
        // the caller has already moved the file pointer there.
        const int64_t at = overlapped ? static_cast<int64_t>((static_cast<uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                                             overlapped->u.s.Offset)
                                      : request.offset;
        // The size is checked because the end-of-file error alone does not settle it: a position
        // still inside the file falls through to the ordinary failure.
        if (GetFileSizeEx(stream->handle, &size) && at >= size.QuadPart) {
            char message[1024];
            String::Format(message, sizeof message, "Win32 Read - End of File - %s", stream->path);
            FailWithMessage(7, error, message);
            return true;
        }
    }
    char message[1024];
    String::Format(message, sizeof message, "Win32 Read (%d) - %s %u %u", static_cast<int>(error), stream->path,
                   wanted, static_cast<unsigned>(got));
    FailWithMessage(5, error, message);
    return false;
}

bool WriteCommon(StreamRecord* stream, Request& request, OVERLAPPED* overlapped) {
    if (!ValidStream(stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    if (request.count == 0) return true;
    // Invalidated before the write, since even a failed one may have changed the size or time. The
    // next Refresh reads them again.
    stream->descriptionValid = 0;
    DWORD put = 0;
    const BOOL ok = WriteFile(stream->handle, request.buffer, request.count, &put, overlapped);
    // Stored on both outcomes, so WriteAtEx can report a partial write.
    request.count = put;
    if (ok) return true;
    const DWORD error = GetLastError();
    char message[1024];
    String::Format(message, sizeof message, "Win32 Write (%d) - %s", static_cast<int>(error), stream->path);
    FailWithMessage((error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_FULL) ? 11 : 6, error, message);
    return false;
}

// Splits the offset into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1. The event
// handle stays null. MapMode never asks for FILE_FLAG_OVERLAPPED, so the calls finish before they
// return.
OVERLAPPED OverlappedAt(int64_t offset) {
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.u.s.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    overlapped.u.s.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return overlapped;
}

// The structure lives on this stack frame, which is enough because the read has completed by the
// time ReadCommon returns. On such a handle the read also moves the file pointer, so a following
// Read continues after it.
bool ReadWithOverlapped(StreamRecord* stream, Request& request) {
    OVERLAPPED overlapped = OverlappedAt(request.offset);
    return ReadCommon(stream, request, &overlapped);
}

bool WriteWithOverlapped(StreamRecord* stream, Request& request) {
    OVERLAPPED overlapped = OverlappedAt(request.offset);
    return WriteCommon(stream, request, &overlapped);
}

// Seek goes through the current stack from the top, not straight to OpSetPosition. On failure the
// count is zeroed, since nothing was transferred.
bool SeekForFallback(StreamRecord* stream, Request& request) {
    if (Seek(stream, request.offset, 0)) return true;
    request.count = 0;
    Fail(9, GetLastError());
    return false;
}

// The seek and the read share one file pointer, so both run under the lock, which WriteWithSeek
// uses too; otherwise another positional call could move the pointer in between. If the seek
// fails, the && skips the read, which would use the wrong position, and the lock is still
// released.
bool ReadWithSeek(StreamRecord* stream, Request& request) {
    EnterCriticalSection(&g_positionalLock);
    const bool ok = SeekForFallback(stream, request) && ReadCommon(stream, request, nullptr);
    LeaveCriticalSection(&g_positionalLock);
    return ok;
}

bool WriteWithSeek(StreamRecord* stream, Request& request) {
    EnterCriticalSection(&g_positionalLock);
    const bool ok = SeekForFallback(stream, request) && WriteCommon(stream, request, nullptr);
    LeaveCriticalSection(&g_positionalLock);
    return ok;
}

// ---- the operations ----

bool OpGetVolumeInfo(const StackRef&, Request& request) {
    String::Utf16String wide(request.path);
    WCHAR name[MAX_PATH], system[MAX_PATH];
    DWORD serial = 0, component = 0, flags = 0;
    const BOOL ok = GetVolumeInformationW(wide, name, MAX_PATH, &serial, &component, &flags, system, MAX_PATH);
    // Set to 0 on failure as well, so a request does not carry an old answer.
    request.supportsSparse = (ok && (flags & FILE_SUPPORTS_SPARSE_FILES)) ? 1 : 0;
    return ok != FALSE;
}

bool OpSetWorkingDirectory(const StackRef&, Request& request) {
    if (!request.path) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    String::Utf16String wide(request.path);
    return SetCurrentDirectoryW(wide) != FALSE;
}

// The record leaves the open-file registry before its memory is freed, so the registry keeps no
// dangling pointer. A record whose handle was lost in a failed reopen skips CloseHandle but is
// freed all the same.
bool OpClose(const StackRef&, Request& request) {
    StreamRecord* stream = request.stream;
    if (!stream) return true;
    UntrackOpenFile(stream);
    if (stream->handle != INVALID_HANDLE_VALUE) CloseHandle(stream->handle);
    Memory::Free(stream);
    return true;
}

bool OpUnsupported(const StackRef&, Request&) {
    Fail(9, ERROR_NOT_SUPPORTED);
    return false;
}

bool OpGetWorkingDirectory(const StackRef&, Request& request) {
    if (!request.textBuffer || request.textSize < 1) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    WCHAR wide[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, wide);
    // On success the length excludes the terminator, so MAX_PATH characters just fit the buffer of
    // MAX_PATH + 1. When the buffer is too small, the call returns the size it needs, which is
    // larger.
    if (length == 0 || length > MAX_PATH) {
        Fail(8, length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // A partly converted path would name another directory, so the buffer is emptied and the call
    // fails.
    if (String::Utf16ToUtf8Simple(request.textBuffer, request.textSize, wide) != 0) {
        request.textBuffer[0] = '\0';
        Fail(8, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

bool OpEnumerateDirectory(const StackRef&, Request& request) {
    // The two bytes held back are for the separator and the star: a path of 509 bytes grows to 510
    // with the separator and 511 with the star, still within the buffers.
    if (!request.path || !FitsOrFail(request.path, kEnumeratePathSize - 2)) {
        if (!request.path) Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    char pattern[kEnumeratePathSize];
    String::Format(pattern, sizeof pattern, "%s", request.path);
    Path::AddTrailingSeparator(pattern, sizeof pattern, 0);
    char search[kEnumeratePathSize + 1];
    String::Format(search, sizeof search, "%s*", pattern);
    String::Utf16String wide(search);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide, &found);
    if (find == INVALID_HANDLE_VALUE) {
        Fail(8, GetLastError());
        return false;
    }
    bool ok = true;
    do {
        const char16_t* name = found.cFileName;
        // Skips "." and "..", which would send a recursive caller round in circles. In a do-while
        // loop, continue jumps to the condition, so the next entry is still fetched.
        if ((name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0)) continue;
        char utf8[1024];
        // An entry whose name does not fit after conversion is left out, and the enumeration goes
        // on.
        if (String::Utf16ToUtf8Simple(utf8, sizeof utf8, name) != 0) continue;
        // The entry points at the local name buffer, so a callback that wants to keep the name
        // must copy it.
        DirectoryEntry entry{request.path, utf8, request.enumContext,
                             static_cast<uint8_t>((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0),
                             AttributesFromWin32(found.dwFileAttributes)};
        // A callback that returns false ends the walk and makes the whole operation return false.
        // The break, unlike a return, still reaches FindClose.
        if (request.enumCallback && !request.enumCallback(entry)) {
            ok = false;
            break;
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return ok;
}

// A missing path is an answer and not an error: the operation returns true with KIND_NOTHING. It
// returns false only for a path that is too long.
bool OpGetPathKind(const StackRef&, Request& request) {
    request.info->kind = KIND_NOTHING;
    if (!request.path) return true;
    if (!FitsOrFail(request.path, kPathSize)) return false;
    char backslashed[kPathSize];
    Path::CopyWithBackslashes(request.path, backslashed, sizeof backslashed);
    String::Utf16String wide(backslashed);
    request.info->kind = KindOf(GetFileAttributesW(wide));
    return true;
}

bool OpFlush(const StackRef&, Request& request) {
    if (!ValidStream(request.stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    return FlushFileBuffers(request.stream->handle) != FALSE;
}

// A path takes precedence over a stream. The path form fills the structure the request already
// points at, while the stream form redirects the request to the record's own description, which is
// what lets GetFileInfoPtr return a lasting pointer.
bool OpGetFileInfo(const StackRef&, Request& request) {
    if (request.path) {
        String::Utf16String wide(request.path);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
            Fail(8, GetLastError());
            return false;
        }
        FileInfo& info = *request.info;
        // The caller's path string may not outlive the request, so no pointer to it is kept.
        info.path = nullptr;
        FillFromAttributeData(info, data);
        if (!CompressedSize(request.path, info.allocatedSize)) {
            Fail(8, GetLastError());
            return false;
        }
        return true;
    }
    if (request.stream) {
        StreamRecord* stream = request.stream;
        // The result of Refresh is read back through descriptionValid, which is set only when
        // every step succeeded.
        Refresh(stream);
        request.info = &stream->info;
        if (!stream->info.path) stream->info.path = stream->path;
        return stream->descriptionValid != 0;
    }
    Fail(8, ERROR_INVALID_PARAMETER);
    return false;
}

bool OpGetFreeSpace(const StackRef&, Request& request) {
    if (!request.path || !request.path[0]) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    char directory[MAX_PATH];
    Path::Split(request.path, directory, sizeof directory, nullptr, 0);
    // The directory part is queried because the file itself may not exist yet; a path without one
    // is used as it stands.
    String::Utf16String wide(directory[0] ? directory : request.path);
    WCHAR shortName[MAX_PATH];
    const DWORD shortLength = GetShortPathNameW(wide, shortName, MAX_PATH);
    // GetShortPathNameW returns 0 on failure and a length of at least the buffer size when the
    // name does not fit. Both cases fall back to the long form.
    const WCHAR* query = (shortLength > 0 && shortLength < MAX_PATH) ? shortName : wide.Get();
    ULARGE_INTEGER available;
    available.QuadPart = 0;
    if (GetDiskFreeSpaceExW(query, &available, nullptr, nullptr)) {
        request.offset = static_cast<int64_t>(available.QuadPart);
        return true;
    }
    const DWORD error = GetLastError();
    // If the directory cannot be queried, for instance because it does not exist, the root of the
    // same path is tried. A disk-full error is taken as final.
    if (available.QuadPart == 0 && error != ERROR_HANDLE_DISK_FULL && error != ERROR_DISK_FULL) {
        const uint32_t rootLength = GetRootLength(request.path);
        char root[MAX_PATH];
        if (rootLength > 0 && rootLength < sizeof root) {
            // The extra byte is for the terminator: "C:\a\b" has a root length of 3, so 4 bytes
            // hold "C:\".
            String::Copy(root, request.path, rootLength + 1);
            String::Utf16String wideRoot(root);
            if (GetDiskFreeSpaceExW(wideRoot, &available, nullptr, nullptr)) {
                request.offset = static_cast<int64_t>(available.QuadPart);
                return true;
            }
        }
    }
    Fail(8, GetLastError());
    return false;
}

bool OpGetPosition(const StackRef&, Request& request) {
    if (!ValidStream(request.stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    LONG high = 0;
    const DWORD low = SetFilePointer(request.stream->handle, 0, &high, FILE_CURRENT);
    // 0xFFFFFFFF is also a valid low half of a position in a large file, so the last error has to
    // confirm the failure.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        Fail(8, GetLastError());
        return false;
    }
    // The high half goes through uint32_t first so that a negative LONG is not sign-extended.
    request.offset = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    return true;
}

// Gives the number of leading bytes that belong to the root. "C:\x" gives 3, "C:x" gives 2, and a
// relative path, or one with a single leading separator, gives 0. For "\\srv\share\dir" the result
// is 12, which includes the separator after the share; if the path ends within the server or share
// name, the whole length is returned.
uint32_t RootLength(const char* path) {
    if (!path) return 0;
    const size_t length = String::Length(path);
    if (length >= 2 && path[1] == ':') return (length >= 3 && Path::IsSeparator(path[2])) ? 3 : 2;
    if (length >= 2 && Path::IsSeparator(path[0]) && Path::IsSeparator(path[1])) {
        size_t at = 2;
        while (at < length && !Path::IsSeparator(path[at])) ++at;  // the server name
        if (at >= length) return static_cast<uint32_t>(length);
        ++at;
        while (at < length && !Path::IsSeparator(path[at])) ++at;  // the share name
        if (at >= length) return static_cast<uint32_t>(length);
        return static_cast<uint32_t>(at + 1);
    }
    return 0;
}

bool OpGetRootLength(const StackRef&, Request& request) {
    request.offset = RootLength(request.path);
    return true;
}

// The order of the tests also keeps the reads inside the string: each character is looked at only
// after the one before it proved not to be the terminator.
bool OpIsAbsolutePath(const StackRef&, Request& request) {
    const char* p = request.path;
    if (!p) return false;
    if (Path::IsSeparator(p[0]) && Path::IsSeparator(p[1]) && p[2] != '\0') return true;
    const bool letter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
    // "C:\" alone is not absolute: a name must follow.
    return letter && p[1] == ':' && Path::IsSeparator(p[2]) && p[3] != '\0';
}

// False means either writable or unreadable; the second case also records an error.
bool OpIsReadOnly(const StackRef&, Request& request) {
    String::Utf16String wide(request.path);
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Fail(8, GetLastError());
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool OpGetFullPath(const StackRef&, Request& request) {
    if (!request.path || !request.textBuffer || request.textSize < 1) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    request.textBuffer[0] = '\0';
    String::Utf16String wide(request.path);
    WCHAR full[1024];
    if (!_wfullpath(full, wide, 1024)) {
        Fail(8, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The 1023 UTF-16 units that fit in full need at most 3 bytes each, 3069 in all, so there is
    // room for the slash added below.
    char utf8[4 * 1024];
    if (String::Utf16ToUtf8Simple(utf8, sizeof utf8, full) != 0) {
        Fail(8, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    for (char* c = utf8; *c; ++c) {
        if (*c == '\\') *c = '/';
    }
    const size_t given = String::Length(request.path);
    size_t length = String::Length(utf8);
    // A trailing slash in the input is kept in the result, since callers may use it to mark a
    // directory. None is added when one is already there.
    if (given > 0 && request.path[given - 1] == '/' && (length == 0 || utf8[length - 1] != '/')) {
        utf8[length++] = '/';
        utf8[length] = '\0';
    }
    // A full path cut to the caller's buffer would name another file: fail instead.
    if (length >= request.textSize) {
        Fail(8, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(request.textBuffer, utf8, length + 1);
    return true;
}

bool OpCreateDirectory(const StackRef&, Request& request) {
    if (!request.path) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    SECURITY_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (request.secure) {
        String::Utf16String sddl(GetSecureDirectorySddl());
        // The descriptor is allocated by the system and must go back through LocalFree, so the
        // exits after this point release it.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            Fail(8, GetLastError());
            return false;
        }
        attributes.lpSecurityDescriptor = descriptor;
    }
    // Without a descriptor the directory gets the default security, inherited from its parent.
    LPSECURITY_ATTRIBUTES sa = descriptor ? &attributes : nullptr;
    // ERROR_ALREADY_EXISTS counts as success, so a level that another thread or process makes at
    // the same moment does not stop the walk.
    auto createOne = [sa](const char* path) {
        String::Utf16String wide(path);
        return CreateDirectoryW(wide, sa) || GetLastError() == ERROR_ALREADY_EXISTS;
    };
    const size_t length = String::Length(request.path);
    // A private copy is needed because the walk cuts the path at its separators by writing
    // terminators into it.
    char* work = static_cast<char*>(Memory::AllocateEx(length + 2, Memory::FLAG_ZERO, "File::CreateDirectory", __FILE__, __LINE__));
    if (!work) {
        if (descriptor) LocalFree(descriptor);
        Fail(8, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Path::CopyWithBackslashes(request.path, work, length + 1);
    bool ok;
    if (!request.recursive) {
        ok = createOne(work);
    } else {
        // Walk up until something exists, then back down making each level.
        size_t end = String::Length(work);
        while (end > 1 && work[end - 1] == '\\') work[--end] = '\0';
        // Ends the string at cut for the length of one query and then restores the character, so
        // the path is whole again for the next step.
        auto kindOfPrefix = [work](size_t cut) {
            const char saved = work[cut];
            work[cut] = '\0';
            String::Utf16String wide(work);
            const uint32_t kind = KindOf(GetFileAttributesW(wide));
            work[cut] = saved;
            return kind;
        };
        ok = false;
        size_t cut = end;
        bool searching = true;
        // With just the drive present, "C:\a\b" is tried at cut 6, then 4 ("C:\a"), then 2 ("C:"),
        // which exists. The second loop goes on from there and makes "C:\a" and then "C:\a\b".
        while (searching) {
            const uint32_t kind = kindOfPrefix(cut);
            if (kind == KIND_DIRECTORY) {
                ok = true;
                break;
            }
            if (kind == KIND_FILE) {
                // The attribute query succeeded, so there is no useful last error; one is set for
                // the Fail at the end.
                SetLastError(ERROR_PATH_NOT_FOUND);
                break;
            }
            size_t separator = cut;
            while (separator > 0 && work[separator - 1] != '\\') --separator;
            if (separator == 0) {
                // No separator left: an absolute path has no existing root; a relative one starts
                // with its first component.
                if (work[0] != '\0' && work[1] == ':') {
                    SetLastError(ERROR_PATH_NOT_FOUND);
                    break;
                }
                const char keep = work[cut];
                work[cut] = '\0';
                // For "a\b" with nothing there, this makes "a" and leaves cut behind it, so the
                // loop below has only "a\b" to make.
                ok = createOne(work);
                work[cut] = keep;
                break;
            }
            cut = separator - 1;  // at the separator
            if (cut == 0) {       // "\x": the root of the current drive
                ok = true;
                searching = false;
            }
        }
        // Put the separators back one at a time, making each level.
        while (ok && cut < end) {
            size_t next = cut + 1;
            while (next < end && work[next] != '\\') ++next;
            const char keep = work[next];
            work[next] = '\0';
            // The first level that cannot be made ends the loop through ok. The levels made before
            // it are left in place.
            ok = createOne(work);
            work[next] = keep;
            cut = next;
        }
    }
    // Saved before the two frees, which may overwrite the last error.
    const DWORD error = GetLastError();
    Memory::Free(work);
    if (descriptor) LocalFree(descriptor);
    if (!ok) Fail(8, error);
    return ok;
}

// MoveFileW does not replace an existing file, so the call fails when the destination is already
// there.
bool OpMove(const StackRef&, Request& request) {
    if (!request.path || !request.secondPath || !FitsOrFail(request.path, kPathSize) ||
        !FitsOrFail(request.secondPath, kPathSize)) {
        return false;
    }
    char from[kPathSize], to[kPathSize];
    Path::CopyWithBackslashes(request.path, from, sizeof from);
    Path::CopyWithBackslashes(request.secondPath, to, sizeof to);
    String::Utf16String wideFrom(from), wideTo(to);
    return MoveFileW(wideFrom, wideTo) != FALSE;
}

// Works through the public functions, so source and target pass through the layers above this one.
// The data goes across in blocks of up to 10 MiB. If the copy fails once the target is open, the
// target is deleted, so no partial file stays behind.
bool OpCopy(const StackRef&, Request& request) {
    if (!request.path || !request.secondPath || !FitsOrFail(request.path, kPathSize) ||
        !FitsOrFail(request.secondPath, kPathSize)) {
        return false;
    }
    StreamRecord* source = nullptr;
    // The source must exist, and other readers are allowed to keep it open meanwhile.
    if (!Open(request.path, &source, MODE_READ | MODE_SHARE_READ | MODE_OPEN_EXISTING)) {
        Fail(2, GetErrorRecord() ? GetErrorRecord()->osError : 0);
        return false;
    }
    StreamRecord* target = nullptr;
    // Without overwrite, MODE_CREATE_NEW decides in MapMode, so an existing target makes the open
    // fail and is left untouched.
    const uint32_t targetMode = request.overwrite ? (MODE_WRITE | MODE_TRUNCATE) : (MODE_WRITE | MODE_TRUNCATE | MODE_CREATE_NEW);
    if (!Open(request.secondPath, &target, targetMode)) {
        Close(source);
        Fail(4, GetErrorRecord() ? GetErrorRecord()->osError : 0);
        return false;
    }
    const uint64_t size = GetFileInfoPtr(source)->size;
    // An empty file still asks for one byte, so a null buffer can only mean that the allocation
    // failed.
    const size_t bufferSize = static_cast<size_t>(size < kCopyBufferLimit ? (size ? size : 1) : kCopyBufferLimit);
    void* buffer = Memory::AllocateEx(bufferSize, 0, "File::Copy", __FILE__, __LINE__);
    uint64_t done = 0;
    // All ones is the size in kUnknownFileInfo, so a source whose description could not be read is
    // not copied.
    bool ok = buffer != nullptr && size != ~uint64_t(0);
    if (!buffer) Fail(8, ERROR_NOT_ENOUGH_MEMORY);
    while (ok && done < size) {
        // A file of 25 MiB takes blocks of 10, 10 and 5 MiB.
        uint32_t count = static_cast<uint32_t>(size - done < bufferSize ? size - done : bufferSize);
        // A read of zero bytes before the expected end means the source has become shorter.
        // Without this test the loop would not advance.
        if (!ReadAtEx(source, static_cast<int64_t>(done), buffer, &count) || count == 0) {
            ok = false;
            break;
        }
        if (!WriteAtEx(target, static_cast<int64_t>(done), buffer, &count)) {
            ok = false;
            break;
        }
        // WriteAtEx has put the bytes written into count, so a short write makes the next read
        // start at the first byte that was not written.
        done += count;
    }
    Memory::Free(buffer);
    // Both streams are closed before the Delete below, because the target was opened without
    // sharing and Windows would refuse to delete it.
    Close(source);
    Close(target);
    if (!ok || done != size) {
        Delete(request.secondPath);
        return false;
    }
    return true;
}

bool OpOpen(const StackRef&, Request& request) {
    if (!request.path) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FitsOrFail(request.path, kOpenPathSize)) {
        char message[1200];  // the path is shown cut; it is never opened cut
        String::Format(message, sizeof message, "Win32 Open (%d) - '%s'", static_cast<int>(ERROR_FILENAME_EXCED_RANGE),
                       request.path);
        FailWithMessage(8, ERROR_FILENAME_EXCED_RANGE, message);
        return false;
    }
    char path[kOpenPathSize];
    Path::CopyWithBackslashes(request.path, path, sizeof path);
    HANDLE handle = OpenWithMode(path, request.mode);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read at once, before formatting the message can change it.
        const DWORD error = GetLastError();
        char message[1200];
        String::Format(message, sizeof message, "Win32 Open (%d) - '%s'", static_cast<int>(error), path);
        FailWithMessage(4, error, message);
        return false;
    }
    // A caller may supply the record; it then keeps the path it came with. Otherwise one is
    // allocated with the path stored in its tail, so a single free releases both.
    StreamRecord* record = request.stream;
    if (!record) {
        const size_t length = String::Length(path);
        // Zeroed memory matters here: Refresh looks at the attachment, which must read as null in
        // a new record.
        record = static_cast<StreamRecord*>(Memory::AllocateEx(offsetof(StreamRecord, path) + length + 1, Memory::FLAG_ZERO,
                                                               "File::StreamRecord", __FILE__, __LINE__));
        if (!record) {
            CloseHandle(handle);
            Fail(8, ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        std::memcpy(record->path, path, length + 1);
    }
    record->handle = handle;
    record->mode = request.mode;
    record->descriptionValid = 0;
    record->info.path = record->path;
    Refresh(record);
    // Comes after Refresh, which supplies the size, and after the handle is set, which the seek
    // needs. It moves once to the end; later writes follow the file pointer.
    if (request.mode & MODE_APPEND) Seek(record, static_cast<int64_t>(record->info.size), 0);
    request.stream = record;
    TrackOpenFile(record);
    return true;
}

bool OpRead(const StackRef&, Request& request) { return ReadCommon(request.stream, request, nullptr); }

bool OpReadAt(const StackRef&, Request& request) {
    // Has to come before the pointer is used, which is null until SelectPositional has run.
    Thread::CallOnce(&g_positionalOnce, SelectPositional, nullptr);
    return g_positionalRead(request.stream, request);
}

bool OpRemoveDirectory(const StackRef&, Request& request) {
    // The recursive form, which the public RemoveDirectory asks for, removes the contents as well.
    // The code below works on an empty directory only.
    if (request.recursive) return RemoveDirectoryRecursive(request.path);
    if (!request.path) {
        Fail(8, ERROR_INVALID_PARAMETER);
        return false;
    }
    const size_t length = String::Length(request.path);
    char* backslashed = static_cast<char*>(Memory::AllocateEx(length + 1, 0, "File::RemoveDirectory", __FILE__, __LINE__));
    if (!backslashed) return false;
    Path::CopyWithBackslashes(request.path, backslashed, length + 1);
    String::Utf16String wide(backslashed);
    Memory::Free(backslashed);
    return RemoveDirectoryW(wide) != FALSE;
}

bool OpReopen(const StackRef&, Request& request) {
    StreamRecord* stream = request.stream;
    if (!stream) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    // The new bits are added to the old mode. MODE_UNBUFFERED is the exception: it is cleared
    // first, so it holds afterwards only if this request asks for it.
    stream->mode = (stream->mode & ~MODE_UNBUFFERED) | request.mode;
    // The old handle goes first, since one opened without sharing would block the new open. If
    // that open then fails, the stream is left without a usable handle.
    if (stream->handle != INVALID_HANDLE_VALUE) CloseHandle(stream->handle);
    stream->handle = OpenWithMode(stream->path, stream->mode);
    // The description belonged to the old handle, so the next query reads it afresh.
    stream->descriptionValid = 0;
    if (stream->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        char message[64];
        String::Format(message, sizeof message, "Win32 Close (%d)", static_cast<int>(error));
        FailWithMessage(4, error, message);
        return false;
    }
    return true;
}

bool OpSetPosition(const StackRef&, Request& request) {
    if (!ValidStream(request.stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    // 0 counts from the start and 1 from the current position; any other value counts from the
    // end.
    const DWORD method = request.origin == 0 ? FILE_BEGIN : request.origin == 1 ? FILE_CURRENT : FILE_END;
    // The offset travels as two halves: 0x100000005 gives a high part of 1 and a low part of 5.
    // With -1 both halves are all ones, which the system reads as one step back.
    LONG high = static_cast<LONG>(static_cast<uint64_t>(request.offset) >> 32);
    const DWORD low = SetFilePointer(request.stream->handle, static_cast<LONG>(request.offset), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        const DWORD error = GetLastError();
        Fail(WriteCode(error), error);
        return false;
    }
    return true;
}

// Win32 cuts or extends a file at its file pointer, so the pointer is noted, moved to the new end
// and moved back afterwards. The caller's position survives, even if it now lies beyond a
// shortened end.
bool OpSetEndOfFile(const StackRef&, Request& request) {
    StreamRecord* stream = request.stream;
    Request position(OP_GET_POSITION);
    position.stream = stream;
    StackRef current;
    GetCurrentStack(current);
    if (!DispatchRequest(current, position)) {
        Fail(8, GetLastError());
        return false;
    }
    Request move(OP_SET_POSITION);
    move.stream = stream;
    move.offset = request.offset;
    move.origin = request.origin;
    if (!OpSetPosition(current, move)) {
        Fail(8, GetLastError());
        return false;
    }
    const BOOL ok = SetEndOfFile(stream->handle);
    // Saved before the seek back, which may overwrite it.
    const DWORD error = GetLastError();
    if (!ok) Fail(WriteCode(error), error);
    Request back(OP_SET_POSITION);
    back.stream = stream;
    back.offset = position.offset;
    OpSetPosition(current, back);
    // The size has changed, so the cached description no longer holds.
    stream->descriptionValid = 0;
    return ok != FALSE;
}

// Handles the requested groups one by one and clears each bit when done. A bit that is still set
// at the end was not understood here, and the request fails. If the second group fails, the first
// has already been applied.
bool OpSetFileInfo(const StackRef&, Request& request) {
    uint32_t mask = request.setMask;
    const FileInfo& info = *request.info;
    if (mask & SET_MODIFIED) {
        if (!ValidStream(request.stream)) {
            Fail(8, ERROR_INVALID_HANDLE);
            return false;
        }
        const uint64_t value = Time::TimestampToFileTime(info.modified);
        FILETIME written;
        written.dwLowDateTime = static_cast<DWORD>(value);
        written.dwHighDateTime = static_cast<DWORD>(value >> 32);
        // The two null arguments leave the creation and access times as they are.
        if (!SetFileTime(request.stream->handle, nullptr, nullptr, &written)) {
            Fail(8, GetLastError());
            return false;
        }
        // The cached copy is updated in place, so the description stays valid without another
        // read.
        request.stream->info.modified = info.modified;
        mask &= ~static_cast<uint32_t>(SET_MODIFIED);
    }
    if (mask & SET_ATTRIBUTES) {
        // An explicit path comes first; otherwise the stream's own path is used, since the
        // attributes are set by name.
        const char* path = request.path ? request.path : (request.stream ? request.stream->path : nullptr);
        String::Utf16String wide(path);
        if (!path || !SetFileAttributesW(wide, AttributesToWin32(info.attributes))) {
            Fail(8, path ? GetLastError() : ERROR_INVALID_PARAMETER);
            return false;
        }
        if (request.stream) request.stream->descriptionValid = 0;
        mask &= ~static_cast<uint32_t>(SET_ATTRIBUTES);
    }
    return mask == 0;
}

// Marks the file as sparse and, with zeroAll, also zeroes its whole range, which lets the file
// system give the space back. The file size stays the same.
bool OpSetSparse(const StackRef&, Request& request) {
    if (!ValidStream(request.stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(request.stream->handle, &size)) return false;
    DWORD returned = 0;
    const BOOL sparse = DeviceIoControl(request.stream->handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    if (!request.zeroAll) return sparse != FALSE;
    if (!sparse) return false;
    FILE_ZERO_DATA_INFORMATION zero;
    zero.FileOffset.QuadPart = 0;
    // The end is exclusive: a size of 4096 clears bytes 0 to 4095.
    zero.BeyondFinalZero.QuadPart = size.QuadPart;
    return DeviceIoControl(request.stream->handle, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned, nullptr) != FALSE;
}

bool OpZeroRange(const StackRef&, Request& request) {
    if (!ValidStream(request.stream)) {
        Fail(8, ERROR_INVALID_HANDLE);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    // Files that are not sparse are refused, because zeroing them would write real zeros and free
    // no space.
    if (!GetFileInformationByHandle(request.stream->handle, &information) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) {
        return false;
    }
    FILE_ZERO_DATA_INFORMATION zero;
    zero.FileOffset.QuadPart = request.offset;
    // An offset of 65536 and a length of 4096 give an end of 69632, the first byte left alone.
    zero.BeyondFinalZero.QuadPart = request.offset + request.length;
    DWORD returned = 0;
    return DeviceIoControl(request.stream->handle, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned, nullptr) != FALSE;
}

bool OpDelete(const StackRef&, Request& request) {
    // The error record is written for a path that is too long, but not for a null one or a failed
    // DeleteFileW.
    if (!request.path || !FitsOrFail(request.path, kPathSize)) return false;
    char path[kPathSize];
    Path::CopyWithBackslashes(request.path, path, sizeof path);
    String::Utf16String wide(path);
    return DeleteFileW(wide) != FALSE;
}

bool OpWrite(const StackRef&, Request& request) { return WriteCommon(request.stream, request, nullptr); }

bool OpWriteAt(const StackRef&, Request& request) {
    Thread::CallOnce(&g_positionalOnce, SelectPositional, nullptr);
    return g_positionalWrite(request.stream, request);
}

bool OpShutdown(const StackRef&, Request&) {
    ReportLeakedFiles();
    return true;
}

// The slots start out null, and one left unset lets DispatchRequest go on to the layer below. A
// new operation therefore needs an entry here, at its code divided by 4, or the request ends at
// the terminal layer.
struct Win32Table {
    FileSystemOps ops{};
    Win32Table() {
        Operation* s = ops.slots;
        s[OP_GET_VOLUME_INFO / 4] = OpGetVolumeInfo;
        s[OP_SET_WORKING_DIRECTORY / 4] = OpSetWorkingDirectory;
        s[OP_CLOSE / 4] = OpClose;
        s[OP_UNSUPPORTED / 4] = OpUnsupported;
        s[OP_GET_WORKING_DIRECTORY / 4] = OpGetWorkingDirectory;
        s[OP_ENUMERATE_DIRECTORY / 4] = OpEnumerateDirectory;
        s[OP_GET_PATH_KIND / 4] = OpGetPathKind;
        s[OP_FLUSH / 4] = OpFlush;
        s[OP_GET_FILE_INFO / 4] = OpGetFileInfo;
        s[OP_GET_FREE_SPACE / 4] = OpGetFreeSpace;
        s[OP_GET_POSITION / 4] = OpGetPosition;
        s[OP_GET_ROOT_LENGTH / 4] = OpGetRootLength;
        s[OP_IS_ABSOLUTE_PATH / 4] = OpIsAbsolutePath;
        s[OP_IS_READ_ONLY / 4] = OpIsReadOnly;
        s[OP_GET_FULL_PATH / 4] = OpGetFullPath;
        s[OP_CREATE_DIRECTORY / 4] = OpCreateDirectory;
        s[OP_MOVE / 4] = OpMove;
        s[OP_COPY / 4] = OpCopy;
        s[OP_OPEN / 4] = OpOpen;
        s[OP_READ / 4] = OpRead;
        s[OP_READ_AT / 4] = OpReadAt;
        s[OP_REMOVE_DIRECTORY / 4] = OpRemoveDirectory;
        s[OP_REOPEN / 4] = OpReopen;
        s[OP_SET_END_OF_FILE / 4] = OpSetEndOfFile;
        s[OP_SET_FILE_INFO / 4] = OpSetFileInfo;
        s[OP_SET_POSITION / 4] = OpSetPosition;
        s[OP_SET_SPARSE / 4] = OpSetSparse;
        s[OP_ZERO_RANGE / 4] = OpZeroRange;
        s[OP_DELETE / 4] = OpDelete;
        s[OP_WRITE / 4] = OpWrite;
        s[OP_WRITE_AT / 4] = OpWriteAt;
        s[OP_SHUTDOWN / 4] = OpShutdown;
    }
};

}  // namespace

// The one table for the process. Its address serves as the layer's identity in a node, so it must
// stay the same from call to call.
const FileSystemOps* GetWin32Table() {
    static const Win32Table table;
    return &table.ops;
}

}  // namespace Velmora::File
