// The layers that know nothing of the archive format: direct (a disk file through the
// foundation's file API), memory, baseoffset, locking, and the three layers of large unbuffered
// disk files: unbuffered (sector-aligned transfers through a bounce buffer), IOAlignUnit (a
// write-back cache of four 1 MiB units) and blockmap (written units read back and compared).
#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/memory.h"
#include "foundation/utf.h"
#include "legacy/iostack/io_layers.h"

namespace System_Tarvex {

namespace {

using Velmora::File::StreamRecord;

// A request of the stream's own, sent down from `layer`.
bool Below(IOLayer* layer, IOStream* stream, uint32_t op, void* buffer, uint64_t offset, uint32_t* count) {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = op;
    request.stream = stream;
    request.buffer = buffer;
    request.offset = offset;
    // The count goes in as the wanted bytes and comes back as the bytes really moved, so a caller
    // that passes its own variable must compare the two to notice a short transfer.
    request.count = count ? *count : 0;
    if (!Forward(layer, &request)) return false;
    if (count) *count = request.count;
    return true;
}

// Asks the layers below for their size, which comes back in the offset field. A refused request
// and a size the direct layer does not know both end as ~0, so callers have one value to test.
uint64_t SizeBelow(IOLayer* layer, IOStream* stream) {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = IO_GET_SIZE;
    request.stream = stream;
    return Forward(layer, &request) ? request.offset : ~uint64_t(0);
}

// A layer whose own part of an Open failed after the layers below opened: they close again.
bool UndoOpen(IOLayer* layer, IORequest* r) {
    // The caller's request is reused with only its operation changed, so it still names the same
    // stream. The result of the close does not matter: false is returned either way, which makes
    // OpenStream discard the stream.
    r->operation = IO_CLOSE;
    Forward(layer, r);
    return false;
}

// The copy includes the terminator and belongs to the caller, who gives it back with
// Velmora::Memory::Free. Null means that the allocation failed.
char* CopyText(const char* text) {
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Velmora::Memory::AllocateRaw(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Aligned blocks carved from a larger allocation; the raw pointer is what is freed.
struct AlignedBlock {
    void* raw = nullptr;
    uint8_t* data = nullptr;
    bool Allocate(size_t size, size_t alignment) {
        // The extra `alignment` bytes leave room to move the start up to the next boundary and
        // still have `size` bytes after it.
        raw = Velmora::Memory::AllocateEx(size + alignment, Velmora::Memory::FLAG_ZERO, "IOStream", __FILE__, __LINE__);
        if (!raw) return false;
        const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
        // Rounds up to a multiple of the alignment, which must be a power of two. With alignment
        // 0x1000, a raw address ending in 0x2010 gives a data address ending in 0x3000.
        data = reinterpret_cast<uint8_t*>((p + alignment - 1) & ~uintptr_t(alignment - 1));
        return true;
    }
    // Clearing raw also marks the block as absent: EnsureUnitMemory and AlignClose test raw to
    // know whether there is memory.
    void Free() {
        Velmora::Memory::Free(raw);
        raw = nullptr;
        data = nullptr;
    }
};

// ---- direct ----

bool DirectOpen(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    // An alternative name wins over the plain one, and it is also the name the stream then keeps.
    const char* path = r->alternativeName ? r->alternativeName : r->name;
    if (!path) return false;
    // The name is copied before the file opens, so a failed allocation leaves no open file to
    // close.
    char* copy = CopyText(path);
    if (!copy) return false;
    StreamRecord* file = nullptr;
    if (!Velmora::File::Open(path, &file, r->openFlags)) {
        Velmora::Memory::Free(copy);
        return false;
    }
    s->file = file;
    const Velmora::File::FileInfo* info = Velmora::File::GetFileInfoPtr(file);
    // With an unknown size the entry keeps what OpenStream copied into it from the request;
    // otherwise both sizes become the size on disk.
    if (info && info->size != Velmora::File::kUnknownFileInfo.size) {
        s->entry.storedSize = info->size;
        s->entry.fileSize = info->size;
    }
    s->position = 0;
    // From here the stream owns the copy, and DirectClose frees it.
    s->name = copy;
    return true;
}

bool DirectClose(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    Velmora::Memory::Free(const_cast<char*>(s->name));
    s->name = nullptr;
    // A stream without a file counts as closed already. If the file API fails to close, the record
    // stays in the stream and the failure goes up.
    if (!s->file) return true;
    if (!Velmora::File::Close(s->file)) return false;
    s->file = nullptr;
    return true;
}

bool DirectRead(IOLayer*, IORequest* r) {
    // The count is passed by address, so the request returns with what the file API reports rather
    // than with what was asked for.
    return Velmora::File::ReadAtEx(r->stream->file, int64_t(r->offset), r->buffer, &r->count);
}

bool DirectWrite(IOLayer*, IORequest* r) {
    return Velmora::File::WriteAtEx(r->stream->file, int64_t(r->offset), r->buffer, &r->count);
}

bool DirectFlush(IOLayer*, IORequest* r) { return Velmora::File::Flush(r->stream->file); }

bool DirectGetSize(IOLayer*, IORequest* r) {
    const Velmora::File::FileInfo* info = Velmora::File::GetFileInfoPtr(r->stream->file);
    // A missing info record gives ~0 in offset while the call itself still succeeds, so callers
    // must test the value as well as the result.
    r->offset = info ? info->size : ~uint64_t(0);
    return true;
}

bool DirectSetSize(IOLayer*, IORequest* r) { return Velmora::File::SetSize(r->stream->file, int64_t(r->offset)); }

bool DirectSeek(IOLayer*, IORequest* r) { return Velmora::File::Seek(r->stream->file, int64_t(r->offset), 0); }

// Closes the file and opens it again with the same path and mode. The stream object, its name and
// the state of the layers above stay as they are.
bool DirectReopen(IOLayer*, IORequest* r) {
    IOStream* s = r->stream;
    if (!s->file) return false;
    // Path and mode are taken out of the record before Close, because the record must not be read
    // afterwards.
    char* path = CopyText(s->file->path);
    if (!path) return false;
    const uint32_t mode = s->file->mode;
    Velmora::File::Close(s->file);
    s->file = nullptr;
    const bool opened = Velmora::File::Open(path, &s->file, mode);
    Velmora::Memory::Free(path);
    return opened;
}

// ---- memory ----

struct MemoryHolder {
    MemoryBuffer* buffer;
    uint8_t owned;
};

// Sets the size and grows the storage only when the capacity is too small. Shrinking keeps the
// storage, so growing again may need no allocation. On failure the buffer is unchanged.
bool MemoryResize(MemoryBuffer* buffer, uint64_t size) {
    // Size and capacity are 32-bit fields, so a larger size could not be stored in them.
    if (size > 0xFFFFFFFFull) return false;
    if (size > buffer->capacity) {
        // The bytes may move here, so a pointer to them taken before a write or resize must not be
        // used afterwards. This holds for a caller's own buffer too.
        void* grown = Velmora::Memory::Reallocate(buffer->bytes, size_t(size), 0);
        if (!grown) return false;
        buffer->bytes = static_cast<uint8_t*>(grown);
        buffer->capacity = uint32_t(size);
    }
    // Bytes that come into view read as zero, even those left from before a shrink. Going from
    // size 100 to 40 and then to 60 clears bytes 40 to 59.
    if (size > buffer->size) std::memset(buffer->bytes + buffer->size, 0, size_t(size - buffer->size));
    buffer->size = uint32_t(size);
    return true;
}

bool MemoryOpen(IOLayer*, IORequest* r) {
    MemoryHolder* holder = static_cast<MemoryHolder*>(Velmora::Memory::AllocateRaw(sizeof(MemoryHolder)));
    if (!holder) return false;
    holder->owned = 0;
    holder->buffer = static_cast<MemoryBuffer*>(r->buffer);
    if (!holder->buffer) {
        MemoryBuffer* own = static_cast<MemoryBuffer*>(Velmora::Memory::AllocateRaw(sizeof(MemoryBuffer)));
        // MemoryResize reads capacity and size and reallocates from bytes, so all three need
        // defined values before the first call.
        if (own) *own = MemoryBuffer{0, 0, nullptr};
        // A buffer made here starts with the default size as its size, not only as its capacity,
        // so the stream reports that many zero bytes from the start.
        if (!own || !MemoryResize(own, kMemoryLayerDefaultSize)) {
            Velmora::Memory::Free(own);
            Velmora::Memory::Free(holder);
            return false;
        }
        holder->buffer = own;
        holder->owned = 1;
    }
    r->stream->memoryState = holder;
    r->stream->position = 0;
    return true;
}

MemoryBuffer* MemoryOf(IORequest* r) { return static_cast<MemoryHolder*>(r->stream->memoryState)->buffer; }

bool MemoryClose(IOLayer*, IORequest* r) {
    MemoryHolder* holder = static_cast<MemoryHolder*>(r->stream->memoryState);
    if (holder && holder->owned) {
        Velmora::Memory::Free(holder->buffer->bytes);
        Velmora::Memory::Free(holder->buffer);
    }
    Velmora::Memory::Free(holder);
    r->stream->memoryState = nullptr;
    return true;
}

bool MemoryRead(IOLayer*, IORequest* r) {
    MemoryBuffer* b = MemoryOf(r);
    // A read exactly at the end succeeds with count 0, and one beyond it fails. With size 100, a
    // read of 20 bytes at 90 gives 10.
    if (r->offset > b->size) return false;
    r->count = uint32_t(std::min<uint64_t>(r->count, b->size - r->offset));
    if (r->count) std::memcpy(r->buffer, b->bytes + r->offset, r->count);
    return true;
}

bool MemoryWrite(IOLayer*, IORequest* r) {
    MemoryBuffer* b = MemoryOf(r);
    // The sum is taken in 64 bits, so an end beyond the 32-bit limit is seen and refused instead
    // of wrapping around.
    const uint64_t end = r->offset + r->count;
    if (end > 0xFFFFFFFFull) return false;
    // A write past the end grows the buffer and leaves zeros in the gap. With size 10, writing 5
    // bytes at 20 makes the size 25, with bytes 10 to 19 zero.
    if (end > b->size && !MemoryResize(b, end)) return false;
    if (r->count) std::memcpy(b->bytes + r->offset, r->buffer, r->count);
    return true;
}

bool MemoryFlush(IOLayer*, IORequest*) { return true; }
bool MemoryGetSize(IOLayer*, IORequest* r) {
    r->offset = MemoryOf(r)->size;
    return true;
}
bool MemorySetSize(IOLayer*, IORequest* r) { return MemoryResize(MemoryOf(r), r->offset); }

// ---- baseoffset ----

bool BaseShifted(IOLayer* layer, IORequest* r) {
    const uint64_t original = r->offset;
    r->offset += r->stream->baseOffset;
    const bool ok = Forward(layer, r);
    // The caller's offset must come back unchanged: UnbufferedWrite, for one, works out the end of
    // the data from it after forwarding.
    r->offset = original;
    return ok;
}

bool BaseGetSize(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    // The size from below counts from the start of the file, so the base is taken off to match the
    // offsets used above.
    r->offset -= r->stream->baseOffset;
    return true;
}

// ---- locking ----

bool LockingOpen(IOLayer* layer, IORequest* r) {
    // The layers below open first and without the lock, which does not exist yet. No other thread
    // can have the stream at this point, because OpenStream hands it out only after the open
    // succeeds.
    if (!Forward(layer, r)) return false;
    // The section lives on the heap at a fixed address, since a critical section must not be
    // copied or moved once initialized.
    CRITICAL_SECTION* lock = new (std::nothrow) CRITICAL_SECTION;
    if (!lock) {
        return UndoOpen(layer, r);
    }
    InitializeCriticalSection(lock);
    r->stream->lock = lock;
    return true;
}

// Closes below first and then destroys the lock, whatever the close returned. The lock is not
// taken, so no other thread may still be inside an operation on this stream.
bool LockingClose(IOLayer* layer, IORequest* r) {
    const bool ok = Forward(layer, r);
    if (r->stream->lock) {
        DeleteCriticalSection(r->stream->lock);
        delete r->stream->lock;
        r->stream->lock = nullptr;
    }
    return ok;
}

// Holds the lock for the whole way down and back, so the state of the layers below, such as the
// unit cache, is used by one thread at a time.
bool Locked(IOLayer* layer, IORequest* r) {
    EnterCriticalSection(r->stream->lock);
    const bool ok = Forward(layer, r);
    LeaveCriticalSection(r->stream->lock);
    return ok;
}

// ---- unbuffered ----

struct UnbufferedState {
    AlignedBlock bounce;   // kBounceBufferSize bytes aligned to the sector size
    // The sector size minus one: 0xFFF for 4096-byte sectors.
    uint32_t alignmentMask;
    // The end of the real data in bytes. The file itself can be longer while the stream is open,
    // because its last sector is written whole.
    uint64_t trueSize;
};

UnbufferedState* UnbufferedOf(IORequest* r) { return static_cast<UnbufferedState*>(r->stream->unbufferedState); }

bool UnbufferedOpen(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    const char* path = r->alternativeName ? r->alternativeName : r->name;
    UnbufferedState* state = new (std::nothrow) UnbufferedState();
    if (state) {
        state->alignmentMask = UnbufferedAlignmentMask(path);
        // The mask plus one is the sector size, which is the alignment the bounce buffer needs.
        if (!state->bounce.Allocate(kBounceBufferSize, size_t(state->alignmentMask) + 1)) {
            delete state;
            state = nullptr;
        }
    }
    if (!state) {
        return UndoOpen(layer, r);
    }
    state->trueSize = r->stream->file ? Velmora::File::GetFileInfoPtr(r->stream->file)->size : 0;
    r->stream->unbufferedState = state;
    return true;
}

// Tells whether a request can go down as it is. Both the address and the count must be multiples
// of the sector size: with mask 0xFFF a count of 8192 passes and 5000 does not. The offset is not
// looked at, so callers have to supply one on a sector boundary.
bool Aligned(const UnbufferedState* state, const void* buffer, uint32_t count) {
    return (reinterpret_cast<uintptr_t>(buffer) & state->alignmentMask) == 0 && (count & state->alignmentMask) == 0;
}

// Works only for a mask of a power of two minus one. With mask 0xFFF, 5000 becomes 8192 and 8192
// stays as it is.
uint32_t RoundUp(uint32_t n, uint32_t mask) { return (n + mask) & ~mask; }

// An unaligned request goes through the bounce buffer piece by piece. Each piece is read in whole
// sectors, and only the bytes asked for are copied out.
bool UnbufferedRead(IOLayer* layer, IORequest* r) {
    UnbufferedState* state = UnbufferedOf(r);
    if (Aligned(state, r->buffer, r->count)) return Forward(layer, r);
    uint8_t* out = static_cast<uint8_t*>(r->buffer);
    uint32_t done = 0;
    while (done < r->count) {
        // kBounceBufferSize has to remain a multiple of the sector size. Otherwise rounding up a
        // full piece would run past the buffer, and the next piece would start off a sector
        // boundary.
        const uint32_t piece = std::min<uint32_t>(r->count - done, kBounceBufferSize);
        uint32_t got = RoundUp(piece, state->alignmentMask);
        if (!Below(layer, r->stream, IO_READ, state->bounce.data, r->offset + done, &got)) return false;
        // Reading 5000 bytes with 4096-byte sectors asks for 8192 and copies 5000. If the file
        // ends after 4500, only 4500 are copied and the loop stops.
        const uint32_t useful = std::min(got, piece);
        std::memcpy(out + done, state->bounce.data, useful);
        done += useful;
        if (useful < piece) break;  // the end of the file
    }
    r->count = done;
    return true;
}

bool UnbufferedWrite(IOLayer* layer, IORequest* r) {
    UnbufferedState* state = UnbufferedOf(r);
    if (Aligned(state, r->buffer, r->count)) {
        if (!Forward(layer, r)) return false;
    } else {
        const uint8_t* in = static_cast<const uint8_t*>(r->buffer);
        uint32_t done = 0;
        while (done < r->count) {
            const uint32_t piece = std::min<uint32_t>(r->count - done, kBounceBufferSize);
            uint32_t rounded = RoundUp(piece, state->alignmentMask);
            std::memcpy(state->bounce.data, in + done, piece);
            // The padding up to the sector end is written to the file: zeros, never what the
            // bounce buffer held before.
            std::memset(state->bounce.data + piece, 0, rounded - piece);
            if (!Below(layer, r->stream, IO_WRITE, state->bounce.data, r->offset + done, &rounded)) return false;
            done += piece;
        }
    }
    // Uses the caller's count, not the rounded one. After 5000 bytes written at 0 the file holds
    // 8192 bytes with 4096-byte sectors, but trueSize is 5000.
    state->trueSize = std::max(state->trueSize, r->offset + r->count);
    return true;
}

bool UnbufferedGetSize(IOLayer*, IORequest* r) {
    // Answered without asking below, because the file's own size may include the padding of the
    // last sector.
    r->offset = UnbufferedOf(r)->trueSize;
    return true;
}

bool UnbufferedSetSize(IOLayer* layer, IORequest* r) {
    UnbufferedState* state = UnbufferedOf(r);
    const uint64_t size = r->offset;
    // An unbuffered file can only end on a sector boundary, so the size is rounded up for the
    // layers below. A size of 5000 goes down as 8192, while trueSize keeps 5000 for
    // UnbufferedClose to cut back to.
    r->offset = (size + state->alignmentMask) & ~uint64_t(state->alignmentMask);
    const bool ok = Forward(layer, r);
    // The request gets its exact size back whether or not the call succeeded; the layers above may
    // still read it.
    r->offset = size;
    if (ok) state->trueSize = size;
    return ok;
}

bool UnbufferedClose(IOLayer* layer, IORequest* r) {
    UnbufferedState* state = UnbufferedOf(r);
    // The path is copied while the file record still exists, since the close below gives the
    // record up.
    char* path = r->stream->file ? CopyText(r->stream->file->path) : nullptr;
    const bool ok = Forward(layer, r);
    if (state && path) {
        // Whole sectors were written: cut the file back to the bytes it really holds.
        const uint64_t wanted = state->trueSize + r->stream->baseOffset;
        Velmora::File::FileInfo info;
        // The file is only ever shortened here, and one that is already short enough is not opened
        // again. This step does not change the result, which is that of the close below.
        if (Velmora::File::GetFileInfo(path, &info) && info.size > wanted) {
            StreamRecord* file = nullptr;
            if (Velmora::File::Open(path, &file, 0x100E)) {
                Velmora::File::SetSize(file, int64_t(wanted));
                Velmora::File::Close(file);
            }
        }
    }
    Velmora::Memory::Free(path);
    if (state) {
        state->bounce.Free();
        delete state;
    }
    r->stream->unbufferedState = nullptr;
    return ok;
}

// ---- IOAlignUnit ----

constexpr uint64_t kNoUnit = ~uint64_t(0);

// The cache keeps two ends apart. endOfFile is the size the stream shows, including bytes that are
// still only in a slot; endOfData is how far the layers below hold data. GetUnit reads from below
// only up to endOfData, and WriteBack moves it forward.
struct AlignUnitState {
    uint64_t basePosition = 0;
    uint64_t endOfFile = 0;
    uint64_t endOfData = 0;
    uint32_t unitSize = kAlignUnitSize;
    // When set, AlignWrite sends runs of whole units straight down instead of through the slots.
    uint8_t wholeUnitsDirect = 1;
    // When set, WriteBack cuts the last unit at endOfFile instead of writing its zero tail as
    // well.
    uint8_t writeBackToEndOfFile = 1;
    uint32_t memoryAlignment = 0x10000;
    struct Slot {
        uint64_t unit = kNoUnit;  // the unit's position
        uint8_t dirty = 0;
        uint8_t* buffer = nullptr;
    } slots[kAlignUnitSlots];      // most recently used first
    // One block shared by all slots; each slot's buffer points into it, so the slots own nothing
    // themselves.
    AlignedBlock memory;
};

AlignUnitState* AlignOf(IORequest* r) { return static_cast<AlignUnitState*>(r->stream->alignUnitState); }

void SetRangeError() {
    if (Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) record->code = 10;
    Velmora::File::SetError(10, "IOAlignUnit::Read - Range Error", 1);
}

// The memory is made on first need, so a stream that moves only whole units never allocates it.
// After AlignReleaseBuffers the next partial access makes it anew.
bool EnsureUnitMemory(AlignUnitState* s) {
    if (s->memory.raw) return true;
    if (!s->memory.Allocate(size_t(s->unitSize) * kAlignUnitSlots, s->memoryAlignment)) return false;
    for (uint32_t i = 0; i < kAlignUnitSlots; ++i) s->slots[i].buffer = s->memory.data + size_t(i) * s->unitSize;
    return true;
}

// Sends a dirty unit down and marks it clean. Empty and clean slots succeed at once, so callers
// need not check. After a failed write the slot stays dirty and can be tried again.
bool WriteBack(IOLayer* layer, IOStream* stream, AlignUnitState* s, AlignUnitState::Slot* slot) {
    if (!slot->dirty || slot->unit == kNoUnit) return true;
    uint32_t count = s->unitSize;
    if (s->writeBackToEndOfFile) {
        // With 1 MiB units and endOfFile at 2.5 MiB, the unit at 2 MiB is written with 512 KiB. A
        // unit that starts at or after the end has nothing to write.
        count = s->endOfFile > slot->unit ? uint32_t(std::min<uint64_t>(s->unitSize, s->endOfFile - slot->unit)) : 0;
    }
    if (count && !Below(layer, stream, IO_WRITE, slot->buffer, slot->unit, &count)) return false;
    s->endOfData = std::max(s->endOfData, slot->unit + count);
    slot->dirty = 0;
    return true;
}

// The slot holding the unit at position `unit`, filled when needed and moved to the front.
AlignUnitState::Slot* GetUnit(IOLayer* layer, IOStream* stream, AlignUnitState* s, uint64_t unit) {
    // The returned pointer is good only until the next GetUnit call, because the slots change
    // places in the array.
    if (!EnsureUnitMemory(s)) return nullptr;
    uint32_t index = 0;
    while (index < kAlignUnitSlots && s->slots[index].unit != unit) ++index;
    if (index == kAlignUnitSlots) {
        // The last slot is the least recently used one. Its unit must be written back before the
        // buffer is filled with another.
        index = kAlignUnitSlots - 1;
        AlignUnitState::Slot* victim = &s->slots[index];
        if (!WriteBack(layer, stream, s, victim)) return nullptr;
        // The slot is marked empty before the read, so a failed read cannot leave it naming a unit
        // whose bytes are partly overwritten.
        victim->unit = kNoUnit;
        uint32_t have = 0;
        if (unit < s->endOfData) {
            have = uint32_t(std::min<uint64_t>(s->unitSize, s->endOfData - unit));
            uint32_t got = have;
            if (!Below(layer, stream, IO_READ, victim->buffer, unit, &got)) return nullptr;
            have = std::min(have, got);
        }
        // Whatever the layers below did not supply is cleared, so a new or short unit shows zeros
        // and not the bytes of the slot's former unit.
        std::memset(victim->buffer + have, 0, s->unitSize - have);
        victim->unit = unit;
        victim->dirty = 0;
    }
    AlignUnitState::Slot chosen = s->slots[index];
    // Shifts the slots in front of the chosen one back by one place. If the order is A B C D and C
    // is wanted, it becomes C A B D; the buffer pointers travel with their slots.
    for (uint32_t i = index; i > 0; --i) s->slots[i] = s->slots[i - 1];
    s->slots[0] = chosen;
    return &s->slots[0];
}

bool AlignOpen(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    AlignUnitState* s = new (std::nothrow) AlignUnitState();
    if (!s) {
        return UndoOpen(layer, r);
    }
    const uint64_t size = SizeBelow(layer, r->stream);
    // An unknown size is taken as an empty file. The two ends start equal because nothing is
    // cached yet.
    s->endOfFile = s->endOfData = size == ~uint64_t(0) ? 0 : size;
    r->stream->alignUnitState = s;
    return true;
}

bool AlignRead(IOLayer* layer, IORequest* r) {
    AlignUnitState* s = AlignOf(r);
    // Reading exactly at the end is a normal end of file with count 0. It must be tested before
    // the range check, which sets an error for positions beyond the end.
    if (r->offset == s->endOfFile) {
        r->count = 0;
        return true;
    }
    if (r->offset < s->basePosition || r->offset > s->endOfFile) {
        SetRangeError();
        return false;
    }
    const uint64_t end = std::min<uint64_t>(r->offset + r->count, s->endOfFile);
    uint8_t* out = static_cast<uint8_t*>(r->buffer);
    uint64_t at = r->offset;
    while (at < end) {
        // Rounds down to the start of the unit. With 1 MiB units and a base of 0, position 2.5 MiB
        // belongs to the unit at 2 MiB, and `within` is 512 KiB.
        const uint64_t unit = s->basePosition + (at - s->basePosition) / s->unitSize * s->unitSize;
        const uint64_t within = at - unit;
        if (within == 0 && end - at >= s->unitSize) {
            // Whole units go straight into the caller's buffer, after any dirty copy of them.
            const uint64_t wholeEnd = unit + (end - at) / s->unitSize * s->unitSize;
            for (auto& slot : s->slots) {
                if (slot.unit != kNoUnit && slot.unit >= at && slot.unit < wholeEnd &&
                    !WriteBack(layer, r->stream, s, &slot)) {
                    return false;
                }
            }
            uint32_t count = uint32_t(wholeEnd - at);
            if (!Below(layer, r->stream, IO_READ, out + (at - r->offset), at, &count)) return false;
            at += count;
            // By now `at` has moved on, so at - count is where the run began. The test is true
            // when fewer bytes came than asked, and the read then ends with what it has.
            if (count < wholeEnd - (at - count)) break;
            continue;
        }
        AlignUnitState::Slot* slot = GetUnit(layer, r->stream, s, unit);
        if (!slot) return false;
        const uint64_t n = std::min<uint64_t>(s->unitSize - within, end - at);
        std::memcpy(out + (at - r->offset), slot->buffer + within, size_t(n));
        at += n;
    }
    r->count = uint32_t(at - r->offset);
    return true;
}

bool AlignWrite(IOLayer* layer, IORequest* r) {
    AlignUnitState* s = AlignOf(r);
    if (r->offset < s->basePosition) return false;
    const uint64_t end = r->offset + r->count;
    const uint8_t* in = static_cast<const uint8_t*>(r->buffer);
    uint64_t at = r->offset;
    while (at < end) {
        const uint64_t unit = s->basePosition + (at - s->basePosition) / s->unitSize * s->unitSize;
        const uint64_t within = at - unit;
        if (within == 0 && end - at >= s->unitSize && s->wholeUnitsDirect) {
            // Takes as many whole units as the rest of the request covers, in one write. The
            // caller's bytes never pass through a slot.
            const uint64_t wholeEnd = unit + (end - at) / s->unitSize * s->unitSize;
            uint32_t count = uint32_t(wholeEnd - at);
            if (!Below(layer, r->stream, IO_WRITE, const_cast<uint8_t*>(in + (at - r->offset)), at, &count)) {
                return false;
            }
            // The cached copies are older than what was just written.
            for (auto& slot : s->slots) {
                if (slot.unit != kNoUnit && slot.unit >= at && slot.unit < wholeEnd) {
                    slot.unit = kNoUnit;
                    slot.dirty = 0;
                }
            }
            s->endOfData = std::max(s->endOfData, wholeEnd);
            s->endOfFile = std::max(s->endOfFile, wholeEnd);
            at = wholeEnd;
            continue;
        }
        // A partial unit is loaded first, so that the bytes around the new ones survive when the
        // whole unit is written back later.
        AlignUnitState::Slot* slot = GetUnit(layer, r->stream, s, unit);
        if (!slot) return false;
        const uint64_t n = std::min<uint64_t>(s->unitSize - within, end - at);
        std::memcpy(slot->buffer + within, in + (at - r->offset), size_t(n));
        slot->dirty = 1;
        at += n;
        // Only endOfFile grows here. endOfData follows when WriteBack has sent the unit down.
        s->endOfFile = std::max(s->endOfFile, at);
    }
    return true;
}

bool WriteBackAll(IOLayer* layer, IOStream* stream, AlignUnitState* s) {
    AlignUnitState::Slot* order[kAlignUnitSlots];
    for (uint32_t i = 0; i < kAlignUnitSlots; ++i) order[i] = &s->slots[i];
    // Units go down in ascending position, so the file grows from front to back and a short last
    // unit comes last. That suits BlockmapWrite, which takes a partial unit only at the end.
    std::sort(order, order + kAlignUnitSlots, [](auto* a, auto* b) { return a->unit < b->unit; });
    bool ok = true;
    // WriteBack stands before `&& ok`, so the remaining units are still written after one has
    // failed.
    for (auto* slot : order) ok = WriteBack(layer, stream, s, slot) && ok;
    return ok;
}

bool AlignFlush(IOLayer* layer, IORequest* r) {
    // The cached units must be below before the flush is passed on, or the flush would not cover
    // them.
    if (!WriteBackAll(layer, r->stream, AlignOf(r))) return false;
    return Forward(layer, r);
}

bool AlignGetSize(IOLayer*, IORequest* r) {
    r->offset = AlignOf(r)->endOfFile;
    return true;
}

bool AlignSetSize(IOLayer* layer, IORequest* r) {
    AlignUnitState* s = AlignOf(r);
    const uint64_t size = r->offset;
    for (auto& slot : s->slots) {
        if (slot.unit == kNoUnit) continue;
        // Units entirely beyond the new end are dropped unwritten, even dirty ones, since their
        // bytes are no longer part of the file.
        if (slot.unit >= size) {
            slot.unit = kNoUnit;
            slot.dirty = 0;
        } else if (size - slot.unit < s->unitSize) {
            // Clears the part of the unit after the new end, so that old bytes do not show if the
            // file grows again. With size 1.5 MiB, the unit at 1 MiB keeps its first 512 KiB.
            std::memset(slot.buffer + (size - slot.unit), 0, size_t(s->unitSize - (size - slot.unit)));
        }
    }
    if (!Forward(layer, r)) return false;
    s->endOfFile = size;
    // A larger size leaves endOfData where it was, so GetUnit fills units beyond it with zeros
    // without reading them.
    s->endOfData = std::min(s->endOfData, size);
    return true;
}

bool AlignReleaseBuffers(IOLayer* layer, IORequest* r) {
    AlignUnitState* s = AlignOf(r);
    for (auto& slot : s->slots) slot = AlignUnitState::Slot();
    s->memory.Free();
    // The result is ignored: the disk layers under this one have no release operation, so the
    // terminal record's refusal is the normal answer.
    Forward(layer, r);
    return true;
}

bool AlignClose(IOLayer* layer, IORequest* r) {
    AlignUnitState* s = AlignOf(r);
    bool ok = true;
    if (s) {
        // Write-back comes before the close is forwarded, while the layers below can still write.
        // Without memory no slot can hold a unit, so there is nothing to write.
        if (s->memory.raw) ok = WriteBackAll(layer, r->stream, s);
        s->memory.Free();
        delete s;
        r->stream->alignUnitState = nullptr;
    }
    // Forward stands first so that the layers below close even when a write-back failed; the
    // failure is still reported.
    return Forward(layer, r) && ok;
}

// ---- blockmap ----

// For each group of 32 units: the pending bits (most significant bit: the group's first unit)
// and the Adler-32 of each unit as written.
struct UnitGroup {
    // A set bit means the unit was written but has not yet been read back with the same checksum.
    uint32_t pending;
    uint32_t checksum[32];
};

struct BlockmapState {
    UnitGroup* groups = nullptr;
    size_t groupCount = 0;
    uint64_t basePosition = 0;
    uint32_t unitSize = kAlignUnitSize;
    uint64_t endOfFile = 0;
    AlignedBlock readBack;  // one unit, 4096-aligned
};

BlockmapState* BlockmapOf(IORequest* r) { return static_cast<BlockmapState*>(r->stream->blockmapState); }

// Adler-32 as the archive records it: zlib's sum started from 0, not 1.
uint32_t Adler32From0(const uint8_t* data, uint32_t n) { return uint32_t(adler32(0, data, n)); }

bool EnsureGroups(BlockmapState* s, size_t groups) {
    if (groups <= s->groupCount) return true;
    // Doubling keeps repeated growth cheap for a file written front to back. Starting from no
    // groups, a need for 5 allocates 8.
    size_t grown = std::max<size_t>(s->groupCount, 1);
    while (grown < groups) grown *= 2;
    UnitGroup* map = static_cast<UnitGroup*>(Velmora::Memory::AllocateEx(grown * sizeof(UnitGroup),
                                                                         Velmora::Memory::FLAG_ZERO, "blockmap",
                                                                         __FILE__, __LINE__));
    if (!map) return false;
    // Only the old groups are copied; the rest are zero from the allocation, which means nothing
    // pending. The old array is freed only after this, so a failed allocation loses nothing.
    if (s->groups) std::memcpy(map, s->groups, s->groupCount * sizeof(UnitGroup));
    Velmora::Memory::Free(s->groups);
    s->groups = map;
    s->groupCount = grown;
    return true;
}

bool BlockmapOpen(IOLayer* layer, IORequest* r) {
    if (!Forward(layer, r)) return false;
    const uint64_t size = SizeBelow(layer, r->stream);
    // Unlike AlignOpen, an unknown size fails the open here, because BlockmapWrite must know where
    // the file ends to accept a partial unit.
    BlockmapState* s = size == ~uint64_t(0) ? nullptr : new (std::nothrow) BlockmapState();
    if (s && !s->readBack.Allocate(s->unitSize, 4096)) {
        delete s;
        s = nullptr;
    }
    if (!s) {
        return UndoOpen(layer, r);
    }
    s->endOfFile = size;
    r->stream->blockmapState = s;
    return true;
}

// Writes, then reads each unit back and compares checksums. A write must start on a unit boundary,
// and it may end inside a unit only if it reaches or passes the current end of the file.
bool BlockmapWrite(IOLayer* layer, IORequest* r) {
    BlockmapState* s = BlockmapOf(r);
    const uint64_t o = r->offset;
    const uint64_t n = r->count;
    if (o < s->basePosition || (o - s->basePosition) % s->unitSize != 0) return false;
    const bool reachesEnd = o + n >= s->endOfFile;
    if (!reachesEnd && n % s->unitSize != 0) return false;
    const uint64_t firstUnit = (o - s->basePosition) / s->unitSize;
    const uint64_t units = (n + s->unitSize - 1) / s->unitSize;
    // The map grows before anything is written, so a lack of memory fails the call with the file
    // untouched. First unit 30 with 4 units needs (30 + 4 + 31) / 32 = 2 groups.
    if (!EnsureGroups(s, size_t((firstUnit + units + 31) / 32))) return false;
    if (!Forward(layer, r)) return false;
    if (reachesEnd) s->endOfFile = o + n;
    const uint8_t* data = static_cast<const uint8_t*>(r->buffer);
    for (uint64_t i = 0; i < units; ++i) {
        const uint64_t u = firstUnit + i;
        UnitGroup& group = s->groups[u / 32];
        // Unit 33 lies in group 1 at index 1, so its bit is 0x40000000.
        const uint32_t bit = 0x80000000u >> (u % 32);
        // Only the last unit can be shorter. A write of 2.5 MiB covers three units, the last with
        // 512 KiB.
        const uint32_t length = uint32_t(std::min<uint64_t>(s->unitSize, n - i * s->unitSize));
        const uint32_t written = Adler32From0(data + i * s->unitSize, length);
        group.checksum[u % 32] = written;
        // The bit is set before the read-back and cleared only after a match, so a unit that fails
        // stays marked as pending when the write returns false.
        group.pending |= bit;
        uint32_t got = length;
        if (!Below(layer, r->stream, IO_READ, s->readBack.data, o + i * s->unitSize, &got) || got != length ||
            Adler32From0(s->readBack.data, length) != written) {
            return false;
        }
        group.pending &= ~bit;
    }
    return true;
}

bool BlockmapGetSize(IOLayer*, IORequest* r) {
    r->offset = BlockmapOf(r)->endOfFile;
    return true;
}

bool BlockmapSetSize(IOLayer* layer, IORequest* r) {
    BlockmapState* s = BlockmapOf(r);
    if (r->offset != s->endOfFile) {
        // Counts the units that still hold data, a partial one included: 2.5 MiB keeps 3 units.
        // The pending bits of later units are cleared, as those units are no longer in the file.
        const uint64_t keep = r->offset > s->basePosition
                                  ? (r->offset - s->basePosition + s->unitSize - 1) / s->unitSize
                                  : 0;
        for (uint64_t u = keep; u < uint64_t(s->groupCount) * 32; ++u) {
            s->groups[u / 32].pending &= ~(0x80000000u >> (u % 32));
        }
        s->endOfFile = r->offset;
    }
    return Forward(layer, r);
}

bool BlockmapClose(IOLayer* layer, IORequest* r) {
    BlockmapState* s = BlockmapOf(r);
    if (s) {
        Velmora::Memory::Free(s->groups);
        s->readBack.Free();
        delete s;
        r->stream->blockmapState = nullptr;
    }
    return Forward(layer, r);
}

// Blockmap has nothing of its own to flush, because BlockmapWrite sends its data down before it
// returns.
bool ForwardOnly(IOLayer* layer, IORequest* r) { return Forward(layer, r); }

}  // namespace

// Gives the sector size of the path's volume minus one. Each failure on the way gives 0xFFFF, an
// alignment of 64 KiB, which also satisfies every smaller power-of-two sector size.
uint32_t UnbufferedAlignmentMask(const char* path) {
    char root[260] = {};
    const uint32_t length = path ? Velmora::File::GetRootLength(path) : 0;
    // The root must leave at least one byte of the zeroed array free, which then serves as its
    // terminator.
    if (length == 0 || length >= sizeof root) return 0xFFFF;
    std::memcpy(root, path, length);
    char16_t wide[260];
    if (Velmora::String::Utf8ToUtf16(wide, 260, root) != 0) return 0xFFFF;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceW(reinterpret_cast<LPCWSTR>(wide), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &clusters)) {
        return 0xFFFF;
    }
    // A mask only works for powers of two. 4096 & 4095 is 0 and passes, giving the mask 4095.
    if (bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) return 0xFFFF;
    return bytesPerSector - 1;
}

#define SLOTS(open, close, read, write, flush, getSize, setSize, seek, reopen, release, span) \
    {open, close, read, write, flush, getSize, setSize, seek, reopen, release, span}

// An empty slot in these tables is no error: PushLayer fills it from the layers below. Here
// release ends at the terminal's refusal and the span at its unchanged request.
const IOLayer kDirectLayer = {{nullptr, nullptr}, LAYER_DIRECT,
    SLOTS(DirectOpen, DirectClose, DirectRead, DirectWrite, DirectFlush, DirectGetSize, DirectSetSize, DirectSeek,
          DirectReopen, nullptr, nullptr)};
const IOLayer kMemoryLayer = {{nullptr, nullptr}, LAYER_MEMORY,
    SLOTS(MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, MemoryFlush, MemoryGetSize, MemorySetSize, nullptr,
          nullptr, nullptr, nullptr)};
// The mask is 0 because no bit asks for this layer; it is present unless LAYER_NO_BASEOFFSET is
// set.
const IOLayer kBaseOffsetLayer = {{nullptr, nullptr}, 0,
    SLOTS(nullptr, nullptr, BaseShifted, BaseShifted, nullptr, BaseGetSize, BaseShifted, nullptr, nullptr, nullptr,
          nullptr)};
// The physical span is the one operation that passes without the lock.
const IOLayer kLockingLayer = {{nullptr, nullptr}, LAYER_LOCKING,
    SLOTS(LockingOpen, LockingClose, Locked, Locked, Locked, Locked, Locked, Locked, Locked, Locked, nullptr)};
const IOLayer kUnbufferedLayer = {{nullptr, nullptr}, LAYER_UNBUFFERED,
    SLOTS(UnbufferedOpen, UnbufferedClose, UnbufferedRead, UnbufferedWrite, nullptr, UnbufferedGetSize,
          UnbufferedSetSize, nullptr, nullptr, nullptr, nullptr)};
const IOLayer kAlignUnitLayer = {{nullptr, nullptr}, LAYER_ALIGN_UNIT,
    SLOTS(AlignOpen, AlignClose, AlignRead, AlignWrite, AlignFlush, AlignGetSize, AlignSetSize, nullptr, nullptr,
          AlignReleaseBuffers, nullptr)};
// Reads have no slot, so only written units are checked against their checksum.
const IOLayer kBlockmapLayer = {{nullptr, nullptr}, LAYER_BLOCKMAP,
    SLOTS(BlockmapOpen, BlockmapClose, nullptr, BlockmapWrite, ForwardOnly, BlockmapGetSize, BlockmapSetSize, nullptr,
          nullptr, nullptr, nullptr)};

}  // namespace System_Tarvex
