// The tarvex_read layer and the read side of the file handlers. A sectored file's stored bytes
// begin with the sector offset table (one u32 per sector boundary, plus one when a checksum table
// follows the last sector); each sector is decrypted, checked and decoded on its own.
//
// A sector table from a crafted archive is outside input: besides rising offsets inside the
// stored size, no sector may be stored in more bytes than it holds, and raw sectors are read into
// a buffer of the handler's own, never into the caller's, so no decoder reads what it wrote.
#include "legacy/iostack/tarvex_read.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/archive_write.h"
#include "legacy/archive/error_handler.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/compression/compression.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/md5verify_layer.h"
#include "legacy/iostack/tarvex_write.h"
#include "legacy/streaming/locality.h"
#include "legacy/tarvex_api.h"

namespace System_Tarvex {

namespace {

constexpr uint32_t kErrorRange = 87;
constexpr uint32_t kErrorRead = 104;
constexpr uint32_t kErrorDecode = 1006;

// Block flags of a stored file.
constexpr uint32_t kCompressedBits = 0xFF00;
// The compression field must equal this value exactly to select System_ZComp::Decompress; other
// non-zero values of the field go to DclDecompress.
constexpr uint32_t kCompressSectorTyped = 0x200;
// This mask takes in kKeyAdjusted, so an entry with only that bit set also counts as encrypted.
constexpr uint32_t kEncryptedBits = 0xF0000;
constexpr uint32_t kKeyAdjusted = 0x20000;
// The whole file is stored as one sector with no offset table in front of it.
constexpr uint32_t kSingleUnit = 0x01000000;
// Any of these bits makes OpenArchivedFile add the metadata layer and leave the MD5 piece check
// for later.
constexpr uint32_t kPatchBits = 0xF00000;

void Fail(uint32_t code, const char* message) { System_ZFile::SetArchiveError(code, message); }

// A stream without an archive counts as not streamed, so callers that treat the two cases
// differently test the archive first.
bool ContainerStreamed(const IOStream* stream) {
    return stream->archive &&
           Velmora::Streaming::IsStreamed(StreamOsFile(stream->archive->container));
}

}  // namespace

// Zero in a checksum table means that no checksum was kept for the sector, so a computed zero is
// moved to 0xFFFFFFFF. With the start value 0, a sector of nothing but zero bytes sums to 0 and
// would otherwise look unchecked.
uint32_t SectorChecksum(const uint8_t* data, uint32_t size) {
    const uint32_t v = uint32_t(adler32(0, data, size));
    return v ? v : 0xFFFFFFFFu;
}

// The key hangs on the file name without its path. With kKeyAdjusted it also hangs on where the
// file lies and how large it is: a hash of 0x1000, position 0x200 and size 0x30 give 0x1200 ^ 0x30
// = 0x1230. Such a file can't be moved or resized without encrypting it again. Position and size
// enter with their low 32 bits only.
uint32_t ComputeFileKey(const char* name, uint64_t position, uint64_t fileSize, uint32_t flags) {
    uint32_t key = System_ZFile::HashString(Velmora::Path::GetFileName(name), System_ZFile::HASH_FILE_KEY);
    if (flags & kKeyAdjusted) key = (key + uint32_t(position)) ^ uint32_t(fileSize);
    return key;
}

// ---- IOHandler ----

IOHandler::IOHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset)
    : stream_(stream), raw_(std::move(raw)), baseOffset_(baseOffset) {}

// Cuts a count to what is left behind the offset: 100 bytes at 950 of 1000 become 50. The early
// return for an offset at or past the end also keeps the subtraction from wrapping.
uint32_t IOHandler::Clamp(uint32_t count, uint64_t size, uint64_t offset) {
    if (offset >= size) return 0;
    return uint32_t(std::min<uint64_t>(count, size - offset));
}

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
    return PerformRead(buffer, offset, *count);
}

bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool) {
    const uint64_t size = stream_->entry.fileSize;
    if (*offset >= size) {
        *offset = size;
        *count = 0;
    } else {
        *count = Clamp(*count, size, *offset);
    }
    return true;
}

// Offsets given to the handler count from the start of the file's stored data; baseOffset_ turns
// them into offsets in the raw stream, here as in PerformRead.
bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
    return StreamWrite(raw_, buffer, baseOffset_ + offset, count);
}

uint32_t IOHandler::ClampReadCount(uint32_t count, uint64_t offset) {
    return Clamp(count, stream_->entry.fileSize, offset);
}

// A short read is a failure here, so callers must clamp the count before they ask.
bool IOHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
    uint32_t got = 0;
    return StreamRead(raw_, buffer, baseOffset_ + offset, count, &got) && got == count;
}

// ---- TarvexReadHandler ----

bool TarvexReadHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
    return IOHandler::PerformRead(buffer, offset, count);
}

// This handler hands out the stored bytes as they are, also for a compressed file opened raw, so
// the limit is the stored size and not the unpacked one.
uint32_t TarvexReadHandler::ClampReadCount(uint32_t count, uint64_t offset) {
    return Clamp(count, stream_->entry.storedSize, offset);
}

