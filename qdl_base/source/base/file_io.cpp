/*
 * Gives callers with UTF-8 paths POSIX-style file calls on Windows, with failures reported mostly
 * through errno. Paths are first converted to UTF-16 in a fixed 260-unit buffer, then handed to
 * the wide runtime or Win32 function. Another process can hold a file for a moment, so most path
 * calls pause and try again unless the error is final, such as ENOENT; rename is the most patient.
 * A directory stream owns its search pattern and the entry it hands out, until it is closed.
 */
#include "qdl_base/source/base/file_io.h"

#include <windows.h>
#include <direct.h>
#include <share.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "qdl_base/source/base/diag.h"

namespace qdl::FileIO {

// Blocks the calling thread; the 1 to 10 ms range is checked only in builds with asserts.
void Pause(int delayInMs) {
    assert(delayInMs <= 10 && delayInMs > 0);
    Sleep(static_cast<DWORD>(delayInMs));
}

}  // namespace qdl::FileIO

namespace {

using qdl::FileIO::Pause;

constexpr int kWidePathUnits = MAX_PATH;
// With a 10 ms pause between attempts, 201 attempts make 200 pauses, so a rename gives up after
// about 2 seconds at the earliest.
constexpr int kRenameAttempts = 201;

// UTF-8 to UTF-16 into 260 units; false with ENAMETOOLONG when it does not fit or convert.
bool ToWide(const char* path, WCHAR* wide) {
    // Length -1 converts the terminator too, so at most 259 units of path fit. A null path gets
    // the same errno as one that is too long.
    if (!path || MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, kWidePathUnits) == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool IsOneOf(int err, int a, int b, int c = -1) { return err == a || err == b || err == c; }

// Best effort: failures are ignored. FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is
// cleared before another bit is added.
void MarkNotContentIndexed(const WCHAR* path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) return;
    SetFileAttributesW(path, (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

void LogError(const char* format, int code) {
    qdl::Diag::LogMessage message(qdl::Diag::LEVEL_ERROR, "FileIO", __FILE__, __LINE__, format);
    message.AppendInt(code);
}

// FILETIME counts 100 ns ticks from 1601; subtracting the ticks up to 1970 and dividing by ten
// million gives Unix seconds, so 116444736010000000 becomes 1.
int64_t ToUnixSeconds(const FILETIME& ft) {
    const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<int64_t>(value) - 116444736000000000LL) / 10000000LL;
}

// The status from the file's attributes, when the runtime's own query failed.
int StatFromAttributes(const WCHAR* path, struct _stat64* out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        // The errno chosen here steers qdl_stat: EACCES, ENOMEM and ENAMETOOLONG earn a second
        // try, while the default ENOENT ends the call at once.
        switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case 36:  // ERROR_SHARING_BUFFER_EXCEEDED
            errno = EACCES;
            break;
        case ERROR_NOT_ENOUGH_MEMORY: errno = ENOMEM; break;
        case ERROR_BUFFER_OVERFLOW: errno = ENAMETOOLONG; break;
        default: errno = ENOENT; break;
        }
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->st_nlink = 1;
    // Directory or regular-file type plus the read bit; 0x80 adds write, so a writable file gets
    // 0x8180 and a read-only one 0x8100.
    unsigned mode = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0x4100 : 0x8100;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) mode |= 0x80;
    out->st_mode = static_cast<unsigned short>(mode);
    out->st_size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    out->st_atime = ToUnixSeconds(data.ftLastAccessTime);
    out->st_mtime = ToUnixSeconds(data.ftLastWriteTime);
    out->st_ctime = ToUnixSeconds(data.ftCreationTime);
    return 0;
}

int StatOnce(const WCHAR* path, struct _stat64* out) {
    if (_wstat64(path, out) == 0) return 0;
    return StatFromAttributes(path, out);
}

}  // namespace

int qdl_open(const char* path, int flags, int mode) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    int fd = _wsopen(wide, flags, _SH_DENYNO, mode);
    // A missing path or, for exclusive creation, an existing file is a definite answer; other
    // failures, such as a sharing violation, get one more try after 10 ms.
    if (fd < 0 && !IsOneOf(errno, ENOENT, ENOTDIR, EEXIST)) {
        Pause(10);
        fd = _wsopen(wide, flags, _SH_DENYNO, mode);
    }
    // Depends on the flag alone, so an existing file opened with _O_CREAT is marked too.
    if (fd >= 0 && (flags & _O_CREAT)) MarkNotContentIndexed(wide);
    return fd;
}

