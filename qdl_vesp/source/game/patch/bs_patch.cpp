/*
 * Applies a ZBSDIFF1 patch: it rebuilds a new file from an old one, working in chunks so that
 * buffer sizes follow the caller's chunk and read-ahead sizes, not the file sizes. BsPatch checks
 * the header, opens the output, then inflates three blocks side by side. Each control triplet says
 * how many bytes to make by adding diff bytes to old bytes, how many to copy from the extra block,
 * and how far to move in the old file afterwards. Output is strictly sequential and must be
 * flushed at the end. The first error stops the run, possibly with part of the output already
 * written.
 */
#include "qdl_vesp/include/game/vesp/bs_patch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "ClientUpdate";
constexpr char kMagic[8] = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
constexpr uint32_t kReadKind = QueryParams::QUERY_READ;
// Asking for the size along with the header lets the block lengths be checked without a second
// query.
constexpr uint32_t kReadWithSizeKind = QueryParams::QUERY_READ | QueryParams::QUERY_TOTAL_SIZE;
constexpr uint64_t kTripletSize = 24;
constexpr uint64_t kSectorSize = 512;
constexpr uint32_t kSectorSlots = 32;
constexpr uint64_t kSmallRead = 256;
// Counts consecutive requests that missed the window and were short; the fifth one moves the
// window instead of using a sector.
constexpr uint8_t kSmallMissesPerFill = 5;

// Old bytes outside the old file: zeros, as many as one call hands out.
const uint8_t kZeros[kSectorSize] = {};

// Patch blocks inflate from the decoder's zlib slot areas, shared with the "Z" blocks.
bool InitInflate(z_stream* stream) {
    // Zeroing also clears next_in and avail_in: inflateInit2 looks at the former, and the latter
    // at 0 makes the first Read fetch a chunk.
    std::memset(stream, 0, sizeof *stream);
    stream->zalloc = &DecoderZAlloc;
    stream->zfree = &DecoderZFree;
    stream->opaque = nullptr;
    // 15 selects the largest window and expects a zlib header, not raw deflate data.
    return inflateInit2(stream, 15) == Z_OK;
}

// One zlib block of the patch, read chunk by chunk, never past the block's end.
class BsPatchStream {
public:
    // The chunk is no larger than the block, so a small block gets a small buffer and an empty one
    // gets none. The patch is held by reference and must outlive the stream.
    BsPatchStream(const BsPatchInputFile& patch, uint64_t offset, uint64_t length, uint64_t chunkSize)
        : m_patch(patch), m_position(offset), m_end(offset + length), m_chunkSize(std::min(length, chunkSize)) {}
    ~BsPatchStream() {
        // inflateEnd may run only on a stream that was set up, and Init can fail or be skipped
        // when an earlier one failed.
        if (m_initialised) inflateEnd(&m_zlib);
    }
    BsPatchStream(const BsPatchStream&) = delete;
    BsPatchStream& operator=(const BsPatchStream&) = delete;

    bool Init() {
        if (m_chunkSize > 0) m_chunk.reset(new (std::nothrow) uint8_t[m_chunkSize]);
        m_initialised = InitInflate(&m_zlib);
        return m_initialised && (m_chunkSize == 0 || m_chunk);
    }

    // Delivers exactly length bytes or an error. Input left over in the chunk stays in m_zlib, so
    // the next call continues in the middle of it.
    ResultCode Read(uint8_t* destination, uint64_t length) {
        uint64_t produced = 0;
        while (produced < length) {
            if (m_ended) return E_DATA_ERROR;
            // m_position counts bytes zlib has consumed, not bytes fetched, so it points at the
            // next unread byte only once avail_in is 0.
            if (m_zlib.avail_in == 0) {
                if (m_position >= m_end) return E_DATA_ERROR;
                const uint64_t want = std::min(m_chunkSize, m_end - m_position);
                const QueryResult read = m_patch.Read(m_chunk.get(), m_position, want, kReadKind);
                if (read.result != E_SUCCESS) return read.result;
                // Only what the handler delivered goes to zlib.
                const uint64_t got = std::min(read.transferred, want);
                if (got == 0) return E_DATA_ERROR;
                m_zlib.next_in = m_chunk.get();
                m_zlib.avail_in = static_cast<uInt>(got);
            }
            // avail_out is narrower than length, so large requests go in steps of 1 GiB; 2.5 GiB
            // would take at least three passes.
            const uint64_t room = std::min<uint64_t>(length - produced, 1u << 30);
            m_zlib.next_out = destination + produced;
            m_zlib.avail_out = static_cast<uInt>(room);
            const uInt inBefore = m_zlib.avail_in;
            const int status = inflate(&m_zlib, Z_PARTIAL_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) return E_DATA_ERROR;
            const uint64_t consumed = inBefore - m_zlib.avail_in;
            const uint64_t made = room - m_zlib.avail_out;
            m_position += consumed;
            produced += made;
            // Whatever follows the end of the zlib data is dropped, and a later request for more
            // bytes fails at the top of the loop.
            if (status == Z_STREAM_END) {
                m_ended = true;
                m_zlib.avail_in = 0;
            } else if (consumed == 0 && made == 0) {
                // Without progress the loop would spin forever on the same input.
                return E_DATA_ERROR;
            }
        }
        return E_SUCCESS;
    }

private:
    const BsPatchInputFile& m_patch;
    uint64_t m_position;
    uint64_t m_end;
    uint64_t m_chunkSize;
    std::unique_ptr<uint8_t[]> m_chunk;
    z_stream m_zlib;
    bool m_initialised = false;
    bool m_ended = false;
};