// The read error is recorded before any repair is tried. Only a file in an archive whose container
// is not streamed goes on to the error handler, and a true result from it counts as a finished
// read.
bool TarvexReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
    if (PerformRead(buffer, offset, *count)) return true;
    char message[1024];
    Velmora::String::Format(message, sizeof message, "%s - PerformRead error %lld %d",
                            "System_Tarvex::TarvexReadHandler::ReadData", static_cast<long long>(offset),
                            static_cast<int>(*count));
    Fail(kErrorRead, message);
    if (!stream_->archive || ContainerStreamed(stream_)) return false;
    return stream_->errorHandler &&
           stream_->errorHandler->HandleNonStreamableFileError(stream_, buffer, offset, *count);
}

// ---- SectorReadHandler ----

namespace {

// These plain functions fit the stream's callback slots. Swapping the slot lets a sectored file
// run its table setup on the first read and skip it on later ones.
bool CallReadData(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count) {
    return stream->handler->ReadData(buffer, offset, count);
}
bool CallInitializeAndRead(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count) {
    return stream->handler->InitializeAndRead(buffer, offset, count);
}
bool CallWriteData(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count) {
    return stream->handler->WriteData(buffer, offset, *count);
}

}  // namespace

// A sector size of 0 becomes 512, since the size is a divisor throughout. The stream's entry and
// name must be filled in before construction, because the decoder choice and the file key are
// taken from them here.
SectorReadHandler::SectorReadHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset, uint32_t sectorSize)
    : TarvexReadHandler(stream, std::move(raw), baseOffset), sectorSize_(sectorSize ? sectorSize : 512) {
    InitializeCriticalSection(&initLock_);
    const System_ZFile::BlockEntry& e = stream->entry;
    // Flags 0x100 or 0x300 in the compression field give true, 0x200 gives false.
    implode_ = (e.flags & kCompressedBits) != kCompressSectorTyped && (e.flags & kCompressedBits) != 0;
    encrypted_ = (e.flags & kEncryptedBits) != 0;
    if (encrypted_) fileKey_ = ComputeFileKey(stream->name, e.position, e.fileSize, e.flags);
    // A single unit needs no table read: its two offsets are 0 and the stored size, and the sector
    // size becomes the file size, so the sector arithmetic below works on it unchanged. An empty
    // file gets sector size 0 this way, which ReadSectors tests before it divides.
    if (e.flags & kSingleUnit) {
        sectorCount_ = 1;
        offsets_ = {0, uint32_t(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu))};
        sectorSize_ = uint32_t(std::min<uint64_t>(e.fileSize, 0xFFFFFFFFu));
        tablesReady_ = true;
    } else {
        // The tables are not read at open; the first read through this callback loads them, and
        // Initialize then puts CallReadData in its place.
        stream->readCallback = CallInitializeAndRead;
    }
}

SectorReadHandler::~SectorReadHandler() { DeleteCriticalSection(&initLock_); }

uint32_t SectorReadHandler::ClampReadCount(uint32_t count, uint64_t offset) {
    return Clamp(count, stream_->entry.fileSize, offset);
}

// All sectors but the last are full. With 10000 bytes in sectors of 4096, sectors 0 and 1 hold
// 4096 and sector 2 holds 10000 - 8192 = 1808. It relies on sectorCount_ being set, and the sector
// must lie inside the file.
uint32_t SectorReadHandler::LogicalSize(uint32_t sector) const {
    if (sector + 1 < sectorCount_) return sectorSize_;
    return uint32_t(stream_->entry.fileSize - uint64_t(sector) * sectorSize_);
}

void SectorReadHandler::DescribeEntry(char* out, size_t size) const {
    const System_ZFile::BlockEntry& e = stream_->entry;
    Velmora::String::Format(out, size, "%lld %llu %llu %u %d", static_cast<long long>(e.position),
                            static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize),
                            e.flags, static_cast<int>(e.deltaFlag));
}

// Loads the offset and checksum tables once. A streaming caller gets false at once when the
// table's bytes, or the MD5 pieces that cover them, are not local yet; it can ask again later,
// since nothing has been changed. A non-streaming caller goes straight to the reads.
bool SectorReadHandler::Initialize(bool streaming) {
    if (tablesReady_) return true;
    if (streaming && stream_->archive) {
        System_ZFile::ArchiveRecord* archive = stream_->archive;
        // An empty file still counts one sector. For 10000 bytes in sectors of 4096 this is 9999 /
        // 4096 + 1 = 3, and the table is taken at its longest, (3 + 2) * 4 = 20 bytes, as whether
        // a checksum entry exists is not known before it is read.
        const uint64_t count = stream_->entry.fileSize == 0 ? 1 : (stream_->entry.fileSize - 1) / sectorSize_ + 1;
        const uint64_t tableBytes = (count + 2) * 4;
        // The slice of the file's MD5 piece table, behind its stored bytes, that covers the table.
        const uint64_t md5At = baseOffset_ + stream_->entry.storedSize + System_ZFile::MD5PieceTableOffset(archive, 0);
        const uint64_t md5Size = System_ZFile::MD5PieceTableSize(archive, int64_t(tableBytes));
        Velmora::File::StreamRecord* file = StreamOsFile(archive->container);
        if (Velmora::Streaming::IsRangeLocal(file, archive->archiveOffset + baseOffset_, tableBytes) != 1 ||
            (md5Size && Velmora::Streaming::IsRangeLocal(file, archive->archiveOffset + md5At, md5Size) != 1)) {
            return false;
        }
    }
    EnterCriticalSection(&initLock_);
    // Tested again under the lock, as another thread may have loaded the tables while this one
    // waited.
    bool ok = tablesReady_;
    if (!ok) {
        ok = InitializeSectorTable(streaming) && InitializeChecksumTable();
        if (ok) {
            // Set only after both tables have loaded, so a failed attempt leaves the flag clear
            // and the next read starts over.
            tablesReady_ = true;
            stream_->readCallback = CallReadData;
        }
    }
    LeaveCriticalSection(&initLock_);
    return ok;
}

