// Name resolution, share modes, stored attributes and times of the file calls.
// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/core/errno_map.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/file_internal.h"

namespace platform::file {
namespace {

// The extended attribute that holds the Win32 attribute bits POSIX has no place for.
constexpr const char* kAttributeName = "user.win32.attributes";

// Compares bytes and folds only A to Z, so UTF-8 sequences outside ASCII must match exactly. The
// length test comes first and keeps the index within both strings.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The name in `folder` equal to `name` without regard to (ASCII) case, or empty. NTFS folds every
// script's case; here only A-Z are folded, the nearest this layer can offer without a case table.
std::string FindNoCase(const std::string& folder, const std::string& name) {
    // A folder that cannot be opened gives the same empty result as one without a match. If
    // several names differ only by case, the first one the directory lists wins.
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir) return std::string();
    std::string found;
    while (struct dirent* entry = ::readdir(dir)) {
        if (EqualNoCase(entry->d_name, name)) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string ParentOf(const std::string& native) {
    const size_t slash = native.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return native.substr(0, slash);
}

// What one open does with the file and what it lets others do. The table holds one such entry for
// each granted open.
struct ShareEntry {
    DWORD use;
    DWORD share;
};

// A multimap, because one file may be open several times at once. `lock` guards `opens`, and the
// check and the insertion must happen under one hold of it.
struct ShareTable {
    std::mutex lock;
    std::multimap<FileKey, ShareEntry> opens;
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable;  // handles may close from static destructors
    return *table;
}

// Two opens exclude each other when one uses what the other does not share.
bool Compatible(const ShareEntry& a, DWORD use, DWORD share) {
    // Both directions are tested. If the first open reads and shares only reading, a second that
    // wants to write fails on the next line; if the second reads but shares nothing, it fails
    // because the first one reads.
    if ((use & kUseRead) && !(a.share & FILE_SHARE_READ)) return false;
    if ((use & kUseWrite) && !(a.share & FILE_SHARE_WRITE)) return false;
    if ((use & kUseDelete) && !(a.share & FILE_SHARE_DELETE)) return false;
    if ((a.use & kUseRead) && !(share & FILE_SHARE_READ)) return false;
    if ((a.use & kUseWrite) && !(share & FILE_SHARE_WRITE)) return false;
    if ((a.use & kUseDelete) && !(share & FILE_SHARE_DELETE)) return false;
    return true;
}

// The caller must already hold the table's lock. A file with no entries passes, since the range is
// then empty.
bool AllowedLocked(ShareTable& table, const FileKey& key, DWORD use, DWORD share) {
    auto range = table.opens.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (!Compatible(it->second, use, share)) return false;
    }
    return true;
}

// Fallback store for attribute bits that could not be written to the file. It is keyed by device
// and inode and lasts only as long as the process.
struct MemoryAttributes {
    std::mutex lock;
    std::map<FileKey, DWORD> bits;
};

MemoryAttributes& Memory() {
    // Never destroyed, like the share table, because a FileObject destroyed late in shutdown may
    // still call ForgetAttributes.
    static MemoryAttributes* store = new MemoryAttributes;
    return *store;
}

}  // namespace

// Translates a Windows path and then finds the spelling that exists on disk. It succeeds for
// missing files too, since the caller may be about to create one; false means a null or
// untranslatable path. `statted` and `lst` are filled only when the exact name exists, so a match
// found by ignoring case leaves `statted` unset.
bool Resolve(LPCWSTR path, Resolved& out) {
    if (path == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::string native;
    std::u16string windows;
    if (!WindowsToNative(std::u16string_view(path), native, &windows)) return false;
    out = Resolved{};
    out.windows = windows;
    out.drive = windows.empty() ? u'C' : windows[0];
    if (out.drive >= u'a' && out.drive <= u'z') out.drive = static_cast<char16_t>(out.drive - u'a' + u'A');
    // Stripped because a trailing slash would make lstat follow a link. The flag remembers it for
    // callers, and the size test keeps the root "/" intact.
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
        out.trailingSeparator = true;
    }
    struct stat st;
    if (::lstat(native.c_str(), &st) == 0) {
        out.native = std::move(native);
        out.statted = true;
        out.lst = st;
        return true;
    }
    // The exact name is missing: look each missing component up without regard to case, from the
    // drive's folder down. Nothing above the drive's folder is folded.
    std::string base = DriveFolder(out.drive);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A path outside the drive's folder is returned exactly as translated.
    if (base.empty() || native.compare(0, base.size(), base) != 0) {
        out.native = std::move(native);
        return true;
    }
    std::string current = base;
    // A base of "/" already ends in its slash, so the first component starts at 1; otherwise one
    // slash has to be skipped.
    size_t at = base.size() == 1 ? 1 : base.size() + 1;  // past the drive folder's '/'
    bool lost = false;
    while (at <= native.size()) {
        size_t next = native.find('/', at);
        if (next == std::string::npos) next = native.size();
        const std::string name = native.substr(at, next - at);
        at = next + 1;
        if (name.empty()) continue;
        std::string candidate = current == "/" ? "/" + name : current + "/" + name;
        // Folders are scanned only for components whose exact name is missing. With "docs" on
        // disk, "Docs/New.txt" becomes "docs/New.txt", so a new file lands in the existing folder
        // under the caller's spelling. Once `lost` is set, the deeper parts are copied without
        // touching the disk.
        if (!lost && ::lstat(candidate.c_str(), &st) != 0) {
            const std::string match = FindNoCase(current, name);
            if (!match.empty()) {
                candidate = current == "/" ? "/" + match : current + "/" + match;
            } else {
                lost = true;  // the rest does not exist: keep the caller's spelling
            }
        }
        current = std::move(candidate);
    }
    out.native = std::move(current);
    return true;
}

// Splits ENOENT the way Win32 does, by asking whether the parent is a directory: if it is, the
// file is missing, otherwise the path is. `existsError` lets each caller choose the code for a
// name already taken.
DWORD ErrorForPath(int err, const std::string& native, DWORD existsError) {
    if (err == ENOENT) {
        struct stat st;
        const std::string parent = ParentOf(native);
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == EEXIST) return existsError;
    return Win32ErrorFromErrno(err);
}

void SetErrorForPath(int err, const std::string& native, DWORD existsError) {
    SetLastError(ErrorForPath(err, native, existsError));
}

// The Unix epoch itself gives 116444736000000000. Parts below 100 ns are dropped, and times before
// 1601 become zero because a FILETIME is unsigned.
FILETIME ToFileTime(const struct timespec& ts) {
    // 100-ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
    const int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
    const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

struct timespec FromFileTime(const FILETIME& ft) {
    const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const int64_t sinceUnix = static_cast<int64_t>(value) - 116444736000000000LL;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sinceUnix / 10000000LL);
    int64_t rest = sinceUnix % 10000000LL;
    // C++ division rounds toward zero, but tv_nsec must not be negative, so times before 1970
    // borrow a second. One tick before the epoch gives a remainder of -1, which becomes 9999999
    // with tv_sec -1 and tv_nsec 999999900.
    if (rest < 0) {
        rest += 10000000LL;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

FILETIME BirthTime(const std::string& native, const struct stat& st) {
    struct statx sx;
    // statx can succeed without knowing the birth time, so the returned mask has to be checked as
    // well. Otherwise the status-change time stands in for it.
    if (::statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts;
        ts.tv_sec = sx.stx_btime.tv_sec;
        ts.tv_nsec = sx.stx_btime.tv_nsec;
        return ToFileTime(ts);
    }
    return ToFileTime(st.st_ctim);
}

// Gets the stat fields and the creation time from one statx call, which spares callers a second
// lookup. On false, errno tells why.
bool LstatWithBirthTime(int folder, const char* path, struct stat& st, FILETIME& birth) {
    struct statx sx;
    if (::statx(folder, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        // Only a kernel without statx takes the older route; other errors concern the path and go
        // back to the caller.
        if (errno != ENOSYS) return false;
        if (::fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        birth = ToFileTime(st.st_ctim);  // no statx: no creation time either
        return true;
    }
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    const struct timespec born = (sx.stx_mask & STATX_BTIME) ? timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec} : st.st_ctim;
    birth = ToFileTime(born);
    return true;
}

// The file's own extended attribute is asked first and the in-process table second. Zero means
// that nothing is stored.
DWORD StoredAttributes(const std::string& native, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return 0;  // user attributes cannot be set on a link
    char text[16] = {};
    const int saved = errno;  // a file without the attribute is no failure of the caller's
    // One byte is held back so that the zeroed buffer stays terminated for strtoul.
    const ssize_t got = ::getxattr(native.c_str(), kAttributeName, text, sizeof text - 1);
    errno = saved;
    if (got > 0) return static_cast<DWORD>(std::strtoul(text, nullptr, 16)) & kStoredAttributeMask;
    MemoryAttributes& memory = Memory();
    std::lock_guard<std::mutex> guard(memory.lock);
    auto found = memory.bits.find(FileKey{st.st_dev, st.st_ino});
    return found == memory.bits.end() ? 0 : found->second;
}

// Writes the bits as hexadecimal text, which StoredAttributes parses back. Zero removes the
// attribute instead of storing "0". If the file system refuses, the bits go to the table, and the
// result is true on every path.
bool StoreAttributes(const std::string& native, const struct stat& st, DWORD bits) {
    bits &= kStoredAttributeMask;
    if (S_ISLNK(st.st_mode)) return true;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(bits));
    int rc = bits == 0 ? ::removexattr(native.c_str(), kAttributeName)
                       : ::setxattr(native.c_str(), kAttributeName, text, static_cast<size_t>(length), 0);
    // Removing an attribute that was not there already gives the wanted state.
    if (rc != 0 && bits == 0 && errno == ENODATA) rc = 0;
    MemoryAttributes& memory = Memory();
    std::lock_guard<std::mutex> guard(memory.lock);
    const FileKey key{st.st_dev, st.st_ino};
    if (rc == 0) {
        // The file now holds the truth, so an older fallback entry must not outlive it; it would
        // reappear as soon as the attribute was removed.
        memory.bits.erase(key);
    } else if (bits == 0) {
        memory.bits.erase(key);
    } else {
        memory.bits[key] = bits;  // best effort: this file system keeps no user attributes
    }
    return true;
}

// Inode numbers are reused after deletion, so an entry left behind could pass its bits to an
// unrelated new file.
void ForgetAttributes(const struct stat& st) {
    MemoryAttributes& memory = Memory();
    std::lock_guard<std::mutex> guard(memory.lock);
    memory.bits.erase(FileKey{st.st_dev, st.st_ino});
}

DWORD AttributesOf(const std::string& native, const struct stat& lst) {
    DWORD attributes = 0;
    if (S_ISLNK(lst.st_mode)) {
        attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    } else {
        if (S_ISDIR(lst.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (IsReadOnlyMode(lst)) attributes |= FILE_ATTRIBUTE_READONLY;
        attributes |= StoredAttributes(native, lst);
        // st_blocks counts units of 512 bytes. A file of 1048576 bytes with 8 blocks occupies 4096
        // and is reported as sparse, even if nobody marked it.
        if (S_ISREG(lst.st_mode) && (attributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0 && lst.st_size > 0 &&
            static_cast<long long>(lst.st_blocks) * 512 < static_cast<long long>(lst.st_size)) {
            attributes |= FILE_ATTRIBUTE_SPARSE_FILE;  // it holds holes
        }
    }
    // FILE_ATTRIBUTE_NORMAL stands for the absence of other bits, so it is set only when none was
    // found.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

// Check and insertion share one hold of the lock, so two conflicting opens cannot both pass. Each
// success must be matched by one ReleaseShare with the same three values.
bool AcquireShare(const FileKey& key, DWORD use, DWORD share) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!AllowedLocked(table, key, use, share)) return false;
    table.opens.emplace(key, ShareEntry{use, share});
    return true;
}

void ReleaseShare(const FileKey& key, DWORD use, DWORD share) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    auto range = table.opens.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.use == use && it->second.share == share) {
            // Entries with equal values are interchangeable, so one is erased and the loop ends.
            // Erasing more would drop the claims of other open handles.
            table.opens.erase(it);
            return;
        }
    }
}

// Asks the same question as AcquireShare but records nothing, so the answer may be out of date
// once the lock is released.
bool ShareAllows(const FileKey& key, DWORD use, DWORD share) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    return AllowedLocked(table, key, use, share);
}

bool IsOpen(const FileKey& key) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.opens.count(key) != 0;
}

// Undoes what CreateFileW set up, and also serves opens abandoned half way, so each part is
// checked before it is released. It runs when the last shared pointer goes, which may be after the
// handle was closed if another call still holds the object.
FileObject::~FileObject() {
    if (shareRegistered) ReleaseShare(key, use, share);
    if (shareFd >= 0) ::close(shareFd);  // gives up the share locks held for a write-only open
    if (fd >= 0) {
        // The stored name is unlinked while the descriptor is still open, and fstat supplies the
        // key of the fallback attributes to forget.
        if (deleteOnClose) {
            struct stat st;
            if (::fstat(fd, &st) == 0) ForgetAttributes(st);
            ::unlink(native.c_str());
        }
        ::close(fd);
    }
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    return LookupHandleAs<FileObject>(handle);
}

// The low byte of the letter fills the low byte of the number, so 'C' (0x43) gives 0x5A170043.
// Resolve upper-cases the letter, which keeps "c:" and "C:" on one serial.
DWORD VolumeSerial(char16_t drive) {
    // A fixed, distinct number per letter, as if each drive were formatted on its own.
    return 0x5A170000u | static_cast<DWORD>(drive & 0xFF);
}

}  // namespace platform::file
