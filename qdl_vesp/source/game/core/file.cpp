/*
 * Implements file access for the library on Windows: files on disk, files in memory, folder trees
 * and directory listings. A FileTree joins its root with a relative Path into one full name, then
 * hands that to File or to the qdl_ system wrappers. Failures come back as ResultCode values
 * translated from errno, and many are also logged. FileIterator walks one listing under a mutex,
 * already stands on the first entry when constructed, and keeps its first error for good.
 */
#include "qdl_vesp/include/game/vesp/file.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qdl_base/source/base/diag.h"

namespace vesp {

namespace {

constexpr size_t kMaxFullPath = 260;
constexpr int kCreationMode = 0666;

// The text belongs to the C runtime and a later strerror call may overwrite it, so callers pass it
// straight to a log line and do not keep it.
const char* ErrnoText(int error) { return std::strerror(error); }

// Seconds since 1970 of a FILETIME.
int64_t UnixSeconds(const FILETIME& time) {
    // A FILETIME counts steps of 100 nanoseconds since 1601, split into two 32-bit halves that are
    // joined here.
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Moves the start from 1601 to 1970, then divides by ten million steps a second. For example
    // 116444736010000000 leaves 10000000, which is 1 second.
    return (static_cast<int64_t>(ticks) - 116444736000000000LL) / 10000000LL;
}

ResultCode StatErrno(int error) {
    if (error == EPERM || error == EACCES) return E_ACCESS_DENIED;
    if (error == ENOENT) return E_NOT_FOUND;
    return E_IO_ERROR;
}

// Shared by the tree and the iterator so that both report alike. Times are stored in microseconds:
// 5 seconds become 5000000.
void FillStat(FileInfo* out, const struct _stat64& status) {
    out->validMask = FileInfo::VALID_KIND_AND_TIME | FileInfo::VALID_SIZE;
    out->isDirectory = (status.st_mode & _S_IFDIR) ? 1 : 0;
    out->modificationTime = static_cast<uint64_t>(status.st_mtime) * 1000000ull;
    out->size = static_cast<uint64_t>(status.st_size);
}

}  // namespace

ResultCode IFile::GetSize(uint64_t* out) {
    FileInfo info;
    const ResultCode result = Stat(&info);
    if (result != E_SUCCESS) return result;
    // Stat may succeed without knowing the size, so the mask has to be tested before info.size is
    // used. On any failure *out is left as it was.
    if (!(info.validMask & FileInfo::VALID_SIZE)) return E_INVALID_ARGUMENT;
    *out = info.size;
    return E_SUCCESS;
}

// ---- disk files ----

bool File::MakeFullPath(std::string* out, const std::string& root, const Path& path) {
    if (!path.IsValid()) return false;
    const uint32_t textLength = path.ToString(nullptr, 0);
    // One character is reserved for the separator even if none is added. With a root of 10
    // characters a textLength of 249 makes 260 and passes, while 250 makes 261 and is refused.
    if (root.size() + 1 + textLength >= kMaxFullPath + 1) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__, "path too long on Open()");
        return false;
    }
    *out = root;
    // An empty path names the root itself and gets no separator, and a root already ending in '/'
    // gets no second one. "C:/x" with "a" gives "C:/x/a"; an empty root gives just "a".
    if (path.NumComponents() > 0 && !root.empty() && root.back() != '/') *out += '/';
    *out += path.ToString();
    return true;
}

