// Share modes between processes. Every open of a regular file or a folder states what it uses
// (read, write, delete) and what it denies (the FILE_SHARE_* bits it leaves out) as shared
// open-file-description locks on six bytes far beyond any data: "uses X" at kShareLockBase + X,
// "denies X" at kShareLockBase + 3 + X. A new open conflicts when another open denies something it
// uses, or uses something it denies, which a test for an exclusive lock on those bytes finds
// whatever process holds them. The test and the taking of the locks run under an exclusive flock()
// of the file, so that two processes opening at once decide one after the other. The locks belong
// to the open's own descriptor (or, for a write-only open, a read-only descriptor kept beside it):
// closing it, or the process ending, gives them up. flock() and these record locks are independent
// of each other; nothing else in the layer takes either on files.
//
// Deleting or renaming a name uses delete: DeleteFileW, MoveFileExW and RemoveDirectoryW look for
// an open that denies it under the same flock(), and keep the flock until the name is gone, so
// that no open can slip in between the look and the removal.
//
// Opens within one process are also checked by the table of file_resolve.cpp, with the same rule.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel32/file_internal.h"

namespace platform::file {
namespace {

constexpr off_t kShareLockBase = off_t(1) << 62;
constexpr DWORD kShareBits[3] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};
constexpr DWORD kUseBits[3] = {kUseRead, kUseWrite, kUseDelete};

off_t UseByte(int i) { return kShareLockBase + i; }
off_t DenyByte(int i) { return kShareLockBase + 3 + i; }

// Whether an open description other than `fd`'s holds a lock on the byte.
bool OtherHolds(int fd, off_t byte) {
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = byte;
    query.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return false;
    return query.l_type != F_UNLCK;
}

bool TakeShared(int fd, off_t byte) {
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// flock() that waits through signals; false when the file system has none.
bool LockWhole(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

DeleteClaim::DeleteClaim(const std::string& native, const struct stat& st, DWORD use) {
    if (S_ISLNK(st.st_mode)) return;  // a link is removed itself: nobody can hold it open
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    fd_ = ::open(native.c_str(), flags);
    if (fd_ < 0) return;  // unreadable: this process's table alone decides
    struct stat now;
    if (::fstat(fd_, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    locked_ = LockWhole(fd_);
    for (int i = 0; i < 3 && !refused_; ++i) refused_ = (use & kUseBits[i]) && OtherHolds(fd_, DenyByte(i));
}

DeleteClaim::~DeleteClaim() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

ShareClaim ClaimShareAcrossProcesses(FileObject& file, int accessFlags) {
    if (file.fd < 0) return ShareClaim::kNotClaimed;
    bool anything = false;
    for (int i = 0; i < 3; ++i) anything = anything || (file.use & kUseBits[i]) || !(file.share & kShareBits[i]);
    if (!anything) return ShareClaim::kNotClaimed;
    // Shared record locks need a descriptor open for reading.
    int lockFd = file.fd;
    if ((accessFlags & O_ACCMODE) == O_WRONLY) {
        lockFd = ::open(file.native.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (lockFd >= 0 && (::fstat(lockFd, &st) != 0 || st.st_dev != file.key.dev || st.st_ino != file.key.ino)) {
            ::close(lockFd);
            lockFd = -1;
        }
        if (lockFd < 0) return ShareClaim::kNotClaimed;  // unreadable: this process's table alone
    }
    const bool guard = LockWhole(lockFd);
    bool conflict = false;
    for (int i = 0; i < 3 && !conflict; ++i) {
        if ((file.use & kUseBits[i]) && OtherHolds(lockFd, DenyByte(i))) conflict = true;
        if (!(file.share & kShareBits[i]) && OtherHolds(lockFd, UseByte(i))) conflict = true;
    }
    bool taken = !conflict;
    for (int i = 0; i < 3 && taken; ++i) {
        if ((file.use & kUseBits[i]) && !TakeShared(lockFd, UseByte(i))) taken = false;
        if (!(file.share & kShareBits[i]) && !TakeShared(lockFd, DenyByte(i))) taken = false;
    }
    if (!taken && !conflict) {
        // The locks could not be placed (a file system without them): give back what was taken.
        struct flock unlock = {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        unlock.l_start = kShareLockBase;
        unlock.l_len = 6;
        ::fcntl(lockFd, F_OFD_SETLK, &unlock);
    }
    if (guard) ::flock(lockFd, LOCK_UN);
    if (!taken) {
        if (lockFd != file.fd) ::close(lockFd);
        return conflict ? ShareClaim::kConflict : ShareClaim::kNotClaimed;
    }
    if (lockFd != file.fd) file.shareFd = lockFd;
    return ShareClaim::kClaimed;
}

}  // namespace platform::file