// Reads, decrypts and validates the offsets. Once it returns true, the sector code relies on
// rising offsets inside the stored bytes and on no sector being larger stored than unpacked, and
// indexes and subtracts without testing again.
bool SectorReadHandler::InitializeSectorTable(bool) {
    const System_ZFile::BlockEntry& e = stream_->entry;
    // The count is kept in 64 bits until it has been bounded: at most 0x3FFFFFFD sectors keep
    // (count + 2) * 4 at 0xFFFFFFFC, which still fits 32 bits. The comparison with the stored size
    // stops a huge claimed file size from sizing the table below.
    const uint64_t count64 = e.fileSize == 0 ? 1 : (e.fileSize - 1) / sectorSize_ + 1;
    // Every sector takes at least one stored byte, and the table itself sits in the stored bytes.
    if (count64 > 0x3FFFFFFDull || (count64 + 1) * 4 > e.storedSize) {
        char message[1024];
        Velmora::String::Format(message, sizeof message, "%s - fail to read sector table of size:%u, streaming:%d",
                                "System_Tarvex::SectorReadHandler::InitializeSectorTable",
                                static_cast<unsigned>(std::min<uint64_t>((count64 + 2) * 4, 0xFFFFFFFFu)),
                                ContainerStreamed(stream_) ? 1 : 0);
        Fail(kErrorRead, message);
        return false;
    }
    const uint32_t count = uint32_t(count64);
    const uint32_t tableBytes = (count + 2) * 4;
    offsets_.assign(count + 2, 0);
    // The table's last entry exists only with a checksum table: what lies behind the stored
    // bytes is not read.
    const uint32_t readBytes = uint32_t(std::min<uint64_t>(tableBytes, e.storedSize));
    if (!PerformRead(offsets_.data(), 0, readBytes)) {
        char message[1024];
        Velmora::String::Format(message, sizeof message, "%s - fail to read sector table of size:%u, streaming:%d",
                                "System_Tarvex::SectorReadHandler::InitializeSectorTable", tableBytes,
                                ContainerStreamed(stream_) ? 1 : 0);
        Fail(kErrorRead, message);
        // Only for a streamed container may the error handler step in; when it returns true, the
        // work goes on with what offsets_ then holds, and that content passes the same validation.
        if (!ContainerStreamed(stream_) || !stream_->errorHandler ||
            !stream_->errorHandler->HandleInitSectorTableError(stream_, offsets_.data(), 0, tableBytes)) {
            return false;
        }
    }
    // The table has the key just below the file key, while sector n uses fileKey_ + n, so no two
    // of them share one. Decryption comes before the byte order conversion because it works on the
    // bytes as stored.
    if (encrypted_) System_ZFile::DecryptBlock(offsets_.data(), tableBytes, fileKey_ - 1);
    for (uint32_t& o : offsets_) o = System_ZFile::LittleEndian::Get32(reinterpret_cast<const uint8_t*>(&o));
    // LogicalSize reads sectorCount_ to tell the last sector from the others, so the count must be
    // in place before the loop.
    sectorCount_ = count;
    for (uint32_t i = 1; i <= count; ++i) {
        // The subtraction wraps when the offsets fall, but the first test below catches that case
        // by itself. With sectors of 4096, offsets 20, 1020, 5116 pass as 1000 and 4096 stored
        // bytes; 5117 at the end would make 4097 and fail.
        const uint32_t stored = offsets_[i] - offsets_[i - 1];
        // A sector stored in more bytes than it holds is no sector the writer makes.
        const bool bad = offsets_[i] <= offsets_[i - 1] || offsets_[i] > e.storedSize || stored > LogicalSize(i - 1);
        if (bad) {
            char entry[200];
            DescribeEntry(entry, sizeof entry);
            char message[1024];
            Velmora::String::Format(message, sizeof message, "%s - fail to validate %u %u %u entry: %s",
                                    "System_Tarvex::SectorReadHandler::ValidateSectorTable", i, offsets_[i],
                                    offsets_[i - 1], entry);
            Fail(kErrorRead, message);
            // With no sectors left, ReadAndDecompressData refuses whatever it is asked for.
            sectorCount_ = 0;
            return false;
        }
    }
    return true;
}

