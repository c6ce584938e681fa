#include "legacy/iostack/delta_layer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/format.h"
#include "foundation/md5.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/error_handler.h"
#include "legacy/archive/little_endian.h"
#include "legacy/file_api_internal.h"
#include "legacy/file_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/md5verify_layer.h"
#include "legacy/iostack/tarvex_read.h"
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

// Applies the level's patch to input into output (the level's target size).
bool PatchLevel(DeltaData* d, uint8_t* output, const std::vector<uint8_t>& input) {
    std::vector<uint8_t> patch(d->deltaSize);
    if (!ReadPatchData(d->stream, patch.data(), 0, d->deltaSize) || !Md5Matches(patch.data(), d->deltaSize, d->deltaMd5)) {
        Fail(kErrorRead, "%s - Read delta error %lld %u", "System_Tarvex::DeltaData::PatchLevel", 0ll,
             unsigned(d->deltaSize));
        return false;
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
    if (levels.size() == 1) return PatchLevel(d, destination, input);
    for (size_t i = levels.size(); i-- > 0;) {
        DeltaData* level = levels[i];
        if (level->targetSize > kMaxPatchedSize) return false;
        std::vector<uint8_t> output;
        if (i == 0) {
            if (!PatchLevel(level, destination, input)) {
                Fail(kErrorDelta, "%s - PatchLevel error", "System_Tarvex::DeltaData::PatchIntoBuffer");
                return false;
            }
            return Md5Matches(destination, d->targetSize, d->targetMd5);
        }
        output.resize(size_t(level->targetSize));
        if (!PatchLevel(level, output.data(), input)) {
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
    if (!d->hasApplied) {
        if (offset == 0 && *count == d->targetSize) return PatchIntoBuffer(d, out);
        // The target size comes from the archive: refuse what no buffer can hold.
        bool ok = d->targetSize <= kMaxPatchedSize;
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
        IORequest close;
        std::memset(&close, 0, sizeof close);
        close.operation = IO_CLOSE;
        close.stream = s;
        CallDown(s->top, &close);
        s->top = IOStackManager::GetStack(0);
    }
    return ok;
}

bool DeltaClose(IOLayer* layer, IORequest* request) {
    FreeDelta(request->stream);
    return Forward(layer, request);
}

bool DeltaRead(IOLayer* layer, IORequest* request) {
    IOStream* s = request->stream;
    DeltaData* d = GetDeltaData(s);
    if (!d || d->raw) return Forward(layer, request);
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
    {DeltaOpen, DeltaClose, DeltaRead, nullptr, nullptr, DeltaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};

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
