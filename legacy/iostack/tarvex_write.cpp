// The writing handlers. A sectored file is laid out as the reader expects it: the sector offset
// table (one more entry than boundaries, for the checksum table), the sectors each compressed on
// its own, then the checksum table; a file of one sector is a single compressed unit.
#include "legacy/iostack/tarvex_write.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/md5.h"
#include "legacy/archive/archive_format.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_write.h"
#include "legacy/archive/little_endian.h"
#include "legacy/compression/compression.h"
#include "legacy/iostack/io_layers.h"

namespace System_Tarvex {

namespace {

// Marks a file stored as one unit, without a sector offset table.
constexpr uint32_t kSingleUnit = 0x01000000u;
constexpr uint32_t kSectorChecksums = 0x04000000u;
// Room beyond the input size that CompressSector tells the compressor it has, so each output
// buffer passed to it must be at least this much larger than its input.
constexpr uint32_t kCompressionMargin = 64;
constexpr uint32_t kPatchFileBit = 0x100000u;

// Copies the stream's own block entry over the archive's record of it. Handlers change only the
// stream's copy, so they must call this after a change for the archive to see it; without an
// archive or with an index past the table it does nothing.
void StoreBack(IOStream* stream) {
    System_ZFile::ArchiveRecord* archive = stream->archive;
    if (archive && stream->blockIndex < archive->blockEntries.size()) {
        archive->blockEntries[stream->blockIndex] = stream->entry;
    }
}

}  // namespace

// Compresses one sector with the archive's methods, or with zlib when the archive lists none. The
// out buffer must hold size + 64 bytes. On failure storedSize and needsChecksum are left as they
// were.
bool CompressSector(const System_ZFile::ArchiveRecord* archive, const uint8_t* data, uint32_t size, uint8_t* out,
                    uint32_t* storedSize, bool* needsChecksum) {
    static const uint16_t kZlib = System_ZComp::MakeMethod(System_ZComp::TYPE_ZLIB);
    const bool none = archive->compressionMethods.empty();
    // Goes in as the capacity of the output and comes back as the number of bytes produced.
    uint32_t n = size + kCompressionMargin;
    uint8_t checksum = 0;
    if (!System_ZComp::Compress(out, &n, &checksum, data, size, none ? 1 : uint32_t(archive->compressionMethods.size()),
                                none ? &kZlib : archive->compressionMethods.data())) {
        return false;
    }
    *storedSize = n;
    *needsChecksum = checksum != 0;
    return true;
}

namespace {

// The checksum table as it is stored: compressed like a sector.
bool PackChecksums(const System_ZFile::ArchiveRecord* archive, const std::vector<uint32_t>& sums,
                   std::vector<uint8_t>* out) {
    std::vector<uint8_t> plain(4 * sums.size());
    for (size_t i = 0; i < sums.size(); ++i) System_ZFile::LittleEndian::Put32(&plain[4 * i], sums[i]);
    out->resize(plain.size() + kCompressionMargin);
    uint32_t stored = 0;
    bool needsChecksum = false;
    // The checksum wish is ignored here: the checksum table has no checksum of its own.
    if (!CompressSector(archive, plain.data(), uint32_t(plain.size()), out->data(), &stored, &needsChecksum)) return false;
    out->resize(stored);
    return true;
}

}  // namespace

// Reads the stored bytes back from the container, hashes them piece by piece and writes the
// 16-byte digests directly behind them. All stored bytes must therefore be written before the
// call. With 10000 stored bytes and pieces of 4096 there are three digests, the last over 1808
// bytes, 48 bytes in all.
bool AppendMD5Pieces(const IOStreamRef& raw, uint64_t base, uint64_t storedSize, uint32_t pieceSize) {
    if (pieceSize == 0 || storedSize == 0) return true;
    // A piece larger than the stored data covers that data alone.
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(pieceSize, storedSize)));
    std::vector<uint8_t> table;
    table.reserve(size_t((storedSize - 1) / pieceSize + 1) * 16);
    for (uint64_t at = 0; at < storedSize; at += pieceSize) {
        const uint32_t n = uint32_t(std::min<uint64_t>(pieceSize, storedSize - at));
        uint32_t got = 0;
        if (!StreamRead(raw, piece.data(), base + at, n, &got) || got != n) return false;
        uint8_t md5[16];
        Velmora::Hash::MD5(md5, piece.data(), n);
        table.insert(table.end(), md5, md5 + 16);
    }
    return StreamWrite(raw, table.data(), base + storedSize, uint32_t(table.size()));
}