// Loads the optional sector checksums. Where the table is absent or empty, or the error handler
// accepts a damaged one, checksums_ stays empty and Transform skips the check.
bool SectorReadHandler::InitializeChecksumTable() {
    const uint32_t count = sectorCount_;
    // The first sector starts right behind the offset table, so its offset shows how many entries
    // there are. Three sectors need 16 bytes without a checksum entry and 20 with it: 20 - 12 - 4
    // = 4 goes on, 16 - 12 - 4 = 0 returns. Signed 64-bit arithmetic keeps a small first offset
    // from wrapping.
    if (int64_t(offsets_[0]) - 4 * int64_t(count) - 4 < 4) return true;  // no checksum table
    const uint32_t position = offsets_[count];
    const uint32_t expected = 4 * count;
    // The extra entry behind the last sector's end is the end of the checksum table, and the loop
    // over the sectors has not checked it. A bad one becomes 0xFFFFFFFF, which is above any
    // possible expected size and so takes the error path below.
    const bool inside = offsets_[count + 1] >= position && offsets_[count + 1] <= stream_->entry.storedSize;
    const uint32_t stored = inside ? offsets_[count + 1] - position : 0xFFFFFFFFu;
    char message[1024];
    if (stored > expected) {
        Velmora::String::Format(message, sizeof message, "%s - fail to validate checksum %u %u",
                                "System_Tarvex::SectorReadHandler::InitializeChecksumTable", stored, expected);
        Fail(kErrorRead, message);
        return stream_->errorHandler && stream_->errorHandler->HandleReadChecksumError(stream_);
    }
    if (stored == 0) return true;
    std::vector<uint32_t> table(count);
    if (!PerformRead(table.data(), position, stored)) {
        Velmora::String::Format(message, sizeof message, "%s - fail to read checksum %u %u",
                                "System_Tarvex::SectorReadHandler::InitializeChecksumTable", position, stored);
        Fail(kErrorRead, message);
        return stream_->errorHandler && stream_->errorHandler->HandleReadChecksumError(stream_);
    }
    uint32_t size = expected;
    // The unpacked table must have exactly one 32-bit value for each sector; a shorter result
    // would leave sectors without their value.
    if (!System_ZComp::Decompress(table.data(), &size, table.data(), stored) || size != expected) {
        Velmora::String::Format(message, sizeof message, "%s - fail to decompress checksum %u",
                                "System_Tarvex::SectorReadHandler::InitializeChecksumTable", stored);
        Fail(kErrorDecode, message);
        return stream_->errorHandler && stream_->errorHandler->HandleReadChecksumError(stream_);
    }
    for (uint32_t& c : table) c = System_ZFile::LittleEndian::Get32(reinterpret_cast<const uint8_t*>(&c));
    // Filled only at the very end, so a table that isn't empty has sectorCount_ entries and
    // Transform can index it by sector.
    checksums_ = std::move(table);
    return true;
}

// Turns one stored sector into its unpacked bytes. The stored buffer is decrypted in place, so it
// has to be read afresh before the same sector can be transformed again.
bool SectorReadHandler::Transform(uint32_t sector, uint8_t* stored, uint32_t storedSize, uint8_t* out,
                                  uint32_t logical) {
    // The cipher works on whole 32-bit words: of 1003 bytes the first 1000 are decrypted and the
    // last 3 are taken as stored.
    if (encrypted_) System_ZFile::DecryptBlock(stored, storedSize & ~3u, fileKey_ + sector);
    // The checksum covers the decrypted but still packed bytes, so the test must stand between the
    // two steps. It also keeps damaged data from reaching the decoder.
    if (!checksums_.empty() && checksums_[sector] != 0 && SectorChecksum(stored, storedSize) != checksums_[sector]) {
        return false;
    }
    // Equal sizes mean that the sector was stored unpacked, so there is nothing to decode.
    if (storedSize == logical) {
        std::memcpy(out, stored, logical);
        return true;
    }
    uint32_t size = logical;
    const bool ok = implode_ ? System_ZComp::DclDecompress(out, &size, stored, storedSize)
                             : System_ZComp::Decompress(out, &size, stored, storedSize);
    // A decoder that stops early also counts as a failure, because the rest of the sector would be
    // left unwritten.
    return ok && size == logical;
}

