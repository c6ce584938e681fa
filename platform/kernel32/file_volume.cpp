// Volumes and drives: GetVolumeInformationW, GetDiskFreeSpaceExW, GetDriveTypeW.
// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/file_internal.h"

namespace platform::file {
namespace {

// Answers Win32 questions about drives from the host's file system, with overrides from the world
// settings. The volume and drive type queries go through ClassifyRoot, which sorts the path and
// hands back an upper-case letter; that letter selects the backing folder and the world keys. The
// free space queries take a path below the root as well and go through Resolve and statvfs
// instead. GetDiskFreeSpaceW gets its byte counts from GetDiskFreeSpaceExW, so an override reaches
// both.
enum class RootKind { Drive, Unc, NotRoot, Bad };

// What `path` names as a root: "C:\" (a drive), "\\server\share\" (a share), or neither.
RootKind ClassifyRoot(LPCWSTR path, char16_t& drive) {
    // A null path stands for the root of the current directory: the first three characters of
    // "C:\work" give "C:\".
    std::u16string given = path ? std::u16string(path) : CurrentDirectory().substr(0, 3);
    std::u16string full;
    if (!FullWindowsPath(given, full)) return RootKind::Bad;
    if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') {
        // \\server\share\ : exactly two names below the double separator, then a separator.
        const size_t server = full.find(u'\\', 2);
        if (server == std::u16string::npos) return RootKind::Bad;
        // In "\\srv\pub\" this separator is the last character, so the path is a share root.
        // "\\srv\pub" has none and "\\srv\pub\dir" has more text after it; both are NotRoot.
        const size_t share = full.find(u'\\', server + 1);
        if (share == std::u16string::npos || share != full.size() - 1) return RootKind::NotRoot;
        return RootKind::Unc;
    }
    if (full.size() >= 3 && full[1] == u':' && full[2] == u'\\') {
        drive = full[0];
        // Folding the letter makes "d:\" and "D:\" the same drive. It is stored before the length
        // test, so a NotRoot result sets it too.
        if (drive >= u'a' && drive <= u'z') drive = static_cast<char16_t>(drive - u'a' + u'A');
        return full.size() == 3 ? RootKind::Drive : RootKind::NotRoot;
    }
    return RootKind::Bad;
}

// Builds a world settings key: 'C' with "type" gives "drive.c.type". Letters are lowered here, so
// the key does not depend on the case the caller passes.
std::string DriveKey(char16_t drive, const char* what) {
    std::string key = "drive.";
    key += static_cast<char>(drive >= u'A' && drive <= u'Z' ? drive - u'A' + 'a' : drive);
    key += '.';
    key += what;
    return key;
}

// A drive exists when it has a backing folder that is a directory on the host; stat follows a
// symbolic link to one. No Win32 error is set here, so the callers choose their own.
bool DriveExists(char16_t drive) {
    const std::string folder = DriveFolder(drive);
    struct stat st;
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The size counts characters, including the NUL: "NTFS" needs 5, and with 4 nothing is written. A
// null buffer counts as success because the caller did not ask for that name.
bool CopyName(LPWSTR buffer, DWORD size, const char16_t* text) {
    if (!buffer) return true;
    const size_t length = WideLength(text);
    if (size <= length) return false;
    std::memcpy(buffer, text, (length + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace
}  // namespace platform::file

using namespace platform;
using namespace platform::file;

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
    if (PLATFORM_FAULT("GetVolumeInformationW")) return FALSE;
    char16_t drive = 0;
    switch (ClassifyRoot(lpRootPathName, drive)) {
    case RootKind::Drive: break;
    case RootKind::Unc: SetLastError(ERROR_BAD_NETPATH); return FALSE;  // no network shares exist here
    case RootKind::NotRoot: SetLastError(ERROR_DIR_NOT_ROOT); return FALSE;
    case RootKind::Bad: SetLastError(ERROR_INVALID_NAME); return FALSE;
    }
    if (!DriveExists(drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The volume name is copied first, so a file system buffer that is too short fails the call
    // after the first buffer was filled. The numeric outputs are still untouched then.
    if (!CopyName(lpVolumeNameBuffer, nVolumeNameSize, u"") ||
        !CopyName(lpFileSystemNameBuffer, nFileSystemNameSize, u"NTFS")) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = VolumeSerial(drive);
    if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
    // The flags are constants and are not read from the host's file system.
    if (lpFileSystemFlags) {
        *lpFileSystemFlags =
            FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES;
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    if (PLATFORM_FAULT("GetDiskFreeSpaceExW")) return FALSE;
    std::u16string folder = lpDirectoryName ? std::u16string(lpDirectoryName) : CurrentDirectory();
    Resolved where;
    // On failure no error code is added here. On success the result carries both the host path and
    // the drive letter used for the world keys below.
    if (!Resolve(folder.c_str(), where)) return FALSE;
    struct stat st;
    if (::stat(where.native.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // A path that exists but is a file gets its own error, distinct from a missing one.
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    struct statvfs vfs;
    if (::statvfs(where.native.c_str(), &vfs) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // statvfs counts blocks in units of f_frsize, and widening before the multiplication keeps
    // large volumes from overflowing. f_bavail leaves out blocks reserved for privileged users,
    // which f_bfree includes. 1000 blocks of 4096 give 4096000 bytes.
    uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // The world may give a drive any free space, so the program's space checks can be tested.
    const long long setFree = world::Number(DriveKey(where.drive, "free_bytes"), -1);
    // -1 means the setting is absent, so 0 is a real value and plays a full disk.
    if (setFree >= 0) {
        available = free = static_cast<uint64_t>(setFree);
        // The total is raised when needed so that it is not below the free space: a host total of
        // 100 with free_bytes 500 becomes 500.
        total = std::max<uint64_t>(total, free);
    }
    const long long setTotal = world::Number(DriveKey(where.drive, "total_bytes"), -1);
    // Applied last, so an explicit total replaces both the host's figure and the raised one.
    if (setTotal >= 0) total = static_cast<uint64_t>(setTotal);
    if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = available;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = total;
    if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = free;
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
    if (PLATFORM_FAULT("GetDiskFreeSpaceW")) return FALSE;
    std::u16string folder = lpRootPathName ? std::u16string(lpRootPathName) : CurrentDirectory();
    Resolved where;
    if (!Resolve(folder.c_str(), where)) return FALSE;
    // Stays in force when the host reports no direct I/O alignment.
    uint32_t bytesPerSector = 512;
#if defined(STATX_DIOALIGN)
    struct statx sx;
    // The mask tells whether the kernel filled in the field. A zero alignment means no direct I/O,
    // and it must not get through because the size is a divisor below.
    if (::statx(AT_FDCWD, where.native.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
        sx.stx_dio_offset_align != 0) {
        bytesPerSector = sx.stx_dio_offset_align;
    }
#endif
    ULARGE_INTEGER available, total, free;
    // Gets the original pointer, so null again means the current directory. This call also rejects
    // files and sets the error for them.
    if (!GetDiskFreeSpaceExW(lpRootPathName, &available, &total, &free)) return FALSE;
    struct statvfs vfs;
    const uint64_t fragment = ::statvfs(where.native.c_str(), &vfs) == 0 && vfs.f_frsize ? vfs.f_frsize : 4096;
    // A 4096-byte fragment with 512-byte sectors gives 8 sectors per cluster. A sector larger than
    // the fragment gives 1, which keeps the cluster size above zero for the divisions below.
    const uint32_t sectorsPerCluster = fragment >= bytesPerSector ? uint32_t(fragment / bytesPerSector) : 1;
    const uint64_t cluster = uint64_t(sectorsPerCluster) * bytesPerSector;
    if (lpSectorsPerCluster) *lpSectorsPerCluster = sectorsPerCluster;
    if (lpBytesPerSector) *lpBytesPerSector = bytesPerSector;
    // Counts the space available to the caller, not all free space. The result is capped at the
    // largest DWORD instead of wrapping; with 4096-byte clusters that happens near 16 TiB.
    if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = DWORD(std::min<uint64_t>(available.QuadPart / cluster, 0xFFFFFFFFu));
    if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = DWORD(std::min<uint64_t>(total.QuadPart / cluster, 0xFFFFFFFFu));
    return TRUE;
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
    if (PLATFORM_FAULT("GetDriveTypeW")) return DRIVE_UNKNOWN;
    char16_t drive = 0;
    switch (ClassifyRoot(lpRootPathName, drive)) {
    case RootKind::Drive: break;
    case RootKind::Unc: return DRIVE_REMOTE;
    default: return DRIVE_NO_ROOT_DIR;
    }
    // A configured type wins before the folder is looked at, so a drive without a backing folder
    // can still report one. Only without a setting does DriveExists decide.
    const std::string type = world::Value(DriveKey(drive, "type"));
    if (type.empty()) return DriveExists(drive) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
    if (type == "fixed") return DRIVE_FIXED;
    if (type == "remote" || type == "network") return DRIVE_REMOTE;
    if (type == "removable") return DRIVE_REMOVABLE;
    if (type == "cdrom") return DRIVE_CDROM;
    if (type == "ramdisk") return DRIVE_RAMDISK;
    // The comparisons are case-sensitive, so a setting of "Fixed" ends up here.
    return DRIVE_UNKNOWN;
}