namespace {

// A stream without an archive gives 0, which AppendMD5Pieces takes as no pieces wanted.
uint32_t PieceSize(const IOStream* stream) { return stream->archive ? stream->archive->header.md5PieceSize : 0; }

}  // namespace

// ---- TarvexReadWriteHandler ----

void TarvexReadWriteHandler::StoreEntry() { StoreBack(stream_); }

// Takes the bytes strictly in order: each write must start where the last one ended and stay
// within the larger of the two sizes in the entry. The first write settles where the file lies.
bool TarvexReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    System_ZFile::BlockEntry& e = stream_->entry;
    if (offset != written_ || offset + count > std::max(e.storedSize, e.fileSize) || !stream_->archive) return false;
    if (!placed_) {
        regionSize_ = e.storedSize ? e.storedSize : e.fileSize;
        // A position of all ones means that the file has no place yet; any other position is kept.
        if (e.position == ~uint64_t(0)) e.position = System_ZFile::AllocateSpace(stream_->archive, regionSize_, true, false);
        baseOffset_ = e.position;
        placed_ = true;
        StoreEntry();
    }
    if (count && !StreamWrite(raw_, buffer, baseOffset_ + offset, count)) return false;
    written_ += count;
    // The entry counts as existing only once the last announced byte is written.
    if (written_ == e.fileSize) {
        e.flags |= System_ZFile::BLOCK_EXISTS;
        StoreEntry();
    }
    return true;
}

// Trims the region to what was written and takes that as both sizes. The bound in WriteData then
// equals the write position, so no further bytes are accepted after a flush.
bool TarvexReadWriteHandler::Flush() {
    if (!placed_) return true;
    System_ZFile::BlockEntry& e = stream_->entry;
    System_ZFile::ResizeRegion(stream_->archive, e.position, regionSize_, written_, false);
    regionSize_ = written_;
    e.storedSize = e.fileSize = written_;
    StoreEntry();
    return AppendMD5Pieces(raw_, baseOffset_, written_, PieceSize(stream_));
}

// ---- SectorReadWriteHandler ----

SectorReadWriteHandler::SectorReadWriteHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset,
                                               uint32_t sectorSize)
    : SectorReadHandler(stream, std::move(raw), baseOffset, sectorSize), writeSectorSize_(sectorSize ? sectorSize : 512) {}

SectorReadWriteHandler::~SectorReadWriteHandler() {
    // A file dropped before it was finished still gives the space lock back.
    if (begun_ && !finished_) Finish();
}

void SectorReadWriteHandler::StoreEntry() { StoreBack(stream_); }

bool SectorReadWriteHandler::RawWrite(uint64_t offset, const void* data, uint32_t size) {
    return size == 0 || StreamWrite(raw_, data, baseOffset_ + offset, size);
}