// Unpacks whole sectors straight into the destination. The offset must be on a sector boundary and
// the count must end on one or at the end of the file: each sector is written at its full logical
// size, whatever the count says. ReadSectors, ReadPartial and LoadCache keep to this.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* destination, uint64_t offset, uint32_t count) {
    if (count == 0) return true;
    const uint32_t first = uint32_t(offset / sectorSize_);
    const uint32_t last = uint32_t((offset + count - 1) / sectorSize_);
    if (last >= sectorCount_) return false;
    // The raw sectors go into the handler's buffer in runs of at most kSectorReadChunk bytes (a
    // sector never stores more than it holds, so a run has room for at least one).
    uint8_t* out = destination;
    uint32_t sector = first;
    while (sector <= last) {
        // The run takes its first sector without a size test, so a single unit larger than the
        // chunk is still read, in one piece.
        uint32_t end = sector + 1;
        while (end <= last && offsets_[end + 1] - offsets_[sector] <= kSectorReadChunk) ++end;
        const uint32_t rawStart = offsets_[sector];
        const uint32_t rawSize = offsets_[end] - rawStart;
        // The buffer only grows and is kept between calls, so later runs seldom allocate.
        if (raw_bytes_.size() < rawSize) raw_bytes_.resize(rawSize);
        if (!PerformRead(raw_bytes_.data(), rawStart, rawSize)) {
            char entry[200];
            DescribeEntry(entry, sizeof entry);
            char message[1024];
            const uint64_t outSize = LogicalSize(last) + uint64_t(last - first) * sectorSize_;
            Velmora::String::Format(message, sizeof message, "%s - PerformRead error %u %u %u %u entry: %s",
                                    "System_Tarvex::SectorReadHandler::ReadAndDecompressData", unsigned(offset),
                                    rawStart, rawSize, unsigned(outSize), entry);
            Fail(kErrorRead, message);
            return false;
        }
        for (uint32_t s = sector; s < end; ++s) {
            const uint32_t stored = offsets_[s + 1] - offsets_[s];
            const uint32_t logical = LogicalSize(s);
            // A sector's place in the buffer is its offset less the run's start, as the buffer
            // begins with the run's first sector.
            if (!Transform(s, raw_bytes_.data() + (offsets_[s] - rawStart), stored, out, logical)) {
                char entry[200];
                DescribeEntry(entry, sizeof entry);
                char message[1024];
                Velmora::String::Format(message, sizeof message, "%s - transform error %u, %u %u entry: %s",
                                        "System_Tarvex::SectorReadHandler::ProcessSectors", s, stored, logical, entry);
                Fail(kErrorDecode, message);
                if (!stream_->errorHandler || !stream_->errorHandler->HandleSectorError(s)) return false;
            }
            // The output moves on by the full logical size even when the error handler has
            // accepted a bad sector, so the sectors behind it land in their proper places.
            out += logical;
        }
        sector = end;
    }
    return true;
}

// Keeps one unpacked sector for reads that need just part of it, so small reads in a row within
// one sector decode it once.
bool SectorReadHandler::LoadCache(uint32_t sector) {
    if (cachedSector_ == int64_t(sector)) return true;
    // The mark is cleared before the buffer is overwritten; a load that fails halfway would
    // otherwise leave broken bytes that pass for the old sector.
    cachedSector_ = -1;
    if (cache_.size() < sectorSize_) cache_.resize(sectorSize_);
    if (!ReadAndDecompressData(cache_.data(), uint64_t(sector) * sectorSize_, LogicalSize(sector))) return false;
    cachedSector_ = sector;
    return true;
}

// Splits a read into a head, whole sectors and a tail. With sectors of 4096 in a file of 20000,
// 10000 bytes at 5000 take 3192 from sector 1 through the cache, 4096 from sector 2 directly, and
// the first 2712 of sector 3 through the cache.
bool SectorReadHandler::ReadPartial(uint8_t* buffer, uint64_t offset, uint32_t count) {
    const uint64_t end = offset + count;
    const uint64_t fileSize = stream_->entry.fileSize;
    uint64_t position = offset;
    uint32_t left = count;
    if (position % sectorSize_ != 0) {
        const uint32_t sector = uint32_t(position / sectorSize_);
        if (!LoadCache(sector)) return false;
        const uint32_t inSector = uint32_t(position % sectorSize_);
        // LogicalSize and not sectorSize_, since the head may lie in the short last sector.
        const uint32_t take = std::min<uint32_t>(left, LogicalSize(sector) - inSector);
        std::memcpy(buffer, cache_.data() + inSector, take);
        buffer += take;
        position += take;
        left -= take;
    }
    if (left == 0) return true;
    // What is left now starts on a boundary; if it also ends on one or at the end of the file, it
    // is whole sectors and needs no cache.
    if (end % sectorSize_ == 0 || end == fileSize) return ReadAndDecompressData(buffer, position, left);
    const uint32_t whole = left / sectorSize_ * sectorSize_;
    if (whole) {
        if (!ReadAndDecompressData(buffer, position, whole)) return false;
        buffer += whole;
        position += whole;
        left -= whole;
    }
    // Only the start of this sector is wanted. It stays in the cache, where a following sequential
    // read finds the rest.
    const uint32_t sector = uint32_t(position / sectorSize_);
    if (!LoadCache(sector)) return false;
    std::memcpy(buffer, cache_.data(), left);
    return true;
}

// Reads that cover whole sectors go directly into the caller's buffer, the others through
// ReadPartial. The end of the file counts as a boundary, because the last sector is usually short.
bool SectorReadHandler::ReadSectors(void* buffer, uint64_t offset, uint32_t count) {
    if (count == 0) return true;
    if (sectorSize_ == 0 || !tablesReady_) return false;
    const uint64_t end = offset + count;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (offset % sectorSize_ != 0 || (end % sectorSize_ != 0 && end != stream_->entry.fileSize)) {
        return ReadPartial(out, offset, count);
    }
    return ReadAndDecompressData(out, offset, count);
}

// Sector reads that fail in a streamed container, or without an archive, are given up here;
// otherwise the error handler may supply the bytes, and only its refusal adds the repair error.
bool SectorReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
    if (ReadSectors(buffer, offset, *count)) return true;
    if (!stream_->archive || ContainerStreamed(stream_)) return false;
    if (stream_->errorHandler && stream_->errorHandler->HandleNonStreamableFileError(stream_, buffer, offset, *count)) {
        return true;
    }
    char message[1024];
    Velmora::String::Format(message, sizeof message, "%s - fail to repair non-streamed file offset %lld amount %d",
                            "System_Tarvex::SectorReadHandler::ReadData", static_cast<long long>(offset),
                            static_cast<int>(*count));
    Fail(kErrorRange, message);
    return false;
}

