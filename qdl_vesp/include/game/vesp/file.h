// Files, folder trees and directory listings of the content library, as counted interfaces that
// report result codes: a file over a C run-time descriptor or over a block of memory, a tree over
// a root folder (or no root: paths are then taken as written), and a listing of one folder.
// Paths below a tree are Path values; the failures named on each operation are error records.
//
// Offsets and sizes are 64-bit throughout, so files beyond 4 GiB are addressed and measured
// exactly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "qdl_base/source/base/file_io.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/file_options.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/path.h"

namespace vesp {

struct FileInfo {
    enum : uint32_t { VALID_KIND_AND_TIME = 1, VALID_SIZE = 2 };
    uint32_t validMask = 0;
    uint8_t isDirectory = 0;
    uint64_t modificationTime = 0;  // seconds since 1970 times 1,000,000
    uint64_t size = 0;
};

// Open flags of files and trees.
enum OpenFlags : uint32_t {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_CREATE = 4,
    OPEN_EXCLUSIVE = 8,  // trees only
};

// Seek origins.
enum SeekOrigin : int { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

class IFile : public vmr::atomic_ref_count_base<IFile> {
public:
    virtual ~IFile() = default;
    virtual FileOptions GetOptions() const = 0;
    // At most *size bytes; *size becomes the count (0 at the end).
    virtual ResultCode Read(void* buffer, uint32_t* size) = 0;
    // All size bytes, or an error.
    virtual ResultCode Write(const void* data, uint32_t size) = 0;
    virtual uint64_t Tell() = 0;
    // *offset is relative to origin (SeekOrigin) and receives the new position.
    virtual ResultCode Seek(int64_t* offset, int origin) = 0;
    virtual ResultCode Stat(FileInfo* info) = 0;
    virtual ResultCode Close() = 0;
    // An empty text when the file has none.
    virtual const char* GetPath() const = 0;

    // Stat's size: its error, E_INVALID_ARGUMENT without a size.
    ResultCode GetSize(uint64_t* out);
};

// A disk file over a run-time descriptor. Its owner closes it (Close); a file still open when
// the last reference goes is closed then rather than leaked.
class File : public IFile {
public:
    // Opens pathText (channel "File" for the records): E_NOT_FOUND (no record), E_ACCESS_DENIED
    // for EPERM, E_INSUFFICIENT_CAPACITY for ENOSPC, E_IO_ERROR otherwise. Never truncates.
    static ResultCode Open(vmr::intrusive_ptr<IFile>* out, const char* pathText, uint32_t flags);
    // The full path of path below root: false ("path too long on Open()" when it is the length)
    // for an invalid path or one of 261 characters or more.
    static bool MakeFullPath(std::string* out, const std::string& root, const Path& path);

    File(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~File() override;

    FileOptions GetOptions() const override { return FileOptions{}; }
    ResultCode Read(void* buffer, uint32_t* size) override;
    ResultCode Write(const void* data, uint32_t size) override;
    uint64_t Tell() override;
    ResultCode Seek(int64_t* offset, int origin) override;
    ResultCode Stat(FileInfo* info) override;
    ResultCode Close() override;
    const char* GetPath() const override { return m_path.c_str(); }

private:
    std::string m_path;
    int m_fd;
};

// A file over a block of memory. An owned block is freed with free() (with the file, and when
// a write outgrows it).
class MemoryFile : public IFile {
public:
    MemoryFile(void* data, uint64_t size, bool readOnly, bool fixedSize, bool ownsData);
    ~MemoryFile() override;

    FileOptions GetOptions() const override { return FileOptions{}; }
    ResultCode Read(void* buffer, uint32_t* size) override;
    // E_INVALID_ARGUMENT when read-only; past the end of a fixed block E_INSUFFICIENT_CAPACITY.
    ResultCode Write(const void* data, uint32_t size) override;
    uint64_t Tell() override { return m_position; }
    // Results below 0 become 0.
    ResultCode Seek(int64_t* offset, int origin) override;
    ResultCode Stat(FileInfo* info) override;
    ResultCode Close() override { return E_SUCCESS; }
    const char* GetPath() const override { return ""; }

