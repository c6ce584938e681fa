// Files, folders and volumes: the KERNEL32 file calls over the drive folders of the simulated
// world (a drive path C:\x names <prefix>/drives/c/x).
//
// Windows semantics the program relies on, kept here even where POSIX differs:
// - share modes are honoured between opens of files and folders, in this process and across the
//   processes of the machine (ERROR_SHARING_VIOLATION 32; file_share.cpp records them as file
//   locks); DeleteFileW, MoveFileExW, RemoveDirectoryW and CopyFileW over an existing file are
//   refused the same way while any process holds the name open without sharing delete;
// - read-only is the owner-write bit, and it is enforced here (writes, truncation, DeleteFileW,
//   MoveFileEx replacing) even for root, who POSIX would let through;
// - a name is found without regard to case when the exact name is missing; new names are created
//   exactly as given;
// - each drive letter is its own volume: moving between two letters needs MOVEFILE_COPY_ALLOWED,
//   else ERROR_NOT_SAME_DEVICE (17);
// - a symbolic link is reported as a file (never a folder), so tree walks never enter it.
// Every call answers PLATFORM_FAULT(<its name>) first (platform/core/faults.h).
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

// ---- access, sharing, creation ------------------------------------------------------------------

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_ALL_ACCESS 0x001F01FFu

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// ---- attributes and flags -----------------------------------------------------------------------

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// ---- positions and sizes ------------------------------------------------------------------------

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// ---- moving -------------------------------------------------------------------------------------

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// ---- volumes and drives -------------------------------------------------------------------------

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// ---- device control ----------------------------------------------------------------------------

#define FSCTL_SET_SPARSE 0x000900C4u
#define FSCTL_SET_ZERO_DATA 0x000980C8u

typedef struct _FILE_ZERO_DATA_INFORMATION {
    LARGE_INTEGER FileOffset;
    LARGE_INTEGER BeyondFinalZero;
} FILE_ZERO_DATA_INFORMATION, *PFILE_ZERO_DATA_INFORMATION;

// ---- records ------------------------------------------------------------------------------------

#ifndef PLATFORM_OVERLAPPED_DEFINED
#define PLATFORM_OVERLAPPED_DEFINED
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
#endif

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// ---- opening, reading, writing ------------------------------------------------------------------

// Opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a folder for queries). The handle
// is closed with CloseHandle. INVALID_HANDLE_VALUE and the error on failure: 2 missing file, 3
// missing folder on the way, 5 access denied (read-only file opened for writing, a folder without
// FILE_FLAG_BACKUP_SEMANTICS), 32 an open handle's share mode forbids this open, 80 CREATE_NEW on
// any existing name (a link included, whether its target exists or not: CREATE_NEW never writes
// through a link), 206 a name too long. On success with CREATE_ALWAYS or OPEN_ALWAYS over an
// existing file, GetLastError() is ERROR_ALREADY_EXISTS (183), else 0. FILE_FLAG_NO_BUFFERING and
// FILE_FLAG_WRITE_THROUGH mean synchronous writes (O_DSYNC; no alignment rules). Overlapped
// handles complete every transfer before returning.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads at the file pointer, or at lpOverlapped's offset (the pointer then moves to offset plus
// the count, as on a synchronous handle). TRUE with *lpNumberOfBytesRead 0 at the end of the file
// without OVERLAPPED; FALSE with ERROR_HANDLE_EOF (38) with OVERLAPPED at or beyond the end.
// Other handles that carry a byte stream (pipes) are served by their own objects.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);

// Writes at the file pointer or at lpOverlapped's offset. FALSE with 112 when the device is full
// (the bytes that fitted are counted), 5 on a handle without write access.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// Low 32 bits of the size, the high ones in *lpFileSizeHigh. INVALID_FILE_SIZE on failure, with a
// non-zero GetLastError() (a real size may also read INVALID_FILE_SIZE: then GetLastError() is 0).
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);

// Moves the file pointer. Without lpDistanceToMoveHigh the distance is a signed 32-bit value.
// INVALID_SET_FILE_POINTER with a non-zero GetLastError() on failure (131 before the start).
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);

// Cuts or extends the file to the file pointer. The pointer stays where it is.
BOOL SetEndOfFile(HANDLE hFile);
// Makes the file's data durable (fsync). Needs write access (5 otherwise).
BOOL FlushFileBuffers(HANDLE hFile);
// Reserves zero-filled space up to ValidDataLength. On Windows this would expose the disk's old
// contents; here it allocates zeroed extents (fallocate), so nothing stale is ever readable.
BOOL SetFileValidData(HANDLE hFile, LONGLONG ValidDataLength);

