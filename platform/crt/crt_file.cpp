/*
 * Provides the C runtime's low-level file calls on top of the Win32 file functions. _wsopen turns
 * runtime flags into CreateFileW arguments and stores the handle in a locked table under a small
 * integer; reading, writing, seeking and closing look that integer up again. The calls that take a
 * path go straight to Win32, and the find calls pass the search handle itself to the caller
 * instead of a descriptor. Failures set errno, in most cases translated from the Win32 error.
 */
#include "platform/crt/crt_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/file.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/path.h"

namespace platform::crt {
namespace {

// append is kept here because _write has to apply it on each call.
struct Descriptor {
    HANDLE handle;
    bool append;
};

// Numbers count up and are not reused, so a descriptor kept after _close finds no entry instead of
// someone else's file. The standard streams have no entries here, so these calls report EBADF for
// 0, 1 and 2.
struct DescriptorTable {
    std::mutex lock;
    std::map<int, Descriptor> open;
    int next = 3;  // 0, 1 and 2 are the standard streams
};

DescriptorTable& Descriptors() {
    static DescriptorTable* table = new DescriptorTable;
    return *table;
}

// Copies the entry out so that the table is not locked during file operations, and a slow read
// does not hold up other descriptors.
bool Find(int fd, Descriptor& out) {
    DescriptorTable& table = Descriptors();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.open.find(fd);
    if (found == table.open.end()) return false;
    out = found->second;
    return true;
}

// The -1 lets callers set errno and return in one statement.
int Fail(DWORD error) {
    errno = ErrnoFromWin32(error);
    return -1;
}

int FailLast() { return Fail(GetLastError()); }

// Converts 100-nanosecond steps since 1601 to seconds since 1970; the subtracted constant is the
// distance between the two epochs. A value of 116444736010000000 gives 1. Zero means no time is
// recorded and gives -1.
__time64_t ToTime(const FILETIME& ft) {
    const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (value == 0) return -1;
    return static_cast<__time64_t>((static_cast<int64_t>(value) - 116444736000000000LL) / 10000000LL);
}

// Judges by the last four characters, ignoring ASCII case: "setup.EXE" passes, "a.exe.bak" does
// not.
bool IsExecutableName(const WCHAR* path) {
    const std::u16string_view text(path);
    if (text.size() < 4 || text[text.size() - 4] != u'.') return false;
    std::u16string ext(text.substr(text.size() - 3));
    for (char16_t& c : ext) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return ext == u"exe" || ext == u"com" || ext == u"bat" || ext == u"cmd";
}

}  // namespace

// The listed cases come before the range test in the default branch; an error matching neither
// becomes EINVAL. ERROR_SHARING_VIOLATION, 32, has no case of its own and gives EACCES through the
// range.
int ErrnoFromWin32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NOT_LOCKED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;  // a file where a folder was named
    case ERROR_WAIT_NO_CHILDREN: return ECHILD;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case ERROR_BAD_ARGUMENTS: return E2BIG;
    default:
        // The runtime's range of protection and sharing errors (19 to 36) is EACCES.
        if (error >= ERROR_WRITE_PROTECT && error <= 36) return EACCES;
        return EINVAL;
    }
}

}  // namespace platform::crt

using platform::crt::ErrnoFromWin32;