    const uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
    bool m_readOnly;
    bool m_fixedSize;
    bool m_ownsData;
};

class IFileIterator;

class IFileTree : public vmr::atomic_ref_count_base<IFileTree> {
public:
    virtual ~IFileTree() = default;
    virtual bool IsWritable() const = 0;
    virtual ResultCode OpenTree(vmr::intrusive_ptr<IFileTree>* out, const Path& path, uint32_t flags) = 0;
    virtual ResultCode OpenFileByName(vmr::intrusive_ptr<IFile>* out, const char* text, uint32_t flags) = 0;
    virtual ResultCode OpenFile(vmr::intrusive_ptr<IFile>* out, const Path& path, uint32_t flags) = 0;
    virtual ResultCode ListDirectory(vmr::intrusive_ptr<IFileIterator>* out, const Path& path) = 0;
    virtual ResultCode Stat(FileInfo* out, const Path& path) = 0;
    virtual ResultCode Delete(const Path& path) = 0;
    virtual ResultCode Rename(const Path& from, const Path& to) = 0;
    // Opens for reading and reads once: *size in, the count out. Records on "IFileTree".
    ResultCode ReadFile(const Path& path, void* buffer, uint32_t* size);
};

class FileTree : public IFileTree {
public:
    // A null or empty root makes a tree with no root.
    FileTree(const char* root, bool readOnly) : m_root(root ? root : ""), m_readOnly(readOnly) {}

    void SetRoot(const char* root) { m_root = root ? root : ""; }
    const std::string& GetRoot() const { return m_root; }

    bool IsWritable() const override { return !m_readOnly; }
    // Read or write is needed; create on a read-only tree is refused; an existing folder is
    // E_EXISTS with OPEN_EXCLUSIVE; a file is E_NOT_DIRECTORY. The new tree is read-only unless
    // flags hold OPEN_WRITE.
    ResultCode OpenTree(vmr::intrusive_ptr<IFileTree>* out, const Path& path, uint32_t flags) override;
    // A tree with no root opens the text as written (a whole path, not parsed); a rooted one the
    // parsed path below its root (E_INVALID_ARGUMENT when it does not parse).
    ResultCode OpenFileByName(vmr::intrusive_ptr<IFile>* out, const char* text, uint32_t flags) override;
    ResultCode OpenFile(vmr::intrusive_ptr<IFile>* out, const Path& path, uint32_t flags) override;
    ResultCode ListDirectory(vmr::intrusive_ptr<IFileIterator>* out, const Path& path) override;
    ResultCode Stat(FileInfo* out, const Path& path) override;
    ResultCode Delete(const Path& path) override;
    ResultCode Rename(const Path& from, const Path& to) override;

private:
    std::string m_root;
    bool m_readOnly;
};

class IFileIterator : public vmr::atomic_ref_count_base<IFileIterator> {
public:
    virtual ~IFileIterator() = default;
    virtual bool IsDone() = 0;
    virtual ResultCode GetPath(Path* out) = 0;
    virtual bool IsDirectory() = 0;
    virtual ResultCode Stat(FileInfo* out) = 0;
    virtual ResultCode GetError() = 0;
    virtual ResultCode Next() = 0;
};

// One folder's entries as the listing returns them ("." and ".." included), each slot under the
// iterator's own lock. Built on the first entry.
class FileIterator : public IFileIterator {
public:
    FileIterator(vmr::intrusive_ptr<FileTree> tree, std::string folder, qdl_DIR* listing);
    ~FileIterator() override;

    bool IsDone() override;
    ResultCode GetPath(Path* out) override;
    bool IsDirectory() override;
    ResultCode Stat(FileInfo* out) override;
    ResultCode GetError() override;
    ResultCode Next() override;

private:
    ResultCode NextLocked();
    ResultCode StatLocked(FileInfo* out);

    std::mutex m_mutex;
    vmr::intrusive_ptr<FileTree> m_tree;
    std::string m_folder;
    qdl_DIR* m_listing;
    uint8_t m_type = 0;  // 0 not yet known, 4 folder, 8 file
    std::string m_name;
    bool m_end = false;
    ResultCode m_error = E_SUCCESS;
};

}  // namespace vesp