// The old file through a read-ahead window, with a small sector cache for the short reads that
// miss it. Every byte handed out was read from the old file; where the old file has no byte
// (before its start or past its end) zeros are handed out instead.
class BsPatchBaseReader {
public:
    BsPatchBaseReader(const BsPatchInputFile& old, uint64_t windowSize) : m_old(old), m_windowSize(windowSize) {}

    bool Init() {
        // At least one byte is allocated, whatever the window size.
        m_window.reset(new (std::nothrow) uint8_t[std::max<uint64_t>(m_windowSize, 1)]);
        return m_window != nullptr;
    }

    // Up to length old bytes at offset into *data; *delivered > 0 on success.
    ResultCode Get(uint64_t offset, uint64_t length, const uint8_t** data, uint64_t* delivered) {
        *delivered = 0;
        // A hit leaves the miss count as it is; only misses change it.
        if (ServeWindow(offset, length, data, delivered)) return E_SUCCESS;
        if (length <= kSmallRead) {
            ++m_smallMisses;
            // Scattered short reads go to the sectors, so they do not throw away a window that
            // longer runs still use.
            if (m_smallMisses < kSmallMissesPerFill) return ServeSector(offset, length, data, delivered);
        }
        m_smallMisses = 0;
        const QueryResult read = m_old.Read(m_window.get(), offset, m_windowSize, kReadKind);
        if (read.result != E_SUCCESS) return read.result;
        // The window begins at the requested offset, which favours reading forwards; after a
        // backward jump the bytes before it have to be read again.
        m_windowStart = offset;
        m_windowValid = std::min(read.transferred, m_windowSize);
        if (ServeWindow(offset, length, data, delivered)) return E_SUCCESS;
        // The read succeeded but delivered nothing, so this offset lies outside the old file.
        return Zeros(offset, length, data, delivered);
    }

private:
    struct Slot {
        uint64_t sector = 0;
        uint64_t stamp = 0;  // 0: empty
        uint64_t valid = 0;
        uint8_t bytes[kSectorSize];
    };

    bool ServeWindow(uint64_t offset, uint64_t length, const uint8_t** data, uint64_t* delivered) const {
        // The comparison with the start comes first because the unsigned difference would wrap for
        // a smaller offset.
        if (m_windowValid == 0 || offset < m_windowStart || offset - m_windowStart >= m_windowValid) return false;
        const uint64_t at = offset - m_windowStart;
        *data = m_window.get() + at;
        *delivered = std::min(length, m_windowValid - at);
        return true;
    }

    // A position before the file's start arrives as a wrapped offset. For -100 with length 300,
    // toWrap is 100, so 100 zeros are handed out and the next call starts at offset 0 with real
    // bytes.
    static ResultCode Zeros(uint64_t offset, uint64_t length, const uint8_t** data, uint64_t* delivered) {
        // Never across the wrap to offset 0, where the old file's bytes begin.
        const uint64_t toWrap = offset == 0 ? ~0ull : 0 - offset;
        *data = kZeros;
        *delivered = std::min({length, kSectorSize, toWrap});
        return E_SUCCESS;
    }