// Claims the end of the archive for this file and decides its layout. On success it returns with
// the space lock still held until Finish ends the append, so Finish must run on the same thread,
// as a critical section belongs to the thread that entered it.
bool SectorReadWriteHandler::Begin() {
    System_ZFile::ArchiveRecord* archive = stream_->archive;
    EnterCriticalSection(&archive->spaceLock);
    // A critical section lets its owner enter again, so the lock alone would not stop one thread
    // from starting a second file while the first is unfinished; this flag does.
    if (archive->appending) {
        LeaveCriticalSection(&archive->spaceLock);
        return false;
    }
    archive->appending = 1;
    begun_ = true;
    System_ZFile::BlockEntry& e = stream_->entry;
    // A reserved head lies between the old end of data and the file's position.
    e.position = archive->endOfData + head_;
    baseOffset_ = e.position;
    const uint64_t ss = writeSectorSize_;
    const uint64_t count = e.fileSize == 0 ? 1 : (e.fileSize - 1) / ss + 1;
    // The upper bound keeps the first offset within 32 bits: 0x3FFFFFF0 * 4 + 8 is 0xFFFFFFC8. An
    // empty file counts as one sector and is a single unit.
    single_ = count < 2 || count > 0x3FFFFFF0ull;
    if (single_) {
        e.flags = (e.flags | kSingleUnit) & ~kSectorChecksums;
        count_ = 1;
        storedEnd_ = 0;
    } else {
        count_ = uint32_t(count);
        // For 10000 bytes in sectors of 4096 there are 3 sectors and 5 entries, so the first
        // sector starts at 3 * 4 + 8 = 20. That room is only skipped now, since the offsets are
        // not known until the sectors are compressed.
        table_.assign(count_ + 2, 0);
        table_[0] = count_ * 4 + 8;
        storedEnd_ = table_[0];
    }
    StoreEntry();
    return true;
}

// Compresses the full sectors waiting in pending_ and writes them in one go; final also takes a
// last short one. A remainder must otherwise wait, because only the last sector of a file may be
// short.
bool SectorReadWriteHandler::EmitSectors(bool final) {
    const uint32_t ss = writeSectorSize_;
    size_t used = 0;
    std::vector<uint8_t> out;
    std::vector<uint8_t> sector(ss + kCompressionMargin);
    while (pending_.size() - used >= ss || (final && used < pending_.size())) {
        const uint32_t n = uint32_t(std::min<size_t>(ss, pending_.size() - used));
        uint32_t size = 0;
        bool needsChecksum = false;
        if (!CompressSector(stream_->archive, pending_.data() + used, n, sector.data(), &size, &needsChecksum)) return false;
        if (!single_) {
            if (needsChecksum) {
                // The list is made when the first sector asks for a checksum. Sectors that do not
                // ask keep 0, and if none asks the file gets no checksum table.
                if (sums_.empty()) sums_.assign(count_, 0);
                sums_[nextSector_] = SectorChecksum(sector.data(), size);
            }
            // The end of this sector is the start of the next. Bytes collected in out are not yet
            // counted in storedEnd_, so both are added: a first sector of 1000 bytes behind a
            // table of 20 gives 1020.
            table_[nextSector_ + 1] = uint32_t(storedEnd_ + out.size() + size);
        }
        out.insert(out.end(), sector.begin(), sector.begin() + size);
        ++nextSector_;
        used += n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(used));
    if (!RawWrite(storedEnd_, out.data(), uint32_t(out.size()))) return false;
    storedEnd_ += out.size();
    return true;
}

// Accepts bytes only in order and only up to the announced file size, and copies them, so the
// caller's buffer is free on return. With sectors of 4096, a write of 5000 bytes stores one sector
// and leaves 904 waiting.
bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    if (finished_ || !stream_->archive || offset != written_ || offset + count > stream_->entry.fileSize) return false;
    if (!begun_ && !Begin()) return false;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    pending_.insert(pending_.end(), data, data + count);
    written_ += count;
    if (single_) return true;  // one unit, compressed when the file is finished
    if (!EmitSectors(false)) {
        // Remembered so that Finish drops the file even if later calls would succeed.
        ok_ = false;
        return false;
    }
    return true;
}

