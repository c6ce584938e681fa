/*
 * Holds each thread's last error and translates errno values into Win32 codes. The translation
 * itself changes no state; SetLastErrorFromErrno combines it with the store and hands the code
 * back for callers that return it directly.
 */
#include <cerrno>

#include "platform/core/errno_map.h"
#include "platform/core/win32_errors.h"

namespace {
// Per thread, so a failing call on one thread cannot replace the code another thread is about to
// read.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace platform {

// Several errno values share a code, so the mapping cannot be reversed: EACCES, EPERM and EROFS
// all become ERROR_ACCESS_DENIED.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // POSIX reports a missing parent directory as ENOENT too, so that case also arrives here and
    // not at ERROR_PATH_NOT_FOUND.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_DIRECTORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    // On Linux EWOULDBLOCK has the same value as EAGAIN; a separate case for it would be a
    // duplicate label and not compile.
    case EAGAIN: return ERROR_BUSY;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_GEN_FAILURE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENXIO:
    case ENODEV: return ERROR_DEV_NOT_EXIST;
    case ESPIPE: return ERROR_SEEK;
    case EOVERFLOW:
    case ERANGE: return ERROR_ARITHMETIC_OVERFLOW;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_BAD_ARGUMENTS;
    case EFAULT: return ERROR_NOACCESS;
    // The same code as EIO, so a caller cannot tell an I/O error from an unmapped value.
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD SetLastErrorFromErrno(int err) {
    const DWORD code = Win32ErrorFromErrno(err);
    SetLastError(code);
    return code;
}

}  // namespace platform
