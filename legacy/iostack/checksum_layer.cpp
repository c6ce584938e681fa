// The checksum layer: a running CRC32 and/or MD5 of a file from its first byte, finished into
// the file's block entry once every byte has gone through it in order. In verify mode (a file
// marked modified while the modified-file report is on) the finished MD5 is compared with the
// one the archive knows, and a mismatch is reported to the report callback.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/crc32.h"
#include "foundation/format.h"
#include "foundation/md5.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/streaming/locality.h"
#include "legacy/tarvex_api.h"

namespace System_Tarvex {

namespace {

// Serves both as the size of the catch-up buffer and as the gap that is read through whatever the
// file's size.
constexpr uint32_t kCatchUpStep = 1024;
constexpr uint32_t kReportSize = 4096;

// One per open stream, made by ChecksumOpen, kept in the stream's checksumState and deleted by
// ChecksumClose.
struct ChecksumState {
    uint32_t crc32 = 0;
    Velmora::Hash::MD5Context md5;
    // The bytes before this position are in the sums. Only data that covers this position can
    // carry them on.
    uint64_t hashedPosition = 0;
    uint64_t fileSize = 0;
    bool useCrc32 = false;
    bool useMd5 = false;
    // The finished MD5 is compared with the known one instead of being stored as the file's own.
    bool verify = false;
};

ChecksumState* StateOf(IOStream* stream) { return static_cast<ChecksumState*>(stream->checksumState); }

void StoreIntoArchive(IOStream* stream) {
    System_ZFile::ArchiveRecord* archive = stream->archive;
    // A stream without an archive, or with an index outside the block table, has no entry to
    // update.
    if (!archive || stream->blockIndex >= archive->blockEntries.size()) return;
    System_ZFile::BlockEntry& entry = archive->blockEntries[stream->blockIndex];
    entry.crc32 = stream->entry.crc32;
    // The stream works on its own copy of the entry, so the results must be copied into the
    // archive's table as well.
    std::memcpy(entry.md5, stream->entry.md5, 16);
}

// The report of a modified file whose MD5 differs: the MD5 computed, the size and whether
// streaming is on, then where the file was read from.
void Report(IOStream* stream, const uint8_t md5[16]) {
    char report[kReportSize];
    char hex[33];
    Velmora::MD5Digest::ToHex(md5, hex);
    int used = Velmora::String::Format(report, sizeof report, "%s %lld %d\n", hex,
                                       static_cast<long long>(stream->entry.fileSize),
                                       Velmora::Streaming::IsStreamed(stream->file) ? 1 : 0);
    // Keeps the start of the second line between 0 and 4095 whatever length Format returns, so at
    // least one byte of the buffer remains.
    used = std::clamp(used, 0, int(sizeof report) - 1);
    char location[260] = {};
    // The display name of the handle the file was opened through comes first, then the archive's
    // own name, and the fixed text when there is neither.
    if (!(stream->openedThroughHandle && ZFileGetArchiveDisplayName(location, stream->openedThroughHandle))) {
        Velmora::String::Format(location, sizeof location, "%s",
                                stream->archive && stream->archive->name[0] ? stream->archive->name : "<<Direct File>>");
    }
    Velmora::String::Format(report + used, sizeof report - used, "%s\n", location);
    ZFileGlobalOptions* options = ZFileGetGlobalOptions();
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    // The pointer is taken under the lock but called after it is released, so the callback does
    // not run inside the options lock taken here.
    auto callback = options->modifiedFileReportCallback;
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    if (callback) callback(stream->name ? stream->name : "", report);
}

// Runs when the last byte has been hashed. False asks the caller to fail (and read again).
bool Finish(IOStream* stream, ChecksumState* state, bool wholeFileInOneRead) {
    // Finishing alters the context, so it is done on a copy and the running one stays usable.
    Velmora::Hash::MD5Context copy = state->md5;
    uint8_t md5[16] = {};
    if (state->useMd5) Velmora::Hash::MD5Final(&copy, md5);
    // Without verify the computed sums become the file's. With verify the entry's MD5 is the
    // yardstick and must not be overwritten.
    if (!state->verify) {
        if (state->useMd5) std::memcpy(stream->entry.md5, md5, 16);
        if (state->useCrc32) stream->entry.crc32 = state->crc32;
        StoreIntoArchive(stream);
        return true;
    }
    if (Velmora::MD5Digest::Equal(md5, stream->entry.md5)) {
        if (stream->archive) System_ZFile::ClearModifiedFlag(stream->archive, stream->blockIndex);
        return true;
    }
    // Only a read that took the file from byte 0 to its end can be repeated as a whole; with
    // smaller reads the earlier pieces are already with the caller. A stream that was repaired
    // once is not sent round again.
    if (!stream->repaired && wholeFileInOneRead) {
        // Read whole at once and wrong: start over, so that the caller repairs and reads again.
        state->crc32 = 0;
        Velmora::Hash::MD5Init(&state->md5);
        state->hashedPosition = 0;
        return false;
    }
    // A mismatch that cannot be retried is reported, its modified mark is cleared and the read
    // still succeeds.
    Report(stream, md5);
    if (stream->archive) System_ZFile::ClearModifiedFlag(stream->archive, stream->blockIndex);
    return true;
}

bool Hash(IOStream* stream, ChecksumState* state, const uint8_t* data, uint64_t offset, uint64_t count) {
    if (!state->useCrc32 && !state->useMd5) return true;
    // The data must touch the hashed position. At position 1000, a block from 1200 leaves a hole
    // and one from 0 to 1000 is old, so both pass unhashed; one from 800 to 1300 skips 200 bytes
    // and adds 300.
    if (offset > state->hashedPosition || offset + count <= state->hashedPosition) return true;
    const uint64_t skip = state->hashedPosition - offset;
    // Counts no byte past the file's size. The inner min keeps the subtraction from wrapping when
    // the size was set below the hashed position.
    const uint64_t n = std::min(count - skip, state->fileSize - std::min(state->fileSize, state->hashedPosition));
    if (n == 0) return true;
    const bool fromStart = state->hashedPosition == 0;
    if (state->useCrc32) state->crc32 = Velmora::Hash::Crc32(data + skip, size_t(n), state->crc32);
    if (state->useMd5) Velmora::Hash::MD5Update(&state->md5, data + skip, uint32_t(n));
    if (state->hashedPosition + n >= state->fileSize) {
        // Returns before the position moves on, so that the restart at 0 made by Finish stands.
        if (!Finish(stream, state, fromStart)) return false;
    }
    state->hashedPosition += n;
    return true;
}

// The layers below open first; the state is built only when they succeeded.
bool ChecksumOpen(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    IOStream* stream = r->stream;
    ChecksumState* state = new (std::nothrow) ChecksumState();
    if (!state) {
        // The layers below are already open, so the request is turned into a close and sent down
        // before the open fails.
        r->operation = IO_CLOSE;
        Forward(layer, r);
        return false;
    }
    Velmora::Hash::MD5Init(&state->md5);
    state->fileSize = r->blockEntry ? r->blockEntry->fileSize : stream->entry.fileSize;
    ZFileGlobalOptions* options = ZFileGetGlobalOptions();
    EnterCriticalSection(ZFileGetGlobalOptionsLock());
    const bool reportOn = options->modifiedFileReport != 0;
    LeaveCriticalSection(ZFileGetGlobalOptionsLock());
    System_ZFile::ArchiveRecord* archive = stream->archive;
    // Verifying is for reading only; a file opened for writing takes the other branch.
    if (stream->entry.modified && reportOn && !(r->openFlags & IO_OPEN_WRITE)) {
        state->verify = true;
        state->useMd5 = true;
        if (archive) {
            uint8_t known[16];
            // The MD5 known by name replaces the one in the stream's entry; if there is none, the
            // entry's own stays the yardstick.
            if (System_ZFile::FindFileMD5(archive->nameToMd5Map, stream->name, known)) {
                std::memcpy(stream->entry.md5, known, 16);
            }
            System_ZFile::ArchiveLock lock(archive->handle, true);
            auto& saved = archive->savedChecksums;
            auto it = std::find_if(saved.begin(), saved.end(), [&](const System_ZFile::SavedChecksumState& s) {
                return s.blockIndex == stream->blockIndex;
            });
            // An earlier stream of this file was closed partway. Its sums go on from where they
            // stopped, and the record is removed so that no second stream takes it up.
            if (it != saved.end()) {
                state->hashedPosition = it->hashedPosition;
                state->md5 = it->md5;
                state->crc32 = it->crc32;
                saved.erase(it);
            }
        }
    } else if (archive) {
        // The attribute kinds kept for the archive's new files decide which sums are computed; a
        // stream with neither sum passes its data through unhashed.
        state->useCrc32 = (archive->newFileAttributeKinds & System_ZFile::ATTRIBUTE_CRC32) != 0;
        state->useMd5 = (archive->newFileAttributeKinds & System_ZFile::ATTRIBUTE_MD5) != 0;
    }
    stream->checksumState = state;
    return true;
}

bool ChecksumRead(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    IOStream* stream = r->stream;
    ChecksumState* state = StateOf(stream);
    if (r->offset > state->hashedPosition && state->hashedPosition < state->fileSize) {
        const uint64_t gap = r->offset - state->hashedPosition;
        // With 50000 bytes and 1000 hashed, a read at 6000 leaves a gap of 5000, a tenth of the
        // file, and is caught up; a read at 6001 is not, and the sums wait for a read that reaches
        // their position.
        if (gap <= kCatchUpStep || gap <= state->fileSize / 10) {
            // Close enough: read the bytes in between so that the checksum can go on.
            uint8_t step[kCatchUpStep];
            while (state->hashedPosition < r->offset) {
                uint32_t count = uint32_t(std::min<uint64_t>(kCatchUpStep, r->offset - state->hashedPosition));
                // A copy, so the caller's buffer, offset and count stay as they were.
                IORequest read = *r;
                read.buffer = step;
                read.offset = state->hashedPosition;
                read.count = count;
                if (!Forward(layer, &read) || read.count == 0) return false;
                if (!Hash(stream, state, step, read.offset, read.count)) return false;
            }
        }
    }
    // A false from the hash makes a read fail that the layers below completed, which is how a
    // wrong whole-file read gets repeated.
    return Hash(stream, state, static_cast<const uint8_t*>(r->buffer), r->offset, r->count);
}

bool ChecksumWrite(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    return Hash(r->stream, StateOf(r->stream), static_cast<const uint8_t*>(r->buffer), r->offset, r->count);
}

bool ChecksumSetSize(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    // The offset of this request carries the new size, which moves the point where the sums
    // finish.
    StateOf(r->stream)->fileSize = r->offset;
    return true;
}

bool ChecksumClose(IOLayer* layer, IORequest* r) {
    IOStream* stream = r->stream;
    ChecksumState* state = StateOf(stream);
    // Only a verification stopped partway is kept, say 3000 of 10000 bytes. At 0 there is nothing
    // to resume, and at the full size it has already finished.
    if (state && state->verify && stream->archive && state->hashedPosition > 0 &&
        state->hashedPosition < state->fileSize) {
        // The same lock under which ChecksumOpen searches and erases these records.
        System_ZFile::ArchiveLock lock(stream->archive->handle, true);
        stream->archive->savedChecksums.push_back(
            {stream->blockIndex, state->hashedPosition, state->md5, state->crc32});
    }
    delete state;
    stream->checksumState = nullptr;
    return Forward(layer, r);
}

// The place in the list selects the operation, so the order must be kept; null marks an operation
// for which this layer has no step.
const IOLayer kChecksumLayer = {{nullptr, nullptr}, LAYER_CHECKSUM,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, ChecksumSetSize, nullptr, nullptr,
     nullptr, nullptr}};

}  // namespace

// One constant layer can serve many streams, because what changes per file sits in the stream's
// checksumState.
const IOLayer* ChecksumLayer() { return &kChecksumLayer; }

}  // namespace System_Tarvex