// Completes the file in a fixed order: last sector, checksum table, offset table, MD5 pieces, then
// the entry and the end of the append. The append is ended on failure too, or the archive would
// stay closed to other new files.
bool SectorReadWriteHandler::Finish() {
    finished_ = true;
    System_ZFile::ArchiveRecord* archive = stream_->archive;
    System_ZFile::BlockEntry& e = stream_->entry;
    bool ok = ok_ && written_ == e.fileSize;
    if (ok) ok = EmitSectors(true);
    if (ok && !single_) {
        // Equal last entries mean an empty checksum table; they move apart only if one is written.
        table_[count_ + 1] = table_[count_];
        if (!sums_.empty()) {
            std::vector<uint8_t> packed;
            ok = PackChecksums(archive, sums_, &packed) && RawWrite(storedEnd_, packed.data(), uint32_t(packed.size()));
            storedEnd_ += packed.size();
            table_[count_ + 1] = uint32_t(storedEnd_);
        }
        if (ok) {
            std::vector<uint8_t> bytes(table_.size() * 4);
            for (size_t i = 0; i < table_.size(); ++i) System_ZFile::LittleEndian::Put32(&bytes[4 * i], table_[i]);
            // Goes into the room Begin left at the start of the file.
            ok = RawWrite(0, bytes.data(), uint32_t(bytes.size()));
        }
    }
    // With a reserved head no pieces are added here: they would cover only the bytes behind the
    // head.
    if (ok && head_ == 0) ok = AppendMD5Pieces(raw_, baseOffset_, storedEnd_, PieceSize(stream_));
    // A file that did not get all its bytes is dropped: the end of data stays where it was, so
    // what it wrote is overwritten by the next file, and the close drops its entry and name.
    e.storedSize = ok ? storedEnd_ : 0;
    if (ok) e.flags |= System_ZFile::BLOCK_EXISTS;
    StoreEntry();
    archive->appending = 0;
    // The head is part of the space taken, since the position was set behind it; a dropped file
    // takes none.
    System_ZFile::FinishAppend(archive, ok ? e.storedSize + head_ : 0, e.fileSize);
    return ok;
}

// Refused after Begin, which has already fixed the position using the head's size.
bool SectorReadWriteHandler::ReserveHead(uint32_t bytes) {
    if (begun_) return false;
    head_ = bytes;
    return true;
}

// Finishes the file once; later calls only repeat the result. A file that got no write is begun
// here, so an empty file is still stored, while one that announced bytes fails.
bool SectorReadWriteHandler::Flush() {
    if (finished_) return ok_;
    if (!stream_->archive) return false;
    if (!begun_ && !Begin()) return false;
    ok_ = Finish();
    return ok_;
}

// ---- in place ----

bool TarvexInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    System_ZFile::BlockEntry& e = stream_->entry;
    if (done_ || offset != 0 || count > e.fileSize || !stream_->archive) return false;
    // Set before the work, so the single allowed write is used up even when it fails.
    done_ = true;
    const uint64_t old = e.storedSize;
    if (e.position == ~uint64_t(0)) {
        e.position = System_ZFile::AllocateSpace(stream_->archive, count, true, false);
    } else {
        System_ZFile::ResizeRegion(stream_->archive, e.position, old, count, false);
    }
    baseOffset_ = e.position;
    if (count && !StreamWrite(raw_, buffer, baseOffset_, count)) return false;
    e.fileSize = e.storedSize = count;
    e.flags |= System_ZFile::BLOCK_EXISTS;
    StoreEntry();
    return AppendMD5Pieces(raw_, baseOffset_, count, PieceSize(stream_));
}