int _wsopen(const WCHAR* filename, int oflag, int shflag, int pmode) {
    DWORD access;
    // The three access modes exclude each other, so a mix such as _O_WRONLY with _O_RDWR is
    // refused before anything is opened.
    switch (oflag & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_RDONLY: access = GENERIC_READ; break;
    case _O_WRONLY: access = GENERIC_WRITE; break;
    case _O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: errno = EINVAL; return -1;
    }
    // The _SH_ values say what others are denied, Win32 says what they are allowed, so each case
    // is inverted: denying writes leaves FILE_SHARE_READ.
    DWORD share;
    switch (shflag) {
    case _SH_DENYRW: share = 0; break;
    case _SH_DENYWR: share = FILE_SHARE_READ; break;
    case _SH_DENYRD: share = FILE_SHARE_WRITE; break;
    case _SH_DENYNO: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: errno = EINVAL; return -1;
    }
    DWORD disposition;
    // _O_EXCL has an effect just together with _O_CREAT, where an existing file makes the open
    // fail; _O_TRUNC adds nothing then, as the file is new.
    switch (oflag & (_O_CREAT | _O_EXCL | _O_TRUNC)) {
    case _O_CREAT: disposition = OPEN_ALWAYS; break;
    case _O_CREAT | _O_EXCL:
    case _O_CREAT | _O_EXCL | _O_TRUNC: disposition = CREATE_NEW; break;
    case _O_TRUNC:
    case _O_TRUNC | _O_EXCL: disposition = TRUNCATE_EXISTING; break;
    case _O_CREAT | _O_TRUNC: disposition = CREATE_ALWAYS; break;
    default: disposition = OPEN_EXISTING; break;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // pmode matters just when the call may create a file; without _S_IWRITE the new file is made
    // read-only.
    if ((oflag & _O_CREAT) && !(pmode & _S_IWRITE)) flags = FILE_ATTRIBUTE_READONLY;
    if (oflag & _O_SHORT_LIVED) flags |= FILE_ATTRIBUTE_TEMPORARY;
    // Deleting on close needs DELETE access, and sharing it lets other openers that ask for delete
    // access coexist with this handle.
    if (oflag & _O_TEMPORARY) {
        flags |= FILE_FLAG_DELETE_ON_CLOSE;
        access |= DELETE;
        share |= FILE_SHARE_DELETE;
    }
    HANDLE handle = CreateFileW(filename, access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return platform::crt::FailLast();
    platform::crt::DescriptorTable& table = platform::crt::Descriptors();
    std::lock_guard<std::mutex> guard(table.lock);
    const int fd = table.next++;
    // From here the table owns the handle, until _close takes it out.
    table.open[fd] = platform::crt::Descriptor{handle, (oflag & _O_APPEND) != 0};
    return fd;
}

int _wopen(const WCHAR* filename, int oflag, int pmode) { return _wsopen(filename, oflag, _SH_DENYNO, pmode); }

int _read(int fd, void* buffer, unsigned int count) {
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) return platform::crt::Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    if (!ReadFile(d.handle, buffer, count, &done, nullptr)) {
        // The other end of the pipe has closed, which the runtime reports as end of file and not
        // as an error.
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return platform::crt::FailLast();
    }
    return static_cast<int>(done);
}

int _write(int fd, const void* buffer, unsigned int count) {
    // A fault point of its own: a test fails the runtime's writes (a product's files) while
    // WriteFile callers of the same process (the run's log) go on writing.
    if (PLATFORM_FAULT("_write")) return platform::crt::FailLast();
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) return platform::crt::Fail(ERROR_INVALID_HANDLE);
    // Moves to the end before each write, so an earlier _lseeki64 does not decide where appended
    // data goes.
    if (d.append) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        SetFilePointerEx(d.handle, zero, nullptr, FILE_END);
    }
    DWORD done = 0;
    if (!WriteFile(d.handle, buffer, count, &done, nullptr)) {
        // Some bytes went out before the failure; the short count tells the caller how far it got.
        if (done > 0) return static_cast<int>(done);
        return platform::crt::FailLast();
    }
    return static_cast<int>(done);
}

int64_t _lseeki64(int fd, int64_t offset, int origin) {
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) return platform::crt::Fail(ERROR_INVALID_HANDLE);
    // Origins 0, 1 and 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END, so after this check the
    // value is passed on unchanged.
    if (origin < 0 || origin > 2) return platform::crt::Fail(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER distance, now;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(d.handle, distance, &now, static_cast<DWORD>(origin))) return platform::crt::FailLast();
    return now.QuadPart;
}

long _lseek(int fd, long offset, int origin) {
    const int64_t at = _lseeki64(fd, offset, origin);
    // long is 64 bits wide on this host, so the 32-bit limit of the Win32 type has to be tested by
    // hand. A -1 from _lseeki64 passes through with its errno.
    if (at > 0x7FFFFFFF) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<long>(at);
}

int64_t _filelengthi64(int fd) {
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) return platform::crt::Fail(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(d.handle, &size)) return platform::crt::FailLast();
    return size.QuadPart;
}

