// Folder listing: FindFirstFileW, FindNextFileW, FindClose.
// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/errno_map.h"
#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/file_internal.h"

namespace platform::file {
namespace {

// Lists a folder in the Win32 manner from a snapshot of matching names. FindFirstFileW splits the
// path into folder and pattern, reads the folder once, sorts the matches and keeps them in a
// FindObject behind the returned handle. NextEntry walks that list through the shared `next` index
// and reads each entry's details only when its turn comes, so sizes and times are fresher than the
// list of names. FindNextFileW continues the walk until the names run out, and FindClose gives the
// handle up.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// '*' any run, '?' one character, without regard to (ASCII) case.
bool Matches(std::u16string_view name, std::u16string_view pattern) {
    // `starP` and `starN` remember the latest '*' and the name position where its run currently
    // ends; npos means no '*' has been met yet.
    size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            // On a mismatch the latest '*' takes one more character and matching resumes just
            // after it. With "abcbd" against "a*bd", the 'b' at index 1 matches but 'c' is not
            // 'd', so the run grows to "b", then "bc", and the final "bd" fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

class FindObject : public KernelObject {
public:
    const char* TypeName() const override { return "Find"; }
    ~FindObject() override {
        if (folderFd >= 0) ::close(folderFd);
    }
    std::string folder;
    int folderFd = -1;  // the folder, open: each entry is looked at by its name alone
    std::vector<std::string> names;
    size_t next = 0;
};

// Fills `data` for the next entry that still exists; false when none is left.
bool NextEntry(FindObject& find, WIN32_FIND_DATAW& data) {
    // `next` moves on before the checks below, so an entry that gets skipped is not tried again on
    // a later call.
    while (find.next < find.names.size()) {
        const std::string& name = find.names[find.next++];
        // The root is special-cased to avoid a doubled slash: "/" and "etc" give "/etc", while
        // "/srv" and "a" give "/srv/a".
        const std::string native = find.folder == "/" ? "/" + name : find.folder + "/" + name;
        struct stat st;
        FILETIME born;
        // When the folder could not be opened, `folderFd` stays -1 and the entry is looked up by
        // its full path instead.
        const bool found = find.folderFd >= 0 ? LstatWithBirthTime(find.folderFd, name.c_str(), st, born)
                                              : LstatWithBirthTime(AT_FDCWD, native.c_str(), st, born);
        if (!found) continue;  // removed since the listing was taken
        const std::u16string wide = Utf8ToWide(name);
        if (wide.size() >= MAX_PATH) continue;  // not reachable by a MAX_PATH program
        std::memset(&data, 0, sizeof data);
        data.dwFileAttributes = AttributesOf(native, st);
        data.ftCreationTime = born;
        data.ftLastAccessTime = ToFileTime(st.st_atim);
        data.ftLastWriteTime = ToFileTime(st.st_mtim);
        // The 64-bit size is split into two halves: 5368709120 bytes (5 GiB) become high 1 and low
        // 1073741824. Anything but a regular file reports 0.
        const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
        // No terminator is copied: the memset above supplies it, and the length check leaves room
        // for it.
        std::memcpy(data.cFileName, wide.data(), wide.size() * sizeof(WCHAR));
        return true;
    }
    return false;
}

}  // namespace
}  // namespace platform::file

using namespace platform;
using namespace platform::file;

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (PLATFORM_FAULT("FindFirstFileW")) return INVALID_HANDLE_VALUE;
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string_view full(lpFileName);
    // "C:\logs\*.txt" gives the folder "C:\logs\" and the pattern "*.txt"; without a separator the
    // whole text is the pattern, sought in ".".
    const size_t cut = full.find_last_of(u"\\/");
    std::u16string folderPart = cut == std::u16string_view::npos ? std::u16string(u".")
                                                                  : std::u16string(full.substr(0, cut + 1));
    std::u16string pattern(cut == std::u16string_view::npos ? full : full.substr(cut + 1));
    if (folderPart.size() == 2 && folderPart[1] == u':') folderPart += u'\\';
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // In Win32 "*.*" means every name, but Matches would demand a dot and so leave out "README".
    if (pattern == u"*.*") pattern = u"*";
    Resolved where;
    if (!Resolve(folderPart.c_str(), where)) return INVALID_HANDLE_VALUE;
    struct stat st;
    if (::stat(where.native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = ::opendir(where.native.c_str());
    if (!dir) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    std::string root = DriveFolder(where.drive);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const bool atRoot = where.native == root;
    auto find = std::make_shared<FindObject>();
    find->folder = where.native;
    std::vector<std::string> dots;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const bool dot = name == "." || name == "..";
        if (dot && atRoot) continue;  // a drive's root lists neither
        if (!Matches(Utf8ToWide(name), pattern)) continue;
        (dot ? dots : find->names).push_back(name);
    }
    ::closedir(dir);
    find->folderFd = ::open(where.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // NTFS lists names in case-insensitive order; so does this layer, after "." and "..".
    std::sort(find->names.begin(), find->names.end(), [](const std::string& a, const std::string& b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const char16_t x = Fold(static_cast<unsigned char>(a[i]));
            const char16_t y = Fold(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    });
    std::sort(dots.begin(), dots.end());
    find->names.insert(find->names.begin(), dots.begin(), dots.end());
    // The first match is delivered here, so FindNextFileW starts with the second.
    if (!NextEntry(*find, *lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (PLATFORM_FAULT("FindNextFileW")) return FALSE;
    auto find = LookupHandleAs<FindObject>(hFindFile);
    if (!find) return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!NextEntry(*find, *lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    // The type is checked first so that a handle of another kind is not removed through this call.
    if (!LookupHandleAs<FindObject>(hFindFile)) return FALSE;
    return RemoveHandle(hFindFile) ? TRUE : FALSE;
}