// Replaces the whole content in one call. The new form is built in memory and must fit into the
// old stored size, so a failure before the raw write leaves the stored bytes as they were.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    System_ZFile::BlockEntry& e = stream_->entry;
    if (begun_ || offset != 0 || count > e.fileSize || !stream_->archive || e.position == ~uint64_t(0)) return false;
    begun_ = true;
    ok_ = false;
    const uint32_t ss = writeSectorSize_;
    const uint64_t sectors = count == 0 ? 1 : (uint64_t(count) - 1) / ss + 1;
    const bool single = sectors < 2;
    const uint32_t n = uint32_t(sectors);
    std::vector<uint32_t> table(single ? 0 : n + 2, 0);
    std::vector<uint32_t> sums;
    // Starts with the room of the offset table, so that out.size() is at each step the offset from
    // the start of the file.
    std::vector<uint8_t> out(single ? 0 : 4 * (size_t(n) + 2));
    std::vector<uint8_t> sector(ss + kCompressionMargin);
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    if (!single) table[0] = n * 4 + 8;
    for (uint32_t i = 0; i < n && count; ++i) {
        const uint32_t at = i * ss;
        const uint32_t size = std::min(ss, count - at);
        uint32_t stored = 0;
        bool needsChecksum = false;
        if (!CompressSector(stream_->archive, data + at, size, sector.data(), &stored, &needsChecksum)) return false;
        if (!single && needsChecksum) {
            if (sums.empty()) sums.assign(n, 0);
            sums[i] = SectorChecksum(sector.data(), stored);
        }
        out.insert(out.end(), sector.begin(), sector.begin() + stored);
        if (!single) table[i + 1] = uint32_t(out.size());
        // Stops at the first sector that no longer fits; the check before the write also covers
        // the checksum table.
        if (out.size() > e.storedSize) return false;
    }
    if (!single) {
        table[n + 1] = table[n];
        if (!sums.empty()) {
            std::vector<uint8_t> packed;
            if (!PackChecksums(stream_->archive, sums, &packed)) return false;
            out.insert(out.end(), packed.begin(), packed.end());
            table[n + 1] = uint32_t(out.size());
        }
        for (size_t i = 0; i < table.size(); ++i) System_ZFile::LittleEndian::Put32(&out[4 * i], table[i]);
    }
    if (out.size() > e.storedSize || !RawWrite(0, out.data(), uint32_t(out.size()))) return false;
    // Rewritten sectors are plain typed sectors: neither encrypted nor in the DCL form.
    e.flags &= ~(0xFF00u | 0xF0000u | kSingleUnit | kSectorChecksums);
    // Each file of several sectors gets the checksum flag, even if no sector asked for one,
    // because its offset table has the extra entry.
    e.flags |= 0x200u | System_ZFile::BLOCK_EXISTS | (single ? kSingleUnit : kSectorChecksums);
    e.fileSize = count;
    e.storedSize = out.size();
    StoreEntry();
    ok_ = AppendMD5Pieces(raw_, baseOffset_, out.size(), PieceSize(stream_));
    return ok_;
}

// The new handler belongs to the caller and is null when memory runs out. The base may still be
// the all-ones position; handlers that place the file set the real base at that time. Sectored
// files need an archive, which gives the sector size.
IOHandler* CreateWriteHandler(IOStream* stream, IOStreamRef raw, bool sectored, bool inPlace) {
    System_ZFile::ArchiveRecord* archive = stream->archive;
    const uint64_t base = stream->entry.position;
    if (inPlace) {
        if (sectored) return new (std::nothrow) SectorInPlaceReadWriteHandler(stream, std::move(raw), base, archive->sectorSize);
        return new (std::nothrow) TarvexInPlaceReadWriteHandler(stream, std::move(raw), base);
    }
    if (sectored) return new (std::nothrow) SectorReadWriteHandler(stream, std::move(raw), base, archive->sectorSize);
    return new (std::nothrow) TarvexReadWriteHandler(stream, std::move(raw), base);
}

// Chooses the layers for a new file and opens the stream through them. Checksums are left out of
// raw opens, and the write flag is added whatever the caller passed.
bool CreateArchivedFile(const char* name, System_ZFile::ArchiveRecord* archive, const System_ZFile::BlockEntry& entry,
                        uint32_t blockIndex, uint32_t flags, IOStreamRef* out) {
    uint32_t mask = LAYER_TARVEX_READ;
    if ((archive->newFileAttributeKinds & (System_ZFile::ATTRIBUTE_CRC32 | System_ZFile::ATTRIBUTE_MD5)) &&
        !(flags & IO_OPEN_RAW)) {
        mask |= LAYER_CHECKSUM;
    }
    if (flags & IO_OPEN_LOCKING) mask |= LAYER_LOCKING;
    // A file created as a patch is written through the delta layer, which adds its header.
    if (entry.flags & kPatchFileBit) mask |= LAYER_DELTA;
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.name = name;
    request.openFlags = flags | IO_OPEN_WRITE;
    request.blockEntry = &entry;
    request.extraWord = blockIndex;
    // The 64-bit archive handle travels as two 32-bit halves, the low one first.
    request.word1 = uint32_t(archive->handle);
    request.word2 = uint32_t(archive->handle >> 32);
    return OpenStream(mask, &request, out, archive);
}

}  // namespace System_Tarvex