// The first read of a sectored file comes here. It passes false for streaming, so it goes on to
// read the tables without asking whether they are local. Once they are loaded the callback no
// longer points here.
bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
    if (Initialize(false) && ReadData(buffer, offset, count)) return true;
    char message[1024];
    Velmora::String::Format(message, sizeof message, "%s - fail to repair offset %lld amount %d",
                            "System_Tarvex::SectorReadHandler::InitializeAndRead", static_cast<long long>(offset),
                            static_cast<int>(*count));
    Fail(kErrorRange, message);
    return false;
}

// Translates a range of unpacked bytes into the stored bytes needed to produce it. A range past
// the end and one that covers the whole file are answered from the entry alone; others need the
// sector table, which a streaming caller may not get yet.
bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool streaming) {
    const System_ZFile::BlockEntry& e = stream_->entry;
    if (*offset >= e.fileSize) {
        *offset = e.storedSize;
        *count = 0;
        return true;
    }
    if (*offset == 0 && *count >= e.fileSize) {
        *count = uint32_t(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu));
        return true;
    }
    if (!Initialize(streaming)) {
        char message[1024];
        Velmora::String::Format(message, sizeof message, "%s - fail to initialize sector table for read offset %lld amount %d",
                                "System_Tarvex::SectorReadHandler::GetPhysicalAddressSpan",
                                static_cast<long long>(*offset), static_cast<int>(*count));
        Fail(kErrorRange, message);
        return false;
    }
    // A single unit can only be decoded as a whole, so any part of it needs all its stored bytes.
    if (e.flags & kSingleUnit) {
        *offset = 0;
        *count = offsets_[1];
        return true;
    }
    const uint32_t firstOffset = offsets_[*offset / sectorSize_];
    // The cap is needed at the end of the file: in a file of exactly two sectors, a range up to
    // its end gives index 2, while the last sector is 1.
    const uint32_t lastIndex =
        uint32_t(std::min<uint64_t>((*offset + *count) / sectorSize_, uint64_t(sectorCount_) - 1));
    uint64_t spanOffset = firstOffset;
    uint32_t spanCount = offsets_[lastIndex + 1] - firstOffset;
    // Relative to the stored data: the raw stream's own span below it.
    uint64_t rawOffset = baseOffset_ + spanOffset;
    // The answer is written back only when the raw stream has given its own span; until then the
    // caller's values stay untouched.
    if (!StreamGetPhysicalSpan(raw_, &rawOffset, &spanCount, streaming)) return false;
    *offset = rawOffset;
    *count = spanCount;
    return true;
}

// ---- the layer ----

namespace {

// Handlers live in an allocation of their own, kept by the stream.
IOHandler* CreateHandler(IOStream* stream, uint32_t openFlags) {
    System_ZFile::ArchiveRecord* archive = stream->archive;
    IOStreamRef raw = archive ? archive->container : IOStreamRef();
    // A raw open gets the plain handler even for a compressed file, and so reads its stored bytes
    // without decoding.
    const bool sectored = (stream->entry.flags & kCompressedBits) && !(openFlags & IO_OPEN_RAW);
    // Writing needs an archive opened with the writable flag; its changed entries are written
    // back when it closes, so an existing file opened for writing opens the archive for writing.
    if ((openFlags & IO_OPEN_WRITE) && archive && (archive->openFlags & System_ZFile::OPEN_WRITABLE) &&
        (archive->closeHook || System_ZFile::OpenArchiveForWriting(archive))) {
        return CreateWriteHandler(stream, std::move(raw), sectored, (openFlags & IO_OPEN_IN_PLACE) != 0);
    }
    // A stored file is read only when its stored bytes (and their MD5 pieces) lie inside the
    // archive and what it unpacks to is a size the archive can hold: a damaged entry fails the
    // open instead of sizing a sector table or a buffer from outside.
    if (archive && archive->container) {
        const System_ZFile::BlockEntry& e = stream->entry;
        // A stored size of 2^62 or more is not passed on as a signed number; its piece size
        // becomes the largest value instead, and the first test below then rejects the entry.
        const uint64_t pieces = e.storedSize >> 62 ? ~uint64_t(0) : System_ZFile::MD5PieceTableSize(archive, int64_t(e.storedSize));
        // The largest piece that has to be unpacked at once: one sector for a file in sectors, the
        // whole file otherwise. A file of 10000 bytes in sectors of 4096 is measured by 4096.
        const uint64_t unit = sectored && !(e.flags & kSingleUnit) ? std::min<uint64_t>(e.fileSize, archive->sectorSize)
                                                                   : e.fileSize;
        // The first test comes before the sum is formed, so storedSize + pieces can't wrap round
        // to a small number that would seem to fit.
        if (e.storedSize > ~uint64_t(0) - pieces || !System_ZFile::FitsArchive(archive, e.position, e.storedSize + pieces) ||
            !System_ZFile::FitsUnpacked(archive, unit, System_ZFile::kLargestUnpackedUnit)) {
            Fail(kErrorRead, "System_Tarvex::CreateHandler - stored file lies outside the archive");
            return nullptr;
        }
    }
    if (sectored) {
        return new (std::nothrow)
            SectorReadHandler(stream, std::move(raw), stream->entry.position, archive ? archive->sectorSize : 512);
    }
    return new (std::nothrow) TarvexReadHandler(stream, std::move(raw), stream->entry.position);
}

}  // namespace

