// The Microsoft C runtime's low-level file functions (<io.h>, <direct.h>, <share.h>,
// <sys/stat.h>, <fcntl.h> on Windows), over the KERNEL32 file calls and so over the drive mapping
// with its Windows semantics. Program code reaches them through <io.h>, <direct.h> and
// <share.h> in platform/include; the host's <fcntl.h> and <sys/stat.h> are not shadowed.
//
// - Flag values are the MSVC runtime's (`_O_CREAT` 0x100, `_O_TRUNC` 0x200, `_O_BINARY` 0x8000),
//   translated here; callers never see the host's O_* values.
// - errno is set as that runtime maps Win32 errors (ERROR_ACCESS_DENIED and
//   ERROR_SHARING_VIOLATION -> EACCES, ERROR_FILE_EXISTS -> EEXIST, ERROR_NOT_SAME_DEVICE ->
//   EXDEV, ERROR_DIR_NOT_EMPTY -> ENOTEMPTY, ...). The numbers are the host's <cerrno> values:
//   compare errno with the symbolic names only (MSVC's ENAMETOOLONG is 38, Linux's 36).
// - Wide paths are UTF-16 (WCHAR, char16_t), since wchar_t is 32-bit here.
// - Descriptors are always binary: `_O_TEXT` is accepted but no CR/LF translation is done.
// - The stat record's size is 64-bit (`_stat64`), so files of 4 GiB and more report their size.
#pragma once

#include <cstdint>

#include "platform/core/win32_types.h"

// ---- open flags (MSVC values) ----
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// ---- permission and type bits ----
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// ---- share modes ----
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// ---- find attributes ----
#define _A_NORMAL 0x00
#define _A_RDONLY 0x01
#define _A_HIDDEN 0x02
#define _A_SYSTEM 0x04
#define _A_SUBDIR 0x10
#define _A_ARCH 0x20

typedef int64_t __time64_t;
typedef unsigned long _fsize_t;

// The host's <sys/stat.h> (platform code only) defines st_atime and its kin as macros.
#pragma push_macro("st_atime")
#pragma push_macro("st_mtime")
#pragma push_macro("st_ctime")
#undef st_atime
#undef st_mtime
#undef st_ctime
struct _stat64 {
    unsigned int st_dev;
    unsigned short st_ino;
    unsigned short st_mode;
    short st_nlink;
    short st_uid;
    short st_gid;
    unsigned int st_rdev;
    int64_t st_size;
    __time64_t st_atime;
    __time64_t st_mtime;
    __time64_t st_ctime;
};
#pragma pop_macro("st_atime")
#pragma pop_macro("st_mtime")
#pragma pop_macro("st_ctime")

struct _wfinddata_t {
    unsigned attrib;
    __time64_t time_create;
    __time64_t time_access;
    __time64_t time_write;
    _fsize_t size;
    WCHAR name[MAX_PATH];
};

// A descriptor for the file, or -1 with errno (ENOENT, EACCES, EEXIST, EMFILE, EINVAL ...).
// With _O_CREAT, a pmode without _S_IWRITE creates the file read-only.
int _wsopen(const WCHAR* filename, int oflag, int shflag, int pmode = 0);
int _wopen(const WCHAR* filename, int oflag, int pmode = 0);
int _read(int fd, void* buffer, unsigned int count);
int _write(int fd, const void* buffer, unsigned int count);
int64_t _lseeki64(int fd, int64_t offset, int origin);
long _lseek(int fd, long offset, int origin);
int64_t _filelengthi64(int fd);
int _commit(int fd);
int _close(int fd);
// The KERNEL32 handle behind a descriptor (INVALID_HANDLE_VALUE and EBADF for an unknown one).
intptr_t _get_osfhandle(int fd);

// 0 or -1 with errno. mode: 0 exists, 2 write, 4 read, 6 both (write fails with EACCES on a
// read-only file).
int _waccess(const WCHAR* path, int mode);
int _wstat64(const WCHAR* path, struct _stat64* buffer);
int _wmkdir(const WCHAR* dirname);
int _wrmdir(const WCHAR* dirname);
int _wunlink(const WCHAR* filename);
int _wrename(const WCHAR* oldname, const WCHAR* newname);
int _wchmod(const WCHAR* filename, int pmode);

// Folder listing: a search handle (never -1) or -1 with errno ENOENT (no match, no folder) or
// EINVAL; _wfindnext gives -1 with ENOENT after the last entry.
intptr_t _wfindfirst(const WCHAR* filespec, struct _wfinddata_t* fileinfo);
int _wfindnext(intptr_t handle, struct _wfinddata_t* fileinfo);
int _findclose(intptr_t handle);

// Full path of `relPath` into absPath (maxLength units with the terminator), or a new buffer the
// caller frees with free() when absPath is null. Null with errno ERANGE when it does not fit.
WCHAR* _wfullpath(WCHAR* absPath, const WCHAR* relPath, size_t maxLength);

namespace platform::crt {

// errno for a Win32 error, as the MSVC runtime maps them.
int ErrnoFromWin32(DWORD error);

}  // namespace platform::crt