int qdl_write(int fd, const void* data, unsigned int count) { return _write(fd, data, count); }

int qdl_stat(const char* path, struct _stat64* out) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    int result = StatOnce(wide, out);
    if (result != 0 && !IsOneOf(errno, ENOENT, ENOTDIR)) {
        Pause(1);
        result = StatOnce(wide, out);
    }
    return result;
}

int qdl_access(const char* path, int mode) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    int result = _waccess(wide, mode);
    // A denied mode is retried as well: asking for write access to a read-only file waits 1 ms and
    // asks again before failing.
    if (result != 0 && !IsOneOf(errno, ENOENT, ENOTDIR)) {
        Pause(1);
        result = _waccess(wide, mode);
    }
    return result;
}

int qdl_mkdir(const char* path) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    int result = _wmkdir(wide);
    if (result != 0 && !IsOneOf(errno, ENOENT, ENOTDIR, EEXIST)) {
        Pause(1);
        result = _wmkdir(wide);
    }
    if (result == 0) MarkNotContentIndexed(wide);
    return result;
}

int qdl_rmdir(const char* path) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    int result = _wrmdir(wide);
    if (result != 0 && !IsOneOf(errno, ENOENT, ENOTDIR, ENOTEMPTY)) {
        Pause(1);
        result = _wrmdir(wide);
    }
    return result;
}

// Makes up to three attempts: the plain delete, one after clearing the read-only attribute if
// access was denied, and one after 10 ms unless the path is missing.
int qdl_unlink(const char* path) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return -1;
    int result = _wunlink(wide);
    if (result != 0 && errno == EACCES) {
        const DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            SetFileAttributesW(wide, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            result = _wunlink(wide);
        } else {
            LogError("Removing READ_ONLY attribute failed with error code: %d", static_cast<int>(GetLastError()));
        }
    }
    if (result != 0 && !IsOneOf(errno, ENOENT, ENOTDIR)) {
        Pause(10);
        result = _wunlink(wide);
    }
    return result;
}

int qdl_hardlink(const char* existing, const char* link) {
    WCHAR from[kWidePathUnits], to[kWidePathUnits];
    if (!ToWide(existing, from) || !ToWide(link, to)) return -1;
    // CreateHardLinkW takes the new name first, the reverse of this function's parameters.
    if (CreateHardLinkW(to, from, nullptr)) return 0;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    default: errno = EPERM; break;
    }
    return -1;
}

int qdl_rename(const char* source, const char* target) {
    WCHAR from[kWidePathUnits], to[kWidePathUnits];
    if (!ToWide(source, from) || !ToWide(target, to)) return -1;
    for (int attempts = 1;; ++attempts) {
        if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING)) {
            MarkNotContentIndexed(to);
            return 0;
        }
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; return -1;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: errno = ENOMEM; return -1;
        case ERROR_NOT_SAME_DEVICE: errno = EXDEV; return -1;
        // Other errors, access denied and sharing violations among them, may pass once another
        // process closes the file, so the loop goes on.
        default: break;
        }
        if (attempts >= kRenameAttempts) {
            if (error == ERROR_ACCESS_DENIED) {
                errno = EPERM;
            } else {
                LogError("qdl_rename failed with unexpected error code : %d", static_cast<int>(error));
                errno = EIO;
            }
            return -1;
        }
        Pause(10);
    }
}

