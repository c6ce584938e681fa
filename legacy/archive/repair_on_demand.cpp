// The repairing error handlers and the file-level repair. Repairing a range means asking the
// streaming storage to fetch it again and reading it back; while streaming is off the storage
// refuses every range, so what is left is the cache purge: a bad file of a writable archive is
// removed there and read from the next archive that holds the same bytes.
#include <cstdarg>
#include <cstring>
#include <utility>

#include "foundation/file_logger.h"
#include "foundation/format.h"
#include "foundation/md5.h"
#include "foundation/string.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_format.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/tarvex_read.h"
#include "legacy/streaming/locality.h"
#include "legacy/tarvex_api.h"

namespace Velmora::Tarvex {

namespace {

constexpr uint32_t kErrorRepair = 1006;
// How often a range is read back once the storage has agreed to fetch it again.
constexpr uint32_t kRepairAttempts = 3;
// HandleTVXHeaderError refuses shorter windows before it turns to the storage.
constexpr uint32_t kShortestHeader = 32;

// Repair-log lines and error texts.
constexpr auto Log = System_ZFile::WriteRepairLog;
constexpr auto Error = System_ZFile::SetArchiveErrorF;

// "%s # %s" with the name of the archive holding the file, else the file's name.
void DescribeFile(const System_Tarvex::IOStreamRef& file, char* out, uint32_t size) {
    // Starts out zeroed and is used only when the archive lookup succeeds; a loose file or a
    // failed lookup gives the plain name.
    char archiveName[260] = {};
    const char* name = System_Tarvex::StreamName(file);
    if (file && file->archive && ZFileGetArchiveName(archiveName, file->archive->handle)) {
        Velmora::String::Format(out, size, "%s # %s", archiveName, name);
    } else {
        Velmora::String::Format(out, size, "%s", name);
    }
}

// Positions in a container stream count from its base (the start of the archive in its file);
// the storage under it counts from the start of the file.
uint64_t StoragePosition(const System_Tarvex::IOStreamRef& container, uint64_t offset) {
    // An archive that starts at byte 512 of its file has its offset 32 at byte 544 of the storage.
    // A missing container counts as base 0.
    return (container ? container->baseOffset : 0) + offset;
}

Velmora::File::StreamRecord* HandlerOsFile(const System_Tarvex::IOStream* stream) {
    // Returns null for a missing stream or handler, so a non-null result also proves to the caller
    // that both exist.
    return stream && stream->handler ? System_Tarvex::StreamOsFile(stream->handler->Raw()) : nullptr;
}

bool EndsWithWav(const char* name) {
    const size_t n = std::strlen(name);
    // The length test keeps the pointer from stepping back before the start of names shorter than
    // the extension.
    return n > 3 && Velmora::String::EqualI(name + n - 4, ".wav");
}

}  // namespace

// Decides by streaming alone, so an ordinary file counts as read-only here even if its archive was
// opened for writing. The handlers ask this first and give up early, without a request that would
// be refused.
bool IsStorageReadOnly(const Velmora::File::StreamRecord* file) {
    // A streamed file's storage unit takes invalidations only with a backing store, and no unit
    // exists while streaming is off.
    return !Velmora::Streaming::IsStreamed(file);
}

bool MarkOffsetRemote(System_Tarvex::IOStream* stream, uint32_t length, uint64_t offset) {
    Velmora::File::StreamRecord* file = HandlerOsFile(stream);
    // Past this test both the stream and its handler are known to exist, which the next line
    // depends on.
    if (!file) return false;
    // Two bases are added: the handler's base within its raw stream, and that stream's base within
    // the storage file. Leaving one out would invalidate the wrong bytes.
    const uint64_t start = StoragePosition(stream->handler->Raw(), stream->handler->BaseOffset() + offset);
    char description[600];
    DescribeStream(stream, description, sizeof description);
    if (!Velmora::Streaming::InvalidateStreamRange(file, start, length)) {
        Log("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
            static_cast<long long>(start), int(length));
        Error(kErrorRepair, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote", "MarkOffsetRemote",
              description, static_cast<long long>(start), int(length));
        return false;
    }
    Log("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
        static_cast<long long>(start), int(length));
    return true;
}

// Invalidates the bad range of a file and, in archives with MD5 pieces, the file's digests too, as
// the damage may lie in either. The offset counts from the start of the file's stored data.
bool MarkFileRangeRemote(System_Tarvex::IOStream* stream, uint64_t offset, uint32_t length) {
    if (!stream || !stream->archive) return false;
    Velmora::File::StreamRecord* file = System_Tarvex::StreamOsFile(stream->archive->container);
    const uint64_t position = StoragePosition(stream->archive->container, stream->entry.position);
    bool ok = Velmora::Streaming::InvalidateStreamRange(file, position + offset, length);
    const uint32_t p = stream->archive->header.md5PieceSize;
    if (ok && p > 0) {
        // A stored size of 0 falls back to the plain file size, so that the digests are still
        // looked for behind the data.
        const uint64_t s = stream->entry.storedSize ? stream->entry.storedSize : stream->entry.fileSize;
        // The digests follow the stored bytes, 16 bytes for each started piece. 100000 bytes in
        // pieces of 65536 make 2 pieces, so 32 bytes are invalidated. All digests of the file are
        // covered, not just those of the bad range, and both requests must succeed.
        ok = Velmora::Streaming::InvalidateStreamRange(file, position + s, 16 * ((s + p - 1) / p));
    }
    return ok;
}

// Asks the storage for the range again and reads it back into the buffer. Only a refused request
// leads to the cache purge; if the request is granted but the reads fail, the file stays in its
// archive and the result is false.
bool RepairFile(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset, uint32_t length) {
    char d[600];
    DescribeStream(stream, d, sizeof d);
    const long long at = static_cast<long long>(offset);
    Log("Detected corruption of %s in section: offset = %lld, length = %d\n", d, at, int(length));
    if (!MarkFileRangeRemote(stream, offset, length)) {
        Log("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
        Error(kErrorRepair, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d", "RepairFile",
              d, at, int(length));
        // The purge deletes the file this stream reads from, so callers should not count on the
        // stream after this path.
        return RepairCacheFile(stream, buffer, offset, length);
    }
    Log("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    for (uint32_t attempt = 0; attempt < kRepairAttempts; ++attempt) {
        uint32_t got = 0;
        // A short read counts as a failure. Success means that the full length arrived in the
        // buffer; no digest is compared at this point.
        if (stream->handler &&
            System_Tarvex::StreamRead(stream->handler->Raw(), buffer, stream->handler->BaseOffset() + offset, length,
                                      &got) &&
            got == length) {
            Log("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
            return true;
        }
        Error(kErrorRepair, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
              "RepairFile", d, at, int(length));
        Log("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    }
    return false;
}

// Deletes the file from its archive, opens the same name again and reads the range from whatever
// copy is found then. The stream itself is not replaced; only the buffer receives the new bytes.
bool RepairCacheFile(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset, uint32_t length) {
    if (!stream || !stream->name) return false;
    char d[600];
    DescribeStream(stream, d, sizeof d);
    // The stream may go with the file it names: keep the name and the handle.
    char name[260];
    Velmora::String::Format(name, sizeof name, "%s", stream->name);
    // Handle 0 stands for a stream without an archive. Nothing is deleted then, and the repair
    // fails below.
    const uint64_t handle = stream->archive ? stream->archive->handle : 0;
    const bool deleted = handle != 0 && ZFileDeleteFile(name, handle) != 0;
    if (EndsWithWav(name)) {
        // Sounds are not reloaded: the next play fetches them whole.
        if (deleted) {
            Log("Deleted and skipped reloading cached WAV file %s\n", d);
        } else {
            Error(kErrorRepair, "%s -  Failed to delete %s", "RepairCacheFile", d);
        }
        // False even when the delete worked: the buffer was not refilled, so the caller must not
        // use it as repaired.
        return false;
    }
    if (!deleted) {
        Log("Failed to delete %s\n", d);
        Error(kErrorRepair, "%s -  Error in deleting %s", "RepairCacheFile", d);
        return false;
    }
    Log("Successfully deleted %s\n", d);
    HZFILE again = nullptr;
    if (ZFileOpenFile(name, 0, 0, &again) == 0) {
        Log("Failed to reopen %s\n", d);
        return false;
    }
    // The offset counts from the start of the reopened file.
    ZFileSetFilePointer(again, int64_t(offset));
    uint32_t got = 0;
    const bool ok = ZFileReadFile(again, buffer, length, &got) && got == length;
    // Closed before the result is reported, so neither a full nor a short read leaves the extra
    // handle open.
    ZFileCloseFile(again);
    Log(ok ? "Successfully reloaded %s\n" : "Failed to reload %s\n", d);
    return ok;
}

// Only asks the storage to fetch the range again and reads nothing itself. A true result says that
// the bytes may be read anew, not that they are good, so the callers read and check them.
bool RepairChunk(const System_Tarvex::IOStreamRef& file, uint32_t length, uint64_t offset) {
    char d[600];
    DescribeFile(file, d, sizeof d);
    const long long at = static_cast<long long>(offset);
    Log("Detected bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    if (Velmora::Streaming::InvalidateStreamRange(System_Tarvex::StreamOsFile(file), StoragePosition(file, offset),
                                                  length)) {
        Log("Repaired bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
        return true;
    }
    Log("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    Error(kErrorRepair, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d", "RepairChunk", d, at,
          int(length));
    return false;
}

// The gate in front of RepairChunk for both header handlers; a refusal is logged but raises no
// archive error.
bool RepairChunkIfWritable(const System_Tarvex::IOStreamRef& file, uint32_t length, uint64_t offset) {
    if (IsStorageReadOnly(System_Tarvex::StreamOsFile(file))) {
        char d[600];
        DescribeFile(file, d, sizeof d);
        Log("Could not repair because the storage file (\"%s\") is readonly.\n", d);
        return false;
    }
    return RepairChunk(file, length, offset);
}

// ---- repair-on-demand ----

bool TvxRepairOnDemandErrorHandler::HandleTVXHeaderError(const System_Tarvex::IOStreamRef& container, uint32_t length,
                                                         uint64_t offset) {
    char d[600];
    DescribeFile(container, d, sizeof d);
    Log("Detected Tarvex header error: file = %s, offset = %lld, length = %d\n", d, static_cast<long long>(offset),
        int(length));
    // The check comes after the log line, so a window that is too short still leaves a trace.
    if (length < kShortestHeader) return false;
    // On success the header has not been reread; the caller has to search the window again.
    return RepairChunkIfWritable(container, length, offset);
}

bool TvxRepairOnDemandErrorHandler::HandleTVXHeaderV3Error(const System_Tarvex::IOStreamRef& container,
                                                           uint8_t* header, uint64_t offset, uint32_t length) {
    using System_ZFile::kHeaderSizeV3;
    char d[600];
    DescribeFile(container, d, sizeof d);
    const long long at = static_cast<long long>(offset);
    Log("Detected Tarvex v3 header error: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    // The region must hold a whole v3 header, since the checks below read the digest from it and
    // copy that many bytes out.
    if (length < kHeaderSizeV3) return false;
    if (!RepairChunkIfWritable(container, length, offset)) return false;
    // The region is reread into a buffer of its own: the caller's holds one header.
    std::vector<uint8_t> region(length);
    for (uint32_t attempt = 0; attempt < kRepairAttempts; ++attempt) {
        uint32_t got = 0;
        const bool read = System_Tarvex::StreamRead(container, region.data(), offset, length, &got) && got == length;
        if (read) {
            const uint16_t version = System_ZFile::LittleEndian::Get16(region.data() + 12);
            const uint32_t size = System_ZFile::LittleEndian::Get32(region.data() + 4);
            // Such a header is not taken as v3: the attempt is used up and the region is read
            // again.
            if (version < 2 || size < kHeaderSizeV3) continue;
            uint8_t md5[16];
            // The digest covers the first 192 bytes and is stored in the 16 that follow, so it
            // does not include itself.
            Velmora::Hash::MD5(md5, region.data(), 192);
            if (std::memcmp(md5, region.data() + 192, 16) == 0) {
                // The caller's header is written only after the digest matches; on failure it
                // keeps its old content. The region may be longer, but just the header is copied.
                std::memcpy(header, region.data(), kHeaderSizeV3);
                Log("Successfully re-read and verify the bad tvx header: file = %s, offset = %lld, length = %d\n", d, at,
                    int(length));
                return true;
            }
        }
        Error(kErrorRepair, "%s - Failed to re-read and verify the bad tvx header: file = %s, offset = %lld, length = %d",
              "Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleTVXHeaderV3Error", d, at, int(length));
        Log("Failed to re-read and verify the bad tvx header: file = %s, offset = %lld, length = %d\n", d, at,
            int(length));
    }
    return false;
}

bool TvxRepairOnDemandErrorHandler::HandleLoadAndVerify(const System_Tarvex::IOStreamRef& container, void* buffer,
                                                        uint64_t offset, uint32_t length,
                                                        const uint8_t expectedMd5[16]) {
    char d[600];
    DescribeFile(container, d, sizeof d);
    const long long at = static_cast<long long>(offset);
    Log("Detected Tarvex B/H table error: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    if (IsStorageReadOnly(System_Tarvex::StreamOsFile(container))) {
        Log("Could not repair because the storage file (\"%s\") is readonly.\n", d);
        return false;
    }
    // The storage must agree before the loop starts, as otherwise the rereads would not be
    // preceded by a new fetch.
    if (!RepairChunk(container, length, offset)) return false;
    for (uint32_t attempt = 0; attempt < kRepairAttempts; ++attempt) {
        uint32_t got = 0;
        // Reads straight into the caller's buffer. When every attempt fails, the buffer holds
        // whatever the last read left there, so it must not be used after a false result.
        if (System_Tarvex::StreamRead(container, buffer, offset, length, &got) && got == length) {
            uint8_t md5[16];
            Velmora::Hash::MD5(md5, buffer, length);
            if (std::memcmp(md5, expectedMd5, 16) == 0) {
                Log("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", d, at,
                    int(length));
                return true;
            }
            // 16 digest bytes make 32 hex digits, and one more place holds the terminator.
            char want[33];
            char have[33];
            Velmora::MD5Digest::ToHex(expectedMd5, want);
            Velmora::MD5Digest::ToHex(md5, have);
            Error(kErrorRepair, "%s - fail md5 verification %s %s",
                  "Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleLoadAndVerify", want, have);
        }
        // Reached both by a failed or short read and by a digest mismatch; only the mismatch also
        // raises an error, with both digests in it.
        Log("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", d, at, int(length));
    }
    return false;
}

bool TvxRepairOnDemandErrorHandler::HandleInitSectorTableError(System_Tarvex::IOStream* stream, void* buffer,
                                                               uint64_t offset, uint32_t length) {
    char d[600];
    DescribeStream(stream, d, sizeof d);
    Log("Detected TVX sector table error: file = %s, offset = %lld, length = %d\n", d, static_cast<long long>(offset),
        int(length));
    // Archives with MD5 pieces are turned away here. The other tests make sure that there is a
    // container whose storage can be asked.
    if (!stream || !stream->archive || !stream->archive->container || stream->archive->header.md5PieceSize != 0) {
        return false;
    }
    if (IsStorageReadOnly(System_Tarvex::StreamOsFile(stream->archive->container))) {
        Log("Could not repair because the storage file (\"%s\") is readonly.\n", d);
        return false;
    }
    // If the storage is streamed but still refuses the range, RepairFile goes on to the cache
    // purge.
    return RepairFile(stream, buffer, offset, length);
}

bool TvxRepairOnDemandErrorHandler::HandleMD5BlockError(System_Tarvex::IOStream* stream, const void* data,
                                                        uint64_t dataSize, uint32_t blockIndex, uint32_t blockSize,
                                                        uint32_t length, const uint8_t* md5TableEntry) {
    static const char* const kOperation = "Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleMD5BlockError";
    char d[600];
    DescribeStream(stream, d, sizeof d);
    Log("Detected corruption in %s for MD5 block #%d, amount = %d\n", d, int(blockIndex), int(length));
    // The handler is needed to turn the block's offset into a storage position, and a file that is
    // not streamed cannot be fetched again.
    if (!stream || !stream->handler || IsStorageReadOnly(HandlerOsFile(stream))) return false;
    // Block 3 with blocks of 16384 bytes starts at 49152. The index is widened first, so the
    // product is formed in 64 bits.
    if (!MarkOffsetRemote(stream, length, uint64_t(blockIndex) * blockSize)) {
        Log("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n", d,
            int(blockIndex), int(length));
        Error(kErrorRepair, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)", kOperation, d,
              int(blockIndex), int(length));
        return false;
    }
    const long long at = static_cast<long long>(uint64_t(blockIndex) * blockSize);
    uint32_t n = length;
    if (!stream->readCallback ||
        !stream->readCallback(stream, const_cast<void*>(data), uint64_t(blockIndex) * blockSize, &n)) {
        Log("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", d, at, length);
        Error(kErrorRepair, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", kOperation, d, at,
              length);
        return false;
    }
    Log("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", d, at, length);
    // The digests start right behind the data, 16 bytes a block. With 100000 bytes of data, the
    // one for block 3 lies at 100048.
    const uint64_t entryAt = dataSize + 16ull * blockIndex;
    if (!MarkOffsetRemote(stream, 16, entryAt)) {
        Log("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n", d,
            int(blockIndex), int(length));
        Error(kErrorRepair, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)", kOperation, d,
              int(blockIndex), int(length));
        return false;
    }
    uint32_t sixteen = 16;
    // Replaces the caller's table entry in place, so that block and digest both come from the new
    // fetch. The entry must be writable memory too.
    if (!stream->readCallback(stream, const_cast<uint8_t*>(md5TableEntry), entryAt, &sixteen)) {
        Log("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", d, static_cast<long long>(entryAt), 16u);
        Error(kErrorRepair, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", kOperation, d,
              static_cast<long long>(entryAt), 16u);
        return false;
    }
    Log("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", d, static_cast<long long>(entryAt), 16u);
    // Both parts were read again but not compared here; checking the block against the new digest
    // is left to the caller.
    return true;
}

bool TvxRepairOnDemandErrorHandler::HandleNonStreamableFileError(System_Tarvex::IOStream* stream, void* buffer,
                                                                 uint64_t offset, uint32_t length) {
    // Goes straight to the purge, with no request to the storage beforehand.
    return RepairCacheFile(stream, buffer, offset, length);
}

// ---- standalone ----

bool TvxStandaloneRepairErrorHandler::HandleSectorError(uint32_t sectorIndex) {
    // Repairs nothing: it notes the sector and reports success. Sectors are kept in the order
    // reported, and one reported twice appears twice.
    sectors_.push_back(sectorIndex);
    return true;
}

bool TvxStandaloneRepairErrorHandler::GetRecordedSectors(std::vector<uint32_t>* out) {
    // Hands out a copy and keeps the list, so a later call returns the same sectors again plus any
    // added since. A null pointer is accepted.
    if (out) *out = sectors_;
    return true;
}

}  // namespace Velmora::Tarvex

namespace System_ZFile {

void WriteRepairLog(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    Velmora::String::VFormat(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes through a format of its own, so a percent sign in a file name is not
    // read as a directive.
    Velmora::Log::Write(0, Velmora::Tarvex::kRepairLogName, "%s", line);
}

// Returns false for a null record. The candidate is replaced only when a reread header has passed
// its digest check.
bool RepairArchiveHeader(ArchiveRecord* record, uint8_t candidate[kHeaderSizeV3], uint64_t position, uint32_t bytes) {
    return record && Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleTVXHeaderV3Error(record->container,
                                                                                           candidate, position, bytes);
}

bool RepairArchiveRegion(ArchiveRecord* record, uint64_t windowPosition, uint32_t windowBytes) {
    // The handler takes the length before the position, the reverse of this function's order. True
    // means only that the window may be read again.
    return record &&
           Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleTVXHeaderError(record->container, windowBytes,
                                                                               windowPosition);
}

// On success the buffer holds table data that matches the expected digest; after a failed reread
// its content is not usable.
bool RepairTableData(ArchiveRecord* record, void* buffer, uint64_t position, uint32_t size,
                     const uint8_t expectedMd5[16]) {
    return record && Velmora::Tarvex::TvxRepairOnDemandErrorHandler::HandleLoadAndVerify(record->container, buffer,
                                                                                         position, size, expectedMd5);
}

// Purges a bad file from a writable cache archive and reopens it from the archives after that one,
// where only a copy with the same MD5 will do; the caller's handle then holds the new stream.
bool RepairOpenFile(HZFILE file) {
    if (!file || !file->stream || ZFileGetGlobalOptions()->noRepair) return false;
    System_Tarvex::IOStream* s = file->stream.Get();
    // Copied because the stream, and its name with it, may be gone once the file is deleted.
    char name[260];
    Velmora::String::Format(name, sizeof name, "%s", s->name ? s->name : "");
    if (!s->patchChainComplete) {
        WriteRepairLog("Repair of %s: failed due to incomplete patch chain.\n", name);
        return false;
    }
    // Through the storage: fetch the file's stored bytes and its MD5 pieces again.
    Velmora::File::StreamRecord* storage = System_Tarvex::StreamOsFile(file->stream);
    uint64_t base = 0;
    // A stream with an OS file of its own counts from the start of that file, so its base stays 0.
    // Otherwise the file lies inside an archive, and the archive's start has to be added.
    if (!storage) {
        storage = System_Tarvex::StreamContainerOsFile(file->stream);
        base = s->archive ? Velmora::Tarvex::StoragePosition(s->archive->container, 0) : 0;
    }
    if (!storage) return false;
    const uint64_t p = s->entry.position;
    const uint64_t stored = s->entry.storedSize;
    const uint32_t m = s->archive ? s->archive->header.md5PieceSize : 0;
    // The length to fetch includes the digests behind the data: 100000 stored bytes with pieces of
    // 65536 have 2 digests, which gives 100032 bytes.
    const uint32_t physical = uint32_t(m ? stored + 16 * ((stored + m - 1) / m) : stored);
    const bool invalidated = Velmora::Streaming::InvalidateStreamRange(storage, base + p, physical);
    WriteRepairLog("Repair of %s: %s, %lld, %lld\n", name, invalidated ? "success" : "failed",
                   static_cast<long long>(p), static_cast<long long>(stored));
    if (invalidated) {
        // Nothing is read back here; the stream stays in place and is only marked as repaired.
        s->repaired = 1;
        return true;
    }
    // The cache purge.
    ArchiveRecord* archive = s->archive;
    // Either flag is enough. Files in archives opened without both are left alone, because the
    // next step deletes.
    if (!archive || !(archive->openFlags & (OPEN_WRITABLE | OPEN_CACHE))) return false;
    const uint64_t handle = archive->handle;
    uint8_t md5[16];
    // Saved before the delete for the same reason as the name. The digest is what ties the
    // replacement to the original content.
    std::memcpy(md5, s->entry.md5, sizeof md5);
    const bool deleted = ZFileDeleteFile(name, handle) != 0;
    WriteRepairLog("Cache Purge of %s: %s\n", name, deleted ? "success" : "failed");
    if (!deleted) return false;
    HZFILE again = nullptr;
    // The search starts behind the purged archive. If it finds no matching copy the result is
    // false, but the file has already been deleted and the caller still holds the old stream.
    if (ZFileOpenFileEx(name, md5, handle, ZFILE_LOOKUP_AFTER_HANDLE, &again) == 0) return false;
    // Swapping the streams keeps the caller's handle valid. The temporary handle takes over the
    // old stream and gives it up when it is closed.
    std::swap(file->stream, again->stream);
    ZFileCloseFile(again);
    // Goes through the handle, which now holds the new stream; s still points at the old one and
    // must not be used after the close.
    file->stream->repaired = 1;
    return true;
}

}  // namespace System_ZFile
