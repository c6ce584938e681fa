/*
 * Serves read, write and size queries on a memory block or on a file. Both handlers take the same
 * flags and span and report the bytes moved and the total size. The memory handler cuts a request
 * to its buffer, while the file handler opens its file on first use, grows it by writing and
 * tracks position and size itself to save seeks and stat calls. The renaming methods close the
 * descriptors first, and a later query opens the file again by path.
 */
#include "qdl_vesp/include/game/vesp/query_handler.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"

namespace vesp {

namespace {

constexpr const char* kMemoryChannel = "MemoryBufferHandler";
constexpr const char* kFileChannel = "FileBufferHandler";
constexpr int kCreationMode = 0666;
constexpr uint32_t kCopyChunk = 8192;
// How often a name taken by something else is cleared before a new file there is given up.
constexpr int kCreateAttempts = 4;

// Writes every byte; false with errno from the failing write.
bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        // The write call takes an unsigned int and returns an int, so pieces stay at 1 GiB to keep
        // the count positive.
        const unsigned int piece = static_cast<unsigned int>(std::min<uint64_t>(size, 1u << 30));
        const int written = qdl_write(fd, data, piece);
        if (written <= 0) {
            // A write that takes no bytes sets no errno. Setting it here lets Execute report a
            // full disk.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

// Makes a file that did not exist before and returns its descriptor, or -1 with errno set.
// Whatever already has the name is removed and the exclusive open tried again.
int CreateNewFile(const std::string& path, int access, int mode) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int fd = qdl_open(path.c_str(), _O_CREAT | _O_EXCL | _O_BINARY | access, mode);
        // Errors other than a taken name can't be cured by removing something, so they go back to
        // the caller at once.
        if (fd >= 0 || errno != EEXIST) return fd;
        // Removing a link removes the link itself, whatever it points to.
        if (qdl_unlink(path.c_str()) != 0) qdl_rmdir(path.c_str());
    }
    errno = EEXIST;
    return -1;
}

// ---- memory ----

MemoryBufferHandler::~MemoryBufferHandler() { std::free(m_buffer); }

// The handler owns the buffer and releases it with free, so it must come from malloc or its
// relatives. Passing the current buffer again just changes the size.
void MemoryBufferHandler::SetBuffer(uint8_t* buffer, uint64_t size) {
    if (buffer != m_buffer) std::free(m_buffer);
    m_buffer = buffer;
    m_size = size;
}

QueryResult MemoryBufferHandler::Execute(const QueryParams& params) {
    QueryResult result;
    if (params.flags & QueryParams::QUERY_MAX_SIZE) QDL_CHECK(params.maxSize <= m_size);
    const Span span = params.span.Clamp(m_size);
    if (params.flags & QueryParams::QUERY_WRITE) {
        if (params.data) {
            // Comparing with the room left avoids the overflow that offset + size could have. With
            // 100 bytes, a span at 90 of 20 fails because 20 > 10. The offset test comes first so
            // that the subtraction can't wrap.
            if (params.span.offset > m_size || params.span.size > m_size - params.span.offset) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kMemoryChannel, __FILE__, __LINE__,
                                      "Exceeded memory boundary: (%d, %d)")
                    << params.span.offset << params.span.size;
            }
            // memcpy must not be given a null pointer even for zero bytes, and an empty handler
            // may have no buffer.
            if (span.size) std::memcpy(m_buffer + span.offset, params.data, span.size);
            // Only what was copied counts: the caller must not take a clamped write for a whole one.
            result.transferred = span.size;
        }
        result.totalSize = m_size;
    }
    if (params.flags & (QueryParams::QUERY_READ | QueryParams::QUERY_TOTAL_SIZE)) {
        if (params.data && (params.flags & QueryParams::QUERY_READ)) {
            if (span.size) std::memcpy(params.data, m_buffer + span.offset, span.size);
            result.transferred = span.size;
        }
        // A read without a destination moves nothing, and reports the size just when that was
        // asked for as well.
        if (params.data || (params.flags & QueryParams::QUERY_TOTAL_SIZE)) result.totalSize = m_size;
    }
    return result;
}

// ---- files ----

FileBufferHandler::~FileBufferHandler() { Close(m_deleteOnDestroy); }

