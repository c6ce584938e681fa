#include "legacy/iostack/delta_layer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/format.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_write.h"
#include "legacy/archive/error_handler.h"
#include "legacy/archive/little_endian.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/md5verify_layer.h"
#include "legacy/iostack/tarvex_read.h"
#include "legacy/iostack/tarvex_write.h"
#include "legacy/patch/patch.h"
#include "legacy/tarvex_api.h"

namespace System_Tarvex {

namespace {

constexpr uint32_t kErrorZeroDelta = 87;
constexpr uint32_t kErrorRead = 104;
constexpr uint32_t kErrorDelta = 131;
constexpr uint32_t kErrorSource = 1006;

constexpr auto Fail = System_ZFile::SetArchiveErrorF;

bool ArchiveRaw(const IOStream* s) {
    return s->archive && (s->archive->openFlags & System_ZFile::OPEN_RAW_PATCHES);
}

bool DeltaRead(IOLayer* layer, IORequest* request);

// The record of the stream's stack in which the delta layer's operations sit: the layers below
// it are reached through it.
IOLayer* DeltaRecord(const IOStream* s) {
    for (IOLayer* record = s->top; record; record = record->Next()) {
        if (record->slots[IOSlotOf(IO_READ)] == DeltaRead) return record;
    }
    return nullptr;
}

// count bytes of the patch data at offset, through the layers below the delta layer.
bool ReadPatchData(IOStream* s, void* buffer, uint64_t offset, uint32_t count) {
    IOLayer* record = DeltaRecord(s);
    if (!record) return false;
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = IO_READ;
    request.stream = s;
    request.buffer = buffer;
    request.offset = offset;
    request.count = count;
    return Forward(record, &request) && request.count == count;
}

bool Md5Matches(const uint8_t* data, uint64_t size, const uint8_t want[16]) {
    uint8_t md5[16];
    Velmora::Hash::MD5(md5, data, uint32_t(size));
    return std::memcmp(md5, want, 16) == 0;
}

// ---- DeltaData's steps ----

bool ReadMD5Chunk(DeltaData* d) {
    static const uint8_t kNone[16] = {};
    if (std::memcmp(d->sourceMd5, kNone, 16) != 0) return true;
    uint64_t at = 0;
    while (at + 8 <= d->deltaSize) {
        uint8_t head[8];
        if (!ReadPatchData(d->stream, head, at, 8)) return false;
        const uint32_t tag = System_ZFile::LittleEndian::Get32(head);
        const uint32_t size = System_ZFile::LittleEndian::Get32(head + 4);
        if (tag == Velmora::Patch::kTagMd5) {
            uint8_t digests[32];
            if (at + 8 + 32 > d->deltaSize || !ReadPatchData(d->stream, digests, at + 8, 32)) return false;
            // A patch whose result is its source patches nothing: refused.
            if (std::memcmp(digests, digests + 16, 16) == 0) return false;
            std::memcpy(d->sourceMd5, digests, 16);
            std::memcpy(d->targetMd5, digests + 16, 16);
            return true;
        }
        if (tag == Velmora::Patch::kTagPatch) {
            at += Velmora::Patch::kPatchChunkSize;
        } else if (size == 0) {
            return false;
        } else {
            at += size;
        }
    }
    return false;
}

bool OpenSrcFile(DeltaData* d) {
    if (d->source) return true;
    IOStream* s = d->stream;
    const uint64_t after = s->openedThroughHandle ? s->openedThroughHandle : (s->archive ? s->archive->handle : 0);
    HZFILE source = nullptr;
    if (ZFileOpenFileEx(s->name, d->sourceMd5, after, ZFILE_LOOKUP_AFTER_HANDLE, &source) == 0 || !source) {
        Fail(kErrorSource, "%s - fail to open ", "System_Tarvex::DeltaData::OpenSrcFile");
        return false;
    }
    d->source = source;
    return true;
}

void CloseSource(DeltaData* d) {
    if (d->source) ZFileCloseFile(d->source);
    d->source = nullptr;
}

bool Init(DeltaData* d, bool recursive) {
    IOStream* s = d->stream;
    if (!ReadMD5Chunk(d)) return false;
    if (!OpenSrcFile(d)) {
        s->patchChainComplete = 0;
        return false;
    }
    if (!recursive) return s->patchChainComplete != 0;
    for (HZFILE source = d->source;;) {
        IOStream* next = source->stream.Get();
        const bool ready = ReadAndInitializeMetadata(next);
        DeltaData* below = ready ? GetDeltaData(next) : nullptr;
        if (ready && !below) return s->patchChainComplete != 0;
        if (!ready || !below->source) {
            CloseSource(d);
            s->patchChainComplete = 0;
            return false;
        }
        source = below->source;
    }
}

// A patch makes its target from copies of its source and from its own bytes, which unpack at most
// 128-fold: a target size beyond both is damage, and no buffer is sized from it.
bool TargetSizeBelievable(const DeltaData* d, uint64_t sourceSize) {
    return d->targetSize <= std::max<uint64_t>(sourceSize, 128ull * d->deltaSize);
}

// Reads the whole source of the level, checked against the source MD5.
bool ReadSource(DeltaData* d, std::vector<uint8_t>* out) {
    const IOStreamRef& source = d->source->stream;
    const uint64_t size = StreamGetSize(source);
    if (size > kMaxPatchedSize) return false;
    out->resize(size_t(size));
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t got = 0;
        if ((size == 0 || (StreamRead(source, out->data(), 0, uint32_t(size), &got) && got == size)) &&
            Md5Matches(out->data(), size, d->sourceMd5)) {
            return true;
        }
        Fail(kErrorRead, "%s - Read source error %u", "System_Tarvex::DeltaData::ReadSource", unsigned(size));
        if (attempt == 0 && !System_ZFile::RepairOpenFile(d->source)) break;
    }
    return false;
}

bool ReadPatch(DeltaData* d, std::vector<uint8_t>* patch) {
    return ReadPatchData(d->stream, patch->data(), 0, d->deltaSize) && Md5Matches(patch->data(), d->deltaSize, d->deltaMd5);
}

// The file-level repair of the level's patch file. `holder` is the handle that holds the level's
// stream (the source handle of the level above), null for the top level, whose handle is the
// caller's: a temporary one stands in for it. A repair in place leaves *replaced false and the
// patch is read again. A repair that swapped in a good copy from a later archive (same MD5, so
// the same result) reads that copy whole into output instead; the top level keeps the copy for
// its later reads.
bool RepairPatchFile(DeltaData* d, HZFILE holder, uint8_t* output, bool* replaced) {
    *replaced = false;
    IOStream* s = d->stream;
    // The level's stream, and with it d, lives until the end of this function even when the
    // repair swaps it out of its holder.
    IOStreamRef::AddRef(s);
    const IOStreamRef keep = IOStreamRef::Adopt(s);
    HZFILERecord temporary;
    HZFILE handle = holder;
    if (!handle) {
        temporary.stream = keep;
        handle = &temporary;
    }
    if (!System_ZFile::RepairOpenFile(handle)) return false;
    if (handle->stream.Get() == s) return true;
    *replaced = true;
    uint32_t got = 0;
    const bool ok = d->targetSize <= kMaxPatchedSize &&
                    StreamRead(handle->stream, output, 0, uint32_t(d->targetSize), &got) && got == d->targetSize &&
                    Md5Matches(output, d->targetSize, d->targetMd5);
    if (!holder) {
        HZFILERecord* copy = new (std::nothrow) HZFILERecord();
        if (copy) {
            copy->stream = std::move(temporary.stream);
            if (d->replacement) ZFileCloseFile(d->replacement);
            d->replacement = copy;
        }
    }
    return ok;
}

// Applies the level's patch to input into output (the level's target size). `holder` as for
// RepairPatchFile.
bool PatchLevel(DeltaData* d, uint8_t* output, const std::vector<uint8_t>& input, HZFILE holder) {
    std::vector<uint8_t> patch(d->deltaSize);
    if (!ReadPatch(d, &patch)) {
        Fail(kErrorRead, "%s - Read delta error %lld %u", "System_Tarvex::DeltaData::PatchLevel", 0ll,
             unsigned(d->deltaSize));
        bool replaced = false;
        if (!RepairPatchFile(d, holder, output, &replaced)) return false;
        if (replaced) return true;  // d may be gone: the copy's bytes are the level's result
        if (!ReadPatch(d, &patch)) return false;
    }
    std::unique_ptr<Velmora::Patch::Patch> applier(Velmora::Patch::Patch::Create(patch.data(), d->deltaSize));
    if (!applier || !applier->Apply(input.data(), uint32_t(input.size()), output, uint32_t(d->targetSize))) {
        return false;
    }
    return Md5Matches(output, d->targetSize, d->targetMd5);
}

// The whole result into destination: the deepest level first, each level's output checked.
bool PatchIntoBuffer(DeltaData* d, uint8_t* destination) {
    std::vector<DeltaData*> levels{d};
    for (DeltaData* level = d; level->source;) {
        IOStream* next = level->source->stream.Get();
        DeltaData* below = GetDeltaData(next);
        if (!below) break;
        next->entry.crc32 = 0;
        levels.push_back(below);
        level = below;
    }
    std::vector<uint8_t> input;
    if (!levels.back()->source || !ReadSource(levels.back(), &input)) return false;
    if (levels.size() == 1) return PatchLevel(d, destination, input, nullptr);
    for (size_t i = levels.size(); i-- > 0;) {
        DeltaData* level = levels[i];
        if (level->targetSize > kMaxPatchedSize || !TargetSizeBelievable(level, input.size())) return false;
        std::vector<uint8_t> output;
        // A level below the top is held by the source handle of the level above it.
        HZFILE holder = i > 0 ? levels[i - 1]->source : nullptr;
        if (i == 0) {
            if (!PatchLevel(level, destination, input, holder)) {
                Fail(kErrorDelta, "%s - PatchLevel error", "System_Tarvex::DeltaData::PatchIntoBuffer");
                return false;
            }
            return Md5Matches(destination, d->targetSize, d->targetMd5);
        }
        output.resize(size_t(level->targetSize));
        if (!PatchLevel(level, output.data(), input, holder)) {
            Fail(kErrorDelta, "%s - PatchLevel error", "System_Tarvex::DeltaData::PatchIntoBuffer");
            return false;
        }
        input.swap(output);
    }
    return false;
}

bool PatchedReadOrThrow(DeltaData* d, uint8_t* out, uint64_t offset, uint32_t* count);

// The sizes of a chain's levels come from their archives: a level too large for memory fails the
// read instead of ending the program.
bool PatchedRead(DeltaData* d, uint8_t* out, uint64_t offset, uint32_t* count) {
    try {
        return PatchedReadOrThrow(d, out, offset, count);
    } catch (const std::bad_alloc&) {
        d->applied.clear();
        d->applied.shrink_to_fit();
        d->hasApplied = false;
        Fail(kErrorDelta, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "System_Tarvex::DeltaData::Read",
             static_cast<long long>(offset), int(*count), static_cast<unsigned long long>(d->targetSize));
        return false;
    }
}

bool PatchedReadOrThrow(DeltaData* d, uint8_t* out, uint64_t offset, uint32_t* count) {
    if (offset >= d->targetSize) {
        *count = 0;
        return true;
    }
    if (*count > d->targetSize - offset) *count = uint32_t(d->targetSize - offset);
    if (*count == 0) return true;
    if (d->replacement) {
        uint32_t got = 0;
        if (!StreamRead(d->replacement->stream, out, offset, *count, &got)) return false;
        *count = got;
        return true;
    }
    if (!d->hasApplied) {
        if (offset == 0 && *count == d->targetSize) return PatchIntoBuffer(d, out);
        // The target size comes from the archive: refuse what no buffer can hold.
        bool ok = d->targetSize <= kMaxPatchedSize &&
                  (d->raw || !d->source || TargetSizeBelievable(d, StreamGetSize(d->source->stream)));
        if (ok) d->applied.resize(size_t(d->targetSize));
        ok = ok && PatchIntoBuffer(d, d->applied.data());
        if (!ok) {
            d->applied.clear();
            d->applied.shrink_to_fit();
            Fail(kErrorDelta, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "System_Tarvex::DeltaData::Read",
                 static_cast<long long>(offset), int(*count), static_cast<unsigned long long>(d->targetSize));
            return false;
        }
        d->hasApplied = true;
    }
    std::memcpy(out, d->applied.data() + offset, *count);
    return true;
}

// ---- the delta layer ----

void FreeDelta(IOStream* s) {
    DeltaData* d = GetDeltaData(s);
    if (!d) return;
    CloseSource(d);
    if (d->replacement) ZFileCloseFile(d->replacement);
    delete d;
    s->deltaState = nullptr;
}

bool DeltaOpen(IOLayer* layer, IORequest* request) {
    IOStream* s = request->stream;
    const uint8_t* header = static_cast<const uint8_t*>(request->buffer);
    if (!header) {
        // A patch being written: its header is made at close, by the archive write path.
        if (!Forward(layer, request)) return false;
        DeltaData* d = new (std::nothrow) DeltaData();
        if (!d) return false;
        d->stream = s;
        d->targetSize = s->entry.fileSize;
        d->writing = true;
        Velmora::Hash::MD5Init(&d->writtenMd5);
        s->deltaState = d;
        return true;
    }
    bool ok = false;
    DeltaData* d = new (std::nothrow) DeltaData();
    if (!d) {
        Fail(kErrorDelta, "%s - InitializeDeltaData error", "System_Tarvex::delta_open");
    } else {
        d->stream = s;
        d->deltaSize = System_ZFile::LittleEndian::Get32(header + 8);
        std::memcpy(d->deltaMd5, header + 12, 16);
        d->targetSize = s->entry.fileSize;
        d->patchPosition = s->entry.position;
        d->raw = ArchiveRaw(s);
        s->deltaState = d;
        if (d->deltaSize == 0) {
            Fail(kErrorZeroDelta, "%s - m_deltaSize is 0", "System_Tarvex::DeltaData::AdjustHandleBlockEntry");
        } else {
            // The stream now describes the patch data behind the header.
            s->entry.position = d->patchPosition + kPatchFileHeaderSize;
            s->entry.storedSize -= kPatchFileHeaderSize;
            s->entry.fileSize = d->deltaSize;
            if (s->handler) s->handler->UpdateFilePosition();
            // Patch data in more sectors than the result has: its sector table is sized from the
            // patch data, never from the result.
            const uint32_t sector = s->archive && s->archive->sectorSize ? s->archive->sectorSize : 512;
            if (d->deltaSize >= sector && d->deltaSize > d->targetSize && d->deltaSize / sector > d->targetSize / sector) {
                request->openFlags |= IO_OPEN_OWN_SECTOR_TABLE;
            }
            IOHandler* oldHandler = s->handler;
            Velmora::Tarvex::TvxErrorHandler* oldErrors = s->errorHandler;
            request->buffer = nullptr;
            if (!Forward(layer, request)) {
                Fail(kErrorDelta, "%s - stack open error", "System_Tarvex::delta_open");
                s->handler = oldHandler;
                s->errorHandler = oldErrors;
            } else {
                // The new handler reads through the old one's raw stream (the MD5 check, if any).
                if (oldHandler && s->handler != oldHandler) {
                    s->handler->SetRaw(oldHandler->Raw());
                    delete oldHandler;
                }
                if (oldErrors && s->errorHandler != oldErrors) delete oldErrors;
                ok = d->raw || Init(d, false);
            }
        }
    }
    if (!ok) {
        Fail(kErrorDelta, "%s - error and close", "System_Tarvex::delta_open");
        FreeDelta(s);
        // The stream stays with the caller, whose later reads fail: they still name the file and
        // its archive, so the stream keeps a copy of its name and a reference to the archive.
        const size_t length = std::strlen(s->name ? s->name : "") + 1;
        char* name = static_cast<char*>(Velmora::Memory::AllocateRaw(length));
        if (name) std::memcpy(name, s->name ? s->name : "", length);
        System_ZFile::ArchiveRecord* archive = s->archive;
        if (archive) System_ZFile::AddArchiveRef(archive);
        IORequest close;
        std::memset(&close, 0, sizeof close);
        close.operation = IO_CLOSE;
        close.stream = s;
        CallDown(s->top, &close);
        s->top = IOStackManager::GetStack(0);
        s->name = name;
        s->archive = archive;
        s->keptAfterFailedOpen = 1;
    }
    return ok;
}

// ---- writing ----

// The "PTCH" and "MD5_" chunks of the first bytes written.
bool ReadWrittenChunks(DeltaData* d, const void* bytes, uint32_t count) {
    Velmora::Patch::PatchBuffer buffer;
    buffer.loaded = count;
    buffer.bytes = static_cast<const uint8_t*>(bytes);
    buffer.size = count;
    buffer.stream = Velmora::Patch::NullStream::Instance();
    uint64_t at = 0;
    uint8_t head[Velmora::Patch::kPatchChunkSize];
    if (!Velmora::Patch::FindChunk(buffer, &at, Velmora::Patch::kTagPatch) || !buffer.Read(at, head, sizeof head)) {
        return false;
    }
    uint8_t digests[32];
    if (!Velmora::Patch::FindChunk(buffer, &at, Velmora::Patch::kTagMd5) || !buffer.Read(at + 8, digests, 32)) {
        return false;
    }
    // The reader refuses a patch whose result is its source: such a patch is not written either.
    if (std::memcmp(digests, digests + 16, 16) == 0) return false;
    d->patchSourceSize = System_ZFile::LittleEndian::Get32(head + 8);
    d->patchTargetSize = System_ZFile::LittleEndian::Get32(head + 12);
    std::memcpy(d->sourceMd5, digests, 16);
    std::memcpy(d->targetMd5, digests + 16, 16);
    d->chunksRead = true;
    return true;
}

bool DeltaWrite(IOLayer* layer, IORequest* request) {
    IOStream* s = request->stream;
    DeltaData* d = GetDeltaData(s);
    if (!d || !d->writing) return Forward(layer, request);
    d->lastWriteSucceeded = false;
    if (!d->chunksRead && !ReadWrittenChunks(d, request->buffer, request->count)) {
        Fail(kErrorDelta, "%s - no PTCH and MD5_ chunks in the first write", "System_Tarvex::DeltaData::Write");
        return false;
    }
    // The patch data goes behind room for the patch file header, which is written at close.
    if (!d->placed && (!s->handler || !s->handler->ReserveHead(kPatchFileHeaderSize))) {
        Fail(kErrorDelta, "%s - no room for the patch file header", "System_Tarvex::DeltaData::Write");
        return false;
    }
    if (!Forward(layer, request)) return false;
    if (!d->placed) {
        d->placed = true;
        d->patchPosition = s->entry.position - kPatchFileHeaderSize;
    }
    Velmora::Hash::MD5Update(&d->writtenMd5, request->buffer, request->count);
    d->lastWriteSucceeded = true;
    return true;
}

void StoreEntry(IOStream* s) {
    System_ZFile::ArchiveRecord* archive = s->archive;
    if (archive && s->blockIndex < archive->blockEntries.size()) archive->blockEntries[s->blockIndex] = s->entry;
}

// A written file that is no patch (no chunks, a failed last write): it is dropped, as a file that
// did not get all its bytes is.
void DropWrittenFile(IOStream* s, const DeltaData* d) {
    System_ZFile::BlockEntry& e = s->entry;
    if (!(e.flags & System_ZFile::BLOCK_EXISTS) || !s->archive) return;
    const uint64_t start = d->placed ? d->patchPosition : e.position;
    const uint64_t size = e.storedSize + (d->placed ? kPatchFileHeaderSize : 0);
    System_ZFile::ResizeRegion(s->archive, start, size, 0, false);
    e.flags &= ~System_ZFile::BLOCK_EXISTS;
    e.storedSize = 0;
    StoreEntry(s);
}

// Finishes the patch data (the writer's flush below), then writes the patch file header in front
// of it and makes the block entry describe the patched result.
bool FinishWrittenPatch(IOStream* s, DeltaData* d) {
    // The delta layer has no Flush of its own: the stack's Flush reaches the writer.
    IORequest flush;
    std::memset(&flush, 0, sizeof flush);
    flush.operation = IO_FLUSH;
    flush.stream = s;
    const bool flushed = CallDown(s->top, &flush);
    System_ZFile::ArchiveRecord* archive = s->archive;
    System_ZFile::BlockEntry& e = s->entry;
    if (!flushed || !d->lastWriteSucceeded || !d->placed || !archive || !archive->container ||
        !(e.flags & System_ZFile::BLOCK_EXISTS) || e.fileSize > 0xFFFFFFFFull) {
        DropWrittenFile(s, d);
        Fail(kErrorDelta, "%s - the patch file was not finished", "System_Tarvex::DeltaData::Close");
        return false;
    }
    uint8_t header[kPatchFileHeaderSize] = {};
    System_ZFile::LittleEndian::Put16(header, kPatchFileHeaderSize);
    System_ZFile::LittleEndian::Put32(header + 4, kPatchFileHeaderFlags);
    System_ZFile::LittleEndian::Put32(header + 8, uint32_t(e.fileSize));
    Velmora::Hash::MD5Context copy = d->writtenMd5;
    Velmora::Hash::MD5Final(&copy, header + 12);
    const uint32_t pieces = archive->header.md5PieceSize;
    if (!StreamWrite(archive->container, header, d->patchPosition, kPatchFileHeaderSize) ||
        !AppendMD5Pieces(archive->container, d->patchPosition, e.storedSize + kPatchFileHeaderSize, pieces)) {
        DropWrittenFile(s, d);
        Fail(kErrorDelta, "%s - writing the patch file header failed", "System_Tarvex::DeltaData::Close");
        return false;
    }
    if (s->handler) s->handler->SetWriteLimit(e.fileSize);
    e.position = d->patchPosition;
    e.fileSize = d->patchTargetSize;
    std::memcpy(e.md5, d->targetMd5, 16);
    e.storedSize += kPatchFileHeaderSize;
    e.deltaFlag = 1;
    if (s->handler) s->handler->UpdateFilePosition();
    // The writer's append already covers the header: the region is exactly header and data.
    StoreEntry(s);
    return true;
}

bool DeltaClose(IOLayer* layer, IORequest* request) {
    IOStream* s = request->stream;
    DeltaData* d = GetDeltaData(s);
    const bool finished = !d || !d->writing || FinishWrittenPatch(s, d);
    FreeDelta(s);
    // The layers below are closed in every case: they hold the handler and the archive's
    // references.
    const bool closed = Forward(layer, request);
    return finished && closed;
}

bool DeltaRead(IOLayer* layer, IORequest* request) {
    IOStream* s = request->stream;
    DeltaData* d = GetDeltaData(s);
    if (!d || d->raw || d->writing) return Forward(layer, request);
    if (!Init(d, true)) return false;
    return PatchedRead(d, static_cast<uint8_t*>(request->buffer), request->offset, &request->count);
}

bool DeltaGetSize(IOLayer*, IORequest* request) {
    const DeltaData* d = GetDeltaData(request->stream);
    if (!d) return false;
    request->offset = d->raw ? d->deltaSize : d->targetSize;
    return true;
}

const IOLayer kDeltaLayer = {{nullptr, nullptr}, LAYER_DELTA,
    {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr, DeltaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- the metadata layer ----

bool MetadataOpen(IOLayer* layer, IORequest* request) {
    if (!Forward(layer, request)) return false;  // the tarvex_read preparation and handler
    IOStream* s = request->stream;
    // Raw patch files describe their patch data from the start; the others wait for a read.
    if (!ArchiveRaw(s)) return true;
    return ReadAndInitializeMetadata(s);
}

bool MetadataRead(IOLayer*, IORequest* request) {
    IOStream* s = request->stream;
    if (!ReadAndInitializeMetadata(s)) return false;
    return CallDown(s->top, request);
}

bool MetadataGetSize(IOLayer*, IORequest* request) {
    request->offset = request->stream->entry.fileSize;
    return true;
}

const IOLayer kMetadataLayer = {{nullptr, nullptr}, LAYER_METADATA,
    {MetadataOpen, nullptr, MetadataRead, nullptr, nullptr, MetadataGetSize, nullptr, nullptr, nullptr, nullptr,
     nullptr}};

}  // namespace

const IOLayer* DeltaLayer() { return &kDeltaLayer; }
const IOLayer* MetadataLayer() { return &kMetadataLayer; }

bool ReadAndInitializeMetadata(IOStream* s) {
    if (!s || !s->top || !(s->top->mask & LAYER_METADATA)) return true;
    System_ZFile::ArchiveRecord* archive = s->archive;
    if (archive && archive->header.md5PieceSize > 0 && !InsertMD5Verify(s, archive->header.md5PieceSize, 0)) {
        return false;
    }
    uint8_t header[kMetadataReadSize] = {};
    const uint32_t n = uint32_t(std::min<uint64_t>(kMetadataReadSize, s->entry.storedSize));
    // The header lies before the patch data's own layout (its sector table, when sectored), so
    // it is read as the raw stored bytes.
    if (s->handler) {
        if (!s->handler->IOHandler::PerformRead(header, 0, n)) {
            Fail(kErrorRead, "%s - fail in readFunc ", "System_Tarvex::ReadAndInitializeMetadata");
            return false;
        }
    } else {
        uint32_t got = 0;
        if (!archive || !StreamRead(archive->container, header, s->entry.position, n, &got) || got != n) {
            Fail(kErrorRead, "%s - fail in Read", "System_Tarvex::ReadAndInitializeMetadata");
            return false;
        }
    }
    if (n < 8) {
        Fail(kErrorRead, "%s - read incomplete %d", "System_Tarvex::ReadAndInitializeMetadata", int(n));
        return false;
    }
    const uint32_t flags = System_ZFile::LittleEndian::Get32(header + 4);
    if (header[2] != 0 || flags != kPatchFileHeaderFlags || n < kPatchFileHeaderSize) {
        Fail(kErrorDelta, "%s - meta corrupted %u %d", "System_Tarvex::ReadAndInitializeMetadata", unsigned(header[2]),
             int(flags));
        return false;
    }
    s->top = IOStackManager::GetStack((s->top->mask & ~LAYER_METADATA) | LAYER_DELTA);
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = IO_OPEN;
    request.stream = s;
    request.openFlags = IO_OPEN_ENTRY_LOADED;
    request.buffer = header;
    return CallDown(s->top, &request);
}

}  // namespace System_Tarvex
