/*
 * Checks file data against a table of MD5 digests while it is read, and builds that table while it
 * is written. InsertMD5Verify puts a verifying stream between a file's handler and the container;
 * its requests arrive with container offsets, which VerifyRead and VerifyWrite make relative to
 * the data. A read is classified, fetched, and passed block by block to ValidateBlock against a
 * table loaded on first use; a write updates digests before it stores its bytes. Both paths share
 * one MD5VerifyData per stream, created in VerifyOpen and freed in VerifyClose, which first
 * appends the table of a written file.
 */
#include "legacy/iostack/md5verify_layer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/format.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/tarvex_read.h"
#include "legacy/tarvex_api.h"

namespace System_Tarvex {

namespace {

constexpr uint32_t kErrorVerify = 1006;
constexpr uint32_t kValidateAttempts = 3;

MD5VerifyData* Data(const IOStream* stream) { return static_cast<MD5VerifyData*>(stream->md5VerifyState); }

// A short read counts as a failure, because a digest over fewer bytes than the block holds would
// mean nothing.
bool ReadThrough(IOStream* stream, void* buffer, uint64_t offset, uint32_t count) {
    uint32_t n = count;
    return stream->readCallback && stream->readCallback(stream, buffer, offset, &n) && n == count;
}
bool WriteThrough(IOStream* stream, const void* buffer, uint64_t offset, uint32_t count) {
    uint32_t n = count;
    return stream->writeCallback && stream->writeCallback(stream, const_cast<void*>(buffer), offset, &n);
}

// The handler's own reads and writes, at the file position of the stored data.
bool HandlerRead(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count) {
    return stream->handler && stream->handler->ReadData(buffer, offset, count);
}
bool HandlerWrite(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count) {
    return stream->handler && stream->handler->WriteData(buffer, offset, *count);
}

// Callers that have no classified request pass MD5_REQUEST_WHOLE, so kind 0 in the message can
// also stand for a range that was refused.
void FailRead(uint32_t kind, uint64_t r) {
    System_ZFile::SetArchiveErrorF(kErrorVerify, "%s - InitializeMD5Buffer fail %d %lld",
                                   "System_Tarvex::MD5VerifyData::ValidateRead", int(kind), static_cast<long long>(r));
}

struct Request {
    uint32_t kind;
    uint64_t r;
    uint32_t n;
    uint32_t first;  // block indexes
    uint32_t last;
};

// Whether the stored data and `after` bytes behind it can lie within the archive's bytes. An
// archive open for writing grows past its header's size, so only a read-only one is measured.
bool FitsTheArchive(const MD5VerifyData* d, uint64_t after) {
    const System_ZFile::ArchiveRecord* archive = d->stream ? d->stream->archive : nullptr;
    const bool growing = archive && (archive->openFlags & System_ZFile::OPEN_WRITABLE);
    if (!archive || growing || archive->archiveEnd < archive->archiveOffset) return true;
    const uint64_t bytes = archive->archiveEnd - archive->archiveOffset;
    // Each subtraction follows the comparison that keeps it from wrapping. With 1000 bytes,
    // position 100 and data size 800, an `after` of 100 fits and 101 does not.
    if (d->filePosition > bytes || d->dataSize > bytes - d->filePosition) return false;
    return after <= bytes - d->filePosition - d->dataSize;
}

// The scratch holds `blocks` blocks of the longest length one of them has: a piece larger than the
// stored data covers only that data. Stored data reaching past the archive's bytes can never be
// verified, and no scratch is sized for it.
bool GrowScratch(MD5VerifyData* d, uint32_t blocks) {
    const uint64_t need = uint64_t(blocks) * d->ScratchBlock();
    if (d->scratch.size() >= need) return true;
    if (!d->writeMode && !FitsTheArchive(d, 0)) return false;
    // Resizing can move the buffer, so pointers into the scratch must be taken after this call, as
    // VerifiedRead and HashedWrite do.
    d->scratch.resize(need);
    return true;
}

// Classifies [r, r + n) of the stored data; false when it lies outside.
bool Classify(MD5VerifyData* d, uint64_t r, uint32_t n, Request* out) {
    if (r > d->dataSize || n == 0 || r + n > d->dataSize) return false;
    const uint32_t b = d->blockSize;
    out->r = r;
    out->n = n;
    out->first = uint32_t(r / b);
    out->last = uint32_t((r + n - 1) / b);
    d->head = r % b != 0;
    // A non-empty range inside the data means blockCount is at least 1 here, so the subtraction
    // cannot wrap.
    d->lastBlock = d->dataSize % b != 0 && r + n > uint64_t(d->blockCount - 1) * b;
    // A range that runs to the end of the data has no tail even when the last block is partial,
    // since the caller's buffer then holds all of that block. With 9192 bytes in blocks of 4096,
    // reading 5000 at 4000 ends at 9000 and has a tail; reading up to 9192 has none.
    d->tail = d->lastBlock ? r + n != d->dataSize : (r + n) % b != 0;
    if (r == 0 && n == d->dataSize) {
        out->kind = MD5_REQUEST_WHOLE;  // read into the caller's buffer alone
        return true;
    }
    // A request within one block goes through the scratch even if it covers the block exactly.
    out->kind = out->first == out->last ? MD5_REQUEST_ONE_BLOCK : MD5_REQUEST_BLOCKS;
    return GrowScratch(d, 2);
}

// The table is kept between requests, so only the first read pays for loading it. It is emptied
// again on failure, because a non-empty table is taken as loaded.
bool LoadTable(MD5VerifyData* d, const Request& q) {
    if (!d->table.empty()) return true;
    // A table reaching past the archive's bytes cannot be read: it is refused before it is sized.
    if (!FitsTheArchive(d, 16ull * d->blockCount)) {
        FailRead(q.kind, q.r);
        return false;
    }
    d->table.resize(16ull * d->blockCount);
    // The table starts directly behind the stored data, so its offset in the stream is dataSize.
    if (!ReadThrough(d->stream, d->table.data(), d->dataSize, uint32_t(d->table.size()))) {
        FailRead(q.kind, q.r);
        d->table.clear();
        return false;
    }
    return true;
}

// Reads the data first, completes partly covered blocks in the scratch, then checks each touched
// block. The caller's buffer may already be filled when a check fails, so its contents count only
// if this returns true.
bool VerifiedRead(MD5VerifyData* d, uint8_t* out, uint64_t r, uint32_t n) {
    Request q;
    if (!Classify(d, r, n, &q)) {
        FailRead(MD5_REQUEST_WHOLE, r);
        return false;
    }
    const uint32_t b = d->blockSize;
    IOStream* s = d->stream;
    // A whole-file request reads into the caller's buffer alone and sizes no scratch.
    uint8_t* firstBlock = d->scratch.data();
    uint8_t* lastBlock = d->scratch.empty() ? nullptr : d->scratch.data() + d->ScratchBlock();
    const uint64_t firstStart = uint64_t(q.first) * b;
    const uint64_t lastStart = uint64_t(q.last) * b;
    const uint32_t firstLength = d->BlockLength(q.first);
    const uint32_t lastLength = d->BlockLength(q.last);
    if (q.kind == MD5_REQUEST_WHOLE) {
        if (!ReadThrough(s, out, r, n)) return false;
    } else if (q.kind == MD5_REQUEST_ONE_BLOCK) {
        if (!ReadThrough(s, firstBlock, firstStart, firstLength)) return false;
    } else {
        if (!ReadThrough(s, out, r, n)) return false;
        if (d->head) {
            // The first block whole: the bytes before the range, then the caller's.
            const uint32_t before = uint32_t(r - firstStart);
            if (!ReadThrough(s, firstBlock, firstStart, before)) return false;
            // The request continues into a later block, so the rest of the first block is already
            // in the caller's buffer. For a read at 4000 with blocks of 4096, 4000 bytes are
            // fetched and 96 are copied.
            std::memcpy(firstBlock + before, out, firstLength - before);
        }
        if (d->tail) {
            // For the range 4000 to 9000 of 9192 bytes, the last block starts at 8192: 808 bytes
            // come from the caller's buffer and the 192 behind them are read.
            const uint32_t inside = uint32_t(r + n - lastStart);
            std::memcpy(lastBlock, out + (lastStart - r), inside);
            if (!ReadThrough(s, lastBlock + inside, r + n, lastLength - inside)) return false;
        }
    }
    if (!LoadTable(d, q)) return false;
    bool ok = true;
    bool repaired = false;
    if (q.kind == MD5_REQUEST_WHOLE) {
        for (uint32_t i = 0; ok && i < d->blockCount; ++i) {
            ok = d->ValidateBlock(out + uint64_t(i) * b, i, d->BlockLength(i), &repaired);
        }
    } else if (q.kind == MD5_REQUEST_ONE_BLOCK) {
        ok = d->ValidateBlock(firstBlock, q.first, firstLength, &repaired);
        // The caller's buffer is written only after the block has passed.
        if (ok) std::memcpy(out, firstBlock + (r - firstStart), n);
    } else {
        for (uint32_t i = q.first; ok && i <= q.last; ++i) {
            const uint64_t start = uint64_t(i) * b;
            bool fixed = false;
            if (i == q.first && d->head) {
                ok = d->ValidateBlock(firstBlock, i, firstLength, &fixed);
                // A repair may have changed the scratch copy, so the caller's share is copied out
                // again. Without one, both already hold the same bytes.
                if (ok && fixed) std::memcpy(out, firstBlock + (r - firstStart), firstLength - (r - firstStart));
            } else if (i == q.last && d->tail) {
                ok = d->ValidateBlock(lastBlock, i, lastLength, &fixed);
                if (ok && fixed) std::memcpy(out + (lastStart - r), lastBlock, size_t(r + n - lastStart));
            } else {
                // A block lying wholly inside the range is checked in place, so a repair of its
                // data needs no copying.
                ok = d->ValidateBlock(out + (start - r), i, d->BlockLength(i), &fixed);
            }
        }
    }
    if (!ok) {
        FailRead(q.kind, r);
        d->table.clear();  // read again next time
    }
    return ok;
}

// The table must already have an entry for the block; HashedWrite sizes it before hashing. Block 2
// fills bytes 32 to 47.
void HashInto(MD5VerifyData* d, uint32_t block, const uint8_t* data, uint32_t length) {
    Velmora::Hash::MD5(&d->table[16ull * block], data, length);
}

// The bytes of the block that lie before `end`, read back and checked, into the zeroed scratch.
bool ReadBack(MD5VerifyData* d, uint32_t block, uint64_t end, uint8_t* into) {
    const uint64_t start = uint64_t(block) * d->blockSize;
    std::memset(into, 0, d->ScratchBlock());
    // A block that starts at or after `end` has no earlier bytes, so the zeroed scratch is the
    // whole answer.
    if (end <= start) return true;
    const uint32_t old = uint32_t(std::min<uint64_t>(end - start, d->blockSize));
    if (!ReadThrough(d->stream, into, start, old)) return false;
    bool repaired = false;
    // The digest on record covers just the bytes written so far, hence the check over `old` bytes
    // and not over a full block.
    return d->ValidateBlock(into, block, old, &repaired);
}

// Brings the digests up to date, then stores the data. Existing bytes of a partly covered block
// must be read back before the new ones replace them, or they would no longer match their recorded
// digest.
bool HashedWrite(MD5VerifyData* d, const uint8_t* data, uint64_t r, uint32_t n) {
    d->writeMode = true;
    if (n == 0) return true;
    // Sizes the table on the first write and whenever a write reaches the end of the data. The
    // data size never shrinks here, and entries already computed survive the resize while new ones
    // start as zeros.
    if (d->table.empty() || r + n >= d->dataSize) {
        d->SetDataSize(std::max<uint64_t>(d->dataSize, r + n));
        d->table.resize(16ull * d->blockCount, 0);
    }
    const uint32_t b = d->blockSize;
    if (!GrowScratch(d, 1)) return false;
    uint8_t* scratch = d->scratch.data();
    // A gap before the write is filled with zeros, and each of its blocks is hashed as written,
    // so that the file reads back.
    static const uint8_t kZeros[4096] = {};
    // Kept because the gap loop advances bytesWritten, while ReadBack must stop where the
    // previously hashed bytes ended.
    const uint64_t oldWritten = d->bytesWritten;
    while (d->bytesWritten < r) {
        // With 100 bytes written and a write at 10000, the gap goes out as 4096, 4096 and 1708
        // zeros.
        const uint32_t count = uint32_t(std::min<uint64_t>(r - d->bytesWritten, sizeof kZeros));
        if (!WriteThrough(d->stream, kZeros, d->bytesWritten, count)) return false;
        d->bytesWritten += count;
    }
    const uint32_t first = uint32_t(r / b);
    // Starts at the block holding the old end, whose digest changes as zeros extend it, and stops
    // before the block where the new data begins. In the same example blocks 0 and 1 are rehashed
    // here at full length, and block 2 is left to the next loop.
    for (uint32_t i = uint32_t(oldWritten / b); i < first; ++i) {
        // The bytes written before this call are checked against their hash, the zeros follow.
        if (!ReadBack(d, i, oldWritten, scratch)) return false;
        HashInto(d, i, scratch, uint32_t(std::min<uint64_t>(uint64_t(i) * b + b, r) - uint64_t(i) * b));
    }
    const uint32_t last = uint32_t((r + n - 1) / b);
    for (uint32_t i = first; i <= last; ++i) {
        const uint64_t start = uint64_t(i) * b;
        const uint64_t end = start + b;
        const uint64_t from = std::max<uint64_t>(start, r);
        const uint64_t to = std::min<uint64_t>(end, r + n);
        // A fully overwritten block is hashed straight from the caller's data; none of its old
        // content matters.
        if (from == start && to == end) {
            HashInto(d, i, data + (start - r), b);
            continue;
        }
        if (!ReadBack(d, i, oldWritten, scratch)) return false;
        std::memcpy(scratch + (from - start), data + (from - r), size_t(to - from));
        // The digest must cover everything the block holds, not just up to the end of this write.
        // Writing 30 bytes at 50 over 100 existing ones hashes 100 bytes, not 80. After a gap,
        // bytesWritten equals r, so the zeros are included too.
        const uint64_t oldEnd = std::min<uint64_t>(std::max<uint64_t>(d->bytesWritten, start), end);
        HashInto(d, i, scratch, uint32_t(std::max(oldEnd, to) - start));
    }
    if (!WriteThrough(d->stream, data, r, n)) return false;
    d->bytesWritten = std::max<uint64_t>(d->bytesWritten, r + n);
    return true;
}

// ---- the layer ----

bool VerifyOpen(IOLayer*, IORequest* request) {
    IOStream* s = request->stream;
    const IOStream* wrapped = reinterpret_cast<const IOStream*>(request->blockEntry);
    if (request->count == 0) return false;
    MD5VerifyData* d = new (std::nothrow) MD5VerifyData();
    if (!d) return false;
    d->blockSize = request->count;
    d->stream = s;
    d->writeMode = (request->openFlags & IO_OPEN_WRITE) != 0;
    // blockSize must be set before this call, which derives the block count from it.
    if (wrapped) d->SetDataSize(wrapped->entry.storedSize ? wrapped->entry.storedSize : wrapped->entry.fileSize);
    // All-zero entries mark blocks that have not been hashed yet; ValidateBlock relies on this in
    // write mode.
    if (d->writeMode) d->table.assign(16ull * d->blockCount, 0);
    s->md5VerifyState = d;
    return true;
}

bool VerifyClose(IOLayer*, IORequest* request) {
    IOStream* s = request->stream;
    MD5VerifyData* d = Data(s);
    bool ok = true;
    // The table has to go out before the handler is deleted, since the write callback goes through
    // it. Its length follows the bytes actually written: 10050 bytes in blocks of 4096 give 3
    // entries, 48 bytes, stored at offset 10050.
    if (d && d->writeMode && !d->table.empty() && d->bytesWritten) {
        const uint64_t blocks = (d->bytesWritten + d->blockSize - 1) / d->blockSize;
        ok = WriteThrough(s, d->table.data(), d->bytesWritten, uint32_t(16 * blocks));
    }
    delete d;
    s->md5VerifyState = nullptr;
    delete s->handler;
    s->handler = nullptr;
    delete s->errorHandler;
    s->errorHandler = nullptr;
    // Gives back the reference InsertMD5Verify took. The fields are tested or deleted as they are,
    // so a stream whose setup stopped halfway can be closed as well.
    if (s->archive) System_ZFile::ReleaseArchive(s->archive);
    s->archive = nullptr;
    return ok;
}

bool VerifyRead(IOLayer* layer, IORequest* request) {
    MD5VerifyData* d = Data(request->stream);
    // Requests with the lowest flag bit set pass on without any MD5 check, as do those on a stream
    // without verify data.
    if (!d || (request->openFlags & 1)) return Forward(layer, request);
    if (request->count == 0) return true;
    // An offset before the data would wrap around in the subtraction below.
    if (request->offset < d->filePosition) {
        FailRead(MD5_REQUEST_WHOLE, 0);
        return false;
    }
    return VerifiedRead(d, static_cast<uint8_t*>(request->buffer), request->offset - d->filePosition, request->count);
}

bool VerifyWrite(IOLayer* layer, IORequest* request) {
    MD5VerifyData* d = Data(request->stream);
    if (!d) return Forward(layer, request);
    if (request->offset < d->filePosition) return false;
    return HashedWrite(d, static_cast<const uint8_t*>(request->buffer), request->offset - d->filePosition,
                       request->count);
}

// Widens a span to the whole blocks a verified read of it needs, ending with the data. With 9192
// bytes in blocks of 4096, 10 bytes at 8193 become 1000 bytes at 8192.
bool VerifySpan(IOLayer*, IORequest* request) {
    MD5VerifyData* d = Data(request->stream);
    if (!d || d->blockSize == 0) return false;
    const uint64_t b = d->blockSize;
    const uint64_t r = request->offset >= d->filePosition ? request->offset - d->filePosition : 0;
    const uint64_t start = r / b * b;
    // Taking the larger of dataSize and start keeps end from falling below start, so a span beyond
    // the data gets a count of zero.
    const uint64_t end = std::min<uint64_t>((r + request->count + b - 1) / b * b, std::max(d->dataSize, start));
    request->offset = d->filePosition + start;
    request->count = uint32_t(std::min<uint64_t>(end - start, 0xFFFFFFFFu));
    return true;
}

// The entries are positional, so their order must follow the function members of IOLayer.
const IOLayer kMd5VerifyLayer = {{nullptr, nullptr}, LAYER_MD5VERIFY,
    {VerifyOpen, VerifyClose, VerifyRead, VerifyWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     VerifySpan}};

}  // namespace

const IOLayer* Md5VerifyLayer() { return &kMd5VerifyLayer; }

// Rounds up, so 10050 bytes in blocks of 4096 make 3 blocks. The table and scratch are not resized
// here; callers do that afterwards.
void MD5VerifyData::SetDataSize(uint64_t size) {
    dataSize = size;
    blockCount = blockSize ? uint32_t((size + blockSize - 1) / blockSize) : 0;
}

uint32_t MD5VerifyData::ScratchBlock() const {
    // The minimum of one keeps the scratch from being empty when there is no data. The result
    // changes with dataSize, so the scratch must be checked again after the data grows.
    return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(blockSize, dataSize)));
}

