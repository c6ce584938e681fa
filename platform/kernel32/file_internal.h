// Inside the file calls: the open-file object behind a file HANDLE, name resolution over the
// drive mapping (with the case-insensitive fallback), the in-process share-mode table and the
// attribute bits POSIX has no place for. Only platform/ includes this.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/handles.h"
#include "platform/kernel32/file.h"

namespace platform {

// A handle whose object carries a byte stream that is not a disk file (a pipe, a console): the
// object derives from this as well as from its KernelObject base, and ReadFile / WriteFile hand
// such handles to it.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual BOOL StreamRead(LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) = 0;
    virtual BOOL StreamWrite(LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) = 0;
};

namespace file {

// A Windows path resolved to this machine.
struct Resolved {
    std::string native;       // the native path, without a trailing separator
    std::u16string windows;   // normalised Windows form, "C:\a\b"
    char16_t drive = 0;       // upper-case drive letter
    bool trailingSeparator = false;
    // When the exact name existed: what lstat said of it then, so a caller that needs it does
    // not ask again.
    bool statted = false;
    struct stat lst {};
};

// Maps `path` (any form the drive mapping accepts). When the exact name is missing, each missing
// component is looked up without regard to case in its parent folder; a name found nowhere is kept
// as given (so new files get the caller's spelling). False with GetLastError() set (3 for a null
// path, otherwise the mapping's error).
bool Resolve(LPCWSTR path, Resolved& out);

// The Win32 error for a failed call on `native` that reported `err`: ENOENT becomes 3 when the
// parent folder is missing (ERROR_PATH_NOT_FOUND), else 2; ENOTDIR becomes 3; the rest as the
// common errno table, except EEXIST, given as `existsError`.
DWORD ErrorForPath(int err, const std::string& native, DWORD existsError = ERROR_FILE_EXISTS);
// SetLastError(ErrorForPath(...)).
void SetErrorForPath(int err, const std::string& native, DWORD existsError = ERROR_FILE_EXISTS);

// Whether the read-only attribute is set: the owner may not write (a link is never read-only).
inline bool IsReadOnlyMode(const struct stat& st) {
    return !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

// FILETIME of a POSIX time.
FILETIME ToFileTime(const struct timespec& ts);
struct timespec FromFileTime(const FILETIME& ft);

// Creation time where the file system keeps one (statx), else the last change of the inode.
FILETIME BirthTime(const std::string& native, const struct stat& st);
// lstat and BirthTime in one system call, of `path` relative to the folder open as `folder`
// (AT_FDCWD: the current one); false (errno set) when the path does not exist.
bool LstatWithBirthTime(int folder, const char* path, struct stat& st, FILETIME& birth);

// ---- the attribute bits kept beside a file ----

// Hidden, system, archive, temporary, sparse and not-content-indexed: from the file's extended
// attribute, or from this process's memory when the file system refuses extended attributes.
DWORD StoredAttributes(const std::string& native, const struct stat& st);
bool StoreAttributes(const std::string& native, const struct stat& st, DWORD bits);
void ForgetAttributes(const struct stat& st);
// Bits the store keeps.
constexpr DWORD kStoredAttributeMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_SPARSE_FILE |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The Win32 attributes of an entry, from its lstat record: a link is a file (with
// FILE_ATTRIBUTE_REPARSE_POINT), whatever it points to.
DWORD AttributesOf(const std::string& native, const struct stat& lst);

// ---- share modes between the opens of this process (and, in file_share.cpp, between processes) ----

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileKey& other) const {
        return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
};

// What an open does and allows: bits 1 read, 2 write, 4 delete.
constexpr DWORD kUseRead = 1, kUseWrite = 2, kUseDelete = 4;

// Registers an open of `key` using `use` and sharing `share` (FILE_SHARE_* bits). False, with
// nothing registered, when an open already there and this one exclude each other.
bool AcquireShare(const FileKey& key, DWORD use, DWORD share);
void ReleaseShare(const FileKey& key, DWORD use, DWORD share);
// Whether `key` could now be opened for `use` with sharing `share` (nothing is registered).
bool ShareAllows(const FileKey& key, DWORD use, DWORD share);
// Whether any open of `key` exists.
bool IsOpen(const FileKey& key);

// ---- the open file ----

class FileObject : public KernelObject {
public:
    ~FileObject() override;
    const char* TypeName() const override { return "File"; }

    int fd = -1;
    std::string native;
    std::u16string windows;
    char16_t drive = 0;
    bool canRead = false;
    bool canWrite = false;
    bool isDirectory = false;
    bool deleteOnClose = false;
    FileKey key;
    DWORD use = 0;
    DWORD share = 0;
    bool shareRegistered = false;
    // A read-only descriptor that holds the share locks of a write-only open (file_share.cpp).
    int shareFd = -1;
    // Serialises the seek-and-transfer of OVERLAPPED transfers with the file pointer.
    std::mutex positionLock;
};

// Share modes between processes (file_share.cpp): records the open's use and denials where
// every process sees them, unless another process's open and this one exclude each other.
// accessFlags are the open(2) flags of file.fd. kNotClaimed: nothing to record, or the file
// cannot carry the records (an unreadable write-only file); only this process's
// table then decides.
enum class ShareClaim { kClaimed, kNotClaimed, kConflict };
ShareClaim ClaimShareAcrossProcesses(FileObject& file, int accessFlags);

// Removing, renaming or replacing the entry at `native` (its lstat record `st`) across processes:
// Refused() when an open of any process denies what the change uses (`use`, kUse* bits). While the claim lives, no process can decide an open
// of the entry, so the caller removes or renames the name before letting it go. An entry that
// cannot be opened (a link, an unreadable file) is never refused here; this process's table still
// decides. Two claims at once are taken in FileKey order.
class DeleteClaim {
public:
    DeleteClaim() = default;
    DeleteClaim(const std::string& native, const struct stat& st, DWORD use = kUseDelete);
    ~DeleteClaim();
    DeleteClaim(const DeleteClaim&) = delete;
    DeleteClaim& operator=(const DeleteClaim&) = delete;
    bool Refused() const { return refused_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    bool refused_ = false;
};

// The file object behind a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE handle);

// CreateFileW hands `\\.\pipe\NAME` paths to the pipe client, which registers itself here.
using PipeOpener = HANDLE (*)(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
void RegisterPipeOpener(PipeOpener opener);

// Volume serial number of a drive letter: one volume per letter.
DWORD VolumeSerial(char16_t drive);

// Copies the file `from` to `to` (native paths) through a temporary name beside `to`, keeping the
// mode, the stored attributes and the last-write time. With `replace` an existing target is
// replaced; otherwise an existing target fails with 80. False with GetLastError() set.
bool CopyNative(const std::string& from, const std::string& to, bool replace);

}  // namespace file
}  // namespace platform