int _commit(int fd) {
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) return platform::crt::Fail(ERROR_INVALID_HANDLE);
    return FlushFileBuffers(d.handle) ? 0 : platform::crt::FailLast();
}

int _close(int fd) {
    platform::crt::Descriptor d;
    {
        platform::crt::DescriptorTable& table = platform::crt::Descriptors();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.open.find(fd);
        if (found == table.open.end()) {
            errno = EBADF;
            return -1;
        }
        d = found->second;
        // The entry goes while the lock is still held, so of two threads closing the same
        // descriptor one gets the handle and the other EBADF. The number is gone even if
        // CloseHandle then fails.
        table.open.erase(found);
    }
    return CloseHandle(d.handle) ? 0 : platform::crt::FailLast();
}

// The descriptor keeps the handle: a caller that closes it directly would leave _close to close it
// a second time.
intptr_t _get_osfhandle(int fd) {
    platform::crt::Descriptor d;
    if (!platform::crt::Find(fd, d)) {
        errno = EBADF;
        return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    }
    return reinterpret_cast<intptr_t>(d.handle);
}

int _waccess(const WCHAR* path, int mode) {
    // Accepts 0 for existence, 2 for writing, 4 for reading and 6 for both. Reading has no test of
    // its own: a path whose attributes can be read passes.
    if (mode & ~6) {
        errno = EINVAL;
        return -1;
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return platform::crt::FailLast();
    // On a folder the read-only attribute does not prevent creating files in it, so it counts for
    // files alone.
    if ((mode & 2) && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int _wstat64(const WCHAR* path, struct _stat64* buffer) {
    if (!path || !buffer) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return platform::crt::FailLast();
    // Zeroes the record so that fields not set below have a defined value.
    std::memset(buffer, 0, sizeof *buffer);
    unsigned mode;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        mode = _S_IFDIR | _S_IREAD | _S_IEXEC;
    } else {
        mode = _S_IFREG | _S_IREAD;
        if (platform::crt::IsExecutableName(path)) mode |= _S_IEXEC;
    }
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) mode |= _S_IWRITE;
    // The mask keeps the file type bits out of the shift. A writable plain file goes from 0600 to
    // 0666, a read-only .exe from 0500 to 0555.
    mode |= (mode & 0700) >> 3;  // the runtime repeats the owner's bits for group and others
    mode |= (mode & 0700) >> 6;
    buffer->st_mode = static_cast<unsigned short>(mode);
    buffer->st_nlink = 1;
    wchar_t letter = 0;
    WCHAR fullPath[MAX_PATH + 1];
    if (GetFullPathNameW(path, MAX_PATH + 1, fullPath, nullptr) > 1 && fullPath[1] == u':') letter = fullPath[0];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    // Drives are numbered from A as 0, so C gives 2. Without a drive letter both fields stay 0.
    if (letter >= L'A' && letter <= L'Z') buffer->st_dev = buffer->st_rdev = static_cast<unsigned>(letter - L'A');
    buffer->st_size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    buffer->st_atime = platform::crt::ToTime(data.ftLastAccessTime);
    buffer->st_mtime = platform::crt::ToTime(data.ftLastWriteTime);
    buffer->st_ctime = platform::crt::ToTime(data.ftCreationTime);
    return 0;
}

int _wmkdir(const WCHAR* dirname) { return CreateDirectoryW(dirname, nullptr) ? 0 : platform::crt::FailLast(); }

int _wrmdir(const WCHAR* dirname) { return RemoveDirectoryW(dirname) ? 0 : platform::crt::FailLast(); }

int _wunlink(const WCHAR* filename) { return DeleteFileW(filename) ? 0 : platform::crt::FailLast(); }

int _wrename(const WCHAR* oldname, const WCHAR* newname) {
    // Copying is allowed so that a file can move to another volume. Replacing is not requested, so
    // an existing target makes the call fail.
    return MoveFileExW(oldname, newname, MOVEFILE_COPY_ALLOWED) ? 0 : platform::crt::FailLast();
}

int _wchmod(const WCHAR* filename, int pmode) {
    const DWORD attributes = GetFileAttributesW(filename);
    if (attributes == INVALID_FILE_ATTRIBUTES) return platform::crt::FailLast();
    // Just the write bit of pmode counts, and the file's other attributes are carried over.
    const DWORD wanted = (pmode & _S_IWRITE) ? (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                                             : (attributes | FILE_ATTRIBUTE_READONLY);
    return SetFileAttributesW(filename, wanted) ? 0 : platform::crt::FailLast();
}

namespace {

void FillFindData(const WIN32_FIND_DATAW& found, struct _wfinddata_t* info) {
    // Win32 marks a file without attributes with a bit of its own, while the runtime uses 0 for
    // it.
    info->attrib = found.dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? _A_NORMAL : found.dwFileAttributes;
    info->time_create = platform::crt::ToTime(found.ftCreationTime);
    info->time_access = platform::crt::ToTime(found.ftLastAccessTime);
    info->time_write = platform::crt::ToTime(found.ftLastWriteTime);
    info->size = found.nFileSizeLow;  // this record's size is 32-bit, as the runtime's is
    // Copies by the size of the destination, so cFileName must be at least as large as name.
    std::memcpy(info->name, found.cFileName, sizeof info->name);
}

}  // namespace

// The result is the search handle itself and not a table descriptor, so it goes to _wfindnext and
// is released by _findclose, not _close. The first match is already in fileinfo on return.
intptr_t _wfindfirst(const WCHAR* filespec, struct _wfinddata_t* fileinfo) {
    if (!filespec || !fileinfo) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW found;
    HANDLE handle = FindFirstFileW(filespec, &found);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NO_MORE_FILES)
                    ? ENOENT
                    : ErrnoFromWin32(error);
        return -1;
    }
    FillFindData(found, fileinfo);
    return reinterpret_cast<intptr_t>(handle);
}