qdl_DIR* qdl_opendir(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t length = std::strlen(path);
    const bool endsWithSeparator = path[length - 1] == '/' || path[length - 1] == '\\';
    // C allocations: the stream is a plain record, handed across a C-style interface.
    char* pattern = static_cast<char*>(std::malloc(length + 3));
    qdl_DIR* dir = static_cast<qdl_DIR*>(std::malloc(sizeof(qdl_DIR)));
    WCHAR* wide = static_cast<WCHAR*>(std::malloc(kWidePathUnits * sizeof(WCHAR)));
    if (!pattern || !dir || !wide) {
        std::free(pattern);
        std::free(dir);
        std::free(wide);
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(pattern, path, length);
    std::strcpy(pattern + length, endsWithSeparator ? "*" : "/*");
    std::memset(dir, 0, sizeof *dir);
    dir->handle = -1;
    const bool converted = ToWide(pattern, wide);
    std::free(pattern);
    if (!converted) {
        std::free(wide);
        std::free(dir);
        return nullptr;
    }
    dir->pattern = wide;
    dir->handle = _wfindfirst(wide, &dir->found);
    if (dir->handle == -1) {
        Pause(1);
        dir->handle = _wfindfirst(wide, &dir->found);
    }
    if (dir->handle == -1) {
        const int err = errno;
        std::free(dir->pattern);
        std::free(dir);
        errno = err;
        return nullptr;
    }
    // _wfindfirst has already fetched an entry; this flag makes the first qdl_readdir deliver it
    // instead of advancing past it.
    dir->firstPending = true;
    dir->ended = false;
    return dir;
}

// Returns a pointer into the stream, overwritten by the next call and invalid after qdl_closedir.
// At the end it returns null and leaves errno as it was, so clear errno beforehand to tell the end
// from an error.
qdl_dirent* qdl_readdir(qdl_DIR* dir) {
    if (!dir || dir->handle == -1) {
        errno = EBADF;
        return nullptr;
    }
    if (dir->ended) return nullptr;
    for (;;) {
        if (!dir->firstPending) {
            const int before = errno;
            if (_wfindnext(dir->handle, &dir->found) != 0) {
                if (errno == ENOENT) {
                    dir->ended = true;
                    errno = before;
                } else {
                    errno = EBADF;
                }
                return nullptr;
            }
        }
        // Must be cleared before the conversion: a first name that does not fit would otherwise be
        // tried again forever.
        dir->firstPending = false;
        std::memset(&dir->entry, 0, sizeof dir->entry);
        if (WideCharToMultiByte(CP_UTF8, 0, dir->found.name, -1, dir->entry.d_name, sizeof dir->entry.d_name, nullptr,
                                nullptr) == 0) {
            continue;  // a name that does not fit is skipped
        }
        dir->entry.d_type = (dir->found.attrib & _A_SUBDIR) ? 4 : 8;
        dir->entry.d_reclen = 260;
        return &dir->entry;
    }
}

int qdl_closedir(qdl_DIR* dir) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    int result = -1;
    if (dir->handle != -1) {
        result = _findclose(dir->handle);
        if (result != 0) errno = EBADF;
    } else {
        errno = EBADF;
    }
    // Freed even when closing the search fails, so the stream must not be used after this call,
    // whatever it returns.
    std::free(dir->pattern);
    std::free(dir);
    return result;
}

// Returns its own codes, not the Win32 ones: 1 unknown or failed, 2 network, 3 fixed, 4 removable
// or optical, 5 RAM disk. DRIVE_REMOTE, for one, is 4 in Win32 but 2 here.
int qdl_get_drive_type(const char* path) {
    WCHAR wide[kWidePathUnits];
    if (!ToWide(path, wide)) return 1;
    WCHAR full[kWidePathUnits];
    const DWORD length = GetFullPathNameW(wide, kWidePathUnits, full, nullptr);
    if (length == 0 || length >= static_cast<DWORD>(kWidePathUnits)) return 1;
    WCHAR* slash = nullptr;
    // The full path uses backslashes, and the first one ends a drive's root: "C:/a/b" becomes
    // "C:\a\b" and is cut to "C:\", the form GetDriveTypeW expects.
    for (WCHAR* c = full; *c; ++c) {
        if (*c == u'\\') {
            slash = c;
            break;
        }
    }
    if (!slash) return 1;
    slash[1] = 0;
    if (slash == full) return 2;  // \\server\share
    switch (GetDriveTypeW(full)) {
    case DRIVE_REMOVABLE: return 4;
    case DRIVE_FIXED: return 3;
    case DRIVE_REMOTE: return 2;
    case DRIVE_CDROM: return 4;
    case DRIVE_RAMDISK: return 5;
    default: return 1;
    }
}