bool FileBufferHandler::Open() {
    if (m_fd >= 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kFileChannel, __FILE__, __LINE__, "Tried to open file twice: '%s'")
            << m_path.c_str();
        // The open descriptor and its position are kept, so a second call doesn't rewind.
        return true;
    }
    int mode = _O_BINARY | (m_readOnly ? _O_RDONLY : _O_RDWR);
    struct _stat64 status;
    // The file is looked up before opening because the create and truncate flags are for a missing
    // file; an existing one keeps its content.
    if (qdl_stat(m_path.c_str(), &status) == 0) {
        m_size = static_cast<uint64_t>(status.st_size);
    } else {
        // Only a handler that may write makes the file it is to fill.
        if (!m_readOnly) mode |= _O_CREAT | _O_TRUNC;
        m_size = 0;
    }
    m_fd = qdl_open(m_path.c_str(), mode, kCreationMode);
    if (m_fd < 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__, "Failed to open file: '%s': %s")
            << m_path.c_str() << std::strerror(errno);
        return false;
    }
    m_position = 0;
    return true;
}

bool FileBufferHandler::CreateNew() {
    // The old descriptor has to go first, as the file behind the path is about to be removed and
    // replaced.
    Close(false);
    m_fd = CreateNewFile(m_path, m_readOnly ? _O_RDONLY : _O_RDWR);
    if (m_fd < 0) {
        // Kept so that the cause can still be told after errno has moved on.
        m_createError = errno;
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__, "Failed to open file: '%s': %s")
            << m_path.c_str() << std::strerror(errno);
        return false;
    }
    m_size = 0;
    m_position = 0;
    return true;
}

void FileBufferHandler::Close(bool remove) {
    if (m_fd >= 0) {
        _close(m_fd);
        m_fd = -1;
        m_position = 0;
        // A size of zero may just mean that nothing was recorded through this handler, so the file
        // itself is asked before the descriptor's knowledge is gone.
        if (m_size == 0) {
            struct _stat64 status;
            if (qdl_stat(m_path.c_str(), &status) == 0) m_size = static_cast<uint64_t>(status.st_size);
        }
    }
    // Removal doesn't depend on an open descriptor: a handler that was never opened deletes its
    // path too.
    if (remove) {
        qdl_unlink(m_path.c_str());
        m_size = 0;
    }
}

bool FileBufferHandler::SeekTo(uint64_t position) {
    // Sequential access costs no system call. After a failure the position is ~0, which no
    // ordinary offset equals, so the next access does a real seek.
    if (position == m_position) return true;
    if (_lseeki64(m_fd, static_cast<int64_t>(position), 0) < 0) return false;
    m_position = position;
    return true;
}

// Write comes first, then the size, then read, so a query with several flags sees the size after
// its own write. A failure returns at once and skips the later parts.
QueryResult FileBufferHandler::Execute(const QueryParams& params) {
    QueryResult result;
    if (m_fd < 0 && !Open()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__, "FileBufferHandler - Execute error");
        result.result = E_IO_ERROR;
        return result;
    }
    if (params.flags & QueryParams::QUERY_WRITE) {
        // Null data is accepted for an empty write. The order matters: WriteAll runs only after
        // the seek has succeeded.
        const bool ok = (params.data || params.span.size == 0) && SeekTo(params.span.offset) &&
                        WriteAll(m_fd, params.data, params.span.size);
        if (!ok) {
            // Saved at once, since logging may change errno before it is used for the result.
            const int error = errno;
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__,
                                  "Failed to execute - write fail: %s(readonly: %d), %s")
                << m_path.c_str() << static_cast<int>(m_readOnly) << std::strerror(error);
            result.result = error == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
            // Where the descriptor stands after a failed write is not known.
            m_position = ~0ull;
            return result;
        }
        m_position += params.span.size;
        // What was written is part of the file for later reads through this handler.
        m_size = std::max(m_size, m_position);
        result.transferred = params.span.size;
    }
    if (params.flags & QueryParams::QUERY_TOTAL_SIZE) result.totalSize = m_size;
    if (params.flags & QueryParams::QUERY_READ) {
        result.totalSize = m_size;
        if (params.data) {
            // Offset 0 with size ~0 stands for the rest of the file from the current position,
            // without a seek. At position 40 of 100 bytes it asks for 60, so repeating it after a
            // full read yields nothing.
            const bool whole = params.span.offset == 0 && params.span.size == ~0ull;
            uint64_t want;
            bool ok = true;
            if (whole) {
                want = m_position < m_size ? m_size - m_position : 0;
            } else {
                const Span span = params.span.Clamp(m_size);
                want = span.size;
                ok = SeekTo(span.offset);
            }
            uint64_t got = 0;
            while (ok && got < want) {
                const unsigned int piece = static_cast<unsigned int>(std::min<uint64_t>(want - got, 1u << 30));
                const int count = _read(m_fd, params.data + got, piece);
                if (count < 0) ok = false;
                // Zero is the end of the file. A file shorter than recorded gives a short
                // transfer, not an error, so callers should compare transferred with what they
                // asked for.
                if (count <= 0) break;
                got += static_cast<uint64_t>(count);
            }
            if (!ok) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kMemoryChannel, __FILE__, __LINE__,
                                      "Failed to execute - read fail: %s, %d")
                    << m_path.c_str() << errno;
                result.result = E_IO_ERROR;
                // Marks the position as unknown, which forces a seek next time.
                m_position = ~0ull;
                return result;
            }
            m_position += got;
            result.transferred = got;
        }
    }
    return result;
}