int _wfindnext(intptr_t handle, struct _wfinddata_t* fileinfo) {
    if (!fileinfo) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW found;
    if (!FindNextFileW(reinterpret_cast<HANDLE>(handle), &found)) {
        const DWORD error = GetLastError();
        // Running out of matches is the normal end of a search and shows as -1 with ENOENT;
        // fileinfo keeps the previous match.
        errno = error == ERROR_NO_MORE_FILES ? ENOENT : ErrnoFromWin32(error);
        return -1;
    }
    FillFindData(found, fileinfo);
    return 0;
}

int _findclose(intptr_t handle) {
    if (!FindClose(reinterpret_cast<HANDLE>(handle))) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// Asks Win32 for the length first, then fills the caller's buffer or one from malloc, which the
// caller must release with free. A null or empty relPath stands for the current folder.
WCHAR* _wfullpath(WCHAR* absPath, const WCHAR* relPath, size_t maxLength) {
    static const WCHAR kHere[] = u".";
    const WCHAR* path = (relPath && *relPath) ? relPath : kHere;
    WCHAR stackBuffer[1];
    // With room for one unit the call cannot fit a path and returns the size it needs, terminator
    // included: 9 for "C:\a.txt".
    const DWORD needed = GetFullPathNameW(path, 1, stackBuffer, nullptr);
    if (needed == 0) {
        errno = ErrnoFromWin32(GetLastError());
        return nullptr;
    }
    WCHAR* target = absPath;
    if (!target) {
        // An allocated buffer has at least maxLength units, more when the path needs them, so
        // ERANGE below concerns mainly caller buffers.
        const size_t units = maxLength > needed ? maxLength : needed;
        target = static_cast<WCHAR*>(std::malloc(units * sizeof(WCHAR)));
        if (!target) {
            errno = ENOMEM;
            return nullptr;
        }
        maxLength = units;
    }
    if (needed > maxLength) {
        errno = ERANGE;
        return nullptr;
    }
    const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(maxLength), target, nullptr);
    // On success the length excludes the terminator, so it must be below maxLength. It is checked
    // again because the current folder may have changed since the first call.
    if (length == 0 || length >= maxLength) {
        // Frees what was allocated here; a buffer from the caller stays the caller's.
        if (!absPath) std::free(target);
        errno = length == 0 ? ErrnoFromWin32(GetLastError()) : ERANGE;
        return nullptr;
    }
    return target;
}