uint32_t MD5VerifyData::BlockLength(uint32_t block) const {
    const uint64_t start = uint64_t(block) * blockSize;
    // A block past the end has length 0. With 9192 bytes in blocks of 4096, block 2 has 1000 bytes
    // and block 3 none.
    return start >= dataSize ? 0 : uint32_t(std::min<uint64_t>(blockSize, dataSize - start));
}

bool MD5VerifyData::ValidateBlock(const uint8_t* data, uint32_t block, uint32_t length, bool* repaired) {
    *repaired = false;
    if (16ull * block + 16 > table.size()) return false;
    const uint8_t* entry = &table[16ull * block];
    static const uint8_t kNever[16] = {};
    // Applies to writing only; in a table loaded for reading, an all-zero entry is compared like
    // any other.
    if (writeMode && std::memcmp(entry, kNever, 16) == 0) return true;  // never hashed
    uint8_t md5[16];
    Velmora::Hash::MD5(md5, data, length);
    if (std::memcmp(md5, entry, 16) == 0) return true;
    // Without an error handler the loop does not run and a mismatch fails at once.
    for (uint32_t attempt = 1; stream->errorHandler && attempt <= kValidateAttempts; ++attempt) {
        bool match = false;
        if (stream->errorHandler->HandleMD5BlockError(stream, data, dataSize, block, blockSize, length, entry)) {
            // The handler's word is not enough: the block is hashed again and compared with the
            // entry, either of which the handler may have changed.
            Velmora::Hash::MD5(md5, data, length);
            match = std::memcmp(md5, entry, 16) == 0;
        }
        // Recorded for a successful attempt too, with a final 1, so a repaired block still leaves
        // a trace.
        System_ZFile::SetArchiveErrorF(kErrorVerify, "%s - ValidateBlock fail %d %d %d %d",
                                       "System_Tarvex::MD5VerifyData::ValidateBlock", int(block), int(length),
                                       int(attempt), int(match));
        if (match) {
            *repaired = true;
            return true;
        }
    }
    return false;
}