ResultCode File::Open(vmr::intrusive_ptr<IFile>* out, const char* pathText, uint32_t flags) {
    // Without binary mode the C runtime would translate line endings and treat Ctrl-Z as the end
    // of the file, which would corrupt data and offsets.
    int mode = _O_BINARY;
    // The two lowest flag bits select the access. If neither is set the file is opened for
    // reading.
    if ((flags & 3) == OPEN_WRITE) {
        mode |= _O_WRONLY;
    } else if ((flags & 3) == (OPEN_READ | OPEN_WRITE)) {
        mode |= _O_RDWR;
    } else {
        mode |= _O_RDONLY;
    }
    // Creates the file only if it is missing. Nothing here asks for truncation, so an existing
    // file keeps its contents.
    if (flags & OPEN_CREATE) mode |= _O_CREAT;
    const int fd = qdl_open(pathText, mode, kCreationMode);
    if (fd < 0) {
        // Saved at once, because the logging below may change errno before the result is chosen.
        const int error = errno;
        // A missing file is an ordinary answer for callers that probe for one, so it is returned
        // without a log line.
        if (error != ENOENT) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__,
                                  "Open fail for %s (%x): %s ErrorCode: %d")
                << pathText << static_cast<unsigned>(mode) << ErrnoText(error) << static_cast<unsigned>(GetLastError());
        }
        if (error == EPERM) return E_ACCESS_DENIED;
        if (error == ENOENT) return E_NOT_FOUND;
        if (error == ENOSPC) return E_INSUFFICIENT_CAPACITY;
        return E_IO_ERROR;
    }
    *out = new File(pathText, fd);
    return E_SUCCESS;
}

// A failure to close is lost here. Call Close first when written data matters, since only it
// reports the error.
File::~File() {
    if (m_fd >= 0) _close(m_fd);
}

// On entry *size is the room in the buffer, on return the number of bytes read. One call may
// deliver less than asked, and 0 with E_SUCCESS means the end of the file.
ResultCode File::Read(void* buffer, uint32_t* size) {
    if (m_fd < 0) return E_INVALID_ARGUMENT;
    const int count = _read(m_fd, buffer, *size);
    if (count < 0) {
        *size = 0;
        return E_IO_ERROR;
    }
    *size = static_cast<uint32_t>(count);
    return E_SUCCESS;
}

ResultCode File::Write(const void* data, uint32_t size) {
    if (m_fd < 0) return E_INVALID_ARGUMENT;
    const char* at = static_cast<const char*>(data);
    // A short write goes on with the rest; only a write that moves nothing is a failure.
    while (size > 0) {
        // If a later round fails, the bytes already written stay in the file and the caller is not
        // told how many there were.
        const int written = qdl_write(m_fd, at, size);
        if (written <= 0) return E_IO_ERROR;
        at += written;
        size -= static_cast<uint32_t>(written);
    }
    return E_SUCCESS;
}

uint64_t File::Tell() {
    if (m_fd < 0) return 0;
    // Moving by 0 from the current place returns the position without changing it. A closed file
    // or a failed seek also gives 0, which looks the same as the start of the file.
    const int64_t position = _lseeki64(m_fd, 0, SEEK_FROM_CURRENT);
    return position < 0 ? 0 : static_cast<uint64_t>(position);
}

ResultCode File::Seek(int64_t* offset, int origin) {
    // The origin goes to the C runtime unchanged, so the SEEK_FROM_ values must keep matching the
    // runtime's own numbers.
    if (m_fd < 0 || origin < SEEK_FROM_START || origin > SEEK_FROM_END) return E_INVALID_ARGUMENT;
    const int64_t position = _lseeki64(m_fd, *offset, origin);
    if (position < 0) return E_IO_ERROR;
    *offset = position;
    return E_SUCCESS;
}

ResultCode File::Stat(FileInfo* info) {
    if (m_fd < 0) return E_INVALID_ARGUMENT;
    const int64_t size = _filelengthi64(m_fd);
    FILETIME written{};
    // The handle still belongs to m_fd and must not be closed here; closing the descriptor closes
    // both.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
    if (size < 0 || handle == INVALID_HANDLE_VALUE || !GetFileTime(handle, nullptr, nullptr, &written)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__, "failed to stat file '%s': %s")
            << m_path.c_str() << ErrnoText(errno);
        return E_IO_ERROR;
    }
    info->validMask = FileInfo::VALID_KIND_AND_TIME | FileInfo::VALID_SIZE;
    info->isDirectory = 0;
    info->modificationTime = static_cast<uint64_t>(UnixSeconds(written)) * 1000000ull;
    info->size = static_cast<uint64_t>(size);
    return E_SUCCESS;
}

