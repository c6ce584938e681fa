// Open files: CreateFileW and the calls on a file handle.
// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/kernel32/file_internal.h"

namespace platform::file {
namespace {

// Atomic because CreateFileW may load it on one thread while RegisterPipeOpener stores it on
// another. Null means no opener is registered, and a pipe name is then reported as not found.
std::atomic<PipeOpener> g_pipeOpener{nullptr};

// Folds the access bits into the three uses that the share rules compare. One request can set
// several: GENERIC_READ with DELETE gives kUseRead and kUseDelete, and GENERIC_ALL gives all
// three. Bits outside these lists add no use.
DWORD UseOf(DWORD access, DWORD flags) {
    DWORD use = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE)) use |= kUseRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) use |= kUseWrite;
    // Delete-on-close counts as a delete even when DELETE was not requested, so the other opens of
    // the file must share deletion and a read-only file is refused.
    if ((access & (DELETE | GENERIC_ALL)) || (flags & FILE_FLAG_DELETE_ON_CLOSE)) use |= kUseDelete;
    return use;
}

// Reads until `count` bytes or the end of the file; -1 with errno on failure.
ssize_t ReadAll(int fd, char* buffer, size_t count, off_t offset, bool positional) {
    size_t done = 0;
    while (done < count) {
        // pread takes its own offset and leaves the descriptor's pointer alone, while read uses
        // and advances that pointer. The positional offset has to grow with `done`, or a second
        // pass would fetch the first bytes again.
        const ssize_t got = positional ? ::pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done))
                                       : ::read(fd, buffer + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Bytes already in the buffer are returned as a short count instead of being lost. The
            // result -1 is kept for a failure before the first byte.
            if (done > 0) break;
            return -1;
        }
        // End of file, so the result can be smaller than `count`: asking for 20 bytes at offset 90
        // of a 100-byte file returns 10.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Writes all `count` bytes; on failure `done` holds what was written and errno is kept.