bool OpenMD5VerifyStream(IOStream* wrapped, uint32_t pieceSize, uint32_t openFlags, IOStreamRef* out) {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    // VerifyOpen casts this pointer back to a stream, so the two casts must stay in step.
    request.blockEntry = reinterpret_cast<const System_ZFile::BlockEntry*>(wrapped);
    request.count = pieceSize;
    request.openFlags = openFlags;
    return OpenStream(LAYER_MD5VERIFY, &request, out, nullptr);
}

bool InsertMD5Verify(IOStream* s, uint32_t pieceSize, uint32_t openFlags) {
    IOStreamRef verify;
    if (!OpenMD5VerifyStream(s, pieceSize, openFlags, &verify)) return false;
    System_ZFile::ArchiveRecord* archive = s->archive;
    if (!s->handler) {
        s->handler = new (std::nothrow) IOHandler(s, archive ? archive->container : IOStreamRef(), s->entry.position);
        if (!s->handler) return false;
    }
    IOStream* m = verify.Get();
    // Takes the container from the wrapped stream's handler, so this must come before SetRaw
    // replaces it with the verifying stream; otherwise the verifying stream would read from
    // itself.
    m->handler = new (std::nothrow) IOHandler(m, s->handler->Raw(), s->entry.position);
    if (ZFileGetGlobalOptions()->noRepair) {
        m->errorHandler = new (std::nothrow) Velmora::Tarvex::TvxErrorHandler();
    } else {
        m->errorHandler = new (std::nothrow) Velmora::Tarvex::TvxRepairOnDemandErrorHandler();
    }
    if (!m->handler || !m->errorHandler) return false;  // the verify stream's Close frees them
    // These callbacks lead to the verifying stream's own handler and thus to the container, not
    // back into the checking layer.
    m->readCallback = HandlerRead;
    m->writeCallback = HandlerWrite;
    if (archive) {
        // This stream holds its own archive reference, which VerifyClose releases.
        System_ZFile::AddArchiveRef(archive);
        m->archive = archive;
    }
    m->name = s->name;  // the wrapped stream's, which outlives this one
    if (!m->file) m->file = s->file;
    // Set here because VerifyOpen leaves it at 0. Incoming offsets are container positions, and
    // this is what gets subtracted from them.
    Data(m)->filePosition = s->entry.position;
    // Done last, once nothing can fail any more; from here on the wrapped file's raw reads are
    // verified.
    s->handler->SetRaw(std::move(verify));
    return true;
}

MD5VerifyData* GetMD5VerifyData(const IOStreamRef& stream) { return stream ? Data(stream.Get()) : nullptr; }

// Changes only the value subtracted from request offsets; the position given to the stream's
// handler stays as it was.
void SetMD5VerifyBasePosition(const IOStreamRef& stream, uint64_t position) {
    if (MD5VerifyData* d = GetMD5VerifyData(stream)) d->filePosition = position;
}

}  // namespace System_Tarvex
