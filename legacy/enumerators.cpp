/*
 * Lists the names of an open archive, or the tree under a disk folder, handing out one name below
 * a chosen root per Next call. ZFileOpenArchiveEnumerator follows parent archives upwards, picks
 * the enumerator and calls Start, which has to succeed before the first Next. The two archive
 * walks share one loop over a cursor and read through NameCount and NameAt, which the block-order
 * variant redirects to its sorted copy. The disk walk works from two queues that Scan refills.
 */
#include "legacy/enumerators.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/path.h"
#include "foundation/string.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/name_list.h"
#include "legacy/file_api_internal.h"

namespace Velmora::Tarvex {

namespace {

constexpr uint32_t kRemoved = 0xFFFFFFFFu;

std::string Lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = Velmora::String::AsciiLower(c);
    return out;
}

// Copies text into the caller's buffer, cut to fit.
void CopyOut(char* buffer, uint32_t size, const std::string& text) {
    // Size 0 must leave here: size - 1 would wrap and the copy could overrun the buffer.
    if (!buffer || size == 0) return;
    // One byte is kept for the terminator: a size of 6 holds "a.txt" whole, 5 would leave "a.tx".
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// ---- base ----

ArchiveEnumeratorBase::ArchiveEnumeratorBase(uint64_t handle, const char* path, uint32_t flags)
    : archive_(System_ZFile::GetArchivePtr(true, handle)), flags_(flags) {
    SetRoot(path);
}

// Runs after the derived destructor, so TVXEnumerator can still use the archive to hand back its
// name list.
ArchiveEnumeratorBase::~ArchiveEnumeratorBase() {
    if (archive_) System_ZFile::ReleaseArchive(archive_);
}

void ArchiveEnumeratorBase::SetRoot(const char* path) {
    root_.assign(path ? path : "");
    if (root_.size() > kMaxEnumeratorRoot - 1) root_.resize(kMaxEnumeratorRoot - 1);
    // Separators are unified before the trailing one is tested, so "sub/" and "sub" both become
    // "sub\". A root cut to 1023 characters can still grow to 1024.
    std::replace(root_.begin(), root_.end(), '/', '\\');
    if (!root_.empty() && root_.back() != '\\') root_.push_back('\\');
}

// ---- list order ----

TVXEnumerator::TVXEnumerator(uint64_t handle, const char* path, uint32_t flags)
    : ArchiveEnumeratorBase(handle, path, flags) {
    // The root starts as known, without its separator, so that NewFolder's climb stops there and
    // does not report the root itself.
    ResetKnownFolders(root_.empty() ? root_ : root_.substr(0, root_.size() - 1));
}

TVXEnumerator::~TVXEnumerator() {
    // The flag follows the call to AcquireNameList, not its result, so a Start that returned false
    // still gets its release here.
    if (holdsNameList_ && archive_) {
        EnterCriticalSection(&archive_->lock);
        System_ZFile::ReleaseNameList(archive_);
        LeaveCriticalSection(&archive_->lock);
    }
}

void TVXEnumerator::ResetKnownFolders(const std::string& folder) {
    knownFolders_.clear();
    knownFolders_.insert(Lower(folder));
}

bool TVXEnumerator::Start() try {
    if (!archive_) return false;
    EnterCriticalSection(&archive_->lock);
    acquired_ = System_ZFile::AcquireNameList(archive_);
    holdsNameList_ = true;
    LeaveCriticalSection(&archive_->lock);
    cursor_ = 0;
    return acquired_;
} catch (...) {
    System_ZFile::SetErrorFromException("TVXEnumerator::Start");
    return false;
}

size_t TVXEnumerator::NameCount() const { return archive_ ? archive_->nameList.entries.size() : 0; }

const std::string* TVXEnumerator::NameAt(size_t i, uint32_t* blockIndex) const {
    // Unchecked: i must be below NameCount(). The pointer returned leads into the archive's own
    // list, not into a copy.
    const System_ZFile::NameList::Entry& e = archive_->nameList.entries[i];
    *blockIndex = e.blockIndex;
    return &e.name;
}

// Climbs from the deepest folder until it meets a known one, then reports the folder just below
// that. With "sub" known, "sub\d\e\c.txt" first gives "sub\d", on the next call "sub\d\e", then an
// empty string. Parents thus come before their children.
std::string TVXEnumerator::NewFolder(const std::string& name) {
    size_t cut = name.rfind('\\');
    if (cut == std::string::npos) return std::string();
    std::string below;  // the folder met just before the current one
    for (;;) {
        const std::string folder = name.substr(0, cut);
        if (folder.empty()) return std::string();
        if (knownFolders_.count(Lower(folder))) break;
        below = folder;
        cut = folder.rfind('\\');
        if (cut == std::string::npos) {
            // Walked past the top without meeting a known folder: the empty prefix ends the walk.
            return std::string();
        }
    }
    if (!below.empty()) knownFolders_.insert(Lower(below));
    return below;
}

uint32_t TVXEnumerator::Next(char* buffer, uint32_t size) try {
    const size_t rootLength = root_.size();
    while (cursor_ < NameCount()) {
        uint32_t blockIndex = 0;
        const std::string& name = *NameAt(cursor_, &blockIndex);
        if (blockIndex == kRemoved) {
            ++cursor_;
            continue;
        }
        // The root ends in a separator, so "sub\" matches "SUB\a.txt" but not "subway\a.txt".
        if (rootLength && (name.size() < rootLength ||
                           !Velmora::String::EqualNI(name.c_str(), root_.c_str(), rootLength))) {
            ++cursor_;
            continue;
        }
        const std::string relative = name.substr(rootLength);
        if (flags_ & ENUM_FOLDERS) {
            const std::string folder = NewFolder(name);
            if (!folder.empty()) {
                // The climb works on full names, so the root is cut off here; min keeps substr
                // from throwing when the folder is shorter than the root.
                const std::string relativeFolder = folder.substr(std::min(rootLength, folder.size()));
                if (folder.size() - std::min(rootLength, folder.size()) >= size) {
                    // With the cursor at the end, the following call returns the end code instead
                    // of trying this name again.
                    cursor_ = NameCount();
                    return ENUM_NAME_TOO_LONG;
                }
                // The cursor stays: the same name is looked at again, its folder now known.
                if ((flags_ & ENUM_RECURSIVE) || relativeFolder.find('\\') == std::string::npos) {
                    CopyOut(buffer, size, relativeFolder);
                    return ENUM_FOLDER;
                }
                // A folder too deep for a flat listing is dropped, but NewFolder has made it
                // known, so each pass uses up one level and the loop moves on.
                continue;
            }
        }
        if (flags_ & (ENUM_FILES | ENUM_DELETION_MARKERS)) {
            if (!(flags_ & ENUM_RECURSIVE) && relative.find('\\') != std::string::npos) {
                ++cursor_;
                continue;
            }
            // Result 4 is a deletion marker. This handle with flags 0 confines the lookup to the
            // one archive.
            const bool marker = System_ZFile::GetFileBlockEntry(name.c_str(), nullptr, archive_->handle, 0, nullptr,
                                                                nullptr, nullptr, nullptr, -1) == 4;
            uint32_t result = ENUM_FILE;
            if (marker) {
                if (!(flags_ & ENUM_DELETION_MARKERS)) {
                    ++cursor_;
                    continue;
                }
                result = ENUM_DELETION_MARKER;
            }
            // Copied before the length test, so a name that is too long leaves its cut form in the
            // buffer; the folder branch leaves the buffer alone.
            CopyOut(buffer, size, relative);
            if (relative.size() >= size) {
                cursor_ = NameCount();
                return ENUM_NAME_TOO_LONG;
            }
            ++cursor_;
            return result;
        }
        ++cursor_;
    }
    return acquired_ ? ENUM_END : ENUM_END_NO_NAME_LIST;
} catch (...) {
    System_ZFile::SetErrorFromException("TVXEnumerator::Next");
    return Velmora::Tarvex::ENUM_END_NO_NAME_LIST;
}

// Drops the last character unseen, so a non-empty path must end in a separator: "sub\" makes "sub"
// known. The walk restarts, but root_ stays as SetRoot left it.
bool TVXEnumerator::EnterFolder(const char* path) {
    std::string folder(path ? path : "");
    if (!folder.empty()) folder.pop_back();
    ResetKnownFolders(folder);
    cursor_ = 0;
    return true;
}

// ---- block order ----

bool TVXEnumeratorBlockOrder::Start() try {
    if (!archive_) return false;
    EnterCriticalSection(&archive_->lock);
    acquired_ = System_ZFile::AcquireNameList(archive_);
    holdsNameList_ = true;
    // The names are copied while the lock is held; the sort after it touches the private copy
    // alone.
    ordered_.clear();
    for (const System_ZFile::NameList::Entry& e : archive_->nameList.entries) {
        if (e.blockIndex != kRemoved) ordered_.emplace_back(e.blockIndex, e.name);
    }
    LeaveCriticalSection(&archive_->lock);
    // Stable, so names sharing a block index keep their list order.
    std::stable_sort(ordered_.begin(), ordered_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    cursor_ = 0;
    // True even when no list was acquired: Next then ends with ENUM_END_NO_NAME_LIST, where the
    // list-order Start would have failed the open.
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("TVXEnumeratorBlockOrder::Start");
    return false;
}

const std::string* TVXEnumeratorBlockOrder::NameAt(size_t i, uint32_t* blockIndex) const {
    *blockIndex = ordered_[i].first;
    return &ordered_[i].second;
}

// ---- disk folder ----

int OnDiskEnumerator::Scan(const std::string& folder) {
    struct Listing {
        OnDiskEnumerator* self;
        const std::string* folder;
        int folders;
    } listing{this, &folder, 0};
    const bool ok = Velmora::File::EnumerateDirectory(
        folder.c_str(), &listing,
        [](const Velmora::File::DirectoryEntry& entry) {
            Listing* l = static_cast<Listing*>(entry.context);
            // The name is simply appended, so folder has to end in a separator.
            std::string full = *l->folder + entry.name;
            if (entry.isDirectory) {
                l->self->folders_.push_back(full + "\\");
                ++l->folders;
            } else {
                l->self->files_.push_back(full);
            }
            return true;
        },
        0);
    return ok ? listing.folders : -1;
}

bool OnDiskEnumerator::Start() try {
    if (root_.empty() || Velmora::File::GetPathType(root_.c_str()) != Velmora::File::KIND_DIRECTORY) return false;
    return Scan(root_) >= 0;
} catch (...) {
    System_ZFile::SetErrorFromException("OnDiskEnumerator::Start");
    return false;
}

uint32_t OnDiskEnumerator::Next(char* buffer, uint32_t size) try {
    const size_t rootLength = root_.size();
    for (;;) {
        // Queued files go out before the next folder is taken. Without ENUM_FILES they are drained
        // unseen.
        while (!files_.empty()) {
            const std::string path = files_.front();
            if (flags_ & ENUM_FILES) {
                if (path.size() - rootLength >= size) {
                    files_.clear();
                    folders_.clear();
                    return ENUM_NAME_TOO_LONG;
                }
                CopyOut(buffer, size, path.substr(rootLength));
                files_.pop_front();
                return ENUM_FILE;
            }
            files_.pop_front();
        }
        if (folders_.empty()) return ENUM_END;
        const std::string folder = folders_.front();
        // The folder is scanned before it is reported. Its entries join the back of the queues, so
        // the front is still this folder when it is popped below. A failed scan (-1) counts as
        // nothing added.
        const int added = (flags_ & ENUM_RECURSIVE) ? Scan(folder) : 0;
        // The folder is reported without its trailing separator.
        const std::string shown = folder.substr(rootLength, folder.size() - rootLength - 1);
        if (flags_ & ENUM_FOLDERS) {
            if (shown.size() >= size) {
                files_.clear();
                folders_.clear();
                return ENUM_NAME_TOO_LONG;
            }
            CopyOut(buffer, size, shown);
        }
        folders_.pop_front();
        // Sorting the full paths puts "a\z\" ahead of "b\", so a subfolder of a is visited before
        // b.
        if (added > 0) std::sort(folders_.begin(), folders_.end());
        if (flags_ & ENUM_FOLDERS) return ENUM_FOLDER;
    }
} catch (...) {
    System_ZFile::SetErrorFromException("OnDiskEnumerator::Next");
    return Velmora::Tarvex::ENUM_END_NO_NAME_LIST;
}

}  // namespace Velmora::Tarvex

// ---- the file API's calls ----

bool ZFileOpenArchiveEnumerator(const char* subPath, uint32_t flags, ZFileArchiveHandle handle,
                                Velmora::Tarvex::Enumerator** outEnumerator) try {
    using namespace Velmora::Tarvex;
    if (outEnumerator) *outEnumerator = nullptr;
    System_ZFile::ArchiveRecord* archive = System_ZFile::GetArchivePtr(true, handle);
    if (!archive) return false;
    char path[kMaxEnumeratorRoot];
    if (archive->folderPrefix.empty()) {
        Velmora::String::Format(path, sizeof path, "%s", subPath ? subPath : "");
    } else {
        // Prefix and sub-path are joined without a separator, so the prefix has to bring its own.
        Velmora::String::Format(path, sizeof path, "%s%s", archive->folderPrefix.c_str(), subPath ? subPath : "");
    }
    // Copied out because the record is not to be used once the reference is released.
    const uint64_t parent = archive->parentHandle;
    const bool onDisk = !archive->container;
    System_ZFile::ReleaseArchive(archive);
    // An archive with a parent is listed through that parent: prefix "data\" and sub-path "sub"
    // ask it for "data\sub". Further levels add their prefixes in front in the same way.
    if (parent) return ZFileOpenArchiveEnumerator(path, flags, parent, outEnumerator);
    // Recursion or deletion markers alone are refused: files or folders must be asked for.
    if (!(flags & (ENUM_FILES | ENUM_FOLDERS))) {
        System_ZFile::SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                                      "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* made = nullptr;
    if (onDisk) {
        made = new (std::nothrow) OnDiskEnumerator(handle, path, flags);
    } else if (flags & ENUM_BLOCK_ORDER) {
        made = new (std::nothrow) TVXEnumeratorBlockOrder(handle, path, flags);
    } else {
        made = new (std::nothrow) TVXEnumerator(handle, path, flags);
    }
    if (!made) return false;
    if (!made->Start()) {
        delete made;
        return false;
    }
    if (outEnumerator) {
        *outEnumerator = made;
    } else {
        // Without an out pointer the call only tells whether an enumeration could start.
        delete made;
    }
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileOpenArchiveEnumerator");
    return false;
}

bool ZFileCloseArchiveEnumerator(Velmora::Tarvex::Enumerator* enumerator) try {
    delete enumerator;
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileCloseArchiveEnumerator");
    return false;
}