ResultCode File::Close() {
    if (m_fd < 0) return E_SUCCESS;
    const int result = _close(m_fd);
    // Cleared whatever _close returned, so that neither a second Close nor the destructor closes
    // the same number again, by when it might belong to another file.
    m_fd = -1;
    if (result == 0) return E_SUCCESS;
    const int error = errno;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__, "failed to close file '%s': %s")
        << m_path.c_str() << ErrnoText(error);
    // Running out of disk space may only come to light on closing, so it keeps its own result
    // here.
    return error == ENOSPC ? E_INSUFFICIENT_CAPACITY : E_IO_ERROR;
}

// ---- memory files ----

MemoryFile::MemoryFile(void* data, uint64_t size, bool readOnly, bool fixedSize, bool ownsData)
    : m_data(static_cast<uint8_t*>(data)), m_size(size), m_readOnly(readOnly), m_fixedSize(fixedSize), m_ownsData(ownsData) {}

MemoryFile::~MemoryFile() {
    // Released with free, so a buffer handed over with ownsData must come from malloc.
    if (m_ownsData) std::free(m_data);
}

ResultCode MemoryFile::Read(void* buffer, uint32_t* size) {
    // Seek may place the position past the end. Reading there is not an error but gives 0 bytes,
    // and the test also keeps the subtraction below from wrapping.
    if (m_position >= m_size) {
        *size = 0;
        return E_SUCCESS;
    }
    // With 10 bytes of data and the position at 7, a request for 8 gets 3. The count never exceeds
    // *size, so it fits back into 32 bits.
    const uint64_t count = std::min<uint64_t>(*size, m_size - m_position);
    std::memcpy(buffer, m_data + m_position, count);
    m_position += count;
    *size = static_cast<uint32_t>(count);
    return E_SUCCESS;
}

ResultCode MemoryFile::Write(const void* data, uint32_t size) {
    if (m_readOnly) return E_INVALID_ARGUMENT;
    if (size == 0) return E_SUCCESS;
    // With 10 bytes held and the position at 12, writing 4 gives an end of 16: bytes 10 and 11
    // become zeros and the data goes to 12 through 15. A write that ends within m_size changes the
    // existing buffer in place, even one that is not owned.
    const uint64_t end = m_position + size;
    if (end > m_size) {
        // Refuses the whole write rather than storing the part that would fit.
        if (m_fixedSize) return E_INSUFFICIENT_CAPACITY;
        uint8_t* grown = static_cast<uint8_t*>(std::malloc(end));
        // Nothing has been changed yet, so a failed allocation leaves data, size and position as
        // they were.
        if (!grown) return E_INSUFFICIENT_CAPACITY;
        if (m_size) std::memcpy(grown, m_data, m_size);
        // A position past the old end leaves a gap of zeros.
        if (m_position > m_size) std::memset(grown + m_size, 0, m_position - m_size);
        // A borrowed buffer is left to its owner. From here on the file works on its own copy, and
        // the lender no longer sees what is written.
        if (m_ownsData) std::free(m_data);
        m_data = grown;
        m_size = end;
        m_ownsData = true;
    }
    std::memcpy(m_data + m_position, data, size);
    m_position = end;
    return E_SUCCESS;
}