bool WriteAll(int fd, const char* buffer, size_t count, off_t offset, bool positional, size_t& done) {
    // Set before the loop, so a count of zero succeeds with nothing written and no system call
    // made.
    done = 0;
    while (done < count) {
        const ssize_t put = positional
                                ? ::pwrite(fd, buffer + done, count - done, offset + static_cast<off_t>(done))
                                : ::write(fd, buffer + done, count - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that accepts nothing sets no errno and would keep this loop spinning, so it is
        // turned into a disk-full error.
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Joins the two 32-bit halves. The cast must come before the shift, since shifting a 32-bit value
// by 32 is undefined. OffsetHigh 1 with Offset 0x10 gives 0x100000010.
uint64_t OffsetOf(const OVERLAPPED* overlapped) {
    return (static_cast<uint64_t>(overlapped->u.s.OffsetHigh) << 32) | overlapped->u.s.Offset;
}

}  // namespace

// Replaces whatever opener was there. CreateFileW loads the pointer again for each pipe name, so
// the change applies from the next open, and storing null switches pipe opening off.
void RegisterPipeOpener(PipeOpener opener) { g_pipeOpener.store(opener); }

}  // namespace platform::file

using namespace platform;
using namespace platform::file;

// Works in stages whose order matters. Pipe names leave first, then the name is resolved and the
// disposition is checked against what stat found. Next the descriptor is opened, the share is
// claimed in this process and then across processes, and only then are the contents cut and the
// attributes stored. An open refused for sharing therefore leaves an existing file's data as it
// was. Once the FileObject owns the descriptor, a plain return is enough to clean up.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;  // a new file's access comes from the read-only attribute alone
    (void)hTemplateFile;
    if (PLATFORM_FAULT("CreateFileW")) return INVALID_HANDLE_VALUE;
    // Pipe names skip path resolution and the disposition check below, so the opener receives the
    // caller's values unchecked. A null name falls through to Resolve, which rejects it with
    // ERROR_PATH_NOT_FOUND.
    if (lpFileName && IsPipePath(lpFileName)) {
        // Loaded once into a local, so the pointer tested is the pointer called even if the
        // registration changes in between.
        if (PipeOpener opener = g_pipeOpener.load()) {
            return opener(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Resolved where;
    if (!Resolve(lpFileName, where)) return INVALID_HANDLE_VALUE;

    const DWORD use = UseOf(dwDesiredAccess, dwFlagsAndAttributes);
    const bool wantWrite = (use & kUseWrite) != 0;
    struct stat before;
    // stat follows links, so `existed` speaks of the target. A link that leads nowhere counts as
    // missing here, which is why CREATE_NEW looks again with lstat.
    const bool existed = ::stat(where.native.c_str(), &before) == 0;
    const bool truncate = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;

    if (existed && S_ISDIR(before.st_mode)) {
        // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, and not with a disposition that
        // would empty it.
        if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || truncate) {
            SetLastError(dwCreationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    } else if (where.trailingSeparator) {
        // A name ending in a separator can only mean a directory. If it leads to something else
        // the name itself is wrong; if it leads to nothing the path is missing.
        SetLastError(existed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    struct stat entry;
    if (dwCreationDisposition == CREATE_NEW && (existed || ::lstat(where.native.c_str(), &entry) == 0)) {
        SetLastError(ERROR_FILE_EXISTS);  // a link counts as a name taken, whether it leads anywhere or not
        return INVALID_HANDLE_VALUE;
    }
    if (!existed && (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING)) {
        // ENOENT is passed explicitly, because later calls may have changed errno. SetErrorForPath
        // then looks at the parent to choose between a missing file and a missing path.
        SetErrorForPath(ENOENT, where.native);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Checked by hand because the kernel does not hold root to the mode bits, and because
    // unlinking depends on the folder's permissions, not the file's. Directories are exempt.
    if (existed && IsReadOnlyMode(before) && !S_ISDIR(before.st_mode) && (wantWrite || truncate || (use & kUseDelete))) {
        SetLastError(ERROR_ACCESS_DENIED);  // root included: read-only is the layer's rule
        return INVALID_HANDLE_VALUE;
    }

    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec. O_TRUNC is left
    // out on purpose: truncation waits until the share has been granted.
    int flags = O_CLOEXEC;
    const bool isDirectory = existed && S_ISDIR(before.st_mode);
    if (isDirectory) {
        flags |= O_RDONLY | O_DIRECTORY;
    } else {
        const bool wantRead = (use & kUseRead) != 0;
        // Access that asks for neither reading nor writing, such as DELETE alone, still needs a
        // descriptor and gets O_RDONLY. `canRead` stays false for it, so ReadFile refuses the
        // handle.
        flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
        // A new file is made at the name itself, never through a link someone put there.
        if (dwCreationDisposition == CREATE_NEW) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
        if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) flags |= O_CREAT;
        // Unbuffered means synchronous here: O_DIRECT would impose alignment and tmpfs refuses it.
        if (dwFlagsAndAttributes & (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)) flags |= O_DSYNC;
    }
    // The mode matters only when this open creates the file, and the umask still applies. Creating
    // with 0444 does not stop this descriptor from writing, since the kernel checks the mode on
    // later opens.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const int fd = ::open(where.native.c_str(), flags, mode);
    if (fd < 0) {
        // Saved first, because the calls below may overwrite errno.
        const int err = errno;
        // The name was not a directory when stat looked, but had become one by the time of the
        // open.
        if (err == EISDIR) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else if (dwCreationDisposition == CREATE_NEW && (err == EEXIST || err == ELOOP)) {
            SetLastError(ERROR_FILE_EXISTS);  // the name was taken after the look above
        } else {
            SetErrorForPath(err, where.native);
        }
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Asked of the descriptor and not of the name, so the share key belongs to the file really
    // opened even if the name was replaced since the first stat.
    if (::fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->native = where.native;
    file->windows = where.windows;
    file->drive = where.drive;
    file->canRead = (use & kUseRead) != 0 || isDirectory;
    file->canWrite = wantWrite && !isDirectory;
    file->isDirectory = isDirectory;
    // Device and inode identify the file itself, so two hard links or two spellings of one path
    // meet in the same share entries.
    file->key = FileKey{st.st_dev, st.st_ino};
    file->use = use;
    // Unknown bits are masked off. ReleaseShare finds its entry by equal values, so the object
    // must keep exactly what AcquireShare is given.
    file->share = dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!AcquireShare(file->key, file->use, file->share)) {
        // Detached before the close, otherwise the destructor would close the same number again,
        // perhaps after another thread had received it for a different file.
        file->fd = -1;
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Set only after AcquireShare succeeded. The destructor relies on it to release an entry that
    // this open really added.
    file->shareRegistered = true;
    if (ClaimShareAcrossProcesses(*file, flags) == ShareClaim::kConflict) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;  // the object releases its share and closes the descriptor
    }
    // Set only after both share checks. The destructor unlinks the file when this is true, so
    // setting it earlier would let a refused open delete a file that somebody else is using.
    file->deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // The truncation that O_TRUNC would have done, delayed until no other open objects. A file
    // that was just created is empty already, and devices have no length to cut.
    if (existed && truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;  // the object closes the descriptor
    }
    if (S_ISREG(st.st_mode) && (!existed || dwCreationDisposition == CREATE_ALWAYS)) {
        const DWORD given = dwFlagsAndAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        // A new file without special attributes has nothing to store. A file replaced by
        // CREATE_ALWAYS is stored even with zero, which clears the bits left from its former
        // contents.
        if (given != 0 || existed) StoreAttributes(where.native, st, given);
    }
    HANDLE handle = InsertHandle(std::move(file));
    // Set after the other steps so that none of them overwrites it. Callers tell an opened file
    // from a created one by ERROR_ALREADY_EXISTS, although the call succeeded in both cases.
    SetLastError(existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

// Byte streams are served by their own StreamRead, files by ReadAll. With an OVERLAPPED the read
// happens at the given offset and finishes before the call returns; without one it uses and moves
// the descriptor's pointer.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    // Cleared before the first check, so a caller that ignores the result sees zero bytes after a
    // failure and not an old count.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (PLATFORM_FAULT("ReadFile")) return FALSE;
    auto object = LookupHandle(hFile);
    if (!object) return FALSE;
    if (auto* stream = dynamic_cast<ByteStream*>(object.get())) {
        return stream->StreamRead(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    }
    auto file = std::dynamic_pointer_cast<FileObject>(object);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!file->canRead || file->isDirectory) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (nNumberOfBytesToRead > 0 && lpBuffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    char* buffer = static_cast<char*>(lpBuffer);
    if (lpOverlapped) {
        const uint64_t offset = OffsetOf(lpOverlapped);
        // Held over both the transfer and the lseek that follows, so two OVERLAPPED calls on one
        // handle cannot mix one's data with the other's final pointer.
        std::lock_guard<std::mutex> guard(file->positionLock);
        const ssize_t got = ReadAll(file->fd, buffer, nNumberOfBytesToRead, static_cast<off_t>(offset), true);
        if (got < 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = static_cast<ULONG_PTR>(got);
        // An OVERLAPPED read that starts at or past the end fails with ERROR_HANDLE_EOF, while one
        // that merely reaches the end succeeds. In a 100-byte file, 20 bytes at offset 90 return
        // TRUE with 10 and at offset 100 return FALSE. A request for zero bytes is not treated as
        // end of file.
        if (got == 0 && nNumberOfBytesToRead > 0) {
            struct stat st;
            if (::fstat(file->fd, &st) == 0 && offset >= static_cast<uint64_t>(st.st_size)) {
                lpOverlapped->Internal = 0xC0000011;  // STATUS_END_OF_FILE
                SetLastError(ERROR_HANDLE_EOF);
                return FALSE;
            }
        }
        // A synchronous handle's pointer follows an OVERLAPPED transfer.
        ::lseek(file->fd, static_cast<off_t>(offset + static_cast<uint64_t>(got)), SEEK_SET);
        if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(got);
        return TRUE;
    }
    const ssize_t got = ReadAll(file->fd, buffer, nNumberOfBytesToRead, 0, false);
    if (got < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // At the end of the file this form returns TRUE with a count of zero, which is how Win32
    // callers recognise the end when they pass no OVERLAPPED.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(got);
    return TRUE;
}

// Mirrors ReadFile, with one difference on failure: the bytes that did reach the file are still
// reported, so a FALSE result can come with a count above zero.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (PLATFORM_FAULT("WriteFile")) return FALSE;
    auto object = LookupHandle(hFile);
    if (!object) return FALSE;
    if (auto* stream = dynamic_cast<ByteStream*>(object.get())) {
        return stream->StreamWrite(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    }
    auto file = std::dynamic_pointer_cast<FileObject>(object);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (nNumberOfBytesToWrite > 0 && lpBuffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const char* buffer = static_cast<const char*>(lpBuffer);
    size_t done = 0;
    bool ok;
    if (lpOverlapped) {
        const uint64_t offset = OffsetOf(lpOverlapped);
        // Covers the write and the pointer update together, the same pairing as in ReadFile.
        std::lock_guard<std::mutex> guard(file->positionLock);
        ok = WriteAll(file->fd, buffer, nNumberOfBytesToWrite, static_cast<off_t>(offset), true, done);
        // The lseek below may change errno, and the error is read only after this block, so the
        // writer's value is kept and put back.
        const int err = errno;
        ::lseek(file->fd, static_cast<off_t>(offset + done), SEEK_SET);
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = done;
        errno = err;
    } else {
        ok = WriteAll(file->fd, buffer, nNumberOfBytesToWrite, 0, false, done);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
    if (!ok) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Since 0xFFFFFFFF can be a true low half, the return value alone cannot signal failure.
// ERROR_SUCCESS is set explicitly so that callers can tell the two apart. A size of 0x1FFFFFFFF
// returns 0xFFFFFFFF with a high half of 1.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (PLATFORM_FAULT("GetFileSizeEx")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // Directories and devices report zero, because their st_size does not count readable bytes.
    lpFileSize->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
    return TRUE;
}

// Turns the three move methods into one absolute target: a base is chosen, the distance is added,
// and the result is sought from the start. That allows a negative target to be refused before the
// pointer moves. With 100 bytes and FILE_END, a distance of -30 gives 70. A target past the end is
// accepted and does not grow the file by itself.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    if (PLATFORM_FAULT("SetFilePointerEx")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    int64_t base = 0;
    if (dwMoveMethod == FILE_CURRENT) {
        base = ::lseek(file->fd, 0, SEEK_CUR);
    } else if (dwMoveMethod == FILE_END) {
        struct stat st;
        // A failed fstat becomes -1 and shares the check below with a failed lseek; both leave
        // their reason in errno.
        base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
    } else if (dwMoveMethod != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (base < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const int64_t target = base + liDistanceToMove.QuadPart;
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (::lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
    return TRUE;
}

// Packs the distance into 64 bits and leaves the move to SetFilePointerEx. Success sets
// ERROR_SUCCESS, because with a high half the low half may equal INVALID_SET_FILE_POINTER.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    if (lpDistanceToMoveHigh) {
        // With a high half the low half is unsigned, so both pass through uint32_t to avoid
        // smearing the sign: high 0 and low -1 mean 4294967295. Without a high half the same low
        // value is sign-extended below and means one byte back.
        distance.QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                                  static_cast<uint32_t>(lDistanceToMove));
    } else {
        distance.QuadPart = lDistanceToMove;
    }
    LARGE_INTEGER now;
    if (!SetFilePointerEx(hFile, distance, &now, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
    if (!lpDistanceToMoveHigh && now.QuadPart > 0xFFFFFFFELL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(now.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(now.QuadPart);
}

// Cuts or extends the file to the current pointer, so callers move the pointer first. Extending
// reads back as zeros.
BOOL SetEndOfFile(HANDLE hFile) {
    if (PLATFORM_FAULT("SetEndOfFile")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(file->fd, at) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    if (PLATFORM_FAULT("FlushFileBuffers")) return FALSE;
    auto object = LookupHandle(hFile);
    if (!object) return FALSE;
    if (dynamic_cast<ByteStream*>(object.get())) return TRUE;  // nothing is buffered in a stream here
    auto file = std::dynamic_pointer_cast<FileObject>(object);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // EINVAL means the descriptor's kind does not support syncing, as with some special files, so
    // there is nothing to flush and the call succeeds.
    if (::fsync(file->fd) != 0 && errno != EINVAL) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Reserves space from the start of the file up to the given length. The file grows if it was
// shorter and is never cut if it was longer.
BOOL SetFileValidData(HANDLE hFile, LONGLONG ValidDataLength) {
    if (PLATFORM_FAULT("SetFileValidData")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->canWrite || ValidDataLength < 0) {
        SetLastError(file->canWrite ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // fallocate rejects a length of zero with EINVAL, so this case has to return early.
    if (ValidDataLength == 0) return TRUE;
    // Zero-filled extents: unlike Windows, no earlier contents of the disk can ever be read back.
    if (::fallocate(file->fd, 0, 0, static_cast<off_t>(ValidDataLength)) != 0) {
        // posix_fallocate returns its error number and does not set errno, so both branches
        // deliver the code as a value.
        const int err = errno == EOPNOTSUPP ? ::posix_fallocate(file->fd, 0, static_cast<off_t>(ValidDataLength)) : errno;
        if (err != 0) {
            SetLastErrorFromErrno(err);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
    (void)lpCreationTime;  // POSIX keeps no settable creation time
    if (PLATFORM_FAULT("SetFileTime")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    // A null pointer, an all-zero time and an all-ones time each mean that the stamp is to be left
    // alone.
    auto given = [](const FILETIME* ft) {
        return ft && !(ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) &&
               !(ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
    };
    struct timespec times[2];
    // UTIME_OMIT makes futimens skip that stamp, so setting one time does not disturb the other.
    // Index 0 is the access time and index 1 the write time.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = times[1].tv_sec = 0;
    if (given(lpLastAccessTime)) times[0] = FromFileTime(*lpLastAccessTime);
    if (given(lpLastWriteTime)) times[1] = FromFileTime(*lpLastWriteTime);
    if (::futimens(file->fd, times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Each output is optional. Access and write times come from the descriptor, while the creation
// time is looked up through the stored name, because struct stat has no field for it.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (lpCreationTime) *lpCreationTime = BirthTime(file->native, st);
    if (lpLastAccessTime) *lpLastAccessTime = ToFileTime(st.st_atim);
    if (lpLastWriteTime) *lpLastWriteTime = ToFileTime(st.st_mtim);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    if (PLATFORM_FAULT("GetFileInformationByHandle")) return FALSE;
    auto file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!lpFileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
    info.dwFileAttributes = AttributesOf(file->native, st);
    info.ftCreationTime = BirthTime(file->native, st);
    info.ftLastAccessTime = ToFileTime(st.st_atim);
    info.ftLastWriteTime = ToFileTime(st.st_mtim);
    info.dwVolumeSerialNumber = VolumeSerial(file->drive);
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // The inode number, split into halves, serves as the file index. Together with the volume
    // serial it lets callers see whether two handles mean the same file.
    info.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info.nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return TRUE;
}

// Handles two control codes, marking a file sparse and zeroing a range, and both need a writable
// handle. The work is finished on return.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    (void)lpOutBuffer;
    (void)nOutBufferSize;
    (void)lpOverlapped;
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (PLATFORM_FAULT("DeviceIoControl")) return FALSE;
    auto file = LookupFile(hDevice);
    if (!file) return FALSE;
    if (dwIoControlCode != FSCTL_SET_SPARSE && dwIoControlCode != FSCTL_SET_ZERO_DATA) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (dwIoControlCode == FSCTL_SET_SPARSE) {
        // Every Linux file may hold holes; the mark is kept so the file reports itself sparse.
        StoreAttributes(file->native, st, StoredAttributes(file->native, st) | FILE_ATTRIBUTE_SPARSE_FILE);
        return TRUE;
    }
    if (!lpInBuffer || nInBufferSize < sizeof(FILE_ZERO_DATA_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // FileOffset is the first byte to clear and BeyondFinalZero the first one after the range, so
    // equal values describe an empty range and succeed.
    const auto* range = static_cast<const FILE_ZERO_DATA_INFORMATION*>(lpInBuffer);
    const int64_t from = range->FileOffset.QuadPart;
    int64_t to = range->BeyondFinalZero.QuadPart;
    if (from < 0 || to < from) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (to > st.st_size) to = st.st_size;  // zeroing never extends the file
    // The clamp above can leave nothing to do. With 100 bytes, the range 50 to 200 shrinks to 50
    // to 100, while 150 to 200 ends at 100, before its start, and succeeds untouched.
    if (to <= from) return TRUE;
    // Frees the blocks, so the range reads as zeros without being written. The kernel demands
    // FALLOC_FL_KEEP_SIZE with a punched hole.
    if (::fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) == 0) {
        return TRUE;
    }
    if (errno != EOPNOTSUPP) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    static const char zeros[65536] = {};
    // Fallback for file systems that cannot punch holes: zeros are written in pieces of at most 64
    // KiB. A range of 150000 bytes takes 65536, 65536 and 18928. A failure part way leaves the
    // earlier pieces zeroed.
    for (int64_t at = from; at < to;) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(to - at, sizeof zeros));
        size_t done = 0;
        if (!WriteAll(file->fd, zeros, chunk, static_cast<off_t>(at), true, done)) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        at += static_cast<int64_t>(chunk);
    }
    return TRUE;
}
