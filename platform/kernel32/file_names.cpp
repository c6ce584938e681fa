// Calls on names: attributes, deleting, moving, copying, folders, short names.
// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/file_internal.h"

#if __has_include("platform/advapi32/sddl.h")
#include "platform/advapi32/sddl.h"
// Implements the Win32 calls that work on names rather than open handles: attributes, sizes,
// deletion, moves, hard links, copies, folders and short names. They first turn the caller's path
// into a native one with Resolve, and most then read the entry's lstat record through LookUp or
// directly. Calls that remove or replace an entry consult this process's share table and hold a
// DeleteClaim against other processes while the change is made. Both move calls end in
// MoveResolved, which falls back on CopyNative where a rename cannot do the work; CopyFileW uses
// CopyNative too. Failures are reported through the thread's last error.
#define PLATFORM_HAVE_SDDL 1
#endif

namespace platform::file {
namespace {

// Passed as the sharing of a delete or rename, so the change itself denies nothing and only what
// an existing open refuses to share can stand in its way.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Together with the process id this keeps the temporary names of copies running at once in
// different threads apart.
std::atomic<unsigned> g_copySerial{0};

// lstat of a resolved path; false with the Win32 error set.
bool LookUp(const Resolved& where, struct stat& st) {
    // lstat keeps a link as the entry itself, so callers act on the link and not on what it points
    // to.
    if (::lstat(where.native.c_str(), &st) != 0) {
        SetErrorForPath(errno, where.native);
        return false;
    }
    // A trailing separator promises a folder, so "C:\a.txt\" is refused when a.txt is a plain
    // file. Resolve strips the separator from the native path, which is why the flag has to be
    // checked here.
    if (where.trailingSeparator && !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

// Size of what a name stands for: a link's target when it is a plain file.
uint64_t SizeOf(const struct stat& lst) {
    // The record is taken as it is and no link is followed here; a caller that wants the target's
    // size passes the target's record.
    if (S_ISREG(lst.st_mode)) return static_cast<uint64_t>(lst.st_size);
    return 0;
}

// Moves in three stages: checks that can refuse without touching anything, then claims against
// other processes, then the rename or copy. The order matters, because the claims must already be
// held when the name changes.
bool MoveResolved(const Resolved& from, const Resolved& to, DWORD flags) {
    struct stat src;
    if (!LookUp(from, src)) return false;
    struct stat dst;
    const bool targetExists = ::lstat(to.native.c_str(), &dst) == 0;
    // Same device and inode means both paths lead to one file, for instance through two hard
    // links. That is not treated as a conflict, so neither the replace flag nor a claim on the
    // target is needed.
    const bool sameEntry = targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
    if (targetExists && !sameEntry) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        // Even with the replace flag, folders neither replace nor get replaced, and a read-only
        // target is protected.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || IsReadOnlyMode(dst)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // This asks only about opens recorded in this process; the claims further down cover the
        // other processes.
        if (!ShareAllows(FileKey{dst.st_dev, dst.st_ino}, kUseDelete, kShareAll)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    }
    if (!ShareAllows(FileKey{src.st_dev, src.st_ino}, kUseDelete, kShareAll)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    // Renaming uses delete on the name and on a file it replaces, whichever process holds them;
    // the claims stay until the rename is done. Two claims are taken in one order everywhere.
    std::optional<DeleteClaim> first, second;
    const bool claimTarget = targetExists && !sameEntry;
    // The smaller FileKey is claimed first. On one device, a target with inode 12 and a source
    // with inode 40 means the target goes first; a process moving the other way picks the same
    // order, so the two cannot each hold what the other waits for.
    const bool targetFirst = claimTarget && FileKey{dst.st_dev, dst.st_ino} < FileKey{src.st_dev, src.st_ino};
    if (targetFirst) first.emplace(to.native, dst);
    second.emplace(from.native, src);
    if (claimTarget && !targetFirst) first.emplace(to.native, dst);
    if ((first && first->Refused()) || second->Refused()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    // The drive letters decide this, not the host's devices: C: and D: count as separate volumes
    // even when both folders lie on one file system.
    const bool otherVolume = from.drive != to.drive;
    if (otherVolume) {
        // Each drive letter is its own volume: only a file may cross, and only by copying.
        if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode)) {
            SetLastError(ERROR_NOT_SAME_DEVICE);
            return false;
        }
        if (!CopyNative(from.native, to.native, (flags & MOVEFILE_REPLACE_EXISTING) != 0)) return false;
        if (::unlink(from.native.c_str()) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        ForgetAttributes(src);
        return true;
    }
    int rc;
    // Plain rename overwrites an existing target in one step. It is used only when replacement was
    // asked for or both paths are the same entry.
    if ((flags & MOVEFILE_REPLACE_EXISTING) || sameEntry) {
        if (targetExists && !sameEntry) ForgetAttributes(dst);
        rc = ::rename(from.native.c_str(), to.native.c_str());
    } else {
        // The kernel tests for the target and renames in one step, so a file created since the
        // lstat above is not overwritten but reported as EEXIST.
        rc = ::renameat2(AT_FDCWD, from.native.c_str(), AT_FDCWD, to.native.c_str(), RENAME_NOREPLACE);
        // EINVAL also comes back when a folder is moved into itself. In that case the plain rename
        // below fails with EINVAL again and the error mapping at the end deals with it.
        if (rc != 0 && errno == EINVAL) {
            // The file system knows no RENAME_NOREPLACE: check, then rename.
            struct stat again;
            if (::lstat(to.native.c_str(), &again) == 0) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return false;
            }
            rc = ::rename(from.native.c_str(), to.native.c_str());
        }
    }
    if (rc == 0) return true;
    // Saved at once, because the calls below may overwrite errno.
    const int err = errno;
    if (err == EXDEV && S_ISREG(src.st_mode)) {
        // One drive spread over two host file systems: still one volume to the program.
        if (!CopyNative(from.native, to.native, (flags & MOVEFILE_REPLACE_EXISTING) != 0)) return false;
        ::unlink(from.native.c_str());
        return true;
    }
    if (err == EEXIST || err == ENOTEMPTY) {
        SetLastError(ERROR_ALREADY_EXISTS);
    } else if (err == EINVAL) {
        SetLastError(ERROR_SHARING_VIOLATION);  // a folder moved into itself
    } else {
        // The source was found earlier, so the error is worked out against the target path, where
        // a missing parent folder gives ERROR_PATH_NOT_FOUND.
        SetErrorForPath(err, to.native);
    }
    return false;
}

}  // namespace

// Writes the whole copy under a temporary name in the target's folder and renames it into place
// last. Readers of `to` therefore see the old file or the complete new one, and a failed copy
// leaves an existing target as it was.
bool CopyNative(const std::string& from, const std::string& to, bool replace) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetErrorForPath(errno, from);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
        ::close(in);
        return false;
    }
    // The temporary file sits beside the target because rename works only within one file system.
    // A copy to "/d/a.txt" by process 1234 might use "/d/a.txt.~copy1234-0".
    const std::string temporary =
        to + ".~copy" + std::to_string(::getpid()) + "-" + std::to_string(g_copySerial.fetch_add(1));
    // O_EXCL refuses a name already in use, and mode 0600 keeps the half-written content to the
    // owner until the source's mode is applied.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        SetErrorForPath(errno, to);
        ::close(in);
        return false;
    }
    bool ok = true;
    int err = 0;
    // Set from the size at the time of opening. An empty source skips the loop and yields an empty
    // copy.
    off_t remaining = st.st_size;
    while (ok && remaining > 0) {
        // Null offsets make the kernel advance both descriptors' own positions. The read and write
        // fallback relies on this to carry on where a partial kernel copy stopped.
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(remaining), 0);
        if (moved > 0) {
            remaining -= moved;
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // Plain copy where the kernel cannot copy between these files.
            static thread_local char buffer[1 << 16];
            // A fallback copy of 100000 bytes takes a read of 65536 and one of 34464 when the
            // reads come back full; shorter reads only mean more rounds.
            while (remaining > 0) {
                const ssize_t got = ::read(in, buffer, sizeof buffer);
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) continue;
                    ok = false;
                    // End of file while bytes are still expected means the source was cut short
                    // during the copy, so it fails with EIO instead of leaving a truncated file.
                    err = got < 0 ? errno : EIO;
                    break;
                }
                ssize_t put = 0;
                // write may accept only part of the buffer, so the rest is offered again from
                // `put`.
                while (put < got) {
                    const ssize_t n = ::write(out, buffer + put, static_cast<size_t>(got - put));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ok = false;
                        err = n < 0 ? errno : ENOSPC;
                        break;
                    }
                    put += n;
                }
                if (!ok) break;
                remaining -= got;
            }
            break;
        }
        ok = false;
        // A return of 0 sets no errno although bytes are still missing, hence EIO.
        err = moved < 0 ? errno : EIO;
    }
    if (ok) {
        // The times are set after the last write, since writing would move the last-write time on
        // again.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, st.st_mode & 07777);
    }
    ::close(in);
    // Some file systems report a failed write only at close, so the result counts here. An earlier
    // error is kept, as it is the real cause.
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        struct stat made;
        // Done before the rename, so the target name does not show the new file while its
        // attributes are still being stored.
        if (::stat(temporary.c_str(), &made) == 0) StoreAttributes(temporary, made, StoredAttributes(from, st));
        // Without `replace` the kernel refuses an existing target in the same step as the rename,
        // which also catches one created while the data was being copied.
        const int rc = replace ? ::rename(temporary.c_str(), to.c_str())
                               : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0) {
            ok = false;
            err = errno;
        }
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        // `err` was saved when the failure happened, because the cleanup above may change errno.
        // Errors are given for `to`, not for the temporary name the caller never chose.
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(err, to));
    }
    return ok;
}

}  // namespace platform::file