// The open flag takes precedence; then come archives with MD5 pieces, unless repair is turned off
// globally, and the base handler serves the rest. ReadOpen treats a null result as a failed open.
Velmora::Tarvex::TvxErrorHandler* CreateErrorHandler(const IOStream* stream, uint32_t openFlags) {
    if (openFlags & IO_OPEN_OWN_ERROR_HANDLER) return new (std::nothrow) Velmora::Tarvex::TvxStandaloneRepairErrorHandler();
    if (stream->archive && stream->archive->header.md5PieceSize > 0 && !ZFileGetGlobalOptions()->noRepair) {
        return new (std::nothrow) Velmora::Tarvex::TvxRepairOnDemandErrorHandler();
    }
    return new (std::nothrow) Velmora::Tarvex::TvxErrorHandler();
}

namespace {

// A null name is copied as an empty string, so null comes back only when the allocation fails. The
// copy is released with Velmora::Memory::Free.
char* CopyName(const char* name) {
    const size_t n = std::strlen(name ? name : "") + 1;
    char* copy = static_cast<char*>(Velmora::Memory::AllocateRaw(n));
    if (copy) std::memcpy(copy, name ? name : "", n);
    return copy;
}

// Gives back what ReadOpen took: the reference through the owner's handle, if one was kept, and
// the one on the archive itself. The handle is looked up again because its archive may no longer
// be found.
void DropReferences(IOStream* s) {
    if (s->openedThroughHandle) {
        if (System_ZFile::ArchiveRecord* through = System_ZFile::GetArchivePtr(false, s->openedThroughHandle)) {
            System_ZFile::ReleaseArchive(through);
        }
        s->openedThroughHandle = 0;
    }
    if (s->archive) System_ZFile::ReleaseArchive(s->archive);
}

// Sets up the stream's entry, name, references, callbacks and handlers, in that order. With
// IO_OPEN_ENTRY_LOADED the stream already carries the first three, and only callbacks and handlers
// are made anew.
bool ReadOpen(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    const bool loaded = (r->openFlags & IO_OPEN_ENTRY_LOADED) != 0;
    // The handle travels as two 32-bit halves: word1 0x10 and word2 1 make 0x100000010.
    // OpenArchivedFile splits it the same way.
    uint64_t through = uint64_t(r->word1) | uint64_t(r->word2) << 32;
    if (!loaded) {
        if (r->blockEntry) s->entry = *r->blockEntry;
        s->blockIndex = r->extraWord;
        s->position = 0;
        s->name = CopyName(r->name);
        if (!s->name) return false;
    }
    if (!loaded) {
        // A file opened through its own archive needs no second reference, so the handle is
        // dropped and DropReferences later releases the archive once.
        if (s->archive && through == s->archive->handle) through = 0;
        if (through) {
            // This runs before the reference on s->archive is taken, so on failure the name is all
            // there is to free.
            if (!System_ZFile::GetArchivePtr(true, through)) {
                Velmora::Memory::Free(const_cast<char*>(s->name));
                s->name = nullptr;
                return false;
            }
            s->openedThroughHandle = through;
        }
        if (s->archive) System_ZFile::AddArchiveRef(s->archive);
    }
    s->writeCallback = CallWriteData;
    // The default must be set before CreateHandler: the sector handler's constructor replaces it
    // with CallInitializeAndRead, and setting it afterwards would skip the loading of the tables.
    s->readCallback = CallReadData;
    s->handler = CreateHandler(s, r->openFlags);
    s->errorHandler = CreateErrorHandler(s, r->openFlags);
    if (!s->handler || !s->errorHandler) {
        delete s->handler;
        delete s->errorHandler;
        s->handler = nullptr;
        s->errorHandler = nullptr;
        DropReferences(s);
        // The references are given back: a close that follows the failed open must not give
        // them back again.
        s->archive = nullptr;
        Velmora::Memory::Free(const_cast<char*>(s->name));
        s->name = nullptr;
        return false;
    }
    return true;
}

// The flush comes first, while the handler and the archive are still there. Its failure is
// returned, but everything is released all the same. After a failed open the pointers are null,
// and the close succeeds.
bool ReadClose(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    const bool ok = !s->handler || s->handler->Flush();
    delete s->handler;
    s->handler = nullptr;
    delete s->errorHandler;
    s->errorHandler = nullptr;
    DropReferences(s);
    Velmora::Memory::Free(const_cast<char*>(s->name));
    s->name = nullptr;
    return ok;
}

// Reads at the request's offset and leaves in r->count how much was asked of the handler after
// clamping. An offset exactly at the end is a valid read of zero bytes; one beyond it is an error.
bool ReadRead(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    const uint64_t size = s->entry.fileSize;
    if (r->offset > size) {
        char message[1024];
        Velmora::String::Format(message, sizeof message, "%s - offset:%lld out of range (0, %llu)",
                                "System_Tarvex::tarvex_read", static_cast<long long>(r->offset),
                                static_cast<unsigned long long>(size));
        Fail(kErrorRange, message);
        return false;
    }
    // The position moves to the offset before the read and past the data only on success, so after
    // a failure it still marks where the failed read began.
    s->position = r->offset;
    r->count = s->handler->ClampReadCount(r->count, r->offset);
    if (r->count == 0) return true;
    if (s->readCallback(s, r->buffer, r->offset, &r->count)) {
        s->position += r->count;
        return true;
    }
    // A handler that reports the failure handled has put the bytes right: the read is made again.
    if (s->errorHandler && s->errorHandler->HandleReadTVXFileError(s, r->buffer, s->position, r->count) &&
        s->readCallback(s, r->buffer, r->offset, &r->count)) {
        s->position += r->count;
        return true;
    }
    char message[1024];
    Velmora::String::Format(message, sizeof message, "%s - fail to repair offset %lld amount %d",
                            "System_Tarvex::tarvex_read", static_cast<long long>(s->position),
                            static_cast<int>(r->count));
    Fail(kErrorRange, message);
    return false;
}

// Writes at the stream's own position, not at the request's offset. The error handler is told of a
// failure, but its answer doesn't change the result.
bool ReadWrite(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    uint32_t count = r->count;
    if (s->writeCallback && s->writeCallback(s, r->buffer, s->position, &count)) {
        s->position += r->count;
        return true;
    }
    if (s->errorHandler) s->errorHandler->HandleWriteFileError(s, r->buffer, s->position);
    return false;
}

bool ReadFlush(IOLayer*, IORequest* r) { return r->stream->handler->Flush(); }

bool ReadGetSize(IOLayer*, IORequest* r) {
    r->offset = r->stream->entry.fileSize;
    return true;
}

bool ReadSetSize(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    // Compared before the entry is overwritten. Grow takes no size, so the new one is put into the
    // entry first; shrinking changes the entry alone.
    const bool grew = r->offset > s->entry.fileSize;
    s->entry.fileSize = r->offset;
    return grew ? s->handler->Grow() : true;
}

// The handler works on copies, so a failed call leaves the request as it was. Any non-zero
// openFlags stands for a streaming query here.
bool ReadSpan(IOLayer*, IORequest* r) {
    uint64_t offset = r->offset;
    uint32_t count = r->count;
    if (!r->stream->handler->GetPhysicalAddressSpan(&offset, &count, r->openFlags != 0)) return false;
    r->offset = offset;
    r->count = count;
    return true;
}

// The slots are filled by position, so a new function must go to its exact place; the null ones
// are operations this layer doesn't supply.
const IOLayer kTarvexReadLayer = {{nullptr, nullptr}, LAYER_TARVEX_READ,
    {ReadOpen, ReadClose, ReadRead, ReadWrite, ReadFlush, ReadGetSize, ReadSetSize, nullptr, nullptr, nullptr,
     ReadSpan}};

}  // namespace