ResultCode MemoryFile::Seek(int64_t* offset, int origin) {
    int64_t base = 0;
    if (origin == SEEK_FROM_CURRENT) {
        base = static_cast<int64_t>(m_position);
    } else if (origin == SEEK_FROM_END) {
        base = static_cast<int64_t>(m_size);
    } else if (origin != SEEK_FROM_START) {
        return E_INVALID_ARGUMENT;
    }
    int64_t position = base + *offset;
    // A relative move that would pass the start stops at 0, while a negative absolute position is
    // refused. With a size of 100, -150 from the end gives 0, but -1 from the start gives
    // E_INVALID_ARGUMENT.
    if (origin != SEEK_FROM_START && position < 0) position = 0;
    if (position < 0) return E_INVALID_ARGUMENT;
    m_position = static_cast<uint64_t>(position);
    *offset = position;
    return E_SUCCESS;
}

ResultCode MemoryFile::Stat(FileInfo* info) {
    // Only the size is marked valid. The zeros for kind and time are fillers that callers must not
    // take as facts.
    info->validMask = FileInfo::VALID_SIZE;
    info->isDirectory = 0;
    info->modificationTime = 0;
    info->size = m_size;
    return E_SUCCESS;
}

// ---- trees ----

ResultCode IFileTree::ReadFile(const Path& path, void* buffer, uint32_t* size) {
    vmr::intrusive_ptr<IFile> file;
    ResultCode result = OpenFile(&file, path, OPEN_READ);
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "IFileTree", __FILE__, __LINE__,
                              "error opening file '%s' for reading: %s")
            << path.ToString().c_str() << result;
        return result;
    }
    // A single read into the caller's buffer: a file longer than *size is cut off there without an
    // error. The file is closed before the result is tested, so both outcomes release it.
    result = file->Read(buffer, size);
    file->Close();
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "IFileTree", __FILE__, __LINE__, "error reading file '%s': %s")
            << path.ToString().c_str() << result;
    }
    return result;
}

// Optionally creates the folder, then checks that it really is one before a tree is made for it.
// Without OPEN_WRITE in the flags the new tree is read-only.
ResultCode FileTree::OpenTree(vmr::intrusive_ptr<IFileTree>* out, const Path& path, uint32_t flags) {
    std::string full;
    if (!File::MakeFullPath(&full, m_root, path) || !(flags & (OPEN_READ | OPEN_WRITE))) return E_INVALID_ARGUMENT;
    if (flags & OPEN_CREATE) {
        if (m_readOnly) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "FileTree", __FILE__, __LINE__,
                                  "failed attempt to create a subdirectory '%s' in a read-only file tree '%s'")
                << path.ToString().c_str() << m_root.c_str();
            return E_ACCESS_DENIED;
        }
        if (qdl_mkdir(full.c_str()) != 0) {
            const int error = errno;
            // A name that already exists is fine unless exclusive creation was asked for. It may
            // still be a plain file, which the Stat below finds out.
            if (error != EEXIST) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "FileTree", __FILE__, __LINE__,
                                      "failed to create subdirectory '%s' of file tree '%s': %s [errno %d]")
                    << path.ToString().c_str() << m_root.c_str() << ErrnoText(error) << error;
                return error == EACCES ? E_ACCESS_DENIED : E_IO_ERROR;
            }
            if (flags & OPEN_EXCLUSIVE) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "FileTree", __FILE__, __LINE__,
                                      "exclusive creation of directory '%s' failed for file tree '%s'")
                    << path.ToString().c_str() << m_root.c_str();
                return E_EXISTS;
            }
        }
    }
    FileInfo info;
    const ResultCode result = Stat(&info, path);
    if (result != E_SUCCESS) return result;
    if (!info.isDirectory) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "FileTree", __FILE__, __LINE__,
                              "subpath '%s' of file tree '%s' is not a directory")
            << path.ToString().c_str() << m_root.c_str();
        return E_NOT_DIRECTORY;
    }
    *out = new FileTree(full.c_str(), !(flags & OPEN_WRITE));
    return E_SUCCESS;
}