    // Serves from one sector at most, so the result can be short: offset 1300 is byte 276 of
    // sector 2, leaving 236 bytes even if 256 were asked. The caller comes back for the rest.
    ResultCode ServeSector(uint64_t offset, uint64_t length, const uint8_t** data, uint64_t* delivered) {
        const uint64_t sector = offset / kSectorSize;
        const uint64_t within = offset % kSectorSize;
        Slot* slot = nullptr;
        for (Slot& s : m_slots) {
            // An unused slot also carries sector number 0, so the stamp has to be tested or it
            // would pass for the file's first sector.
            if (s.stamp != 0 && s.sector == sector) {
                slot = &s;
                break;
            }
        }
        if (slot) {
            slot->stamp = ++m_clock;
        } else {
            slot = &m_slots[0];
            for (Slot& s : m_slots) {
                // The lowest stamp wins: an empty slot if there is one, otherwise the least
                // recently used.
                if (s.stamp < slot->stamp) slot = &s;
            }
            slot->sector = sector;
            // Marked empty before the read, so a failure cannot leave overwritten bytes filed
            // under a valid sector.
            slot->stamp = 0;
            slot->valid = 0;
            const QueryResult read = m_old.Read(slot->bytes, sector * kSectorSize, kSectorSize, kReadKind);
            if (read.result != E_SUCCESS) return read.result;
            slot->valid = std::min(read.transferred, kSectorSize);
            slot->stamp = ++m_clock;
        }
        // A sector beyond the file stays cached with no valid bytes, so repeated requests there
        // get zeros without another read.
        if (within >= slot->valid) return Zeros(offset, length, data, delivered);
        *data = slot->bytes + within;
        *delivered = std::min(length, slot->valid - within);
        return E_SUCCESS;
    }

    const BsPatchInputFile& m_old;
    uint64_t m_windowSize;
    std::unique_ptr<uint8_t[]> m_window;
    uint64_t m_windowStart = ~0ull;
    uint64_t m_windowValid = 0;
    // Starts at the limit, so the very first short read fills the window rather than a sector.
    uint8_t m_smallMisses = kSmallMissesPerFill;
    Slot m_slots[kSectorSlots];
    uint64_t m_clock = 0;
};

// Wraps any status, success included: BsPatch also ends through it.
BsPatchResult Fail(ResultCode status) {
    BsPatchResult result;
    result.status = status;
    return result;
}

}  // namespace