// Sets the last-write and last-access times; a creation time cannot be set here and is ignored.
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);
// Attributes (FILE_ATTRIBUTE_SPARSE_FILE once marked sparse or holding holes), times, the drive's
// volume serial, size, link count and the file's index (its inode).
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);

// FSCTL_SET_SPARSE marks the file sparse; FSCTL_SET_ZERO_DATA (FILE_ZERO_DATA_INFORMATION input)
// releases the range and reads back zeros. Other codes: FALSE, ERROR_INVALID_FUNCTION (1).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// ---- names --------------------------------------------------------------------------------------

// INVALID_FILE_ATTRIBUTES and the error (2, 3) when nothing is there.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);
// FILE_ATTRIBUTE_READONLY becomes the write bits; hidden, system, archive, temporary and
// not-content-indexed are kept beside the file (an extended attribute, or this process's memory
// where the file system has none). FILE_ATTRIBUTE_NORMAL clears them all.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// Bytes the file occupies on disk (allocated blocks); INVALID_FILE_SIZE and the error on failure.
DWORD GetCompressedFileSizeW(LPCWSTR lpFileName, LPDWORD lpFileSizeHigh);

// Deletes a file (a link itself, never its target). FALSE with 5 for a read-only file or a folder,
// 32 while it is open without FILE_SHARE_DELETE (in any process), 2/3 when missing.
BOOL DeleteFileW(LPCWSTR lpFileName);
// Renames a file or folder; never replaces an existing target (183). Between two drive letters a
// file is copied then deleted.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// MOVEFILE_REPLACE_EXISTING replaces a file target (5 when it is read-only or a folder); 32 while
// the name or the target is open without FILE_SHARE_DELETE in any process; without
// MOVEFILE_COPY_ALLOWED a move between drive letters fails with 17.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// Gives an existing file a second name on the same volume (a hard link; both names share data and
// attributes). 183 when the new name exists, 5 for a folder, 17 between drive letters, 2/3 when
// missing. The security attributes are not used.
BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Copies a file's data, attributes and last-write time; with bFailIfExists an existing target
// gives 80. The target is written under a temporary name and renamed into place.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// Creates one folder; 183 when something exists there, 3 when its parent is missing. A security
// descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW gives the folder its mode.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Removes an empty folder: 145 when it is not empty, 267 when it is not a folder, 5 read-only, 32
// while a handle on it (in any process) does not share delete.
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// Finds the entries of a folder that match the last component ('*' and '?', without regard to
// case; "*.*" is every name). "." and ".." are listed except at a drive's root. The handle is
// closed with FindClose. INVALID_HANDLE_VALUE and 2 (no match) or 3 (no such folder).
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES (18) after the last entry.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// No short names exist here: the long path is returned as it is, once it names something (2/3
// otherwise). Returns the length copied, or the size needed (with the terminator) when
// cchBuffer is too small.
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);

// ---- volumes ------------------------------------------------------------------------------------

// For a root ("C:\", "\\server\share\"): label "", file system "NTFS", sparse files supported,
// names case-preserved and not case-sensitive. FALSE with 144 for a path that is not a root, 3 for
// a drive that does not exist.
BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// Free space of the drive's folder from statvfs (f_bavail for the caller, f_bfree in all), unless
// platform.conf sets drive.<letter>.free_bytes (and drive.<letter>.total_bytes). The folder must
// exist (3 otherwise).
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
// The geometry of the drive of lpRootPathName (a root such as "C:\\"; any folder of the drive is
// taken too): bytes per sector is the volume's logical block size (the direct-I/O offset
// alignment where the kernel reports one, else 512); a cluster is the file system's fragment
// size. Free and total clusters follow GetDiskFreeSpaceExW.
BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);
// DRIVE_FIXED for an existing drive unless platform.conf sets drive.<letter>.type (fixed, remote,
// removable, cdrom, ramdisk); DRIVE_REMOTE for "\\server\share\"; DRIVE_NO_ROOT_DIR for a drive
// whose folder does not exist. Null means the current directory's drive.
UINT GetDriveTypeW(LPCWSTR lpRootPathName);

#ifndef ERROR_DIR_NOT_ROOT
#define ERROR_DIR_NOT_ROOT 144L
#endif
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24L
#endif