ResultCode FileTree::OpenFileByName(vmr::intrusive_ptr<IFile>* out, const char* text, uint32_t flags) {
    // Without a root the text is a whole path of the system ("C:/games/x.index"), which a
    // relative Path need not be able to hold.
    if (m_root.empty()) return File::Open(out, text, flags);
    // Under a root the text must form a valid Path, which is then joined to the root by OpenFile.
    const Path path(text);
    if (!path.IsValid()) return E_INVALID_ARGUMENT;
    return OpenFile(out, path, flags);
}

ResultCode FileTree::OpenFile(vmr::intrusive_ptr<IFile>* out, const Path& path, uint32_t flags) {
    std::string full;
    if (!File::MakeFullPath(&full, m_root, path)) return E_INVALID_ARGUMENT;
    return File::Open(out, full.c_str(), flags);
}

ResultCode FileTree::Stat(FileInfo* out, const Path& path) {
    std::string full;
    if (!File::MakeFullPath(&full, m_root, path)) return E_INVALID_ARGUMENT;
    struct _stat64 status;
    if (qdl_stat(full.c_str(), &status) != 0) {
        const int error = errno;
        // Absence is reported only through E_NOT_FOUND, so testing whether a file exists does not
        // fill the log.
        if (error != ENOENT) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "FileTree", __FILE__, __LINE__,
                                  "error accessing file '%s': %s [errno %d]")
                << full.c_str() << ErrnoText(error) << error;
        }
        return StatErrno(error);
    }
    FillStat(out, status);
    return E_SUCCESS;
}

ResultCode FileTree::Delete(const Path& path) {
    std::string full;
    if (!File::MakeFullPath(&full, m_root, path)) return E_INVALID_ARGUMENT;
    if (qdl_unlink(full.c_str()) == 0) return E_SUCCESS;
    const int error = errno;
    // Deleting what is not there is told apart from real failures and is not logged.
    if (error == ENOENT) return E_NOT_FOUND;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__, "error deleting file '%s': %s [errno %d]")
        << full.c_str() << ErrnoText(error) << error;
    return error == EACCES || error == EPERM ? E_ACCESS_DENIED : E_IO_ERROR;
}

ResultCode FileTree::Rename(const Path& from, const Path& to) {
    std::string source, target;
    // Both names are taken relative to this tree's root, so a file cannot be moved to another tree
    // this way.
    if (!File::MakeFullPath(&source, m_root, from) || !File::MakeFullPath(&target, m_root, to)) {
        return E_INVALID_ARGUMENT;
    }
    if (qdl_rename(source.c_str(), target.c_str()) == 0) return E_SUCCESS;
    const int error = errno;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__,
                          "failed to rename file '%s' to '%s': %s [errno %d]")
        << source.c_str() << target.c_str() << ErrnoText(error) << error;
    if (error == ENOENT) return E_NOT_FOUND;
    return error == EACCES || error == EPERM ? E_ACCESS_DENIED : E_IO_ERROR;
}

ResultCode FileTree::ListDirectory(vmr::intrusive_ptr<IFileIterator>* out, const Path& path) {
    std::string full;
    if (!File::MakeFullPath(&full, m_root, path)) return E_INVALID_ARGUMENT;
    // The open listing passes to the FileIterator, whose destructor closes it. The iterator also
    // holds a counted reference to this tree, so the tree must itself be held by intrusive_ptr.
    qdl_DIR* listing = qdl_opendir(full.c_str());
    if (!listing) {
        const int error = errno;
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__,
                              "error listing directory '%s': %s [errno %d]")
            << full.c_str() << ErrnoText(error) << error;
        if (error == EPERM || error == EACCES) return E_ACCESS_DENIED;
        if (error == ENOENT) return E_NOT_FOUND;
        if (error == ENOTDIR) return E_NOT_DIRECTORY;
        return E_IO_ERROR;
    }
    *out = new FileIterator(this, full, listing);
    return E_SUCCESS;
}

