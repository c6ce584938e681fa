// Query handlers: the content library's counted byte targets and sources. A query writes, reads
// or measures one span of an object; the encoding table, manifests, patcher and update send
// their content through them. MemoryBufferHandler serves a heap buffer, FileBufferHandler one
// file, with the rename, copy and name swap the update uses to put finished files in place.
#pragma once

#include <cstdint>
#include <string>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

// Creates path as a new file and opens it (access: _O_RDONLY, _O_WRONLY or _O_RDWR; binary),
// never opening what is already there: a file, empty folder or link at the name (left by a
// crash, or planted) is removed, as itself, and the create tried again. The descriptor, or -1
// with errno when the name cannot be had. mode: the permissions of the new file.
int CreateNewFile(const std::string& path, int access, int mode = 0666);

struct QueryParams {
    enum Flags : uint32_t {
        QUERY_MAX_SIZE = 1,    // maxSize is given
        QUERY_WRITE = 2,       // write span.size bytes from data at span.offset
        QUERY_READ = 4,        // read the span into data
        QUERY_TOTAL_SIZE = 8,  // report the total size
    };
    // The span that stands for the whole object in a file handler's read.
    static constexpr Span WholeObject() { return Span{0, ~0ull}; }

    uint32_t flags = 0;
    Span span;
    uint64_t maxSize = ~0ull;
    uint8_t* data = nullptr;
    // Filled by the senders for their own handlers; the handlers here ignore them.
    Key key;
    uint32_t option = 0;
    void* context = nullptr;
};

struct QueryResult {
    ResultCode result = E_SUCCESS;
    uint64_t transferred = 0;
    uint64_t totalSize = 0;
};

class IQueryHandler : public vmr::atomic_ref_count_base<IQueryHandler> {
public:
    virtual ~IQueryHandler() = default;
    virtual QueryResult Execute(const QueryParams& params) = 0;
};

// A heap buffer (malloc'd; the handler frees it). Spans are clamped to the buffer: a write that
// reaches past it is logged ("Exceeded memory boundary: (%d, %d)", channel
// "MemoryBufferHandler") and reports only the bytes it copied.
class MemoryBufferHandler : public IQueryHandler {
public:
    MemoryBufferHandler(uint8_t* buffer, uint64_t size) : m_buffer(buffer), m_size(size) {}
    ~MemoryBufferHandler() override;

    // Frees the old buffer and takes the new one.
    void SetBuffer(uint8_t* buffer, uint64_t size);
    QueryResult Execute(const QueryParams& params) override;

    uint8_t* Buffer() const { return m_buffer; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_buffer;
    uint64_t m_size;
};

// One file, opened on its first query (a read-write handler creates a missing file). Positions
// and sizes are 64-bit; writes and copies go on until every byte is out.
class FileBufferHandler : public IQueryHandler {
public:
    // knownSize 0 means unknown (taken from the file when it opens).
    FileBufferHandler(std::string path, bool readOnly, uint64_t knownSize, bool deleteOnDestroy)
        : m_path(std::move(path)), m_readOnly(readOnly), m_size(knownSize), m_deleteOnDestroy(deleteOnDestroy) {}
    ~FileBufferHandler() override;

    // True when open (a second open only warns).
    bool Open();
    // Opens the path as a new, empty file (created even when nothing is ever written to it).
    // Whatever is at the name already (a leftover, a planted file or link) is removed first and
    // never opened; false, with CreateError, when the name cannot be had.
    bool CreateNew();
    int CreateError() const { return m_createError; }
    // Closes (reading the size when unknown) and, with remove, deletes the file.
    void Close(bool remove);
    QueryResult Execute(const QueryParams& params) override;
    // The file moves to newPath (replacing a file there) and is opened again.
    bool Rename(const char* newPath);
    // The file from the current position to its end into destination, created as a new file
    // (whatever was at that name is removed, never written through).
    bool WriteToFile(const char* destination);
    // Swaps the two files' names through "<a>.temp"; the handlers keep their paths. A failed step
    // is not undone.
    static bool SwapName(FileBufferHandler& a, FileBufferHandler& b);

    // The file replaces target's in one step and is target's from then on; this handler no longer
    // deletes anything when destroyed.
    bool MoveOnto(FileBufferHandler& target);

    const std::string& GetPath() const { return m_path; }
    uint64_t GetSize() const { return m_size; }
    bool IsOpen() const { return m_fd >= 0; }

private:
    bool SeekTo(uint64_t position);

    std::string m_path;
    bool m_readOnly;
    uint64_t m_size;
    bool m_deleteOnDestroy;
    int m_fd = -1;
    uint64_t m_position = 0;
    int m_createError = 0;
};

}  // namespace vesp