// The format is little-endian sign and magnitude, not two's complement: 05 00 00 00 00 00 00 80 is
// -5. A set sign bit with magnitude 0 gives plain 0.
int64_t BsPatchReadOffset(const uint8_t bytes[8]) {
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) magnitude = magnitude << 8 | bytes[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(1ull << 63);
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

void BsPatchWriteOffset(int64_t value, uint8_t bytes[8]) {
    // Negating in unsigned arithmetic avoids signed overflow. Values from -(2^63 - 1) to 2^63 - 1
    // survive a round trip through BsPatchReadOffset.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (value < 0) magnitude |= 1ull << 63;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(magnitude >> (8 * i));
}

// ---- input and output ----

QueryResult BsPatchInputFile::Read(uint8_t* destination, uint64_t offset, uint64_t size, uint32_t kind) const {
    QueryParams params;
    params.flags = kind;
    params.span = Span{offset, size};
    params.data = destination;
    params.key = m_key;
    // The transferred count is returned untouched, so a short read is not an error here; each
    // caller decides what it means.
    return m_handler->Execute(params);
}

// Resets all positions and announces the final size to the handler before the first write. A
// bufferSize of 0 selects unbuffered output, where Write goes straight to the handler.
ResultCode BsPatchOutputFile::Open(uint64_t totalSize, uint64_t bufferSize) {
    if (bufferSize != 0) {
        m_buffer.reset(new (std::nothrow) uint8_t[bufferSize]);
        if (!m_buffer) return E_FAILURE;
    }
    m_bufferCapacity = bufferSize;
    m_totalSize = totalSize;
    m_position = 0;
    m_bufferOffset = 0;
    QueryParams params;
    params.flags = QueryParams::QUERY_MAX_SIZE;
    params.maxSize = totalSize;
    params.key = m_key;
    return m_handler->Execute(params).result;
}

ResultCode BsPatchOutputFile::Write(const uint8_t* data, uint64_t length) {
    if (m_bufferCapacity == 0) {
        const ResultCode result = WriteAt(data, m_position, length);
        if (result == E_SUCCESS) m_position += length;
        return result;
    }
    while (length > 0) {
        const uint64_t used = m_position - m_bufferOffset;
        // With a capacity of 8, 6 bytes pending and 5 to write, this copies 2, flushes, then
        // copies the other 3.
        const uint64_t n = std::min(length, m_bufferCapacity - used);
        std::memcpy(m_buffer.get() + used, data, n);
        m_position += n;
        data += n;
        length -= n;
        // Flushing as soon as the buffer is full keeps free space above 0, so each pass of the
        // loop makes progress.
        if (m_position - m_bufferOffset == m_bufferCapacity) {
            const ResultCode result = Flush();
            if (result != E_SUCCESS) return result;
        }
    }
    return E_SUCCESS;
}

ResultCode BsPatchOutputFile::Flush() {
    ResultCode result = E_SUCCESS;
    if (m_bufferCapacity != 0 && m_position > m_bufferOffset) {
        result = WriteAt(m_buffer.get(), m_bufferOffset, m_position - m_bufferOffset);
    }
    // Moves on even when the write failed, so the pending bytes are gone and the caller has to
    // give up on an error.
    m_bufferOffset = m_position;
    return result;
}

ResultCode BsPatchOutputFile::WriteAt(const uint8_t* data, uint64_t offset, uint64_t length) {
    QueryParams params;
    params.flags = QueryParams::QUERY_WRITE;
    params.span = Span{offset, length};
    params.data = const_cast<uint8_t*>(data);
    params.key = m_key;
    const QueryResult result = m_handler->Execute(params);
    if (result.result != E_SUCCESS) return result.result;
    // A handler may report success for a clamped write; a gap in the output must not pass, so that
    // counts as an I/O error.
    return result.transferred == length ? E_SUCCESS : E_IO_ERROR;
}

// ---- applying ----

BsPatchResult BsPatch(const BsPatchInputFile& old, const BsPatchInputFile& patch, BsPatchOutputFile& output,
                      uint64_t chunkSize, uint64_t readAheadSize, uint64_t expectedNewSize) {
    using qdl::Diag::LEVEL_ERROR;
    using qdl::Diag::LogMessage;
    // A zero chunk would make every step 0 bytes long and the loops endless; a zero read-ahead
    // would leave the window empty and turn old bytes into zeros.
    if (chunkSize == 0 || readAheadSize == 0) return Fail(E_INVALID_ARGUMENT);

    uint8_t header[kBsPatchHeaderSize];
    const QueryResult info = patch.Read(header, 0, kBsPatchHeaderSize, kReadWithSizeKind);
    // The handler's own error is kept. The count is tested before the magic, so bytes that were
    // not read are never compared.
    const ResultCode infoStatus =
        info.result != E_SUCCESS
            ? info.result
            : (info.transferred < kBsPatchHeaderSize || std::memcmp(header, kMagic, 8) != 0 ? E_DATA_ERROR : E_SUCCESS);
    if (infoStatus != E_SUCCESS) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: failed to read the patch info: %s") << infoStatus;
        return Fail(infoStatus);
    }
    const int64_t controlLength = BsPatchReadOffset(header + 8);
    const int64_t diffLength = BsPatchReadOffset(header + 16);
    const int64_t newSizeValue = BsPatchReadOffset(header + 24);
    // The checks below subtract from this size instead of adding lengths, so huge values cannot
    // overflow. In a patch of 1000 bytes with a 32-byte header and 300 control bytes, diff may
    // take at most 668.
    const uint64_t patchSize = info.totalSize;
    // Lengths that do not fit the patch are refused before anything is opened.
    if (controlLength < 0 || diffLength < 0 || newSizeValue < 0 || patchSize < kBsPatchHeaderSize ||
        static_cast<uint64_t>(controlLength) > patchSize - kBsPatchHeaderSize ||
        static_cast<uint64_t>(diffLength) > patchSize - kBsPatchHeaderSize - static_cast<uint64_t>(controlLength)) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: failed to read the patch info: %s")
            << E_DATA_ERROR;
        return Fail(E_DATA_ERROR);
    }
    const uint64_t newSize = static_cast<uint64_t>(newSizeValue);
    if (expectedNewSize != kBsPatchAnyNewSize && newSize != expectedNewSize) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: new size %d differs from the expected size %d")
            << newSize << expectedNewSize;
        return Fail(E_DATA_ERROR);
    }
    const uint64_t controlOffset = kBsPatchHeaderSize;
    const uint64_t diffOffset = controlOffset + static_cast<uint64_t>(controlLength);
    // The header has no length for the extra block: it is whatever remains after the other two.
    const uint64_t extraOffset = diffOffset + static_cast<uint64_t>(diffLength);

    ResultCode status = output.Open(newSize, chunkSize);
    if (status != E_SUCCESS) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: failed to allocate: %s, size %d")
            << status << newSize;
        return Fail(status);
    }
    BsPatchStream control(patch, controlOffset, static_cast<uint64_t>(controlLength), chunkSize);
    BsPatchStream diff(patch, diffOffset, static_cast<uint64_t>(diffLength), chunkSize);
    BsPatchStream extra(patch, extraOffset, patchSize - extraOffset, chunkSize);
    BsPatchBaseReader base(old, readAheadSize);
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[chunkSize]);
    // Evaluation stops at the first failure, so later streams may stay uninitialised; their
    // destructors allow for that.
    if (!work || !control.Init() || !diff.Init() || !extra.Init() || !base.Init()) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: failed to allocate: %s, size %d")
            << E_FAILURE << newSize;
        return Fail(E_FAILURE);
    }

    uint64_t newPosition = 0;
    uint64_t oldPosition = 0;
    // The announced size ends the loop, not the control block, so surplus triplets are ignored. An
    // empty triplet still uses up 24 control bytes, so a run of them ends in a read error instead
    // of looping forever.
    while (newPosition < newSize) {
        uint8_t triplet[kTripletSize];
        status = control.Read(triplet, kTripletSize);
        if (status != E_SUCCESS) {
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "BsPatch: failed to read a control data triplet: %s, offset %d, newSize %d")
                << status << newPosition << newSize;
            return Fail(status);
        }
        // Negative counts become huge unsigned values and fail the range checks: -1 turns into
        // 2^64 - 1.
        const uint64_t x = static_cast<uint64_t>(BsPatchReadOffset(triplet));
        const uint64_t y = static_cast<uint64_t>(BsPatchReadOffset(triplet + 8));
        const int64_t z = BsPatchReadOffset(triplet + 16);
        if (x > newSize - newPosition) {
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "BsPatch: failed to read a control data triplet: offset %d, diffBytes %d, newSize %d")
                << newPosition << x << newSize;
            return Fail(E_DATA_ERROR);
        }
        for (uint64_t done = 0; done < x;) {
            const uint64_t want = std::min(x - done, chunkSize);
            const uint8_t* oldBytes = nullptr;
            uint64_t n = 0;
            // The pointer leads into the reader's own buffers and holds until the next Get. n may
            // be less than want at the end of a window or sector, so the diff read follows n.
            status = base.Get(oldPosition, want, &oldBytes, &n);
            if (status != E_SUCCESS) {
                LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                           "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d")
                    << status << oldPosition << want << n;
                return Fail(status);
            }
            status = diff.Read(work.get(), n);
            if (status != E_SUCCESS) {
                LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                           "BsPatch: failed to get the diff data: %s, offset %d, chunkSize %d")
                    << status << newPosition << n;
                return Fail(status);
            }
            // The sum wraps at 256, which undoes the writer's subtraction: 0xF0 + 0x20 gives 0x10.
            for (uint64_t i = 0; i < n; ++i) work[i] = static_cast<uint8_t>(work[i] + oldBytes[i]);
            status = output.Write(work.get(), n);
            if (status != E_SUCCESS) {
                LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                           "BsPatch: failed to write the patch-applied data: %s, offset %d, chunkSize %d")
                    << status << newPosition << n;
                return Fail(status);
            }
            oldPosition += n;
            newPosition += n;
            done += n;
        }
        // Tested after the x run because only then is the remaining room known.
        if (y > newSize - newPosition) {
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "BsPatch: failed to read a control data triplet: offset %d, extraBytes %d, newSize %d")
                << newPosition << y << newSize;
            return Fail(E_DATA_ERROR);
        }
        // Extra bytes are copied as they are and leave the old position alone.
        for (uint64_t done = 0; done < y;) {
            const uint64_t n = std::min(y - done, chunkSize);
            status = extra.Read(work.get(), n);
            if (status != E_SUCCESS) {
                LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                           "BsPatch: failed to read new data: %s, offset %d, newBytes %d, chunkSize %d")
                    << status << newPosition << y << n;
                return Fail(status);
            }
            status = output.Write(work.get(), n);
            if (status != E_SUCCESS) {
                LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                           "BsPatch: failed to write new data: %s, offset %d, chunkSize %d")
                    << status << newPosition << n;
                return Fail(status);
            }
            newPosition += n;
            done += n;
        }
        // The jump counts from the end of the x run, and wrapping is intended: from 50, a jump of
        // -80 lands 30 bytes before the file's start, where the reader hands out zeros.
        oldPosition += static_cast<uint64_t>(z);
    }
    // The last chunk is usually not full and would otherwise stay in the output's buffer.
    status = output.Flush();
    if (status != E_SUCCESS) {
        LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "BsPatch: failed to flush: %s") << status;
    }
    return Fail(status);
}

}  // namespace vesp