using namespace platform;
using namespace platform::file;

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    if (PLATFORM_FAULT("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
    Resolved where;
    if (!Resolve(lpFileName, where)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (!LookUp(where, st)) return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(where.native, st);
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
    if (PLATFORM_FAULT("GetFileAttributesExW")) return FALSE;
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Resolved where;
    if (!Resolve(lpFileName, where)) return FALSE;
    struct stat st;
    if (!LookUp(where, st)) return FALSE;
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = AttributesOf(where.native, st);
    // The attributes and creation time describe the link itself, while size and the other times
    // come from the file it leads to. A broken link, or one to a folder, falls back to the link's
    // own record.
    struct stat target = st;
    if (S_ISLNK(st.st_mode) && ::stat(where.native.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        // A link to a file reads as that file's size and times, as a program opening it sees.
    } else {
        target = st;
    }
    data->ftCreationTime = BirthTime(where.native, st);
    data->ftLastAccessTime = ToFileTime(target.st_atim);
    data->ftLastWriteTime = ToFileTime(target.st_mtim);
    const uint64_t size = SizeOf(target);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    if (PLATFORM_FAULT("SetFileAttributesW")) return FALSE;
    if (dwFileAttributes == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Resolved where;
    if (!Resolve(lpFileName, where)) return FALSE;
    struct stat st;
    if (!LookUp(where, st)) return FALSE;
    if (S_ISLNK(st.st_mode)) return TRUE;  // a link carries no attributes of its own here
    const mode_t mode = st.st_mode & 07777;
    // Setting read-only clears write permission for everyone, while clearing it gives write back
    // to the owner alone: 0664 becomes 0444, and then 0644.
    const mode_t wanted = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222))
                                                                       : (mode | S_IWUSR);
    if (wanted != mode && ::chmod(where.native.c_str(), wanted) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The caller cannot change the sparse bit through this call, so its present value is carried
    // over and the requested one is masked out.
    const DWORD keep = StoredAttributes(where.native, st) & FILE_ATTRIBUTE_SPARSE_FILE;
    const DWORD settable = kStoredAttributeMask & ~static_cast<DWORD>(FILE_ATTRIBUTE_SPARSE_FILE);
    StoreAttributes(where.native, st, keep | (dwFileAttributes & settable));
    return TRUE;
}

DWORD GetCompressedFileSizeW(LPCWSTR lpFileName, LPDWORD lpFileSizeHigh) {
    if (PLATFORM_FAULT("GetCompressedFileSizeW")) return INVALID_FILE_SIZE;
    Resolved where;
    if (!Resolve(lpFileName, where)) return INVALID_FILE_SIZE;
    struct stat st;
    // stat follows links here, so the answer is for the target file.
    if (::stat(where.native.c_str(), &st) != 0) {
        SetErrorForPath(errno, where.native);
        return INVALID_FILE_SIZE;
    }
    // Counts the space allocated, in units of 512 bytes, not the file's length: 8 blocks give 4096
    // bytes even if the file holds 10, and holes in a sparse file are not counted.
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so the last error is cleared to let the
    // caller tell a real size from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (PLATFORM_FAULT("DeleteFileW")) return FALSE;
    Resolved where;
    if (!Resolve(lpFileName, where)) return FALSE;
    struct stat st;
    if (!LookUp(where, st)) return FALSE;
    if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st)) {
        SetLastError(ERROR_ACCESS_DENIED);  // read-only holds for root too
        return FALSE;
    }
    if (!ShareAllows(FileKey{st.st_dev, st.st_ino}, kUseDelete, kShareAll)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    const DeleteClaim claim(where.native, st);  // another process's open may deny it too
    if (claim.Refused()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (::unlink(where.native.c_str()) != 0) {
        SetErrorForPath(errno, where.native);
        return FALSE;
    }
    // With a link count above 1 the file lives on under another name, which still needs the stored
    // attributes.
    if (st.st_nlink <= 1) ForgetAttributes(st);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (PLATFORM_FAULT("MoveFileExW")) return FALSE;
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        SetLastError(ERROR_NOT_SUPPORTED);  // no reboot happens here
        return FALSE;
    }
    Resolved from, to;
    if (!Resolve(lpExistingFileName, from)) return FALSE;
    // A null target gets ERROR_INVALID_PARAMETER here; left to Resolve it would be reported as a
    // missing path.
    if (!lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Resolve(lpNewFileName, to)) return FALSE;
    return MoveResolved(from, to, dwFlags) ? TRUE : FALSE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    if (PLATFORM_FAULT("MoveFileW")) return FALSE;
    Resolved from, to;
    if (!Resolve(lpExistingFileName, from) || !Resolve(lpNewFileName, to)) return FALSE;
    // Without the replace flag an existing different target makes the move fail. The copy flag
    // lets a file, but not a folder, go to another drive.
    return MoveResolved(from, to, MOVEFILE_COPY_ALLOWED) ? TRUE : FALSE;
}

BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, LPSECURITY_ATTRIBUTES) {
    if (PLATFORM_FAULT("CreateHardLinkW")) return FALSE;
    Resolved link, existing;
    if (!Resolve(lpFileName, link) || !Resolve(lpExistingFileName, existing)) return FALSE;
    struct stat st;
    if (!LookUp(existing, st)) return FALSE;
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (existing.drive != link.drive) {  // each drive letter is its own volume
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
    }
    if (::link(existing.native.c_str(), link.native.c_str()) != 0) {
        if (errno == EXDEV) {
            SetLastError(ERROR_NOT_SAME_DEVICE);
        } else {
            // link fails with EEXIST when the new name is taken; this call reports that as
            // ERROR_ALREADY_EXISTS instead of the default ERROR_FILE_EXISTS.
            SetErrorForPath(errno, link.native, ERROR_ALREADY_EXISTS);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    if (PLATFORM_FAULT("CopyFileW")) return FALSE;
    Resolved from, to;
    if (!Resolve(lpExistingFileName, from) || !Resolve(lpNewFileName, to)) return FALSE;
    struct stat src;
    if (!LookUp(from, src)) return FALSE;
    struct stat dst;
    if (::lstat(to.native.c_str(), &dst) == 0) {
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(dst.st_mode) || IsReadOnlyMode(dst)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Stricter than the share check used for deleting: any open of the target in this process
        // blocks the copy, whatever sharing it granted.
        if (IsOpen(FileKey{dst.st_dev, dst.st_ino})) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        // Replacing writes the target's name anew: another process's open may deny that.
        const DeleteClaim claim(to.native, dst, kUseWrite | kUseDelete);
        if (claim.Refused()) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        return CopyNative(from.native, to.native, true) ? TRUE : FALSE;
    }
    // The target did not exist a moment ago. If one appears meanwhile, `bFailIfExists` still
    // decides whether CopyNative may replace it.
    return CopyNative(from.native, to.native, !bFailIfExists) ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (PLATFORM_FAULT("CreateDirectoryW")) return FALSE;
    Resolved where;
    if (!Resolve(lpPathName, where)) return FALSE;
    bool haveMode = false;
    mode_t mode = 0777;
#ifdef PLATFORM_HAVE_SDDL
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
        haveMode = platform::security::ModeOfDescriptor(lpSecurityAttributes->lpSecurityDescriptor, mode);
    }
#else
    (void)lpSecurityAttributes;
#endif
    // With a descriptor the folder starts at 0700, so others have no access before the exact mode
    // is set below. Without one, 0777 is narrowed by the umask as usual.
    if (::mkdir(where.native.c_str(), haveMode ? 0700 : 0777) != 0) {
        SetErrorForPath(errno, where.native, ERROR_ALREADY_EXISTS);
        // When a folder is being created, "not found" can only concern the path leading to it, so
        // the caller gets the path error.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The descriptor's mode is applied exactly, whatever the process's umask.
    if (haveMode) ::chmod(where.native.c_str(), mode);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    if (PLATFORM_FAULT("RemoveDirectoryW")) return FALSE;
    Resolved where;
    if (!Resolve(lpPathName, where)) return FALSE;
    struct stat st;
    // LookUp is not used because a non-folder must give ERROR_DIRECTORY here, even when the path
    // ends in a separator.
    if (::lstat(where.native.c_str(), &st) != 0) {
        SetErrorForPath(errno, where.native);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (IsReadOnlyMode(st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const DeleteClaim claim(where.native, st);
    if (!ShareAllows(FileKey{st.st_dev, st.st_ino}, kUseDelete, kShareAll) || claim.Refused()) {
        SetLastError(ERROR_SHARING_VIOLATION);  // a handle on the folder does not share delete
        return FALSE;
    }
    if (::rmdir(where.native.c_str()) != 0) {
        const int err = errno;
        // Both ENOTEMPTY and EEXIST are allowed answers for a folder that still has entries.
        SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY
                     : err == EBUSY                    ? ERROR_SHARING_VIOLATION
                                                       : ErrorForPath(err, where.native));
        return FALSE;
    }
    ForgetAttributes(st);
    return TRUE;
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    if (PLATFORM_FAULT("GetShortPathNameW")) return 0;
    if (!lpszLongPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Resolved where;
    if (!Resolve(lpszLongPath, where)) return 0;
    struct stat st;
    if (::lstat(where.native.c_str(), &st) != 0) {
        SetErrorForPath(errno, where.native);
        return 0;
    }
    // No 8.3 names exist here: the long name is its own short name.
    const size_t length = WideLength(lpszLongPath);
    // A null or too small buffer gets the size needed, terminator included: "C:\a.txt" has 8
    // characters, so a buffer of 8 returns 9. On success the result is 8, without the terminator,
    // which is how callers tell the two apart.
    if (!lpszShortPath || cchBuffer <= length) return static_cast<DWORD>(length + 1);
    // The caller may pass the same or an overlapping buffer for both paths, which memmove allows
    // and memcpy does not.
    if (lpszShortPath != lpszLongPath) std::memmove(lpszShortPath, lpszLongPath, length * sizeof(WCHAR));
    lpszShortPath[length] = 0;
    return static_cast<DWORD>(length);
}