// Copies from the current position to the end of the file, so bytes already read through this
// handler are left out. A handler opened by this call starts at 0.
bool FileBufferHandler::WriteToFile(const char* destination) {
    if (m_fd < 0 && !Open()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__,
                              "FileBufferHandler - WriteToFile error: '%s'")
            << destination;
        return false;
    }
    const int out = CreateNewFile(destination, _O_WRONLY);
    if (out < 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__, "Failed to create file '%s': %s")
            << destination << std::strerror(errno);
        return false;
    }
    // An unknown position after an earlier failure gives no place to start from, so the copy fails
    // instead of guessing.
    bool ok = m_position != ~0ull && _lseeki64(m_fd, static_cast<int64_t>(m_position), 0) >= 0;
    uint8_t chunk[kCopyChunk];
    while (ok) {
        const int count = _read(m_fd, chunk, kCopyChunk);
        if (count < 0) ok = false;
        if (count <= 0) break;
        // Advanced before the write, because the source descriptor has moved whether or not the
        // destination takes the bytes.
        m_position += static_cast<uint64_t>(count);
        ok = WriteAll(out, chunk, static_cast<uint64_t>(count));
    }
    if (!ok) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__, "Failed to write into '%s': %s")
            << destination << std::strerror(errno);
    }
    _close(out);
    return ok;
}

bool FileBufferHandler::Rename(const char* newPath) {
    // Windows refuses to rename a file held open without delete sharing, so the descriptor is
    // given up first.
    Close(false);
    if (qdl_rename(m_path.c_str(), newPath) != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kMemoryChannel, __FILE__, __LINE__, "Failed to rename - %s -> %s, %d")
            << m_path.c_str() << newPath << errno;
        return false;
    }
    m_path = newPath;
    // Opening again reads the size anew and starts at position 0. False can therefore also mean
    // that the rename worked and the reopening did not.
    return Open();
}

bool FileBufferHandler::MoveOnto(FileBufferHandler& target) {
    // Both sides are closed before the rename. Closing may also fill in a size still at zero,
    // which the target takes over below.
    Close(false);
    target.Close(false);
    if (qdl_rename(m_path.c_str(), target.m_path.c_str()) != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kMemoryChannel, __FILE__, __LINE__, "Failed to rename - %s -> %s, %d")
            << m_path.c_str() << target.m_path.c_str() << errno;
        return false;
    }
    target.m_size = m_size;
    // The file now has the target's name: nothing is left here to delete.
    m_deleteOnDestroy = false;
    m_size = 0;
    return true;
}

// Exchanges the two files' contents while each handler keeps its path. The sizes are read again
// when a handler next opens its file.
bool FileBufferHandler::SwapName(FileBufferHandler& a, FileBufferHandler& b) {
    a.Close(false);
    b.Close(false);
    const std::string temp = a.m_path + ".temp";
    // For paths x and y the steps are x to x.temp, y to x, then x.temp to y. The spare name keeps
    // the first file from being overwritten by the second.
    const std::string* steps[3][2] = {{&a.m_path, &temp}, {&b.m_path, &a.m_path}, {&temp, &b.m_path}};
    for (const auto& step : steps) {
        if (qdl_rename(step[0]->c_str(), step[1]->c_str()) != 0) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kMemoryChannel, __FILE__, __LINE__,
                                  "Failed to rename in SwapName - %s -> %s, %s")
                << step[0]->c_str() << step[1]->c_str() << std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace vesp