// ---- listings ----

FileIterator::FileIterator(vmr::intrusive_ptr<FileTree> tree, std::string folder, qdl_DIR* listing)
    : m_tree(std::move(tree)), m_folder(std::move(folder)), m_listing(listing) {
    // Fetches the first entry right away, so a caller tests IsDone, uses the entry and then calls
    // Next. The lock is taken because NextLocked expects it to be held.
    std::lock_guard<std::mutex> lock(m_mutex);
    NextLocked();
}

FileIterator::~FileIterator() {
    if (m_listing) qdl_closedir(m_listing);
}

ResultCode FileIterator::NextLocked() {
    // Both the error and the end are final: further calls repeat the stored outcome and do not
    // touch the listing again.
    if (m_error != E_SUCCESS) return m_error;
    if (m_end) return E_SUCCESS;
    // A null entry can mean the end or a failure, and only errno tells which. It must be cleared
    // first, or a value left by some earlier call would look like a read error.
    errno = 0;
    const qdl_dirent* entry = qdl_readdir(m_listing);
    if (entry) {
        // Copied because the entry belongs to the listing and may be overwritten by the next read.
        m_name = entry->d_name;
        // Here 4 stands for a directory and 8 for a file. Other types become 0, meaning not yet
        // known, and are settled by a later stat.
        m_type = entry->d_type == 4 || entry->d_type == 8 ? entry->d_type : 0;
        return E_SUCCESS;
    }
    const int error = errno;
    if (error != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__, "error iterating directory: %s [errno %d]")
            << ErrnoText(error) << error;
        m_error = E_IO_ERROR;
        return m_error;
    }
    m_end = true;
    return E_SUCCESS;
}

ResultCode FileIterator::Next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NextLocked();
}

bool FileIterator::IsDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An error also ends the loop, so a caller has to ask GetError afterwards to tell a complete
    // listing from a broken one.
    return m_end || m_error != E_SUCCESS;
}

ResultCode FileIterator::GetError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

ResultCode FileIterator::GetPath(Path* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error != E_SUCCESS) return m_error;
    if (m_end) return E_END;
    // Checked beforehand so that a name too long for a Path is refused instead of being passed on.
    if (m_name.size() > Path::MAX_LENGTH) return E_INSUFFICIENT_CAPACITY;
    out->SetSingleComponent(m_name.data(), m_name.size());
    return E_SUCCESS;
}

ResultCode FileIterator::StatLocked(FileInfo* out) {
    if (m_error != E_SUCCESS) return m_error;
    if (m_end) return E_END;
    std::string full = m_folder;
    if (!full.empty() && full.back() != '/') full += '/';
    full += m_name;
    struct _stat64 status;
    if (qdl_stat(full.c_str(), &status) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "File", __FILE__, __LINE__,
                                  "error accessing file '%s' while iterating directory: %s [errno %d]")
                << full.c_str() << ErrnoText(error) << error;
        }
        // The failure is stored for the whole iterator, not just this entry: afterwards IsDone is
        // true and Next returns the same error.
        m_error = StatErrno(error);
        return m_error;
    }
    FillStat(out, status);
    // Remembers the kind found by the stat, so asking IsDirectory again about this entry needs no
    // further disk access.
    if (m_type == 0) m_type = out->isDirectory ? 4 : 8;
    return E_SUCCESS;
}

ResultCode FileIterator::Stat(FileInfo* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StatLocked(out);
}

bool FileIterator::IsDirectory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error != E_SUCCESS || m_end) return false;
    if (m_type == 0) {
        FileInfo info;
        // Calls StatLocked and not Stat, because the mutex is already held and a std::mutex must
        // not be locked twice by one thread. If the stat fails the answer is false, and the reason
        // is left in GetError.
        if (StatLocked(&info) != E_SUCCESS) return false;
    }
    return m_type == 4;
}

}  // namespace vesp