const IOLayer* TarvexReadLayer() { return &kTarvexReadLayer; }

// Builds the set of layers for one file, opens the stream through them and, where the archive has
// MD5 pieces, puts their check in as well. On failure the caller gets false, and no stream that
// lacks its piece check is handed out.
bool OpenArchivedFile(const char* name, System_ZFile::ArchiveRecord* archive, uint64_t ownerHandle,
                      const System_ZFile::BlockEntry& entry, uint32_t blockIndex, uint32_t flags, IOStreamRef* out) {
    uint32_t mask = LAYER_TARVEX_READ;
    if (flags & IO_OPEN_LOCKING) mask |= LAYER_LOCKING;
    const ZFileGlobalOptions* options = ZFileGetGlobalOptions();
    const bool keepsChecksums = archive && (archive->attributeKinds & (System_ZFile::ATTRIBUTE_CRC32 |
                                                                       System_ZFile::ATTRIBUTE_MD5));
    // The checksum layer is added for a modified entry when a report on such files is set and the
    // open isn't raw, or for writing in place in an archive that keeps CRC32 or MD5 attributes.
    if ((entry.modified && options->modifiedFileReport && !(flags & IO_OPEN_RAW)) ||
        ((flags & IO_OPEN_IN_PLACE) && keepsChecksums)) {
        mask |= LAYER_CHECKSUM;
    }
    if (entry.flags & kPatchBits) mask |= LAYER_METADATA;
    IORequest request;
    // ReadOpen and the other layers read fields that are not set below, so they must start as
    // zero.
    std::memset(&request, 0, sizeof request);
    request.name = name;
    request.openFlags = flags;
    // ReadOpen copies the entry into the stream, so that layer doesn't keep this pointer after the
    // open.
    request.blockEntry = &entry;
    request.extraWord = blockIndex;
    request.word1 = uint32_t(ownerHandle);
    request.word2 = uint32_t(ownerHandle >> 32);
    if (!OpenStream(mask, &request, out, archive)) return false;
    // In archives with MD5 pieces the stored bytes are read through the check of their pieces;
    // a patch file is wrapped once its patch header has been read.
    if (archive && archive->header.md5PieceSize > 0 && !(entry.flags & kPatchBits) &&
        !InsertMD5Verify(out->Get(), archive->header.md5PieceSize, flags)) {
        // The stream is already open at this point and has to be let go, or the caller would hold
        // one that reads without the piece check.
        out->Reset();
        return false;
    }
    return true;
}

}  // namespace System_Tarvex
