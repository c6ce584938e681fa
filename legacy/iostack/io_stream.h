// The per-file stream of the archive I/O stack and the layer interface: every file the archive
// library touches is an IOStream whose operations run through a stack of layers chosen by a
// layer mask. All per-file state lives in the stream, never in a layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/file.h"
#include "legacy/archive/block_entry.h"

namespace System_ZFile {
struct ArchiveRecord;
}
namespace Velmora::Tarvex {
class TvxErrorHandler;
}

namespace System_Tarvex {

struct IOLayer;
struct IORequest;
struct IOStream;
class IOHandler;

// A layer operation: the record it was found in and the request; true on success.
typedef bool (*IOOperation)(IOLayer* layer, IORequest* request);

// Operation values: the byte position of the slot in a layer record (8 + 4 x slot).
enum : uint32_t {
    IO_OPEN = 8,
    IO_CLOSE = 12,
    IO_READ = 16,
    IO_WRITE = 20,
    IO_FLUSH = 24,
    IO_GET_SIZE = 28,
    IO_SET_SIZE = 32,
    IO_SEEK = 36,
    IO_REOPEN = 40,
    IO_RELEASE_BUFFERS = 44,
    IO_GET_PHYSICAL_SPAN = 48,
};
constexpr uint32_t kIOSlotCount = 11;
// The slot index of an operation value; kIOSlotCount for a value that names none.
inline uint32_t IOSlotOf(uint32_t op) {
    return (op >= IO_OPEN && op <= IO_GET_PHYSICAL_SPAN && op % 4 == 0) ? (op - IO_OPEN) / 4 : kIOSlotCount;
}

// Layer bits of the stack mask.
enum : uint32_t {
    LAYER_DIRECT = 0x1,
    LAYER_TARVEX_READ = 0x2,
    LAYER_MEMORY = 0x4,
    LAYER_CHECKSUM = 0x8,
    LAYER_LOCKING = 0x10,
    LAYER_UNBUFFERED = 0x40,
    LAYER_ALIGN_UNIT = 0x80,
    LAYER_BLOCKMAP = 0x100,
    LAYER_METADATA = 0x200,
    LAYER_DELTA = 0x400,
    LAYER_MD5VERIFY = 0x4000,
    LAYER_NO_BASEOFFSET = 0x8000,  // the baseoffset layer is present unless this bit is set
};

// One layer record of a built stack.
struct IOLayer {
    uint32_t mask;      // this layer's bit OR those of every layer below
    IOLayer* next;      // the layer below; null for the terminal record
    IOOperation slots[kIOSlotCount];
};

// Runs the request's operation on the topmost layer at or below `from` that implements it;
// false when none does.
bool CallDown(IOLayer* from, IORequest* request);

// One operation on a stream, zero-filled before use.
struct IORequest {
    uint32_t operation;
    IOStream* stream;
    const char* name;
    const char* alternativeName;  // used instead of the name when set
    uint32_t openFlags;           // for other operations a boolean argument (the streaming flag)
    uint32_t word1;
    uint32_t word2;
    const System_ZFile::BlockEntry* blockEntry;  // or, for the MD5-verify open, the wrapped stream
    uint32_t extraWord;           // the block index of an archived file
    void* buffer;
    uint64_t offset;              // GetSize and SetSize: the size
    uint32_t count;               // in: wanted, out: done; MD5-verify open: the piece size
};

// Callbacks through which layers reach a stream's handler.
typedef bool (*IOStreamCallback)(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count);

// One open file. The layer states of the later layers hang off the opaque pointers.
struct IOStream {
    System_ZFile::BlockEntry entry;         // a copy of the file's block entry
    uint32_t blockIndex;
    uint64_t position;
    Velmora::File::StreamRecord* file;      // the direct layer's open file
    const char* name;
    void* checksumState;
    CRITICAL_SECTION* lock;                 // the locking layer's
    IOHandler* handler;
    Velmora::Tarvex::TvxErrorHandler* errorHandler;
    IOStreamCallback readCallback;
    IOStreamCallback writeCallback;
    IOLayer* top;
    System_ZFile::ArchiveRecord* archive;
    uint64_t openedThroughHandle;          // when not the owning archive, else 0
    std::atomic<uint32_t> referenceCount;
    void* memoryState;
    void* unbufferedState;
    void* alignUnitState;
    void* blockmapState;
    void* deltaState;
    void* md5VerifyState;
    uint64_t baseOffset;                   // where the archive starts in the container file
    uint8_t repaired;
    uint8_t patchChainComplete;            // 1 until the delta layer finds a broken chain
};

// A counted reference to a stream. Copies add a reference; the last release runs the stack's
// Close and frees the stream (through ReleaseStream).
class IOStreamRef {
public:
    IOStreamRef() = default;
    // Adopts a reference the caller already holds (a freshly opened stream starts at 1).
    static IOStreamRef Adopt(IOStream* stream) {
        IOStreamRef ref;
        ref.stream_ = stream;
        return ref;
    }
    IOStreamRef(const IOStreamRef& other) : stream_(other.stream_) { AddRef(stream_); }
    IOStreamRef(IOStreamRef&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
    IOStreamRef& operator=(const IOStreamRef& other) {
        AddRef(other.stream_);  // the new target first, so self-assignment is safe
        IOStream* old = stream_;
        stream_ = other.stream_;
        ReleaseStream(old);
        return *this;
    }
    IOStreamRef& operator=(IOStreamRef&& other) noexcept {
        if (this != &other) {
            ReleaseStream(stream_);
            stream_ = other.stream_;
            other.stream_ = nullptr;
        }
        return *this;
    }
    ~IOStreamRef() { ReleaseStream(stream_); }
    void Reset() {
        ReleaseStream(stream_);
        stream_ = nullptr;
    }
    IOStream* Get() const { return stream_; }
    IOStream* operator->() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }

    static void AddRef(IOStream* stream) {
        if (stream) stream->referenceCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference (null is ignored); at zero runs Close down the stack and frees it.
    static void ReleaseStream(IOStream* stream);

private:
    IOStream* stream_ = nullptr;
};

}  // namespace System_Tarvex
