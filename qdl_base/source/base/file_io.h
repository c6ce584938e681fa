// The network library's file functions over UTF-8 paths: POSIX-style results (0 or a
// descriptor, -1 with errno), with short retries for the transient sharing and access failures
// that virus scanners and indexers cause, and what they create marked not content-indexed.
// Flags and modes are the C runtime's (<io.h>: _O_CREAT 0x100, _O_TRUNC 0x200, _O_BINARY 0x8000);
// compare errno with the symbolic names only. None of these throws.
#pragma once

#include <io.h>

#include <cstdint>

// A path that does not fit 260 UTF-16 units fails with ENAMETOOLONG before any system call.
int qdl_open(const char* path, int flags, int mode);
int qdl_write(int fd, const void* data, unsigned int count);
// The status record's size is 64-bit: files of 4 GiB and more report their real size.
int qdl_stat(const char* path, struct _stat64* out);
int qdl_access(const char* path, int mode);
int qdl_mkdir(const char* path);
int qdl_rmdir(const char* path);
// A read-only file is made writable and deleted.
int qdl_unlink(const char* path);
// Replaces an existing target; EXDEV at once between two drives (each letter is a volume).
int qdl_rename(const char* source, const char* target);
// A second name for an existing file (a hard link); -1 with errno when the volume or the names do
// not allow one.
int qdl_hardlink(const char* existing, const char* link);

struct qdl_dirent {
    uint16_t d_reclen;  // always 260
    uint8_t d_type;     // 4 folder, 8 anything else
    char d_name[256];
};

struct qdl_DIR {
    intptr_t handle;  // -1 when none
    struct _wfinddata_t found;
    qdl_dirent entry;
    WCHAR* pattern;   // the path followed by "/*", or by "*" when it ends in a separator
    bool firstPending;
    bool ended;
};

// Null with errno EINVAL (null or empty path), ENAMETOOLONG, or the search's errno.
qdl_DIR* qdl_opendir(const char* path);
// The next entry ("." and ".." included), or null: at the end with errno as it was before the
// call (and null at once on later calls), EBADF for a bad stream.
qdl_dirent* qdl_readdir(qdl_DIR* dir);
int qdl_closedir(qdl_DIR* dir);

// 1 unknown, 2 network, 3 fixed, 4 removable or CD-ROM, 5 RAM disk.
int qdl_get_drive_type(const char* path);

namespace qdl::FileIO {
// The retries' pause: 1 to 10 ms only (asserted).
void Pause(int delayInMs);
}  // namespace qdl::FileIO
